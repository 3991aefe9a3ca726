// Opening converters: canonical names, the aliases file, finding and
// checking table files, the built-ins and the process defaults; and the two
// whole-text conversion calls.
#include "src/libraries/libiconv/ucv.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/libiconv/ucv-format.h"

using namespace ucvfmt;

namespace {

// Longest path tried for an aliases or table file.
constexpr size_t kMaxPath = 255;
// Files of one directory read while following links.
constexpr int kMaxLinkFiles = 5;
// Longest link target.
constexpr size_t kMaxLinkName = 32;
// Larger files are not read: the biggest generated table is well below.
constexpr off_t kMaxTableSize = 16 * 1024 * 1024;
// Longest line of the aliases file.
constexpr size_t kMaxAliasLine = 127;

// Both built-ins live in static storage and have no table. ucv_open returns the address of this
// record for every name that becomes "UTF8", so its users share one substitution count and one
// pair of shift states.
UcvConverter g_utf8 = {nullptr, UCV_KIND_UTF8, "UTF8", 0, 0, 0, 0, 0, {0}, 0, 0, 0};
UcvConverter g_copy = {nullptr, UCV_KIND_COPY, "OS", 0, 0, 0, 0, 0, {0}, 0, 0, 0};

pthread_once_t g_defaults_once = PTHREAD_ONCE_INIT;
// link_target reads this flag because a table opened inside the once routine may be a link file.
// Converting the link through the default converter there would enter pthread_once again from its
// own routine and hang.
std::atomic<bool> g_defaults_ready{false};  // set at the end of the once routine
// Never null: it starts as the byte copy, init_defaults_once replaces it only with an opened
// converter, and ucv_close puts the byte copy back.
UcvConverter* g_default = &g_copy;
UcvConverter* g_os = &g_copy;

// Built-ins are told apart by address, not by kind, because what matters to ucv_close is that they
// must not be freed.
bool is_builtin(const UcvConverter* cv) { return cv == &g_utf8 || cv == &g_copy; }

// The value of `name` as a string, or empty.
struct Env {
  // Heap copy owned by this object and freed in the destructor. Copying is deleted because two
  // objects would free the same string.
  char* value;
  explicit Env(const char* name) : value(ldap_getenv(name)) {}
  ~Env() { std::free(value); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  // A variable set to the empty string counts as unset.
  bool set() const { return value != nullptr && value[0] != '\0'; }
  size_t len() const { return value != nullptr ? std::strlen(value) : 0; }
};

// Copies at most size - 1 bytes and always terminates. `size` must be at least 1, since size - 1
// would wrap at 0, and the two buffers must not overlap. A 130-character name put into 128 bytes
// keeps its first 127.
void copy_cut(char* out, size_t size, const char* s) {
  size_t n = std::strlen(s);
  if (n >= size) n = size - 1;
  std::memcpy(out, s, n);
  out[n] = '\0';
}

// out = a + b, when it fits in kMaxPath bytes (the callers check first).
bool join(char (&out)[kMaxPath + 1], const char* a, const char* b) {
  size_t na = std::strlen(a), nb = std::strlen(b);
  if (na + nb > kMaxPath) return false;
  std::memcpy(out, a, na);
  std::memcpy(out + na, b, nb + 1);
  return true;
}

// Tries $TISDIR/codeset, then $TISDIR, then the current directory; the first file that opens is
// used alone, with no merging. The caller closes it.
FILE* open_aliases() {
  Env tis("TISDIR");
  char path[kMaxPath + 1];
  // 17 is the 16 characters of the suffix plus the terminator, so a TISDIR of up to 237 characters
  // passes. One of 238 to 245 skips this step but still fits the shorter suffix below.
  if (tis.set() && tis.len() + 17 < kMaxPath) {
    if (join(path, tis.value, "/codeset/aliases")) {
      if (FILE* f = std::fopen(path, "re")) return f;
    }
  }
  if (tis.set() && tis.len() + 9 < kMaxPath) {
    if (join(path, tis.value, "/aliases")) {
      if (FILE* f = std::fopen(path, "re")) return f;
    }
  }
  return std::fopen("aliases", "re");
}

// Replaces `name` by its target in the aliases file, cut to `size`.
void apply_aliases(char* name, size_t size) {
  FILE* f = open_aliases();
  // Without an aliases file the name simply stays as it is.
  if (f == nullptr) return;
  char line[kMaxAliasLine + 2];
  bool continuation = false;  // inside a line longer than the limit
  while (std::fgets(line, sizeof line, f) != nullptr) {
    size_t n = std::strlen(line);
    // fgets returns a line over the limit in pieces. Of a 200-character line the first 128
    // characters are parsed; the rest arrives with `continuation` set and is skipped, so its words
    // cannot pass for an alias of their own. A last line lacking its newline is not taken for an
    // unfinished one.
    bool whole = n > 0 && line[n - 1] == '\n';
    bool skip = continuation;
    continuation = !whole && !std::feof(f);
    if (skip || line[0] == '#') continue;
    char* save = nullptr;
    const char* alias = strtok_r(line, " \t\r\n", &save);
    const char* target = alias != nullptr ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
    if (target == nullptr) continue;
    // The comparison is exact, and canonical_tail passes upper-case letters and digits only. An
    // alias written "ISO88591" can match, while "iso88591" or "ISO-8859-1" cannot.
    if (std::strcmp(alias, name) == 0) {
      // The first match wins, and its target is neither looked up again nor filtered, so it must
      // already be spelled like the table file.
      copy_cut(name, size, target);
      break;
    }
  }
  std::fclose(f);
}

// The code set of the current locale, upper case.
void locale_codeset_name(char* out, size_t size) {
  const char* cs = nl_langinfo(CODESET);
  if (cs == nullptr || cs[0] == '\0') cs = "ISO88591";
  // Copied before the case change, because the string from nl_langinfo belongs to the C library
  // and must not be modified.
  copy_cut(out, size, cs);
  for (char* p = out; *p != '\0'; ++p) {
    *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
}

// The code set of the environment's locale.  The process locale is put back
// afterwards: a locale the application chose (ldap_set_locale) must not be
// replaced behind its back by asking for a name.
void os_codeset_name(char* out, size_t size) {
  const char* now = setlocale(LC_ALL, nullptr);
  // The string setlocale returns may be overwritten by the next setlocale call, so it is
  // duplicated before the locale is switched.
  char* saved = now != nullptr ? strdup(now) : nullptr;
  setlocale(LC_ALL, "");
  locale_codeset_name(out, size);
  if (saved != nullptr) {
    setlocale(LC_ALL, saved);
    std::free(saved);
  }
}

// Steps 3 to 5 of the canonical form, over an upper-case name.
void canonical_tail(const char* upper, char* out, size_t size) {
  const char* s = upper;
  // The prefix goes once and before the filter: "ZOTISO-8859-1" becomes "ISO88591". The test is
  // case-sensitive, which is why callers convert to upper case first.
  if (std::strncmp(s, "ZOT", 3) == 0) s += 3;
  size_t k = 0;
  char kept[UCV_MAX_NAME + 1];
  for (; *s != '\0' && k < UCV_MAX_NAME; ++s) {
    if (std::isalnum(static_cast<unsigned char>(*s))) kept[k++] = *s;
  }
  kept[k] = '\0';
  // Aliases work on the full-size buffer and the cut to the caller's size comes last, so a small
  // `out` cannot change which alias matches.
  apply_aliases(kept, sizeof kept);
  copy_cut(out, size, kept);
}

// Reads a regular file whole; null when it cannot be opened, is not a
// regular file or too large, or a read falls short.
unsigned char* read_file(const char* path, size_t* size, bool* opened) {
  *opened = false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  *opened = true;
  struct stat st;
  unsigned char* buf = nullptr;
  // The check is made on the open descriptor, so it concerns the very file that is read. It also
  // stops directories: a name such as "---" has an empty canonical form, which makes the path the
  // directory itself, and that opens for reading.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxTableSize) {
    size_t n = static_cast<size_t>(st.st_size);
    // An empty file still gets one byte, so that its buffer is not null and cannot be mistaken for
    // a failure.
    buf = static_cast<unsigned char*>(ldap_int_malloc(n == 0 ? 1 : n));
    size_t got = 0;
    while (buf != nullptr && got < n) {
      ssize_t r = read(fd, buf + got, n - got);
      // read may deliver less than asked, hence the loop. An error, or an end of file before the
      // size fstat reported, discards the whole buffer rather than returning a partial table.
      if (r <= 0) {
        std::free(buf);
        buf = nullptr;
        break;
      }
      got += static_cast<size_t>(r);
    }
    *size = n;
  } else {
    LDAP_TRACE(LDAP_TRC_XLATE, "ucv: %s is not a readable table file\n", path);
  }
  close(fd);
  return buf;
}

// The size is tested first so that memcmp stays inside the buffer. Whatever fails this test is
// treated by find_in_dir as a link file.
bool has_signature(const unsigned char* t, size_t size) {
  return size >= kFixedSize && std::memcmp(t + kSignature, "ucv", 3) == 0;
}

// The name a link file names: its bytes through the default converter,
// blanks and control characters removed.
bool link_target(const unsigned char* data, size_t size, char* out) {
  char conv[kMaxLinkName + 1];
  long n;
  if (g_defaults_ready) {
    n = ucv_from_utf8(nullptr, reinterpret_cast<const char*>(data), static_cast<long>(size), conv,
                      kMaxLinkName);
  } else {  // the defaults are being set up: bytes as they are
    n = static_cast<long>(size < kMaxLinkName ? size : kMaxLinkName);
    std::memcpy(conv, data, static_cast<size_t>(n));
  }
  size_t k = 0;
  for (long i = 0; i < n; ++i) {
    unsigned char ch = static_cast<unsigned char>(conv[i]);
    // Dropping these bytes removes the line end of a hand-written link: "SJIS\n" gives "SJIS". At
    // most kMaxLinkName bytes come in, so `out` needs that many plus the terminator.
    if (ch <= ' ' || ch == 0x7F) continue;
    out[k++] = static_cast<char>(ch);
  }
  out[k] = '\0';
  return k != 0;
}

// Looks for `name` in directory `dir` ("" for the current one), following
// up to kMaxLinkFiles files.  Returns the table image or null.
unsigned char* find_in_dir(const char* dir, const char* name, size_t* size) {
  char current[kMaxLinkName + UCV_MAX_NAME + 1];
  copy_cut(current, sizeof current, name);
  // The limit counts files read, the table included, so at most four links can precede it. It also
  // ends a cycle, such as a link that names itself.
  for (int i = 0; i < kMaxLinkFiles; ++i) {
    char path[kMaxPath + 1];
    if (!join(path, dir, current)) return nullptr;
    bool opened;
    size_t n = 0;
    unsigned char* data = read_file(path, &n, &opened);
    // A missing file, even at the end of a link, ends the search in this directory only;
    // find_table then goes on to the next one with the original name.
    if (data == nullptr) return nullptr;
    if (has_signature(data, n)) {
      *size = n;
      return data;
    }
    char next[kMaxLinkName + 1];
    bool ok = link_target(data, n, next);
    std::free(data);
    // A link names a file of the same directory, never a path.
    if (!ok || std::strchr(next, '/') != nullptr || std::strchr(next, '\\') != nullptr) {
      LDAP_TRACE(LDAP_TRC_XLATE, "ucv: link file %s names no file of its folder\n", path);
      return nullptr;
    }
    copy_cut(current, sizeof current, next);
  }
  LDAP_TRACE(LDAP_TRC_XLATE, "ucv: more than %d link files for %s in %s\n", kMaxLinkFiles, name,
             dir[0] != '\0' ? dir : "./");
  return nullptr;
}

// Searches $TISDIR/codeset, $TISDIR, $BINDIR/../generic/codeset and the current directory, in that
// order. The caller owns the returned image. A name that is a path is also appended to each
// directory first and is tried as written only in the last step.
unsigned char* find_table(const char* name, size_t* size) {
  char dir[kMaxPath + 1];
  {
    Env tis("TISDIR");
    // These length guards cover the directory prefix and its terminator only; find_in_dir checks
    // again once the file name is added.
    if (tis.set() && tis.len() + 10 < kMaxPath) {
      if (join(dir, tis.value, "/codeset/")) {
        if (unsigned char* t = find_in_dir(dir, name, size)) return t;
      }
    }
    if (tis.set() && tis.len() + 2 < kMaxPath) {
      if (join(dir, tis.value, "/")) {
        if (unsigned char* t = find_in_dir(dir, name, size)) return t;
      }
    }
  }
  {
    Env bin("BINDIR");
    if (bin.set() && bin.len() + 21 < kMaxPath) {
      if (join(dir, bin.value, "/../generic/codeset/")) {
        if (unsigned char* t = find_in_dir(dir, name, size)) return t;
      }
    }
  }
  return find_in_dir("", name, size);
}

// The variant field takes precedence over the kind field. Reads inside the fixed part, so the
// image must hold at least kFixedSize bytes.
int kind_of(const unsigned char* t) {
  if (get16(t + kVariant) == kVariantEbcdic) return UCV_KIND_EBCDIC;
  return get16(t + kKind);
}

// Compares without adding, so huge offsets cannot wrap. With size 2000, offset 1900 and length
// 256, only 100 bytes remain and the result is false.
bool fits(uint64_t off, uint64_t len, size_t size) { return off <= size && len <= size - off; }

// The checks of ucv_check_table; a string naming the first fault, or null.
const char* table_fault(const unsigned char* t, size_t size, int kind) {
  if (size < kFixedSize) return "shorter than the fixed part";
  if (std::memcmp(t + kSignature, "ucv", 3) != 0) return "no signature";
  bool single = kind == UCV_KIND_SBCS || kind == UCV_KIND_EBCDIC;
  bool multi = kind == UCV_KIND_DBCS || kind == UCV_KIND_MBCS || kind == UCV_KIND_GB18030 ||
               kind == UCV_KIND_EBCDIC_SOSI;
  if (!single && !multi) return nullptr;  // byte copy: nothing is read
  const unsigned char* d = t + kDirectory;
  uint32_t width = single ? 1 : 4;
  if (multi && get32(d + 4 * kDirFromWidth) != 4) return "from-UTF-8 entries are not 4 bytes";
  uint32_t pages = get32(t + kPagesOffset);
  for (int hb = 0; hb < 256; ++hb) {
    uint64_t idx = get16(t + kFromIndex + 2 * hb);
    // Index entries count 4-byte units from the pages offset. With pages at 1760, index 64 starts
    // at 1760 + 4 * 64 = 2016, and a page of 1-byte entries ends at 2272. All 256 high bytes are
    // checked, so each index entry must name a page inside the image.
    if (!fits(static_cast<uint64_t>(pages) + kIndexUnit * idx, 256ull * width, size)) {
      return "from-UTF-8 page outside the file";
    }
  }
  for (int b = 0; b < 256; ++b) {
    uint16_t v = get16(t + kToTable + 2 * b);
    if (v >= 0xD800 && v <= 0xDFFF) return "surrogate in the to-UTF-8 table";
  }
  if (single) return nullptr;

  uint32_t trie_off = get32(d + 4 * kDirTrieOffset);
  uint32_t trie_pages = get32(d + 4 * kDirTriePages);
  // Must come before the loop below, which reads every entry of these pages.
  if (!fits(trie_off, static_cast<uint64_t>(trie_pages) * kTriePageBytes, size)) {
    return "trie pages outside the file";
  }
  for (uint64_t i = 0; i < static_cast<uint64_t>(trie_pages) * 256; ++i) {
    uint32_t v = get32(t + trie_off + 4 * i);
    // The sentinels are let through first, since kBadByte lies above 0x10FFFF and would fail the
    // range test.
    if (v == kBadByte || v == kUnmapped) continue;
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return "bad value in a trie page";
  }
  if (kind == UCV_KIND_EBCDIC_SOSI) {
    uint32_t root = get32(d + 4 * kDirDbcsRoot);
    if (root == 0 || root >= trie_pages) return "double-byte root page out of range";
  } else {
    for (int b = 0x80; b < 256; ++b) {
      unsigned char cls = t[kClasses + b];
      int top = kind == UCV_KIND_MBCS ? 4 : 2;
      if (cls == kClassInvalid) continue;
      if (cls < 1 || cls > top) return "bad byte class";
      // For a lead byte the to-UTF-8 entry is a trie page number, not a code point. With 3 trie
      // pages only 0 to 2 are valid.
      if (cls >= 2 && get16(t + kToTable + 2 * b) >= trie_pages) return "lead page out of range";
    }
  }
  uint32_t supp_off = get32(d + 4 * kDirSuppOffset);
  uint32_t supp_count = get32(d + 4 * kDirSuppCount);
  if (!fits(supp_off, 8ull * supp_count, size)) return "supplementary table outside the file";
  for (uint32_t i = 0; i < supp_count; ++i) {
    uint32_t cp = get32(t + supp_off + 8ull * i);
    if (cp <= 0xFFFF || cp > 0x10FFFF) return "supplementary code point out of range";
    // Strictly ascending order is required, so a duplicate code point is refused too.
    if (i > 0 && cp <= get32(t + supp_off + 8ull * (i - 1))) return "supplementary table unsorted";
    if (get32(t + supp_off + 8ull * i + 4) == 0) return "supplementary entry without bytes";
  }
  uint32_t range_off = get32(d + 4 * kDirRangeOffset);
  uint32_t range_count = get32(d + 4 * kDirRangeCount);
  if (!fits(range_off, 12ull * range_count, size)) return "ranges outside the file";
  // Sorted by linear position; the ranges below U+10000 first, then those
  // above, which are sorted by code point as well.
  uint64_t next_linear = 0, next_cp = 0;
  bool above = false;
  for (uint32_t i = 0; i < range_count; ++i) {
    const unsigned char* r = t + range_off + 12ull * i;
    // Held in 64 bits so that the sums of two 32-bit values below cannot wrap.
    uint64_t linear = get32(r), cp = get32(r + 4), count = get32(r + 8);
    // Ranges may touch but not overlap: after linear 100 with count 50 the next may start at 150,
    // not at 149.
    if (count == 0 || linear < next_linear) return "ranges unsorted or overlapping";
    if (linear + count > kGbLinearMax || cp + count > 0x110000) return "range out of bounds";
    // True for any overlap with U+D800 to U+DFFF. A range from 0xD700 with count 0x100 ends just
    // before the surrogates and passes; one more fails.
    if (cp < 0xE000 && cp + count > 0xD800) return "range covers surrogates";
    if (cp < 0x10000 && cp + count > 0x10000) return "range crosses U+10000";
    if (cp >= 0x10000) {
      if (above && cp < next_cp) return "ranges above U+FFFF unsorted";
      above = true;
      next_cp = cp + count;
    } else if (above) {
      return "range below U+10000 after one above";
    }
    next_linear = linear + count;
  }
  return nullptr;
}

// Expects an image that passed ucv_check_table. With `shared` false the record takes over `t`, and
// ucv_close frees it. Clearing first puts both shift states and the substitution count at zero.
void fill_record(UcvConverter* cv, unsigned char* t, size_t size, bool shared) {
  std::memset(cv, 0, sizeof *cv);
  cv->table = t;
  cv->table_size = static_cast<uint32_t>(size);
  cv->kind = static_cast<uint16_t>(kind_of(t));
  std::memcpy(cv->name, t + kName, sizeof cv->name);
  // The name field of the file may lack its terminator, so the last byte is forced to zero.
  cv->name[sizeof cv->name - 1] = '\0';
  cv->shared = shared ? 1 : 0;
  cv->marker = 1;
  cv->max_char_len = get16(t + kMaxCharLen);
  cv->from_pages = get16(t + kFromPageCount);
  std::memcpy(cv->header, t + kHeaderBytes, sizeof cv->header);
}

// Runs inside pthread_once, so nothing called from here may resolve a null converter. Each default
// falls back from the wanted name to a fixed table name and finally to the byte copy already in
// place.
void init_defaults_once() {
  char name[UCV_MAX_NAME + 1];
  {
    Env tis("TIS_CODESET");
    ucv_canonical_name(tis.set() ? tis.value : "OS", name, sizeof name);
  }
  UcvConverter* cv = ucv_open(name);
  if (cv == nullptr) cv = ucv_open("DEFAULT");
  if (cv != nullptr) g_default = cv;
  ucv_canonical_name("OS", name, sizeof name);
  // Opened separately even when both names agree, so the two defaults have their own shift states,
  // except when both are the built-in UTF-8 record.
  cv = ucv_open(name);
  if (cv == nullptr) cv = ucv_open("OSDEFAULT");
  if (cv != nullptr) g_os = cv;
  // Set last, so that a thread that sees the flag also sees both pointers in their final state.
  g_defaults_ready = true;
}

// Shared by both whole-text calls.
long convert_whole(UcvConverter* cv, int direction, const char* in, long in_len, char* out,
                   long room) {
  cv = ucv_resolve(cv);
  if (room <= 0 || out == nullptr) return 0;
  bool terminated = in_len < 0;
  if (in == nullptr) in_len = 0;
  if (terminated) in_len = in != nullptr ? static_cast<long>(std::strlen(in)) : 0;
  // A terminated input reserves one byte for the terminator: room 10 leaves 9 for text, and room 1
  // yields just the terminator.
  long usable = terminated ? room - 1 : room;
  if (direction == UCV_TO_UTF8) {
    cv->to_state = 0;
  } else {
    cv->from_state = 0;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
  unsigned char* o = reinterpret_cast<unsigned char*>(out);
  if (in_len > 0) {
    ucv_convert(cv, direction, &p, p + in_len, &o, o + usable, 1);
  } else if (direction == UCV_FROM_UTF8) {
    // Empty input still gets a final call in this direction, because that is where a stateful code
    // set returns to its initial shift state.
    ucv_convert(cv, direction, &p, p, &o, o + usable, 1);
  }
  if (terminated) *o++ = '\0';
  // The count includes the terminator when one was written: "abc" with length -1 through the byte
  // copy and enough room returns 4.
  return static_cast<long>(o - reinterpret_cast<unsigned char*>(out));
}

}  // namespace

extern "C" {

UcvConverter* ucv_resolve(UcvConverter* cv) {
  if (cv != nullptr) return cv;
  ucv_init_defaults();
  return g_default;
}

// Concurrent callers wait until the one run has finished; later calls return at once.
void ucv_init_defaults(void) { pthread_once(&g_defaults_once, init_defaults_once); }

int ucv_canonical_name(const char* name, char* out, size_t size) {
  if (size == 0 || out == nullptr) return 1;
  char work[UCV_MAX_NAME + 1];
  copy_cut(work, sizeof work, name != nullptr ? name : "");
  for (char* p = work; *p != '\0'; ++p) {
    *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  // Tested after the case change, so "os" works too, but before the aliases, so an alias whose
  // target is "OS" does not lead to the locale.
  if (std::strcmp(work, "DOS") == 0 || std::strcmp(work, "WIN") == 0 ||
      std::strcmp(work, "OS") == 0) {
    os_codeset_name(work, sizeof work);
  }
  canonical_tail(work, out, size);
  return 0;
}

int ucv_os_codeset(char* out, size_t size) { return ucv_canonical_name("OS", out, size); }

// Unlike ucv_os_codeset, this never switches the process locale; it only reads the one in force.
int ucv_locale_codeset(char* out, size_t size) {
  if (size == 0 || out == nullptr) return 1;
  char work[UCV_MAX_NAME + 1];
  locale_codeset_name(work, sizeof work);
  canonical_tail(work, out, size);
  return 0;
}

int ucv_check_table(const unsigned char* table, size_t size, int kind, const char** why) {
  const char* fault = table == nullptr ? "no table" : table_fault(table, size, kind);
  if (why != nullptr) *why = fault;
  return fault != nullptr;
}

UcvConverter* ucv_open_image(const unsigned char* table, size_t size) {
  const char* why;
  // Checked here as well because kind_of reads the header before ucv_check_table gets to test the
  // size.
  if (table == nullptr || size < kFixedSize) return nullptr;
  if (ucv_check_table(table, size, kind_of(table), &why) != 0) return nullptr;
  auto* cv = static_cast<UcvConverter*>(ldap_int_calloc(1, sizeof(UcvConverter)));
  if (cv == nullptr) return nullptr;
  fill_record(cv, const_cast<unsigned char*>(table), size, true);
  return cv;
}

UcvConverter* ucv_open(const char* name) {
  if (name == nullptr) return nullptr;
  char canon[UCV_MAX_NAME + 1];
  if (std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr) {
    copy_cut(canon, sizeof canon, name);
  } else {
    ucv_canonical_name(name, canon, sizeof canon);
    // Compared after the aliases, so "utf-8" and any alias of UTF8 end here and no table file is
    // searched for.
    if (std::strcmp(canon, "UTF8") == 0) return &g_utf8;
  }
  auto* cv = static_cast<UcvConverter*>(ldap_int_calloc(1, sizeof(UcvConverter)));
  if (cv == nullptr) return nullptr;
  size_t size = 0;
  unsigned char* t = find_table(canon, &size);
  if (t == nullptr) {
    std::free(cv);
    return nullptr;
  }
  const char* why;
  if (size > 0xFFFFFFFFu || ucv_check_table(t, size, kind_of(t), &why) != 0) {
    LDAP_TRACE(LDAP_TRC_XLATE, "ucv: table %s not loaded: %s\n", canon,
               size > 0xFFFFFFFFu ? "too large" : why);
    std::free(t);
    std::free(cv);
    return nullptr;
  }
  fill_record(cv, t, size, false);
  return cv;
}

void ucv_close(UcvConverter* cv) {
  if (cv == nullptr || is_builtin(cv)) return;
  // A closed default must not stay reachable through ucv_resolve. The set-up does not run again,
  // so null then means byte copy for the rest of the process.
  if (cv == g_default) g_default = &g_copy;
  if (cv == g_os) g_os = &g_copy;
  if (!cv->shared) std::free(cv->table);
  std::free(cv);
}

long ucv_to_utf8(UcvConverter* cv, const char* in, long in_len, char* out, long room) {
  return convert_whole(cv, UCV_TO_UTF8, in, in_len, out, room);
}

long ucv_from_utf8(UcvConverter* cv, const char* in, long in_len, char* out, long room) {
  return convert_whole(cv, UCV_FROM_UTF8, in, in_len, out, room);
}

}  // extern "C"
