// Binding the function table: the built-in library, an external driver
// library, drivers that lack functions, and a path that does not load.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ldapclient.h"
#include "ldapdirmanager.h"
#include "ldapfunctions.h"
#include "plugin_test_util.h"
#include "tests/support/slapd_fixture.h"

namespace quarn::test {
namespace {

// Checks how LDAPClient fills its function table, from the built-in library when the driver path
// is empty and otherwise from the shared library at that path. The names stand in binding order,
// and the first test holds the plug-in's rows to them. Later tests use drivers that lack functions
// to tell required entries, whose absence makes the constructor fail, from optional ones, which
// only leave a warning and a null pointer. Others run real binds and searches through the bound
// functions, down to the error policy of the manager above the client.
const char* const kNames[] = {
    "ldap_init",           "ldap_msgfree",        "ldap_err2string",     "ldap_set_option",
    "ldap_simple_bind_s",  "ldap_unbind",         "ldap_search_st",      "ldap_url_search_st",
    "ldap_url_parse",      "ldap_free_urldesc",   "ldap_count_entries",  "ldap_add_s",
    "ldap_delete_s",       "ldap_modify_s",       "ldap_modrdn_s",       "ldap_first_entry",
    "ldap_next_entry",     "ldap_get_dn",         "ldap_memfree",        "ldap_first_attribute",
    "ldap_next_attribute", "ldap_get_values_len", "ldap_value_free_len", "ldap_get_errno",
    "ldap_ber_free"};

// Compares the record texts exactly, blanks included, so rewording or reordering a row fails here.
TEST(DriverTable, RowsInBindingOrderWithTheirRecords) {
  const LDAPFunctionRow* rows = ldapFunctionRows();
  for (std::size_t i = 0; i < kLdapFunctionCount; ++i) {
    SCOPED_TRACE(kNames[i]);
    EXPECT_STREQ(rows[i].name, kNames[i]);
    std::string expected;
    // The index starts at 0, so this covers rows 1 to 10, ending with ldap_free_urldesc. Indexes
    // 10 to 22 are the rows with two blanks, and 23 and 24 are the optional pair.
    if (i < 10) {
      expected = std::string(kNames[i]) + " symbol not defined in library";
    } else if (i < 23) {
      // Rows 11 to 23 have always carried two blanks.
      expected = std::string(kNames[i]) + "  symbol not defined in library";
    } else {
      expected =
          "Warning: " + std::string(kNames[i]) + " not defined in library - Window implementation?";
    }
    EXPECT_EQ(rows[i].missing, expected);
  }
}

// Counts the bound entries by asking each row whether its own function is set in the table.
int PresentCount(const LDAPFunctionTable& table) {
  int n = 0;
  const LDAPFunctionRow* rows = ldapFunctionRows();
  for (std::size_t i = 0; i < kLdapFunctionCount; ++i) n += rows[i].present(table) ? 1 : 0;
  return n;
}

TEST(DriverTable, EmptyPathBindsTheBuiltinLibraryAndLoadsNothing) {
  HostTraceCapture trace;
  LDAPClient client(VORConstString("127.0.0.1"), VORConstString(""), 389, 3);
  // A null handle goes with the built-in library; a loaded driver gives a non-null one.
  EXPECT_EQ(client.driverHandle(), nullptr);
  const LDAPFunctionTable& t = client.functions();
  EXPECT_EQ(PresentCount(t), 25);
  // Comparing addresses shows that the table points at the very functions linked into this test.
  EXPECT_EQ(t.ldap_init, &::ldap_init);
  EXPECT_EQ(t.ldap_search_st, &::ldap_search_st);
  EXPECT_EQ(t.ldap_modrdn_s, &::ldap_modrdn_s);
  EXPECT_EQ(t.ldap_get_errno, &::ldap_get_errno);
  EXPECT_EQ(t.ldap_ber_free, &::ldap_ber_free);
  EXPECT_TRUE(trace.Diagnostics().empty());
}

TEST(DriverTable, SharedLibraryAsExternalDriverBindsAll25) {
  // libquarnldap.so is a complete LDAP C API library.
  HostTraceCapture trace;
  LDAPClient client(VORConstString("127.0.0.1"), VORConstString(QUARN_LDAP_SHARED_PATH), 389, 3);
  EXPECT_NE(client.driverHandle(), nullptr);
  EXPECT_EQ(PresentCount(client.functions()), 25);
  // Bound from the driver, not from the plug-in's own copy.
  EXPECT_NE(client.functions().ldap_init, &::ldap_init);
  EXPECT_TRUE(trace.Diagnostics().empty());

  // And it serves a whole retrieval through the plug-in's entry.
  test::Slapd& server = test::Slapd::Shared();
  test::PluginLibrary plugin;
  ASSERT_TRUE(plugin.loaded());
  // The driver path travels as the last field of the connection record, so here the manager's own
  // client has to load it.
  std::unique_ptr<VORDIRManager> m =
      plugin.Make(VORDIRConnectInfo::LDAP(VORString(server.host()), server.port(), VORString(""),
                                          VORBuffer(), 1, 0, VORString(QUARN_LDAP_SHARED_PATH)));
  std::unique_ptr<VORASNCRLContainer> arls(
      m->getARLs(VORASNx500Name(VORString(test::pki::kRootCaDn))));
  // Stops on a wrong count because both elements are read next. The order is fixed too: the ARL
  // comes before the CRL.
  ASSERT_EQ(arls->size(), 2u);
  EXPECT_EQ(test::DerOf(*arls->at(0)), test::Pki().Read("root-arl.der"));
  EXPECT_EQ(test::DerOf(*arls->at(1)), test::Pki().Read("root-crl.der"));
}

// ldap_url_parse is the ninth name, so eight entries are bound before the failure.
TEST(DriverTable, DriverWithoutUrlParseFailsAfterEightEntries) {
  HostTraceCapture trace;
  ExpectDriverFailure(
      trace,
      [] {
        // The client is built inside the callable because the constructor itself is what must
        // fail.
        LDAPClient client(VORConstString("127.0.0.1"),
                          VORConstString(QUARN_DRIVER_NO_URL_PARSE_PATH), 389, 3);
      },
      "ldap_url_parse symbol not defined in library");
  // The entry record names the driver path; the library was released.
  std::vector<std::string> entries = trace.Texts(0x100, 0x80000000UL);
  // Guards the access to the second record below.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[1], std::string("LDAPClient::connectDynamic(  Driver Path: ") +
                            QUARN_DRIVER_NO_URL_PARSE_PATH + " )");
  // With RTLD_NOLOAD, dlopen loads nothing and gives a handle only if the library is already in
  // the process, so null shows that the failed constructor let go of it.
  EXPECT_EQ(dlopen(QUARN_DRIVER_NO_URL_PARSE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the driver library stayed loaded";
}

TEST(DriverTable, DriverWithoutOptionalEntriesBindsWithTwoWarnings) {
  HostTraceCapture trace;
  {
    // The inner scope ends the client's life before the check that the driver is gone.
    LDAPClient client(VORConstString("127.0.0.1"), VORConstString(QUARN_DRIVER_NO_ERRNO_PATH), 389,
                      3);
    EXPECT_NE(client.driverHandle(), nullptr);
    EXPECT_EQ(client.functions().ldap_get_errno, nullptr);
    EXPECT_EQ(client.functions().ldap_ber_free, nullptr);
    // All 25 less the two optional functions.
    EXPECT_EQ(PresentCount(client.functions()), 23);
    // The expected order is the reverse of the table, where ldap_get_errno comes before
    // ldap_ber_free.
    EXPECT_EQ(trace.Diagnostics(),
              (std::vector<std::string>{
                  "Warning: ldap_ber_free not defined in library - Window implementation?",
                  "Warning: ldap_get_errno not defined in library - Window implementation?"}));
    // Without ldap_get_errno the client reports its own last result code.
    EXPECT_EQ(client.getErrno(), 0);
  }
  // The destructor released the driver.
  EXPECT_EQ(dlopen(QUARN_DRIVER_NO_ERRNO_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(DriverTable, DriverFunctionsServeTheSession) {
  // The no-errno driver is a working LDAP library: a refused bind through it
  // is reported with the client's own stored result code.
  test::Slapd& server = test::Slapd::Shared();
  LDAPClient client(VORConstString(server.host()), VORConstString(QUARN_DRIVER_NO_ERRNO_PATH),
                    server.port(), 3);
  const std::string wrong = "wrong";
  try {
    client.login(VORConstString(server.root_dn()), VORASNCBuffer(wrong.data(), wrong.size()));
    FAIL() << "no exception";
  } catch (const VORDIRException& e) {
    // The exception carries the plug-in's own error number, while the LDAP result, 49, appears in
    // its message and is what getErrno() returns.
    EXPECT_EQ(e.getError(), 576009);
    EXPECT_NE(e.getMessage().str().find("rc=49. Invalid credentials"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(client.getErrno(), 49);
  // Logs in again on the same client, this time without name or password, to show that a refused
  // bind does not spoil the session.
  client.login(nullptr, nullptr);
  // An attribute list ends with a null pointer, so this one is empty.
  char* no_attrs[] = {nullptr};
  EXPECT_EQ(client.search(test::pki::kPeopleOuDn, 1, "(objectClass=inetOrgPerson)", no_attrs, 1),
            test::pki::kPeopleCount);
  // The successful search must replace the stored 49 with 0, or a stale error would be taken for a
  // new one.
  EXPECT_EQ(client.getErrno(), 0);
}

TEST(DriverTable, ErrorPolicyWorksThroughEveryBinding) {
  // Policy 1 tells a missing base entry (result 32) from other failures by
  // the session's error; without ldap_get_errno the client's own stored
  // code must serve the same.
  test::Slapd& server = test::Slapd::Shared();
  const VORASNx500Name missing(VORString("cn=Nobody,ou=PKI,dc=example,dc=com"));
  // Three bindings under two policies make six managers: built-in, complete driver, and driver
  // without ldap_get_errno.
  for (const char* driver : {"", QUARN_LDAP_SHARED_PATH, QUARN_DRIVER_NO_ERRNO_PATH}) {
    for (int policy : {0, 1}) {
      SCOPED_TRACE(std::string("driver '") + driver + "', policy " + std::to_string(policy));
      VORDIRConnectInfo::LDAP record(VORString(server.host()), server.port(), VORString(""),
                                     VORBuffer(), 1, policy, VORString(driver));
      LDAPDIRManager manager(record);
      try {
        std::unique_ptr<VORASNCRLContainer> lists(manager.getCRLs(missing));
        // Reached only when nothing was thrown, which policy 1 alone allows for a missing entry.
        EXPECT_EQ(policy, 1) << "policy 0 passes the failed search on";
        EXPECT_EQ(lists->size(), 0u);
      } catch (const VORDIRException& e) {
        EXPECT_EQ(policy, 0) << e.what();
        EXPECT_EQ(e.getError(), 576004);
      }
      // Checked after both outcomes: the code must still be readable whether the failure was
      // thrown or turned into an empty container.
      EXPECT_EQ(manager.client()->getErrno(), 32);
    }
  }
}

TEST(DriverTable, PathThatDoesNotLoad) {
  HostTraceCapture trace;
  // The first path names no file and the second a file that is not a shared library; both must end
  // in the same message.
  for (const char* path : {"/nonexistent/libldapdriver.so", "/etc/hostname"}) {
    SCOPED_TRACE(path);
    // Drops the records of the previous path, so that its failure cannot stand in for this one's.
    trace.Clear();
    ExpectDriverFailure(
        trace,
        [&] { LDAPClient client(VORConstString("127.0.0.1"), VORConstString(path), 389, 3); },
        "Failed to open LDAP shared library client");
  }
}

}  // namespace
}  // namespace quarn::test
