// Writes fuzz seeds made of real slapd responses:
//   lber_capture_corpus <repository root>
// starts a private slapd (with a referral object), runs the capture script
// of slapd_capture.h, and writes
//   tests/fuzz/corpus/ber_get_next/slapd_*  chunk seed byte + messages
//   tests/fuzz/corpus/ber_scanf/slapd_*     format selector, conversion flag,
//                                           letter count + element
// in the input layouts of tests/fuzz/fuzz_ber_get_next.cc and
// tests/fuzz/fuzz_ber_scanf.cc.  Seeds for ber_scanf come both as the whole
// LDAPMessage and as its protocolOp alone, which is where the session layer
// starts decoding.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/lber/slapd_capture.h"
#include "tests/support/slapd_fixture.h"

using quarn::test::Bytes;

namespace {

bool write_file(const std::string& path, const Bytes& prefix, const Bytes& body) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(prefix.data()),
          static_cast<std::streamsize>(prefix.size()));
  f.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  return static_cast<bool>(f);
}

// The protocolOp element of a whole LDAPMessage, and what follows it
// (controls), as one byte string; empty when the layout is unexpected.
Bytes op_and_rest(const Bytes& m) {
  if (m.size() < 2) return {};
  size_t at = (m[1] & 0x80) ? 2 + (m[1] & 0x7F) : 2;
  if (at + 1 >= m.size() || m[at] != 0x02) return {};
  at += 2 + m[at + 1];
  if (at >= m.size()) return {};
  return Bytes(m.begin() + static_cast<long>(at), m.end());
}

// Selectors of fuzz_ber_scanf.cc's fixed formats that fit a protocolOp.
std::vector<unsigned> selectors_for(unsigned char op) {
  switch (op) {
    case 0x64:
      return {2, 3};  // entry: "{x{{s", "{x{" + "{a"
    case 0x73:
      return {4, 9};  // reference: "{v}", "{v}}}"
    case 0x61:
      return {0, 1, 8};  // bind result, SASL credentials
    case 0x78:
      return {0, 1, 15};  // extended result
    default:
      return {0, 1};  // LDAPResult "{iaa}", "{ia"
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <repository root>\n", argv[0]);
    return 2;
  }
  std::string root = argv[1];
  std::string get_next = root + "/tests/fuzz/corpus/ber_get_next/";
  std::string scanf = root + "/tests/fuzz/corpus/ber_scanf/";

  quarn::test::SlapdOptions o;
  o.extra_ldif = {quarn::test::CaptureReferralLdif()};
  quarn::test::Slapd slapd(o);
  if (!slapd.Start()) return 1;
  quarn::test::Capture cap = quarn::test::CaptureSlapdResponses(slapd);
  if (!cap.error.empty()) {
    std::fprintf(stderr, "capture failed: %s\n", cap.error.c_str());
    return 1;
  }
  int files = 0;
  unsigned seed = 1;
  for (const quarn::test::CapturedMessage& m : cap.messages) {
    std::string name = "slapd_" + m.name;
    files += write_file(get_next + name, {static_cast<unsigned char>(seed++ * 37)}, m.bytes);
    // Whole message: the full result format, and random letters.
    files += write_file(scanf + name + "_whole_11", {11, 0, 0}, m.bytes);
    files += write_file(scanf + name + "_whole_random", {17, 1, 6, 13, 6, 9, 12, 13, 18}, m.bytes);
    Bytes op = op_and_rest(m.bytes);
    if (op.empty()) continue;
    for (unsigned sel : selectors_for(m.op)) {
      char suffix[8];
      std::snprintf(suffix, sizeof suffix, "_%02u", sel);
      files +=
          write_file(scanf + name + suffix,
                     {static_cast<unsigned char>(sel), static_cast<unsigned char>(sel & 1), 0}, op);
    }
  }
  files += write_file(get_next + "slapd_people_stream", {0x11}, cap.people_stream);
  files += write_file(get_next + "slapd_people_stream_small_chunks", {0x00}, cap.people_stream);
  std::printf("wrote %d files\n", files);
  return 0;
}
