// Helpers of the code-set tests: the system iconv as the oracle, UTF-8 of a
// code point, readable hex, and the environment the converters read.
#ifndef QUARN_TESTS_CHARSET_CHARSET_TEST_UTIL_H_
#define QUARN_TESTS_CHARSET_CHARSET_TEST_UTIL_H_

#include <cstdint>
#include <optional>
#include <string>

#include "src/libraries/libiconv/ucv.h"
#include "tools/gen_ucv/ucv_sources.h"

namespace quarn::test {

// The folder of the generated tables (TISDIR/codeset holds them).
inline constexpr char kTisDir[] = QUARN_TEST_TISDIR;

// Sets TISDIR to the generated tables for the life of the process.
void UseGeneratedTables();

// Sets or (value null) unsets a variable while it lives; restores the old
// value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// One direction of the system iconv (the one the tables are generated from).
using Iconv = ucvsrc::Iconv;

std::string Utf8(uint32_t cp);
std::string Hex(const std::string& s);

// Our conversions of a whole text, with room to spare.
std::string ToUtf8(UcvConverter* cv, const std::string& in);
std::string FromUtf8(UcvConverter* cv, const std::string& in);

}  // namespace quarn::test

#endif  // QUARN_TESTS_CHARSET_CHARSET_TEST_UTIL_H_
