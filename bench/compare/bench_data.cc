// The slapd data of the side-by-side benchmark.
#include "bench/compare/bench_data.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/base64.h"
#include "tests/support/large_crl.h"
#include "tests/support/slapd_fixture.h"

namespace quarn::bench {
namespace {

using quarn::test::Base64;

// An unreadable or missing file gives an empty string rather than an error, which is why
// WriteLargeCaLdif tests each result for emptiness.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

// The two entries differ only in the count passed to LargeCrl: a size of 2,400,000 asks for
// 100,000 revoked certificates in the first and none in the second.
bool WriteBigCrlLdif(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  // About 24 bytes a revoked certificate: the list holds as many as fit.
  const std::pair<const char*, size_t> shapes[] = {{kBigCrlDn, size / 24}, {kBigCrlExtensionDn, 0}};
  for (const auto& [dn, entries] : shapes) {
    // Takes the text between "cn=" and the first comma, so both DNs must begin with "cn=" and
    // contain a comma: in kBigCrlDn the comma is at 16, giving the 13 characters "Bench Big CRL".
    std::string cn = std::string(dn + 3, std::string(dn).find(',') - 3);
    out << "dn: " << dn << "\nobjectClass: cRLDistributionPoint\ncn: " << cn << "\n"
        << "certificateRevocationList;binary:: " << Base64(test::LargeCrl(size, entries)) << "\n\n";
  }
  return static_cast<bool>(out);
}

bool WriteWalkLdif(const std::string& path, int count) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  // The parent comes first because an LDIF load adds entries in order; a count of 0 leaves this
  // entry alone.
  out << "dn: " << kWalkBase << "\nobjectClass: organizationalUnit\nou: Bench\n\n";
  std::string desc =
      "An entry of the benchmark directory, with a text of about two hundred bytes so that the "
      "entry looks like a person of a company directory; the photo makes it a kilobyte larger.";
  std::string photo(1024, '\0');
  for (int n = 1; n <= count; ++n) {
    // The pattern is repeatable and varies with n: entry 1 starts 31, 38, 45, and entry 42 starts
    // at 1302 & 0xff = 22.
    for (size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>((n * 31 + i * 7) & 0xff);
    char cn[32];
    // Numbers start at 1 and are padded to six digits, so kSmallDn (bench000042) exists only if
    // count is at least 42.
    std::snprintf(cn, sizeof cn, "bench%06d", n);
    out << "dn: cn=" << cn << "," << kWalkBase << "\nobjectClass: inetOrgPerson\ncn: " << cn
        << "\ncn: Bench Person " << n << "\nsn: Person" << n << "\nuid: u" << n << "\nmail: " << cn
        << "@bench.example.com\ntelephoneNumber: +1 555 " << (1000000 + n)
        << "\ndescription: " << desc << "\njpegPhoto:: " << Base64(photo) << "\n\n";
  }
  return static_cast<bool>(out);
}

bool WriteLargeCaLdif(const std::string& path, const std::string& work_dir) {
  namespace fs = std::filesystem;
  // With the error code the call does not throw; a directory that cannot be made shows up when
  // openssl fails to write there.
  std::error_code ec;
  fs::create_directories(work_dir, ec);
  constexpr int kCerts = 48;
  std::string key = work_dir + "/key.pem";
  if (!fs::exists(key) && test::RunProgram({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                                            "ec_paramgen_curve:P-256", "-out", key}) != 0)
    return false;
  // Every certificate carries a long subject alternative name, about 4 KB.
  std::string san = "subjectAltName=";
  for (int i = 0; i < 100; ++i) {
    if (i != 0) san += ",";
    san += "DNS:host" + std::to_string(i) + ".a-long-name-of-a-bench-domain.example.com";
  }
  std::vector<std::string> certs;
  for (int i = 0; i < kCerts; ++i) {
    std::string f = work_dir + "/cert" + std::to_string(i) + ".der";
    // Certificates are reused by file name alone, so a change to the subject, names or lifetime
    // takes effect only once the old files are removed from work_dir.
    if (!fs::exists(f) &&
        test::RunProgram({"openssl", "req", "-x509", "-new", "-key", key, "-subj",
                          "/CN=Bench Large CA " + std::to_string(i), "-days", "3650", "-outform",
                          "DER", "-addext", san, "-out", f}) != 0)
      return false;
    certs.push_back(ReadAll(f));
    if (certs.back().empty()) return false;
  }
  const test::PkiFiles& pki = test::Pki();
  // Opened only after every certificate is in memory, so a failure above leaves an earlier file at
  // this path untouched.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << "dn: " << kLargeCaDn
      << "\nobjectClass: device\nobjectClass: certificationAuthority\ncn: Bench Large CA\n";
  for (const auto& c : certs) out << "cACertificate;binary:: " << Base64(c) << "\n";
  for (const char* crl : {"issuing-crl.der", "root-crl.der"}) {
    auto b = pki.Read(crl);
    out << "certificateRevocationList;binary:: " << Base64(std::string(b.begin(), b.end())) << "\n";
  }
  for (const char* arl : {"root-arl.der", "issuing-arl.der"}) {
    auto b = pki.Read(arl);
    out << "authorityRevocationList;binary:: " << Base64(std::string(b.begin(), b.end())) << "\n";
  }
  // The blank line ends the record; further attributes of this entry must be written before it.
  out << "\n";
  return static_cast<bool>(out);
}

}  // namespace quarn::bench
