// search: a plain LDAP search through libquarnldap, printed as LDIF.
#include <ldap.h>
#include <ldap_plugin.h>
#include <string.h>
#include <strings.h>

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
        {"sasl-mech", 'Y', "MECH",
         "bind with the SASL mechanism MECH, through the plug-in that\n"
         "zotldap.conf names for it (-D or -U is the authentication\n"
         "identity, -y/-W the password)",
         [this](Invocation&, const std::string& v) { mech_ = v; }},
        {"sasl-user", 'U', "AUTHCID", "SASL authentication identity (default: the -D value)",
         [this](Invocation&, const std::string& v) { authcid_ = v; }},
        {"sasl-authzid", 'X', "AUTHZID", "SASL authorisation identity to ask for",
         [this](Invocation&, const std::string& v) { authzid_ = Word(v, "-X"); }},
        {"sasl-realm", 'R', "REALM", "SASL realm",
         [this](Invocation&, const std::string& v) { realm_ = Word(v, "-R"); }},
    };
  }

  void CheckArguments(Invocation& inv) override {
    if (inv.args.empty()) inv.args.push_back("(objectClass=*)");
    if (mech_.empty() && (!authcid_.empty() || !authzid_.empty() || !realm_.empty())) {
      throw UsageError("-U, -X and -R go with -Y MECH");
    }
    if (!authcid_.empty() && !inv.prompt && inv.password_file.empty() &&
        strcasecmp(mech_.c_str(), "EXTERNAL") != 0 && strcasecmp(mech_.c_str(), "GSSAPI") != 0) {
      throw UsageError("-U needs a password: -y FILE or -W");
    }
  }

  int Run(Invocation& inv) override;

 private:
  // A value that becomes a word of the plug-in's argument text.
  static std::string Word(const std::string& v, const char* option) {
    if (v.empty() || v.find_first_of(" \t\n") != std::string::npos) {
      throw UsageError(std::string(option) + " wants a value without blanks");
    }
    return v;
  }
  int Bind(LDAP* ld, Invocation& inv);

  std::string base_;
  int scope_ = LDAP_SCOPE_SUBTREE;
  std::string mech_;
  std::string authcid_;
  std::string authzid_;
  std::string realm_;
};

// A simple bind, or with -Y a SASL bind.  An authorisation identity or a
// realm reaches the plug-in as words of its argument text: the project's
// SASL plug-in is registered for the mechanism with them.
int Search::Bind(LDAP* ld, Invocation& inv) {
  if (mech_.empty()) {
    return ldap_simple_bind_s(ld, inv.bind_dn.empty() ? nullptr : inv.bind_dn.c_str(),
                              inv.bind_dn.empty() ? nullptr : inv.password.text().c_str());
  }
  if (!authzid_.empty() || !realm_.empty()) {
    std::string path = QUARN_DEFAULT_SASL_PLUGIN_PATH;
    if (path.empty()) {
      std::cerr << "quarn: -X and -R need the SASL plug-in, which is not built here\n";
      return LDAP_PLUGIN_NOT_LOADED;
    }
    std::string words;
    if (!authzid_.empty()) words += "authzid=" + authzid_;
    if (!realm_.empty()) words += (words.empty() ? "realm=" : " realm=") + realm_;
    LDAPPluginDesc desc = {const_cast<char*>("sasl"), mech_.data(), path.data(),
                           const_cast<char*>("ldap_plugin_init"), words.data()};
    int rc = ldap_force_register_plugin(&desc);
    if (rc != LDAP_SUCCESS) return rc;
  }
  const std::string& who = !authcid_.empty() ? authcid_ : inv.bind_dn;
  bool have_password = inv.prompt || !inv.password_file.empty();
  struct berval cred = {inv.password.text().size(), inv.password.text().data()};
  return ldap_sasl_bind_s(ld, who.empty() ? nullptr : who.c_str(), mech_.c_str(),
                          have_password ? &cred : nullptr, nullptr, nullptr, nullptr);
}

int Search::Run(Invocation& inv) {
  LDAP* ld = ldap_init(inv.host.c_str(), inv.port);
  if (ld == nullptr) {
    std::cerr << "quarn: cannot open a session to " << inv.host << ":" << inv.port << "\n";
    return kExitError;
  }
  std::unique_ptr<LDAP, int (*)(LDAP*)> session(ld, &ldap_unbind);
  int version = inv.selector == 1 ? LDAP_VERSION3 : LDAP_VERSION2;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  int rc = Bind(ld, inv);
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
            "--policy, --plugin, --format and --out are refused.\n"
            "With -Y MECH the bind is a SASL bind through the plug-in that zotldap.conf\n"
            "($ZOTLDAP_CONF) names for MECH; without one it goes to the server as a\n"
            "protocol SASL bind.  -X and -R register the project's SASL plug-in for MECH\n"
            "with those words instead.  The retrievals take no -Y: the host's connection\n"
            "record has no SASL mechanism.\n",
    .make = [] { return std::unique_ptr<Subcommand>(new Search); },
});

}  // namespace
}  // namespace quarn::tool
