// Out of memory in the engine: every allocation on the way of a request to a
// server fails in turn, and the API frame turns what a worker lets escape
// into LDAP_NO_MEMORY.
#include "src/libraries/libenv/alloc.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/engine/engine_test_util.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace quarn::test;

// Makes allocation 1, 2, 3... of an asynchronous bind on a handle that has
// not connected yet fail, until the bind goes out.  Every failed run must
// return -1, and the run that succeeds must not have met its failure.
// Returns the result codes of the failed runs, in order.
std::vector<int> SweepFirstBind(const std::string& hosts) {
  std::vector<int> codes;
  for (long n = 1; n < 500; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    Handle ld = NewHandle(hosts);
    if (!ld) {
      ADD_FAILURE() << "no handle";
      break;
    }
    ldap_alloc_fail_after_for_testing(n);
    int msgid = ldap_simple_bind(ld.get(), "cn=a", "b");
    long made = ldap_alloc_fail_after_for_testing(0);
    if (msgid != -1) {
      EXPECT_LT(made, n) << "a failed allocation went unnoticed";
      return codes;
    }
    int code = ldap_get_errno(ld.get());
    // The encoder reports a failed allocation of its buffer as an encoding
    // error; everything else as what it is.
    EXPECT_TRUE(code == LDAP_NO_MEMORY || code == LDAP_ENCODING_ERROR) << code;
    codes.push_back(code);
  }
  ADD_FAILURE() << "the bind never went out";
  return codes;
}

TEST(EngineAlloc, EveryAllocationOfTheSendPathReportsNoMemory) {
  ScriptedServer server;
  ASSERT_TRUE(server.Start());
  const std::string port = std::to_string(server.port());
  // The same address twice: "127.0.0.000000000001" is too long for the
  // buffer a std::string carries inside, so keeping the name of the host
  // that answered costs one allocation more, inside that std::string.
  std::vector<int> plain = SweepFirstBind("127.0.0.1:" + port);
  std::vector<int> long_name = SweepFirstBind("127.0.0.000000000001:" + port);
  EXPECT_GT(plain.size(), 5u);
  ASSERT_EQ(long_name.size(), plain.size() + 1);
  bool string_failure_seen = false;
  for (size_t k = 0; k < long_name.size() && !string_failure_seen; ++k) {
    std::vector<int> without = long_name;
    without.erase(without.begin() + static_cast<long>(k));
    string_failure_seen = long_name[k] == LDAP_NO_MEMORY && without == plain;
  }
  EXPECT_TRUE(string_failure_seen) << "the std::string's allocation reports LDAP_NO_MEMORY";
  server.Stop();
  EXPECT_TRUE(server.Errors().empty());
}

// A search answered by two entries and its result, read with allocation n
// of ldap_result failing, n = 1, 2, 3...: a failed read reports
// LDAP_NO_MEMORY and loses nothing, so that reading again brings the whole
// search.
TEST(EngineAlloc, MemoryRunningOutWhileReadingLosesNoMessage) {
  namespace bb = quarn::test::ber_bytes;
  for (long n = 1; n < 200; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    ScriptedServer server;
    server.OnConnection()
        .Expect(quarn::test::kOpSearch)
        .SendFor(0,
                 [](int id) {
                   return bb::Entry(id, "cn=a,o=x", {{"cn", {"a"}}});
                 })
        .SendFor(0,
                 [](int id) {
                   return bb::Entry(id, "cn=b,o=x", {{"cn", {"b"}}});
                 })
        .Reply(0, LDAP_RES_SEARCH_RESULT, LDAP_SUCCESS);
    ASSERT_TRUE(server.Start());
    Handle ld = NewHandle(server.hostport());
    ASSERT_TRUE(ld);
    int msgid = ldap_search(ld.get(), "o=x", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0);
    ASSERT_GT(msgid, 0);
    LDAPMessage* res = nullptr;
    struct timeval tv = {10, 0};
    ldap_alloc_fail_after_for_testing(n);
    int rc = ldap_result(ld.get(), msgid, LDAP_MSG_ALL, &tv, &res);
    long made = ldap_alloc_fail_after_for_testing(0);
    Message first(res);
    if (rc == -1) {
      EXPECT_EQ(LDAP_NO_MEMORY, ldap_get_errno(ld.get()));
      tv = {10, 0};
      rc = ldap_result(ld.get(), msgid, LDAP_MSG_ALL, &tv, &res);
      Message again(res);
      ASSERT_EQ(LDAP_RES_SEARCH_RESULT, rc) << "the rest of the search is still there";
      EXPECT_EQ(2, ldap_count_entries(ld.get(), res));
      continue;
    }
    ASSERT_EQ(LDAP_RES_SEARCH_RESULT, rc);
    EXPECT_EQ(2, ldap_count_entries(ld.get(), res));
    if (made < n) return;  // a run that met no failure: every one was tried
  }
  ADD_FAILURE() << "the search never went through";
}

// From another thread: whether the handle's main lock is free.
bool MainLockIsFree(LDAP* ld) {
  bool free_lock = false;
  std::thread probe([&] {
    free_lock = pthread_mutex_trylock(&ld->ld_mutex) == 0;
    if (free_lock) pthread_mutex_unlock(&ld->ld_mutex);
  });
  probe.join();
  return free_lock;
}

TEST(EngineAlloc, FrameTurnsAnEscapedExceptionIntoAResult) {
  Handle ld = NewHandle("127.0.0.1:9");
  ASSERT_TRUE(ld);
  auto no_memory = []() -> int { throw std::bad_alloc(); };
  auto other = []() -> int { throw 7; };
  struct Row {
    const char* kind;
    int invalid;  // the frame's failure values of that kind of function
    int lock_failure;
    bool bad_alloc;  // else another exception
    int result;
    int ld_errno;
  } rows[] = {
      {"result code", LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, true, LDAP_NO_MEMORY, LDAP_NO_MEMORY},
      {"message id", -1, -1, true, -1, LDAP_NO_MEMORY},
      {"result code, other", LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, false, LDAP_LOCAL_ERROR,
       LDAP_LOCAL_ERROR},
      {"message id, other", -1, -1, false, -1, LDAP_LOCAL_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    int rc = row.bad_alloc ? ldap_locked<int>(ld.get(), row.invalid, row.lock_failure, no_memory)
                           : ldap_locked<int>(ld.get(), row.invalid, row.lock_failure, other);
    EXPECT_EQ(row.result, rc);
    EXPECT_EQ(row.ld_errno, ld->ld_errno);
    EXPECT_TRUE(MainLockIsFree(ld.get()));
  }

  char* p =
      ldap_locked<char*>(ld.get(), nullptr, nullptr, []() -> char* { throw std::bad_alloc(); });
  EXPECT_EQ(nullptr, p);
  EXPECT_FALSE(ldap_locked_void(ld.get(), [] { throw std::bad_alloc(); }));
  EXPECT_EQ(LDAP_NO_MEMORY, ld->ld_errno);
  EXPECT_TRUE(MainLockIsFree(ld.get()));
  // The handle goes on working.
  int size = 5;
  EXPECT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_SIZELIMIT, &size));
}

TEST(EngineAlloc, ContainersOfTheLibraryUseItsAllocator) {
  ldap_alloc_fail_after_for_testing(0);
  ldap_int_string s(40, 'x');
  EXPECT_EQ(1, ldap_alloc_fail_after_for_testing(1)) << "one allocation for the long string";
  EXPECT_THROW(ldap_int_vector<int>(8), std::bad_alloc);
  EXPECT_EQ(1, ldap_alloc_fail_after_for_testing(0));
}

}  // namespace
