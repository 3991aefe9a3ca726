// Every allocation of the main codec paths failed in turn: each failure must
// give a clean error (no crash, no leak under LeakSanitizer), and the paths
// must still work once allocations succeed again.
#include "src/libraries/libenv/alloc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "lber.h"
#include "src/libraries/liblber/lber-int.h"
#include "tests/lber/lber_test_util.h"

namespace {

// Runs `attempt` with the k-th allocation failing, for k = 1, 2, ... until
// a run makes fewer than k allocations; `attempt` returns whether it
// succeeded.  Returns the number of allocations of the clean run.
long sweep(const std::function<bool()>& attempt) {
  // If attempt makes three allocations, runs 1 to 3 each lose one of them. Run 4 still makes
  // three, which is less than 4, so nothing failed and 3 is returned. The upper bound ends a sweep
  // whose count never settles.
  for (long k = 1; k < 10000; ++k) {
    SCOPED_TRACE("failing allocation " + std::to_string(k));
    ldap_alloc_fail_after_for_testing(k);
    bool ok = attempt();
    // Passing 0 disarms the failure and returns how many allocations were made since it was armed.
    long made = ldap_alloc_fail_after_for_testing(0);
    if (made < k) {
      EXPECT_TRUE(ok) << "the run without a failure must succeed";
      return made;
    }
  }
  ADD_FAILURE() << "sweep did not end";
  return 0;
}

TEST(BerAlloc, EncodeWithConversion) {
  int version = 3, utf8 = 0;
  const char* attrs[] = {"cn", "mail", nullptr};
  long n = sweep([&] {
    BerElement* e = ber_alloc_with_session_options(LBER_USE_DER, utf8, version);
    if (e == nullptr) return false;
    bool ok = ber_printf(e, "{it{seeiib", 1, 0x63u, "o=Example", 2, 0, 0, 0, 0) >= 0 &&
              ber_printf_w(e, "t[t{ss}t{ss}]", 0xA0u, 0xA3u, "cn", "x", 0xA3u, "sn", "y") >= 0 &&
              ber_printf(e, "{v}}}", attrs) >= 0;
    struct berval* bv = nullptr;
    if (ok) ok = ber_flatten(e, &bv) == 0;
    if (ok) {
      EXPECT_GT(bv->bv_len, 40u);
    }
    ber_bvfree(bv);
    ber_free(e, 1);
    return ok;
  });
  // The element, its buffer, the three converted strings, the flattened
  // copy and its record: the open constructed elements cost nothing.
  EXPECT_EQ(n, 7);
}

TEST(BerAlloc, NestingDeeperThanTheElementsOwnRecords) {
  // Twelve open SEQUENCEs: the first ones use the element's records, the
  // deeper ones blocks of their own; each of those may fail too.
  long n = sweep([&] {
    BerElement* e = ber_alloc_t(LBER_USE_DER);
    if (e == nullptr) return false;
    bool ok = ber_printf(e, "{{{{{{{{{{{{i}}}}}}}}}}}}", 7) >= 0;
    if (ok) {
      ber_reset(e, 1);
      ber_int_t v = 0;
      ok = ber_scanf(e, "{{{{{{{{{{{{i", &v) != LBER_ERROR && v == 7;
      EXPECT_TRUE(ok);
    }
    ber_free(e, 1);
    return ok;
  });
  EXPECT_GE(n, 3);
}

TEST(BerAlloc, AbandonedDeepElementReleasesItsRecords) {
  // Freed with constructed elements still open, in the pool and beyond it.
  BerElement* e = ber_alloc_t(LBER_USE_DER);
  ASSERT_GE(ber_printf(e, "{{{{{{{{{{{{i", 1), 0);
  ber_free(e, 1);
}

TEST(BerAlloc, DecodeEntry) {
  BerElement* w = ber_alloc_t(LBER_USE_DER);
  const char* vals[] = {"a", "b", "c", nullptr};
  ASSERT_GE(ber_printf(w, "{it{s{{s[v]}{s[v]}}}}", 2, 0x64u, "cn=x", "cn", vals, "sn", vals), 0);
  struct berval* bv = nullptr;
  ASSERT_EQ(ber_flatten(w, &bv), 0);
  ber_free(w, 1);
  int version = 3, utf8 = 0;
  long n = sweep([&] {
    BerElement* e = ber_init(bv);
    if (e == nullptr) return false;
    ber_set_session_options(e, 0, utf8, version);
    char* dn = nullptr;
    char* t1 = nullptr;
    char** v1 = nullptr;
    char* t2 = nullptr;
    struct berval** v2 = nullptr;
    bool ok = ber_scanf(e, "{x{a{{a[v]}", &dn, &t1, &v1) != LBER_ERROR &&
              ber_scanf_w(e, "{a[V]}", &t2, &v2) != LBER_ERROR;
    if (ok) {
      EXPECT_STREQ(dn, "cn=x");
      EXPECT_STREQ(v1[2], "c");
      EXPECT_EQ(v2[1]->bv_len, 1u);
    }
    free(dn);
    free(t1);
    if (v1 != nullptr) {
      for (int i = 0; v1[i]; ++i) free(v1[i]);
      free(v1);
    }
    free(t2);
    ber_bvecfree(v2);
    ber_free(e, 1);
    return ok;
  });
  EXPECT_GT(n, 10);
  ber_bvfree(bv);
}

TEST(BerAlloc, GetNextAndFlush) {
  long n = sweep([&] {
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) return false;
    Stream* st = ber_stream_new(fd[0]);
    bool ok = st != nullptr;
    BerElement* out = ok ? ber_alloc_t(LBER_USE_DER) : nullptr;
    // One thread writes and then reads, so the whole message has to fit into the socket buffer, or
    // the flush could not finish.
    ok = ok && out != nullptr &&
         ber_printf(out, "{it{s}}", 4, 0x63u, std::string(20000, 'q').c_str()) > 0 &&
         ber_flush(st, out, 1) == 0;
    // With 1 as its last argument, ber_flush frees the element once it is sent, so only the
    // failure path frees it here.
    if (!ok) ber_free(out, 1);
    if (ok) {
      // Read back on the other end.
      Stream* peer = ber_stream_new(fd[1]);
      BerElement in;
      ber_zero_init(&in, 0);
      ber_len_t len;
      ok = peer != nullptr && ber_get_next(peer, &len, &in) == LBER_SEQUENCE && len > 20000;
      // The element itself is on the stack; only the buffer that ber_get_next allocated for it is
      // freed.
      free(in.ber_start);
      ber_stream_free(peer);
    }
    ber_stream_free(st);
    close(fd[0]);
    close(fd[1]);
    return ok;
  });
  EXPECT_GE(n, 4);
}

TEST(BerAlloc, TraceDumpWithoutMemoryShowsNothing) {
  quarn::test::TraceCapture trace(0x0010);
  const char bytes[] = "\x30\x03\x02\x01\x01";
  // The very first allocation made by the dump fails, and the dump must then print nothing at all.
  ldap_alloc_fail_after_for_testing(1);
  ber_dump_bytes(bytes, 5);
  ldap_alloc_fail_after_for_testing(0);
  EXPECT_EQ(trace.Text(), "");
}

}  // namespace
