// Code-page translation: which code page is local, one open converter per
// direction, and the translation of strings between the local code page,
// UTF-8 and UTF-16 units.  The byte work is done by the converters of
// libiconv; everything here is process-wide.
//
// Locks: the translation lock (recursive) is held for a whole translation
// and for every change of the locale, the code page name and the reset
// flags; the locale lock, always taken after it, serialises setlocale and
// the code-set query.  The environment lock of ldapenv.cc is taken last.
#include "src/libraries/libcodepage/charset.h"

#include <errno.h>
#include <locale.h>
#include <pthread.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/libenv/thread_annotations.h"
#include "src/libraries/libiconv/ucv.h"
#include "src/libraries/liblber/xlate.h"

namespace {

constexpr int kSuccess = 0;
// Bytes handed to a converter at a time.
constexpr unsigned long kChunk = 2000;
// Longest operating-system code set name asked for.
constexpr size_t kCodesetRoom = 33;
constexpr const char kLocPath[] = "/usr/lib/locale";
constexpr const char kDefaultCodeset[] = "ISO8859-1";

// One open translation direction. The handle owns both name strings and the converter, and
// free_handle releases them together. A null converter is valid and stands for the process
// default, which xlate_convert_chunks looks up at each use.
struct XlateHandle {
  char* source;
  char* target;
  UcvConverter* converter;
  int direction;  // UcvDirection
};

// The values index g_slots. In Unicode mode the translators between local and UTF-8 use the two
// Unicode slots instead of their own.
enum Slot { kLocalToUtf8 = 0, kUtf8ToLocal = 1, kLocalToUnicode = 2, kUnicodeToLocal = 3 };

pthread_once_t g_once = PTHREAD_ONCE_INIT;
ldap_mutex_t g_xlate_lock;
// A default mutex, not a recursive one: a thread that holds it must not call anything that takes
// it again.
ldap_mutex_t g_locale_lock = PTHREAD_MUTEX_INITIALIZER;

// All guarded by g_xlate_lock.
char* g_locale = nullptr;    // what setlocale returned last
// Null means not known yet; set_codepage_locked then derives it from the locale or the operating
// system.
char* g_codepage = nullptr;  // the local code page name
// A null slot is either not opened yet or needs no conversion because both names are equal; the
// bytes are then copied as they are.
XlateHandle* g_slots[4] = {};
// Raised together by set_codepage_locked. xlate_prepare lowers one at a time, when the translator
// it belongs to next runs and reopens its handle.
int g_reset[4] = {};

void init_locks() {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&g_xlate_lock, &a);
  pthread_mutexattr_destroy(&a);
}

// The translation lock, made (recursive) on first use.
ldap_mutex_t* xlate_lock() {
  pthread_once(&g_once, init_locks);
  return &g_xlate_lock;
}

// The copy belongs to the caller, who releases it with std::free. s must not be null; a null
// result means no memory.
char* dup(const char* s) {
  size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(ldap_int_malloc(n));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

// Has to run before setlocale, which looks for locale data in the directories LOCPATH names.
int ensure_locpath() { return ldap_change_env_var(LDAP_ENV_PREPEND, "LOCPATH", ':', kLocPath); }

// The current character-type locale, for traces.
const char* ctype_locale() {
  // A null locale only asks and changes nothing. The returned string belongs to the C library and
  // a later setlocale may overwrite it, so it is used at once and not kept.
  const char* l = setlocale(LC_CTYPE, nullptr);
  return l != nullptr ? l : "";
}

bool env_is(const char* name, bool (*test)(const char*)) {
  // The value is a heap copy that is released here. An unset variable counts as false without
  // running the test.
  char* v = ldap_getenv(name);
  bool r = v != nullptr && test(v);
  std::free(v);
  return r;
}

bool backslash_on(const char* v) {
  // Only these two spellings count; "Yes" or "1" leave the feature off.
  return std::strcmp(v, "YES") == 0 || std::strcmp(v, "yes") == 0;
}
// Only the first letter is looked at, so "y", "Yes" and "YES" all turn it on; an empty value
// leaves it off.
bool unicode_on(const char* v) { return v[0] == 'y' || v[0] == 'Y'; }

// The name without a modifier ("SJIS@path=yes" is "SJIS").
bool base_equals(const char* name, const char* fixed) {
  // The lengths must agree as well, or a mere prefix would match. "UTF-8@path=yes" is compared
  // over 5 characters and equals "UTF-8". xlate_prepare may add such a modifier to a target, so
  // xlate_open cannot compare whole names.
  size_t n = std::strcspn(name, "@");
  return std::strlen(fixed) == n && strncasecmp(name, fixed, n) == 0;
}

void free_handle(XlateHandle* h) {
  // Null is accepted, and so is a handle without its strings: xlate_open passes either when memory
  // runs out.
  if (h == nullptr) return;
  ucv_close(h->converter);
  std::free(h->source);
  std::free(h->target);
  std::free(h);
}

int set_codepage_locked(const char* codepage);

// The caller holds the translation lock. Null is treated as "", which takes the locale from the
// environment. When setlocale refuses the name, the remembered locale, the code page and the reset
// flags stay as they were.
int set_locale_locked(const char* locale) {
  if (locale == nullptr) locale = "";
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_set_locale: locale=[%s]\n", locale);
  int rc = ensure_locpath();
  if (rc != kSuccess) return rc;
  {
    // The block must end before set_codepage_locked is called below, because that function may
    // take the same lock again.
    ldap_lock ll(&g_locale_lock);
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_set_locale: calling setlocale(LC_ALL, \"%s\")\n", locale);
    const char* got = setlocale(LC_ALL, locale);
    if (got == nullptr) {
      LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_set_locale: setlocale returned NULL, errno=%d\n",
                 errno);
      return LDAP_LOCAL_ERROR;
    }
    // setlocale's own string may change at the next call, so a copy is kept.
    char* copy = dup(got);
    if (copy == nullptr) return LDAP_NO_MEMORY;
    std::free(g_locale);
    g_locale = copy;
  }
  // A named locale drops the old code page, so that the call below derives it from the new locale.
  // With "" the name is kept, which lets a code page set before the first translation survive the
  // set-up in xlate_prepare.
  if (locale[0] != '\0' && g_codepage != nullptr) {
    std::free(g_codepage);
    g_codepage = nullptr;
  }
  return set_codepage_locked(nullptr);
}

// The caller holds the translation lock. The name is chosen in this order: a non-empty
// LDAP_CODEPAGE, a non-empty argument, the name already held, and last the code set of the locale
// or operating system. On failure the old name and the flags are left alone.
int set_codepage_locked(const char* codepage) {
  if (codepage != nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_set_iconv_codepage: codepage=%s\n", codepage);
  } else {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_set_iconv_codepage: codepage=NULL\n");
  }
  int rc = ensure_locpath();
  if (rc != kSuccess) return rc;
  char* env = ldap_getenv("LDAP_CODEPAGE");
  if (env != nullptr && env[0] != '\0') {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_set_iconv_local_codepage: using codepage=%s\n", env);
    std::free(g_codepage);
    // g_codepage takes over the heap string from ldap_getenv, so env must not be freed on this
    // path.
    g_codepage = env;
  } else {
    std::free(env);
    if (codepage != nullptr && codepage[0] != '\0') {
      // An explicit code page wins over the one of the locale, not over the
      // environment's.
      char* copy = dup(codepage);
      if (copy == nullptr) return LDAP_NO_MEMORY;
      std::free(g_codepage);
      // The copy was made before the old name was freed, so running out of memory does not lose
      // the old name.
      g_codepage = copy;
    } else if (g_codepage == nullptr) {
      char os[kCodesetRoom];
      {
        ldap_lock ll(&g_locale_lock);
        // The translation defaults have set the process locale by now (from
        // the environment, or as ldap_set_locale was asked): its code set
        // is the local one.
        int got =
            g_locale != nullptr ? ucv_locale_codeset(os, sizeof os) : ucv_os_codeset(os, sizeof os);
        if (got != 0) return LDAP_PARAM_ERROR;
      }
      char* name = ldap_get_iconv_compliant_codepage(os);
      if (name == nullptr) return LDAP_NO_MEMORY;
      // The name comes back as a new heap string, which g_codepage now owns. It may differ from
      // the system's: "ISO8859-1" is kept as "8859-1".
      g_codepage = name;
    }
  }
  // Open handles are not closed here. Each is replaced when its direction is next used, and the
  // flags are raised even if the name did not change.
  for (int& f : g_reset) f = 1;
  return kSuccess;
}

// Fills an empty slot and leaves a filled one alone, so a caller that wants another code page must
// free and clear the slot first.
int xlate_open(int slot, const char* target, const char* source) {
  if (g_slots[slot] != nullptr) return kSuccess;
  // Equal names need no converter: the slot stays null and this still counts as success. The
  // comparison is exact, so "utf-8" against "UTF-8" does open a handle.
  if (std::strcmp(target, source) == 0) return kSuccess;
  // The zeroed memory leaves the pointers null, so free_handle can take the handle back when only
  // some of the copies succeeded.
  auto* h = static_cast<XlateHandle*>(ldap_int_calloc(1, sizeof(XlateHandle)));
  if (h != nullptr) {
    h->target = dup(target);
    h->source = dup(source);
  }
  if (h == nullptr || h->target == nullptr || h->source == nullptr) {
    LDAP_TRACE(LDAP_TRC_XLATE, "iconv_open(%s,%s) failed\n", target, source);
    free_handle(h);
    return LDAP_LOCAL_ERROR;
  }
  const char* local;
  if (base_equals(target, "UTF-8")) {
    h->direction = UCV_TO_UTF8;
    local = source;
  } else if (base_equals(target, "UCS-2")) {
    h->direction = UCV_TO_UTF16BE;
    local = source;
  } else if (base_equals(source, "UCS-2")) {
    h->direction = UCV_FROM_UTF16BE;
    local = target;
  } else {
    // Neither the target is UTF-8 nor either name UCS-2, so the source is the fixed "UTF-8". For a
    // local "SJIS" this opens the SJIS converter and runs it from UTF-8.
    h->direction = UCV_FROM_UTF8;
    local = target;
  }
  // The modifier is not part of the code set's name; bytes below 0x80 are
  // always ASCII in these converters, so a backslash stays a backslash.
  char name[UCV_MAX_NAME + 1];
  size_t n = std::strcspn(local, "@");
  // A longer name is cut to fit the buffer, whose extra byte holds the terminator.
  if (n > UCV_MAX_NAME) n = UCV_MAX_NAME;
  std::memcpy(name, local, n);
  name[n] = '\0';
  h->converter = ucv_open(name);  // null: the process default converter
  // The handle is stored even with a null converter. That differs from a null slot: here the
  // default converter runs, there the bytes are copied.
  g_slots[slot] = h;
  LDAP_TRACE(LDAP_TRC_XLATE, "iconv_open(%s,%s) successful; handle = %p\n", target, source,
             static_cast<void*>(h));
  return kSuccess;
}

// Makes a slot ready for the current code page; the caller holds the translation lock. `fixed` is
// the name that is not local, and fixed_is_target tells which side it is on. When both names are
// equal the slot stays null, so the quick return below does not apply and the steps run at each
// call.
int xlate_prepare(int slot, const char* fixed, bool fixed_is_target, int* reset) {
  if (g_slots[slot] != nullptr && *reset == 0) return kSuccess;
  // First use in the process: the locale is set before anything is opened, because it decides the
  // code page unless a name was given.
  if (g_locale == nullptr) {
    if (set_locale_locked("") != kSuccess || set_codepage_locked(nullptr) != kSuccess) {
      return LDAP_LOCAL_ERROR;
    }
    LDAP_TRACE(LDAP_TRC_XLATE, "Setting xlate defaults - locale %s\tcodeset: %s\n", ctype_locale(),
               g_codepage != nullptr ? g_codepage : "");
  }
  if (g_slots[slot] == nullptr) (void)ensure_locpath();
  // reset points into g_reset, so the set-up above may just have raised it; it is read only now.
  // The old handle has to go before xlate_open, which would otherwise keep it.
  if (*reset != 0) {
    free_handle(g_slots[slot]);
    g_slots[slot] = nullptr;
  }
  if (g_codepage == nullptr && set_codepage_locked(nullptr) != kSuccess) return LDAP_LOCAL_ERROR;
  // The flag is lowered only once this copy exists. A failure before that leaves it raised and a
  // failure after it leaves the slot null, so in both cases the next call tries again.
  char* local = dup(g_codepage);
  if (local == nullptr) return LDAP_NO_MEMORY;
  *reset = 0;
  LDAP_TRACE(LDAP_TRC_XLATE, "local code page is %s\n", local);
  const char* target = fixed_is_target ? fixed : local;
  const char* source = fixed_is_target ? local : fixed;
  // Read only when a slot is being prepared; a handle that is already open does not notice a later
  // change of the variable.
  bool backslash = env_is("LDAP_BACKSLASH", backslash_on);
  char* marked = nullptr;
  if (backslash) {
    size_t n = std::strlen(target);
    // The sizeof counts the terminator, giving 10 bytes beyond the target: "SJIS" needs 14 for
    // "SJIS@path=yes". xlate_open strips the modifier before it opens a converter, but it makes
    // the target differ from the source, so equal names get a handle too.
    marked = static_cast<char*>(ldap_int_malloc(n + sizeof "@path=yes"));
    if (marked == nullptr) {
      std::free(local);
      return LDAP_NO_MEMORY;
    }
    std::memcpy(marked, target, n);
    std::memcpy(marked + n, "@path=yes", sizeof "@path=yes");
    target = marked;
  }
  int rc = xlate_open(slot, target, source);
  std::free(marked);
  std::free(local);
  return rc;
}

// Runs the handle over the input in pieces of at most kChunk bytes.  A
// character cut by a piece's end is carried into the next piece, so the
// result equals the conversion of the whole text.  Output that does not fit
// fails with LDAP_XLATE_E2BIG instead of being cut silently.
int xlate_convert_chunks(XlateHandle* h, const char* in, unsigned long in_len, char** out,
                         unsigned long* room) {
  // No handle means equal code pages. The room is checked first, so either the whole input is
  // copied or nothing is written.
  if (h == nullptr) {
    if (in_len > *room) return LDAP_XLATE_E2BIG;
    if (in_len != 0) std::memcpy(*out, in, in_len);
    *out += in_len;
    *room -= in_len;
    return kSuccess;
  }
  if (in_len == 0) return kSuccess;
  // The handle's converter may be null; this yields the one to use in its place.
  UcvConverter* cv = ucv_resolve(h->converter);
  // The handle stays open between calls, so state from the previous string must not reach this
  // one.
  ucv_reset(cv);
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  const unsigned char* end = p + in_len;
  auto* o = reinterpret_cast<unsigned char*>(*out);
  unsigned char* o_end = o + *room;
  int rc = kSuccess;
  while (p < end) {
    // Each piece starts where the converter stopped, not at a fixed multiple. For 4500 bytes the
    // first piece is 0 to 2000; if the converter stops at 1999 before a cut character, the next is
    // 1999 to 3999. Only the piece that reaches the end is marked as last, which tells the
    // converter that no more bytes follow.
    const unsigned char* piece_end =
        static_cast<unsigned long>(end - p) > kChunk ? p + kChunk : end;
    bool last = piece_end == end;
    const unsigned char* before = p;
    int st = ucv_convert(cv, h->direction, &p, piece_end, &o, o_end, last ? 1 : 0);
    if (st == UCV_OUTPUT_FULL) {
      rc = LDAP_XLATE_E2BIG;
      break;
    }
    // Without progress the loop would offer the same bytes again and never end.
    if (st == UCV_TRUNCATED && p == before) {
      // A character longer than a piece cannot happen (pieces are far
      // longer than any character); take the rest as the last piece.
      st = ucv_convert(cv, h->direction, &p, end, &o, o_end, 1);
      if (st == UCV_OUTPUT_FULL) rc = LDAP_XLATE_E2BIG;
      break;
    }
  }
  // Counted on failure too: after LDAP_XLATE_E2BIG, out and room still account for what was
  // written before the room ran out.
  unsigned long written = static_cast<unsigned long>(o - reinterpret_cast<unsigned char*>(*out));
  *out += written;
  *room -= written;
  return rc;
}

// UTF-16 units (big-endian, `count` bytes) as UTF-8 in a new heap buffer.
// Surrogate pairs become one code point; a lone surrogate becomes '?'.
int convert_UniCodetoUTF8(const unsigned char* units, unsigned long count, int width, char** result,
                          unsigned long* result_len) {
  if (width != 2 || count % 2 != 0) return LDAP_ENCODING_ERROR;
  // A unit of 2 bytes becomes at most 3 bytes of UTF-8, and a surrogate pair takes 4 of the 6
  // reserved for it, so the output cannot overrun. The extra byte keeps the request above zero for
  // empty input. The caller frees the buffer.
  char* buf = static_cast<char*>(ldap_int_malloc(count / 2 * 3 + 1));
  if (buf == nullptr) return LDAP_NO_MEMORY;
  UcvConverter* utf8 = ucv_open("UTF-8");
  const unsigned char* p = units;
  auto* o = reinterpret_cast<unsigned char*>(buf);
  // UTF-16BE to UTF-8 is the built-in UTF-8 converter run backwards.
  ucv_convert(utf8, UCV_FROM_UTF16BE, &p, units + count, &o,
              reinterpret_cast<unsigned char*>(buf) + count / 2 * 3, 1);
  *result = buf;
  *result_len = static_cast<unsigned long>(o - reinterpret_cast<unsigned char*>(buf));
  return kSuccess;
}

// Unicode mode, local to UTF-8: local to UTF-16 units, then UTF-8.
int ldap_xlate_codepage(const char* in, unsigned long in_len, char** out, unsigned long* room) {
  // Each unit takes 2 bytes here and gives at least 1 byte of UTF-8, so a result that fits in room
  // needs at most 2 * room bytes of units. With room 30 that is 60, and 92 are reserved. Running
  // out of scratch therefore also means that the result would not fit.
  unsigned long scratch_len = 3 * (*room) + 2;
  char* scratch = static_cast<char*>(ldap_int_malloc(scratch_len));
  if (scratch == nullptr) return LDAP_NO_MEMORY;
  char* w = scratch;
  unsigned long left = scratch_len;
  int rc = xlate_convert_chunks(g_slots[kLocalToUnicode], in, in_len, &w, &left);
  if (rc != kSuccess) {
    std::free(scratch);
    return rc;
  }
  unsigned long units = scratch_len - left;
  if (LDAP_TRACE_ON(LDAP_TRC_XLATE)) {
    ldap_trace_dump(scratch, static_cast<long>(units), "ldap_xlate_codepage(): ( unicode ):");
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "calling convert_UniCodetoUTF8():\n");
  LDAP_TRACE(LDAP_TRC_FLOW, "\toutlen1 - outbytesleft1 = inlen1 : %lu - %lu = %lu\n", scratch_len,
             left, units);
  char* utf8 = nullptr;
  unsigned long n = 0;
  rc = convert_UniCodetoUTF8(reinterpret_cast<unsigned char*>(scratch), units, 2, &utf8, &n);
  std::free(scratch);
  if (rc != kSuccess) return rc;
  // The length is known only after the conversion, hence the separate buffer. When the result is
  // too long, the caller's output and room are untouched.
  if (n > *room) {
    std::free(utf8);
    return LDAP_XLATE_E2BIG;
  }
  std::memcpy(*out, utf8, n);
  *out += n;
  *room -= n;
  std::free(utf8);
  return kSuccess;
}

// The lead byte's sequence length of the Unicode-mode decoder; 0 for a
// continuation byte.
int lead_length(unsigned char b) {
  // Only the lead byte is judged, by range: 0xE2 is below 0xF0 and gives 3. The lengths 5 to 7
  // merely let the scan step over such forms.
  if (b < 0x80) return 1;
  if (b < 0xC0) return 0;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF8) return 4;
  if (b < 0xFC) return 5;
  if (b < 0xFE) return 6;
  return b == 0xFE ? 7 : 1;
}

// Unicode mode, UTF-8 to local: UTF-8 to UTF-16 units, then local.
int utf8_transform_then_translate(const char* in, unsigned long in_len, char** out,
                                  unsigned long* room) {
  LDAP_TRACE(LDAP_TRC_XLATE, "utf8_transform_then_translate()\n");
  const auto* s = reinterpret_cast<const unsigned char*>(in);
  // Steps from lead byte to lead byte before anything is written. For E2 82 AC 41, i goes 0, 3, 4
  // and the text passes; a text that starts with 82 fails at once. Bytes that are stepped over are
  // left to the converter.
  for (unsigned long i = 0; i < in_len;) {
    int n = lead_length(s[i]);
    if (n == 0) return LDAP_DECODING_ERROR;
    i += static_cast<unsigned long>(n);
  }
  // Every UTF-8 byte gives at most 2 bytes of units.
  unsigned long cap = 2 * in_len + 2;
  char* units = static_cast<char*>(ldap_int_malloc(cap));
  if (units == nullptr) return LDAP_NO_MEMORY;
  UcvConverter* utf8 = ucv_open("UTF-8");
  const unsigned char* p = s;
  auto* o = reinterpret_cast<unsigned char*>(units);
  ucv_convert(utf8, UCV_TO_UTF16BE, &p, s + in_len, &o, o + cap, 1);
  unsigned long n = static_cast<unsigned long>(o - reinterpret_cast<unsigned char*>(units));
  if (LDAP_TRACE_ON(LDAP_TRC_XLATE)) ldap_trace_dump(units, static_cast<long>(n), "( Unicode ):");
  int rc = xlate_convert_chunks(g_slots[kUnicodeToLocal], units, n, out, room);
  std::free(units);
  return rc;
}

// Picks the slot and the route for a direction, prepares the slot and converts. `out` itself is
// not moved for the caller; the drop in room tells how much was written.
int xlate_dispatch(const char* in, unsigned long in_len, char* out, unsigned long* room,
                   const char* fixed, int direction, int* reset) {
  // Held until the conversion is done: another thread could otherwise free the handle in
  // xlate_prepare or disturb the state of the shared converter.
  ldap_lock lock(xlate_lock());
  // Read at every call, so the mode can change between two translations. It matters only for
  // directions 0 and 1; the other two work on units anyway.
  bool unicode = env_is("LDAP_USE_UNICODE", unicode_on);
  char* o = out;
  int rc = kSuccess;
  switch (direction) {
    case 0:
      if (unicode) {
        rc = xlate_prepare(kLocalToUnicode, "UCS-2", true, reset);
        if (rc == kSuccess) rc = ldap_xlate_codepage(in, in_len, &o, room);
      } else {
        rc = xlate_prepare(kLocalToUtf8, fixed, true, reset);
        if (rc == kSuccess) rc = xlate_convert_chunks(g_slots[kLocalToUtf8], in, in_len, &o, room);
      }
      break;
    case 1:
      if (unicode) {
        rc = xlate_prepare(kUnicodeToLocal, "UCS-2", false, reset);
        if (rc == kSuccess) rc = utf8_transform_then_translate(in, in_len, &o, room);
      } else {
        rc = xlate_prepare(kUtf8ToLocal, fixed, false, reset);
        if (rc == kSuccess) rc = xlate_convert_chunks(g_slots[kUtf8ToLocal], in, in_len, &o, room);
      }
      break;
    case 2:
      rc = xlate_prepare(kLocalToUnicode, fixed, true, reset);
      if (rc == kSuccess) rc = xlate_convert_chunks(g_slots[kLocalToUnicode], in, in_len, &o, room);
      break;
    case 3:
      rc = xlate_prepare(kUnicodeToLocal, fixed, false, reset);
      if (rc == kSuccess) rc = xlate_convert_chunks(g_slots[kUnicodeToLocal], in, in_len, &o, room);
      break;
    default:
      break;
  }
  return rc;
}

// What a translator passes to xlate_dispatch. The flag belongs to the translator and not to the
// slot: in Unicode mode direction 0 prepares the kLocalToUnicode slot but still goes by flag 0.
struct Names {
  const char* func;
  const char* fixed;
  int direction;
  int flag;  // index into g_reset
};
constexpr Names kLocalToUtf8Names = {"ldap_xlate_local_to_utf8", "UTF-8", 0, 0};
constexpr Names kUtf8ToLocalNames = {"ldap_xlate_utf8_to_local", "UTF-8", 1, 1};
constexpr Names kLocalToUnicodeNames = {"ldap_xlate_local_to_unicode", "UCS-2", 2, 2};
constexpr Names kUnicodeToLocalNames = {"ldap_xlate_unicode_to_local", "UCS-2", 3, 3};

void trace_header(const char* func) {
  // The two locks are taken in the fixed order, translation lock first. They are released before
  // the translation starts, so ahead of the first one the code set may still be shown as empty.
  ldap_lock lock(xlate_lock());
  ldap_lock ll(&g_locale_lock);
  LDAP_TRACE(LDAP_TRC_XLATE, "%s() locale: %s\tcodeset: %s\n", func, ctype_locale(),
             g_codepage != nullptr ? g_codepage : "");
}

void dump(const char* func, const char* when, const void* data, unsigned long n) {
  // Leaves early so that no title is formatted while this trace is off.
  if (!LDAP_TRACE_ON(LDAP_TRC_XLATE)) return;
  char title[96];
  std::snprintf(title, sizeof title, "%s input data ( %s ):", func, when);
  ldap_trace_dump(data, static_cast<long>(n), title);
}

// Shared body of the four public translators. All pointers must be set, even for empty input. The
// input length is only read, and room is lowered by the bytes written: with room 100 and 7 bytes
// of output it ends at 93.
int public_xlate(const Names& n, const char* in, unsigned long* in_len, char* out,
                 unsigned long* room) {
  if (in == nullptr || in_len == nullptr || out == nullptr || room == nullptr) {
    return LDAP_PARAM_ERROR;
  }
  if (ldap_trace_mask() != 0) trace_header(n.func);
  dump(n.func, "before", in, *in_len);
  unsigned long start = *room;
  int rc = xlate_dispatch(in, *in_len, out, room, n.fixed, n.direction, &g_reset[n.flag]);
  // The difference is the number of bytes written. It is dumped on failure too, where it shows the
  // part that was done.
  dump(n.func, "after", out, start - *room);
  return rc;
}

// The string translators the BER codec calls.
int translate_buffer(const Names& n, const char* name, char** buf, unsigned long* len,
                     int free_input) {
  // A null buffer is accepted only together with length 0.
  if (buf == nullptr || len == nullptr || (*buf == nullptr && *len != 0)) return LDAP_PARAM_ERROR;
  if (ldap_trace_mask() != 0) trace_header(name);
  dump(name, "before", *buf, *len);
  // Keeps the multiplication below from wrapping round to a small buffer.
  if (*len > (~0ul - 1) / 3) return LDAP_NO_MEMORY;
  // Three output bytes are reserved per input byte; a result that needs more fails with
  // LDAP_XLATE_E2BIG. For 10 input bytes cap is 30, and if 18 remain as room, the new length is
  // 12. Empty input still gets a buffer of one byte. The length is what counts, as a full buffer
  // has no terminating zero.
  unsigned long cap = 3 * *len;
  char* out = static_cast<char*>(ldap_int_calloc(cap == 0 ? 1 : cap, 1));
  if (out == nullptr) return LDAP_NO_MEMORY;
  unsigned long room = cap;
  int rc = xlate_dispatch(*buf, *len, out, &room, n.fixed, n.direction, &g_reset[n.flag]);
  if (rc != kSuccess) {
    // On failure the caller keeps the old buffer and length, even when free_input is set.
    std::free(out);
    return rc;
  }
  // Freed only after success, and with std::free, so with free_input set the buffer must come from
  // the malloc family.
  if (free_input) std::free(*buf);
  *buf = out;
  *len = cap - room;
  dump(name, "after", out, *len);
  return kSuccess;
}

struct CharsetRow {
  const char* charset;
  const char* codepage;
};
// Searched from the top with an exact comparison, so upper and lower case matter: "Shift-JIS"
// gives "SJIS", while "shift-jis" is not found.
constexpr CharsetRow kCharsets[] = {
    {"ISO-8859-1", "ISO88591"},
    {"ISO-8859-2", "ISO88592"},
    {"ISO-8859-5", "ISO88595"},
    {"ISO-8859-6", "ISO88596"},
    {"ISO-8859-7", "ISO88597"},
    {"ISO-8859-8", "ISO88598"},
    {"ISO-8859-9", "ISO88599"},
    {"ISO-8859-15", "ISO885915"},
    {"ZOT437", "437"},
    {"ZOT850", "850"},
    {"ZOT852", "852"},
    {"ZOT857", "857"},
    {"ZOT862", "862"},
    {"ZOT864", "864"},
    {"ZOT866", "866"},
    {"ZOT869", "869"},
    {"TIS-620", "TIS620"},
    {"ZOT1250", "1250"},
    {"ZOT1251", "1251"},
    {"ZOT1253", "1253"},
    {"ZOT1254", "1254"},
    {"ZOT1255", "1255"},
    {"ZOT1256", "1256"},
    {"EUC-JP", "EUCJP"},
    {"EUC-KR", "EUCKR"},
    {"EUC-CN", "EUCCN"},
    {"EUC-TW", "EUCTW"},
    {"Shift-JIS", "SJIS"},
    {"GBK", "GBK"},
    {"Big5", "BIG5"},
    {"KSC", "949"},
    {"GB18030", "GB18030"},
    {"ZOT-1252", "1252"},
};

}  // namespace

extern "C" {

int ldap_set_locale(const char* locale) {
  ldap_lock lock(xlate_lock());
  return set_locale_locked(locale);
}

int ldap_set_iconv_codepage(const char* codepage) {
  ldap_lock lock(xlate_lock());
  return set_codepage_locked(codepage);
}

int ldap_set_iconv_local_charset(const char* charset) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_set_iconv_local_charset: charset=%s\n",
             charset != nullptr ? charset : "NULL");
  if (charset == nullptr) return LDAP_PARAM_ERROR;
  for (const CharsetRow& r : kCharsets) {
    // The lock is taken inside ldap_set_iconv_codepage. A non-empty LDAP_CODEPAGE still wins over
    // the row found here.
    if (std::strcmp(r.charset, charset) == 0) return ldap_set_iconv_codepage(r.codepage);
  }
  return LDAP_PARAM_ERROR;
}

// Returns a new heap string that the caller frees, or null when memory runs out. Null and empty
// input both stand for the default code set.
char* ldap_get_iconv_compliant_codepage(const char* os_codeset) {
  const char* name = os_codeset;
  if (name == nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_iconv_compliant_codepage() \n");
    name = kDefaultCodeset;
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_iconv_compliant_codepage(): using default: %s\n", name);
  } else if (name[0] == '\0') {
    name = kDefaultCodeset;
    LDAP_TRACE(LDAP_TRC_FLOW,
               "ldap_get_iconv_compliant_codepage(): replacing empty string with default: %s\n",
               name);
  } else {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_iconv_compliant_codepage(): %s\n", name);
  }
  const char* result = name;
  // The default passes through here as well, so null gives "8859-1". "ISO-8859-1" has a hyphen
  // after "ISO", does not match and is returned unchanged.
  if (std::strncmp(name, "ISO8859", 7) == 0) {
    result = name + 3;
  } else if (std::strcmp(name, "cns11643") == 0) {
    result = "zh_TW-euc";
  } else if (std::strcmp(name, "BIG5") == 0) {
    result = "zh_TW-big5";
  }
  if (result != name) {
    LDAP_TRACE(LDAP_TRC_FLOW,
               "ldap_get_iconv_compliant_codepage(): replacing codepage %s with %s\n", name,
               result);
  }
  return dup(result);
}

int ldap_xlate_local_to_utf8(const char* in, unsigned long* in_len, char* out,
                             unsigned long* out_room) {
  return public_xlate(kLocalToUtf8Names, in, in_len, out, out_room);
}

int ldap_xlate_utf8_to_local(const char* in, unsigned long* in_len, char* out,
                             unsigned long* out_room) {
  return public_xlate(kUtf8ToLocalNames, in, in_len, out, out_room);
}

int ldap_xlate_local_to_unicode(const char* in, unsigned long* in_len, char* out,
                                unsigned long* out_room) {
  return public_xlate(kLocalToUnicodeNames, in, in_len, out, out_room);
}

int ldap_xlate_unicode_to_local(const char* in, unsigned long* in_len, char* out,
                                unsigned long* out_room) {
  return public_xlate(kUnicodeToLocalNames, in, in_len, out, out_room);
}

// Uses the same slot and reset flag as ldap_xlate_local_to_utf8, but replaces *buf with a new
// buffer instead of filling one from the caller.
int xlate_local_to_utf8(char** buf, unsigned long* len, int free_input) {
  return translate_buffer(kLocalToUtf8Names, "xlate_local_to_utf8", buf, len, free_input);
}

int xlate_utf8_to_local(char** buf, unsigned long* len, int free_input) {
  return translate_buffer(kUtf8ToLocalNames, "xlate_utf8_to_local", buf, len, free_input);
}

// The converters the codec calls (the seam of liblber/xlate.h): this layer's.
lber_xlate_hooks_t lber_xlate_hooks = {xlate_local_to_utf8, xlate_utf8_to_local};

// Reports the state without setting it up: before the first translation or setting both strings
// are empty. Names too long for the buffers are cut.
void ldap_xlate_state_for_testing(char* locale, size_t locale_size, char* codepage,
                                  size_t codepage_size) {
  ldap_lock lock(xlate_lock());
  std::snprintf(locale, locale_size, "%s", g_locale != nullptr ? g_locale : "");
  std::snprintf(codepage, codepage_size, "%s", g_codepage != nullptr ? g_codepage : "");
}

}  // extern "C"
