// Session options: ldap_set_option and ldap_get_option.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/libldap/controls.h"
#include "host/include/vor7ssl.h"
#include "src/libraries/libldap/ldap-int.h"
#include "src/libraries/libldap/ldap_ssl.h"

namespace {

// Largest trace mask and SSL time-out (seconds) the options accept.
constexpr intptr_t kMaxTraceMask = 0xFFFF;
// 86400 seconds is 24 hours; the bound itself is accepted, 86401 is refused.
constexpr intptr_t kMaxSslTimeout = 86400;

// Options whose value a version 3 handle passes by pointer to int.
bool int_by_pointer_v3(int option) {
  // LDAP_OPT_REFERRALS and LDAP_OPT_UTF8_IO are not listed and carry their value in the pointer
  // argument itself on version 3 too. Adding an option makes ldap_set_option_direct dereference
  // what callers pass, so a plain 1 would be read as an address.
  switch (option) {
    case LDAP_OPT_SIZELIMIT:
    case LDAP_OPT_TIMELIMIT:
    case LDAP_OPT_DEREF:
    case LDAP_OPT_RESTART:
    case LDAP_OPT_REFHOPLIMIT:
    case LDAP_OPT_DEBUG:
    case LDAP_OPT_SSL_TIMEOUT:
    case LDAP_OPT_REFERRAL_HOP_LIMIT:
    case LDAP_OPT_GSSAPI_OPTION:
    case LDAP_OPT_SSL_CIPHER_IN_USE:
    case LDAP_OPT_SSL_KEYRING:
    case LDAP_OPT_SSL_LABEL:
      return true;
    default:
      return false;
  }
}

// The default connection runs SSL when its stream (the session's own) has
// an SSL handle.
bool default_connection_has_ssl(const LDAP* ld) {
  return ld->ld_defconn != nullptr && ld->ld_stream != nullptr && ld->ld_stream->st_ssl != nullptr;
}

int set_flag(unsigned int* flags, unsigned int bit, intptr_t value) {
  if (value == 1) {
    *flags |= bit;
  } else if (value == 0) {
    *flags &= ~bit;
  } else {
    return LDAP_PARAM_ERROR;
  }
  return 0;
}

int set_nonnegative(int* field, intptr_t value) {
  // Checked at pointer width before narrowing: on a 64-bit platform 2147483648 is refused here
  // instead of turning negative in the cast.
  if (value < 0 || value > INT_MAX) return LDAP_PARAM_ERROR;
  *field = static_cast<int>(value);
  return 0;
}

int set_controls(LDAPControl*** field, const void* value) {
  LDAPControl** copy = nullptr;
  // The copy is made before the old array is freed, so value may be the stored array itself. A
  // failed copy still drops the old controls.
  int rc = ldap_copy_controls(&copy, static_cast<LDAPControl**>(const_cast<void*>(value)));
  ldap_controls_free(*field);
  *field = copy;  // null when the copy failed
  return rc;
}

int get_controls(LDAPControl** field, void* outvalue) {
  LDAPControl** copy = nullptr;
  int rc = ldap_copy_controls(&copy, field);
  if (rc != 0) return rc;
  *static_cast<LDAPControl***>(outvalue) = copy;
  return 0;
}

// A null string is not an error: the caller gets null and 0. When memory runs out, outvalue stays
// untouched.
int get_string_copy(const char* value, void* outvalue) {
  char* copy = nullptr;
  if (value != nullptr && (copy = ldap_int_strdup(value)) == nullptr) return LDAP_NO_MEMORY;
  *static_cast<char**>(outvalue) = copy;
  return 0;
}

}  // namespace

// First settles where the number comes from, then switches on the option with ival. On a version 2
// handle a size limit of 100 is passed as the pointer value 100; on version 3 it is passed as the
// address of an int that holds 100.
int ldap_set_option_direct(LDAP* ld, int option, const void* value) {
  // How the value is passed (see the option table in ldap.h).
  intptr_t ival = reinterpret_cast<intptr_t>(value);
  // This option is read through the pointer on either version, so a caller can set it without
  // knowing the handle's current one.
  if (option == LDAP_OPT_PROTOCOL_VERSION) {
    if (value == nullptr) return LDAP_PARAM_ERROR;
    ival = *static_cast<const int*>(value);
  } else if (ld->ld_version >= LDAP_VERSION3) {
    if (option == LDAP_OPT_API_INFO || option == LDAP_OPT_API_FEATURE_INFO) {
      return LDAP_PARAM_ERROR;
    }
    if (int_by_pointer_v3(option)) {
      if (value == nullptr) return LDAP_PARAM_ERROR;
      ival = *static_cast<const int*>(value);
    }
  }

  switch (option) {
    case LDAP_OPT_SIZELIMIT:
      return set_nonnegative(&ld->ld_sizelimit, ival);
    case LDAP_OPT_TIMELIMIT:
      return set_nonnegative(&ld->ld_timelimit, ival);
    case LDAP_OPT_REFERRALS:
      return set_flag(&ld->ld_optflags, LDAP_BITOPT_REFERRALS, ival);
    case LDAP_OPT_DEREF:
      if (ival < LDAP_DEREF_NEVER || ival > LDAP_DEREF_ALWAYS) return LDAP_PARAM_ERROR;
      ld->ld_deref = static_cast<int>(ival);
      return 0;
    case LDAP_OPT_RESTART:
      return set_flag(&ld->ld_optflags, LDAP_BITOPT_RESTART, ival);
    case LDAP_OPT_REFHOPLIMIT:
    case LDAP_OPT_REFERRAL_HOP_LIMIT:
      return set_nonnegative(&ld->ld_refhoplimit, ival);
    case LDAP_OPT_DEBUG:
      if (ival < 0 || ival > kMaxTraceMask) return LDAP_PARAM_ERROR;
      // The mask is set without a handle, so it is not a per-session setting.
      ldap_trace_set_mask(static_cast<uint32_t>(ival));
      return 0;
    case LDAP_OPT_SSL_CIPHER: {
      // Null keeps the one stored.
      if (value == nullptr) return ld->ld_ssl_ciphers != nullptr ? 0 : LDAP_NO_MEMORY;
      // The list is checked before anything is stored; a refused one leaves the old list in place
      // and records the detail in extError.
      if (checkCiphers(static_cast<const char*>(value)) != 0) {
        ld->extError = VOR_ERROR_BAD_V3_CIPHER;
        return LDAP_SSL_PARAM_ERROR;
      }
      // Duplicated before the old string is freed, so running out of memory keeps the previous
      // ciphers.
      char* copy = ldap_int_strdup(static_cast<const char*>(value));
      if (copy == nullptr) return LDAP_NO_MEMORY;
      free(ld->ld_ssl_ciphers);
      ld->ld_ssl_ciphers = copy;
      return 0;
    }
    case LDAP_OPT_SSL_TIMEOUT:
      if (ival < 0 || ival > kMaxSslTimeout) return LDAP_PARAM_ERROR;
      ld->ld_ssl_timeout = static_cast<int>(ival);
      return 0;
    case LDAP_OPT_REBIND_FN:
      ld->ld_rebindproc = reinterpret_cast<LDAP_REBINDPROC_CALLBACK>(const_cast<void*>(value));
      return 0;
    case LDAP_OPT_PROTOCOL_VERSION:
      if (ival != LDAP_VERSION2 && ival != LDAP_VERSION3) return LDAP_PARAM_ERROR;
      // Takes effect from the next call: going from 2 to 3 changes how the options of
      // int_by_pointer_v3 are read, from pointer value to pointed-to int.
      ld->ld_version = static_cast<int>(ival);
      return 0;
    case LDAP_OPT_SERVER_CONTROLS:
      return set_controls(&ld->ld_server_ctrls, value);
    case LDAP_OPT_CLIENT_CONTROLS:
      // Client controls are not supported: a critical one cannot be honoured.
      if (ldap_controls_have_critical(static_cast<LDAPControl**>(const_cast<void*>(value)))) {
        return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
      }
      return set_controls(&ld->ld_client_ctrls, value);
    case LDAP_OPT_V2_FLAG:
      if (ival != 0 && ival != 1) return LDAP_PARAM_ERROR;
      // Kept at pointer width, since ldap_get_option_direct gives it back as a void*; the
      // receiving variable must be that large.
      ld->ld_opt52_value = const_cast<void*>(value);
      return 0;
    case LDAP_OPT_GSSAPI_OPTION:
      if (ival != 2 && ival != 3) return LDAP_PARAM_ERROR;
      ld->ld_opt54_value = static_cast<int>(ival);
      return 0;
    case LDAP_OPT_UTF8_IO:
      if (ival != 0 && ival != 1) return LDAP_PARAM_ERROR;
      ld->ld_utf8 = static_cast<int>(ival);
      return 0;
    default:
      // Read-only and unknown options.
      return LDAP_PARAM_ERROR;
  }
}

// The option decides what outvalue must point to: an int for most numeric ones, a char* for
// strings, a control array pointer or an info structure. Nothing here checks it for null;
// ldap_get_option does that first.
int ldap_get_option_direct(LDAP* ld, int option, void* outvalue) {
  int* out_int = static_cast<int*>(outvalue);
  switch (option) {
    case LDAP_OPT_SIZELIMIT:
      *out_int = ld->ld_sizelimit;
      return 0;
    case LDAP_OPT_TIMELIMIT:
      *out_int = ld->ld_timelimit;
      return 0;
    case LDAP_OPT_REFERRALS:
      *out_int = (ld->ld_optflags & LDAP_BITOPT_REFERRALS) != 0 ? 1 : 0;
      return 0;
    case LDAP_OPT_DEREF:
      *out_int = ld->ld_deref;
      return 0;
    case LDAP_OPT_RESTART:
      *out_int = (ld->ld_optflags & LDAP_BITOPT_RESTART) != 0 ? 1 : 0;
      return 0;
    case LDAP_OPT_REFHOPLIMIT:
    case LDAP_OPT_REFERRAL_HOP_LIMIT:
      *out_int = ld->ld_refhoplimit;
      return 0;
    case LDAP_OPT_DEBUG:
      *out_int = static_cast<int>(ldap_trace_mask());
      return 0;
    case LDAP_OPT_SSL_CIPHER:
      // Having no cipher list is an error here, unlike the other strings, where get_string_copy
      // hands back null with success.
      if (ld->ld_ssl_ciphers == nullptr) return LDAP_PARAM_ERROR;
      return get_string_copy(ld->ld_ssl_ciphers, outvalue);
    case LDAP_OPT_SSL_TIMEOUT:
      *out_int = ld->ld_ssl_timeout;
      return 0;
    case LDAP_OPT_REBIND_FN:
      *static_cast<LDAP_REBINDPROC_CALLBACK*>(outvalue) = ld->ld_rebindproc;
      return 0;
    case LDAP_OPT_SSL:
      // Without an SSL handle on the default connection the int is not written and the code is
      // still 0, so the caller has to give it a starting value.
      if (default_connection_has_ssl(ld)) *out_int = ld->sslInUse;
      return 0;
    case LDAP_OPT_NOT_SSL:
      if (default_connection_has_ssl(ld)) *out_int = ld->sslInUse == 0 ? 1 : 0;
      return 0;
    case LDAP_OPT_PROTOCOL_VERSION:
      *out_int = ld->ld_version;
      return 0;
    case LDAP_OPT_SERVER_CONTROLS:
      return get_controls(ld->ld_server_ctrls, outvalue);
    case LDAP_OPT_CLIENT_CONTROLS:
      return get_controls(ld->ld_client_ctrls, outvalue);
    case LDAP_OPT_API_INFO: {
      LDAPAPIInfo* info = static_cast<LDAPAPIInfo*>(outvalue);
      // The caller fills in the structure version it expects. On a mismatch the version known here
      // is written back, so that a second call with the same structure gets past this test.
      if (info->ldapai_info_version != LDAP_API_INFO_VERSION) {
        info->ldapai_info_version = LDAP_API_INFO_VERSION;
        return LDAP_PARAM_ERROR;
      }
      info->ldapai_api_version = LDAP_API_VERSION;
      info->ldapai_protocol_version = LDAP_VERSION3;
      info->ldapai_extensions = nullptr;
      // A pointer to a constant, not a copy, so the caller must neither change nor free it.
      info->ldapai_vendor_name = const_cast<char*>(LDAP_VENDOR_NAME);
      info->ldapai_vendor_version = LDAP_VENDOR_VERSION;
      return 0;
    }
    case LDAP_OPT_API_FEATURE_INFO: {
      LDAPAPIFeatureInfo* info = static_cast<LDAPAPIFeatureInfo*>(outvalue);
      if (info->ldapaif_info_version != LDAP_FEATURE_INFO_VERSION) {
        info->ldapaif_info_version = LDAP_FEATURE_INFO_VERSION;
        return LDAP_PARAM_ERROR;
      }
      info->ldapaif_name = nullptr;
      info->ldapaif_version = 0;
      return 0;
    }
    case LDAP_OPT_HOST_NAME:
      // ld_host is set by a connect; until then the default host is reported.
      return get_string_copy(ld->ld_host != nullptr ? ld->ld_host : ld->ld_defhost, outvalue);
    case LDAP_OPT_ERROR_NUMBER:
      *out_int = ld->ld_errno;
      return 0;
    case LDAP_OPT_ERROR_STRING:
      return get_string_copy(ld->ld_error, outvalue);
    case LDAP_OPT_EXT_ERROR:
      *out_int = ld->extError;
      return 0;
    case LDAP_OPT_V2_FLAG:
      *static_cast<void**>(outvalue) = ld->ld_opt52_value;
      return 0;
    case LDAP_OPT_GSSAPI_OPTION:
      *out_int = ld->ld_opt54_value;
      return 0;
    case LDAP_OPT_GSS_STATUS:
      *out_int = ld->ld_gss_status;
      return 0;
    case LDAP_OPT_SSL_HANDLE:
      // Reports only that a handle exists, as 1; the handle itself is not given out.
      if (default_connection_has_ssl(ld)) *out_int = 1;
      return 0;
    case LDAP_OPT_UTF8_IO:
      *out_int = ld->ld_utf8;
      return 0;
    case LDAP_OPT_SSL_PEER_ALTNAMES:
    case LDAP_OPT_SSL_PEER_ALTNAMES_2:
    case LDAP_OPT_SSL_CIPHER_IN_USE:
    case LDAP_OPT_SSL_KEYRING:
    case LDAP_OPT_SSL_LABEL:
      return ldap_ssl_get_option(ld, option, outvalue);
    default:
      return LDAP_PARAM_ERROR;
  }
}

extern "C" LDAP_API int ldap_set_option(LDAP* ld, int option, const void* value) {
  if (ld == nullptr) ld = ldap_global_handle();
  return ldap_locked(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&] {
    int rc = ldap_set_option_direct(ld, option, value);
    // Success is recorded as well, so setting an option clears an earlier error.
    ld->ld_errno = rc;
    return rc;
  });
}

extern "C" LDAP_API int ldap_get_option(LDAP* ld, int option, void* outvalue) {
  if (outvalue == nullptr) return LDAP_PARAM_ERROR;
  if (ld == nullptr) ld = ldap_global_handle();
  // The frame keeps ld_errno so that option 49 reports the last operation's
  // result rather than the frame's reset.
  return ldap_locked(
      ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR,
      [&] {
        int rc = ldap_get_option_direct(ld, option, outvalue);
        // Written after the read: with ld_errno at 85, asking for LDAP_OPT_ERROR_NUMBER gives 85
        // and leaves 0, so asking again gives 0.
        ld->ld_errno = rc;
        return rc;
      },
      LDAP_FRAME_KEEP_ERRNO);
}
