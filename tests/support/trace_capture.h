// Captures the trace output of the calling test in a temporary file.
#ifndef QUARN_TESTS_SUPPORT_TRACE_CAPTURE_H_
#define QUARN_TESTS_SUPPORT_TRACE_CAPTURE_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "src/libraries/libdebug/debug.h"

namespace quarn::test {

// While alive, every trace message and dump line goes to a temporary file;
// Text() returns what has been written so far.  Captures do not nest: the
// destructor restores the normal output.
class TraceCapture {
 public:
  TraceCapture() : file_(std::tmpfile()) { ldap_trace_set_stream_for_testing(file_); }
  // Also sets the trace mask to `mask` while alive.
  explicit TraceCapture(uint32_t mask) : TraceCapture() {
    saved_mask_ = ldap_trace_mask();
    restore_mask_ = true;
    ldap_trace_set_mask(mask);
  }
  ~TraceCapture() {
    if (restore_mask_) ldap_trace_set_mask(saved_mask_);
    ldap_trace_set_stream_for_testing(nullptr);
    if (file_ != nullptr) std::fclose(file_);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::string Text() const {
    std::string out;
    if (file_ == nullptr) return out;
    std::fflush(file_);
    long end = std::ftell(file_);
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, end, SEEK_SET);
    return out;
  }

 private:
  std::FILE* file_;
  uint32_t saved_mask_ = 0;
  bool restore_mask_ = false;
};

}  // namespace quarn::test

#endif  // QUARN_TESTS_SUPPORT_TRACE_CAPTURE_H_
