// The host stand-in's decoders on arbitrary bytes: DER into a certificate,
// a revocation list and a name, and the same bytes as an RFC 2253 string.
// A name that decodes must render, and a rendered name that parses again
// must render to the same string.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vorhost.h"

namespace {

void checkName(const VORASNx500Name& name) {
  VORString once = VORASNUtility::getRFC2253String(name, false, 5);
  try {
    VORASNx500Name again(once);
    if (VORASNUtility::getRFC2253String(again, false, 5) != once) std::abort();
  } catch (const VORASNException&) {
    // Values rendered as '#' and a non-string element do not parse back.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VORASNCBuffer bytes(data, size);
  try {
    VORASNx509Certificate cert(0);
    VORASNUtility::setDEREncoding(bytes, cert);
    checkName(cert.getSubject());
    checkName(cert.getIssuer());
    (void)cert.getSerialNumber();
    (void)cert.getNotBefore();
    (void)cert.getNotAfter();
  } catch (const VORASNException&) {
  }
  try {
    VORASNCertificateList crl(0);
    VORASNUtility::setDEREncoding(bytes, crl);
    checkName(crl.getIssuer());
    (void)crl.getThisUpdate();
    (void)crl.getNextUpdate();
    (void)crl.getRevokedSerialNumbers();
  } catch (const VORASNException&) {
  }
  try {
    VORASNx500Name name(bytes);
    checkName(name);
  } catch (const VORASNException&) {
  }
  try {
    VORASNx500Name parsed(VORString(reinterpret_cast<const char*>(data), size));
    checkName(parsed);
  } catch (const VORASNException&) {
  }
  return 0;
}
