/* A recording stand-in for libvor7ssl.so: every call is appended to a log
   the test reads back, the "secure" connection passes bytes through the
   socket unchanged, and the test chooses what initialisation and handshake
   return.  Built twice: complete, and without vor_get_cert_by_label
   (FAKE_VOR_OMIT_SYMBOL) for the loader's missing-symbol path. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vor7ssl.h"

/* Kept as one terminated string, since logf_ finds its end with strlen and fake_vor_log hands out
   the array itself. A pointer the test got earlier therefore shows later entries too. */
static char g_log[65536];
static int g_init_rcs[8];
static int g_init_count;
static int g_init_calls;
static int g_handshake_rc;
static int g_env_open_rc;

/* Serves as both environment and connection, so the attribute functions can cast either handle to
   the same type. The fd matters only for a connection. */
struct fake_handle {
  int is_conn;
  int fd;
  char kdb[512];
  char label[256];
};

static void logf_(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/* Appends at the current end of the log. Once 65535 characters are in use nothing more is added,
   and an entry that does not fit is cut by vsnprintf, so the terminator always stays inside the
   array. */
static void logf_(const char* fmt, ...) {
  size_t used = strlen(g_log);
  if (used + 1 >= sizeof g_log) return;
  __builtin_va_list ap;
  __builtin_va_start(ap, fmt);
  vsnprintf(g_log + used, sizeof g_log - used, fmt, ap);
  __builtin_va_end(ap);
}

/* ---- Controls for the test ---- */

const char* fake_vor_log(void) { return g_log; }
/* Cutting the string at its first byte is enough, because the next entry is written where strlen
   finds the end. */
void fake_vor_clear_log(void) { g_log[0] = '\0'; }
/* vor_environment_init returns rcs[0], rcs[1], ... and 0 after the list. */
void fake_vor_set_init_rcs(const int* rcs, int n) {
  /* Codes after the eighth are dropped to fit g_init_rcs. Resetting the call counter below makes
     the next vor_environment_init start again at rcs[0]. */
  g_init_count = n < 8 ? n : 8;
  for (int i = 0; i < g_init_count; ++i) g_init_rcs[i] = rcs[i];
  g_init_calls = 0;
}
void fake_vor_set_handshake_rc(int rc) { g_handshake_rc = rc; }
void fake_vor_set_env_open_rc(int rc) { g_env_open_rc = rc; }

/* ---- The library ---- */

int vor_environment_open(void** env) {
  logf_("environment_open\n");
  /* The call is already in the log when a chosen failure returns. No handle is allocated and *env
     is left as it was. */
  if (g_env_open_rc != 0) return g_env_open_rc;
  struct fake_handle* h = calloc(1, sizeof *h);
  *env = h;
  return h != NULL ? 0 : VOR_INSUFFICIENT_STORAGE;
}

int vor_environment_init(void* env) {
  (void)env;
  /* With a list of two codes, the first two calls return them in order. On the third, g_init_calls
     is 2 and no longer below g_init_count, so the result is 0. */
  int rc = g_init_calls < g_init_count ? g_init_rcs[g_init_calls] : 0;
  ++g_init_calls;
  logf_("environment_init -> %d\n", rc);
  return rc;
}

int vor_environment_close(void** env) {
  logf_("environment_close %p\n", *env);
  free(*env);
  *env = NULL;
  return 0;
}

int vor_secure_soc_open(void* env, void** conn) {
  (void)env;
  struct fake_handle* h = calloc(1, sizeof *h);
  if (h == NULL) return VOR_INSUFFICIENT_STORAGE;
  h->is_conn = 1;
  /* No socket yet: until VOR_FD is set, read and write on -1 fail and are reported as
     VOR_ERROR_IO. */
  h->fd = -1;
  *conn = h;
  logf_("soc_open\n");
  return 0;
}

int vor_secure_soc_init(void* conn) {
  (void)conn;
  logf_("soc_init -> %d\n", g_handshake_rc);
  return g_handshake_rc;
}

int vor_secure_soc_read(void* conn, char* buf, int len, int* count) {
  struct fake_handle* h = conn;
  ssize_t n = read(h->fd, buf, (size_t)len);
  *count = n > 0 ? (int)n : 0;
  /* A closed peer makes read return 0, which is reported as VOR_ERROR_IO with a count of 0, just
     like a real error. The write function differs and treats 0 bytes as success. */
  return n > 0 ? 0 : VOR_ERROR_IO;
}

int vor_secure_soc_write(void* conn, char* buf, int len, int* count) {
  struct fake_handle* h = conn;
  ssize_t n = write(h->fd, buf, (size_t)len);
  *count = n > 0 ? (int)n : 0;
  return n >= 0 ? 0 : VOR_ERROR_IO;
}

int vor_secure_soc_close(void** conn) {
  logf_("soc_close\n");
  /* Only the handle is freed. The socket given through VOR_FD stays open and remains the caller's
     to close. */
  free(*conn);
  *conn = NULL;
  return 0;
}

int vor_attribute_set_numeric_value(void* handle, int attribute, int value) {
  struct fake_handle* h = handle;
  logf_("set_numeric %d %d\n", attribute, value);
  /* The socket is the only numeric value that has an effect. Others are just logged, and the
     getter returns 0 whatever was set. */
  if (attribute == VOR_FD) h->fd = value;
  return 0;
}

int vor_attribute_get_numeric_value(void* handle, int attribute, int* value) {
  (void)handle;
  (void)attribute;
  *value = 0;
  return 0;
}

int vor_attribute_set_enum(void* handle, int attribute, int value) {
  (void)handle;
  logf_("set_enum %d %d\n", attribute, value);
  return 0;
}

int vor_attribute_get_enum(void* handle, int attribute, int* value) {
  (void)handle;
  (void)attribute;
  *value = 0;
  return 0;
}

int vor_attribute_set_buffer(void* handle, int attribute, const char* value, int length) {
  struct fake_handle* h = handle;
  (void)length;
  /* Passwords are logged by length only. */
  if (attribute == VOR_KEYRING_PW || attribute == VOR_PKCS11_TOKEN_PWD) {
    logf_("set_buffer %d <%zu bytes>\n", attribute, strlen(value));
  } else {
    logf_("set_buffer %d %s\n", attribute, value);
  }
  /* The value must be zero-terminated, since length is ignored. A path longer than 511 characters
     or a label longer than 255 is stored cut short, though the log line above takes the text as
     given. */
  if (attribute == VOR_KEYRING_FILE) snprintf(h->kdb, sizeof h->kdb, "%s", value);
  if (attribute == VOR_KEYRING_LABEL) snprintf(h->label, sizeof h->label, "%s", value);
  return 0;
}

/* Returns pointers into the handle or to static text, so the caller must not free them, and those
   into the handle end with its close. Before any set, file and label read as empty strings because
   calloc zeroed them. */
int vor_attribute_get_buffer(void* handle, int attribute, char** value, int* length) {
  struct fake_handle* h = handle;
  static char cipher[] = "2F";
  static char none[] = "";
  switch (attribute) {
    case VOR_KEYRING_FILE:
      *value = h->kdb;
      break;
    case VOR_KEYRING_LABEL:
      *value = h->label;
      break;
    case VOR_CONNECT_CIPHER:
      *value = cipher;
      break;
    case VOR_LAST_ERROR_TEXT:
      *value = none;
      break;
    default:
      /* Leaves before the length is computed, as *value was not set for an unknown attribute. */
      return VOR_ATTRIBUTE_INVALID_ID;
  }
  *length = (int)strlen(*value);
  return 0;
}

int vor_attribute_get_cert_info(void* conn, int attribute, vor_cert_data_elem** list) {
  static char typed[] = "DNS:fake.example";
  static char bare[] = "fake.example";
  /* The entry with id 0 and a null pointer ends the list. Lengths leave out the terminator:
     "fake.example" occupies 13 bytes and is reported as 12. */
  static vor_cert_data_elem elems[] = {
      {VOR_CERT_ALT_NAMES, typed, sizeof typed - 1},
      {VOR_CERT_ALT_NAME_VALUES, bare, sizeof bare - 1},
      {0, NULL, 0},
  };
  (void)conn;
  if (attribute != VOR_PARTNER_CERT_INFO) return VOR_ATTRIBUTE_INVALID_ID;
  *list = elems;
  return 0;
}

int vor_attribute_set_callback(void* handle, int attribute, void* callback) {
  (void)handle;
  (void)attribute;
  (void)callback;
  return VOR_API_NOT_AVAILABLE;
}

#ifndef FAKE_VOR_OMIT_SYMBOL
int vor_get_cert_by_label(void* env, const char* label, vor_cert_data_elem** list) {
  (void)env;
  (void)label;
  (void)list;
  /* No label is ever found, and *list is not written, so callers must look at the return code
     first. */
  return VOR_KEY_LABEL_NOT_FOUND;
}
#endif
