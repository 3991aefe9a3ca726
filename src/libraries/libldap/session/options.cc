// Session options: ldap_set_option and ldap_get_option, driven by one table
// that also gives new handles and the process-wide default handle their
// defaults.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "host/include/vor7ssl.h"
#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "src/libraries/libldap/session/session_uri.h"
#include "src/libraries/libldap/session/tlsoptions.h"

namespace {

// How ldap_set_option receives an option's value.
enum class Passing {
  kArgument,    // the argument itself: a number, a pointer, a string, 0/1
  kIntPointer,  // a pointer to int; a null pointer is refused
  kRefused,     // the option cannot be set this way
};

// Accepted values of a set, inclusive.
struct Range {
  intptr_t lo;
  intptr_t hi;
};
// Covers every intptr_t, so the range test in ldap_set_option_direct passes whatever it is given.
// Rows whose argument is a pointer use it, because an address cast to intptr_t may come out
// negative.
constexpr Range kAny{INTPTR_MIN, INTPTR_MAX};
// The upper bound matters where intptr_t is wider than int: an argument of 0x100000005 is refused
// here instead of being cut down to 5 by the cast in set_int.
constexpr Range kNonNegative{0, INT_MAX};
constexpr Range kOnOff{0, 1};
constexpr Range kProtocolVersions{LDAP_VERSION2, LDAP_VERSION3};
constexpr Range kDerefs{LDAP_DEREF_NEVER, LDAP_DEREF_ALWAYS};
constexpr Range kTraceMasks{0, 0xFFFF};
constexpr Range kSslTimeouts{0, 86400};              // seconds
constexpr Range kMessageSizes{1024, 0x7FFFFFFF};     // bytes
constexpr Range kReadSizes{4096, 16 * 1024 * 1024};  // bytes
constexpr Range kGssapiOptions{2, 3};
constexpr Range kTlsModes{LDAP_OPT_X_TLS_NEVER, LDAP_OPT_X_TLS_TRY};
constexpr Range kClientContext{0, 0};  // LDAP_OPT_X_TLS_NEWCTX: no server contexts

// A default for options whose initial value is null (the record is
// zero-filled) or that hold no per-handle value.
constexpr intptr_t kNone = INTPTR_MIN;

// `ival` is the value read as the row's passing says; `arg` the argument as
// given.  Both are called with ld_mutex held.
using Setter = int (*)(LDAP* ld, intptr_t ival, const void* arg);
using Getter = int (*)(LDAP* ld, void* out);

// A row's setter runs after ldap_set_option_direct has applied the passing and the range, so
// setters do not check numbers again. A row with a null setter must have kNone for both defaults,
// because ldap_set_option_defaults calls the setter without testing it.
struct OptionRow {
  int number;
  const char* name;
  // The two passings govern setting alone. ldap_get_option_direct ignores them, so an option
  // marked kRefused can still be read.
  Passing v2;  // on a handle of protocol version 2
  Passing v3;  // on a handle of protocol version 3
  // Compared with the value after any pointer to int has been followed. Defaults are not held to
  // it.
  Range range;
  Setter set;                // null: read-only
  Getter get;                // null: write-only
  // kNone, not 0, marks the absence of a default, because 0 is a real default for many rows and is
  // passed to their setter.
  intptr_t session_default;  // given by ldap_init
  intptr_t process_default;  // given to the process-wide default handle
};

// ---- Setters and getters ---------------------------------------------------

template <int ldap::*Field>
int set_int(LDAP* ld, intptr_t ival, const void*) {
  // The cast loses nothing for a caller's value, since each row using this setter has a range that
  // fits in an int.
  ld->*Field = static_cast<int>(ival);
  return 0;
}

// The output is written as an int whatever the caller really passed; the void pointer carries no
// type to check.
template <int ldap::*Field>
int get_int(LDAP* ld, void* out) {
  *static_cast<int*>(out) = ld->*Field;
  return 0;
}

// The value is copied out before ldap_get_option stores that call's own result in the same field.
int get_errno(LDAP* ld, void* out) {
  *static_cast<int*>(out) = ld->ld_errno;
  return 0;
}

// Bit is a mask, not a bit position. Referrals and restart share ld_optflags, so the setter
// changes its own bit and leaves the other one as it was.
template <unsigned int Bit>
int set_flag(LDAP* ld, intptr_t ival, const void*) REQUIRES(ld->ld_mutex) {
  if (ival != 0)
    ld->ld_optflags |= Bit;
  else
    ld->ld_optflags &= ~Bit;
  return 0;
}

// Gives 1 for a set bit rather than the mask value, so that what is read is again a value kOnOff
// accepts.
template <unsigned int Bit>
int get_flag(LDAP* ld, void* out) REQUIRES(ld->ld_mutex) {
  *static_cast<int*>(out) = (ld->ld_optflags & Bit) != 0 ? 1 : 0;
  return 0;
}

// Hands out a heap copy that the caller owns, so later changes to the session do not affect it. A
// null value is not an error: the output becomes null and the result is 0. When the copy cannot be
// allocated, the output is left untouched.
int get_string_copy(const char* value, void* out) {
  char* copy = nullptr;
  // The allocation is tried just for a non-null value, so a null copy after this line means there
  // was nothing to copy, not that memory ran out.
  if (value != nullptr && (copy = ldap_int_strdup(value)) == nullptr) return LDAP_NO_MEMORY;
  *static_cast<char**>(out) = copy;
  return 0;
}

// Replaces the whole list and does not merge. Unlike set_ssl_ciphers, it gives up the old list
// even when copying the new one fails, so the session is then left without these controls and the
// caller gets the error.
int set_controls(LDAPControl*** field, const void* arg) {
  LDAPControl** copy = nullptr;
  int rc = ldap_copy_controls(&copy, static_cast<LDAPControl**>(const_cast<void*>(arg)));
  // Freed after the copy is taken, so the argument may even be the list stored in the field.
  ldap_controls_free(*field);
  *field = copy;  // null when the copy failed
  return rc;
}

// Reading never changes the session: a failed copy leaves the output alone.
int get_controls(LDAPControl** field, void* out) {
  LDAPControl** copy = nullptr;
  int rc = ldap_copy_controls(&copy, field);
  if (rc != 0) return rc;
  *static_cast<LDAPControl***>(out) = copy;
  return 0;
}

// The default connection runs SSL when its stream (the session's own) has
// an SSL handle.
bool default_connection_has_ssl(const LDAP* ld) REQUIRES(ld->ld_mutex) {
  // The stream alone proves nothing, because ldap_init creates it before there is any connection;
  // hence the test of ld_defconn first. The null test of the stream has to precede the call that
  // uses it.
  return ld->ld_defconn != nullptr && ld->ld_stream != nullptr &&
         ber_stream_secure_connection(ld->ld_stream) != nullptr;
}

// The handle is unnamed because the mask belongs to the trace code, not to a session: setting it
// through one handle changes tracing for all of them. kTraceMasks keeps the value within 16 bits,
// so the cast to uint32_t is exact.
int set_trace_mask(LDAP*, intptr_t ival, const void*) {
  ldap_trace_set_mask(static_cast<uint32_t>(ival));
  return 0;
}

int get_trace_mask(LDAP*, void* out) {
  *static_cast<int*>(out) = static_cast<int>(ldap_trace_mask());
  return 0;
}

// The cipher codes option 7 accepts; empty: every list of codes is left to
// the secure-socket library, which refuses unknown codes when the
// connection is secured.
constexpr char kValidCiphers[] = "";

// 0, or 115 (LDAP_SSL_PARAM_ERROR) when a code of the cipher list is not
// a known cipher code.
int checkCiphers(const char* codes) {
  LDAP_TRACE(LDAP_TRC_FLOW, "In checkCiphers: validCipherString == <%s>, userString == <%s>.\n",
             kValidCiphers, codes != nullptr ? codes : "(null)");
  if (codes == nullptr || kValidCiphers[0] == '\0') return 0;
  size_t n = strlen(codes);
  // A code is two characters with no separator, so an odd length means half a code. With a table
  // to check against, a list of five characters is refused before any comparison.
  if (n % 2 != 0) return LDAP_SSL_PARAM_ERROR;
  // Steps by whole codes so that a match cannot straddle two neighbours: "0504" is checked as 05
  // and 04, and the 50 in the middle is not looked at.
  for (size_t i = 0; i < n; i += 2) {
    bool found = false;
    // Both characters are tested for the terminator, so a table of odd length ends the search
    // instead of being read past its end.
    for (const char* v = kValidCiphers; v[0] != '\0' && v[1] != '\0' && !found; v += 2) {
      found = v[0] == codes[i] && v[1] == codes[i + 1];
    }
    // One unknown code refuses the whole list; the known codes before it are not kept.
    if (!found) return LDAP_SSL_PARAM_ERROR;
  }
  return 0;
}

int set_ssl_ciphers(LDAP* ld, intptr_t, const void* arg) REQUIRES(ld->ld_mutex) {
  // Null keeps the one stored.
  if (arg == nullptr) return ld->ld_ssl_ciphers != nullptr ? 0 : LDAP_NO_MEMORY;
  if (checkCiphers(static_cast<const char*>(arg)) != 0) {
    // Leaves the detailed reason where LDAP_OPT_EXT_ERROR reads it, beside the returned code. The
    // stored cipher list is unchanged.
    ld->extError = VOR_ERROR_BAD_V3_CIPHER;
    return LDAP_SSL_PARAM_ERROR;
  }
  // Copying comes before freeing: when memory runs out the old list stays in force, and an
  // argument that points to the stored string is still readable.
  char* copy = ldap_int_strdup(static_cast<const char*>(arg));
  if (copy == nullptr) return LDAP_NO_MEMORY;
  free(ld->ld_ssl_ciphers);
  ld->ld_ssl_ciphers = copy;
  return 0;
}

int get_ssl_ciphers(LDAP* ld, void* out) REQUIRES(ld->ld_mutex) {
  // An unset list is reported as an error here, whereas the other string getters built on
  // get_string_copy answer success with a null string.
  if (ld->ld_ssl_ciphers == nullptr) return LDAP_PARAM_ERROR;
  return get_string_copy(ld->ld_ssl_ciphers, out);
}

int set_rebind_proc(LDAP* ld, intptr_t, const void* arg) REQUIRES(ld->ld_mutex) {
  // The pointer is stored as it is, so a null argument removes the callback. The function must
  // stay callable for as long as the session may use it.
  ld->ld_rebindproc = reinterpret_cast<LDAP_REBINDPROC_CALLBACK>(const_cast<void*>(arg));
  return 0;
}

int get_rebind_proc(LDAP* ld, void* out) REQUIRES(ld->ld_mutex) {
  *static_cast<LDAP_REBINDPROC_CALLBACK*>(out) = ld->ld_rebindproc;
  return 0;
}

// Options 10, 11 and 69 answer only for a default connection that runs SSL
// and leave the output as it was otherwise.
int get_ssl_in_use(LDAP* ld, void* out) REQUIRES(ld->ld_mutex) {
  // The result is 0 in either case, so a caller that wants to notice the missing connection must
  // preset the int before the call.
  if (default_connection_has_ssl(ld)) *static_cast<int*>(out) = ld->sslInUse;
  return 0;
}

int get_not_ssl(LDAP* ld, void* out) REQUIRES(ld->ld_mutex) {
  // The opposite of option 10 for the same connection. Without SSL on the default connection
  // neither option writes anything, so one cannot be worked out from the other's untouched output.
  if (default_connection_has_ssl(ld)) *static_cast<int*>(out) = ld->sslInUse == 0 ? 1 : 0;
  return 0;
}

// Options 56, 57 and 64 to 66 read the secure connection or the session's
// SSL environment (89 without them).
template <int kOption>
int get_ssl_reading(LDAP* ld, void* out) REQUIRES(ld->ld_mutex) {
  // The option number is a template argument because the Getter signature has no room for it; each
  // row names its own instance.
  return ldap_secure_layer()->get_option(ld, kOption, out);
}

int get_ssl_handle(LDAP* ld, void* out) REQUIRES(ld->ld_mutex) {
  // Reports presence, not the handle itself: it writes 1 or nothing, and does not write 0.
  if (default_connection_has_ssl(ld)) *static_cast<int*>(out) = 1;
  return 0;
}

int set_server_controls(LDAP* ld, intptr_t, const void* arg) REQUIRES(ld->ld_mutex) {
  return set_controls(&ld->ld_server_ctrls, arg);
}

int get_server_controls(LDAP* ld, void* out) REQUIRES(ld->ld_mutex) {
  return get_controls(ld->ld_server_ctrls, out);
}

int set_client_controls(LDAP* ld, intptr_t, const void* arg) REQUIRES(ld->ld_mutex) {
  // Client controls are not supported: a critical one cannot be honoured.
  if (ldap_controls_have_critical(static_cast<LDAPControl**>(const_cast<void*>(arg)))) {
    // Returned before set_controls runs, so a refused list leaves the stored client controls in
    // place.
    return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
  }
  return set_controls(&ld->ld_client_ctrls, arg);
}

int get_client_controls(LDAP* ld, void* out) REQUIRES(ld->ld_mutex) {
  return get_controls(ld->ld_client_ctrls, out);
}

// The structure is input as well as output: the caller must fill in ldapai_info_version before the
// call, or the comparison reads an indeterminate value.
int get_api_info(LDAP*, void* out) {
  LDAPAPIInfo* info = static_cast<LDAPAPIInfo*>(out);
  if (info->ldapai_info_version != LDAP_API_INFO_VERSION) {
    // On a mismatch the supported version is written back with the error, so the caller can see
    // which layout is expected. No other member is touched, since the caller's structure may be
    // laid out differently.
    info->ldapai_info_version = LDAP_API_INFO_VERSION;
    return LDAP_PARAM_ERROR;
  }
  info->ldapai_api_version = LDAP_API_VERSION;
  info->ldapai_protocol_version = LDAP_VERSION3;
  info->ldapai_extensions = nullptr;
  // Points to the library's own constant, not to a heap copy like the strings get_string_copy
  // hands out.
  info->ldapai_vendor_name = const_cast<char*>(LDAP_VENDOR_NAME);
  info->ldapai_vendor_version = LDAP_VENDOR_VERSION;
  return 0;
}

// Uses the same version handshake as get_api_info. It reports no name and version 0 for whatever
// feature was asked about, in line with the null extension list given there.
int get_feature_info(LDAP*, void* out) {
  LDAPAPIFeatureInfo* info = static_cast<LDAPAPIFeatureInfo*>(out);
  if (info->ldapaif_info_version != LDAP_FEATURE_INFO_VERSION) {
    info->ldapaif_info_version = LDAP_FEATURE_INFO_VERSION;
    return LDAP_PARAM_ERROR;
  }
  info->ldapaif_name = nullptr;
  info->ldapaif_version = 0;
  return 0;
}

int get_host_name(LDAP* ld, void* out) REQUIRES(ld->ld_mutex) {
  // ld_defhost is what ldap_init resolved, so a handle that has no ld_host yet still answers. The
  // fallback may be a list of hosts rather than a single name.
  return get_string_copy(ld->ld_host != nullptr ? ld->ld_host : ld->ld_defhost, out);
}

int get_error_string(LDAP* ld, void* out) REQUIRES(ld->ld_mutex) {
  return get_string_copy(ld->ld_error, out);
}

int get_matched_dn(LDAP* ld, void* out) REQUIRES(ld->ld_mutex) {
  return get_string_copy(ld->ld_matched, out);
}

int set_v2_flag(LDAP* ld, intptr_t ival, const void*) REQUIRES(ld->ld_mutex) {
  // Kept as a pointer although kOnOff limits a caller's value to 0 or 1.
  ld->ld_v2_flag = reinterpret_cast<void*>(ival);
  return 0;
}

// Writes a whole pointer, so the output must have room for a void pointer; an int is too small
// where pointers are 64 bits wide.
int get_v2_flag(LDAP* ld, void* out) REQUIRES(ld->ld_mutex) {
  *static_cast<void**>(out) = ld->ld_v2_flag;
  return 0;
}

// The LDAP_OPT_X_TLS_* options (tlsoptions.h).
template <int kOption>
int set_tls(LDAP* ld, intptr_t ival, const void* arg) REQUIRES(ld->ld_mutex) {
  // Both forms of the value go through because TLS rows mix numbers and strings. When a default is
  // applied the argument is null, so a numeric option must be taken from ival.
  return ldap_tls_set_option(ld, kOption, ival, arg);
}

template <int kOption>
int get_tls(LDAP* ld, void* out) REQUIRES(ld->ld_mutex) {
  return ldap_tls_get_option(ld, kOption, out);
}

int set_uri(LDAP* ld, intptr_t, const void* arg) REQUIRES(ld->ld_mutex) {
  return ldap_set_session_uri(ld, static_cast<const char*>(arg));
}

int get_uri(LDAP* ld, void* out) REQUIRES(ld->ld_mutex) {
  return ldap_get_session_uri(ld, static_cast<char**>(out));
}

// ---- The table -------------------------------------------------------------

using P = Passing;

// One row per option, by number.  A version 2 handle passes every option but
// the protocol version as the argument itself, except the common library's
// TLS options, which programs written for it pass by pointer on every
// version.
constexpr OptionRow kOptions[] = {
    {LDAP_OPT_SIZELIMIT, "LDAP_OPT_SIZELIMIT", P::kArgument, P::kIntPointer, kNonNegative,
     set_int<&ldap::ld_sizelimit>, get_int<&ldap::ld_sizelimit>, 0, 0},
    {LDAP_OPT_TIMELIMIT, "LDAP_OPT_TIMELIMIT", P::kArgument, P::kIntPointer, kNonNegative,
     set_int<&ldap::ld_timelimit>, get_int<&ldap::ld_timelimit>, 0, 0},
    {LDAP_OPT_REFERRALS, "LDAP_OPT_REFERRALS", P::kArgument, P::kArgument, kOnOff,
     set_flag<LDAP_BITOPT_REFERRALS>, get_flag<LDAP_BITOPT_REFERRALS>, 1, 1},
    {LDAP_OPT_DEREF, "LDAP_OPT_DEREF", P::kArgument, P::kIntPointer, kDerefs,
     set_int<&ldap::ld_deref>, get_int<&ldap::ld_deref>, LDAP_DEREF_NEVER, LDAP_DEREF_NEVER},
    {LDAP_OPT_RESTART, "LDAP_OPT_RESTART", P::kArgument, P::kIntPointer, kOnOff,
     set_flag<LDAP_BITOPT_RESTART>, get_flag<LDAP_BITOPT_RESTART>, 0, 0},
    {LDAP_OPT_REFHOPLIMIT, "LDAP_OPT_REFHOPLIMIT", P::kArgument, P::kIntPointer, kNonNegative,
     set_int<&ldap::ld_refhoplimit>, get_int<&ldap::ld_refhoplimit>, LDAP_DEFAULT_REFHOPLIMIT,
     LDAP_DEFAULT_REFHOPLIMIT},
    // Process-wide on every handle, so no handle gives it a default.
    {LDAP_OPT_DEBUG, "LDAP_OPT_DEBUG", P::kArgument, P::kIntPointer, kTraceMasks, set_trace_mask,
     get_trace_mask, kNone, kNone},
    {LDAP_OPT_SSL_CIPHER, "LDAP_OPT_SSL_CIPHER", P::kArgument, P::kArgument, kAny, set_ssl_ciphers,
     get_ssl_ciphers, kNone, kNone},
    {LDAP_OPT_SSL_TIMEOUT, "LDAP_OPT_SSL_TIMEOUT", P::kArgument, P::kIntPointer, kSslTimeouts,
     set_int<&ldap::ld_ssl_timeout>, get_int<&ldap::ld_ssl_timeout>, 0, 0},
    {LDAP_OPT_REBIND_FN, "LDAP_OPT_REBIND_FN", P::kArgument, P::kArgument, kAny, set_rebind_proc,
     get_rebind_proc, kNone, kNone},
    {LDAP_OPT_SSL, "LDAP_OPT_SSL", P::kArgument, P::kArgument, kAny, nullptr, get_ssl_in_use, kNone,
     kNone},
    {LDAP_OPT_NOT_SSL, "LDAP_OPT_NOT_SSL", P::kArgument, P::kArgument, kAny, nullptr, get_not_ssl,
     kNone, kNone},
    // ldap_init then follows LDAP_VERSION from the environment.
    {LDAP_OPT_PROTOCOL_VERSION, "LDAP_OPT_PROTOCOL_VERSION", P::kIntPointer, P::kIntPointer,
     kProtocolVersions, set_int<&ldap::ld_version>, get_int<&ldap::ld_version>, LDAP_VERSION3,
     LDAP_VERSION3},
    {LDAP_OPT_SERVER_CONTROLS, "LDAP_OPT_SERVER_CONTROLS", P::kArgument, P::kArgument, kAny,
     set_server_controls, get_server_controls, kNone, kNone},
    {LDAP_OPT_CLIENT_CONTROLS, "LDAP_OPT_CLIENT_CONTROLS", P::kArgument, P::kArgument, kAny,
     set_client_controls, get_client_controls, kNone, kNone},
    {LDAP_OPT_API_INFO, "LDAP_OPT_API_INFO", P::kArgument, P::kRefused, kAny, nullptr, get_api_info,
     kNone, kNone},
    {LDAP_OPT_API_FEATURE_INFO, "LDAP_OPT_API_FEATURE_INFO", P::kArgument, P::kRefused, kAny,
     nullptr, get_feature_info, kNone, kNone},
    {LDAP_OPT_HOST_NAME, "LDAP_OPT_HOST_NAME", P::kArgument, P::kArgument, kAny, nullptr,
     get_host_name, kNone, kNone},
    {LDAP_OPT_ERROR_NUMBER, "LDAP_OPT_ERROR_NUMBER", P::kArgument, P::kArgument, kAny, nullptr,
     get_errno, kNone, kNone},
    {LDAP_OPT_ERROR_STRING, "LDAP_OPT_ERROR_STRING", P::kArgument, P::kArgument, kAny, nullptr,
     get_error_string, kNone, kNone},
    {LDAP_OPT_EXT_ERROR, "LDAP_OPT_EXT_ERROR", P::kArgument, P::kArgument, kAny, nullptr,
     get_int<&ldap::extError>, kNone, kNone},
    {LDAP_OPT_V2_FLAG, "LDAP_OPT_V2_FLAG", P::kArgument, P::kArgument, kOnOff, set_v2_flag,
     get_v2_flag, 0, 0},
    {LDAP_OPT_REFERRAL_HOP_LIMIT, "LDAP_OPT_REFERRAL_HOP_LIMIT", P::kArgument, P::kIntPointer,
     kNonNegative, set_int<&ldap::ld_refhoplimit>, get_int<&ldap::ld_refhoplimit>,
     LDAP_DEFAULT_REFHOPLIMIT, LDAP_DEFAULT_REFHOPLIMIT},
    // The process-wide handle has never set the last two defaults; nothing
    // copies them from it into a session.
    {LDAP_OPT_GSSAPI_OPTION, "LDAP_OPT_GSSAPI_OPTION", P::kArgument, P::kIntPointer, kGssapiOptions,
     set_int<&ldap::ld_gssapi_option>, get_int<&ldap::ld_gssapi_option>, 1, 0},
    {LDAP_OPT_GSS_STATUS, "LDAP_OPT_GSS_STATUS", P::kArgument, P::kArgument, kAny, nullptr,
     get_int<&ldap::ld_gss_status>, kNone, kNone},
    {LDAP_OPT_SSL_PEER_ALTNAMES, "LDAP_OPT_SSL_PEER_ALTNAMES", P::kArgument, P::kArgument, kAny,
     nullptr, get_ssl_reading<LDAP_OPT_SSL_PEER_ALTNAMES>, kNone, kNone},
    {LDAP_OPT_SSL_PEER_ALTNAMES_2, "LDAP_OPT_SSL_PEER_ALTNAMES_2", P::kArgument, P::kArgument, kAny,
     nullptr, get_ssl_reading<LDAP_OPT_SSL_PEER_ALTNAMES_2>, kNone, kNone},
    {LDAP_OPT_SSL_CIPHER_IN_USE, "LDAP_OPT_SSL_CIPHER_IN_USE", P::kArgument, P::kIntPointer, kAny,
     nullptr, get_ssl_reading<LDAP_OPT_SSL_CIPHER_IN_USE>, kNone, kNone},
    {LDAP_OPT_SSL_KEYRING, "LDAP_OPT_SSL_KEYRING", P::kArgument, P::kIntPointer, kAny, nullptr,
     get_ssl_reading<LDAP_OPT_SSL_KEYRING>, kNone, kNone},
    {LDAP_OPT_SSL_LABEL, "LDAP_OPT_SSL_LABEL", P::kArgument, P::kIntPointer, kAny, nullptr,
     get_ssl_reading<LDAP_OPT_SSL_LABEL>, kNone, kNone},
    {LDAP_OPT_SSL_HANDLE, "LDAP_OPT_SSL_HANDLE", P::kArgument, P::kArgument, kAny, nullptr,
     get_ssl_handle, kNone, kNone},
    {LDAP_OPT_UTF8_IO, "LDAP_OPT_UTF8_IO", P::kArgument, P::kArgument, kOnOff,
     set_int<&ldap::ld_utf8>, get_int<&ldap::ld_utf8>, 1, 0},
    {LDAP_OPT_TIMEOUT, "LDAP_OPT_TIMEOUT", P::kArgument, P::kIntPointer, kSslTimeouts,
     set_int<&ldap::ld_timeout>, get_int<&ldap::ld_timeout>, 0, 0},
    {LDAP_OPT_NETWORK_TIMEOUT, "LDAP_OPT_NETWORK_TIMEOUT", P::kArgument, P::kIntPointer,
     kSslTimeouts, set_int<&ldap::ld_network_timeout>, get_int<&ldap::ld_network_timeout>, 0, 0},
    {LDAP_OPT_URI, "LDAP_OPT_URI", P::kArgument, P::kArgument, kAny, set_uri, get_uri, kNone,
     kNone},
    {LDAP_OPT_MATCHED_DN, "LDAP_OPT_MATCHED_DN", P::kArgument, P::kArgument, kAny, nullptr,
     get_matched_dn, kNone, kNone},
    {LDAP_OPT_X_TLS, "LDAP_OPT_X_TLS", P::kIntPointer, P::kIntPointer, kTlsModes,
     set_tls<LDAP_OPT_X_TLS>, get_tls<LDAP_OPT_X_TLS>, kNone, kNone},
    {LDAP_OPT_X_TLS_CACERTFILE, "LDAP_OPT_X_TLS_CACERTFILE", P::kArgument, P::kArgument, kAny,
     set_tls<LDAP_OPT_X_TLS_CACERTFILE>, get_tls<LDAP_OPT_X_TLS_CACERTFILE>, kNone, kNone},
    {LDAP_OPT_X_TLS_CACERTDIR, "LDAP_OPT_X_TLS_CACERTDIR", P::kArgument, P::kArgument, kAny,
     set_tls<LDAP_OPT_X_TLS_CACERTDIR>, get_tls<LDAP_OPT_X_TLS_CACERTDIR>, kNone, kNone},
    {LDAP_OPT_X_TLS_CERTFILE, "LDAP_OPT_X_TLS_CERTFILE", P::kArgument, P::kArgument, kAny,
     set_tls<LDAP_OPT_X_TLS_CERTFILE>, get_tls<LDAP_OPT_X_TLS_CERTFILE>, kNone, kNone},
    {LDAP_OPT_X_TLS_KEYFILE, "LDAP_OPT_X_TLS_KEYFILE", P::kArgument, P::kArgument, kAny,
     set_tls<LDAP_OPT_X_TLS_KEYFILE>, get_tls<LDAP_OPT_X_TLS_KEYFILE>, kNone, kNone},
    {LDAP_OPT_X_TLS_REQUIRE_CERT, "LDAP_OPT_X_TLS_REQUIRE_CERT", P::kIntPointer, P::kIntPointer,
     kTlsModes, set_tls<LDAP_OPT_X_TLS_REQUIRE_CERT>, get_tls<LDAP_OPT_X_TLS_REQUIRE_CERT>,
     LDAP_OPT_X_TLS_DEMAND, LDAP_OPT_X_TLS_DEMAND},
    {LDAP_OPT_X_TLS_NEWCTX, "LDAP_OPT_X_TLS_NEWCTX", P::kIntPointer, P::kIntPointer, kClientContext,
     set_tls<LDAP_OPT_X_TLS_NEWCTX>, nullptr, kNone, kNone},
    {LDAP_OPT_MAX_INCOMING, "LDAP_OPT_MAX_INCOMING", P::kArgument, P::kIntPointer, kMessageSizes,
     set_int<&ldap::ld_max_incoming>, get_int<&ldap::ld_max_incoming>, LDAP_DEFAULT_MAX_INCOMING,
     LDAP_DEFAULT_MAX_INCOMING},
    {LDAP_OPT_READ_SIZE, "LDAP_OPT_READ_SIZE", P::kArgument, P::kIntPointer, kReadSizes,
     set_int<&ldap::ld_read_size>, get_int<&ldap::ld_read_size>, LDAP_DEFAULT_READ_SIZE,
     LDAP_DEFAULT_READ_SIZE},
    // ldap_init then takes the process-wide value (environment, zotldap.conf).
    {LDAP_OPT_SSL_ACCEPT_LOCATED_NAME, "LDAP_OPT_SSL_ACCEPT_LOCATED_NAME", P::kArgument,
     P::kArgument, kOnOff, set_int<&ldap::ld_ssl_accept_located_name>,
     get_int<&ldap::ld_ssl_accept_located_name>, 0, 0},
};

// Compares each row with the one before it, hence the start at 1. Equal numbers fail as well as
// falling ones: 2, 3, 3 is rejected at the third row.
constexpr bool rows_ascending() {
  for (size_t i = 1; i < sizeof kOptions / sizeof kOptions[0]; ++i) {
    if (kOptions[i - 1].number >= kOptions[i].number) return false;
  }
  return true;
}
// Checked at compile time. find_option takes the first match, so a second row with the same number
// would silently never be used; a new row must go in its numeric place.
static_assert(rows_ascending(), "one row per option, by number");

// The result points into the constant table, so it stays valid for the life of the process and
// must not be freed. An unknown number gives null, which callers have to test.
const OptionRow* find_option(int option) {
  for (const OptionRow& row : kOptions) {
    if (row.number == option) return &row;
  }
  return nullptr;
}

}  // namespace

// The caller holds ld_mutex, as the setters require. ldap_init calls this before it takes the
// process limits and reads LDAP_VERSION, so those later steps override what is set here; calling
// it afterwards would undo them.
void ldap_set_option_defaults(LDAP* ld, enum ldap_option_defaults which) {
  // No row of the table covers this field, so it is set by hand.
  ld->ld_ber_options = LDAP_DEFAULT_BER_OPTIONS;
  for (const OptionRow& row : kOptions) {
    intptr_t value = which == LDAP_DEFAULTS_PROCESS ? row.process_default : row.session_default;
    // Goes straight to the setter, past the range check. LDAP_OPT_GSSAPI_OPTION depends on that:
    // its defaults are 1 and 0, while a caller may set just 2 or 3. The argument is null, so a
    // default suits setters that work from ival; set_controls or set_uri would get no value. Two
    // rows write ld_refhoplimit, and their defaults must stay equal or the later row would win.
    if (value != kNone) row.set(ld, value, nullptr);
  }
}

const char* ldap_option_name(int option) {
  const OptionRow* row = find_option(option);
  return row != nullptr ? row->name : nullptr;
}

// Does the work of ldap_set_option for code that already holds ld_mutex. It returns its result
// without recording it in ld_errno.
int ldap_set_option_direct(LDAP* ld, int option, const void* value) {
  const OptionRow* row = find_option(option);
  if (row == nullptr) return LDAP_PARAM_ERROR;
  // Right as it stands for kArgument, where the pointer's bits are the number. For a size limit of
  // 100, a version 2 caller passes 100 cast to a pointer, while a version 3 caller passes the
  // address of an int holding 100.
  intptr_t ival = reinterpret_cast<intptr_t>(value);
  // The version is looked up at each call, so changing it changes how later options must be
  // passed. It also depends on how the handle was made: without LDAP_VERSION in the environment,
  // ldap_init gives version 3 and ldap_open version 2.
  switch (ld->ld_version >= LDAP_VERSION3 ? row->v3 : row->v2) {
    case Passing::kArgument:
      break;
    case Passing::kIntPointer:
      if (value == nullptr) return LDAP_PARAM_ERROR;
      // Exactly one int is read, and its sign is kept: -1 stays -1 and is refused by kNonNegative.
      ival = *static_cast<const int*>(value);
      break;
    case Passing::kRefused:
      return LDAP_PARAM_ERROR;
  }
  if (row->set == nullptr) return LDAP_PARAM_ERROR;  // read-only
  // Compared at full intptr_t width, before a setter narrows the value. Both ends are accepted:
  // for kSslTimeouts 86400 passes and 86401 does not.
  if (ival < row->range.lo || ival > row->range.hi) return LDAP_PARAM_ERROR;
  // Number setters use ival; string, list and callback setters use the raw value.
  return row->set(ld, ival, value);
}

// The caller holds ld_mutex and passes a non-null output, which is tested in ldap_get_option and
// not here. A null getter marks a write-only option such as LDAP_OPT_X_TLS_NEWCTX.
int ldap_get_option_direct(LDAP* ld, int option, void* outvalue) {
  const OptionRow* row = find_option(option);
  if (row == nullptr || row->get == nullptr) return LDAP_PARAM_ERROR;
  return row->get(ld, outvalue);
}

extern "C" LDAP_API int ldap_set_option(LDAP* ld, int option, const void* value) {
  // A null handle selects the process-wide one, so the option is then set there and not on an
  // existing session.
  if (ld == nullptr) ld = ldap_global_handle();
  return ldap_locked(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    int rc = ldap_set_option_direct(ld, option, value);
    // Recorded while the lock is still held, and on success too, so an earlier error is replaced
    // by 0.
    ld->ld_errno = rc;
    return rc;
  });
}

extern "C" LDAP_API int ldap_get_option(LDAP* ld, int option, void* outvalue) {
  // Tested before a handle is chosen or locked, so this failure is returned without being stored
  // in ld_errno.
  if (outvalue == nullptr) return LDAP_PARAM_ERROR;
  if (ld == nullptr) ld = ldap_global_handle();
  // The frame keeps ld_errno so that option 49 reports the last operation's
  // result rather than the frame's reset.
  return ldap_locked(
      ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR,
      [&]() REQUIRES(ld->ld_mutex) {
        int rc = ldap_get_option_direct(ld, option, outvalue);
        // Must follow the getter: stored any earlier, it would destroy the value option 49 is
        // about to read.
        ld->ld_errno = rc;
        return rc;
      },
      LDAP_FRAME_KEEP_ERRNO);
}

// The referral re-bind callback by its C API name: the same as setting
// option 9 (LDAP_OPT_REBIND_FN).
extern "C" LDAP_API int ldap_set_rebind_proc(LDAP* ld, LDAP_REBINDPROC_CALLBACK rebindproc) {
  // Refused here because ldap_set_option would take null to mean the process-wide handle and
  // install the callback there.
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  // The row passes its value as kArgument for both protocol versions, so the function pointer
  // itself can be handed over whatever the handle's version.
  return ldap_set_option(ld, LDAP_OPT_REBIND_FN, reinterpret_cast<const void*>(rebindproc));
}
