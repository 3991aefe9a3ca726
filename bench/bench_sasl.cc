// SASL bind round trips through libquarnsasl.so against a SASL-enabled slapd,
// next to simple binds of the same user on the same kind of connection.
// Every iteration is one complete bind (all its round trips) on a session
// that stays connected.
//
//   BM_SimpleBind/tcp        simple bind of uid=sasl-alice over TCP
//   BM_SimpleBind/ldapi      the same over the local socket
//   BM_SaslBind/MECH         a SASL bind with MECH (EXTERNAL over the local
//                            socket, the others over TCP; GSSAPI with a
//                            ticket from a private KDC)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "ldap.h"
#include "tests/support/kdc_fixture.h"
#include "tests/support/slapd_fixture.h"

namespace {

using quarn::test::Kdc;
using quarn::test::Slapd;
using quarn::test::SlapdOptions;

// One slapd with SASL, a KDC, a configuration naming the plug-in, a link to
// the local socket without upper-case letters: made once.
struct World {
  std::unique_ptr<Kdc> kdc;
  bool kerberos = false;
  std::unique_ptr<Slapd> slapd;
  std::string conf_dir;
  std::string ldapi_link;

  World() {
    kdc = std::make_unique<Kdc>(quarn::test::sasl_users::kAlice);
    if (kdc->Start()) {
      kdc->Activate();
      kerberos = kdc->Kinit();
    }
    SlapdOptions options;
    options.sasl = true;
    slapd = std::make_unique<Slapd>(options);
    if (!slapd->Start()) slapd.reset();
    char tmpl[] = "/tmp/quarn-bench-sasl-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) conf_dir = tmpl;
    std::ofstream conf(conf_dir + "/zotldap.conf");
    for (const char* mech :
         {"EXTERNAL", "PLAIN", "SCRAM-SHA-256", "DIGEST-MD5", "CRAM-MD5", "GSSAPI"})
      conf << "plugin sasl " << mech << " " << QUARN_SASL_PLUGIN << "\n";
    conf.close();
    setenv("ZOTLDAP_CONF", conf_dir.c_str(), 1);
    if (slapd) {
      ldapi_link = "/tmp/quarn-bench-ldapi-" + std::to_string(getpid());
      unlink(ldapi_link.c_str());
      if (symlink(slapd->ldapi_path().c_str(), ldapi_link.c_str()) != 0) ldapi_link.clear();
    }
  }
  ~World() {
    if (!ldapi_link.empty()) unlink(ldapi_link.c_str());
    std::remove((conf_dir + "/zotldap.conf").c_str());
    rmdir(conf_dir.c_str());
  }
};

// Destroyed at exit, which stops the KDC and the slapd.
World& TheWorld() {
  static World w;
  return w;
}

LDAP* Connect(bool local) {
  World& w = TheWorld();
  if (!w.slapd) return nullptr;
  LDAP* ld = local ? ldap_init(w.ldapi_link.c_str(), 0) : ldap_init("127.0.0.1", w.slapd->port());
  if (ld != nullptr && ldap_simple_bind_s(ld, nullptr, nullptr) != 0) {
    ldap_unbind(ld);
    ld = nullptr;
  }
  return ld;
}

void BM_SimpleBind(benchmark::State& state) {
  bool local = state.range(0) == 1;
  LDAP* ld = Connect(local);
  if (ld == nullptr) {
    state.SkipWithError("no SASL slapd");
    return;
  }
  std::string pw = quarn::test::SaslUserPassword();
  for (auto _ : state) {
    if (ldap_simple_bind_s(ld, quarn::test::sasl_users::kAliceDn, pw.c_str()) != 0) {
      state.SkipWithError("bind failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ldap_unbind(ld);
}
BENCHMARK(BM_SimpleBind)->Arg(0)->Arg(1)->ArgName("ldapi")->UseRealTime();

void SaslBind(benchmark::State& state, const char* mech) {
  bool external = std::string(mech) == "EXTERNAL";
  bool gssapi = std::string(mech) == "GSSAPI";
  if (gssapi && !TheWorld().kerberos) {
    state.SkipWithError("no KDC");
    return;
  }
  LDAP* ld = Connect(external);
  if (ld == nullptr) {
    state.SkipWithError("no SASL slapd");
    return;
  }
  std::string pw = quarn::test::SaslUserPassword();
  berval cred = {pw.size(), pw.data()};
  const char* user = external || gssapi ? nullptr : quarn::test::sasl_users::kAlice;
  const berval* c = external || gssapi ? nullptr : &cred;
  for (auto _ : state) {
    int rc = ldap_sasl_bind_s(ld, user, mech, c, nullptr, nullptr, nullptr);
    if (rc != 0) {
      state.SkipWithError(ldap_err2string(rc));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ldap_unbind(ld);
}

BENCHMARK_CAPTURE(SaslBind, EXTERNAL, "EXTERNAL")->UseRealTime();
BENCHMARK_CAPTURE(SaslBind, PLAIN, "PLAIN")->UseRealTime();
BENCHMARK_CAPTURE(SaslBind, CRAM_MD5, "CRAM-MD5")->UseRealTime();
BENCHMARK_CAPTURE(SaslBind, DIGEST_MD5, "DIGEST-MD5")->UseRealTime();
BENCHMARK_CAPTURE(SaslBind, SCRAM_SHA_256, "SCRAM-SHA-256")->UseRealTime();
BENCHMARK_CAPTURE(SaslBind, GSSAPI, "GSSAPI")->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
