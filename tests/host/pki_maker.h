// Builds small certificates and CRLs with libcrypto, so that tests can
// assert on values they chose.
#ifndef QUARN_TESTS_HOST_PKI_MAKER_H
#define QUARN_TESTS_HOST_PKI_MAKER_H

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/hex.h"

namespace quarn::test {

using Bytes = std::vector<uint8_t>;
// (short name, UTF-8 value), least specific first, as in the DER.
using NameParts = std::vector<std::pair<std::string, std::string>>;

struct CertSpec {
  NameParts subject;
  NameParts issuer;  // empty: self-issued
  std::string serialHex = "01";
  time_t notBefore = 1262334600;  // 2010-01-01T08:30:00Z
  time_t notAfter = 1924936200;   // 2030-12-31T08:30:00Z
};

struct CrlSpec {
  NameParts issuer;
  time_t thisUpdate = 1262334600;
  time_t nextUpdate = 0;  // 0: none
  std::vector<std::string> revokedHex;
};

Bytes makeCertificate(const CertSpec& spec);
Bytes makeCrl(const CrlSpec& spec);
// DER of a Name built by libcrypto from parts (UTF8String values).
Bytes makeName(const NameParts& parts);

Bytes readFile(const std::string& path);

}  // namespace quarn::test

#endif  // QUARN_TESTS_HOST_PKI_MAKER_H
