/*
 * ldap.h -- the LDAP C API of the Quarn LDAP client library.
 *
 * Plain C, usable from C and C++.  Every function that takes a session handle
 * takes the handle's lock for the length of the call; functions return an LDAP
 * result code, a message id (-1 on failure) or a pointer (null on failure)
 * and leave the reason in the session's last error (ldap_get_errno).
 */
#ifndef QUARN_LDAP_H
#define QUARN_LDAP_H

#include "lber.h"
#include "quarn_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define LDAP_API __attribute__((visibility("default")))
#else
#define LDAP_API
#endif

/* ---- Result codes -------------------------------------------------------- */

struct ldap;
struct ldapmsg;
struct ldapcontrol;

/* 0 to 80 are the protocol's result codes (RFC 4511 section 4.1.9); 81 and
   above are the library's own.  ldap_err2string gives the text of each. */
#define LDAP_SUCCESS 0x00                          /* 0 */
#define LDAP_OPERATIONS_ERROR 0x01                 /* 1 */
#define LDAP_PROTOCOL_ERROR 0x02                   /* 2 */
#define LDAP_TIMELIMIT_EXCEEDED 0x03               /* 3 */
#define LDAP_SIZELIMIT_EXCEEDED 0x04               /* 4 */
#define LDAP_COMPARE_FALSE 0x05                    /* 5 */
#define LDAP_COMPARE_TRUE 0x06                     /* 6 */
#define LDAP_STRONG_AUTH_NOT_SUPPORTED 0x07        /* 7 */
#define LDAP_STRONG_AUTH_REQUIRED 0x08             /* 8 */
#define LDAP_PARTIAL_RESULTS 0x09                  /* 9 */
#define LDAP_REFERRAL 0x0a                         /* 10 */
#define LDAP_ADMINLIMIT_EXCEEDED 0x0b              /* 11 */
#define LDAP_UNAVAILABLE_CRITICAL_EXTENSION 0x0c   /* 12 */
#define LDAP_CONFIDENTIALITY_REQUIRED 0x0d         /* 13 */
#define LDAP_SASL_BIND_IN_PROGRESS 0x0e            /* 14 */
#define LDAP_NO_SUCH_ATTRIBUTE 0x10                /* 16 */
#define LDAP_UNDEFINED_TYPE 0x11                   /* 17 */
#define LDAP_INAPPROPRIATE_MATCHING 0x12           /* 18 */
#define LDAP_CONSTRAINT_VIOLATION 0x13             /* 19 */
#define LDAP_TYPE_OR_VALUE_EXISTS 0x14             /* 20 */
#define LDAP_INVALID_SYNTAX 0x15                   /* 21 */
#define LDAP_NO_SUCH_OBJECT 0x20                   /* 32 */
#define LDAP_ALIAS_PROBLEM 0x21                    /* 33 */
#define LDAP_INVALID_DN_SYNTAX 0x22                /* 34 */
#define LDAP_IS_LEAF 0x23                          /* 35 */
#define LDAP_ALIAS_DEREF_PROBLEM 0x24              /* 36 */
#define LDAP_INAPPROPRIATE_AUTH 0x30               /* 48 */
#define LDAP_INVALID_CREDENTIALS 0x31              /* 49 */
#define LDAP_INSUFFICIENT_ACCESS 0x32              /* 50 */
#define LDAP_BUSY 0x33                             /* 51 */
#define LDAP_UNAVAILABLE 0x34                      /* 52 */
#define LDAP_UNWILLING_TO_PERFORM 0x35             /* 53 */
#define LDAP_LOOP_DETECT 0x36                      /* 54 */
#define LDAP_NAMING_VIOLATION 0x40                 /* 64 */
#define LDAP_OBJECT_CLASS_VIOLATION 0x41           /* 65 */
#define LDAP_NOT_ALLOWED_ON_NONLEAF 0x42           /* 66 */
#define LDAP_NOT_ALLOWED_ON_RDN 0x43               /* 67 */
#define LDAP_ALREADY_EXISTS 0x44                   /* 68 */
#define LDAP_NO_OBJECT_CLASS_MODS 0x45             /* 69 */
#define LDAP_RESULTS_TOO_LARGE 0x46                /* 70 */
#define LDAP_AFFECTS_MULTIPLE_DSAS 0x47            /* 71 */
#define LDAP_OTHER 0x50                            /* 80 */
#define LDAP_SERVER_DOWN 0x51                      /* 81 */
#define LDAP_LOCAL_ERROR 0x52                      /* 82 */
#define LDAP_ENCODING_ERROR 0x53                   /* 83 */
#define LDAP_DECODING_ERROR 0x54                   /* 84 */
#define LDAP_TIMEOUT 0x55                          /* 85 */
#define LDAP_AUTH_UNKNOWN 0x56                     /* 86 */
#define LDAP_FILTER_ERROR 0x57                     /* 87 */
#define LDAP_USER_CANCELLED 0x58                   /* 88 */
#define LDAP_PARAM_ERROR 0x59                      /* 89 */
#define LDAP_NO_MEMORY 0x5a                        /* 90 */
#define LDAP_CONNECT_ERROR 0x5b                    /* 91 */
#define LDAP_NOT_SUPPORTED 0x5c                    /* 92 */
#define LDAP_CONTROL_NOT_FOUND 0x5d                /* 93 */
#define LDAP_NO_RESULTS_RETURNED 0x5e              /* 94 */
#define LDAP_MORE_RESULTS_TO_RETURN 0x5f           /* 95 */
#define LDAP_URL_ERR_NOTLDAP 0x60                  /* 96 */
#define LDAP_URL_ERR_NODN 0x61                     /* 97 */
#define LDAP_URL_ERR_BADSCOPE 0x62                 /* 98 */
#define LDAP_URL_ERR_MEM 0x63                      /* 99 */
#define LDAP_CLIENT_LOOP 0x64                      /* 100 */
#define LDAP_REFERRAL_LIMIT_EXCEEDED 0x65          /* 101 */
#define LDAP_SSL_ALREADY_INITIALIZED 0x70          /* 112 */
#define LDAP_SSL_INITIALIZE_FAILED 0x71            /* 113 */
#define LDAP_SSL_CLIENT_INIT_NOT_CALLED 0x72       /* 114 */
#define LDAP_SSL_PARAM_ERROR 0x73                  /* 115 */
#define LDAP_SSL_HANDSHAKE_FAILED 0x74             /* 116 */
#define LDAP_SSL_GET_CIPHER_FAILED 0x75            /* 117 */
#define LDAP_SSL_NOT_AVAILABLE 0x76                /* 118 */
#define LDAP_SSL_KEYRING_NOT_FOUND 0x77            /* 119 */
#define LDAP_SSL_PASSWORD_NOT_SPECIFIED 0x78       /* 120 */
#define LDAP_NO_EXPLICIT_OWNER 0x80                /* 128 */
#define LDAP_NO_LOCK 0x81                          /* 129 */
#define LDAP_DNS_SERVERS_FOUND 0x85                /* 133 */
#define LDAP_DNS_TRUNCATED 0x86                    /* 134 */
#define LDAP_DNS_INVALID_DATA 0x87                 /* 135 */
#define LDAP_DNS_RESOLVE_ERROR 0x88                /* 136 */
#define LDAP_DNS_CONF_FILE_ERROR 0x89              /* 137 */
#define LDAP_XLATE_E2BIG 0xa0                      /* 160 */
#define LDAP_XLATE_EINVAL 0xa1                     /* 161 */
#define LDAP_XLATE_EILSEQ 0xa2                     /* 162 */
#define LDAP_XLATE_NO_ENTRY 0xa3                   /* 163 */
#define LDAP_REG_FILE_NOT_FOUND 0xb0               /* 176 */
#define LDAP_REG_CANNOT_OPEN 0xb1                  /* 177 */
#define LDAP_REG_ENTRY_NOT_FOUND 0xb2              /* 178 */
#define LDAP_CONF_FILE_NOT_OPENED 0xc0             /* 192 */
#define LDAP_PLUGIN_NOT_LOADED 0xc1                /* 193 */
#define LDAP_PLUGIN_FUNCTION_NOT_RESOLVED 0xc2     /* 194 */
#define LDAP_PLUGIN_NOT_INITIALIZED 0xc3           /* 195 */
#define LDAP_PLUGIN_COULD_NOT_BIND 0xc4            /* 196 */
#define LDAP_SASL_GSS_INIT_SEC_CONTEXT_FAILED 0xd0 /* 208 */

/* Texts of the result codes: a pointer to a static message, never null;
   "Unknown error" for a code that is not in the table.  Takes no lock. */
LDAP_API char* ldap_err2string(int err);

/* The handle's last result code, or -1 for a null handle.  Takes no lock. */
LDAP_API int ldap_get_errno(struct ldap* ld);

/* Prints the handle's last result code, matched DN and error text to the
   standard error stream, each line starting with `prefix`. */
LDAP_API void ldap_perror(struct ldap* ld, const char* prefix);

/* Takes the result code, matched DN and error text of the last message of
   the chain `res` into the handle (ld_errno, and what ldap_get_option
   options 49 and 50 return); frees the chain when `freeit` is non-zero.
   Returns the code: 89 for a null handle or message, or when the chain ends
   in an entry or a reference; 84 when the result cannot be decoded; 82
   when the lock cannot be taken (the handle's last error then stays as it
   was, as it does for ldap_perror). */
LDAP_API int ldap_result2error(struct ldap* ld, struct ldapmsg* res, int freeit);

/* Texts of the password-policy states (1 and 2 carry a %ld for their number). */
LDAP_API char* ldap_pwdpolicy_err2string(int err);

/* The password-policy response control (draft-behera-ldap-password-policy). */
#define LDAP_CONTROL_PWDPOLICY "1.3.6.1.4.1.42.2.27.8.5.1"

/* Reads the password-policy control of `ctrls` (a response's controls) into
   *indexp, the index of the state for ldap_pwdpolicy_err2string: 0 none, 1
   time before expiration and 2 grace logins left (their number in *numberp,
   else 0), 3 plus the error number for an error.  Returns 0, 93 when the
   array holds no such control, 84 when its value cannot be decoded, 89 for
   missing arguments. */
LDAP_API int ldap_parse_pwdpolicy_control(struct ldap* ld, struct ldapcontrol** ctrls, int* indexp,
                                          long* numberp);

/* ---- Session handle, options and versions -------------------------------- */

/* One LDAP session: server names, options, last error, connections,
   outstanding requests and received responses.  Opaque to callers.  A handle
   may be shared by several threads: every function that takes one holds its
   lock for the call, except while it waits for the network. */
typedef struct ldap LDAP;
/* A received message or chain of messages (ldap_result); free with ldap_msgfree. */
typedef struct ldapmsg LDAPMessage;

#define LDAP_VERSION1 1
#define LDAP_VERSION2 2
#define LDAP_VERSION3 3
#define LDAP_VERSION LDAP_VERSION2
#define LDAP_VERSION_MIN LDAP_VERSION2
#define LDAP_VERSION_MAX LDAP_VERSION3

#define LDAP_PORT 389
#define LDAPS_PORT 636

/* Alias dereferencing (option LDAP_OPT_DEREF). */
#define LDAP_DEREF_NEVER 0
#define LDAP_DEREF_SEARCHING 1
#define LDAP_DEREF_FINDING 2
#define LDAP_DEREF_ALWAYS 3

/* Session options.  On a version 3 handle the integer options 0, 1, 3, 4, 5,
   6, 8, 53, 54, 64, 65 and 66 are passed to ldap_set_option by pointer to int;
   on a version 2 handle every option but LDAP_OPT_PROTOCOL_VERSION is passed
   as the value argument itself.  LDAP_OPT_PROTOCOL_VERSION is always passed
   by pointer to int.  ldap_get_option always stores through its pointer. */
#define LDAP_OPT_SIZELIMIT 0x00
#define LDAP_OPT_TIMELIMIT 0x01
#define LDAP_OPT_REFERRALS 0x02
#define LDAP_OPT_DEREF 0x03
#define LDAP_OPT_RESTART 0x04
#define LDAP_OPT_REFHOPLIMIT 0x05
#define LDAP_OPT_DEBUG 0x06
#define LDAP_OPT_SSL_CIPHER 0x07
#define LDAP_OPT_SSL_TIMEOUT 0x08
#define LDAP_OPT_REBIND_FN 0x09
#define LDAP_OPT_SSL 0x0A
#define LDAP_OPT_NOT_SSL 0x0B
#define LDAP_OPT_PROTOCOL_VERSION 0x11
#define LDAP_OPT_SERVER_CONTROLS 0x12
#define LDAP_OPT_CLIENT_CONTROLS 0x13
#define LDAP_OPT_API_INFO 0x14
#define LDAP_OPT_API_FEATURE_INFO 0x15
#define LDAP_OPT_HOST_NAME 0x30
#define LDAP_OPT_ERROR_NUMBER 0x31
#define LDAP_OPT_ERROR_STRING 0x32
#define LDAP_OPT_EXT_ERROR 0x33
#define LDAP_OPT_V2_FLAG 0x34 /* stored and returned only; read back as a void* */
#define LDAP_OPT_REFERRAL_HOP_LIMIT 0x35
#define LDAP_OPT_GSSAPI_OPTION 0x36
#define LDAP_OPT_GSS_STATUS 0x37
#define LDAP_OPT_SSL_PEER_ALTNAMES 0x38
#define LDAP_OPT_SSL_PEER_ALTNAMES_2 0x39
#define LDAP_OPT_SSL_CIPHER_IN_USE 0x40
#define LDAP_OPT_SSL_KEYRING 0x41
#define LDAP_OPT_SSL_LABEL 0x42
#define LDAP_OPT_SSL_HANDLE 0x45
#define LDAP_OPT_UTF8_IO 0xE0
/* Seconds opening a connection may take before the next server is tried
   (an int, passed like LDAP_OPT_SIZELIMIT: through a pointer on a version 3
   handle, as the argument itself on a version 2 one; read through a
   pointer); 0, the default: no limit beyond the system's.  At most 86400. */
#define LDAP_OPT_NETWORK_TIMEOUT 0x5005
/* Seconds a synchronous call that has no time limit of its own may wait for
   its result (ldap_simple_bind_s, ldap_sasl_bind_s, ldap_search_s,
   ldap_search_ext_s and ldap_url_search_s without a timeout, the update and
   extended _s forms, and the binds made while chasing referrals); an int,
   passed like LDAP_OPT_NETWORK_TIMEOUT.  0, the default: no limit.  At most
   86400.  On expiry the call returns LDAP_TIMEOUT (85) and the request is
   abandoned. */
#define LDAP_OPT_TIMEOUT 0x5002
/* The matched DN of the handle's last result (read only; a new string
   through a char** that the caller frees with ldap_memfree, null when none). */
#define LDAP_OPT_MATCHED_DN 0x5012
/* Largest message, in bytes, that the session accepts from a server (an int
   from 1024 to 2147483647, passed like LDAP_OPT_NETWORK_TIMEOUT; default
   LDAP_DEFAULT_MAX_INCOMING, 256 MiB).  A larger one closes the connection:
   the requests waiting on it end with LDAP_DECODING_ERROR (84).  An entry is
   one message: to fetch revocation lists larger than the default, raise it
   above the largest list (for every session: LDAP_MAX_INCOMING in the
   environment, see below). */
#define LDAP_OPT_MAX_INCOMING 0x8006
#define LDAP_DEFAULT_MAX_INCOMING (256 * 1024 * 1024)

/* The session's servers as a list of LDAP URLs separated by blanks (a
   char*; null or "" is refused), as ldap_initialize takes them: set before
   connecting, or for the connections opened after it (a URL without a host
   is refused: 89).  ldaps:// URLs make every connection run TLS, as
   LDAP_OPT_X_TLS_HARD does.  Reading gives a new string freed with
   ldap_memfree ("ldap://HOST:PORT ...").  Passed as the argument itself on
   every handle. */
#define LDAP_OPT_URI 0x5006

/*
 * TLS as programs written for the common LDAP C library ask for it: PEM
 * files instead of a key database, and TLS on connect or by StartTLS
 * (ldap_start_tls_s).  The numbers are the common library's.  Strings are
 * passed as the argument itself (null clears), integers by pointer to int on
 * every handle, version 2 ones too; ldap_get_option gives new strings freed
 * with ldap_memfree.  Set on the null handle, the settings are the defaults
 * of the sessions made afterwards; the process-wide ones start from the
 * environment variables LDAPTLS_CACERT, LDAPTLS_CACERTDIR, LDAPTLS_CERT,
 * LDAPTLS_KEY and LDAPTLS_REQCERT (never, allow, try, demand or hard).
 *
 * A session that names none of the files and runs in a process that set up
 * an SSL environment (ldap_ssl_client_init) uses that environment; otherwise
 * its first secure connection makes an environment of its own from the
 * files: trusted CA certificates from LDAP_OPT_X_TLS_CACERTFILE and
 * LDAP_OPT_X_TLS_CACERTDIR (neither: the system's trust store, or
 * SSL_CERT_FILE / SSL_CERT_DIR), the client certificate presented when the
 * server asks for one from LDAP_OPT_X_TLS_CERTFILE and LDAP_OPT_X_TLS_KEYFILE.
 * A file changed later counts from the next secure connection made while
 * none is open.  A file that cannot be used fails that connection (or
 * LDAP_OPT_X_TLS_NEWCTX) with LDAP_SSL_INITIALIZE_FAILED (113) and the
 * secure-socket code in LDAP_OPT_EXT_ERROR.  The server is verified as in
 * every SSL session (see the SSL section).
 */
/* TLS on connect: LDAP_OPT_X_TLS_HARD secures every connection of the
   session right after it opens (ldaps); LDAP_OPT_X_TLS_NEVER (the default)
   does not; the other values are stored and mean the same as NEVER.  118
   when the secure-socket library cannot be loaded. */
#define LDAP_OPT_X_TLS 0x6000
#define LDAP_OPT_X_TLS_CACERTFILE 0x6002
#define LDAP_OPT_X_TLS_CACERTDIR 0x6003
#define LDAP_OPT_X_TLS_CERTFILE 0x6004
#define LDAP_OPT_X_TLS_KEYFILE 0x6005
/* Verification of the server: LDAP_OPT_X_TLS_DEMAND (the default),
   LDAP_OPT_X_TLS_HARD and LDAP_OPT_X_TLS_TRY verify its chain and its name
   (a server always presents a certificate in TLS 1.2 and 1.3, so TRY is
   DEMAND).  LDAP_OPT_X_TLS_NEVER and LDAP_OPT_X_TLS_ALLOW would accept an
   unverified server: they are refused with LDAP_PARAM_ERROR unless the
   process allows it (LDAP_TLS_ALLOW_UNVERIFIED=1, or "option ldap
   tls_allow_unverified 1" in zotldap.conf). */
#define LDAP_OPT_X_TLS_REQUIRE_CERT 0x6006
/* Makes the session's environment from its settings now (on the null
   handle: checks that the process-wide settings make one), so that a bad
   file shows here; the value is an int, 0 (a client).  LDAP_LOCAL_ERROR
   while a connection of the session runs TLS.  Set only. */
#define LDAP_OPT_X_TLS_NEWCTX 0x600f
#define LDAP_OPT_X_TLS_NEVER 0
#define LDAP_OPT_X_TLS_HARD 1
#define LDAP_OPT_X_TLS_DEMAND 2
#define LDAP_OPT_X_TLS_ALLOW 3
#define LDAP_OPT_X_TLS_TRY 4

/* The common library's names of two options. */
#define LDAP_OPT_RESULT_CODE LDAP_OPT_ERROR_NUMBER
#define LDAP_OPT_DIAGNOSTIC_MESSAGE LDAP_OPT_ERROR_STRING
/* Bytes one read of a connection may take from its socket: the size of each
   connection's read buffer (an int from 4096 to 16777216, passed like
   LDAP_OPT_NETWORK_TIMEOUT; default LDAP_DEFAULT_READ_SIZE, 64 KiB).  A
   message larger than the buffer is received into a buffer of its own. */
#define LDAP_OPT_READ_SIZE 0x8007
#define LDAP_DEFAULT_READ_SIZE (64 * 1024)
/* Which name a server must prove over TLS when server location found it
   (a host-less ldap:/// or ldaps:/// URL): off (LDAP_OPT_OFF, the default),
   the domain it was located in -- a subjectAltName DNS name equal to the
   domain (or a wildcard that covers it), or the SRV-ID "_ldap.DOMAIN"
   (RFC 4985) -- since whoever can answer the DNS query chooses the target
   and needs only some certificate for a name of their own; on
   (LDAP_OPT_ON), the target's own name as DNS gave it, for sites whose DNS
   answers are trusted (DNSSEC, a server cache file only root can write).
   Passed as the argument itself (LDAP_OPT_ON / LDAP_OPT_OFF), read as an
   int.  Hosts the caller or a referral names are always verified as
   named. */
#define LDAP_OPT_SSL_ACCEPT_LOCATED_NAME 0x8010
/* A session made by ldap_init or ldap_open takes LDAP_OPT_TIMEOUT,
   LDAP_OPT_NETWORK_TIMEOUT, LDAP_OPT_MAX_INCOMING and
   LDAP_OPT_SSL_ACCEPT_LOCATED_NAME from the process-wide default handle
   (ldap_set_option with a null handle), whose values come from the
   environment variables LDAP_TIMEOUT, LDAP_NETWORK_TIMEOUT,
   LDAP_MAX_INCOMING and LDAP_SSL_ACCEPT_LOCATED_NAME (0 or 1), else from
   "option ldap timeout|network_timeout|max_incoming|ssl_accept_located_name
   VALUE" lines of zotldap.conf (the last only from a file nobody but its
   owner can change), else the defaults above. */

#define LDAP_OPT_ON ((void*)1)
#define LDAP_OPT_OFF ((void*)0)

#define LDAP_OPT_SUCCESS 0
#define LDAP_OPT_ERROR (-1)

/* The referral re-bind callback (option 9): called with freeit 0 to get the
   DN, password and method for a new referral connection, then with freeit 1
   to let the application release what it returned. */
typedef int (*LDAP_REBINDPROC_CALLBACK)(struct ldap* ld, char** dnp, char** passwdp,
                                        int* authmethodp, int freeit);
/* Sets the re-bind callback: the same as setting option 9 (null removes
   it).  Returns 0, or LDAP_PARAM_ERROR for a null or invalid handle. */
LDAP_API int ldap_set_rebind_proc(struct ldap* ld, LDAP_REBINDPROC_CALLBACK rebindproc);

/* Option 20 (LDAP_OPT_API_INFO): set ldapai_info_version to 1 before asking. */
#define LDAP_API_INFO_VERSION 1
#define LDAP_API_VERSION 2004
#define LDAP_VENDOR_NAME "Quarn"
#define LDAP_VENDOR_VERSION QUARN_VENDOR_VERSION
typedef struct ldapapiinfo {
  int ldapai_info_version;     /* in: LDAP_API_INFO_VERSION */
  int ldapai_api_version;      /* out: LDAP_API_VERSION */
  int ldapai_protocol_version; /* out: highest protocol version supported */
  char** ldapai_extensions;    /* out: null: no extension */
  char* ldapai_vendor_name;    /* out: static text, not to be freed */
  int ldapai_vendor_version;   /* out: LDAP_VENDOR_VERSION */
} LDAPAPIInfo;

/* Option 21 (LDAP_OPT_API_FEATURE_INFO). */
#define LDAP_FEATURE_INFO_VERSION 1
typedef struct ldap_apifeature_info {
  int ldapaif_info_version; /* in: LDAP_FEATURE_INFO_VERSION */
  char* ldapaif_name;       /* in/out */
  int ldapaif_version;      /* out */
} LDAPAPIFeatureInfo;

/* Creates a session handle without connecting: it connects on its first
   request.  `host` is a blank-separated list of servers, each "name",
   "name:port" or "[v6addr]:port", or an LDAP URL; a null host means the local
   host name.  `port` 0 means 389.  Returns null on failure.  The caller
   releases the handle with ldap_unbind. */
LDAP_API LDAP* ldap_init(const char* host, int port);

/* As ldap_init, then connects at once; null when no server can be reached.
   Sessions made here default to protocol version 2 (LDAP_VERSION=3 in the
   environment selects 3), those of ldap_init to version 3. */
LDAP_API LDAP* ldap_open(const char* host, int port);

/* Creates a session handle from an LDAP URL or a list of them separated by
   blanks or commas ("ldap://a.example ldap://b.example:1389"), without
   connecting; the servers are tried in turn when the session connects.
   "ldap://host[:port]" names a TCP server (port 389 by default, host names
   compared without case); "ldapi://PATH" a local-domain socket whose path is
   percent-encoded in the host part ("ldapi://%2Frun%2Fslapd%2Fldapi"; the
   path keeps its case; it must not contain blanks).  Anything after the host
   part of a URL is ignored.  One URL without a host ("ldap:///dc=example,
   dc=com") locates the servers as ldap_init does; a null `uri` means the
   local host.  On success *ldp is the new handle, which the caller releases
   with ldap_unbind_ext (or ldap_unbind); on failure *ldp is null.  A list
   of ldaps:// URLs makes a session that secures every connection: in the
   current SSL environment, or without one in the environment its TLS
   settings give (LDAP_OPT_X_TLS_*).  Returns 0; LDAP_PARAM_ERROR for a null
   ldp, an empty list, a text that is no LDAP URL, an ldapi URL without path
   or a host-less URL in a list; LDAP_NOT_SUPPORTED for ldaps:// URLs mixed
   with others or without a host; LDAP_SSL_NOT_AVAILABLE (118) when the
   secure-socket library cannot be loaded; LDAP_NO_MEMORY;
   LDAP_CONNECT_ERROR when no server can be located for a host-less URL. */
LDAP_API int ldap_initialize(LDAP** ldp, const char* uri);

/* Changes a session option.  Returns LDAP_SUCCESS; LDAP_PARAM_ERROR for an
   unknown or read-only option, an out-of-range value or a missing pointer;
   LDAP_UNAVAILABLE_CRITICAL_EXTENSION for a critical client control;
   LDAP_NO_MEMORY when a copy cannot be made; LDAP_LOCAL_ERROR when the lock
   cannot be taken.  The result is also left in the handle's last error.  A
   value refused with LDAP_PARAM_ERROR leaves the option as it was; a failed
   copy of a control array leaves none stored.

   A null handle stands for the process-wide default handle.  New sessions
   do not copy it: setting LDAP_OPT_DEBUG there changes the trace mask of the
   whole process (as on any handle), every other option is only stored there
   for ldap_get_option with a null handle to read back.  The default handle
   starts with the defaults of a new session, except that LDAP_OPT_UTF8_IO and
   LDAP_OPT_GSSAPI_OPTION read 0 there. */
LDAP_API int ldap_set_option(LDAP* ld, int option, const void* value);

/* Reads a session option into `outvalue`; strings and control arrays are
   copies that the caller frees.  A null handle reads the process-wide
   default handle (see ldap_set_option).  Returns LDAP_SUCCESS;
   LDAP_PARAM_ERROR for an unknown option or a missing value; LDAP_NO_MEMORY
   when a copy cannot be made (the output is then left alone);
   LDAP_LOCAL_ERROR when the lock cannot be taken. */
LDAP_API int ldap_get_option(LDAP* ld, int option, void* outvalue);

/* Traces every field of the handle that differs from its default.  Takes
   no lock: call it while no other thread uses the handle. */
LDAP_API void ldap_dump_handle(LDAP* ld);

/* ---- Messages, results and abandon --------------------------------------- */

struct timeval;

/* Types of received messages: the protocol tags of the responses
   (RFC 4511 section 4.2 onwards).  ldap_result returns one of them. */
#define LDAP_RES_BIND 0x61
#define LDAP_RES_SEARCH_ENTRY 0x64
#define LDAP_RES_SEARCH_RESULT 0x65
#define LDAP_RES_MODIFY 0x67
#define LDAP_RES_ADD 0x69
#define LDAP_RES_DELETE 0x6b
#define LDAP_RES_MODDN 0x6d
#define LDAP_RES_MODRDN LDAP_RES_MODDN
#define LDAP_RES_COMPARE 0x6f
#define LDAP_RES_SEARCH_REFERENCE 0x73
#define LDAP_RES_EXTENDED 0x78
#define LDAP_RES_INTERMEDIATE 0x79

/* Message ids with a meaning of their own. */
#define LDAP_RES_ANY (-1)      /* ldap_result: any request */
#define LDAP_RES_UNSOLICITED 0 /* an unsolicited notification */

/* The `all` argument of ldap_result. */
#define LDAP_MSG_ONE 0      /* one message at a time */
#define LDAP_MSG_ALL 1      /* a whole search: entries, references, result */
#define LDAP_MSG_RECEIVED 2 /* treated as LDAP_MSG_ALL */

/* Waits for the response to request `msgid` (LDAP_RES_ANY: any request).
   With LDAP_MSG_ONE returns the next message; with LDAP_MSG_ALL a whole
   search (its entries, references and result chained, returned as
   LDAP_RES_SEARCH_RESULT once the result has arrived) or any other single
   result.  `timeout` null waits without limit.  Stores the message or chain
   in *result, which the caller frees with ldap_msgfree.  Returns the message
   type, 0 on time-out (the handle's last error is then 85,
   LDAP_TIMEOUT), or -1 (81 when the connection is lost, 82 for a message
   that is not an LDAPMessage, 84 for a damaged one, 89 for a null result).
   Responses to abandoned requests are discarded; responses that nobody
   asked for yet stay queued in the handle for a later call. */
LDAP_API int ldap_result(struct ldap* ld, int msgid, int all, struct timeval* timeout,
                         struct ldapmsg** result);

/* Frees a message and every message chained to it; null is ignored.
   Returns the type of the last message freed (0 for null). */
LDAP_API int ldap_msgfree(struct ldapmsg* lm);

/* Removes the queued response of request `msgid` and frees it.  Returns 0, or
   -1 when nothing was queued or the request was an unfinished search. */
LDAP_API int ldap_msgdelete(struct ldap* ld, int msgid);

/* The id (-1 for null) and type (-1 for null) of a received message. */
LDAP_API int ldap_msgid(struct ldapmsg* lm);
LDAP_API int ldap_msgtype(struct ldapmsg* lm);

/* Decodes the result in the chain `res` (entries and references are
   skipped): its code, matched DN, error text, referral URLs (code 10) and
   response controls.  Each output pointer may be null; strings and arrays
   are new copies the caller frees (free, ldap_value_free-style arrays with
   free, ldap_controls_free).  Frees the chain when `freeit` is non-zero.
   Returns 0, 1 when the chain holds no result message, 84 when the result
   cannot be decoded, 89 for a null or invalid handle. */
LDAP_API int ldap_parse_result(struct ldap* ld, struct ldapmsg* res, int* errcodep,
                               char** matcheddnp, char** errmsgp, char*** referralsp,
                               struct ldapcontrol*** serverctrlsp, int freeit);

/* Abandons request `msgid` (RFC 4511 section 4.11): the request and the
   referral requests made for it are forgotten, queued responses dropped,
   later responses discarded; an AbandonRequest is sent unless the complete
   result was already here.  Returns 0 or -1 (89 for a referral request,
   81 when the abandon could not be written). */
LDAP_API int ldap_abandon(struct ldap* ld, int msgid);
/* The same with controls; returns the result code (82 for a null or invalid
   handle, 12 for a critical client control). */
LDAP_API int ldap_abandon_ext(struct ldap* ld, int msgid, struct ldapcontrol** serverctrls,
                              struct ldapcontrol** clientctrls);

/* Ends the session: sends an UnbindRequest on every open connection and frees
   the handle and everything it holds; the handle must not be used again, by
   any thread.  Returns 0; 89 for an invalid handle; 82 when the handle's
   locks cannot be taken or destroyed (the handle is freed regardless).  A
   null handle returns 0. */
LDAP_API int ldap_unbind(struct ldap* ld);
LDAP_API int ldap_unbind_s(struct ldap* ld);
/* ldap_unbind with controls: the server controls (null: none; ignored on a
   version 2 session) go with the UnbindRequest; client controls change
   nothing in an unbind.  The handle is freed in every case but an invalid
   one.  Returns what ldap_unbind returns, but LDAP_PARAM_ERROR for a null
   handle.  The _s form is the same call (an unbind has no response). */
LDAP_API int ldap_unbind_ext(struct ldap* ld, struct ldapcontrol** serverctrls,
                             struct ldapcontrol** clientctrls);
LDAP_API int ldap_unbind_ext_s(struct ldap* ld, struct ldapcontrol** serverctrls,
                               struct ldapcontrol** clientctrls);

/* ---- Bind ---------------------------------------------------------------- */

/* Authentication methods (RFC 4511 section 4.2: AuthenticationChoice). */
#define LDAP_AUTH_NONE 0x00
#define LDAP_AUTH_SIMPLE 0x80
#define LDAP_AUTH_SASL 0xa3
#define LDAP_AUTH_SASL_30 0xa3

#define LDAP_SASL_SIMPLE ""
#define LDAP_SASL_EXTERNAL "EXTERNAL"
#define LDAP_SASL_CRAM_MD5 "CRAM-MD5"
#define LDAP_SASL_GSSAPI "GSSAPI"

/* Asynchronous simple bind: returns the message id, or -1 with the reason in
   the handle's last error.  A null DN or password is sent as "". */
LDAP_API int ldap_simple_bind(LDAP* ld, const char* dn, const char* passwd);
/* Synchronous simple bind: returns the server's result code (49 for wrong
   credentials), with its matched DN and error text left in the handle. */
LDAP_API int ldap_simple_bind_s(LDAP* ld, const char* dn, const char* passwd);
/* As the simple binds; any method but LDAP_AUTH_SIMPLE fails with 86. */
LDAP_API int ldap_bind(LDAP* ld, const char* dn, const char* cred, int method);
LDAP_API int ldap_bind_s(LDAP* ld, const char* dn, const char* cred, int method);

/* Asynchronous bind with a SASL mechanism (null or "" for a simple bind with
   `cred` as the password) and controls; the message id goes to *msgidp.
   Returns 0 or a result code; -1 for a missing, invalid or unlockable handle.
   EXTERNAL with non-empty credentials is refused with 89; empty credentials
   are sent as its empty initial response. */
LDAP_API int ldap_sasl_bind(LDAP* ld, const char* dn, const char* mechanism,
                            const struct berval* cred, struct ldapcontrol** serverctrls,
                            struct ldapcontrol** clientctrls, int* msgidp);
/* Synchronous SASL bind; the server's credentials, when asked for and sent,
   go to *servercredp as a new berval the caller frees with ber_bvfree.  A
   mechanism with a SASL plug-in (registered, or named in zotldap.conf; see
   ldap_plugin.h) is bound through the plug-in: `dn` is then the SASL
   authentication identity and `cred` the password, and *servercredp is set
   to null.  Without a plug-in (12) or a readable, trusted configuration
   (192) the bind goes to the server as a protocol SASL bind.  The first bind with
   EXTERNAL, GSSAPI or CRAM-MD5 is recorded, and referral connections are
   bound the same way (the re-bind callback must be set; it supplies the
   CRAM-MD5 password). */
LDAP_API int ldap_sasl_bind_s(LDAP* ld, const char* dn, const char* mechanism,
                              const struct berval* cred, struct ldapcontrol** serverctrls,
                              struct ldapcontrol** clientctrls, struct berval** servercredp);
/* Reads the result code and server credentials of a bind response; frees
   `res` when `freeit` is non-zero.  89 when `res` is no bind response. */
LDAP_API int ldap_parse_sasl_bind_result(LDAP* ld, LDAPMessage* res, struct berval** servercredp,
                                         int freeit);
/* The response controls of the session's last ldap_sasl_bind_s (its simple
   form with LDAP_SASL_SIMPLE included; for a bind through a SASL plug-in,
   those of the last bind response the plug-in read), such as the
   password-policy control (ldap_parse_pwdpolicy_control) a server returns
   when the bind carried the password-policy request control.  Each
   ldap_sasl_bind_s replaces them, also when it fails; ldap_simple_bind_s
   and the asynchronous binds leave them (their controls come with the
   result: ldap_parse_result).  On success *ctrlsp is a new array the caller
   frees with ldap_controls_free, or null when that response carried no
   control or no such bind was made; reading them leaves them with the
   session.  On failure *ctrlsp is null.  Returns LDAP_SUCCESS,
   LDAP_PARAM_ERROR for a null ctrlsp or a null or invalid handle,
   LDAP_NO_MEMORY, LDAP_LOCAL_ERROR when the lock cannot be taken. */
LDAP_API int ldap_get_bind_controls(LDAP* ld, struct ldapcontrol*** ctrlsp);

/* ---- Search, filters, entries, attributes, values and DNs ---------------- */

#ifndef LDAP_SCOPE_BASE
#define LDAP_SCOPE_BASE 0x00
#define LDAP_SCOPE_ONELEVEL 0x01
#define LDAP_SCOPE_SUBTREE 0x02
#endif

/* Size and time limits: no limit (ldap_search_ext, LDAP_OPT_SIZELIMIT,
   LDAP_OPT_TIMELIMIT). */
#define LDAP_NO_LIMIT 0

/* Message types walked by the accessors (RFC 4511 section 4.5.2/4.5.3). */
#ifndef LDAP_RES_SEARCH_ENTRY
#define LDAP_RES_SEARCH_ENTRY 0x64
#define LDAP_RES_SEARCH_REFERENCE 0x73
#endif

struct timeval;

/* Starts a search: `filter` is an RFC 4515 text filter (an empty text sends
   none; parentheses may be left out around a single item); `attrs` a
   null-terminated list of attribute names (null: all).  Returns the message
   id, or -1 with the reason in the handle's last error (87 for a bad filter,
   83 when the request cannot be encoded). */
LDAP_API int ldap_search(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                         int attrsonly);
/* Searches and waits for the whole result; at most `timeout` when it is not
   null: on time-out the request is abandoned and 85 returned.  Returns the
   code of the search result; the chain of entries and the result goes to
   *res (also on a non-zero code) and is freed with ldap_msgfree.  89 for a
   missing filter, handle or res, or a scope above 2. */
LDAP_API int ldap_search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                            int attrsonly, struct timeval* timeout, LDAPMessage** res);
/* ldap_search_st without a time limit. */
LDAP_API int ldap_search_s(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                           int attrsonly, LDAPMessage** res);
/* Version 3 search with controls (null: the session's), a time limit and a
   size limit (LDAP_NO_LIMIT: none; -1: the session's).  `timeout` null sends
   the session's time limit; otherwise its seconds are sent (1 for a
   fraction of a second below one), and a zero timeout is refused with 89.
   The message id goes to *msgidp.  Returns 0 or a result code. */
LDAP_API int ldap_search_ext(LDAP* ld, const char* base, int scope, const char* filter,
                             char** attrs, int attrsonly, struct ldapcontrol** serverctrls,
                             struct ldapcontrol** clientctrls, struct timeval* timeout,
                             int sizelimit, int* msgidp);
/* Synchronous ldap_search_ext: `timeout` also bounds the wait (on time-out
   the request is abandoned and 85 returned); null waits without a limit. */
LDAP_API int ldap_search_ext_s(LDAP* ld, const char* base, int scope, const char* filter,
                               char** attrs, int attrsonly, struct ldapcontrol** serverctrls,
                               struct ldapcontrol** clientctrls, struct timeval* timeout,
                               int sizelimit, LDAPMessage** res);

/* Searches by LDAP URL (host-less URLs go to the session's default host).
   ldap_url_search returns the message id or -1 (89 for a bad URL). */
LDAP_API int ldap_url_search(LDAP* ld, const char* url, int attrsonly);
LDAP_API int ldap_url_search_s(LDAP* ld, const char* url, int attrsonly, LDAPMessage** res);
LDAP_API int ldap_url_search_st(LDAP* ld, const char* url, int attrsonly, struct timeval* timeout,
                                LDAPMessage** res);

/* The accessors below take no lock: they read messages the caller owns and
   use the handle only for the last error.  Results point into the chain
   (entries, references) or are new copies the caller frees (DNs and
   attribute names with ldap_memfree, values with ldap_value_free[_len]). */
LDAP_API LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* chain);
LDAP_API LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry);
LDAP_API int ldap_count_entries(LDAP* ld, LDAPMessage* chain);
LDAP_API LDAPMessage* ldap_first_reference(LDAP* ld, LDAPMessage* chain);
LDAP_API LDAPMessage* ldap_next_reference(LDAP* ld, LDAPMessage* ref);
LDAP_API int ldap_count_references(LDAP* ld, LDAPMessage* chain);
/* Every message of a chain in order, whatever its type (entries,
   references, the result): the first is the chain itself, the next follows
   it, null at the end.  ldap_count_messages counts them (-1 for a null
   handle).  The messages belong to the chain. */
LDAP_API LDAPMessage* ldap_first_message(LDAP* ld, LDAPMessage* chain);
LDAP_API LDAPMessage* ldap_next_message(LDAP* ld, LDAPMessage* msg);
LDAP_API int ldap_count_messages(LDAP* ld, LDAPMessage* chain);
/* The URLs of a search reference (*referralsp, free with ldap_value_free)
   and its controls (*serverctrlsp, free with ldap_controls_free); frees
   `ref` when freeit is set.  0, 84, 89 or 90. */
LDAP_API int ldap_parse_reference_np(LDAP* ld, LDAPMessage* ref, char*** referralsp,
                                     struct ldapcontrol*** serverctrlsp, int freeit);
/* The same under its C API name. */
LDAP_API int ldap_parse_reference(LDAP* ld, LDAPMessage* ref, char*** referralsp,
                                  struct ldapcontrol*** serverctrlsp, int freeit);
/* The controls that follow an entry's attributes (null when none).  0, 84,
   89 or 90. */
LDAP_API int ldap_get_entry_controls_np(LDAP* ld, LDAPMessage* entry,
                                        struct ldapcontrol*** serverctrlsp);
/* The same under its C API name. */
LDAP_API int ldap_get_entry_controls(LDAP* ld, LDAPMessage* entry,
                                     struct ldapcontrol*** serverctrlsp);

/* The entry's DN, a new string; null with 89 or 84 in the last error. */
LDAP_API char* ldap_get_dn(LDAP* ld, LDAPMessage* entry);
/* Releases a string of these accessors; null is ignored. */
LDAP_API void ldap_memfree(void* p);

/* Attribute names of an entry, each a new string (at most 400 bytes).  The
   iterator *ber is made by ldap_first_attribute and released by the caller
   with ldap_ber_free (also when the entry has no attribute: then null comes
   back with last error 0).  Null with 89, 84 or 90 on error. */
LDAP_API char* ldap_first_attribute(LDAP* ld, LDAPMessage* entry, BerElement** ber);
LDAP_API char* ldap_next_attribute(LDAP* ld, LDAPMessage* entry, BerElement* ber);
/* Releases an attribute iterator (the record only: its buffer belongs to the
   message).  Null is ignored. */
LDAP_API void ldap_ber_free(BerElement* ber, int freebuf);
/* Number of attributes of the entry, or -1 with 84 or 89. */
LDAP_API int ldap_count_attributes(LDAP* ld, LDAPMessage* entry);

/* Values of the first attribute named `type` (compared without regard to
   ASCII case; as ldap_first_attribute names it, so converted like every
   string of the session): text values (converted too) or binary values
   (exact bytes and lengths, each followed by a zero byte not counted in
   bv_len).  Null with 89 or 84 (also for an absent attribute).  The first
   lookup on an entry indexes its attributes, so fetching every attribute of
   an entry by name, in any order, costs the entry's size once.
   ldap_value_free frees a text array; ldap_value_free_len (or ber_bvecfree)
   frees a binary array whole: it may be one block with its values, so a
   value of it is never freed on its own. */
LDAP_API char** ldap_get_values(LDAP* ld, LDAPMessage* entry, const char* type);
LDAP_API struct berval** ldap_get_values_len(LDAP* ld, LDAPMessage* entry, const char* type);
LDAP_API int ldap_count_values(char** values);
LDAP_API int ldap_count_values_len(struct berval** values);
LDAP_API void ldap_value_free(char** values);
LDAP_API void ldap_value_free_len(struct berval** values);

/* DNs (RFC 4514; quoted values of RFC 1779 are accepted).  The explode
   functions return a new null-terminated array of the RDNs of `dn` (or the
   attribute-value assertions of `rdn`), values only when notypes is set;
   null when the text is not a valid DN.  Free with ldap_value_free.
   ldap_dn2ufn gives the user-friendly form (values only, ", " between
   RDNs), a new string freed with ldap_memfree, or null. */
LDAP_API char** ldap_explode_dn(const char* dn, int notypes);
LDAP_API char** ldap_explode_rdn(const char* rdn, int notypes);
LDAP_API char* ldap_dn2ufn(const char* dn);

/* A DN split into its parts, as the common LDAP C library has it: an LDAPDN
   is a null-terminated array of RDNs, most specific first; an LDAPRDN a
   null-terminated array of attribute-value assertions.  la_attr is the
   attribute type as written (without an "OID." prefix); la_value the value
   itself, its escapes and quotes undone, or for LDAP_AVA_BINARY the bytes of
   a "#hex" value (its BER encoding).  Both bervals are followed by a zero
   byte not counted in bv_len.  LDAP_AVA_NONPRINTABLE marks a string value
   that holds bytes which are no printable UTF-8. */
typedef struct ldap_ava {
  struct berval la_attr;
  struct berval la_value;
  unsigned la_flags;
  void* la_private; /* null; for the caller */
} LDAPAVA;
typedef LDAPAVA** LDAPRDN;
typedef LDAPRDN* LDAPDN;

#define LDAP_AVA_NULL 0x0000U
#define LDAP_AVA_STRING 0x0001U
#define LDAP_AVA_BINARY 0x0002U
#define LDAP_AVA_NONPRINTABLE 0x0004U
/* Never set by this library: every part is released by ldap_dnfree. */
#define LDAP_AVA_FREE_ATTR 0x0010U
#define LDAP_AVA_FREE_VALUE 0x0020U

/* Formats of ldap_str2dn and ldap_dn2str (the common library's numbers).
   Parsing: LDAP_DN_FORMAT_LDAPV3 is RFC 4514; LDAP_DN_FORMAT_LDAP and
   LDAP_DN_FORMAT_LDAPV2 also take what RFC 1779 allowed (quoted values, ';'
   between RDNs, "OID." before a numeric type, blanks around separators);
   LDAP_DN_PEDANTIC refuses those with any format.  Writing: LDAPV3 (and
   LDAP) as RFC 4514 (bytes that are no printable UTF-8 as \XX), LDAPV2 as
   RFC 1779 (quotes where a value needs them), UFN as ldap_dn2ufn, DCE
   ("/c=US/o=Acme/cn=Babs": most specific last), AD_CANONICAL
   ("example.com/People/Babs" for cn=Babs,ou=People,dc=example,dc=com: the
   dc= RDNs at the end name the domain). */
#define LDAP_DN_FORMAT_LDAP 0x0000U
#define LDAP_DN_FORMAT_LDAPV3 0x0010U
#define LDAP_DN_FORMAT_LDAPV2 0x0020U
#define LDAP_DN_FORMAT_DCE 0x0030U
#define LDAP_DN_FORMAT_UFN 0x0040U
#define LDAP_DN_FORMAT_AD_CANONICAL 0x0050U
#define LDAP_DN_FORMAT_MASK 0x00F0U
#define LDAP_DN_PEDANTIC 0xF000U

/* Parses `str` into a new DN at *dn (null for an empty DN), freed with
   ldap_dnfree.  Returns 0; LDAP_DECODING_ERROR (84) for a text that is no
   DN in the format (*dn is then null); LDAP_PARAM_ERROR for a null argument
   or an unknown format; LDAP_NO_MEMORY. */
LDAP_API int ldap_str2dn(const char* str, LDAPDN* dn, unsigned flags);
/* Writes `dn` (null: the empty DN) as a new string at *str, freed with
   ldap_memfree.  Returns 0; LDAP_PARAM_ERROR for a null str, an unknown
   format, an AVA without a type, or a DN that the format cannot show
   (AD_CANONICAL without dc= RDNs at its end); LDAP_NO_MEMORY. */
LDAP_API int ldap_dn2str(LDAPDN dn, char** str, unsigned flags);
/* Releases a DN of ldap_str2dn with every RDN and AVA; null is ignored. */
LDAP_API void ldap_dnfree(LDAPDN dn);

/* ---- Controls ------------------------------------------------------------ */

/* One control (RFC 4511 section 4.1.11); arrays of them end with a null. */
typedef struct ldapcontrol {
  char* ldctl_oid;
  struct berval ldctl_value; /* bv_val null: no value */
  int ldctl_iscritical;      /* non-zero: critical */
} LDAPControl;

#define LDAP_CONTROL_PAGEDRESULTS "1.2.840.113556.1.4.319"
#define LDAP_CONTROL_SORTREQUEST "1.2.840.113556.1.4.473"
#define LDAP_CONTROL_SORTRESPONSE "1.2.840.113556.1.4.474"
/* ManageDsaIT (RFC 3296): referral objects are treated as entries. */
#define LDAP_CONTROL_MANAGEDSAIT "2.16.840.1.113730.3.4.2"

/* Releases a control (OID, value bytes, record) / a control array with every
   control in it.  Null is ignored. */
LDAP_API void ldap_control_free(LDAPControl* ctrl);
LDAP_API void ldap_controls_free(LDAPControl** ctrls);
/* Deep copies (each value gets one extra zero byte after its length).
   ldap_copy_controls: 0 or 90; *out is null for a null source or on
   failure. */
LDAP_API int ldap_copy_controls(LDAPControl*** out, LDAPControl** src);
LDAP_API int ldap_controls_dup(LDAPControl** src, LDAPControl*** out);
LDAP_API LDAPControl* ldap_control_dup(LDAPControl* ctrl);
/* A new control from an OID and `len` bytes at `value` (null: no value);
   null when memory runs out.  Free with ldap_control_free. */
LDAP_API LDAPControl* ldap_alloc_control(const char* oid, unsigned long len, const char* value,
                                         int iscritical);
/* The first control of the array (null allowed) with that OID, or null. */
LDAP_API LDAPControl* ldap_find_control(const char* oid, LDAPControl** ctrls);

/* Simple paged results (RFC 2696).  The request control asks for pages of
   `pagesize` entries; `cookie` (null or empty for the first page) is the one
   the previous page's response control returned.  0, 89, 83 or 90. */
LDAP_API int ldap_create_page_control(LDAP* ld, unsigned long pagesize, struct berval* cookie,
                                      char iscritical, LDAPControl** ctrlp);
/* Finds the paged-results control among a result's controls: the server's
   estimate of the total goes to *totalcountp, its cookie to *cookiep (a new
   berval freed with ber_bvfree; empty when the search is complete).
   0, 93 (no such control), 84, 89 or 90. */
LDAP_API int ldap_parse_page_control(LDAP* ld, LDAPControl** ctrls, unsigned long* totalcountp,
                                     struct berval** cookiep);

/* Server-side sorting (RFC 2891). */
typedef struct ldapsortkey {
  char* sk_attrtype;
  char* sk_matchruleoid; /* null: the attribute's ordering rule */
  int sk_reverseorder;
} LDAPSortKey;
/* The name under which applications of the Netscape-style API know it. */
typedef LDAPSortKey LDAPsortkey;
/* Parses a blank-separated key list, each key "[-]type[:ruleOID]" ('-'
   sorts in reverse), into a new null-terminated array freed with
   ldap_free_sort_keylist.  0, 89 (bad list) or 90. */
LDAP_API int ldap_create_sort_keylist(LDAPSortKey*** sortkeylistp, const char* keystring);
LDAP_API void ldap_free_sort_keylist(LDAPSortKey** sortkeylist);
/* The sort request control for the keys.  0, 89, 83 or 90. */
LDAP_API int ldap_create_sort_control(LDAP* ld, LDAPSortKey** keylist, char iscritical,
                                      LDAPControl** ctrlp);
/* Finds the sort response control among a result's controls: the sort
   result code goes to *resultp, the attribute that caused a failure (or
   null) to *attributep (freed with ldap_memfree).  0, 93, 84, 89 or 90. */
LDAP_API int ldap_parse_sort_control(LDAP* ld, LDAPControl** ctrls, unsigned long* resultp,
                                     char** attributep);

/* Persistent search (draft-ietf-ldapext-psearch-03): a search that stays
   open and returns the entries that change from then on, each with an entry
   change notification control when asked for.  The search ends only when
   the caller abandons it (or the server ends it); read its entries with
   ldap_result and LDAP_MSG_ONE. */
#define LDAP_CONTROL_PERSISTENTSEARCH "2.16.840.1.113730.3.4.3"
#define LDAP_CONTROL_ENTRYCHANGE "2.16.840.1.113730.3.4.7"
/* Change types: bits of the request's `changetypes`, and the single value
   of a notification's change type. */
#define LDAP_CHANGETYPE_ADD 1
#define LDAP_CHANGETYPE_DELETE 2
#define LDAP_CHANGETYPE_MODIFY 4
#define LDAP_CHANGETYPE_MODDN 8
#define LDAP_CHANGETYPE_ANY (1 | 2 | 4 | 8)
/* The persistent search request control: the changes of the types in
   `changetypes` (one or more LDAP_CHANGETYPE_* bits) are returned; with
   `changesonly` zero the entries that match now come first; with
   `return_echg_ctls` non-zero each changed entry carries an entry change
   notification.  On success *ctrlp is a new control the caller frees with
   ldap_control_free; on failure *ctrlp is left as it was.  Returns
   LDAP_SUCCESS; LDAP_PARAM_ERROR for a null ctrlp, a null or invalid handle
   or `changetypes` without a change type bit or with any other bit;
   LDAP_ENCODING_ERROR, LDAP_NO_MEMORY; LDAP_LOCAL_ERROR when the lock
   cannot be taken.  The code is also left in the handle's last error. */
LDAP_API int ldap_create_persistentsearch_control(LDAP* ld, int changetypes, int changesonly,
                                                  int return_echg_ctls, char iscritical,
                                                  LDAPControl** ctrlp);
/* Reads the entry change notification among an entry's controls
   (ldap_get_entry_controls): the change type (one LDAP_CHANGETYPE_* value)
   into *chgtypep, the entry's DN before a modify DN into *prevdnp (a new
   string the caller frees with ldap_memfree; null when the server sent
   none), whether a change number came into *chgnumpresentp and the number
   (else 0) into *chgnump.  Each output pointer may be null.  On failure the
   outputs are left as they were.  Returns LDAP_SUCCESS;
   LDAP_CONTROL_NOT_FOUND when `ctrls` (null allowed) holds no such control;
   LDAP_DECODING_ERROR when its value is missing or malformed (a change type
   other than the four, a member out of order, anything after the last);
   LDAP_PARAM_ERROR for a null or invalid handle; LDAP_NO_MEMORY;
   LDAP_LOCAL_ERROR when the lock cannot be taken.  The code is also left in
   the handle's last error. */
LDAP_API int ldap_parse_entrychange_control(LDAP* ld, LDAPControl** ctrls, int* chgtypep,
                                            char** prevdnp, int* chgnumpresentp, long* chgnump);

/* Proxied authorization (RFC 4370): the operation runs under the identity of
   the entry `dn` instead of the bound one, if the server lets the bound
   identity act for it (else it refuses with LDAP_AUTHORIZATION_DENIED,
   123).  The value is the authorization identity "dn:" followed by `dn` as
   given ("" for the anonymous identity); the control is always critical, as
   the RFC requires.  On success *ctrlp is a new control the caller frees
   with ldap_control_free; on failure *ctrlp is left as it was.  Returns
   LDAP_SUCCESS; LDAP_PARAM_ERROR for a null dn or ctrlp or a null or
   invalid handle; LDAP_NO_MEMORY; LDAP_LOCAL_ERROR when the lock cannot be
   taken.  The code is also left in the handle's last error. */
#define LDAP_CONTROL_PROXIEDAUTH "2.16.840.1.113730.3.4.18"
#define LDAP_AUTHORIZATION_DENIED 0x7b /* 123, RFC 4370 */
LDAP_API int ldap_create_proxiedauth_control(LDAP* ld, const char* dn, LDAPControl** ctrlp);

/* Controls a chaining (proxy) server sends with the operations it passes on
   for a client (their OIDs are in IBM's arc, as its directory servers name
   them).  The audit control carries the unique identifiers of the
   identities along the chain and the client's address, for the audit
   record of the operation:
     SEQUENCE { uniqueIds SEQUENCE OF OCTET STRING, sourceIp OCTET STRING }.
   The group authorization control carries the DNs of the groups the client
   belongs to, for the access checks of the operation:
     SEQUENCE OF LDAPDN.
   `uniqueids` and `groupdns` are null-terminated arrays (empty allowed);
   every text is sent as given.  On success *ctrlp is a new control the
   caller frees with ldap_control_free; on failure *ctrlp is left as it was.
   Both return LDAP_SUCCESS; LDAP_PARAM_ERROR for a null array, sourceip or
   ctrlp or a null or invalid handle; LDAP_ENCODING_ERROR, LDAP_NO_MEMORY;
   LDAP_LOCAL_ERROR when the lock cannot be taken.  The code is also left
   in the handle's last error. */
#define LDAP_CONTROL_AUDIT "1.3.18.0.2.10.22"
#define LDAP_CONTROL_GROUP_AUTHORIZATION "1.3.18.0.2.10.21"
LDAP_API int ldap_create_audit_control(LDAP* ld, char** uniqueids, const char* sourceip,
                                       char iscritical, LDAPControl** ctrlp);
LDAP_API int ldap_create_group_authorization_control(LDAP* ld, char** groupdns, char iscritical,
                                                     LDAPControl** ctrlp);

/* ---- Update operations --------------------------------------------------- */

/* One modification of an add or modify request (RFC 4511 sections 4.6 and
   4.7).  mod_op is LDAP_MOD_ADD, LDAP_MOD_DELETE or LDAP_MOD_REPLACE (an add
   request looks only at LDAP_MOD_BVALUES); with LDAP_MOD_BVALUES set the
   values are mod_bvalues, byte strings sent as they are, otherwise
   mod_values, texts converted like every string of the session.  Both value
   arrays end with a null; a null array sends no value. */
typedef struct ldapmod {
  int mod_op;
  char* mod_type;
  union {
    char** modv_strvals;
    struct berval** modv_bvals;
  } mod_vals;
} LDAPMod;
#define mod_values mod_vals.modv_strvals
#define mod_bvalues mod_vals.modv_bvals

#define LDAP_MOD_ADD 0x00
#define LDAP_MOD_DELETE 0x01
#define LDAP_MOD_REPLACE 0x02
#define LDAP_MOD_BVALUES 0x80

/* The asynchronous forms return the message id, or -1 with the reason in the
   handle's last error (89 for a missing DN, list or new RDN, 12 for a
   critical client control, 83 when the request cannot be encoded).  The _ext
   forms return 0 and the id in *msgidp, or the result code.  The
   synchronous forms wait without a time limit and return the server's
   result code, with its matched DN and error text left in the handle (49,
   50: ldap_get_option); 89 for a missing handle or argument.  Controls are
   sent by the _ext forms and by ldap_add (null arrays: the session's). */
LDAP_API int ldap_add(LDAP* ld, const char* dn, LDAPMod** attrs);
LDAP_API int ldap_add_s(LDAP* ld, const char* dn, LDAPMod** attrs);
LDAP_API int ldap_add_ext(LDAP* ld, const char* dn, LDAPMod** attrs,
                          struct ldapcontrol** serverctrls, struct ldapcontrol** clientctrls,
                          int* msgidp);
LDAP_API int ldap_add_ext_s(LDAP* ld, const char* dn, LDAPMod** attrs,
                            struct ldapcontrol** serverctrls, struct ldapcontrol** clientctrls);

LDAP_API int ldap_delete(LDAP* ld, const char* dn);
LDAP_API int ldap_delete_s(LDAP* ld, const char* dn);
LDAP_API int ldap_delete_ext(LDAP* ld, const char* dn, struct ldapcontrol** serverctrls,
                             struct ldapcontrol** clientctrls, int* msgidp);
LDAP_API int ldap_delete_ext_s(LDAP* ld, const char* dn, struct ldapcontrol** serverctrls,
                               struct ldapcontrol** clientctrls);

/* Compare (RFC 4511 section 4.10): asks whether the entry `dn` holds the
   value in its attribute `attr`.  The answer is the result code:
   LDAP_COMPARE_TRUE (6) or LDAP_COMPARE_FALSE (5); any other code is a
   failure (32 no such entry, 16 no such attribute, ...).  ldap_compare takes
   the value as a string and returns the message id or -1 (the reason in the
   last error); ldap_compare_ext takes it as a berval (sent as it is, binary
   values too), puts the message id in *msgidp and returns 0 or a result
   code; the _s forms wait without a time limit and return the result code.
   Controls as for the other operations (null: the session's).  Results of
   the asynchronous forms arrive through ldap_result as LDAP_RES_COMPARE. */
LDAP_API int ldap_compare(LDAP* ld, const char* dn, const char* attr, const char* value);
LDAP_API int ldap_compare_s(LDAP* ld, const char* dn, const char* attr, const char* value);
LDAP_API int ldap_compare_ext(LDAP* ld, const char* dn, const char* attr,
                              const struct berval* bvalue, struct ldapcontrol** serverctrls,
                              struct ldapcontrol** clientctrls, int* msgidp);
LDAP_API int ldap_compare_ext_s(LDAP* ld, const char* dn, const char* attr,
                                const struct berval* bvalue, struct ldapcontrol** serverctrls,
                                struct ldapcontrol** clientctrls);

LDAP_API int ldap_modify(LDAP* ld, const char* dn, LDAPMod** mods);
LDAP_API int ldap_modify_s(LDAP* ld, const char* dn, LDAPMod** mods);
LDAP_API int ldap_modify_ext(LDAP* ld, const char* dn, LDAPMod** mods,
                             struct ldapcontrol** serverctrls, struct ldapcontrol** clientctrls,
                             int* msgidp);
LDAP_API int ldap_modify_ext_s(LDAP* ld, const char* dn, LDAPMod** mods,
                               struct ldapcontrol** serverctrls, struct ldapcontrol** clientctrls);

/* Modify DN (RFC 4511 section 4.9).  ldap_modrdn2 is ldap_modrdn under its
   older name.  ldap_rename also moves the entry under `newsuperior` (null:
   same parent; version 3 only, else 89). */
LDAP_API int ldap_modrdn(LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn);
LDAP_API int ldap_modrdn_s(LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn);
LDAP_API int ldap_modrdn2(LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn);
LDAP_API int ldap_modrdn2_s(LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn);
LDAP_API int ldap_rename(LDAP* ld, const char* dn, const char* newrdn, const char* newsuperior,
                         int deleteoldrdn, struct ldapcontrol** serverctrls,
                         struct ldapcontrol** clientctrls, int* msgidp);
LDAP_API int ldap_rename_s(LDAP* ld, const char* dn, const char* newrdn, const char* newsuperior,
                           int deleteoldrdn, struct ldapcontrol** serverctrls,
                           struct ldapcontrol** clientctrls);

/* Extended operation (RFC 4511 section 4.12): `reqoid` names it, `reqdata`
   (null: none) is its value.  ldap_parse_extended_result reads the name and
   value of an extended response into *retoidp (free) and *retdatap
   (ber_bvfree), each null when absent or not asked for, leaves the server's
   code in the handle's last error and returns 0, 84 or 89; it frees `res`
   when freeit is set.  ldap_extended_operation_s returns the server's code
   and the response's name and value the same way. */
LDAP_API int ldap_extended_operation(LDAP* ld, const char* reqoid, struct berval* reqdata,
                                     struct ldapcontrol** serverctrls,
                                     struct ldapcontrol** clientctrls, int* msgidp);
LDAP_API int ldap_extended_operation_s(LDAP* ld, const char* reqoid, struct berval* reqdata,
                                       struct ldapcontrol** serverctrls,
                                       struct ldapcontrol** clientctrls, char** retoidp,
                                       struct berval** retdatap);
LDAP_API int ldap_parse_extended_result(LDAP* ld, LDAPMessage* res, char** retoidp,
                                        struct berval** retdatap, int freeit);

/* Releases a modification list built by the caller on the heap: every
   mod_type, every value (texts with free, bervals with ber_bvfree) and
   array, every LDAPMod, and the array itself when freemods is non-zero.
   Null is ignored. */
LDAP_API void ldap_mods_free(LDAPMod** mods, int freemods);

/* ---- LDAP URLs ----------------------------------------------------------- */

/* A parsed LDAP URL (RFC 4516: ldap://host:port/dn?attrs?scope?filter).
   Every member belongs to the record; release it with ldap_free_urldesc. */
typedef struct ldap_url_desc {
  char* lud_scheme; /* "ldap", "ldaps" or "ldapi", in the URL's own case */
  char* lud_host;   /* null when the URL names no host; for ldapi the
                       decoded socket path, its case kept */
  int lud_port;     /* 389 or 636 when the URL names none; 0 for ldapi */
  char* lud_dn;     /* null when the URL has no DN */
  char** lud_attrs; /* null-terminated; null when none are asked for */
  int lud_scope;    /* 0 base (when none is given), 1 one level, 2 subtree */
  char* lud_filter; /* "(objectClass=*)" when none is given */
  char* lud_string; /* the parser's working copy; null after a parse */
} LDAPURLDesc;

/* Parses `url` into a new record at *ludpp.  Returns 0, 96 when the text
   is not an ldap://, ldaps:// or ldapi:// URL, 98 for a bad scope, 21 for a bad port,
   99 when memory runs out; on failure *ludpp is null. */
LDAP_API int ldap_url_parse(const char* url, LDAPURLDesc** ludpp);
/* Releases a record of ldap_url_parse; null is ignored. */
LDAP_API void ldap_free_urldesc(LDAPURLDesc* ludp);
/* 1 when `url` begins with an LDAP URL scheme (optionally "<" and "URL:"),
   else 0. */
LDAP_API int ldap_is_ldap_url(const char* url);

/* ---- SSL ------------------------------------------------------------------ */

/*
 * SSL sessions run over the toolkit's secure-socket library "libvor7ssl.so",
 * loaded through the dynamic linker's search path on the first set-up.  A
 * process sets up an SSL environment (key database and its password, or the
 * stash file beside it; handshake time-out; FIPS mode) and then opens
 * sessions with ldap_ssl_session_init: every connection such a session opens,
 * referral connections included, is secured right after its TCP connect.  The
 * server is always verified: its certificate chain against the trusted CA
 * certificates of the key database, its name against the host connected to.
 * A failed handshake gives 116 (LDAP_SSL_HANDSHAKE_FAILED) with the toolkit
 * code in LDAP_OPT_EXT_ERROR (414 when the chain does not verify, 415 when
 * the name does not match) and the toolkit's reason in
 * LDAP_OPT_ERROR_STRING.  So does a server that refuses this client right
 * after a TLS 1.3 handshake (its alert meets the next read or write): 403
 * when it requires a client certificate, 404 when it refuses the one
 * presented, 416 when it denies access.  Key database and token passwords
 * are never kept by the library.
 */

/* Sets up the process's SSL environment, once: `keyring` is the key database
   (in PKCS#11 mode, ZOT_LDAP_USE_KEYS_ON_PKCS11 set, the PKCS#11 driver),
   `keyring_pw` its password (null or empty: the stash file of the key
   database), `ssl_timeout` the handshake time-out in seconds (0: 43200; at
   most 86400).  Returns 0; 112 after an earlier successful set-up (nothing
   changes); 89 for a time-out out of range; 113 when the environment cannot
   be initialised; 115; 118 when the library cannot be loaded; 119 and 120
   for the key database and its password; 129.  *reason (null allowed)
   receives the toolkit code of a failure. */
LDAP_API int ldap_ssl_client_init(const char* keyring, const char* keyring_pw, int ssl_timeout,
                                  int* reason);
/* As ldap_ssl_client_init without the once-only rule: each success makes a new
   current environment for the sessions made afterwards. */
LDAP_API int ldap_ssl_environment_init(const char* keyring, const char* keyring_pw, int ssl_timeout,
                                       int* reason);
/* As ldap_init (port 0 meaning 636), for an SSL session in the current
   environment presenting the client certificate `label` (null: none) when the
   server asks.  Null when no environment was set up or ldap_init fails. */
LDAP_API LDAP* ldap_ssl_session_init(const char* host, int port, const char* label);
/* Deprecated: sets up the environment as ldap_ssl_client_init (112 counts as
   success) and secures the session's default connection, connecting first if
   needed.  Returns 0 or the codes above (116 for a failed handshake). */
LDAP_API int ldap_ssl_start(LDAP* ld, const char* keyring, const char* keyring_pw,
                            const char* label);
/* FIPS processing for later set-ups: on for any non-zero `mode`.  Returns 0.
   A set-up with FIPS processing fails (113) when the installation cannot
   provide it. */
LDAP_API int ldap_ssl_set_fips_mode_np(int mode);
/* StartTLS (RFC 4511 section 4.14) on the default connection of a plain
   session, in the current SSL environment, verified as SSL sessions are.
   Returns 0; 113 when no environment was set up; the server's code when it
   refuses, its text in LDAP_OPT_ERROR_STRING (the connection stays, in the
   clear: the caller decides whether to go on); 116 for a failed handshake,
   and the library's code when no proper answer came (84 for a response of
   another kind, 85, 81), after both of which the connection is closed
   (later requests fail with 81); 82 when the connection runs TLS already. */
LDAP_API int ldap_start_tls_s_np(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls);
/* ldap_start_tls_s_np in the session's TLS settings (LDAP_OPT_X_TLS_*):
   without an SSL environment of the process, or with files of its own, the
   session makes its environment from them; no setting at all trusts the
   system's trust store.  The same results, but 113 only for an environment
   that cannot be made (the secure-socket code in LDAP_OPT_EXT_ERROR) and
   118 when the secure-socket library cannot be loaded. */
LDAP_API int ldap_start_tls_s(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls);

/* ---- Server location ------------------------------------------------------ */

/*
 * DNS-based server location.  ldap_init with an "ldap:///dn" or "ldaps:///dn"
 * URL (no host) uses it to find its servers; applications may call it
 * directly.  Servers are taken from the server information cache file and
 * from the SRV, TXT or CNAME records published under service names such as
 * _ldap._tcp.DOMAIN, kept when their directory suffix lies under a wanted DN,
 * and ordered by priority and, within one priority, by a weighted draw.
 * docs/location.md describes the records, the cache file and the variables.
 */

/* search_source */
#define LDAP_LOCATE_CACHE_THEN_DNS 0
#define LDAP_LOCATE_CACHE_ONLY 1
#define LDAP_LOCATE_DNS_ONLY 2
/* connection_type */
#define LDAP_LOCATE_UDP_THEN_TCP 0
#define LDAP_LOCATE_UDP_ONLY 1
#define LDAP_LOCATE_TCP_ONLY 2

/* The cache file read when a request names none. */
#define LDAP_SERVER_CACHE_FILE "/etc/ldap_server_info.conf"

/* What to locate.  Null or 0 means a field is not given; a null request is
   one with every field empty and connection_timeout 10.  Location only reads
   the request: its strings and lists stay the caller's. */
typedef struct ServerLocateRequest {
  int search_source;               /* LDAP_LOCATE_CACHE_THEN_DNS, _CACHE_ONLY, _DNS_ONLY */
  const char* config_file;         /* cache file (null: LDAP_SERVER_CACHE_FILE) */
  void* reserved1;                 /* not used */
  const char* service_key;         /* first label of the service name ("ldap", "_ldap") */
  const char* enetwork_domain;     /* label after the service key; "" for none, and
                                      the user's saved label is not used either */
  const char* const* name_servers; /* null-terminated addresses (/etc/resolv.conf) */
  const char* const* dns_domains;  /* null-terminated (LOCALDOMAIN, resolv.conf, host) */
  int connection_type;             /* LDAP_LOCATE_UDP_THEN_TCP, _UDP_ONLY, _TCP_ONLY */
  int connection_timeout;          /* seconds per connect and per answer; <= 0: none */
  const char* dn_filter;           /* keep servers whose suffix lies under this DN */
  const char* protocol;            /* protocol label ("tcp", "_tcp") */
  void* reserved2;                 /* not used */
} ServerLocateRequest;

/* One located server in a doubly linked list.  Whoever holds the list owns
   every entry and every string; release it with ldap_server_free_list. */
typedef struct ServerInfoEntry {
  char* host;              /* host name or address literal */
  unsigned short port;     /* 389 unless published (636 for an ldaps:// service) */
  char* suffix;            /* directory suffix served, or null */
  char* service;           /* service label queried: key, or key "." network label */
  char* domain;            /* DNS domain it was found in */
  int replica;             /* 0 unknown, 1 master, 2 replica */
  int sec_flag;            /* 0 unknown, 1 plain LDAP, 2 SSL */
  unsigned short priority; /* lower is preferred */
  unsigned short weight;   /* share within one priority */
  char* vendor;            /* free text, or null */
  char* info;              /* free text, or null */
  struct ServerInfoEntry* previous;
  struct ServerInfoEntry* next;
} ServerInfoEntry;

/* Locates servers into a new list at *server_info_listpp (null when none).
   Returns 0; 133 (LDAP_DNS_SERVERS_FOUND) when no server was found; 134 when
   servers were found but an answer was truncated on a fixed transport (the
   list is still handed out and must be freed); 135 for invalid DNS data; 136
   when the system's domain or name servers cannot be found; 137 for a cache
   file error with search_source LDAP_LOCATE_CACHE_ONLY; 82, 90, 91 (no name
   server reachable); 89 when server_info_listpp is null.  Safe to call from
   several threads at once. */
LDAP_API int ldap_server_locate(ServerLocateRequest* request, ServerInfoEntry** server_info_listpp);

/* Frees `list` (the head of a list), every entry after it and their
   strings; null is ignored. */
LDAP_API void ldap_server_free_list(ServerInfoEntry* list);

/* Writes `list` into the cache file `file` (null: LDAP_SERVER_CACHE_FILE),
   expiring `ttl` seconds from now (0: never).  Missing directories are
   created (0755); the file is written under a temporary name in its folder
   and renamed over the old one when complete, mode 0644 less the umask.
   Returns 0, or 82 when it cannot be written. */
LDAP_API int ldap_server_cache_save(const char* file, unsigned long ttl, ServerInfoEntry* list);

/* ---- Environment and configuration --------------------------------------- */

/*
 * The library reads its settings from environment variables (docs/
 * environment.md lists them).  These functions serialise every read and change
 * they make under one process-wide environment lock; an application that
 * changes the environment while the library runs should use them too.
 */

/* Mode of ldap_change_env_var: 1 appends, any other value prepends. */
#define LDAP_ENV_APPEND 1
#define LDAP_ENV_PREPEND 0

/* Name of the plug-in configuration file, looked for in $ZOTLDAP_CONF, then in
   /opt/ZOT/ldap/V6.0/etc and /opt/ZOT/ldap/V6.0. */
#define LDAP_CONF_FILE_NAME "zotldap.conf"

/* A new heap copy of the value of `name`; the caller frees it with free().
   A setting made by ldap_change_env_var counts in place of the environment's
   value.  Null when `name` is null or empty, the variable is unset, the lock
   cannot be taken or memory runs out. */
LDAP_API char* ldap_getenv(const char* name);

/* 1 when `name` is set (also to the empty string) in the environment or as a
   setting of ldap_change_env_var, otherwise 0 (also for a null or empty name,
   or when the lock cannot be taken). */
LDAP_API int ldap_chkenv(const char* name);

/* Hands `entry` ("NAME=value") to putenv().  The string then belongs to the
   environment: it must stay allocated and unchanged for the rest of the
   process; a setting of the same name made by ldap_change_env_var is dropped,
   so the value given here counts.  Returns putenv's result (0 or -1); 0 when
   `entry` is null or empty or the lock cannot be taken (nothing is changed
   then). */
LDAP_API int ldap_putenv(char* entry);

/* Makes the list variable `name`, whose elements are joined by `separator`,
   hold `value`: nothing changes when it already holds it as a whole element
   (compared ignoring case, '\' and '/' alike); otherwise `value` is appended
   (mode LDAP_ENV_APPEND) or put in front (any other mode), or becomes the
   whole value when the variable is unset or empty.  The result is kept as the
   library's own process-wide setting, seen by ldap_getenv and ldap_chkenv; the
   process environment is never written (other threads of the process may be
   reading it), so later changes of the environment variable itself are not
   seen for `name` until ldap_putenv sets it.  Returns 0, 89
   (LDAP_PARAM_ERROR) for a null name or value or a name that is empty or holds
   '=', 90 (LDAP_NO_MEMORY). */
LDAP_API int ldap_change_env_var(int mode, const char* name, char separator, const char* value);

/* ---- Code-page translation --------------------------------------------------
 * A version-3 session whose ld_utf8 option is off works in the local code
 * page: DNs, filters and values are translated to UTF-8 on the way out and
 * back on the way in; the hosts of referral URLs always are.  The local code
 * page is LDAP_CODEPAGE when set and not empty, else the one given to
 * ldap_set_iconv_codepage, else that of the locale.  The converters are the
 * library's own, driven by the table files under $TISDIR/codeset.  All of this
 * is process-wide and may be called from any thread. */

/* Makes `locale` (null: "", the environment's) the process locale with
   setlocale(LC_ALL) and derives the local code page again.  Returns 0, 82
   (LDAP_LOCAL_ERROR) when setlocale refuses it (the old locale stays), or the
   code of ldap_set_iconv_codepage. */
LDAP_API int ldap_set_locale(const char* locale);

/* Derives the local code page again: from LDAP_CODEPAGE when set and not
   empty; else `codepage` when not null or empty; else the one already derived,
   or that of the locale.  Every translation direction reopens its converter on
   its next use.  Returns 0, 89 (LDAP_PARAM_ERROR) when the locale's code set
   cannot be read, 90 (LDAP_NO_MEMORY). */
LDAP_API int ldap_set_iconv_codepage(const char* codepage);

/* The converter-ready form of an operating-system code set name (null or "":
   "ISO8859-1"): a leading "ISO" of "ISO8859..." is dropped, "cns11643"
   becomes "zh_TW-euc" and "BIG5" "zh_TW-big5".  A new heap string the caller
   frees with free(); null when out of memory. */
LDAP_API char* ldap_get_iconv_compliant_codepage(const char* os_codeset);

/* ldap_set_iconv_codepage with the code page of a charset name
   ("ISO-8859-1", "Shift-JIS", "GB18030", "ZOT1250", ...; compared exactly).
   89 (LDAP_PARAM_ERROR) for null or an unknown name. */
LDAP_API int ldap_set_iconv_local_charset(const char* charset);

/* Translate *in_len bytes at `in` into `out`, whose room is *out_room bytes:
   local code page to UTF-8, UTF-8 to local, local to UTF-16 big-endian units
   ("UCS-2"; characters above U+FFFF as surrogate pairs), and back.  On return
   *out_room is reduced by the bytes written; *in_len is unchanged.  Characters
   without a mapping and malformed input become '?'.  Returns 0, 89
   (LDAP_PARAM_ERROR) for a null argument, 160 (LDAP_XLATE_E2BIG) when the
   translation does not fit (what fitted is written), 82 (LDAP_LOCAL_ERROR)
   when the translation defaults cannot be set, 90 (LDAP_NO_MEMORY). */
LDAP_API int ldap_xlate_local_to_utf8(const char* in, unsigned long* in_len, char* out,
                                      unsigned long* out_room);
LDAP_API int ldap_xlate_utf8_to_local(const char* in, unsigned long* in_len, char* out,
                                      unsigned long* out_room);
LDAP_API int ldap_xlate_local_to_unicode(const char* in, unsigned long* in_len, char* out,
                                         unsigned long* out_room);
LDAP_API int ldap_xlate_unicode_to_local(const char* in, unsigned long* in_len, char* out,
                                         unsigned long* out_room);

#ifdef __cplusplus
}
#endif

#endif /* QUARN_LDAP_H */
