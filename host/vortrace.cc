// The host's trace object.
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>

#include "vorhost.h"

// Filters trace records by an enabled flag and two bit masks, then hands those that pass to a file
// or standard error, an in-memory list and a callback. The write overloads build a record, take
// the lock, test the filter and call emit, which delivers to the outputs that are switched on. The
// default object is created and configured from environment variables while static objects are
// initialised. The callback runs with the lock held, so it must not call methods of the same trace
// object that take the lock.
struct VORTrace::State {
  // The flag and masks are read on every traced call of the plug-in, so
  // they are atomics and the test takes no lock; the lock guards the rest.
  std::atomic<bool> enabled{false};
  std::atomic<unsigned long> componentMask{0};
  std::atomic<unsigned long> levelMask{0};
  mutable std::mutex lock;
  bool printing = true;
  FILE* file = nullptr;  // null: standard error
  bool capture = false;
  // Grows with each captured record until clearRecords is called; turning capture off keeps what
  // is already there.
  std::vector<VORTraceRecord> records;
  Sink sink;
};

namespace {

// The default trace object outlives every static destructor of the
// libraries that trace through it (the plug-in traces while unloading).
VORTrace& defaultTrace() {
  // The initialiser runs once, even if several threads arrive together. The object is never
  // deleted, so its destructor does not close the trace file; the flush in emit is what gets lines
  // out.
  static VORTrace* t = [] {
    auto* trace = new VORTrace;
    trace->configureFromEnvironment();
    return trace;
  }();
  return *t;
}

// Returns a pointer into its argument, so it lives no longer than that string: "src/a/b.cc" gives
// "b.cc", and a name without a slash comes back whole.
const char* baseName(const char* file) {
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}

// The time is UTC and is taken here, when the line is formatted. Microseconds are cut to
// milliseconds, so 45678 prints as .045.
std::string formatLine(const VORTraceRecord& r) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  gmtime_r(&tv.tv_sec, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long>(tv.tv_usec / 1000));
  char head[96];
  // The width of 8 is a minimum. A 64-bit mask can take 16 digits, and head has room for two of
  // those.
  std::snprintf(head, sizeof head, " vortrace comp=0x%08lx level=0x%08lx ", r.component, r.level);
  std::string line = stamp;
  line += head;
  if (!r.file.empty()) {
    line += baseName(r.file.c_str());
    line += ':';
    line += std::to_string(r.line);
    line += ' ';
  }
  line += r.text;
  line += '\n';
  return line;
}

// Copies the strings, so a captured record stays valid after the caller's buffers are gone. The
// write methods call it before locking, which keeps this copying out of the locked section.
VORTraceRecord makeRecord(const char* file, int line, unsigned long component, unsigned long level,
                          const char* text, size_t length) {
  VORTraceRecord r;
  r.file = file ? file : "";
  r.line = line;
  r.component = component;
  r.level = level;
  if (text && length) r.text.assign(text, length);
  return r;
}

// Called with the trace lock held.  State is VORTrace's private state,
// deduced here so that this helper needs no declaration in the header.
template <class S>
void emit(S& state, const VORTraceRecord& r) {
  if (state.printing) {
    std::string out = formatLine(r);
    FILE* f = state.file ? state.file : stderr;
    std::fwrite(out.data(), 1, out.size(), f);
    std::fflush(f);
  }
  if (state.capture) state.records.push_back(r);
  if (state.sink) state.sink(r);
}

// Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "10" is 10. Trailing
// characters, as in "12x", make it fail, and on failure *mask keeps the caller's default.
bool parseMask(const char* text, unsigned long* mask) {
  if (!text || !*text) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 0);
  if (!end || *end) return false;
  *mask = v;
  return true;
}

}  // namespace

// Set during static initialisation; an initialiser that runs earlier still sees a null pointer
// here.
VORTrace* VORTrace::s_defaultTracePtr = &defaultTrace();

VORTrace::VORTrace() : m_state(new State) {}
// No other thread may still be using the object. Standard error is represented by a null file, so
// it is never closed here.
VORTrace::~VORTrace() {
  if (m_state->file) std::fclose(m_state->file);
  delete m_state;
}

bool VORTrace::isEnabled() const { return m_state->enabled; }
void VORTrace::setEnabled(bool enabled) { m_state->enabled = enabled; }
unsigned long VORTrace::getComponentMask() const { return m_state->componentMask; }
void VORTrace::setComponentMask(unsigned long mask) { m_state->componentMask = mask; }
unsigned long VORTrace::getLevelMask() const { return m_state->levelMask; }
void VORTrace::setLevelMask(unsigned long mask) { m_state->levelMask = mask; }
// One shared bit per mask is enough: component 0x6 passes a component mask of 0x4. A component or
// level of 0 never passes.
bool VORTrace::isTracing(unsigned long component, unsigned long level) const {
  return m_state->enabled && (component & m_state->componentMask) != 0 &&
         (level & m_state->levelMask) != 0;
}

bool VORTrace::write(const char* file, int line, unsigned long level, const char* text,
                     size_t length) {
  // Records of this form carry no component (recorded as 0) and are checked
  // against the enabled flag and the level mask only.
  VORTraceRecord r = makeRecord(file, line, 0, level, text, length);
  std::lock_guard<std::mutex> g(m_state->lock);
  if (!m_state->enabled || (level & m_state->levelMask) == 0) return false;
  emit(*m_state, r);
  return true;
}

bool VORTrace::write(const char* file, int line, unsigned long component, unsigned long level,
                     const char* text, size_t length) {
  VORTraceRecord r = makeRecord(file, line, component, level, text, length);
  std::lock_guard<std::mutex> g(m_state->lock);
  // Repeats the isTracing test, so callers that did not ask first are filtered too. False means
  // the record was dropped.
  if (!m_state->enabled || (component & m_state->componentMask) == 0 ||
      (level & m_state->levelMask) == 0)
    return false;
  emit(*m_state, r);
  return true;
}

bool VORTrace::write(const char* file, int line, unsigned long component, unsigned long level,
                     const std::ostream& stream) {
  std::string text;
  // The two stream classes are not derived from one another, so each needs its own cast. Another
  // kind of stream yields a record with empty text.
  if (const auto* o = dynamic_cast<const std::ostringstream*>(&stream))
    text = o->str();
  else if (const auto* s = dynamic_cast<const std::stringstream*>(&stream))
    text = s->str();
  return write(file, line, component, level, text.data(), text.size());
}

bool VORTrace::setOutputFile(const std::string& path) {
  FILE* f = nullptr;
  if (!path.empty()) {
    // Opened before the old file is closed, so a failure leaves the current output in place. The
    // mode appends, and "e" asks for close-on-exec. An empty path skips this and returns output to
    // standard error.
    f = std::fopen(path.c_str(), "ae");
    if (!f) return false;
  }
  std::lock_guard<std::mutex> g(m_state->lock);
  if (m_state->file) std::fclose(m_state->file);
  m_state->file = f;
  return true;
}

// Affects the printed line alone; capture and the sink still receive records.
void VORTrace::setPrinting(bool printing) {
  std::lock_guard<std::mutex> g(m_state->lock);
  m_state->printing = printing;
}

void VORTrace::setCapture(bool capture) {
  std::lock_guard<std::mutex> g(m_state->lock);
  m_state->capture = capture;
}

std::vector<VORTraceRecord> VORTrace::getRecords() const {
  std::lock_guard<std::mutex> g(m_state->lock);
  return m_state->records;
}

void VORTrace::clearRecords() {
  std::lock_guard<std::mutex> g(m_state->lock);
  m_state->records.clear();
}

// emit runs under the same lock, so once this returns the previous sink is not running and will
// not be called again.
void VORTrace::setSink(Sink sink) {
  std::lock_guard<std::mutex> g(m_state->lock);
  m_state->sink = std::move(sink);
}

void VORTrace::configureFromEnvironment() {
  const char* on = std::getenv("QUARN_HOST_TRACE");
  // Unset, empty and exactly "0" mean off; other text, even "00", means on.
  bool enabled = on && *on && std::strcmp(on, "0") != 0;
  unsigned long components = enabled ? ~0UL : 0;
  unsigned long levels = enabled ? ~0UL : 0;
  // A mask variable overrides its default even when tracing is off. Without one, the masks are
  // then 0, and a later setEnabled(true) passes nothing until they are set.
  parseMask(std::getenv("QUARN_HOST_TRACE_COMPONENTS"), &components);
  parseMask(std::getenv("QUARN_HOST_TRACE_LEVELS"), &levels);
  m_state->componentMask = components;
  m_state->levelMask = levels;
  // Stored after the masks, so when tracing is first switched on, a thread that sees the flag set
  // also sees the new masks.
  m_state->enabled = enabled;
  const char* path = std::getenv("QUARN_HOST_TRACE_FILE");
  if (path && *path && !setOutputFile(path))
    std::fprintf(stderr, "vortrace: cannot open trace file %s\n", path);
}
