// The process-wide TLS defaults from the environment (LDAPTLS_CACERT,
// LDAPTLS_REQCERT, LDAP_TLS_ALLOW_UNVERIFIED), read once when the
// process-wide handle is first used.  Each test runs in a process of its own
// with the environment CMake gives it (tests/ssl/CMakeLists.txt), so nothing
// here may touch the library before the test body.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/include/vor7ssl.h"
#include "ldap.h"
#include "tests/ssl/ssl_test_util.h"
#include "tests/support/ldap_owners.h"
#include "tests/support/slapd_fixture.h"

namespace quarn::test {
namespace {

int IntOption(LDAP* ld, int option) {
  int v = -1;
  EXPECT_EQ(0, ldap_get_option(ld, option, &v));
  return v;
}

// LDAPTLS_CACERT names the test CA; LDAPTLS_REQCERT=never is ignored, since
// the process does not allow unverified servers.
TEST(TlsEnvironment, CaFileFromTheEnvironmentNeverIgnored) {
  std::string ca = getenv("LDAPTLS_CACERT") != nullptr ? getenv("LDAPTLS_CACERT") : "";
  ASSERT_EQ(TlsPki().Path("ca.pem"), ca) << "the test's environment";
  Slapd& slapd = Slapd::SharedTls();
  EXPECT_EQ(ca, StringOption(nullptr, LDAP_OPT_X_TLS_CACERTFILE));
  EXPECT_EQ(LDAP_OPT_X_TLS_DEMAND, IntOption(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT));
  Handle ld(ldap_init("localhost", slapd.port()));
  ASSERT_TRUE(ld);
  EXPECT_EQ(ca, StringOption(ld.get(), LDAP_OPT_X_TLS_CACERTFILE));
  ASSERT_EQ(0, ldap_start_tls_s(ld.get(), nullptr, nullptr));
  EXPECT_EQ(pki::kPeopleCount, CountPeople(ld.get()));
}

// With LDAP_TLS_ALLOW_UNVERIFIED=1, LDAPTLS_REQCERT=never counts: a server
// nobody trusts is reached.
TEST(TlsEnvironment, NeverWhereTheEnvironmentAllowsIt) {
  SlapdOptions o;
  o.load_pki = false;
  o.tls_cert = "server-other-ca";
  Slapd slapd(o);
  ASSERT_TRUE(slapd.Start());
  EXPECT_EQ(LDAP_OPT_X_TLS_NEVER, IntOption(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT));
  Handle ld(ldap_init("localhost", slapd.port()));
  ASSERT_TRUE(ld);
  EXPECT_EQ(LDAP_OPT_X_TLS_NEVER, IntOption(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT));
  EXPECT_EQ(0, ldap_start_tls_s(ld.get(), nullptr, nullptr));
  int demand = LDAP_OPT_X_TLS_DEMAND;
  Handle verified(ldap_init("localhost", slapd.port()));
  ASSERT_EQ(0, ldap_set_option(verified.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &demand));
  EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, ldap_start_tls_s(verified.get(), nullptr, nullptr));
}

}  // namespace
}  // namespace quarn::test
