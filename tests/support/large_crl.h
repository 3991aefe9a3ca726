// Certificate revocation lists of a chosen size for the benchmarks: DER a
// host's decoder accepts, with a made-up signature that nothing verifies.
#ifndef QUARN_TESTS_SUPPORT_LARGE_CRL_H_
#define QUARN_TESTS_SUPPORT_LARGE_CRL_H_

#include <cstddef>
#include <string>

namespace quarn::test {

// DER: tag, minimal definite length (X.690 8.1.3), contents.
inline std::string DerTlv(unsigned char tag, const std::string& body) {
  std::string out(1, static_cast<char>(tag));
  std::size_t n = body.size();
  if (n < 128) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    for (; n > 0; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xFF));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  return out + body;
}

// A CRL of about `target` bytes: `entries` revoked serials (as a CA's list
// grows), then one non-critical private extension that fills the rest (a
// list of few decoded structures, so that copies of the bytes show).
inline std::string LargeCrl(std::size_t target, std::size_t entries) {
  using Bytes = std::string;
  const Bytes alg =
      DerTlv(0x30, DerTlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b") + Bytes("\x05\x00", 2));
  const Bytes name = DerTlv(
      0x30, DerTlv(0x31, DerTlv(0x30, DerTlv(0x06, "\x55\x04\x03") + DerTlv(0x0c, "Large CA"))));
  const Bytes when = DerTlv(0x17, "260101000000Z");
  const Bytes next = DerTlv(0x17, "360101000000Z");
  Bytes revoked;
  for (std::size_t i = 0; i < entries; ++i) {
    Bytes serial;
    serial += static_cast<char>(0x01);
    for (int b = 2; b >= 0; --b) serial += static_cast<char>((i >> (8 * b)) & 0xFF);
    revoked += DerTlv(0x30, DerTlv(0x02, serial) + when);
  }
  Bytes tbs = DerTlv(0x02, Bytes("\x01", 1)) + alg + name + when + next;
  if (!revoked.empty()) tbs += DerTlv(0x30, revoked);
  std::size_t used = tbs.size() + alg.size() + 300;
  if (target > used) {
    Bytes filler(target - used, 'z');
    Bytes ext =
        DerTlv(0x30, DerTlv(0x06, "\x2b\x06\x01\x04\x01\x83\x8f\x27\x01") + DerTlv(0x04, filler));
    tbs += DerTlv(0xa0, DerTlv(0x30, ext));
  }
  return DerTlv(0x30, DerTlv(0x30, tbs) + alg + DerTlv(0x03, Bytes(257, '\x00')));
}

}  // namespace quarn::test

#endif  // QUARN_TESTS_SUPPORT_LARGE_CRL_H_
