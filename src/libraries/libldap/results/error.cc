// Result codes and their texts, and the translation of a result message into
// the session's last error (ld_errno, ld_matched, ld_error).
#include <stdio.h>
#include <stdlib.h>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// Turns result codes into texts and a finished operation's result message into the session's last
// error. ldap_result2error takes the handle's lock and lets ldap_result2error_direct decode the
// last message of the chain into ld_errno, ld_matched and ld_error. ldap_perror later prints those
// three under the same lock, because the strings are freed and replaced by the next translation.
// ldap_err2string needs no handle and shares the table lookup with ldap_perror, but the two treat
// a code without a text differently.
struct ErrorText {
  int code;
  const char* text;
};

// Searched from the start; ended by code -1.  0 to 80 are RFC 4511 section
// 4.1.9 result codes, the rest the library's own.
const ErrorText kErrorTexts[] = {
    {0x00, "Success"},
    {0x01, "Operations error"},
    {0x02, "Protocol error"},
    {0x03, "Timelimit exceeded"},
    {0x04, "Sizelimit exceeded"},
    {0x05, "Compare false"},
    {0x06, "Compare true"},
    {0x07, "Strong authentication not supported"},
    {0x08, "Strong authentication required"},
    {0x09, "Partial results and referral received"},
    {0x0a, "Referral returned"},
    {0x0b, "Administration limit exceeded"},
    {0x0c, "Critical extension not supported"},
    {0x0d, "Confidentiality is required"},
    {0x0e, "SASL Bind in progress"},
    {0x10, "No such attribute"},
    {0x11, "Undefined attribute type"},
    {0x12, "Inappropriate matching"},
    {0x13, "Constraint violation"},
    {0x14, "Type or value exists"},
    {0x15, "Invalid syntax"},
    {0x20, "No such object"},
    {0x21, "Alias problem"},
    {0x22, "Invalid DN syntax"},
    {0x23, "Object is a leaf"},
    {0x24, "Alias dereferencing problem"},
    {0x30, "Inappropriate authentication"},
    {0x31, "Invalid credentials"},
    {0x32, "Insufficient access"},
    {0x33, "DSA is busy"},
    {0x34, "DSA is unavailable"},
    {0x35, "DSA is unwilling to perform"},
    {0x36, "Loop detected"},
    {0x40, "Naming violation"},
    {0x41, "Object class violation"},
    {0x42, "Operation not allowed on nonleaf"},
    {0x43, "Operation not allowed on RDN"},
    {0x44, "Already exists"},
    {0x45, "Cannot modify object class"},
    {0x46, "Results too large"},
    {0x47, "Affects multiple DSAS"},
    {0x50, "Unknown error"},
    {0x51, "Can't contact LDAP server"},
    {0x52, "Local error"},
    {0x53, "Encoding error"},
    {0x54, "Decoding error"},
    {0x55, "Timed out"},
    {0x56, "Unknown authentication method"},
    {0x57, "Bad search filter"},
    {0x58, "User cancelled operation"},
    {0x59, "Bad parameter to an ldap routine"},
    {0x5a, "Out of memory"},
    {0x5b, "Connection error"},
    {0x5c, "Not Supported"},
    {0x5d, "Control not found"},
    {0x5e, "No results returned"},
    {0x5f, "More result to return"},
    {0x60, "URL doesn't begin with ldap://"},
    {0x61, "URL has no DN (required)"},
    {0x62, "URL scope string is invalid"},
    {0x63, "can't allocate memory space"},
    {0x64, "Client loop"},
    {0x65, "Referral limit exceeded"},
    {0x70, "ldap_ssl_client_init successfully called previously in this process."},
    {0x71, "SSL initialization call failed"},
    {0x72, "Call ldap_ssl_client_init before attempting to use an ssl connection"},
    {0x73, "An invalid ssl parameter was previously specified."},
    {0x74, "Failed to connect to ssl server."},
    {0x75, "Failed to identify the maximum SSL encryption level for this host."},
    {0x76, "The SSL library cannot be loaded."},
    {0x77, "SSL Keyring file not found"},
    {0x78, "SSL password not specified"},
    {0x80, "No explicit owner found"},
    {0x81, "Could not obtain lock"},
    {0x85, "LDAP servers found"},
    {0x86, "Truncated DNS results"},
    {0x87, "Invalid DNS data"},
    {0x88, "Can't resolve system domain or nameserver"},
    {0x89, "DNS Configuration file error"},
    {0xa0, "Output buffer overflow"},
    {0xa1, "Input buffer truncated"},
    {0xa2, "Unusable input character"},
    {0xa3, "No codeset point to map to"},
    {0xb0, "NT Registry file not found"},
    {0xb1, "Cannot open NT Registry"},
    {0xb2, "Cannot find NT Registry entry"},
    {0xc0, "Plugin configuration file not opened"},
    {0xc1, "Plugin library not loaded"},
    {0xc2, "Plugin function not resolved"},
    {0xc3, "Plugin library not initialized"},
    {0xc4, "Plugin function could not bind"},
    {0xd0, "gss_init_sec_context failed"},
    {-1, nullptr},
};

// Has the same words as the table's entry for 0x50, so the text alone does not tell that code from
// one the table lacks.
const char kUnknownError[] = "Unknown error";

// A linear search that stops at the -1 entry before comparing it, so code -1 itself yields null,
// as does a gap such as 0x0f. Each caller chooses its own fallback for null.
const char* find_text(const ErrorText* table, int code) {
  for (const ErrorText* e = table; e->code != -1; ++e) {
    if (e->code == code) return e->text;
  }
  return nullptr;
}

}  // namespace

// The result points at constant text shared by all callers, although its type is a plain char*: it
// must be neither changed nor freed. It is not null for any code; 0x20 gives "No such object" and
// 0x0f gives "Unknown error".
extern "C" LDAP_API char* ldap_err2string(int err) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_err2string\n");
  const char* text = find_text(kErrorTexts, err);
  return const_cast<char*>(text != nullptr ? text : kUnknownError);
}

// Reads the atomic ld_errno without the lock. The -1 for a null handle is not a code of the table.
extern "C" LDAP_API int ldap_get_errno(LDAP* ld) {
  if (ld == nullptr) return -1;
  return static_cast<int>(ld->ld_errno);
}

// Runs with the handle's lock held and expects a non-null ld; a null res is allowed and gives
// LDAP_PARAM_ERROR. The return value is the server's result code when the message decodes,
// otherwise a code of the library, and ld_errno receives the same number.
int ldap_result2error_direct(LDAP* ld, LDAPMessage* res, int freeit) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_result2error\n");
  // The final result stands at the end of the chain, after entries and references. For entry,
  // entry, result with code 32, the walk stops at the third message and 32 (0x20) is returned.
  LDAPMessage* last = res;
  while (last != nullptr && last->msg_chain != nullptr) last = last->msg_chain;

  // The old strings go first and the pointers are cleared, so on the failure paths below
  // ld_matched and ld_error are null instead of describing an earlier operation.
  free(ld->ld_error);
  ld->ld_error = nullptr;
  free(ld->ld_matched);
  ld->ld_matched = nullptr;

  int code;
  if (last == nullptr || last->msg_type == LDAP_RES_SEARCH_ENTRY ||
      last->msg_type == LDAP_RES_SEARCH_REFERENCE) {
    // An incomplete chain holds no result.
    code = LDAP_PARAM_ERROR;
  } else if (last->msg_ber == nullptr) {
    code = LDAP_DECODING_ERROR;
  } else {
    // Read from a copy so that the message stays positioned for other readers.
    BerElement* copy = ber_dup(last->msg_ber);
    if (copy == nullptr) {
      code = LDAP_NO_MEMORY;
    } else {
      ber_int_t rc = 0;
      char* matched = nullptr;
      char* error = nullptr;
      // LDAPResult: resultCode, matchedDN, diagnosticMessage (RFC 4511 4.1.9).
      if (ber_scanf(copy, "{iaa}", &rc, &matched, &error) == LBER_ERROR) {
        // The scan can fail after it has already allocated one of the strings, for instance when
        // the second text is damaged. Both start as null, so freeing them is right however far it
        // got.
        free(matched);
        free(error);
        code = LDAP_DECODING_ERROR;
      } else {
        code = rc;
        // The handle takes ownership of both strings here; the next translation frees them.
        ld->ld_matched = matched;
        ld->ld_error = error;
      }
      // The 0 keeps the buffer, which still belongs to the message.
      ber_free(copy, 0);
    }
  }
  ld->ld_errno = code;
  // Comes after the last read of the chain. It happens whatever the code is, so a caller that
  // passed freeit must not use res again even after a decoding error.
  if (freeit != 0 && res != nullptr) ldap_msgfree(res);
  return code;
}

extern "C" LDAP_API int ldap_result2error(LDAP* ld, LDAPMessage* res, int freeit) {
  // This early return does not free res, even with freeit set.
  if (ld == nullptr || res == nullptr) return LDAP_PARAM_ERROR;
  // The flags let ld_errno outlive the locking frame, here the code the worker has just stored.
  return ldap_locked(
      ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR,
      [&]() REQUIRES(ld->ld_mutex) { return ldap_result2error_direct(ld, res, freeit); },
      LDAP_FRAME_KEEP_ERRNO | LDAP_FRAME_KEEP_ERRNO_ON_LOCK_FAILURE);
}

extern "C" LDAP_API void ldap_perror(LDAP* ld, const char* prefix) {
  if (ld == nullptr || prefix == nullptr) return;
  bool printed = ldap_locked_void(
      ld,
      [&]() REQUIRES(ld->ld_mutex) {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_perror\n");
        // Read once, because the entry accessors store into ld_errno without the lock; the text
        // looked up and the number printed below then belong to the same code.
        int code = ld->ld_errno;
        // Looks in the table directly and not through ldap_err2string, so that a code without a
        // text is reported by its number: 15 prints "Not an LDAP errno 15".
        const char* text = find_text(kErrorTexts, code);
        if (text != nullptr) {
          fprintf(stderr, "%s: %s\n", prefix, text);
          // Servers often send these two fields empty, and an empty one gets no line. Code 32 with
          // matched "o=x" and no diagnostic text prints two lines.
          if (ld->ld_matched != nullptr && ld->ld_matched[0] != '\0') {
            fprintf(stderr, "%s: matched: %s\n", prefix, ld->ld_matched);
          }
          if (ld->ld_error != nullptr && ld->ld_error[0] != '\0') {
            fprintf(stderr, "%s: additional info: %s\n", prefix, ld->ld_error);
          }
        } else {
          fprintf(stderr, "%s: Not an LDAP errno %d\n", prefix, code);
        }
        fflush(stderr);
      },
      // The code being reported survives the frame, also when the lock fails.
      LDAP_FRAME_KEEP_ERRNO | LDAP_FRAME_KEEP_ERRNO_ON_LOCK_FAILURE);
  // When the worker did not run, nothing has reached stderr and only the trace shows the call.
  if (!printed) LDAP_TRACE(LDAP_TRC_FLOW, "ldap_perror: %s\n", prefix);
}
