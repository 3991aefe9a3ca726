// LDAP URLs (RFC 4516): ldap[s]://host[:port][/dn[?attrs[?scope[?filter]]]],
// optionally enclosed as "<URL:...>" (RFC 1738 appendix), and ldapi:// URLs
// whose host part is the percent-encoded path of a local-domain socket
// ("ldapi://%2Frun%2Fslapd%2Fldapi/...").
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// Markers the internal parser leaves for an absent port or scope.
constexpr int kNoPortPlain = -1;
constexpr int kNoPortSecure = -2;
constexpr int kNoScope = -1;

const char kDefaultFilter[] = "(objectClass=*)";

struct SchemeMatch {
  const char* rest;    // text after "ldap://" or "ldaps://"
  size_t scheme_len;   // 4 or 5
  const char* scheme;  // the scheme letters in the URL
  bool enclosed;
  bool secure;
  bool local;  // ldapi: the host is a socket path and there is no port
};

// Applies the scheme rule: an optional '<', an optional "URL:" (any case),
// then "ldap://" or "ldaps://" (any case).
bool match_scheme(const char* url, SchemeMatch* m) {
  const char* p = url;
  m->enclosed = false;
  if (*p == '<') {
    m->enclosed = true;
    ++p;
  }
  if (strlen(p) >= 4 && strncasecmp(p, "URL:", 4) == 0) p += 4;
  m->local = false;
  if (strncasecmp(p, "ldap://", 7) == 0) {
    m->secure = false;
    m->scheme_len = 4;
    m->scheme = p;
    m->rest = p + 7;
    return true;
  }
  if (strncasecmp(p, "ldaps://", 8) == 0) {
    m->secure = true;
    m->scheme_len = 5;
    m->scheme = p;
    m->rest = p + 8;
    return true;
  }
  if (strncasecmp(p, "ldapi://", 8) == 0) {
    m->secure = false;
    m->local = true;
    m->scheme_len = 5;
    m->scheme = p;
    m->rest = p + 8;
    return true;
  }
  return false;
}

constexpr long long kMaxPort = 65535;

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lower-case digits land on 10-15; other characters are not rejected.
  return c - 87;
}

// Percent-decodes in place (RFC 3986 section 2.1).  An escape cut short by
// the end of the text produces nothing.  False when an escape decodes to a
// zero byte: the field would be cut short there without anyone noticing.
bool percent_decode(char* s) {
  char* out = s;
  for (char* in = s; *in != '\0';) {
    if (*in != '%') {
      *out++ = *in++;
      continue;
    }
    if (in[1] == '\0' || in[2] == '\0') break;
    int value = hex_value(static_cast<unsigned char>(in[1])) * 16 +
                hex_value(static_cast<unsigned char>(in[2]));
    if ((value & 0xff) == 0) return false;
    *out++ = static_cast<char>(value);
    in += 3;
  }
  *out = '\0';
  return true;
}

// A decimal port; an empty text is 0.  False for a non-digit, and for a
// value above 65535, which no TCP port has (reduced modulo 65536 it would
// reach another port than the one written).
bool parse_port(const char* text, int* port) {
  long long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > kMaxPort) return false;
  }
  *port = static_cast<int>(value);
  return true;
}

// Splits the attribute list at every ',' (consecutive commas give empty
// names).  0 or LDAP_URL_ERR_MEM.
int split_attrs(const char* list, char*** out) {
  size_t count = 1;
  for (const char* p = list; *p != '\0'; ++p) {
    if (*p == ',') ++count;
  }
  char** attrs = static_cast<char**>(ldap_int_calloc(count + 1, sizeof(char*)));
  if (attrs == nullptr) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_url_parse_internal: No memory for attrs array\n");
    return LDAP_URL_ERR_MEM;
  }
  *out = attrs;  // partially filled arrays are released with the record
  const char* start = list;
  for (size_t i = 0; i < count; ++i) {
    const char* end = strchr(start, ',');
    size_t len = end != nullptr ? static_cast<size_t>(end - start) : strlen(start);
    attrs[i] = ldap_int_strndup(start, len);
    if (attrs[i] == nullptr) {
      LDAP_TRACE(LDAP_TRC_ERROR, "ldap_url_parse_internal: No memory for lud_attrs[%d]\n",
                 static_cast<int>(i));
      return LDAP_URL_ERR_MEM;
    }
    if (!percent_decode(attrs[i])) return LDAP_INVALID_SYNTAX;
    start = end != nullptr ? end + 1 : start + len;
  }
  return 0;
}

int fail(LDAPURLDesc* lud, int code) {
  ldap_free_urldesc(lud);
  return code;
}

}  // namespace

extern "C" LDAP_API void ldap_free_urldesc(LDAPURLDesc* ludp) {
  if (ludp == nullptr) return;
  free(ludp->lud_scheme);
  free(ludp->lud_string);
  if (ludp->lud_attrs != nullptr) {
    for (char** a = ludp->lud_attrs; *a != nullptr; ++a) free(*a);
    free(ludp->lud_attrs);
  }
  free(ludp->lud_filter);
  free(ludp->lud_dn);
  free(ludp->lud_host);
  free(ludp);
}

extern "C" LDAP_API int ldap_is_ldap_url(const char* url) {
  if (url == nullptr) return 0;
  SchemeMatch m;
  return match_scheme(url, &m) ? 1 : 0;
}

int ldap_url_parse_internal(const char* url, LDAPURLDesc** ludpp) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_url_parse_internal(%s)\n", url != nullptr ? url : "(null)");
  if (ludpp == nullptr) return LDAP_PARAM_ERROR;
  *ludpp = nullptr;
  if (url == nullptr) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_url_parse_internal: Not an LDAP URL\n");
    return LDAP_URL_ERR_NOTLDAP;
  }

  LDAPURLDesc* lud = static_cast<LDAPURLDesc*>(ldap_int_calloc(1, sizeof(LDAPURLDesc)));
  if (lud == nullptr) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_url_parse_internal: No memory for LDAPURLDesc\n");
    return LDAP_URL_ERR_MEM;
  }

  SchemeMatch m;
  if (!match_scheme(url, &m)) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_url_parse_internal: Not an LDAP URL\n");
    return fail(lud, LDAP_URL_ERR_NOTLDAP);
  }
  lud->lud_scheme = ldap_int_strndup(m.scheme, m.scheme_len);
  if (lud->lud_scheme == nullptr) return fail(lud, LDAP_URL_ERR_MEM);

  lud->lud_string = ldap_int_strdup(m.rest);
  if (lud->lud_string == nullptr) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_url_parse_internal: No memory for copy of url\n");
    return fail(lud, LDAP_URL_ERR_MEM);
  }
  char* work = lud->lud_string;
  size_t work_len = strlen(work);
  if (m.enclosed && work_len > 0 && work[work_len - 1] == '>') work[work_len - 1] = '\0';
  lud->lud_scope = kNoScope;

  // Host and port before the first '/', DN and query after it.
  char* query = nullptr;
  if (char* slash = strchr(work, '/'); slash != nullptr) {
    *slash = '\0';
    query = slash + 1;
  }

  char* host = work;
  char* port_text = nullptr;
  if (m.local) {
    // A path has no port; a ':' in it is the path's own.
  } else if (char* bracket = strchr(host, ']'); bracket != nullptr) {
    // A bracketed literal address (RFC 3986 section 3.2.2).
    *bracket = '\0';
    if (bracket[1] == ':') port_text = bracket + 2;
    if (char* open = strchr(host, '['); open != nullptr) host = open + 1;
  } else if (char* colon = strchr(host, ':'); colon != nullptr) {
    *colon = '\0';
    port_text = colon + 1;
  }
  if (m.local) {
    lud->lud_port = 0;
  } else if (port_text != nullptr) {
    if (!parse_port(port_text, &lud->lud_port)) return fail(lud, LDAP_INVALID_SYNTAX);
  } else {
    lud->lud_port = m.secure ? kNoPortSecure : kNoPortPlain;
  }
  const char* host_value = nullptr;
  if (*host != '\0') {
    if (!percent_decode(host)) return fail(lud, LDAP_INVALID_SYNTAX);
    host_value = host;
  }

  const char* dn_value = nullptr;
  const char* filter_value = nullptr;
  if (query != nullptr) {
    // dn ? attributes ? scope ? filter; only the first three '?' separate, so
    // extensions stay part of the filter.
    char* fields[4] = {query, nullptr, nullptr, nullptr};
    for (int i = 1; i < 4; ++i) {
      char* q = strchr(fields[i - 1], '?');
      if (q == nullptr) break;
      *q = '\0';
      fields[i] = q + 1;
    }
    if (fields[2] != nullptr) {
      if (strcasecmp(fields[2], "one") == 0) {
        lud->lud_scope = 1;
      } else if (strcasecmp(fields[2], "base") == 0) {
        lud->lud_scope = 0;
      } else if (strcasecmp(fields[2], "sub") == 0) {
        lud->lud_scope = 2;
      } else if (fields[2][0] != '\0') {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_url_parse_internal: bad scope=%s\n", fields[2]);
        return fail(lud, LDAP_URL_ERR_BADSCOPE);
      }
    }
    if (fields[3] != nullptr && fields[3][0] != '\0') {
      if (!percent_decode(fields[3])) return fail(lud, LDAP_INVALID_SYNTAX);
      filter_value = fields[3];
    }
    if (fields[0][0] != '\0') {
      if (!percent_decode(fields[0])) return fail(lud, LDAP_INVALID_SYNTAX);
      dn_value = fields[0];
    }
    if (fields[1] != nullptr && fields[1][0] != '\0') {
      int rc = split_attrs(fields[1], &lud->lud_attrs);
      if (rc != 0) return fail(lud, rc);
    }
  }

  if (dn_value != nullptr && (lud->lud_dn = ldap_int_strdup(dn_value)) == nullptr) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_url_parse_internal: strdup for lud_dn failed\n");
    return fail(lud, LDAP_URL_ERR_MEM);
  }
  if (filter_value != nullptr && (lud->lud_filter = ldap_int_strdup(filter_value)) == nullptr) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_url_parse_internal: strdup for lud_filter failed\n");
    return fail(lud, LDAP_URL_ERR_MEM);
  }
  if (host_value != nullptr && (lud->lud_host = ldap_int_strdup(host_value)) == nullptr) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_url_parse_internal: strdup for lud_host failed\n");
    return fail(lud, LDAP_URL_ERR_MEM);
  }

  free(lud->lud_string);
  lud->lud_string = nullptr;
  *ludpp = lud;
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_url_parse_internal: return(SUCCESS)\n");
  return 0;
}

extern "C" LDAP_API int ldap_url_parse(const char* url, LDAPURLDesc** ludpp) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_url_parse(%s)\n", url != nullptr ? url : "(null)");
  int rc = ldap_url_parse_internal(url, ludpp);
  if (rc != 0) return rc;
  LDAPURLDesc* lud = *ludpp;
  if (lud->lud_port == kNoPortPlain) {
    lud->lud_port = LDAP_PORT;
  } else if (lud->lud_port == kNoPortSecure) {
    lud->lud_port = LDAPS_PORT;
  }
  if (lud->lud_scope == kNoScope) lud->lud_scope = 0;
  if (lud->lud_filter == nullptr) {
    lud->lud_filter = ldap_int_strdup(kDefaultFilter);
    if (lud->lud_filter == nullptr) {
      LDAP_TRACE(LDAP_TRC_ERROR, "ldap_url_parse: strdup for default filter failed\n");
      ldap_free_urldesc(lud);
      *ludpp = nullptr;
      return LDAP_URL_ERR_MEM;
    }
  }
  return 0;
}
