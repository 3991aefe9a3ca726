// The shared-library loader: open, symbol, close.
#include <gtest/gtest.h>

#include "ldap.h"
#include "src/libraries/libplugin/plugin.h"

namespace quarn::test {
namespace {

// Takes one real library through load, lookup, call and unload, then tries a null name, a missing
// file and null handles. The unload comes last because the found function lives in the library and
// can't be called once it is closed.
TEST(LoaderTest, OpensFindsAndCloses) {
  struct ldap_library* lib = ldap_load_library(LOADER_TEST_LIB, 0);
  ASSERT_NE(lib, nullptr);
  auto* answer = reinterpret_cast<int (*)(void)>(ldap_library_symbol(lib, "loader_test_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(ldap_library_symbol(lib, "no_such_symbol"), nullptr);
  EXPECT_EQ(ldap_library_symbol(lib, nullptr), nullptr);
  EXPECT_EQ(ldap_unload_library(lib), 0);
}

TEST(LoaderTest, MissingLibraryAndMissingHandle) {
  EXPECT_EQ(ldap_load_library("/nonexistent/libnothing.so", 0), nullptr);
  EXPECT_EQ(ldap_load_library(nullptr, 0), nullptr);
  EXPECT_EQ(ldap_library_symbol(nullptr, "loader_test_answer"), nullptr);
  // A null handle gives an error code, not the 0 of a successful unload.
  EXPECT_EQ(ldap_unload_library(nullptr), LDAP_OTHER);
}

}  // namespace
}  // namespace quarn::test
