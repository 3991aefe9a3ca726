// Process-wide trace facility: category mask, message writer, boxed dump and
// the one-time set-up from the environment.
#include "src/libraries/libdebug/debug.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "src/libraries/libenv/ldapenv.h"
#include "src/libraries/libenv/thread_annotations.h"

namespace {

constexpr uint32_t kFirstCode = 0xC8010000u;
constexpr uint32_t kCodeStep = 16;  // codes are kFirstCode + n << 16

// Mask bits of category n.  Several entries deliberately span more than one
// bit (XLATE, DUMP, ALL); the unnamed entries exist for their bits alone.
constexpr uint32_t kCategoryBits[] = {
    0x0001,  //  0 LDAP_TRC_FLOW
    0x0002,  //  1 LDAP_TRC_REENCODE
    0x0004,  //  2
    0x0008,  //  3 LDAP_TRC_IO
    0x0009,  //  4 LDAP_TRC_XLATE
    0x0010,  //  5 LDAP_TRC_BER
    0x0020,  //  6
    0x0040,  //  7
    0x0080,  //  8
    0x0100,  //  9
    0x0200,  // 10
    0x0400,  // 11
    0x0800,  // 12 LDAP_TRC_DN
    0x1000,  // 13
    0x2000,  // 14
    0x4000,  // 15 LDAP_TRC_REFERRAL
    0x8000,  // 16 LDAP_TRC_ERROR
    0x9000,  // 17 LDAP_TRC_DUMP
    0xFFFF,  // 18 LDAP_TRC_ALL
};
constexpr uint32_t kCategoryCount = sizeof(kCategoryBits) / sizeof(kCategoryBits[0]);

// A format of this many characters or fewer continues the previous line and
// gets no timestamp or thread prefix.
constexpr size_t kContinuationFormatMax = 5;

// The mask and the timestamp flag are read on every trace call site without
// the lock; a change takes effect for the next message.
std::atomic<uint32_t> g_mask{0};
std::atomic<int> g_timestamps{1};
std::atomic<time_t (*)(void)> g_clock{nullptr};  // test hook; null: time()

// Serialises all output and guards the three stream fields below.
ldap_mutex_t g_trace_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_init_once = PTHREAD_ONCE_INIT;
char* g_output_name GUARDED_BY(g_trace_lock) = nullptr;  // LDAP_DEBUG_FILE; kept for the process
FILE* g_output GUARDED_BY(g_trace_lock) = nullptr;       // opened from g_output_name, may stay null
FILE* g_test_output GUARDED_BY(g_trace_lock) = nullptr;  // test hook; overrides both

FILE* output_stream() REQUIRES(g_trace_lock) {
  if (g_test_output != nullptr) return g_test_output;
  if (g_output_name != nullptr && g_output != nullptr) return g_output;
  return stderr;
}

// Day of year (0-365), hour, minute, second, in UTC: "354:02:31:07".
void format_timestamp(char* out, size_t size) {
  time_t (*clock)(void) = g_clock.load(std::memory_order_relaxed);
  time_t now = clock != nullptr ? clock() : time(nullptr);
  struct tm parts;
  if (gmtime_r(&now, &parts) == nullptr) memset(&parts, 0, sizeof parts);
  snprintf(out, size, "%.3d:%.2d:%.2d:%.2d", parts.tm_yday, parts.tm_hour, parts.tm_min,
           parts.tm_sec);
}

// Opens the trace file for appending.  The trace holds DNs, filters and the
// lengths of what was sent, so a file made here is private (0600, whatever
// the umask allows beyond it) and never made through a link planted at its
// name: it is created exclusively, without following a link.  A file that
// exists already is the one the user named and is appended to.  Null when
// it cannot be opened.
FILE* open_trace_file(const char* name) {
  int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Without O_CREAT a dangling link fails instead of making its target.
    fd = open(name, O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, "a");
  if (stream == nullptr) close(fd);
  return stream;
}

void initialise_once() {
  // The output is chosen once for the process; the file is never closed, so
  // that output stays complete up to the last message.
  char* name = ldap_getenv("LDAP_DEBUG_FILE");
  FILE* stream = name != nullptr ? open_trace_file(name) : nullptr;
  ldap_mutex_enter(&g_trace_lock);
  g_output_name = name;
  g_output = stream;
  ldap_mutex_leave(&g_trace_lock);

  char* mask_text = ldap_getenv("LDAP_DEBUG");
  if (mask_text != nullptr) {
    uint32_t mask = 0;
    if (!ldap_trace_parse_mask(mask_text, &mask)) mask = 0;
    ldap_trace_set_mask(mask);
    free(mask_text);
  }
}

constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The dump is drawn in lines of 59 columns (0 to 58).
constexpr int kDumpWidth = 59;
constexpr int kDumpTitleMax = kDumpWidth - 2;
constexpr int kDumpBytesPerLine = 16;
constexpr int kDumpAsciiColumn = 42;

struct DumpLine {
  char text[kDumpWidth + 1];

  void fill(char c) {
    memset(text, c, kDumpWidth);
    text[kDumpWidth] = '\0';
  }
  void put(int column, const char* s) { memcpy(text + column, s, strlen(s)); }
  void put_hex(int column, uint32_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value >>= 4) text[column + i] = kHex[value & 0xF];
  }
  void border() {
    fill('-');
    text[0] = '+';
    text[kDumpWidth - 1] = '+';
  }
  void boxed(bool with_columns) {
    fill(' ');
    text[0] = '|';
    text[kDumpWidth - 1] = '|';
    if (with_columns) {
      text[5] = '|';
      text[41] = '|';
    }
  }
};

void write_dump_line(FILE* out, int thread_id, const DumpLine& line) REQUIRES(g_trace_lock) {
  fprintf(out, "T%d:\t%s\n", thread_id, line.text);
  fflush(out);
}

// Writes one message of category `code` when the mask selects it.
__attribute__((format(printf, 2, 0))) void write_message(uint32_t code, const char* format,
                                                         va_list args) {
  if ((ldap_trace_category_bits(code) & ldap_trace_mask()) == 0 || format == nullptr) return;

  ldap_mutex_enter(&g_trace_lock);
  int thread_id = ldap_trace_thread_id();
  FILE* out = output_stream();
  if (strlen(format) > kContinuationFormatMax) {
    if (g_timestamps.load(std::memory_order_relaxed)) {
      char stamp[32];
      format_timestamp(stamp, sizeof stamp);
      fputs(stamp, out);
      fputc(' ', out);
    }
    fprintf(out, "T%d ", thread_id);
  }
  vfprintf(out, format, args);
  fflush(out);
  ldap_mutex_leave(&g_trace_lock);
}

// The environment layer's trace lines: flow or error messages.
__attribute__((format(printf, 2, 0))) void write_env_message(ldap_env_trace_kind kind,
                                                             const char* format, va_list args) {
  write_message(kind == LDAP_ENV_TRACE_ERROR ? LDAP_TRC_ERROR : LDAP_TRC_FLOW, format, args);
}

}  // namespace

extern "C" {

uint32_t ldap_trace_mask(void) { return g_mask.load(std::memory_order_relaxed); }

void ldap_trace_set_mask(uint32_t mask) {
  // A mask can only become non-zero here: from then on the environment
  // layer's lines are written too.
  ldap_env_set_trace_writer(write_env_message);
  g_mask.store(mask, std::memory_order_relaxed);
}

uint32_t ldap_trace_category_bits(uint32_t code) {
  // Codes below the first one wrap to a large index and are refused too.
  uint32_t n = (code - kFirstCode) >> kCodeStep;
  return n < kCategoryCount ? kCategoryBits[n] : 0;
}

int ldap_trace_thread_id(void) {
  // Not cached: a child made by fork() carries its parent's thread-locals
  // but has an id of its own.
  return static_cast<int>(syscall(SYS_gettid));
}

uint32_t ldap_trace(uint32_t code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_message(code, format, args);
  va_end(args);
  return code;
}

void ldap_trace_dump(const void* data, long length, const char* title) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  // The length is taken as a signed 16-bit count: 0x8000 and above dump no data.
  int count = static_cast<int16_t>(static_cast<uint16_t>(length & 0xFFFF));

  ldap_mutex_enter(&g_trace_lock);
  int thread_id = ldap_trace_thread_id();
  FILE* out = output_stream();
  DumpLine line;

  if (title != nullptr && title[0] != '\0') {
    line.border();
    write_dump_line(out, thread_id, line);
    size_t k = strnlen(title, kDumpTitleMax);
    line.boxed(false);
    memcpy(line.text + 1 + (kDumpTitleMax - k) / 2, title, k);
    write_dump_line(out, thread_id, line);
  }

  line.border();
  write_dump_line(out, thread_id, line);
  line.boxed(true);
  line.put(1, "OSet");
  line.put(7, "Address = ");
  line.put_hex(17, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)), 8);
  line.put(27, "Length = ");
  line.put_hex(36, static_cast<uint32_t>(length) & 0xFFFF, 4);
  line.put(47, "ASCII");
  write_dump_line(out, thread_id, line);
  line.border();
  write_dump_line(out, thread_id, line);

  if (bytes != nullptr && count > 0) {
    for (int offset = 0; offset < count; offset += kDumpBytesPerLine) {
      line.boxed(true);
      line.put_hex(1, static_cast<uint32_t>(offset), 4);
      for (int i = 0; i < kDumpBytesPerLine && offset + i < count; ++i) {
        unsigned char b = bytes[offset + i];
        // Four groups of four bytes, eight digits and one blank each.
        int column = 6 + (i / 4) * 9 + (i % 4) * 2;
        line.put_hex(column, b, 2);
        line.text[kDumpAsciiColumn + i] =
            (b >= 0x20 && b <= 0x7E && b != '^') ? static_cast<char>(b) : '.';
      }
      write_dump_line(out, thread_id, line);
    }
    line.border();
    write_dump_line(out, thread_id, line);
  }
  ldap_mutex_leave(&g_trace_lock);
}

void ldap_trace_init(void) {
  pthread_once(&g_init_once, initialise_once);
  // Applied on every call: only ever turns the timestamps off.
  char* flag = ldap_getenv("LDAP_DEBUG_TIME");
  if (flag != nullptr) {
    if (strcmp(flag, "FALSE") == 0) g_timestamps.store(0, std::memory_order_relaxed);
    free(flag);
  }
}

int ldap_trace_parse_mask(const char* text, uint32_t* mask) {
  if (text == nullptr || text[0] == '\0' || mask == nullptr) return 0;
  uint32_t value = 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const char* p = text + 2;
    size_t digits = strlen(p);
    if (digits == 0 || digits > 8) return 0;
    for (; *p != '\0'; ++p) {
      int digit = hex_value(*p);
      if (digit < 0) return 0;
      value = (value << 4) | static_cast<uint32_t>(digit);
    }
    *mask = value;
    return 1;
  }
  const char* p = text;
  bool negative = *p == '-';
  if (negative) ++p;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    // Arithmetic modulo 2^32: a negative value sets the high bits.
    value = value * 10u + static_cast<uint32_t>(*p - '0');
  }
  *mask = negative ? 0u - value : value;
  return 1;
}

void ldap_trace_set_stream_for_testing(FILE* stream) {
  ldap_mutex_enter(&g_trace_lock);
  g_test_output = stream;
  ldap_mutex_leave(&g_trace_lock);
}

void ldap_trace_set_clock_for_testing(time_t (*clock)(void)) {
  g_clock.store(clock, std::memory_order_relaxed);
}

void ldap_trace_set_timestamps_for_testing(int on) {
  g_timestamps.store(on != 0 ? 1 : 0, std::memory_order_relaxed);
}

}  // extern "C"
