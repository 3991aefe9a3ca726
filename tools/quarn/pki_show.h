// Certificates and revocation lists as a PKI administrator reads them: what
// they say (names, serials, validity, CRL number, the revoked entries with
// date and reason, fingerprints), the checks an administrator makes (stale,
// expired, not yet valid) and the verification of a revocation list's
// signature against its issuer's CA certificate.  Read from the DER with
// OpenSSL.
#ifndef QUARN_TOOLS_QUARN_PKI_SHOW_H
#define QUARN_TOOLS_QUARN_PKI_SHOW_H

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarn::tool {

struct RevokedEntry {
  std::string serial;  // hexadecimal, as openssl prints it
  std::string date;    // "YYYY-MM-DDTHH:MM:SSZ"
  std::string reason;  // RFC 5280 name ("keyCompromise"), "" when none is given
};

struct CrlFacts {
  bool readable = false;
  std::string error;  // why it is not
  std::string issuer;
  std::string crl_number;  // decimal; "" when the list has none
  std::string this_update;
  std::string next_update;  // "" when the list has none
  time_t next_update_time = 0;
  bool stale = false;  // the next update is past
  std::vector<RevokedEntry> revoked;
};

struct CertFacts {
  bool readable = false;
  std::string error;
  std::string subject;
  std::string issuer;
  std::string serial;
  std::string not_before;
  std::string not_after;
  bool expired = false;
  bool not_yet_valid = false;
  std::string sha256;  // "AB:CD:..."
};

// What the DER says, judged at `now`.
CrlFacts ReadCrl(const std::vector<uint8_t>& der, time_t now);
CertFacts ReadCertificate(const std::vector<uint8_t>& der, time_t now);

// The result of --verify for one revocation list.
struct Verification {
  enum State { kNotAsked, kVerified, kFailed };
  State state = kNotAsked;
  // What was found, in plain words: "verified with the CA certificate ..."
  // or "not verified: ...".
  std::string text;
};

// Verifies the list's signature with the first of `ca_certs` (DER) whose
// subject is the list's issuer and whose key may sign CRLs.  `where` names
// where the certificates came from, for the text.
Verification VerifyCrl(const std::vector<uint8_t>& crl_der,
                       const std::vector<std::vector<uint8_t>>& ca_certs, const std::string& where);

// The certificates of a file: PEM (any number) or one DER certificate.
// False, with the reason in *why, when it holds none.
bool ReadCertificateFile(const std::string& path, std::vector<std::vector<uint8_t>>* certs,
                         std::string* why);

// "2025-01-05T00:30:00Z" for a time.
std::string TimeText(time_t t);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_PKI_SHOW_H
