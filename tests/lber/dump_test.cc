// Trace dumps and the masking of secrets in them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "lber.h"
#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/liblber/mask.h"
#include "tests/lber/lber_test_util.h"

using quarn::test::Bytes;

namespace {

// Builds the string from a range, so NUL bytes in the encoding are kept.
std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Encodes with ber_printf_w and returns the bytes.
template <typename... Args>
std::string encode(const char* fmt, Args... args) {
  // Uses the _w writer, which leaves strings unconverted. The check is EXPECT because gtest's
  // fatal ASSERT macros don't compile in a function that returns a value.
  BerElement* e = ber_alloc_t(LBER_USE_DER);
  EXPECT_GT(ber_printf_w(e, fmt, args...), 0);
  std::string s = as_string(quarn::test::written(e));
  ber_free(e, 1);
  return s;
}

// Takes its argument by value: masking overwrites the copy in place, and the caller's message
// stays intact for comparison.
std::string masked(std::string s) {
  lber_mask_secrets(s.data(), s.size());
  return s;
}

// The rows also vary how the attribute type is spelled: upper case, lower case and a ";binary"
// option must not stop the masking.
TEST(BerDump, MasksSecretsInRequestsAndEntries) {
  // Both values have six bytes, so masking the array changes 12 bytes, not 14: the second value's
  // header, 04 06, must stay.
  const char* two[] = {"s3cret", "other1", nullptr};
  const char* one[] = {"alice", nullptr};
  struct Row {
    const char* name;
    std::string message;
    std::string keep;    // must survive
    std::string secret;  // must be gone (each occurrence)
    size_t masked_len;   // number of 'x' expected
  } rows[] = {
      {"simple bind", encode("{it{ists}}", 1, 0x60u, 3, "cn=admin", 0x80u, "pa55w0rd"), "cn=admin",
       "pa55w0rd", 8},
      {"sasl bind", encode("{it{ist{so}}}", 2, 0x60u, 3, "", 0xA3u, "PLAIN", "\0u\0pw123", 8),
       "PLAIN", std::string("\0u\0pw123", 8), 8},
      {"add", encode("{it{s{{s[v]}{s[v]}}}}", 3, 0x68u, "cn=a", "cn", one, "userPassword", two),
       "alice", "s3cret", 12},
      {"modify", encode("{it{s{{e{s[v]}}}}}", 4, 0x66u, "cn=a", 2, "USERPASSWORD", two), "cn=a",
       "other1", 12},
      {"entry with option", encode("{it{s{{s[v]}}}}", 5, 0x64u, "cn=a", "userPassword;binary", two),
       "binary", "s3cret", 12},
      {"compare", encode("{it{s{ss}}}", 6, 0x6Eu, "cn=a", "userpassword", "guess1"), "cn=a",
       "guess1", 6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The whole message, and its contents as ber_get_next leaves them.
    std::string contents = r.message.substr(2);
    // Dropping two bytes removes exactly the outer tag and length, because each message here is
    // under 128 bytes and so has a one-byte length. What remains starts at the message id.
    EXPECT_EQ(masked(contents).find(r.secret), std::string::npos);
    std::string m = masked(r.message);
    // Fatal, because the loop below indexes both strings with the same i.
    ASSERT_EQ(m.size(), r.message.size());
    EXPECT_EQ(m.find(r.secret), std::string::npos);
    EXPECT_NE(m.find(r.keep), std::string::npos);
    size_t x = 0;
    // Counts changed bytes, which works because no secret in the rows contains an 'x' itself. The
    // exact total also catches masking that spills into tags, lengths or names.
    for (size_t i = 0; i < m.size(); ++i)
      if (m[i] != r.message[i]) {
        EXPECT_EQ(m[i], 'x');
        ++x;
      }
    EXPECT_EQ(x, r.masked_len);
  }
}

TEST(BerDump, SaslBindWithoutCredentialsAndOtherMessagesStayIntact) {
  // The first bind names a mechanism only. In the last one 't' sets a tag but no value follows, so
  // there is no password element to mask.
  for (const std::string& msg : {encode("{it{ist{s}}}", 2, 0x60u, 3, "", 0xA3u, "EXTERNAL"),
                                 encode("{it{s}}", 7, 0x63u, "password=not-an-attribute"),
                                 encode("{it{ist}}", 8, 0x60u, 3, "cn=anon", 0x80u)}) {
    EXPECT_EQ(masked(msg), msg);
  }
}

TEST(BerDump, TruncatedInputIsMaskedAsFarAsItGoes) {
  const char* two[] = {"s3cret", nullptr};
  std::string msg = encode("{it{s{{s[v]}}}}", 3, 0x68u, "cn=a", "userPassword", two);
  // The secret ends the message, so a cut three bytes short leaves "s3c" behind a header that
  // still announces six. The enclosing lengths are then too large as well.
  for (size_t n = 0; n <= msg.size(); ++n) {
    SCOPED_TRACE(n);
    std::string part = msg.substr(0, n);
    std::string m = masked(part);
    EXPECT_EQ(m.find("s3"), std::string::npos);
  }
  std::string bind = encode("{it{ists}}", 1, 0x60u, 3, "cn=admin", 0x80u, "pa55w0rd");
  for (size_t n = 0; n <= bind.size(); ++n) {
    std::string m = masked(bind.substr(0, n));
    EXPECT_EQ(m.find("pa"), std::string::npos);
  }
}

TEST(BerDump, FlushTraceMasksWhatItShowsButSendsTheSecret) {
  int fd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  Stream* st = ber_stream_new(fd[0]);
  BerElement* e = ber_alloc_t(LBER_USE_DER);
  ASSERT_GT(ber_printf(e, "{it{ists}}", 1, 0x60u, 3, "cn=x", 0x80u, "zq"), 0);
  // Copied before the flush, whose last argument of 1 has it free the element.
  std::string sent = as_string(quarn::test::written(e));
  std::string t;
  {
    quarn::test::TraceCapture trace(0x0010);
    ASSERT_EQ(ber_flush(st, e, 1), 0);
    // Taken inside the block, while the capture still exists.
    t = trace.Text();
  }
  EXPECT_NE(t.find("ber_flush: " + std::to_string(sent.size()) +
                   " bytes to sd=" + std::to_string(fd[0]) + "\n"),
            std::string::npos);
  EXPECT_EQ(t.find("zq"), std::string::npos);
  EXPECT_NE(t.find("xx"), std::string::npos);
  char buf[64];
  ASSERT_EQ(read(fd[1], buf, sizeof buf), static_cast<ssize_t>(sent.size()));
  EXPECT_EQ(std::string(buf, sent.size()), sent);

  // ber_get_next's dump of the received entry masks too.
  const char* pw[] = {"qz", nullptr};
  std::string entry = encode("{it{s{{s[v]}}}}", 2, 0x64u, "cn=x", "userPassword", pw);
  // The peer sends 37 bytes; ber_get_next consumes the two-byte outer header and leaves 35 as
  // contents.
  ASSERT_EQ(write(fd[1], entry.data(), entry.size()), static_cast<ssize_t>(entry.size()));
  BerElement rx;
  ber_zero_init(&rx, 0);
  {
    quarn::test::TraceCapture trace(0x0010);
    ber_len_t len;
    ASSERT_EQ(ber_get_next(st, &len, &rx), LBER_SEQUENCE);
    t = trace.Text();
  }
  EXPECT_NE(
      t.find("ber_get_next: tag 0x30 len=" + std::to_string(entry.size() - 2) + " contents:\n"),
      std::string::npos);
  EXPECT_NE(t.find("ber_dump: buf="), std::string::npos);
  EXPECT_NE(t.find("          current len=" + std::to_string(entry.size() - 2) + ", contents:\n"),
            std::string::npos);
  EXPECT_EQ(t.find("qz"), std::string::npos);
  // The element itself keeps the value.
  EXPECT_NE(std::string(rx.ber_start, rx.ber_limit).find("qz"), std::string::npos);
  // rx itself is on the stack, so just its buffer is freed.
  free(rx.ber_start);
  ber_stream_free(st);
  close(fd[0]);
  close(fd[1]);
}

TEST(BerDump, ReFlushOfABindRequestStillMasksTheCredentials) {
  int fd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  Stream* st = ber_stream_new(fd[0]);
  BerElement* e = ber_alloc_t(LBER_USE_DER);
  ASSERT_GT(ber_printf(e, "{it{ists}}", 1, 0x60u, 3, "cn=manager,o=example", 0x80u, "QQsecretQQ"),
            0);
  std::string sent = as_string(quarn::test::written(e));
  // As if an earlier flush had sent the first 12 bytes.
  e->ber_flushpos = e->ber_start + 12;
  std::string t;
  {
    quarn::test::TraceCapture trace(0x0010);
    // The first 12 bytes end right after the DN's own header (2 + 3 + 2 + 3 + 2), so the unsent
    // part starts with DN text, not with a tag. Finding the password takes the structure from
    // ber_start on.
    ASSERT_EQ(ber_flush(st, e, 1), 0);
    t = trace.Text();
  }
  EXPECT_NE(t.find(" (re-flush)\n"), std::string::npos);
  EXPECT_EQ(t.find("QQ"), std::string::npos);
  // The DN has a single 'x', so four in a row can only come from masking.
  EXPECT_NE(t.find("xxxx"), std::string::npos);
  char buf[128];
  ASSERT_EQ(read(fd[1], buf, sizeof buf), static_cast<ssize_t>(sent.size() - 12));
  EXPECT_EQ(std::string(buf, sent.size() - 12), sent.substr(12));
  ber_stream_free(st);
  close(fd[0]);
  close(fd[1]);
}

TEST(BerDump, DumpDirections) {
  BerElement* e = ber_alloc_t(LBER_USE_DER);
  ASSERT_GT(ber_printf(e, "{i}", 1), 0);
  quarn::test::TraceCapture trace(0x0010);
  // With 0 the dump covers what was written: 30 03 02 01 01, five bytes.
  ber_dump(e, 0);
  EXPECT_NE(trace.Text().find("          current len=5, contents:\n"), std::string::npos);
  ber_reset(e, 1);
  // Moves past 30 03, so the dump with 1 shows the three unread bytes. The differing lengths keep
  // the two searches apart.
  ber_skip_tag(e, nullptr);
  ber_dump(e, 1);
  EXPECT_NE(trace.Text().find("          current len=3, contents:\n"), std::string::npos);
  ber_free(e, 1);
}

}  // namespace
