// The secure-socket library's readers of outside input on arbitrary bytes:
// the key database (PKCS#12) under the test password, and the same bytes as
// a cipher list.  A database that parses must write out and parse
// again to the same labels and the same number of trusted certificates.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "vor7ssl_ciphers.h"
#include "vor7ssl_keydb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string pw = "keydb-pw";
  vor7ssl::KeyDb db;
  vor7ssl::KeyDbStatus st = vor7ssl::ParseKeyDb(data, size, pw, &db);
  if (st.rc == 0 && !db.trusted.empty() && db.trusted.size() + db.clients.size() < 16) {
    std::string path = "/tmp/fuzz-keydb-" + std::to_string(getpid()) + ".p12";
    if (vor7ssl::WriteKeyDb(path, pw, db).rc == 0) {
      vor7ssl::KeyDb again;
      if (vor7ssl::ReadKeyDb(path, pw, &again).rc != 0) std::abort();
      if (again.trusted.size() != db.trusted.size() || again.clients.size() != db.clients.size())
        std::abort();
      for (const auto& c : db.clients) {
        if (again.Find(c.label) == nullptr) std::abort();
      }
    }
    unlink(path.c_str());
  }
  std::string codes(reinterpret_cast<const char*>(data), size);
  std::string t12, t13, bad;
  if (vor7ssl::CipherListToOpenSsl(codes, &t12, &t13, &bad) && t12.empty() && t13.empty()) {
    std::abort();  // a valid cipher list names at least one suite
  }
  return 0;
}
