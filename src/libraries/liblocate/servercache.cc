// The server information cache file: known LDAP servers with the fields
// location produces, one per line after an expiry line.  Read by every
// location call that asks the cache; written by ldap_server_cache_save.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/liblocate/ldapdns.h"

namespace {

// A line must fit a 1024-byte buffer with its end of line.
constexpr size_t kLineBuffer = 1024;
constexpr size_t kMaxLine = kLineBuffer - 2;

const char kHeader1[] =
    "# LDAP configuration file.\n# The following line hold the files expiration time, which is\n# "
    "a "
    "UNIX time_t value (time in seconds since January 1, 1970\n# UTC). A value of 0 indicates that "
    "the file will not expire.\n%lu\n";
const char kHeader2[] =
    "# Each of the following lines in this file represents a known\n# LDAP server. The lines have "
    "the following format:\n#\tservice domain host priority weight port replica sec_flag "
    "\"suffix\" \"vendor\" \"info\"\n";
const char kHeader3[] = "# where:\n#\tservice = service_key[.enetwork_domain]\n";
const char kHeader4[] = "# Only service, domain and host are required\n";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The reader's state across lines.
struct Reader {
  time_t now;
  bool have_expiry = false;
  ServerInfoEntry* list = nullptr;
  ServerInfoEntry* tail = nullptr;
};

// A run of non-blank characters: [*p, end).  False when there is none.
bool word(const char** p, const char* end, const char** start, size_t* len) {
  while (*p < end && is_blank(**p)) ++*p;
  *start = *p;
  while (*p < end && !is_blank(**p)) ++*p;
  *len = static_cast<size_t>(*p - *start);
  return *len != 0;
}

// Decimal digits only, up to the next blank, at most `max`.
bool number(const char* s, size_t n, unsigned long max, unsigned long* out) {
  unsigned long v = 0;
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned long>(s[i] - '0');
    if (v > max) return false;
  }
  *out = v;
  return true;
}

// A quoted string at *p: 0 with a heap copy (null for ""), 1 when malformed,
// or 90.
int quoted(const char** p, const char* end, char** out) {
  *out = nullptr;
  while (*p < end && is_blank(**p)) ++*p;
  if (*p == end || **p != '"') return 1;
  const char* s = ++*p;
  // Find the closing quote; \" and \\ stand for the character.
  const char* q = s;
  size_t n = 0;
  while (q < end && *q != '"') {
    if (*q == '\\' && q + 1 < end && (q[1] == '"' || q[1] == '\\')) ++q;
    ++q;
    ++n;
  }
  if (q == end) return 1;
  *p = q + 1;
  if (n == 0) return 0;
  char* copy = static_cast<char*>(ldap_int_malloc(n + 1));
  if (copy == nullptr) return LDAP_NO_MEMORY;
  size_t o = 0;
  for (const char* c = s; c < q; ++c) {
    if (*c == '\\' && c + 1 < q && (c[1] == '"' || c[1] == '\\')) ++c;
    copy[o++] = *c;
  }
  copy[o] = '\0';
  *out = copy;
  return 0;
}

// One server line.  0, 90, or 1 when invalid.
int server_line(const char* p, const char* end, ServerInfoEntry** out) {
  ServerInfoEntry* e = ldap_dns_new_entry();
  if (e == nullptr) return LDAP_NO_MEMORY;
  e->port = 389;
  *out = e;
  char** words[] = {&e->service, &e->domain, &e->host};
  for (char** field : words) {
    const char* s;
    size_t n;
    if (!word(&p, end, &s, &n)) return 1;
    if ((*field = ldap_int_strndup(s, n)) == nullptr) return LDAP_NO_MEMORY;
  }
  struct {
    unsigned long max;
    void* field;
    bool is_short;
  } numbers[] = {{0xFFFF, &e->priority, true},
                 {0xFFFF, &e->weight, true},
                 {0xFFFF, &e->port, true},
                 {0x7FFFFFFF, &e->replica, false},
                 {0x7FFFFFFF, &e->sec_flag, false}};
  for (auto& f : numbers) {
    const char* s;
    size_t n;
    if (!word(&p, end, &s, &n)) return 0;  // optional fields end the line
    unsigned long v = 0;
    if (!number(s, n, f.max, &v)) return 1;
    if (f.is_short)
      *static_cast<unsigned short*>(f.field) = static_cast<unsigned short>(v);
    else
      *static_cast<int*>(f.field) = static_cast<int>(v);
  }
  char** strings[] = {&e->suffix, &e->vendor, &e->info};
  for (char** field : strings) {
    while (p < end && is_blank(*p)) ++p;
    if (p == end) return 0;
    int rc = quoted(&p, end, field);
    if (rc != 0) return rc;
  }
  return 0;
}

// Traces an invalid line as it was read, with its end of line.
void trace_invalid_line(const char* line, size_t n) {
  char shown[kLineBuffer + 1];
  memcpy(shown, line, n);
  shown[n] = '\n';
  shown[n + 1] = '\0';
  LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: invalid line in configuration file: %s", shown);
}

// Handles one line (without its end of line).  0, 90 or 137.
int reader_line(Reader* r, const char* line, size_t n) {
  if (n > kMaxLine) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: Invalid configuration file: line is too long\n");
    return LDAP_DNS_CONF_FILE_ERROR;
  }
  const char* p = line;
  const char* end = line + n;
  // A NUL byte is no text: it would cut a value short unseen.
  bool nul = memchr(line, '\0', n) != nullptr;
  while (p < end && (is_blank(*p) || *p == '\r')) ++p;
  const char* last = end;
  while (last > p && (last[-1] == '\r' || is_blank(last[-1]))) --last;
  if (!nul && (p == last || *p == '#')) return 0;
  if (nul) {
    trace_invalid_line(line, n);
    return LDAP_DNS_CONF_FILE_ERROR;
  }
  if (!r->have_expiry) {
    r->have_expiry = true;
    const char* s = p;
    unsigned long long expiry = 0;
    while (s < last && *s >= '0' && *s <= '9') {
      unsigned d = static_cast<unsigned>(*s - '0');
      expiry = expiry > (~0ULL - d) / 10 ? ~0ULL : expiry * 10 + d;  // saturates
      ++s;
    }
    if (s == p) {
      trace_invalid_line(line, n);
      return LDAP_DNS_CONF_FILE_ERROR;
    }
    if (expiry != 0 && r->now >= 0 && expiry < static_cast<unsigned long long>(r->now)) {
      LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: configuration file has expired\n");
      return LDAP_DNS_CONF_FILE_ERROR;
    }
    return 0;
  }
  ServerInfoEntry* e = nullptr;
  int rc = server_line(p, last, &e);
  if (rc != 0) {
    ldap_dns_free_entries(e);
    if (rc == LDAP_NO_MEMORY) return rc;
    trace_invalid_line(line, n);
    return LDAP_DNS_CONF_FILE_ERROR;
  }
  if (r->tail == nullptr) {
    r->list = e;
  } else {
    r->tail->next = e;
    e->previous = r->tail;
  }
  r->tail = e;
  return 0;
}

// Creates the directory of `path` and its missing parents (0755).  0 or an
// errno.
int make_parent_dirs(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr || slash == path) return 0;
  size_t n = static_cast<size_t>(slash - path);
  char* dir = ldap_int_strndup(path, n);
  if (dir == nullptr) return ENOMEM;
  int rc = 0;
  if (mkdir(dir, 0755) != 0) {
    if (errno == ENOENT) {
      rc = make_parent_dirs(dir);
      if (rc == 0 && mkdir(dir, 0755) != 0 && errno != EEXIST) rc = errno;
    } else if (errno != EEXIST) {
      rc = errno;
    }
  }
  free(dir);
  return rc;
}

// One server line as it will be written, in a buffer of the reader's size:
// a line that does not fit is left out of the file, as the reader would
// refuse the whole file for it.
struct Line {
  char text[kLineBuffer];
  size_t n = 0;
  bool too_long = false;
  void put(char c) {
    if (n < kMaxLine) {
      text[n++] = c;
    } else {
      too_long = true;
    }
  }
  void put(const char* s) {
    while (*s != '\0') put(*s++);
  }
};

// A quoted string: "" for none, quotes and backslashes escaped.  Line ends
// and other control characters would break the line: written as blanks.
void put_quoted(Line* line, const char* s) {
  line->put(" \"");
  for (; s != nullptr && *s != '\0'; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') line->put('\\');
    line->put(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
  }
  line->put('"');
}

// Words of a line cannot hold blanks or line ends: those become '_'.
void put_word(Line* line, const char* s) {
  if (s == nullptr || *s == '\0') {
    line->put('-');
    return;
  }
  for (; *s != '\0'; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    line->put(c <= 0x20 || c == 0x7f ? '_' : static_cast<char>(c));
  }
}

}  // namespace

int ldap_server_cache_parse(const char* data, size_t len, time_t now, ServerInfoEntry** list) {
  Reader r;
  r.now = now;
  *list = nullptr;
  size_t pos = 0;
  while (pos < len) {
    const char* nl = static_cast<const char*>(memchr(data + pos, '\n', len - pos));
    size_t n = nl != nullptr ? static_cast<size_t>(nl - (data + pos)) : len - pos;
    int rc = reader_line(&r, data + pos, n);
    if (rc != 0) {
      ldap_dns_free_entries(r.list);
      return rc;
    }
    pos += n + (nl != nullptr ? 1 : 0);
  }
  *list = r.list;
  return 0;
}

int ldap_server_cache_read(const char* file, ServerInfoEntry** list) {
  *list = nullptr;
  const char* path = file != nullptr ? file : LDAP_SERVER_CACHE_FILE;
  FILE* f = fopen(path, "re");
  if (f == nullptr) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: Error opening configuration file %s: rc = %d\n", path,
               errno);
    return LDAP_DNS_CONF_FILE_ERROR;
  }
  Reader r;
  r.now = time(nullptr);
  // Line by line into a buffer of kLineBuffer bytes, counting what was read
  // so that a NUL byte inside a line is seen.
  char buf[kLineBuffer];
  int rc = 0;
  for (;;) {
    size_t n = 0;
    int c = EOF;
    bool too_long = false;
    while ((c = getc_unlocked(f)) != EOF && c != '\n') {
      if (n < sizeof buf - 1) {
        buf[n++] = static_cast<char>(c);
      } else {
        too_long = true;
      }
    }
    if (c == EOF && n == 0 && !too_long) break;
    if (too_long || n > kMaxLine) {
      LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: Invalid configuration file: line is too long\n");
      rc = LDAP_DNS_CONF_FILE_ERROR;
      break;
    }
    if ((rc = reader_line(&r, buf, n)) != 0 || c == EOF) break;
  }
  if (rc == 0 && ferror(f)) rc = LDAP_DNS_CONF_FILE_ERROR;
  fclose(f);
  if (rc != 0) {
    ldap_dns_free_entries(r.list);
    return rc;
  }
  *list = r.list;
  return 0;
}

extern "C" LDAP_API int ldap_server_cache_save(const char* file, unsigned long ttl,
                                               ServerInfoEntry* list) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_server_cache_save(%s, %lu, %p)\n",
             file != nullptr ? file : "NULL", ttl, (void*)list);
  const char* path = file != nullptr ? file : LDAP_SERVER_CACHE_FILE;
  int err = make_parent_dirs(path);
  if (err != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: Error creating configuration file path %s: rc = %d\n",
               path, err);
    return LDAP_LOCAL_ERROR;
  }
  // A new file beside the target, renamed over it once complete: readers see
  // the old file or the whole new one, never a part.
  size_t n = strlen(path);
  char* tmp = static_cast<char*>(ldap_int_malloc(n + 32));
  if (tmp == nullptr) return LDAP_LOCAL_ERROR;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 16; ++tries) {
    unsigned long long r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
      r = static_cast<unsigned long long>(getpid()) * 1000003ULL + static_cast<unsigned>(tries) +
          static_cast<unsigned long long>(time(nullptr));
    snprintf(tmp, n + 32, "%s.%016llx", path, r);
    fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: Error opening configuration file %s: rc = %d\n", path,
               errno);
    free(tmp);
    return LDAP_LOCAL_ERROR;
  }
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    close(fd);
    unlink(tmp);
    free(tmp);
    return LDAP_LOCAL_ERROR;
  }
  unsigned long expiry = ttl != 0 ? static_cast<unsigned long>(time(nullptr)) + ttl : 0;
  fprintf(f, kHeader1, expiry);
  fputs(kHeader2, f);
  fputs(kHeader3, f);
  fputs(kHeader4, f);
  for (const ServerInfoEntry* e = list; e != nullptr; e = e->next) {
    Line line;
    put_word(&line, e->service);
    line.put(' ');
    put_word(&line, e->domain);
    line.put(' ');
    put_word(&line, e->host);
    char numbers[80];
    snprintf(numbers, sizeof numbers, " %d %d %d %d %d", e->priority, e->weight, e->port,
             e->replica, e->sec_flag);
    line.put(numbers);
    put_quoted(&line, e->suffix);
    put_quoted(&line, e->vendor);
    put_quoted(&line, e->info);
    if (line.too_long) {
      LDAP_TRACE(LDAP_TRC_ERROR,
                 "ldapdns: server %s left out of configuration file %s: line is too long\n",
                 e->host != nullptr ? e->host : "NONE", path);
      continue;
    }
    line.text[line.n++] = '\n';  // the buffer has room for it past kMaxLine
    fwrite(line.text, 1, line.n, f);
  }
  bool ok = fflush(f) == 0 && !ferror(f) && fsync(fd) == 0;
  err = errno;
  ok = fclose(f) == 0 && ok;
  if (ok && rename(tmp, path) != 0) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    unlink(tmp);
    LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: Error opening configuration file %s: rc = %d\n", path,
               err);
  }
  free(tmp);
  return ok ? 0 : LDAP_LOCAL_ERROR;
}
