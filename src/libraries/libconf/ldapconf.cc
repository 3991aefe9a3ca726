// Locating, reading and parsing the plug-in configuration file.
#include "src/libraries/libconf/ldapconf.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libdebug/mutex.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/libenv/ldapenv.h"

namespace {

constexpr int kSuccess = 0;
constexpr int kParamError = 89;      // LDAP_PARAM_ERROR
constexpr int kNoMemory = 90;        // LDAP_NO_MEMORY
constexpr int kLockError = 129;      // "Could not obtain lock"
constexpr int kConfNotOpened = 192;  // "Plugin configuration file not opened"

constexpr char kFileName[] = "zotldap.conf";

// The list and the flag are written only under the plug-in mutex; the flag is
// also read without it (the fast path of ldap_read_conf_file).
std::atomic<int> g_conf_read{0};
LDAPConfEntry* g_conf_list GUARDED_BY(*ldap_global_mutex(LDAP_GMUTEX_PLUGIN)) = nullptr;
std::atomic<const char*> g_install_dir{nullptr};
// Whether the file read may be written only by its owner (root or this
// process's user), and its path; set with g_conf_read.
bool g_conf_trusted GUARDED_BY(*ldap_global_mutex(LDAP_GMUTEX_PLUGIN)) = false;
char* g_conf_path GUARDED_BY(*ldap_global_mutex(LDAP_GMUTEX_PLUGIN)) = nullptr;

const char* install_dir() {
  const char* dir = g_install_dir.load(std::memory_order_relaxed);
  return dir != nullptr ? dir : LDAP_CONF_INSTALL_DIR;
}

// dir "/" zotldap.conf as a heap string, or null.
char* join_path(const char* dir, const char* sub) {
  size_t dir_len = strlen(dir);
  size_t sub_len = sub != nullptr ? strlen(sub) + 1 : 0;
  size_t total = dir_len + sub_len + 1 + sizeof kFileName;
  char* path = static_cast<char*>(ldap_int_malloc(total));
  if (path == nullptr) return nullptr;
  if (sub != nullptr)
    snprintf(path, total, "%s/%s/%s", dir, sub, kFileName);
  else
    snprintf(path, total, "%s/%s", dir, kFileName);
  return path;
}

// True when `path` names a regular file that opens for reading (a directory
// opens too on some systems but cannot be read).
bool readable_file(const char* path) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  struct stat st;
  bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  fclose(f);
  return regular;
}

// Splits one line (already copied into entry->cf_line) into its fields.
// Returns false when the line has fewer than four words.
bool split_line(LDAPConfEntry* entry) {
  static const char kWordBreaks[] = " \t\n";
  static const char kArgsBreaks[] = "\t\n";
  char* save = nullptr;
  char* words[5] = {};
  words[0] = strtok_r(entry->cf_line, kWordBreaks, &save);
  for (int i = 1; i < 5 && words[i - 1] != nullptr; ++i)
    words[i] = strtok_r(nullptr, kWordBreaks, &save);
  if (words[3] == nullptr) return false;
  entry->cf_keyword = words[0];
  entry->cf_type = words[1];
  entry->cf_subtype = words[2];
  entry->cf_path = words[3];
  entry->cf_init_func = words[4];
  entry->cf_args = words[4] != nullptr ? strtok_r(nullptr, kArgsBreaks, &save) : nullptr;
  entry->cf_next = nullptr;
  return true;
}

// Reads the whole stream into a heap buffer of at most LDAP_CONF_FILE_MAX
// bytes.  Returns false when memory runs out.
bool read_stream(FILE* f, char** data, size_t* length) {
  size_t capacity = 4096;
  size_t used = 0;
  char* buffer = static_cast<char*>(ldap_int_malloc(capacity));
  if (buffer == nullptr) return false;
  bool truncated = false;
  for (;;) {
    if (used == capacity) {
      if (capacity >= LDAP_CONF_FILE_MAX) {
        truncated = fgetc(f) != EOF;
        break;
      }
      size_t grown = capacity * 2 > LDAP_CONF_FILE_MAX ? LDAP_CONF_FILE_MAX : capacity * 2;
      char* bigger = static_cast<char*>(ldap_int_realloc(buffer, grown));
      if (bigger == nullptr) {
        free(buffer);
        return false;
      }
      buffer = bigger;
      capacity = grown;
    }
    size_t got = fread(buffer + used, 1, capacity - used, f);
    if (got == 0) break;
    used += got;
  }
  if (truncated) {
    // Keep only whole lines, so that the cut never makes a shorter line look
    // like a valid entry.
    while (used > 0 && buffer[used - 1] != '\n') --used;
    LDAP_TRACE(LDAP_TRC_ERROR,
               "Error - ldap_read_conf_file: file larger than %d bytes, the rest is ignored\n",
               LDAP_CONF_FILE_MAX);
  }
  *data = buffer;
  *length = used;
  return true;
}

// True when nobody but root or this process's user can change what `st`
// describes: owned by one of them, and writable neither by group nor others.
bool owner_only(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The same for a folder on the way to a trusted file: a folder that others
// may write is still safe with the sticky bit (/tmp), where nobody can
// rename or remove an entry of another owner.
bool folder_owner_only(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) &&
         ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

__attribute__((format(printf, 3, 4))) void say(char* why, size_t size, const char* format, ...) {
  if (why == nullptr || size == 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(why, size, format, args);
  va_end(args);
}

// Whether the opened configuration file `f` at `path`, and every folder
// above it, can be changed only by their owner.  Plug-in paths in it are
// loaded into the process: a file that others can write would let them run
// their code here.
bool trusted_file(FILE* f, const char* path) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 && owner_only(st) &&
         ldap_path_is_trusted(path, nullptr, nullptr, 0) != 0;
}

}  // namespace

int ldap_path_is_trusted(const char* path, char** resolved, char* why, size_t size) {
  if (resolved != nullptr) *resolved = nullptr;
  if (why != nullptr && size > 0) why[0] = '\0';
  if (path == nullptr) return 0;
  char* real = realpath(path, nullptr);
  if (real == nullptr) {
    say(why, size, "it cannot be resolved: %s", strerror(errno));
    return 0;
  }
  struct stat st;
  bool ok = stat(real, &st) == 0;
  if (!ok) {
    say(why, size, "%s cannot be read: %s", real, strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    say(why, size, "%s is %s", real, "no regular file");
    ok = false;
  } else if (!owner_only(st)) {
    say(why, size, "%s %s", real, "belongs to another user or can be written by group or others");
    ok = false;
  }
  // Every folder up to the root: whoever may write one of them can put
  // another file in the place of the one below.
  size_t len = strlen(real);
  for (size_t end = len; ok && end > 0;) {
    while (end > 0 && real[end - 1] != '/') --end;  // cut the last component
    if (end == 0) break;
    size_t keep = end > 1 ? end - 1 : 1;  // "/a/b/" -> "/a/b", "/" stays
    char saved = real[keep];
    real[keep] = '\0';
    if (stat(real, &st) != 0) {
      say(why, size, "the folder %s cannot be read: %s", real, strerror(errno));
      ok = false;
    } else if (!folder_owner_only(st)) {
      say(why, size, "the folder %s %s", real,
          "belongs to another user or can be written by group or others");
      ok = false;
    }
    real[keep] = saved;
    end = keep == 1 ? 0 : keep;
  }
  if (ok && resolved != nullptr) {
    *resolved = real;
  } else {
    free(real);
  }
  return ok ? 1 : 0;
}

extern "C" {

int ldap_process_conf_data(const char* data, size_t length, LDAPConfEntry** list) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_process_conf_data()\n");
  if (list == nullptr) return kParamError;
  LDAPConfEntry* head = nullptr;
  LDAPConfEntry** tail = &head;
  size_t line_number = 0;
  const char* end = data != nullptr ? data + length : nullptr;
  for (const char* line = data; line != nullptr && line < end;) {
    const char* newline =
        static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    const char* line_end = newline != nullptr ? newline : end;
    size_t line_len = static_cast<size_t>(line_end - line);
    const char* next = newline != nullptr ? newline + 1 : end;
    ++line_number;

    if (line_len > LDAP_CONF_LINE_MAX) {
      LDAP_TRACE(LDAP_TRC_ERROR,
                 "Error - ldap_process_conf_data: line %zu longer than %d characters, skipped\n",
                 line_number, LDAP_CONF_LINE_MAX);
    } else if (memchr(line, '\0', line_len) != nullptr) {
      LDAP_TRACE(LDAP_TRC_ERROR,
                 "Error - ldap_process_conf_data: line %zu holds a NUL byte, skipped\n",
                 line_number);
    } else if (line_len > 0 && line[0] != '#') {
      LDAPConfEntry* entry = static_cast<LDAPConfEntry*>(ldap_int_malloc(sizeof(LDAPConfEntry)));
      if (entry == nullptr) {
        ldap_free_conf_entries(head);
        return kNoMemory;
      }
      memcpy(entry->cf_line, line, line_len);
      entry->cf_line[line_len] = '\0';
      if (split_line(entry)) {
        *tail = entry;
        tail = &entry->cf_next;
      } else {
        free(entry);
      }
    }
    line = next;
  }
  if (head != nullptr) {
    LDAPConfEntry** at = list;
    while (*at != nullptr) at = &(*at)->cf_next;
    *at = head;
  }
  return kSuccess;
}

void ldap_free_conf_entries(LDAPConfEntry* list) {
  while (list != nullptr) {
    LDAPConfEntry* next = list->cf_next;
    free(list);
    list = next;
  }
}

char* ldap_locate_conf_file(void) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_locate_conf_file() called\n");
  char* conf_dir = ldap_getenv("ZOTLDAP_CONF");
  char* candidates[3] = {
      conf_dir != nullptr ? join_path(conf_dir, nullptr) : nullptr,
      join_path(install_dir(), "etc"),
      join_path(install_dir(), nullptr),
  };
  free(conf_dir);
  char* found = nullptr;
  for (char*& path : candidates) {
    if (found == nullptr && path != nullptr && readable_file(path)) {
      found = path;
      path = nullptr;
    }
    free(path);
  }
  return found;
}

// ldap_open_conf_file, also handing out the path (heap, the caller frees it).
static FILE* open_conf_file(char** pathp) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_open_conf_file()\n");
  char* path = ldap_locate_conf_file();
  if (path == nullptr) return nullptr;
  FILE* f = fopen(path, "r");
  if (f == nullptr || pathp == nullptr) {
    free(path);
  } else {
    *pathp = path;
  }
  return f;
}

FILE* ldap_open_conf_file(void) { return open_conf_file(nullptr); }

int ldap_read_conf_file(void) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_read_conf_file()\n");
  if (g_conf_read.load(std::memory_order_acquire) != 0) return kSuccess;

  if (ldap_mutex_lock(ldap_global_mutex(LDAP_GMUTEX_PLUGIN)) != 0) return kLockError;
  int rc = kSuccess;
  if (g_conf_read.load(std::memory_order_relaxed) == 0) {
    char* path = nullptr;
    FILE* f = open_conf_file(&path);
    if (f == nullptr) {
      rc = kConfNotOpened;
    } else {
      bool trusted = trusted_file(f, path);
      if (!trusted) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "Error - ldap_read_conf_file: %s or its folder can be written by group, "
                   "others or another user: no plug-in it names is loaded\n",
                   path);
      }
      char* data = nullptr;
      size_t length = 0;
      rc = read_stream(f, &data, &length) ? ldap_process_conf_data(data, length, &g_conf_list)
                                          : kNoMemory;
      free(data);
      fclose(f);
      if (rc == kSuccess) {
        free(g_conf_path);
        g_conf_path = path;
        path = nullptr;
        g_conf_trusted = trusted;
        g_conf_read.store(1, std::memory_order_release);
      }
      free(path);
    }
  }
  ldap_mutex_unlock(ldap_global_mutex(LDAP_GMUTEX_PLUGIN));
  return rc;
}

LDAPConfEntry* ldap_read_conf_entries_once(int* trusted) {
  if (trusted != nullptr) *trusted = 0;
  char* path = nullptr;
  FILE* f = open_conf_file(&path);
  if (f == nullptr) return nullptr;
  if (trusted != nullptr) *trusted = trusted_file(f, path) ? 1 : 0;
  free(path);
  char* data = nullptr;
  size_t length = 0;
  LDAPConfEntry* list = nullptr;
  if (read_stream(f, &data, &length) && ldap_process_conf_data(data, length, &list) != kSuccess) {
    list = nullptr;
  }
  free(data);
  fclose(f);
  return list;
}

int ldap_conf_file_is_read(void) { return g_conf_read.load(std::memory_order_acquire); }

// Not analysed, as the list below: set with g_conf_read's release store.
int ldap_conf_file_trusted(void) NO_THREAD_SAFETY_ANALYSIS {
  return g_conf_read.load(std::memory_order_acquire) != 0 && g_conf_trusted ? 1 : 0;
}

const char* ldap_conf_file_path(void) NO_THREAD_SAFETY_ANALYSIS {
  return g_conf_read.load(std::memory_order_acquire) != 0 ? g_conf_path : nullptr;
}

// Not analysed: the list is published by g_conf_read's release store and not
// changed while the flag is set, so readers take no lock.
const LDAPConfEntry* ldap_conf_entries(void) NO_THREAD_SAFETY_ANALYSIS {
  return g_conf_read.load(std::memory_order_acquire) != 0 ? g_conf_list : nullptr;
}

const LDAPConfEntry* ldap_find_conf_entry(const char* keyword, const char* type,
                                          const char* subtype) {
  if (keyword == nullptr || type == nullptr || subtype == nullptr) return nullptr;
  for (const LDAPConfEntry* e = ldap_conf_entries(); e != nullptr; e = e->cf_next) {
    if (strcmp(e->cf_keyword, keyword) == 0 && strcmp(e->cf_type, type) == 0 &&
        strcmp(e->cf_subtype, subtype) == 0)
      return e;
  }
  return nullptr;
}

void ldap_conf_reset_for_testing(void) {
  ldap_mutex_enter(ldap_global_mutex(LDAP_GMUTEX_PLUGIN));
  ldap_free_conf_entries(g_conf_list);
  g_conf_list = nullptr;
  free(g_conf_path);
  g_conf_path = nullptr;
  g_conf_trusted = false;
  g_conf_read.store(0, std::memory_order_release);
  ldap_mutex_leave(ldap_global_mutex(LDAP_GMUTEX_PLUGIN));
}

void ldap_conf_set_install_dir_for_testing(const char* dir) {
  g_install_dir.store(dir, std::memory_order_relaxed);
}

}  // extern "C"
