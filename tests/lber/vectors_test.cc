// The decoder over public test vectors: X.690 rule-by-rule cases, ECDSA
// signature encodings with BER faults, and PROTOS c06-ldapv3 search
// requests read through ber_get_next.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lber.h"
#include "src/libraries/liblber/lber-int.h"
#include "tests/lber/lber_test_util.h"

using namespace quarn::test;

namespace {

const std::string kVectors = std::string(QUARN_SOURCE_DIR) + "/../shared/testdata/ber-der-vectors";

std::string vectors_dir() {
  // Copies kept under tests/ first, then the shared test data beside the
  // checkout.
  for (const std::string& d : {std::string(QUARN_SOURCE_DIR) + "/tests/lber/data", kVectors}) {
    if (std::filesystem::exists(d + "/x690/vectors.tsv")) return d;
  }
  return {};
}

std::vector<std::vector<std::string>> read_tsv(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string c;
    while (std::getline(ss, c, '\t')) cols.push_back(c);
    rows.push_back(cols);
  }
  return rows;
}

// Walks every element of [ber_cur, end) in the way the library's readers
// do: constructed elements are entered, primitive ones read as values.
// True when the whole input was consumed without an error.
bool walk(BerElement* ber, const char* end, int depth) {
  if (depth > 64) return false;
  while (ber->ber_cur < end) {
    ber_len_t len;
    ber_tag_t tag = ber_peek_tag(ber, &len);
    if (tag == LBER_ERROR) return false;
    unsigned first = tag;
    while (first > 0xFF) first >>= 8;
    if (first & 0x20) {
      char* last;
      ber_tag_t t = ber_first_element(ber, &len, &last);
      if (last == nullptr) return false;
      if (t != LBER_ERROR && !walk(ber, last, depth + 1)) return false;
      if (ber->ber_cur != last) return false;
    } else {
      struct berval* bv = nullptr;
      if (ber_scanf_w(ber, "O", &bv) == LBER_ERROR) return false;
      ber_bvfree(bv);
    }
  }
  return ber->ber_cur == end;
}

TEST(BerVectors, X690Cases) {
  std::string dir = vectors_dir();
  if (dir.empty()) GTEST_SKIP() << "test vectors not found";
  auto rows = read_tsv(dir + "/x690/vectors.tsv");
  ASSERT_GE(rows.size(), 50u);
  // Rows LDAP allows that this decoder refuses on purpose: five length
  // octets exceed LBER_MAX_LEN_BYTES.
  const std::vector<std::string> refused = {"v04"};
  for (const auto& r : rows) {
    ASSERT_GE(r.size(), 6u);
    SCOPED_TRACE(r[0] + " " + r[2]);
    Bytes b = hex(r[1]);
    ReadElement e(b);
    bool ok = walk(e.ber, e.ber->ber_limit, 0);
    EXPECT_LE(e.ber->ber_cur, e.ber->ber_limit);
    bool allowed = r[5].rfind("allowed", 0) == 0;
    bool is_refused = std::find(refused.begin(), refused.end(), r[0]) != refused.end();
    if (allowed && !is_refused) {
      EXPECT_TRUE(ok);
    }
    // The indefinite form reads as an empty length (LDAP never sends it), so
    // only definite-length truncations are certain to fail.
    bool truncated =
        r[2].find("truncat") != std::string::npos || r[3].find("truncated") != std::string::npos;
    if ((truncated && r[2].find("indefinite") == std::string::npos) || is_refused) {
      EXPECT_FALSE(ok);
    }
  }
}

TEST(BerVectors, WycheproofSignatures) {
  std::string dir = vectors_dir();
  if (dir.empty()) GTEST_SKIP() << "test vectors not found";
  auto rows = read_tsv(dir + "/wycheproof/ecdsa-der-encoding-cases.tsv");
  ASSERT_GE(rows.size(), 100u);
  int decoded = 0;
  for (const auto& r : rows) {
    ASSERT_GE(r.size(), 7u);
    SCOPED_TRACE(r[0] + " " + r[4]);
    Bytes b = hex(r.size() > 7 ? r[7] : "");
    // ECDSA-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER }, read as the
    // library reads LDAP elements: the integers as raw values.
    ReadElement e(b);
    struct berval* rr = nullptr;
    struct berval* ss = nullptr;
    ber_tag_t t = ber_scanf_w(e.ber, "{OO}", &rr, &ss);
    EXPECT_LE(e.ber->ber_cur, e.ber->ber_limit);
    if (t != LBER_ERROR) ++decoded;
    ber_bvfree(rr);
    ber_bvfree(ss);
    // The generic walk never fails open on what the collector calls broken
    // with a truncation or an impossible length.
    ReadElement w(b);
    bool ok = walk(w.ber, w.ber->ber_limit, 0);
    if (r[5].find("ok") == 0) {
      EXPECT_TRUE(ok || r[4].find("indefinite") != std::string::npos);
    }
  }
  EXPECT_GT(decoded, 0);
}

TEST(BerVectors, ProtosSearchRequestsThroughGetNext) {
  std::string dir = vectors_dir();
  if (dir.empty()) GTEST_SKIP() << "test vectors not found";
  // The full set (up to 655 KB per message) when the shared copy is there,
  // else the small cases kept beside this test.
  std::string protos = std::filesystem::exists(kVectors + "/protos-c06-ldapv3") ? kVectors : dir;
  std::vector<std::filesystem::path> files;
  for (const auto& f : std::filesystem::directory_iterator(protos + "/protos-c06-ldapv3"))
    if (f.path().filename().string().size() == 8) files.push_back(f.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 60u);

  int fd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  // One stream carries all hundred messages back to back.
  std::thread writer([&] {
    for (const auto& path : files) {
      std::ifstream in(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const char* p = bytes.data();
      size_t n = bytes.size();
      while (n > 0) {
        ssize_t w = write(fd[1], p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
      }
    }
    close(fd[1]);
  });
  Stream* st = ber_stream_new(fd[0]);
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    BerElement msg;
    ber_zero_init(&msg, 0);
    ber_len_t len;
    ASSERT_EQ(ber_get_next(st, &len, &msg), LBER_SEQUENCE);
    EXPECT_EQ(len + 2 + (len >= 128 ? (len >= 256 ? (len >= 65536 ? 3 : 2) : 1) : 0),
              std::filesystem::file_size(path));
    ber_int_t id = 0, scope = -1, deref = -1, size = -1, time = -1, types = -1;
    ber_tag_t op = 0;
    struct berval base {};
    char** attrs = nullptr;
    ber_tag_t rc = ber_scanf_w(&msg, "it{oeeiibx{v}}", &id, &op, &base, &scope, &deref, &size,
                               &time, &types, &attrs);
    EXPECT_NE(rc, LBER_ERROR);
    EXPECT_EQ(op, 0x63u);
    EXPECT_EQ(msg.ber_cur, msg.ber_limit);
    free(base.bv_val);
    if (attrs != nullptr) {
      for (int i = 0; attrs[i]; ++i) free(attrs[i]);
      free(attrs);
    }
    free(msg.ber_start);
  }
  BerElement tail;
  ber_zero_init(&tail, 0);
  ber_len_t len;
  EXPECT_EQ(ber_get_next(st, &len, &tail), LBER_ERROR);  // end of stream
  free(tail.ber_start);
  writer.join();
  ber_stream_free(st);
  close(fd[0]);
}

}  // namespace
