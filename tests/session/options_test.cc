// Session options: the option table, version 2 versus version 3 value
// passing, range errors and the process-wide default handle.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/session/session_test_util.h"

namespace {

using namespace quarn::test;

// The version is handed over through a pointer even for version 2, because
// LDAP_OPT_PROTOCOL_VERSION is read that way whatever version the handle has at the moment. If
// NewHandle fails the empty handle is returned as it is, so a caller that cannot go on without one
// has to check it.
Handle HandleOfVersion(int version) {
  Handle ld = NewHandle();
  if (ld) {
    int v = version;
    EXPECT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &v));
  }
  return ld;
}

// The start value -12345 is not expected by any row or test here, so a get that reports success
// without storing anything shows up as a mismatch. A successful get also leaves 0 in ld_errno:
// check the error of an earlier call before calling this. A null ld reads the process-wide default
// handle.
int GetInt(LDAP* ld, int option) {
  int value = -12345;
  EXPECT_EQ(0, ldap_get_option(ld, option, &value)) << "option " << option;
  return value;
}

// One set call and its outcome. Rows run from top to bottom on a single handle, so a row that
// fails is judged against what the rows before it left: after the size limit row with 100, the row
// with -1 must still read 100.
struct IntRow {
  int option;
  int value;
  int rc;          // expected result of ldap_set_option
  // Where this is false, as for LDAP_OPT_REFERRALS, version 3 also takes the number itself cast to
  // a pointer. Version 2 ignores the flag and passes each row by value.
  bool by_ptr;     // a version 3 handle takes it by pointer to int
  // The two hop limit options share one value, so their rows set through one and read through the
  // other: 3 set with LDAP_OPT_REFHOPLIMIT must come back from LDAP_OPT_REFERRAL_HOP_LIMIT.
  int get_option;  // where the value reads back (the same option unless shared)
};

// Integer options.  A row that fails must leave the option unchanged.
const IntRow kIntRows[] = {
    {LDAP_OPT_SIZELIMIT, 0, 0, true, LDAP_OPT_SIZELIMIT},
    {LDAP_OPT_SIZELIMIT, 100, 0, true, LDAP_OPT_SIZELIMIT},
    {LDAP_OPT_SIZELIMIT, -1, LDAP_PARAM_ERROR, true, LDAP_OPT_SIZELIMIT},
    {LDAP_OPT_TIMELIMIT, 30, 0, true, LDAP_OPT_TIMELIMIT},
    {LDAP_OPT_TIMELIMIT, -5, LDAP_PARAM_ERROR, true, LDAP_OPT_TIMELIMIT},
    {LDAP_OPT_REFERRALS, 0, 0, false, LDAP_OPT_REFERRALS},
    {LDAP_OPT_REFERRALS, 1, 0, false, LDAP_OPT_REFERRALS},
    {LDAP_OPT_REFERRALS, 2, LDAP_PARAM_ERROR, false, LDAP_OPT_REFERRALS},
    {LDAP_OPT_DEREF, 0, 0, true, LDAP_OPT_DEREF},
    {LDAP_OPT_DEREF, 3, 0, true, LDAP_OPT_DEREF},
    {LDAP_OPT_DEREF, 4, LDAP_PARAM_ERROR, true, LDAP_OPT_DEREF},
    {LDAP_OPT_DEREF, -1, LDAP_PARAM_ERROR, true, LDAP_OPT_DEREF},
    {LDAP_OPT_RESTART, 1, 0, true, LDAP_OPT_RESTART},
    {LDAP_OPT_RESTART, 0, 0, true, LDAP_OPT_RESTART},
    {LDAP_OPT_RESTART, 7, LDAP_PARAM_ERROR, true, LDAP_OPT_RESTART},
    {LDAP_OPT_REFHOPLIMIT, 3, 0, true, LDAP_OPT_REFERRAL_HOP_LIMIT},
    {LDAP_OPT_REFERRAL_HOP_LIMIT, 0, 0, true, LDAP_OPT_REFHOPLIMIT},
    {LDAP_OPT_REFERRAL_HOP_LIMIT, -1, LDAP_PARAM_ERROR, true, LDAP_OPT_REFHOPLIMIT},
    {LDAP_OPT_SSL_TIMEOUT, 86400, 0, true, LDAP_OPT_SSL_TIMEOUT},
    {LDAP_OPT_SSL_TIMEOUT, 86401, LDAP_PARAM_ERROR, true, LDAP_OPT_SSL_TIMEOUT},
    {LDAP_OPT_SSL_TIMEOUT, -1, LDAP_PARAM_ERROR, true, LDAP_OPT_SSL_TIMEOUT},
    {LDAP_OPT_NETWORK_TIMEOUT, 5, 0, true, LDAP_OPT_NETWORK_TIMEOUT},
    {LDAP_OPT_NETWORK_TIMEOUT, 0, 0, true, LDAP_OPT_NETWORK_TIMEOUT},
    {LDAP_OPT_NETWORK_TIMEOUT, 86401, LDAP_PARAM_ERROR, true, LDAP_OPT_NETWORK_TIMEOUT},
    {LDAP_OPT_NETWORK_TIMEOUT, -1, LDAP_PARAM_ERROR, true, LDAP_OPT_NETWORK_TIMEOUT},
    {LDAP_OPT_TIMEOUT, 30, 0, true, LDAP_OPT_TIMEOUT},
    {LDAP_OPT_TIMEOUT, 86401, LDAP_PARAM_ERROR, true, LDAP_OPT_TIMEOUT},
    {LDAP_OPT_MAX_INCOMING, 1024, 0, true, LDAP_OPT_MAX_INCOMING},
    {LDAP_OPT_MAX_INCOMING, 0, LDAP_PARAM_ERROR, true, LDAP_OPT_MAX_INCOMING},
    {LDAP_OPT_READ_SIZE, 4096, 0, true, LDAP_OPT_READ_SIZE},
    {LDAP_OPT_READ_SIZE, 4095, LDAP_PARAM_ERROR, true, LDAP_OPT_READ_SIZE},
    {LDAP_OPT_READ_SIZE, 16 * 1024 * 1024 + 1, LDAP_PARAM_ERROR, true, LDAP_OPT_READ_SIZE},
    {LDAP_OPT_SSL_ACCEPT_LOCATED_NAME, 1, 0, false, LDAP_OPT_SSL_ACCEPT_LOCATED_NAME},
    {LDAP_OPT_SSL_ACCEPT_LOCATED_NAME, 0, 0, false, LDAP_OPT_SSL_ACCEPT_LOCATED_NAME},
    {LDAP_OPT_SSL_ACCEPT_LOCATED_NAME, 2, LDAP_PARAM_ERROR, false,
     LDAP_OPT_SSL_ACCEPT_LOCATED_NAME},
    {LDAP_OPT_DEBUG, 0x10000, LDAP_PARAM_ERROR, true, LDAP_OPT_DEBUG},
    {LDAP_OPT_DEBUG, -1, LDAP_PARAM_ERROR, true, LDAP_OPT_DEBUG},
    {LDAP_OPT_DEBUG, 0, 0, true, LDAP_OPT_DEBUG},
    {LDAP_OPT_GSSAPI_OPTION, 2, 0, true, LDAP_OPT_GSSAPI_OPTION},
    {LDAP_OPT_GSSAPI_OPTION, 3, 0, true, LDAP_OPT_GSSAPI_OPTION},
    {LDAP_OPT_GSSAPI_OPTION, 1, LDAP_PARAM_ERROR, true, LDAP_OPT_GSSAPI_OPTION},
    {LDAP_OPT_UTF8_IO, 0, 0, false, LDAP_OPT_UTF8_IO},
    {LDAP_OPT_UTF8_IO, 1, 0, false, LDAP_OPT_UTF8_IO},
    {LDAP_OPT_UTF8_IO, 2, LDAP_PARAM_ERROR, false, LDAP_OPT_UTF8_IO},
};

// Runs the whole table on one handle of the given version. The ASSERT leaves only this helper,
// which is enough because the tests that call it do nothing afterwards.
void RunIntRows(int version) {
  Handle ld = HandleOfVersion(version);
  ASSERT_TRUE(ld);
  for (const IntRow& row : kIntRows) {
    SCOPED_TRACE("version " + std::to_string(version) + ", option " + std::to_string(row.option) +
                 ", value " + std::to_string(row.value));
    // Taken before the set and through get_option, since this is the value a refused row must
    // leave in place.
    int before = GetInt(ld.get(), row.get_option);
    int value = row.value;
    // Version 3 with the size limit row 100 passes &value; version 3 with a referrals row 1 passes
    // (void*)1; version 2 passes (void*)100 and (void*)1. Going through intptr_t keeps the sign,
    // so -1 becomes a pointer-wide -1 and is still negative when narrowed to int.
    const void* arg = version >= 3 && row.by_ptr
                          ? static_cast<const void*>(&value)
                          : reinterpret_cast<const void*>(static_cast<intptr_t>(row.value));
    EXPECT_EQ(row.rc, ldap_set_option(ld.get(), row.option, arg));
    // This has to come before the read back below, whose successful get would replace the error
    // with 0.
    EXPECT_EQ(row.rc, ldap_get_errno(ld.get())) << "the result is left in ld_errno";
    // For example, LDAP_OPT_DEREF 4 follows the row that stored 3, so it must fail and still read
    // 3.
    EXPECT_EQ(row.rc == 0 ? row.value : before, GetInt(ld.get(), row.get_option));
  }
}

TEST(OptionsTable, IntegerOptionsVersion3ByPointer) { RunIntRows(3); }
TEST(OptionsTable, IntegerOptionsVersion2ByValue) { RunIntRows(2); }

TEST(OptionsTable, SizeLimitPassingDependsOnVersion) {
  // A version 2 handle takes (void*)100 as 100; a version 3 handle reads
  // through the pointer.
  Handle v2 = HandleOfVersion(2);
  // The address 100 is never meant to be read. A library that followed the pointer on a version 2
  // handle would most likely crash here instead of failing an expectation.
  ASSERT_EQ(0, ldap_set_option(v2.get(), LDAP_OPT_SIZELIMIT, reinterpret_cast<void*>(100)));
  EXPECT_EQ(100, GetInt(v2.get(), LDAP_OPT_SIZELIMIT));

  Handle v3 = HandleOfVersion(3);
  int hundred = 100;
  ASSERT_EQ(0, ldap_set_option(v3.get(), LDAP_OPT_SIZELIMIT, &hundred));
  EXPECT_EQ(100, GetInt(v3.get(), LDAP_OPT_SIZELIMIT));
  // By-pointer options need the pointer.
  for (int option : {0, 1, 3, 4, 5, 6, 8, 53, 54}) {
    SCOPED_TRACE(option);
    // Null is refused and not taken as zero, so a version 3 caller who wants 0 must point at an
    // int that holds 0, as the first row of kIntRows does.
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_set_option(v3.get(), option, nullptr));
  }
  // On version 2 a null value is the number 0.
  EXPECT_EQ(0, ldap_set_option(v2.get(), LDAP_OPT_SIZELIMIT, nullptr));
  // The limit was 100 up to here, so reading 0 shows that the null was stored as a number and not
  // skipped.
  EXPECT_EQ(0, GetInt(v2.get(), LDAP_OPT_SIZELIMIT));
}

// Runs on both versions because the usual rule, by value on version 2, must not apply to this
// option. A version 2 handle therefore refuses null here, while it accepts null for the size
// limit.
TEST(OptionsTable, ProtocolVersionAlwaysByPointer) {
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    Handle ld = HandleOfVersion(version);
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, nullptr));
    for (int bad : {0, 1, 4}) {
      // 1 and 4 lie just outside the accepted versions 2 and 3. The version is read after all the
      // refused calls, so it also shows that none of them changed it.
      EXPECT_EQ(LDAP_PARAM_ERROR, ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &bad));
    }
    EXPECT_EQ(version, GetInt(ld.get(), LDAP_OPT_PROTOCOL_VERSION));
  }
}

// LDAP_OPT_ERROR_NUMBER reports the result of the call before it, so its 0 holds only because the
// gets of the earlier rows succeeded. A row expected to fail must not be put in front of it.
TEST(OptionsTable, DefaultsOfNewHandle) {
  Handle ld = NewHandle();
  ASSERT_TRUE(ld);
  struct Row {
    int option;
    int value;
  } rows[] = {
      {LDAP_OPT_SIZELIMIT, 0},    {LDAP_OPT_TIMELIMIT, 0},        {LDAP_OPT_REFERRALS, 1},
      {LDAP_OPT_DEREF, 0},        {LDAP_OPT_RESTART, 0},          {LDAP_OPT_REFHOPLIMIT, 10},
      {LDAP_OPT_SSL_TIMEOUT, 0},  {LDAP_OPT_PROTOCOL_VERSION, 3}, {LDAP_OPT_GSSAPI_OPTION, 1},
      {LDAP_OPT_UTF8_IO, 1},      {LDAP_OPT_EXT_ERROR, 0},        {LDAP_OPT_GSS_STATUS, 0},
      {LDAP_OPT_ERROR_NUMBER, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.option);
    EXPECT_EQ(r.value, GetInt(ld.get(), r.option));
  }
}

// Every option of ldap.h, with the defaults a new session and the
// process-wide default handle read.  A new option gets its row here.
enum class Reads { kInt, kPointer, kOther };  // kOther: no default to compare
// The reads field decides which type of variable is handed to ldap_get_option. The defaults are
// intptr_t so that one column can hold an int or a pointer, with 0 standing for a null pointer. In
// kOther rows both columns are fillers that are not compared.
struct EveryOptionRow {
  int option;
  const char* name;
  Reads reads;
  intptr_t session_default;
  intptr_t process_default;
};
// Two tests use this table: one compares the names with ldap_option_name in both directions, the
// other reads the defaults. The name strings must match the library's spelling exactly.
const EveryOptionRow kEveryOption[] = {
    {LDAP_OPT_SIZELIMIT, "LDAP_OPT_SIZELIMIT", Reads::kInt, 0, 0},
    {LDAP_OPT_TIMELIMIT, "LDAP_OPT_TIMELIMIT", Reads::kInt, 0, 0},
    {LDAP_OPT_REFERRALS, "LDAP_OPT_REFERRALS", Reads::kInt, 1, 1},
    {LDAP_OPT_DEREF, "LDAP_OPT_DEREF", Reads::kInt, 0, 0},
    {LDAP_OPT_RESTART, "LDAP_OPT_RESTART", Reads::kInt, 0, 0},
    {LDAP_OPT_REFHOPLIMIT, "LDAP_OPT_REFHOPLIMIT", Reads::kInt, 10, 10},
    {LDAP_OPT_DEBUG, "LDAP_OPT_DEBUG", Reads::kOther, 0, 0},  // process-wide
    {LDAP_OPT_SSL_CIPHER, "LDAP_OPT_SSL_CIPHER", Reads::kOther, 0, 0},
    {LDAP_OPT_SSL_TIMEOUT, "LDAP_OPT_SSL_TIMEOUT", Reads::kInt, 0, 0},
    {LDAP_OPT_REBIND_FN, "LDAP_OPT_REBIND_FN", Reads::kPointer, 0, 0},
    {LDAP_OPT_SSL, "LDAP_OPT_SSL", Reads::kOther, 0, 0},
    {LDAP_OPT_NOT_SSL, "LDAP_OPT_NOT_SSL", Reads::kOther, 0, 0},
    {LDAP_OPT_PROTOCOL_VERSION, "LDAP_OPT_PROTOCOL_VERSION", Reads::kInt, 3, 3},
    {LDAP_OPT_SERVER_CONTROLS, "LDAP_OPT_SERVER_CONTROLS", Reads::kPointer, 0, 0},
    {LDAP_OPT_CLIENT_CONTROLS, "LDAP_OPT_CLIENT_CONTROLS", Reads::kPointer, 0, 0},
    {LDAP_OPT_API_INFO, "LDAP_OPT_API_INFO", Reads::kOther, 0, 0},
    {LDAP_OPT_API_FEATURE_INFO, "LDAP_OPT_API_FEATURE_INFO", Reads::kOther, 0, 0},
    {LDAP_OPT_HOST_NAME, "LDAP_OPT_HOST_NAME", Reads::kOther, 0, 0},
    {LDAP_OPT_ERROR_NUMBER, "LDAP_OPT_ERROR_NUMBER", Reads::kOther, 0, 0},
    {LDAP_OPT_ERROR_STRING, "LDAP_OPT_ERROR_STRING", Reads::kOther, 0, 0},
    {LDAP_OPT_EXT_ERROR, "LDAP_OPT_EXT_ERROR", Reads::kInt, 0, 0},
    {LDAP_OPT_V2_FLAG, "LDAP_OPT_V2_FLAG", Reads::kPointer, 0, 0},
    {LDAP_OPT_REFERRAL_HOP_LIMIT, "LDAP_OPT_REFERRAL_HOP_LIMIT", Reads::kInt, 10, 10},
    // The default handle never carried these two defaults; sessions never
    // read them from it.
    {LDAP_OPT_GSSAPI_OPTION, "LDAP_OPT_GSSAPI_OPTION", Reads::kInt, 1, 0},
    {LDAP_OPT_GSS_STATUS, "LDAP_OPT_GSS_STATUS", Reads::kInt, 0, 0},
    {LDAP_OPT_SSL_PEER_ALTNAMES, "LDAP_OPT_SSL_PEER_ALTNAMES", Reads::kOther, 0, 0},
    {LDAP_OPT_SSL_PEER_ALTNAMES_2, "LDAP_OPT_SSL_PEER_ALTNAMES_2", Reads::kOther, 0, 0},
    {LDAP_OPT_SSL_CIPHER_IN_USE, "LDAP_OPT_SSL_CIPHER_IN_USE", Reads::kOther, 0, 0},
    {LDAP_OPT_SSL_KEYRING, "LDAP_OPT_SSL_KEYRING", Reads::kOther, 0, 0},
    {LDAP_OPT_SSL_LABEL, "LDAP_OPT_SSL_LABEL", Reads::kOther, 0, 0},
    {LDAP_OPT_SSL_HANDLE, "LDAP_OPT_SSL_HANDLE", Reads::kOther, 0, 0},
    {LDAP_OPT_UTF8_IO, "LDAP_OPT_UTF8_IO", Reads::kInt, 1, 0},
    {LDAP_OPT_TIMEOUT, "LDAP_OPT_TIMEOUT", Reads::kInt, 0, 0},
    {LDAP_OPT_NETWORK_TIMEOUT, "LDAP_OPT_NETWORK_TIMEOUT", Reads::kInt, 0, 0},
    {LDAP_OPT_URI, "LDAP_OPT_URI", Reads::kOther, 0, 0},
    {LDAP_OPT_MATCHED_DN, "LDAP_OPT_MATCHED_DN", Reads::kOther, 0, 0},
    {LDAP_OPT_X_TLS, "LDAP_OPT_X_TLS", Reads::kInt, LDAP_OPT_X_TLS_NEVER, LDAP_OPT_X_TLS_NEVER},
    {LDAP_OPT_X_TLS_CACERTFILE, "LDAP_OPT_X_TLS_CACERTFILE", Reads::kPointer, 0, 0},
    {LDAP_OPT_X_TLS_CACERTDIR, "LDAP_OPT_X_TLS_CACERTDIR", Reads::kPointer, 0, 0},
    {LDAP_OPT_X_TLS_CERTFILE, "LDAP_OPT_X_TLS_CERTFILE", Reads::kPointer, 0, 0},
    {LDAP_OPT_X_TLS_KEYFILE, "LDAP_OPT_X_TLS_KEYFILE", Reads::kPointer, 0, 0},
    {LDAP_OPT_X_TLS_REQUIRE_CERT, "LDAP_OPT_X_TLS_REQUIRE_CERT", Reads::kInt, LDAP_OPT_X_TLS_DEMAND,
     LDAP_OPT_X_TLS_DEMAND},
    {LDAP_OPT_X_TLS_NEWCTX, "LDAP_OPT_X_TLS_NEWCTX", Reads::kOther, 0, 0},  // set only
    {LDAP_OPT_MAX_INCOMING, "LDAP_OPT_MAX_INCOMING", Reads::kInt, LDAP_DEFAULT_MAX_INCOMING,
     LDAP_DEFAULT_MAX_INCOMING},
    {LDAP_OPT_READ_SIZE, "LDAP_OPT_READ_SIZE", Reads::kInt, LDAP_DEFAULT_READ_SIZE,
     LDAP_DEFAULT_READ_SIZE},
    {LDAP_OPT_SSL_ACCEPT_LOCATED_NAME, "LDAP_OPT_SSL_ACCEPT_LOCATED_NAME", Reads::kInt, 0, 0},
};

// The option as ldap_get_option stores it, widened.
intptr_t Read(LDAP* ld, const EveryOptionRow& row) {
  // Pointer options need a variable as wide as a pointer; an int would be too small where pointers
  // have 64 bits. The start value 0x1 tells a stored null from a get that stored nothing.
  if (row.reads == Reads::kPointer) {
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(0, ldap_get_option(ld, row.option, &p));
    return reinterpret_cast<intptr_t>(p);
  }
  return GetInt(ld, row.option);
}

TEST(OptionsTable, EveryOptionHasOneRow) {
  for (const EveryOptionRow& row : kEveryOption) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(row.name, ldap_option_name(row.option));
  }
  // These numbers belong to no option, and the library must answer null for them, not a
  // placeholder text. If one of them becomes an option, take it out here and add its row above.
  for (int number : {-1, 12, 16, 22, 47, 70, 223, 225, 1000}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(nullptr, ldap_option_name(number));
  }
  // And the other way round: an option the library knows has its row here.
  for (int number = 0; number <= 0xFFFF; ++number) {
    const char* name = ldap_option_name(number);
    // Unknown numbers are skipped first, so the table is searched only for numbers the library can
    // name. An option numbered above 0xFFFF would not be reached by this loop.
    if (name == nullptr) continue;
    bool listed = false;
    for (const EveryOptionRow& row : kEveryOption) listed = listed || row.option == number;
    EXPECT_TRUE(listed) << name << " has no row in kEveryOption";
  }
}

// The time-outs and the incoming size limit of the process-wide handle can come from the
// environment or zotldap.conf, and new sessions show such time-outs too. The expected values
// therefore assume that neither sets them.
TEST(OptionsTable, DefaultsOfSessionsAndOfProcessHandle) {
  Handle ld = NewHandle();
  ASSERT_TRUE(ld);
  for (const EveryOptionRow& row : kEveryOption) {
    // Some of these options store something an int cannot hold, such as the char* of
    // LDAP_OPT_HOST_NAME, so they must not reach Read.
    if (row.reads == Reads::kOther) continue;
    SCOPED_TRACE(row.name);
    // Checked ahead of the size limit exception below, because new sessions start at 0 even after
    // the default handle has been given 42.
    EXPECT_EQ(row.session_default, Read(ld.get(), row));
    // OptionsGlobal.NullHandleUsesProcessDefault changes the size limit of
    // the default handle for the rest of the process.
    if (row.option == LDAP_OPT_SIZELIMIT) continue;
    EXPECT_EQ(row.process_default, Read(nullptr, row)) << "process-wide default handle";
  }
}

TEST(OptionsTable, ReadOnlyAndUnknownOptionsRefuseSet) {
  for (int version : {2, 3}) {
    Handle ld = HandleOfVersion(version);
    for (int option :
         {10, 11, 12, 16, 20, 21, 48, 49, 50, 51, 55, 56, 57, 64, 65, 66, 69, 225, -1, 1000}) {
      SCOPED_TRACE("version " + std::to_string(version) + ", option " + std::to_string(option));
      // A real int is passed so that the refusal comes from the option number and cannot be blamed
      // on a null argument.
      int value = 1;
      EXPECT_EQ(LDAP_PARAM_ERROR, ldap_set_option(ld.get(), option, &value));
      EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_errno(ld.get()));
    }
  }
}

TEST(OptionsTable, GetUnknownOrSslOnlyOptionsFail) {
  Handle ld = NewHandle();
  for (int option : {12, 16, 56, 57, 64, 65, 66, 225, -1, 1000}) {
    SCOPED_TRACE(option);
    // Pointer-wide, so that a get which stored a string after all would not write past the
    // variable.
    char* out = nullptr;
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_option(ld.get(), option, &out));
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_errno(ld.get()));
  }
  // A null result pointer is refused even for an option that can be read.
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_option(ld.get(), LDAP_OPT_SIZELIMIT, nullptr));
}

// On a session without SSL these gets report success and write nothing. A caller has to preset its
// variable, since the return code does not tell whether a value was stored.
TEST(OptionsTable, SslStateLeftUnchangedWithoutSsl) {
  Handle ld = NewHandle();
  for (int option : {LDAP_OPT_SSL, LDAP_OPT_NOT_SSL, LDAP_OPT_SSL_HANDLE}) {
    SCOPED_TRACE(option);
    int out = 77;
    EXPECT_EQ(0, ldap_get_option(ld.get(), option, &out));
    EXPECT_EQ(77, out);
  }
}

TEST(OptionsTable, ErrorNumberReportsPreviousCall) {
  Handle ld = NewHandle();
  int bad = 4;
  ASSERT_EQ(LDAP_PARAM_ERROR, ldap_set_option(ld.get(), LDAP_OPT_DEREF, &bad));
  // The get hands over the earlier ld_errno before its own result replaces it. The error can be
  // read this way just once, and any other option call in between would lose it.
  EXPECT_EQ(LDAP_PARAM_ERROR, GetInt(ld.get(), LDAP_OPT_ERROR_NUMBER));
  // The successful get itself leaves 0.
  EXPECT_EQ(0, GetInt(ld.get(), LDAP_OPT_ERROR_NUMBER));
}

TEST(OptionsStrings, HostNameIsCopyOfDefaultHost) {
  // The mixed case is deliberate: the session keeps the host in lower case, and the port written
  // in the name stays part of the string.
  Handle ld = NewHandle("Server.Example:1389", 0, kInitVersion);
  ASSERT_TRUE(ld);
  char* host = nullptr;
  ASSERT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_HOST_NAME, &host));
  ASSERT_NE(host, nullptr);
  EXPECT_STREQ("server.example:1389", host);
  EXPECT_NE(host, ld->ld_defhost) << "a copy";
  // The caller owns the returned string and releases it with free.
  free(host);
}

TEST(OptionsStrings, ErrorStringNullWhenNone) {
  Handle ld = NewHandle();
  // Starts as a non-null marker, so the null below must have been written by the get. Having no
  // error text counts as success, not as a failure.
  char* text = reinterpret_cast<char*>(0x1);
  ASSERT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_ERROR_STRING, &text));
  EXPECT_EQ(text, nullptr);
}

TEST(OptionsStrings, CipherList) {
  Handle ld = NewHandle();
  char* out = nullptr;
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_option(ld.get(), LDAP_OPT_SSL_CIPHER, &out));
  // Null keeps what is stored; with nothing stored there is nothing to keep.
  EXPECT_EQ(LDAP_NO_MEMORY, ldap_set_option(ld.get(), LDAP_OPT_SSL_CIPHER, nullptr));
  ASSERT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_SSL_CIPHER, "0A09"));
  // Null leaves "0A09" in place here, whereas null for LDAP_OPT_SERVER_CONTROLS removes what was
  // stored.
  ASSERT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_SSL_CIPHER, nullptr));
  ASSERT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_SSL_CIPHER, &out));
  EXPECT_STREQ("0A09", out);
  free(out);
}

TEST(OptionsPointers, RebindProcAndFlag52) {
  Handle ld = NewHandle();
  // A lambda without captures converts to a plain function pointer, which is what the option
  // stores. With a capture this would not compile.
  LDAP_REBINDPROC_CALLBACK proc = [](LDAP*, char**, char**, int*, int) { return 0; };
  ASSERT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_REBIND_FN, reinterpret_cast<void*>(proc)));
  LDAP_REBINDPROC_CALLBACK back = nullptr;
  ASSERT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_REBIND_FN, &back));
  EXPECT_EQ(proc, back);

  // The marker 0x55 differs from LDAP_OPT_ON, so the first get has to overwrite it for the
  // comparison to hold.
  void* flag = reinterpret_cast<void*>(0x55);
  ASSERT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_V2_FLAG, LDAP_OPT_ON));
  ASSERT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_V2_FLAG, &flag));
  EXPECT_EQ(LDAP_OPT_ON, flag);
  EXPECT_EQ(LDAP_PARAM_ERROR,
            ldap_set_option(ld.get(), LDAP_OPT_V2_FLAG, reinterpret_cast<void*>(2)));
  ASSERT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_V2_FLAG, &flag));
  EXPECT_EQ(LDAP_OPT_ON, flag);
}

// Both structures start with version 0, which the library refuses while writing the version it
// supports into the structure. Repeating the call with the same structure then succeeds, so a
// caller can learn the version from the first failure.
TEST(OptionsInfo, ApiAndFeatureInfo) {
  Handle ld = NewHandle();
  LDAPAPIInfo info;
  memset(&info, 0, sizeof info);
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_option(ld.get(), LDAP_OPT_API_INFO, &info));
  EXPECT_EQ(LDAP_API_INFO_VERSION, info.ldapai_info_version) << "tells the caller the version";
  ASSERT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_API_INFO, &info));
  EXPECT_EQ(2004, info.ldapai_api_version);
  EXPECT_EQ(3, info.ldapai_protocol_version);
  EXPECT_EQ(nullptr, info.ldapai_extensions);
  ASSERT_NE(nullptr, info.ldapai_vendor_name);
  EXPECT_EQ(510, info.ldapai_vendor_version);

  LDAPAPIFeatureInfo feature;
  memset(&feature, 0, sizeof feature);
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_option(ld.get(), LDAP_OPT_API_FEATURE_INFO, &feature));
  EXPECT_EQ(LDAP_FEATURE_INFO_VERSION, feature.ldapaif_info_version);
  // Name and version get visible values first, so that the null and 0 expected below must come
  // from the successful call and not from the memset.
  feature.ldapaif_name = const_cast<char*>("X");
  feature.ldapaif_version = 9;
  ASSERT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_API_FEATURE_INFO, &feature));
  EXPECT_EQ(nullptr, feature.ldapaif_name);
  EXPECT_EQ(0, feature.ldapaif_version);
}

class OptionsControls : public ::testing::Test {
 protected:
  // The control only borrows the strings, so they must outlive it; the tests pass literals. The
  // length leaves out the terminating zero, so "abc" gives 3, and a null value gives length 0.
  static LDAPControl Make(const char* oid, const char* value, bool critical) {
    LDAPControl c;
    c.ldctl_oid = const_cast<char*>(oid);
    c.ldctl_value.bv_val = const_cast<char*>(value);
    c.ldctl_value.bv_len = value != nullptr ? strlen(value) : 0;
    c.ldctl_iscritical = critical ? 1 : 0;
    return c;
  }
};

TEST_F(OptionsControls, ServerControlsAreDeepCopies) {
  Handle ld = NewHandle();
  LDAPControl a = Make("1.2.3", "abc", true);
  LDAPControl b = Make("1.2.4", nullptr, false);
  // The closing null is the only end mark of the list, as no count is passed with it.
  LDAPControl* list[] = {&a, &b, nullptr};
  ASSERT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, list));
  a.ldctl_oid = const_cast<char*>("changed");  // the session kept its own copy

  LDAPControl** got = nullptr;
  ASSERT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, &got));
  ASSERT_NE(got, nullptr);
  ASSERT_NE(got[0], nullptr);
  ASSERT_NE(got[1], nullptr);
  EXPECT_EQ(got[2], nullptr);
  EXPECT_STREQ("1.2.3", got[0]->ldctl_oid);
  EXPECT_EQ(3u, got[0]->ldctl_value.bv_len);
  EXPECT_EQ(0, memcmp(got[0]->ldctl_value.bv_val, "abc", 3));
  EXPECT_EQ(1, got[0]->ldctl_iscritical);
  EXPECT_STREQ("1.2.4", got[1]->ldctl_oid);
  // The get makes a second copy, apart from the one the session holds. That is why the list is
  // released here with ldap_controls_free while the session keeps its own.
  EXPECT_NE(got[0], ld->ld_server_ctrls[0]);
  ldap_controls_free(got);

  // Null clears them.
  ASSERT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, nullptr));
  // A non-null marker again, so that the cleared list is seen to be reported as null.
  got = reinterpret_cast<LDAPControl**>(0x1);
  ASSERT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, &got));
  EXPECT_EQ(got, nullptr);
}

TEST_F(OptionsControls, CriticalClientControlRefused) {
  Handle ld = NewHandle();
  LDAPControl plain = Make("1.2.5", "v", false);
  LDAPControl* ok[] = {&plain, nullptr};
  ASSERT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_CLIENT_CONTROLS, ok));

  LDAPControl critical = Make("1.2.6", nullptr, true);
  // The acceptable control comes first, so a library that stored controls while still checking the
  // list would be caught here.
  LDAPControl* bad[] = {&plain, &critical, nullptr};
  EXPECT_EQ(LDAP_UNAVAILABLE_CRITICAL_EXTENSION,
            ldap_set_option(ld.get(), LDAP_OPT_CLIENT_CONTROLS, bad));
  LDAPControl** got = nullptr;
  ASSERT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_CLIENT_CONTROLS, &got));
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ("1.2.5", got[0]->ldctl_oid) << "nothing stored by the refused call";
  // "1.2.5" heads both lists, so it is the missing second entry that shows the earlier list is
  // still the stored one.
  EXPECT_EQ(nullptr, got[1]);
  ldap_controls_free(got);
}

TEST(OptionsFrame, DamagedEyecatcherFailsWithoutTouchingHandle) {
  Handle ld = NewHandle();
  ASSERT_TRUE(ld);
  // 7 is a marker: with a damaged eyecatcher the memory is not treated as a session, so the error
  // is only returned and not written to ld_errno.
  ld->ld_errno = 7;
  ld->ld_eyecatcher[7] = 'U';
  int value = 5;
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_set_option(ld.get(), LDAP_OPT_SIZELIMIT, &value));
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_option(ld.get(), LDAP_OPT_SIZELIMIT, &value));
  EXPECT_EQ(5, value);
  EXPECT_EQ(0, ld->ld_sizelimit);
  EXPECT_EQ(7, ld->ld_errno);
  // Restored before ld goes out of scope, so that the library recognises the handle again when its
  // owner releases it.
  ld->ld_eyecatcher[7] = 'L';
}

TEST(OptionsFrame, LockFailureGivesLocalErrorAnd129) {
  Handle ld = NewHandle();
  int value = 5;
  // Lock calls fail from here until the switch is set back to 0. It must be off before GetInt and
  // before the handle is released, as both need working locks.
  ldap_lock_fail_for_testing(1);
  EXPECT_EQ(LDAP_LOCAL_ERROR, ldap_set_option(ld.get(), LDAP_OPT_SIZELIMIT, &value));
  // Read straight from the field and before the next call, which may write it again. The return
  // code is LDAP_LOCAL_ERROR while the field holds LDAP_NO_LOCK, so the two differ in this case.
  int lock_errno = ld->ld_errno;
  EXPECT_EQ(LDAP_LOCAL_ERROR, ldap_get_option(ld.get(), LDAP_OPT_SIZELIMIT, &value));
  ldap_lock_fail_for_testing(0);
  EXPECT_EQ(LDAP_NO_LOCK, lock_errno);
  // The refused set must not have stored its 5.
  EXPECT_EQ(0, GetInt(ld.get(), LDAP_OPT_SIZELIMIT));
}

TEST(OptionsGlobal, NullHandleUsesProcessDefault) {
  int v = 42;
  // The default handle speaks version 3, so the limit goes by pointer. The 42 is not taken back,
  // and later tests in this process must allow for it.
  ASSERT_EQ(0, ldap_set_option(nullptr, LDAP_OPT_SIZELIMIT, &v));
  int out = 0;
  ASSERT_EQ(0, ldap_get_option(nullptr, LDAP_OPT_SIZELIMIT, &out));
  EXPECT_EQ(42, out);
  ASSERT_EQ(0, ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &out));
  EXPECT_EQ(3, out);
  ASSERT_EQ(0, ldap_get_option(nullptr, LDAP_OPT_REFHOPLIMIT, &out));
  EXPECT_EQ(10, out);
  ASSERT_EQ(0, ldap_get_option(nullptr, LDAP_OPT_REFERRALS, &out));
  EXPECT_EQ(1, out);
  // Nothing copies the default handle into new sessions.
  Handle ld = NewHandle();
  EXPECT_EQ(0, GetInt(ld.get(), LDAP_OPT_SIZELIMIT));
}

TEST(OptionsGlobal, TraceMaskIsProcessWide) {
  // The mask belongs to no handle and would outlast this test, so it is saved here and put back at
  // the end.
  uint32_t saved = ldap_trace_mask();
  int mask = 0;
  ASSERT_EQ(0, ldap_set_option(nullptr, LDAP_OPT_DEBUG, &mask));
  EXPECT_EQ(0u, ldap_trace_mask());
  Handle ld = NewHandle();
  // A new session reads the same mask that was set through the null handle.
  EXPECT_EQ(0, GetInt(ld.get(), LDAP_OPT_DEBUG));
  // One more than 0xFFFF, the first value with a bit above the low 16. A refusal through a session
  // must leave the shared mask at 0.
  int too_big = 0x10000;
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_set_option(ld.get(), LDAP_OPT_DEBUG, &too_big));
  EXPECT_EQ(0u, ldap_trace_mask());
  ldap_trace_set_mask(saved);
}

}  // namespace
