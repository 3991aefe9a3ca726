/*
 * Checks revocation lists against their issuers' CA certificates and leaves the verdict in each
 * object's verification field. The option handlers fill the settings. VerifyLists then picks the
 * certificates, from the --ca file or the issuer's directory entry, and hands them with the list's
 * DER bytes to VerifyCrl. A failed fetch or file read is kept as text beside the certificates, so
 * it becomes the result of the lists concerned and the others are still checked.
 */
#include "tools/quarn/crl_check.h"

#include <cstdint>
#include <map>
#include <memory>

#include "tools/quarn/plugin.h"

namespace quarn::tool {
namespace {

std::vector<uint8_t> Der(const VORASNObject& object) {
  const VORBuffer& der = object.getDEREncoding();
  return std::vector<uint8_t>(der.getValue(), der.getValue() + der.getLength());
}

// A non-empty failure overrides certs: VerifyLists then reports it and does not call VerifyCrl.
struct IssuerCertificates {
  std::vector<std::vector<uint8_t>> certs;
  std::string where;
  std::string failure;  // why none could be fetched
};

IssuerCertificates FetchFromEntry(VORDIRManager& manager, const VORASNx500Name& issuer) {
  IssuerCertificates found;
  found.where = "in the issuer's entry " + issuer.toString().str();
  try {
    std::unique_ptr<VORASNCertificateContainer> certs(manager.getCACertificates(issuer));
    // A null or empty container leaves certs empty without setting failure, so VerifyCrl still
    // runs, with no certificates.
    for (std::size_t i = 0; certs && i < certs->size(); ++i)
      found.certs.push_back(Der(*certs->at(i)));
  } catch (const VORDIRException& e) {
    found.failure = "the issuer's entry " + issuer.toString().str() +
                    " cannot be read (directory error " + std::to_string(e.getError()) + ": " +
                    e.getMessage().str() + ")";
  } catch (const VORException& e) {
    found.failure =
        "a CA certificate in the issuer's entry cannot be decoded (" + e.getMessage().str() + ")";
  }
  return found;
}

}  // namespace

// The handlers keep the pointer s, so the settings must outlive the returned options.
std::vector<OptionSpec> VerifyOptions(VerifySettings* s) {
  return {
      {"verify", 0, nullptr,
       "check each revocation list's signature against its\nissuer's CA certificate (from the "
       "issuer's entry, or\n--ca) and the issuer's name against the certificate's",
       [s](Invocation&, const std::string&) { s->verify = true; }},
      {"ca", 0, "FILE",
       "the issuer's CA certificate(s) for --verify (PEM or DER),\ninstead of the issuer's entry",
       [s](Invocation&, const std::string& v) {
         if (v.empty()) throw UsageError("--ca needs a file");
         s->ca_file = v;
         // --ca alone turns verification on.
         s->verify = true;
       }},
  };
}

// Does not look at s.verify: the caller decides whether to call.
void VerifyLists(const Invocation& inv, VORDIRManager& manager, const VerifySettings& s,
                 std::vector<Object>* objects) {
  IssuerCertificates given;
  if (!s.ca_file.empty()) {
    given.where = "from " + s.ca_file;
    std::string why;
    if (!ReadCertificateFile(s.ca_file, &given.certs, &why)) given.failure = why;
  }
  // Failed fetches are kept too: ten lists of one unreadable issuer cost one request, and all ten
  // get the same failure text.
  std::map<std::string, IssuerCertificates> by_issuer;
  for (Object& o : *objects) {
    if (o.certificate) continue;
    // The cast relies on the certificate flag tested above.
    const auto* list = static_cast<const VORASNCertificateList*>(o.object);
    const IssuerCertificates* certs = &given;
    if (s.ca_file.empty()) {
      VORASNx500Name issuer = list->getIssuer();
      std::string key = issuer.toString().str();
      auto it = by_issuer.find(key);
      if (it == by_issuer.end()) {
        it = by_issuer
                 .emplace(key, WhileWaiting(inv, [&] { return FetchFromEntry(manager, issuer); }))
                 .first;
      }
      certs = &it->second;
    }
    if (!certs->failure.empty()) {
      o.verification.state = Verification::kFailed;
      o.verification.text = "not verified: " + certs->failure;
      continue;
    }
    o.verification = VerifyCrl(Der(*o.object), certs->certs, certs->where);
  }
}

}  // namespace quarn::tool
