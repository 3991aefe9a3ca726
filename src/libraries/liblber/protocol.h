// The wire format of LDAP messages (RFC 4511 section 4 and the controls the
// library builds or reads): every tag and choice number the library writes or
// looks for, in one place.  The codec's trace masking and the sessions both
// read it, so it lives with the codec; it holds constants only.
//
// The response tags are the public LDAP_RES_* of <ldap.h> and the
// authentication choices of a BindRequest its LDAP_AUTH_SIMPLE and
// LDAP_AUTH_SASL; they are not repeated here.
#ifndef QUARN_LIBLBER_PROTOCOL_H
#define QUARN_LIBLBER_PROTOCOL_H

#include "lber.h"
#include "ldap.h"

// ---- The LDAPMessage envelope (section 4.1.1) ---------------------------------
// LDAPMessage ::= SEQUENCE { messageID INTEGER, protocolOp CHOICE {...},
//                            controls [0] Controls OPTIONAL }
#define LDAP_TAG_MESSAGE LBER_SEQUENCE
#define LDAP_TAG_MSGID LBER_INTEGER
#define LDAP_TAG_CONTROLS 0xa0  // [0] Controls, constructed
// Control ::= SEQUENCE { controlType, criticality BOOLEAN, controlValue }
#define LDAP_TAG_CONTROL_CRITICAL LBER_BOOLEAN
#define LDAP_TAG_CONTROL_VALUE LBER_OCTETSTRING

// ---- Requests: [APPLICATION n] ------------------------------------------------
#define LDAP_REQ_BIND 0x60      // [0], constructed
#define LDAP_REQ_UNBIND 0x42    // [2], primitive NULL
#define LDAP_REQ_SEARCH 0x63    // [3]
#define LDAP_REQ_MODIFY 0x66    // [6]
#define LDAP_REQ_ADD 0x68       // [8]
#define LDAP_REQ_DELETE 0x4a    // [10], primitive LDAPDN
#define LDAP_REQ_MODDN 0x6c     // [12]
#define LDAP_REQ_COMPARE 0x6e   // [14]
#define LDAP_REQ_ABANDON 0x50   // [16], primitive MessageID
#define LDAP_REQ_EXTENDED 0x77  // [23]

// ---- Inside responses ---------------------------------------------------------
// LDAPResult ::= resultCode, matchedDN, diagnosticMessage, referral [3]
#define LDAP_TAG_REFERRAL 0xa3
// BindResponse: serverSaslCreds [7] OCTET STRING
#define LDAP_TAG_SASL_RES_CREDS 0x87
// ExtendedResponse: responseName [10], responseValue [11]
#define LDAP_TAG_EXOP_RES_OID 0x8a
#define LDAP_TAG_EXOP_RES_VALUE 0x8b

// ---- Inside requests ----------------------------------------------------------
// ExtendedRequest: requestName [0], requestValue [1]
#define LDAP_TAG_EXOP_REQ_OID 0x80
#define LDAP_TAG_EXOP_REQ_VALUE 0x81
// ModifyDNRequest: newSuperior [0]
#define LDAP_TAG_NEWSUPERIOR 0x80

// Filter ::= CHOICE (section 4.5.1.7)
#define LDAP_FILTER_AND 0xa0
#define LDAP_FILTER_OR 0xa1
#define LDAP_FILTER_NOT 0xa2
#define LDAP_FILTER_EQUALITY 0xa3
#define LDAP_FILTER_SUBSTRINGS 0xa4
#define LDAP_FILTER_GE 0xa5
#define LDAP_FILTER_LE 0xa6
#define LDAP_FILTER_PRESENT 0x87  // primitive AttributeDescription
#define LDAP_FILTER_APPROX 0xa8
#define LDAP_FILTER_EXT 0xa9
// SubstringFilter substrings: initial [0], any [1], final [2]
#define LDAP_SUBSTRING_INITIAL 0x80
#define LDAP_SUBSTRING_ANY 0x81
#define LDAP_SUBSTRING_FINAL 0x82
// MatchingRuleAssertion: matchingRule [1], type [2], matchValue [3],
// dnAttributes [4]
#define LDAP_FILTER_EXT_RULE 0x81
#define LDAP_FILTER_EXT_TYPE 0x82
#define LDAP_FILTER_EXT_VALUE 0x83
#define LDAP_FILTER_EXT_DNATTRS 0x84

// ---- Control values -----------------------------------------------------------
// Server-side sort (RFC 2891): SortKey orderingRule [0], reverseOrder [1];
// SortResult attributeType [0].
#define LDAP_TAG_SORT_ORDERING_RULE 0x80
#define LDAP_TAG_SORT_REVERSE 0x81
#define LDAP_TAG_SORT_ATTRIBUTE 0x80
// Password policy response: warning [0] CHOICE { timeBeforeExpiration [0],
// graceAuthNsRemaining [1] }, error [1] ENUMERATED.
#define LDAP_TAG_PWP_WARNING 0xa0
#define LDAP_TAG_PWP_EXPIRE 0x80
#define LDAP_TAG_PWP_GRACE 0x81
#define LDAP_TAG_PWP_ERROR 0x81

#endif  // QUARN_LIBLBER_PROTOCOL_H
