// vorhost.h next to the LDAP C API: the record class VORDIRConnectInfo::LDAP
// and the C session type LDAP must both stay usable in one file, with the C
// header included first as the object layer does.
#include <gtest/gtest.h>

#include "ldap.h"
#include "vorhost.h"

namespace {

TEST(HostHeader, LdapRecordAndLdapSessionTypeCoexist) {
  LDAP* session = nullptr;  // the C API's session handle
  VORDIRConnectInfo::LDAP record;
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(record.port, 389);
  EXPECT_EQ(record.protocolVersion, 1);
  EXPECT_TRUE(record.userDN.empty());
}

}  // namespace
