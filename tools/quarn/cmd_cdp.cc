// cdp: the revocation lists at a certificate's LDAP CRL distribution points.
#include <strings.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "tools/quarn/cdp.h"
#include "tools/quarn/command.h"
#include "tools/quarn/crl_check.h"
#include "tools/quarn/output.h"
#include "tools/quarn/plugin.h"
#include "tools/quarn/sources.h"

namespace quarn::tool {
namespace {

class Cdp : public Subcommand {
 public:
  unsigned groups() const override { return kConnectionGroup | kPluginGroup | kOutputGroup; }
  // The option handlers write through this pointer into verify_, which Run() reads later.
  std::vector<OptionSpec> options() override { return VerifyOptions(&verify_); }
  void CheckArguments(Invocation& inv) override { ExpectArguments(inv, 1); }
  int Run(Invocation& inv) override {
    const std::string& file = inv.args[0];
    // Binary mode, because DER is not text and must arrive unchanged.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "quarn: cannot read " << file << "\n";
      return kExitError;
    }
    std::ostringstream os;
    os << in.rdbuf();
    std::vector<uint8_t> der;
    std::vector<std::string> uris;
    // Input without a PEM block passes the first call as it is, so a file of another kind is only
    // turned down by the second.
    if (!CertificateDer(os.str(), &der) ||
        !CrlDistributionPointUris(der.data(), der.size(), &uris)) {
      std::cerr << "quarn: " << file << " is no certificate\n";
      return kExitError;
    }
    for (const std::string& uri : uris) {
      // The scheme is matched in any case. A third slash right after it means that the URI has no
      // host and cannot name a login server.
      if (strncasecmp(uri.c_str(), "ldap://", 7) == 0 && uri.compare(0, 8, "ldap:///") != 0) {
        LoginToTheServerOf(inv, uri);
        break;
      }
    }
    Password password;
    password.Append(inv.password.text().data(), inv.password.text().size());
    return RunThroughPlugin(inv, [&](VORDIRManager& manager) {
      std::vector<std::unique_ptr<VORASNCRLContainer>> lists;
      std::vector<Object> objects;
      int used = 0;
      // A copy, since a server may be inserted into it below.
      for (std::string uri : uris) {
        if (strncasecmp(uri.c_str(), "ldap://", 7) != 0) continue;
        ++used;
        // A host-less point gets the server of -H when one was given (a
        // host-less -H has none to give).
        if (inv.host_given && inv.host.find("://") == std::string::npos &&
            uri.compare(0, 8, "ldap:///") == 0) {
          bool ipv6 = inv.host.find(':') != std::string::npos;
          uri.insert(7, (ipv6 ? "[" + inv.host + "]" : inv.host) + ":" + std::to_string(inv.port));
        }
        std::cerr << "quarn: distribution point " << uri << "\n";
        // Created before the fetch and asked after it, so that the answer covers this point alone.
        CacheHitWatch cache;
        // The containers stay in `lists` until the objects have been printed.
        lists.emplace_back(WhileWaiting(inv, [&] { return manager.getViaURI(VORString(uri)); }));
        std::vector<Object> found;
        for (std::size_t i = 0; i < lists.back()->size(); ++i) {
          found.push_back({false, lists.back()->at(i)});
        }
        std::string entry, attribute;
        SourceQuery query;
        if (SourceOfUrl(uri, &entry, &attribute)) {
          SetSources(entry, attribute, &found);
        } else if (QueryForUrl(inv, uri, &query)) {
          AddSources(inv, query, password.text(), cache.Hit(), &found);
        }
        objects.insert(objects.end(), found.begin(), found.end());
      }
      // The loop above was the last user of the password, so it is wiped before verifying and
      // printing.
      password.Wipe();
      // Only a notice: the empty list still goes to PrintObjects, which decides the exit code.
      if (used == 0) std::cerr << "quarn: " << file << " names no LDAP distribution point\n";
      if (verify_.verify) VerifyLists(inv, manager, verify_, &objects);
      return PrintObjects(inv, objects);
    });
  }

 private:
  VerifySettings verify_;
};

QUARN_REGISTER_SUBCOMMAND({
    .name = "cdp",
    .rank = 60,
    .synopsis = "cdp CERT-FILE",
    .summary = "revocation lists at the LDAP URLs of a certificate's\n"
               "CRL distribution points (DER or PEM file)",
    .help = "Usage: quarn cdp [OPTIONS] CERT-FILE\n"
            "Reads a certificate (DER or PEM) and prints the revocation lists found at\n"
            "the ldap:// URLs of its CRL distribution points, one point after the other;\n"
            "the URL of each point is shown on standard error.  -H (or -h/-p), when\n"
            "given, supplies the server for URLs without host; otherwise such a URL is\n"
            "sent to the host named by the dc= parts of its DN.  With -D the plug-in\n"
            "logs in first, to the server of -H (or -h/-p), else to the server of the\n"
            "first point that names one; points on that server are searched on the\n"
            "bound session, points on other hosts anonymously.  --verify checks each\n"
            "list's signature against its issuer's CA certificate.\n",
    .make = [] { return std::unique_ptr<Subcommand>(new Cdp); },
});

}  // namespace
}  // namespace quarn::tool
