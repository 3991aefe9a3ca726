// url: the revocation lists found at an LDAP URL.
#include <memory>
#include <vector>

#include "tools/quarn/command.h"
#include "tools/quarn/output.h"
#include "tools/quarn/plugin.h"

namespace quarn::tool {
namespace {

class Url : public Subcommand {
 public:
  unsigned groups() const override { return kConnectionGroup | kPluginGroup | kOutputGroup; }
  void CheckArguments(Invocation& inv) override { ExpectArguments(inv, 1); }
  int Run(Invocation& inv) override {
    LoginToTheServerOf(inv, inv.args[0]);
    return RunThroughPlugin(inv, [&](VORDIRManager& manager) {
      std::unique_ptr<VORASNCRLContainer> lists(manager.getViaURI(VORString(inv.args[0])));
      std::vector<Object> objects;
      for (std::size_t i = 0; i < lists->size(); ++i) objects.push_back({false, lists->at(i)});
      return PrintObjects(inv, objects);
    });
  }
};

QUARN_REGISTER_SUBCOMMAND({
    .name = "url",
    .rank = 50,
    .synopsis = "url LDAP-URL",
    .summary = "revocation lists found at an LDAP URL",
    .help = "Usage: quarn url [OPTIONS] LDAP-URL\n"
            "Prints the revocation lists found in the entries an LDAP URL names, e.g.\n"
            "\"ldap://127.0.0.1:389/cn=CA,dc=example,dc=com?certificateRevocationList;binary\".\n"
            "The URL names its server.  A URL without host is sent to the host named by\n"
            "the dc= parts of its DN.  Values that are no revocation lists are skipped.\n"
            "With -D the plug-in logs in, to the server of -H (or -h/-p), else to the\n"
            "server the URL names, only when the URL names that server (or none), and\n"
            "searches on that bound session; a URL that names another host is searched\n"
            "there anonymously, whether the server of -H is up or not.\n",
    .make = [] { return std::unique_ptr<Subcommand>(new Url); },
});

}  // namespace
}  // namespace quarn::tool
