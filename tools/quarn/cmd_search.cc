// search: a plain LDAP search through libquarnldap, printed as LDIF.
#include <ldap.h>
#include <string.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tools/quarn/codec.h"
#include "tools/quarn/command.h"

namespace quarn::tool {
namespace {

class Search : public Subcommand {
 public:
  unsigned groups() const override { return kConnectionGroup; }
  const char* options_heading() const override { return "Search options:"; }
  std::vector<OptionSpec> options() override {
    return {
        {nullptr, 'b', "BASE", "search base (default: the empty DN)",
         [this](Invocation&, const std::string& v) { base_ = v; }},
        {nullptr, 's', "SCOPE", "base, one or sub (default: sub)",
         [this](Invocation&, const std::string& v) {
           if (v == "base") {
             scope_ = LDAP_SCOPE_BASE;
           } else if (v == "one") {
             scope_ = LDAP_SCOPE_ONELEVEL;
           } else if (v == "sub") {
             scope_ = LDAP_SCOPE_SUBTREE;
           } else {
             throw UsageError("-s wants base, one or sub");
           }
         }},
    };
  }

  void CheckArguments(Invocation& inv) override {
    if (inv.args.empty()) inv.args.push_back("(objectClass=*)");
  }

  int Run(Invocation& inv) override;

 private:
  std::string base_;
  int scope_ = LDAP_SCOPE_SUBTREE;
};

int Search::Run(Invocation& inv) {
  LDAP* ld = ldap_init(inv.host.c_str(), inv.port);
  if (ld == nullptr) {
    std::cerr << "quarn: cannot open a session to " << inv.host << ":" << inv.port << "\n";
    return kExitError;
  }
  std::unique_ptr<LDAP, int (*)(LDAP*)> session(ld, &ldap_unbind);
  int version = inv.selector == 1 ? LDAP_VERSION3 : LDAP_VERSION2;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  int rc = ldap_simple_bind_s(ld, inv.bind_dn.empty() ? nullptr : inv.bind_dn.c_str(),
                              inv.bind_dn.empty() ? nullptr : inv.password.text().c_str());
  inv.password.Wipe();
  if (rc != LDAP_SUCCESS) {
    std::cerr << "quarn: bind failed: " << rc << " " << ldap_err2string(rc) << "\n";
    return kExitError;
  }
  std::vector<char*> attrs;
  std::vector<std::string> names(inv.args.begin() + 1, inv.args.end());
  for (std::string& n : names) attrs.push_back(n.data());
  attrs.push_back(nullptr);
  LDAPMessage* res = nullptr;
  rc = ldap_search_st(ld, base_.c_str(), scope_, inv.args[0].c_str(),
                      names.empty() ? nullptr : attrs.data(), 0, nullptr, &res);
  std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> result(res, &ldap_msgfree);
  struct MemFree {
    void operator()(char* p) const { ldap_memfree(p); }
  };
  struct ValuesFree {
    void operator()(struct berval** v) const { ldap_value_free_len(v); }
  };
  struct StateFree {
    void operator()(BerElement* b) const { ldap_ber_free(b, 0); }
  };
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
    std::string out;
    std::unique_ptr<char, MemFree> dn(ldap_get_dn(ld, e));
    out += LdifLine("dn", reinterpret_cast<const uint8_t*>(dn ? dn.get() : ""),
                    dn ? strlen(dn.get()) : 0);
    BerElement* ber = nullptr;
    std::unique_ptr<char, MemFree> name(ldap_first_attribute(ld, e, &ber));
    std::unique_ptr<BerElement, StateFree> state(ber);
    for (; name != nullptr; name.reset(ldap_next_attribute(ld, e, ber))) {
      std::unique_ptr<struct berval*, ValuesFree> vals(ldap_get_values_len(ld, e, name.get()));
      for (struct berval** v = vals.get(); v != nullptr && *v != nullptr; ++v) {
        out += LdifLine(name.get(), reinterpret_cast<const uint8_t*>((*v)->bv_val), (*v)->bv_len);
      }
    }
    std::cout << out << "\n";
  }
  if (rc != LDAP_SUCCESS) {
    std::cerr << "quarn: search failed: " << rc << " " << ldap_err2string(rc) << "\n";
    return kExitError;
  }
  return kExitOk;
}

QUARN_REGISTER_SUBCOMMAND({
    .name = "search",
    .rank = 80,
    .synopsis = "search [FILTER [ATTR...]]",
    .summary = "plain LDAP search through libquarnldap, printed as LDIF",
    .help = "Usage: quarn search [OPTIONS] [-b BASE] [-s base|one|sub] [FILTER [ATTR...]]\n"
            "Searches through libquarnldap and prints the entries as LDIF (values that\n"
            "are not plain text in base64).  FILTER defaults to (objectClass=*), the\n"
            "scope to sub, BASE to the empty DN.  The plug-in is not used, so --driver,\n"
            "--policy, --plugin, --format and --out are refused.\n",
    .make = [] { return std::unique_ptr<Subcommand>(new Search); },
});

}  // namespace
}  // namespace quarn::tool
