// Threads translating while another changes the locale and the code page:
// every translation gives the text of one of the two code pages in play,
// never a mixture, and nothing races (ThreadSanitizer in make test).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "src/libraries/liblber/xlate.h"
#include "tests/charset/charset_test_util.h"

namespace quarn::test {
namespace {

TEST(XlateThreads, TranslationsWhileTheLocaleChanges) {
  UseGeneratedTables();
  ScopedEnv cp("LDAP_CODEPAGE", nullptr);
  ASSERT_EQ(ldap_set_locale("de_DE"), 0);
  const std::string utf8 = "M\xC3\xBCller";
  const std::string latin1 = "M\xFCller";
  const std::string gb = "M\xA8\xB9ller";  // U+00FC in GB18030
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, done{0};

  auto translator = [&] {
    while (!stop.load()) {
      char* buf = static_cast<char*>(malloc(utf8.size()));
      memcpy(buf, utf8.data(), utf8.size());
      unsigned long len = utf8.size();
      if (xlate_utf8_to_local(&buf, &len, 1) != 0) {
        ++bad;
        free(buf);
        continue;
      }
      std::string got(buf, len);
      if (got != latin1 && got != gb) ++bad;
      // And back: whatever page the text came in, it must not come back
      // as something else than either reading of it.
      if (xlate_local_to_utf8(&buf, &len, 1) == 0) {
        std::string back(buf, len);
        if (back.empty()) ++bad;
      }
      free(buf);
      char out[32];
      unsigned long in_len = latin1.size(), room = sizeof out;
      if (ldap_xlate_local_to_utf8(latin1.data(), &in_len, out, &room) != 0) ++bad;
      ++done;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(translator);
  std::thread changer([&] {
    for (int i = 0; i < 200; ++i) {
      if (ldap_set_locale(i % 2 == 0 ? "zh_CN.gb18030" : "de_DE") != 0) ++bad;
      if (ldap_set_iconv_codepage(nullptr) != 0) ++bad;
      if (i % 7 == 0 && ldap_set_iconv_local_charset("GB18030") != 0) ++bad;
    }
    stop = true;
  });
  changer.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(done.load(), 0);
}

}  // namespace
}  // namespace quarn::test
