// ca-certs, user-certs, crls and arls: the four retrievals by entry name.
#include <stdlib.h>

#include <memory>
#include <vector>

#include "tools/quarn/command.h"
#include "tools/quarn/crl_check.h"
#include "tools/quarn/crl_delta.h"
#include "tools/quarn/output.h"
#include "tools/quarn/plugin.h"
#include "tools/quarn/sources.h"

namespace quarn::tool {
namespace {

// Runs one of four retrievals through the plug-in and prints what comes back, with the place each
// object came from. One class serves all four commands, and the Kind given to the constructor
// picks the options, the manager call and the way sources are found. Inside RunThroughPlugin the
// steps go in a fixed order: Retrieve, FindSources, the optional verification, then PrintObjects.
// The vector of objects passed between them holds pointers, and the containers behind these are
// kept in members so that they last until the printing is done.
enum class Kind { kCaCerts, kUserCerts, kCrls, kArls };

class Retrieval : public Subcommand {
 public:
  explicit Retrieval(Kind kind) : kind_(kind) {}
  unsigned groups() const override { return kConnectionGroup | kPluginGroup | kOutputGroup; }
  std::vector<OptionSpec> options() override {
    std::vector<OptionSpec> own;
    // Only crls knows --delta, and only the two list commands take the verification options. For
    // the certificate commands `verify_` therefore keeps its initial settings.
    if (kind_ == Kind::kCrls) {
      own.push_back({"delta", 0, nullptr,
                     "also the issuer's delta CRLs (deltaRevocationList), after\nits full CRLs",
                     [this](Invocation&, const std::string&) { delta_ = true; }});
    }
    if (kind_ == Kind::kCrls || kind_ == Kind::kArls) {
      for (OptionSpec& o : VerifyOptions(&verify_)) own.push_back(std::move(o));
    }
    return own;
  }

  void CheckArguments(Invocation& inv) override {
    ExpectArguments(inv, 1);
    // A name that does not parse is the caller's mistake, found before
    // anything is loaded.
    try {
      // Parsed for the exception alone; Run builds the name again once the plug-in is there.
      VORASNx500Name name{VORString(inv.args[0])};
    } catch (const VORASNException& e) {
      throw UsageError("'" + inv.args[0] + "' is no distinguished name (" + e.getMessage().str() +
                       ")");
    }
  }

  int Run(Invocation& inv) override {
    // The plug-in reads the setting when it first retrieves.
    if (delta_) setenv("ZOT_LDAP_DELTA_CRLS", "1", 1);
    // The entries the objects came from are looked up with the same login.
    Password password;
    // A copy of its own, made before the run starts, because FindSources logs in a second time
    // after the retrieval. It is wiped as soon as that is done, ahead of verification and
    // printing.
    password.Append(inv.password.text().data(), inv.password.text().size());
    PluginCall call;
    call.target = inv.args[0];
    return RunThroughPlugin(
        inv,
        [&](VORDIRManager& manager) {
          VORASNx500Name name{VORString(inv.args[0])};
          // Has to exist before Retrieve is called: Hit() is asked afterwards whether that
          // retrieval was answered from the cache.
          CacheHitWatch cache;
          std::vector<Object> objects = WhileWaiting(inv, [&] { return Retrieve(manager, name); });
          FindSources(inv, password.text(), cache.Hit(), &objects);
          password.Wipe();
          if (verify_.verify) VerifyLists(inv, manager, verify_, &objects);
          return PrintObjects(inv, objects);
        },
        call);
  }

 private:
  // Fills one of the two containers according to kind_ and lists its objects in the container's
  // order. An exception from the manager passes through and leaves the members unchanged.
  std::vector<Object> Retrieve(VORDIRManager& manager, const VORASNx500Name& name) {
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
    // The containers go, their objects stay with the subcommand.
    certs_ = std::move(certs);
    // Replacing the members releases what an earlier call had stored, so pointers from that call
    // must no longer be in use.
    lists_ = std::move(lists);
    // The first label for the output. ARLs and CRLs both start as "crl"; FindSources may set a
    // more exact kind once the attribute is known.
    const char* kind = kind_ == Kind::kCaCerts     ? "cacert"
                       : kind_ == Kind::kUserCerts ? "usercert"
                                                   : "crl";
    // The container that was not asked for is null, and the test in the loop head skips it.
    for (std::size_t i = 0; certs_ && i < certs_->size(); ++i) {
      objects.push_back({true, certs_->at(i), kind});
    }
    for (std::size_t i = 0; lists_ && i < lists_->size(); ++i) {
      objects.push_back({false, lists_->at(i), kind});
    }
    return objects;
  }

  // Where the objects came from: a base-object search of one attribute type
  // says it itself; the others are looked up (not when the plug-in answered
  // from its cache, which asks the directory nothing).
  void FindSources(const Invocation& inv, const std::string& password, bool cached,
                   std::vector<Object>* objects) const {
    // `cached` and the password matter just to the last two kinds. The first two read one entry,
    // whose DN is the argument, so no second search is needed.
    switch (kind_) {
      case Kind::kCaCerts:
        SetSources(inv.args[0], "cACertificate", objects);
        return;
      case Kind::kCrls:
        SetSources(inv.args[0], "certificateRevocationList", objects);
        // --delta: the delta CRLs come from deltaRevocationList.
        for (Object& o : *objects) {
          // A delta CRL names the number of the CRL it builds on. No such number means a full
          // list, which keeps the attribute set above.
          if (DeltaBaseNumber(*o.object).empty()) continue;
          o.attribute = "deltaRevocationList";
          o.kind = KindOfAttribute(o.attribute);
        }
        return;
      case Kind::kUserCerts:
      case Kind::kArls:
        AddSources(inv, Query(inv), password, cached, objects);
        return;
    }
  }

  // The lookup of the retrievals whose request does not say where each
  // object came from.
  SourceQuery Query(const Invocation& inv) const {
    // User certificates may come from any entry at or below the DN, so the lookup spans the
    // subtree as the retrieval does.
    if (kind_ == Kind::kUserCerts) {
      return QueryForEntry(inv, inv.args[0], LDAP_SCOPE_SUBTREE, {"userCertificate"});
    }
    // An ARL retrieval also returns the entry's CRLs, so both attributes are asked for, each with
    // and without the ;binary option, under which a server may hand back the values.
    return QueryForEntry(inv, inv.args[0], LDAP_SCOPE_BASE,
                         {"authorityRevocationList;binary", "authorityRevocationList",
                          "certificateRevocationList;binary", "certificateRevocationList"});
  }

  Kind kind_;
  VerifySettings verify_;
  // These own what the pointers in Run's vector refer to. As members they outlast the closure
  // given to RunThroughPlugin.
  std::unique_ptr<VORASNCertificateContainer> certs_;
  std::unique_ptr<VORASNCRLContainer> lists_;
  bool delta_ = false;
};

// The four registrations differ in their texts and in the Kind passed on. `make` builds a new
// object each time, so no option or container carries over from one to another.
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
            "of the CRL each one is a delta of.  --verify checks each list's signature\n"
            "against its issuer's CA certificate.\n",
    .make = [] { return std::unique_ptr<Subcommand>(new Retrieval(Kind::kCrls)); },
});

QUARN_REGISTER_SUBCOMMAND({
    .name = "arls",
    .rank = 40,
    .synopsis = "arls DN",
    .summary = "authority revocation lists of DN, then its CRLs",
    .help = "Usage: quarn arls [OPTIONS] DN\n"
            "Prints the authority revocation lists of the entry DN followed by its CRLs,\n"
            "from one search.  --verify checks each list's signature against its issuer's\n"
            "CA certificate.\n",
    .make = [] { return std::unique_ptr<Subcommand>(new Retrieval(Kind::kArls)); },
});

}  // namespace
}  // namespace quarn::tool
