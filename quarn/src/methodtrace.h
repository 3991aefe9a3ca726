// Trace records of the object layer, written through the host's default trace
// object.
//
// Every method writes an entry record (level 0x80000000, its source file and
// line) and, on every way out -- also by an exception -- an exit record with
// the same text (level 0x40000000, no file, line 0), the exit record only when
// the entry record was written.  Diagnostics use level 1.  All records of the
// plug-in carry component 0x100, except the load-location record of the
// library frame (component 1).
#ifndef QUARN_PLUGIN_METHODTRACE_H
#define QUARN_PLUGIN_METHODTRACE_H

#include <sstream>
#include <string>
#include <utility>

#include "vorhost.h"

namespace quarn {

inline constexpr unsigned long kTraceComponent = 0x100;
inline constexpr unsigned long kTraceEntryLevel = 0x80000000UL;
inline constexpr unsigned long kTraceExitLevel = 0x40000000UL;
inline constexpr unsigned long kTraceDiagnosticLevel = 1;

// True when a record of this component and level would be written.
bool traceOn(unsigned long component, unsigned long level);

// Writes one record when tracing is on for it; never throws.  Returns whether
// it was written.
bool traceWrite(const char* file, int line, unsigned long component, unsigned long level,
                const std::string& text) noexcept;

// A diagnostic record (component 0x100, level 1); the text is built only when
// tracing is on for it.
#define QUARN_TRACE_DIAG(stream_expr)                                                 \
  do {                                                                                \
    if (::quarn::traceOn(::quarn::kTraceComponent, ::quarn::kTraceDiagnosticLevel)) { \
      std::ostringstream quarn_diag_os_;                                              \
      quarn_diag_os_ << stream_expr;                                                  \
      ::quarn::traceWrite(__FILE_NAME__, __LINE__, ::quarn::kTraceComponent,          \
                          ::quarn::kTraceDiagnosticLevel, quarn_diag_os_.str());      \
    }                                                                                 \
  } while (0)

// The entry and exit records of one method call.
class MethodTrace {
 public:
  template <typename TextFn>
  MethodTrace(const char* file, int line, TextFn&& text_fn) {
    if (traceOn(kTraceComponent, kTraceEntryLevel)) {
      try {
        text_ = std::forward<TextFn>(text_fn)();
      } catch (...) {
        return;
      }
      written_ = traceWrite(file, line, kTraceComponent, kTraceEntryLevel, text_);
    }
  }
  ~MethodTrace() {
    if (written_) traceWrite(nullptr, 0, kTraceComponent, kTraceExitLevel, text_);
  }
  MethodTrace(const MethodTrace&) = delete;
  MethodTrace& operator=(const MethodTrace&) = delete;

 private:
  std::string text_;
  bool written_ = false;
};

// QUARN_TRACE_METHOD("LDAPClient(" << host << " , " << port << " )"): the text
// is put together only when the entry record is going to be written.
#define QUARN_TRACE_METHOD(stream_expr)                                     \
  ::quarn::MethodTrace quarn_method_trace_(__FILE_NAME__, __LINE__, [&]() { \
    std::ostringstream quarn_method_os_;                                    \
    quarn_method_os_ << stream_expr;                                        \
    return quarn_method_os_.str();                                          \
  })

}  // namespace quarn

#endif  // QUARN_PLUGIN_METHODTRACE_H
