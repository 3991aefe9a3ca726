// ca-certs, user-certs, crls and arls: the four retrievals by entry name.
#include <stdlib.h>

#include <memory>
#include <vector>

#include "tools/quarn/command.h"
#include "tools/quarn/output.h"
#include "tools/quarn/plugin.h"

namespace quarn::tool {
namespace {

enum class Kind { kCaCerts, kUserCerts, kCrls, kArls };

class Retrieval : public Subcommand {
 public:
  explicit Retrieval(Kind kind) : kind_(kind) {}
  unsigned groups() const override { return kConnectionGroup | kPluginGroup | kOutputGroup; }
  std::vector<OptionSpec> options() override {
    if (kind_ != Kind::kCrls) return {};
    return {{"delta", 0, nullptr,
             "also the issuer's delta CRLs (deltaRevocationList), after\nits full CRLs",
             [this](Invocation&, const std::string&) { delta_ = true; }}};
  }

  void CheckArguments(Invocation& inv) override {
    ExpectArguments(inv, 1);
    // A name that does not parse is the caller's mistake, found before
    // anything is loaded.
    try {
      VORASNx500Name name{VORString(inv.args[0])};
    } catch (const VORASNException& e) {
      throw UsageError("'" + inv.args[0] + "' is no distinguished name (" + e.getMessage().str() +
                       ")");
    }
  }

  int Run(Invocation& inv) override {
    // The plug-in reads the setting when it first retrieves.
    if (delta_) setenv("ZOT_LDAP_DELTA_CRLS", "1", 1);
    return RunThroughPlugin(inv, [&](VORDIRManager& manager) {
      VORASNx500Name name{VORString(inv.args[0])};
      std::vector<Object> objects;
      std::unique_ptr<VORASNCertificateContainer> certs;
      std::unique_ptr<VORASNCRLContainer> lists;
      switch (kind_) {
        case Kind::kCaCerts:
          certs.reset(manager.getCACertificates(name));
          break;
        case Kind::kUserCerts:
          certs.reset(manager.getUserCertificates(name));
          break;
        case Kind::kCrls:
          lists.reset(manager.getCRLs(name));
          break;
        case Kind::kArls:
          lists.reset(manager.getARLs(name));
          break;
      }
      for (std::size_t i = 0; certs && i < certs->size(); ++i) {
        objects.push_back({true, certs->at(i)});
      }
      for (std::size_t i = 0; lists && i < lists->size(); ++i) {
        objects.push_back({false, lists->at(i)});
      }
      return PrintObjects(inv, objects);
    });
  }

 private:
  Kind kind_;
  bool delta_ = false;
};

QUARN_REGISTER_SUBCOMMAND({
    .name = "ca-certs",
    .rank = 10,
    .synopsis = "ca-certs DN",
    .summary = "CA certificates of the entry DN (cACertificate, base object)",
    .help = "Usage: quarn ca-certs [OPTIONS] DN\n"
            "Prints the CA certificates held in the cACertificate attribute of the entry\n"
            "DN itself (a base-object search).  DN is an RFC 4514 string such as\n"
            "\"cn=Quarn Issuing CA,ou=PKI,dc=example,dc=com\".\n",
    .make = [] { return std::unique_ptr<Subcommand>(new Retrieval(Kind::kCaCerts)); },
});

QUARN_REGISTER_SUBCOMMAND({
    .name = "user-certs",
    .rank = 20,
    .synopsis = "user-certs DN",
    .summary = "user certificates in and below DN (userCertificate, subtree)",
    .help = "Usage: quarn user-certs [OPTIONS] DN\n"
            "Prints the user certificates (userCertificate) of the entry DN and of every\n"
            "entry below it (a subtree search).\n",
    .make = [] { return std::unique_ptr<Subcommand>(new Retrieval(Kind::kUserCerts)); },
});

QUARN_REGISTER_SUBCOMMAND({
    .name = "crls",
    .rank = 30,
    .synopsis = "crls DN",
    .summary = "certificate revocation lists of the issuer DN",
    .help = "Usage: quarn crls [OPTIONS] DN\n"
            "Prints the certificate revocation lists of the issuer entry DN\n"
            "(certificateRevocationList;binary, then certificateRevocationList); with\n"
            "--delta also its delta CRLs (deltaRevocationList), marked with the number\n"
            "of the CRL each one is a delta of.\n",
    .make = [] { return std::unique_ptr<Subcommand>(new Retrieval(Kind::kCrls)); },
});

QUARN_REGISTER_SUBCOMMAND({
    .name = "arls",
    .rank = 40,
    .synopsis = "arls DN",
    .summary = "authority revocation lists of DN, then its CRLs",
    .help = "Usage: quarn arls [OPTIONS] DN\n"
            "Prints the authority revocation lists of the entry DN followed by its CRLs,\n"
            "from one search.\n",
    .make = [] { return std::unique_ptr<Subcommand>(new Retrieval(Kind::kArls)); },
});

}  // namespace
}  // namespace quarn::tool
