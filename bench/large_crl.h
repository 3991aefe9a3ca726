// Large revocation lists for the benchmarks: a CRL of a given size made of
// many revoked entries (as a CA's list grows) or of one large extension (few
// structures, so that the copies of the bytes themselves show).
#ifndef QUARN_BENCH_LARGE_CRL_H
#define QUARN_BENCH_LARGE_CRL_H

#include <cstddef>
#include <string>

namespace quarn::bench {

using Bytes = std::string;

inline Bytes Tlv(unsigned char tag, const Bytes& body) {
  Bytes out(1, static_cast<char>(tag));
  std::size_t n = body.size();
  if (n < 128) {
    out += static_cast<char>(n);
  } else {
    Bytes len;
    for (; n > 0; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xFF));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  return out + body;
}

// A CRL of about `target` bytes: `entries` revoked serials, then one
// non-critical private extension that fills the rest.
inline Bytes LargeCrl(std::size_t target, std::size_t entries) {
  const Bytes alg =
      Tlv(0x30, Tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b") + Bytes("\x05\x00", 2));
  const Bytes name =
      Tlv(0x30, Tlv(0x31, Tlv(0x30, Tlv(0x06, "\x55\x04\x03") + Tlv(0x0c, "Large CA"))));
  const Bytes when = Tlv(0x17, "260101000000Z");
  const Bytes next = Tlv(0x17, "360101000000Z");
  Bytes revoked;
  for (std::size_t i = 0; i < entries; ++i) {
    Bytes serial;
    serial += static_cast<char>(0x01);
    for (int b = 2; b >= 0; --b) serial += static_cast<char>((i >> (8 * b)) & 0xFF);
    revoked += Tlv(0x30, Tlv(0x02, serial) + when);
  }
  Bytes tbs = Tlv(0x02, Bytes("\x01", 1)) + alg + name + when + next;
  if (!revoked.empty()) tbs += Tlv(0x30, revoked);
  std::size_t used = tbs.size() + alg.size() + 300;
  if (target > used) {
    Bytes filler(target - used, 'z');
    Bytes ext = Tlv(0x30, Tlv(0x06, "\x2b\x06\x01\x04\x01\x83\x8f\x27\x01") + Tlv(0x04, filler));
    tbs += Tlv(0xa0, Tlv(0x30, ext));
  }
  return Tlv(0x30, Tlv(0x30, tbs) + alg + Tlv(0x03, Bytes(257, '\x00')));
}

// 64 MiB, and the number of entries that fill it without an extension.
constexpr std::size_t kLargeListBytes = 64u << 20;
constexpr std::size_t kLargeListEntries = 2700000;

}  // namespace quarn::bench

#endif  // QUARN_BENCH_LARGE_CRL_H
