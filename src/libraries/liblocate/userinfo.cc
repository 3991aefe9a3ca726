// The saved user information file: per user name, a network domain, a text
// value and an opaque value, in the home directory's "ldap_user_info".
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/liblocate/ldapdns.h"

namespace {

constexpr size_t kPasswdBuffer = 1024;
constexpr size_t kMaxPasswdBuffer = 1 << 20;
constexpr uint32_t kMaxValue = 65536;
// Entries in file order.
constexpr int kKinds[3] = {LDAP_USER_INFO_NETWORK_DOMAIN, LDAP_USER_INFO_TEXT,
                           LDAP_USER_INFO_OPAQUE};

struct Entry {
  bool present = false;
  size_t offset = 0;
  size_t len = 0;
};

// Reads one record at *pos: its name and three entries.  False when the
// bytes do not make one in this layout.
bool read_record(const uint8_t* d, size_t len, size_t* pos, bool old_layout, size_t* name_off,
                 size_t* name_len, Entry entries[3]) {
  size_t p = *pos;
  if (p >= len) return false;
  size_t nl = d[p++];
  if (nl > len - p) return false;
  *name_off = p;
  *name_len = nl;
  p += nl;
  for (int k = 0; k < 3; ++k) {
    if (p >= len) return false;
    uint8_t presence = d[p++];
    if (presence > 1) return false;
    entries[k] = Entry{};
    if (presence == 0) continue;
    size_t head = old_layout ? 8 : 4;
    if (len - p < head) return false;
    p += head - 4;
    uint32_t n = (static_cast<uint32_t>(d[p]) << 24) | (static_cast<uint32_t>(d[p + 1]) << 16) |
                 (static_cast<uint32_t>(d[p + 2]) << 8) | d[p + 3];
    p += 4;
    if (n >= kMaxValue || n > len - p) return false;
    entries[k] = Entry{true, p, n};
    p += n;
  }
  *pos = p;
  return true;
}

bool walk(const uint8_t* d, size_t len, bool old_layout) {
  size_t pos = 0, off, n;
  Entry e[3];
  while (pos < len)
    if (!read_record(d, len, &pos, old_layout, &off, &n, e)) return false;
  return true;
}

// The current user's name and home directory from the user database (the
// buffer grows when the record does not fit).  0, 82 or 90.
int current_user(char** name, char** home) {
  size_t size = kPasswdBuffer;
  for (;;) {
    char* buf = static_cast<char*>(ldap_int_malloc(size));
    if (buf == nullptr) return LDAP_NO_MEMORY;
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &pw, buf, size, &found);
    if (rc == ERANGE && size < kMaxPasswdBuffer) {
      free(buf);
      size *= 4;
      continue;
    }
    if (rc != 0 || found == nullptr) {
      free(buf);
      return LDAP_LOCAL_ERROR;
    }
    *name = ldap_int_strdup(pw.pw_name != nullptr ? pw.pw_name : "");
    *home = (pw.pw_dir != nullptr && pw.pw_dir[0] != '\0') ? ldap_int_strdup(pw.pw_dir) : nullptr;
    bool oom =
        *name == nullptr || (pw.pw_dir != nullptr && pw.pw_dir[0] != '\0' && *home == nullptr);
    free(buf);
    if (oom) {
      free(*name);
      free(*home);
      *name = *home = nullptr;
      return LDAP_NO_MEMORY;
    }
    return 0;
  }
}

// The whole file, or an empty buffer when it cannot be opened.  0 or 90.
int read_file(const char* path, uint8_t** data, size_t* len) {
  *data = nullptr;
  *len = 0;
  FILE* f = fopen(path, "rbe");
  if (f == nullptr) return 0;
  size_t cap = 0;
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
    if (*len + n > cap) {
      size_t grown = cap == 0 ? sizeof chunk : cap * 2;
      while (grown < *len + n) grown *= 2;
      uint8_t* bigger = static_cast<uint8_t*>(ldap_int_malloc(grown));
      if (bigger == nullptr) {
        fclose(f);
        free(*data);
        *data = nullptr;
        return LDAP_NO_MEMORY;
      }
      if (*len != 0) memcpy(bigger, *data, *len);
      free(*data);
      *data = bigger;
      cap = grown;
    }
    memcpy(*data + *len, chunk, n);
    *len += n;
  }
  fclose(f);
  return 0;
}

}  // namespace

int ldap_user_info_parse(const uint8_t* data, size_t len, const char* user, int kind, char** value,
                         int* length) {
  if (value == nullptr) return LDAP_PARAM_ERROR;
  *value = nullptr;
  if (length != nullptr) *length = 0;
  int index = -1;
  for (int k = 0; k < 3; ++k)
    if (kKinds[k] == kind) index = k;
  if (index < 0) return LDAP_PARAM_ERROR;
  bool old_layout = !walk(data, len, false);
  if (old_layout && !walk(data, len, true)) return LDAP_INVALID_SYNTAX;
  size_t ulen = strlen(user);
  size_t pos = 0;
  while (pos < len) {
    size_t off = 0, n = 0;
    Entry e[3];
    if (!read_record(data, len, &pos, old_layout, &off, &n, e)) return LDAP_INVALID_SYNTAX;
    if (n != ulen || memcmp(data + off, user, n) != 0) continue;
    // The first record of the user decides.
    if (!e[index].present) return LDAP_NO_SUCH_OBJECT;
    size_t vlen = e[index].len;
    char* copy = static_cast<char*>(ldap_int_malloc(vlen + 1));
    if (copy == nullptr) return LDAP_NO_MEMORY;
    memcpy(copy, data + e[index].offset, vlen);
    copy[vlen] = '\0';
    *value = copy;
    if (length != nullptr) *length = static_cast<int>(vlen);
    return 0;
  }
  return LDAP_NO_SUCH_OBJECT;
}

extern "C" int user_info_read(const char* path, int kind, char** value, int* length) {
  if (value == nullptr) return LDAP_PARAM_ERROR;
  *value = nullptr;
  if (length != nullptr) *length = 0;
  char* name = nullptr;
  char* home = nullptr;
  int rc = current_user(&name, &home);
  if (rc != 0) return rc;
  char* built = nullptr;
  if (path == nullptr) {
    if (home == nullptr) {
      free(name);
      return LDAP_LOCAL_ERROR;
    }
    size_t n = strlen(home) + sizeof "/ldap_user_info";
    built = static_cast<char*>(ldap_int_malloc(n));
    if (built == nullptr) {
      free(name);
      free(home);
      return LDAP_NO_MEMORY;
    }
    snprintf(built, n, "%s/ldap_user_info", home);
    path = built;
  }
  uint8_t* data = nullptr;
  size_t len = 0;
  rc = read_file(path, &data, &len);
  if (rc == 0)
    rc = ldap_user_info_parse(data != nullptr ? data : reinterpret_cast<const uint8_t*>(""), len,
                              name, kind, value, length);
  free(data);
  free(built);
  free(name);
  free(home);
  return rc;
}
