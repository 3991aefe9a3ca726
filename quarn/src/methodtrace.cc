#include "methodtrace.h"

namespace quarn {

bool traceOn(unsigned long component, unsigned long level) {
  VORTrace* trace = VORTrace::s_defaultTracePtr;
  return trace != nullptr && trace->isTracing(component, level);
}

bool traceWrite(const char* file, int line, unsigned long component, unsigned long level,
                const std::string& text) noexcept {
  try {
    VORTrace* trace = VORTrace::s_defaultTracePtr;
    if (trace == nullptr || !trace->isTracing(component, level)) return false;
    std::ostringstream os;
    os << text;
    return trace->write(file, line, component, level, os);
  } catch (...) {
    // A trace that cannot be written never changes what the traced code does.
    return false;
  }
}

}  // namespace quarn
