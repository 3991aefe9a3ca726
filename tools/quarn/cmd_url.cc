// url: the revocation lists found at an LDAP URL.
#include <memory>
#include <vector>

#include "tools/quarn/command.h"
#include "tools/quarn/crl_check.h"
#include "tools/quarn/output.h"
#include "tools/quarn/plugin.h"
#include "tools/quarn/sources.h"

namespace quarn::tool {
namespace {

class Url : public Subcommand {
 public:
  unsigned groups() const override { return kConnectionGroup | kPluginGroup | kOutputGroup; }
  std::vector<OptionSpec> options() override { return VerifyOptions(&verify_); }
  void CheckArguments(Invocation& inv) override { ExpectArguments(inv, 1); }
  int Run(Invocation& inv) override {
    const std::string url = inv.args[0];
    LoginToTheServerOf(inv, url);
    Password password;
    password.Append(inv.password.text().data(), inv.password.text().size());
    PluginCall call;
    call.target = url;
    return RunThroughPlugin(
        inv,
        [&](VORDIRManager& manager) {
          CacheHitWatch cache;
          std::unique_ptr<VORASNCRLContainer> lists(
              WhileWaiting(inv, [&] { return manager.getViaURI(VORString(url)); }));
          std::vector<Object> objects;
          for (std::size_t i = 0; i < lists->size(); ++i) objects.push_back({false, lists->at(i)});
          std::string entry, attribute;
          SourceQuery query;
          if (SourceOfUrl(url, &entry, &attribute)) {
            SetSources(entry, attribute, &objects);
          } else if (QueryForUrl(inv, url, &query)) {
            AddSources(inv, query, password.text(), cache.Hit(), &objects);
          }
          password.Wipe();
          if (verify_.verify) VerifyLists(inv, manager, verify_, &objects);
          return PrintObjects(inv, objects);
        },
        call);
  }

 private:
  VerifySettings verify_;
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
            "there anonymously, whether the server of -H is up or not.  --verify checks\n"
            "each list's signature against its issuer's CA certificate.\n",
    .make = [] { return std::unique_ptr<Subcommand>(new Url); },
});

}  // namespace
}  // namespace quarn::tool
