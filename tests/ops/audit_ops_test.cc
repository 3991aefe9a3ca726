// What the operations must do when memory runs out (every allocation of a
// path fails in turn: a clean failure with nothing handed out and nothing
// leaked), their exact trace texts, the time limits of the version 3 search,
// and what becomes of a search that timed out.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/time.h>

#include <functional>
#include <string>
#include <vector>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/operations/filter.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/ops/ops_test_util.h"
#include "tests/support/scripted_server.h"
#include "tests/support/slapd_fixture.h"
#include "tests/support/trace_capture.h"

namespace quarn::test {
namespace {

using namespace ber_bytes;
// The message builder, not the owner of a received message.
using ber_bytes::Message;

// The two allocation-failure hooks: the library's own allocations and the
// BER codec's.
struct Hook {
  // Appears in the failure messages of Sweep().
  const char* name;
  // Arms the hook so that allocation n from now on fails; 0 disarms it.
  void (*fail_at)(int n);
};
void FailAllocation(int n) { ldap_alloc_fail_after_for_testing(n); }
// One hook reaches every allocation of the codec and of the sessions.
const Hook kHooks[] = {{"library", FailAllocation}};

// Members of a null-terminated array.
template <typename T>
int Count(T** array) {
  // A null array counts as empty, so results can be passed in without a check.
  int n = 0;
  while (array != nullptr && array[n] != nullptr) ++n;
  return n;
}

// Runs `op` with allocation 1, 2, 3... failing until it succeeds; `op`
// checks the failure invariants itself and returns true on success.
// Returns the number of failed runs.
int Sweep(const Hook& hook, const std::function<bool()>& op) {
  // If `op` makes 6 allocations, runs 1 to 6 fail and run 7 succeeds, which returns 6. `op` runs
  // many times, so it has to free what it got in each run and leave shared objects as they were.
  for (int n = 1; n < 500; ++n) {
    SCOPED_TRACE(std::string(hook.name) + " allocation " + std::to_string(n));
    // Armed right before the call and disarmed right after it, so allocations of the surrounding
    // test are neither counted nor made to fail.
    hook.fail_at(n);
    bool ok = op();
    hook.fail_at(0);
    if (ok) return n - 1;
  }
  // Reached when `op` still returns false at n = 499: either it fails for a reason other than
  // memory or it makes too many allocations for this loop.
  ADD_FAILURE() << "never succeeded";
  return -1;
}

// The body of a search entry followed by its controls: cn with the values a and b, jpegPhoto with
// one binary value, and two controls. The counts and texts expected by the accessor and trace
// tests come from here.
std::string EntryWithControls() {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  // The value of jpegPhoto starts with a zero byte, so it is written with an explicit length; as a
  // C string it would be empty.
  EXPECT_NE(ber_printf_w(ber, "t{s{{s[oo]}{s[o]}}}", 0x64u, "cn=a,o=x", "cn", "a", 1, "b", 1,
                         "jpegPhoto", "\0\1", 2),
            -1);
  // The first control is critical and has a value; the second consists of its OID alone, which
  // leaves both optional parts to their defaults.
  EXPECT_NE(ber_printf_w(ber, "t{{sbo}{s}}", 0xa0u, "1.2.3", 1, "v", 1, "1.2.4"), -1);
  std::string out = Written(ber);
  ber_free(ber, 1);
  return out;
}

TEST(AuditOpsAlloc, ControlCopiesAndReads) {
  // One control with a value and one without, so that both branches of the copy are taken.
  LDAPControl* a = ldap_alloc_control("1.2.3", 2, "ab", 1);
  LDAPControl* b = ldap_alloc_control("1.2.4", 0, nullptr, 0);
  LDAPControl* src[] = {a, b, nullptr};
  // The response form of the same two controls, for the reader.
  BerElement* w = ber_alloc_t(LBER_USE_DER);
  ASSERT_EQ(put_ctrls_into_ber(w, src), 0);
  std::string wire = Written(w);
  ber_free(w, 1);

  for (const Hook& hook : kHooks) {
    int failed = Sweep(hook, [&] {
      // A pointer that is neither null nor valid: finding null after a failure proves that the
      // function cleared it, rather than that nobody touched it.
      LDAPControl** copy = reinterpret_cast<LDAPControl**>(1);
      int rc = ldap_copy_controls(&copy, src);
      if (rc == 0) {
        EXPECT_EQ(Count(copy), 2);
        ldap_controls_free(copy);
        return true;
      }
      EXPECT_EQ(rc, LDAP_NO_MEMORY);
      EXPECT_EQ(copy, nullptr);
      return false;
    });
    // The sum is 6: one array, a record and an OID for each of two controls, and the single value.
    // An allocation added to or removed from the copy changes this number.
    EXPECT_EQ(failed, 1 + 2 * 2 + 1) << "array, records and OIDs, one value";

    Sweep(hook, [&] {
      // The reader is made anew in each run, since a failed run may have consumed part of its
      // input. Its own allocation is part of the sweep.
      struct berval bv = {wire.size(), wire.data()};
      BerElement* in = ber_init(&bv);
      if (in == nullptr) return false;
      LDAPControl** got = reinterpret_cast<LDAPControl**>(1);
      int rc = get_ctrls_from_ber(in, &got);
      // Released before the result is judged, so neither way out leaks it.
      ber_free(in, 1);
      if (rc == 0) {
        EXPECT_EQ(Count(got), 2);
        ldap_controls_free(got);
        return true;
      }
      // A failed allocation inside the BER reader looks like bad input.
      EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_DECODING_ERROR) << rc;
      EXPECT_EQ(got, nullptr);
      return false;
    });
  }

  // Removal and append leave the array as it was when they fail.
  LDAPControl** arr = nullptr;
  ASSERT_EQ(ldap_copy_controls(&arr, src), 0);
  // Only the first allocation is tried here. A successful removal would change the array that the
  // append below starts from.
  ldap_alloc_fail_after_for_testing(1);
  EXPECT_EQ(ldap_remove_control(arr[0], &arr, 1), LDAP_NO_MEMORY);
  ldap_alloc_fail_after_for_testing(0);
  ASSERT_EQ(Count(arr), 2);
  Sweep(kHooks[0], [&] {
    // The next run appends to the same array, so a failed one must leave both the pointer and the
    // two members in place.
    LDAPControl** before = arr;
    int rc = ldap_append_control(a, &arr);
    if (rc == 0) return true;
    EXPECT_EQ(rc, LDAP_NO_MEMORY);
    EXPECT_EQ(arr, before);
    EXPECT_EQ(Count(arr), 2);
    return false;
  });
  // The one successful run added the copy, and the failed runs added nothing.
  EXPECT_EQ(Count(arr), 3);
  // The array owns copies, so the original controls are still there to be freed on their own.
  ldap_controls_free(arr);
  ldap_control_free(a);
  ldap_control_free(b);
}

TEST(AuditOpsAlloc, FiltersAndControlBuilders) {
  FakeSession s;
  const std::string want =
      EncodeFilter("(&(cn=a*b*c)(|(sn=x)(!(o=y)))(cn:dn:2.5.13.5:=z)(uid=\\2a))").hex;
  // An empty `want` would equal the empty text of a run that could not hand out its bytes, and the
  // sweep would end too early.
  ASSERT_FALSE(want.empty());
  for (const Hook& hook : kHooks) {
    // The filter is plain ASCII, so both settings must give the same bytes.
    for (int is_utf8 : {0, 1}) {
      Sweep(hook, [&] {
        BerElement* ber = ber_alloc_t(LBER_USE_DER);
        if (ber == nullptr) return false;
        int rc =
            put_filter(ber, "(&(cn=a*b*c)(|(sn=x)(!(o=y)))(cn:dn:2.5.13.5:=z)(uid=\\2a))", is_utf8);
        // Taking the bytes out happens while the hook is still armed, so this step can fail after
        // put_filter has succeeded.
        std::string got = rc == 0 ? ToHex(Written(ber)) : "";
        ber_free(ber, 1);
        if (rc != 0) {
          EXPECT_EQ(rc, -1);
          return false;
        }
        // The written bytes may not be had either when memory is short.
        return got == want;
      });
    }
    Sweep(hook, [&] {
      // The cast is needed because berval has no const member.
      struct berval cookie = {3, const_cast<char*>("abc")};
      LDAPControl* c = reinterpret_cast<LDAPControl*>(1);
      int rc = ldap_create_page_control(s.ld, 10, &cookie, 1, &c);
      if (rc == 0) {
        ldap_control_free(c);
        return true;
      }
      EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_ENCODING_ERROR) << rc;
      EXPECT_EQ(c, nullptr);
      return false;
    });
    // Two steps in one sweep: the early runs fail while parsing the key list, later ones while
    // building the control from it. The keys must be released in the second kind of failure too.
    Sweep(hook, [&] {
      LDAPSortKey** keys = reinterpret_cast<LDAPSortKey**>(1);
      int rc = ldap_create_sort_keylist(&keys, "-sn:2.5.13.3 cn");
      if (rc != 0) {
        EXPECT_EQ(rc, LDAP_NO_MEMORY);
        EXPECT_EQ(keys, nullptr);
        return false;
      }
      LDAPControl* c = reinterpret_cast<LDAPControl*>(1);
      rc = ldap_create_sort_control(s.ld, keys, 0, &c);
      // The list is no longer needed once the control is built or has failed, so it is freed ahead
      // of both exits.
      ldap_free_sort_keylist(keys);
      if (rc == 0) {
        ldap_control_free(c);
        return true;
      }
      EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_ENCODING_ERROR) << rc;
      EXPECT_EQ(c, nullptr);
      return false;
    });
    Sweep(hook, [&] {
      char** rdns = ldap_explode_dn("cn=a+sn=b,o=x,c=US", 0);
      if (rdns == nullptr) return false;
      // cn=a+sn=b is one component with two attributes, so the name has three parts and not four.
      EXPECT_EQ(ldap_count_values(rdns), 3);
      ldap_value_free(rdns);
      return true;
    });
  }
}

TEST(AuditOpsAlloc, EntryAccessors) {
  FakeSession s;
  LDAP* ld = s.ld;
  // Built before a hook is armed and shared by all sweeps below, which read it and free just what
  // the accessors return.
  LDAPMessage* e = MakeMessage(0x64, EntryWithControls());
  for (const Hook& hook : kHooks) {
    Sweep(hook, [&] {
      char* dn = ldap_get_dn(ld, e);
      if (dn == nullptr) {
        // Null alone does not tell a failure from an absent value; the session's error code has to
        // say so.
        EXPECT_NE(ld->ld_errno, 0);
        return false;
      }
      EXPECT_STREQ(dn, "cn=a,o=x");
      ldap_memfree(dn);
      return true;
    });
    Sweep(hook, [&] {
      // Set to an invalid address so that the check for null below shows that the failed call
      // reset it.
      BerElement* it = reinterpret_cast<BerElement*>(1);
      char* name = ldap_first_attribute(ld, e, &it);
      if (name == nullptr) {
        EXPECT_NE(ld->ld_errno, 0);
        EXPECT_EQ(it, nullptr) << "released on failure";
        return false;
      }
      ldap_memfree(name);
      bool ok = true;
      char* next = ldap_next_attribute(ld, e, it);
      if (next == nullptr) {
        // The entry has a second attribute, so null cannot mean the end here and the code has to
        // name the lack of memory.
        EXPECT_EQ(ld->ld_errno, LDAP_NO_MEMORY);
        ok = false;
      }
      ldap_memfree(next);
      // The iterator is released whether or not the second name was had. The 0 leaves the
      // underlying bytes alone, as they belong to the message.
      ldap_ber_free(it, 0);
      return ok;
    });
    Sweep(hook, [&] {
      // Upper case on purpose: attribute names match without regard to case, and the entry has cn.
      struct berval** v = ldap_get_values_len(ld, e, "CN");
      if (v == nullptr) {
        EXPECT_NE(ld->ld_errno, 0);
        return false;
      }
      EXPECT_EQ(ldap_count_values_len(v), 2);
      ldap_value_free_len(v);
      return true;
    });
    Sweep(hook, [&] {
      char** v = ldap_get_values(ld, e, "cn");
      if (v == nullptr) {
        EXPECT_NE(ld->ld_errno, 0);
        return false;
      }
      EXPECT_EQ(ldap_count_values(v), 2);
      ldap_value_free(v);
      return true;
    });
    Sweep(hook, [&] {
      // As with the other results, an invalid start value lets the check see that a failure clears
      // the pointer.
      LDAPControl** ctrls = reinterpret_cast<LDAPControl**>(1);
      int rc = ldap_get_entry_controls(ld, e, &ctrls);
      if (rc != 0) {
        EXPECT_EQ(ctrls, nullptr);
        return false;
      }
      EXPECT_EQ(Count(ctrls), 2);
      ldap_controls_free(ctrls);
      return true;
    });
  }
  FreeChain(e);
}

// A URL search whose allocations fail in turn reports 89 (the parse), 90
// (the server list) or the failure of the connection, and the session
// still searches afterwards.
TEST(AuditOpsAlloc, UrlSearch) {
  Slapd& server = Slapd::Shared();
  // The handle is made once, outside the sweep, so every failed run has to leave it fit for the
  // next one.
  LDAP* ld = ldap_init(server.host().c_str(), server.port());
  ASSERT_NE(ld, nullptr);
  std::string url = "ldap://127.0.0.1:" + std::to_string(server.port()) +
                    "/ou=People,dc=example,dc=com?uid?one?(uid=user1*)";
  int failed = Sweep(kHooks[0], [&] {
    LDAPMessage* res = nullptr;
    int rc = ldap_url_search_s(ld, url.c_str(), 0, &res);
    if (rc == 0) {
      EXPECT_EQ(ldap_count_entries(ld, res), 10);
      ldap_msgfree(res);
      return true;
    }
    EXPECT_NE(rc, LDAP_SUCCESS);
    // A failed search may or may not have handed out a result; either is released here.
    ldap_msgfree(res);
    return false;
  });
  // Makes sure that the hook really reached the search; a sweep that succeeded at once would prove
  // nothing.
  EXPECT_GT(failed, 3);
  LDAPMessage* res = nullptr;
  // Runs with the hook disarmed, so that what earlier failures left behind in the session would
  // show.
  EXPECT_EQ(ldap_url_search_s(ld, url.c_str(), 0, &res), 0);
  EXPECT_EQ(ldap_count_entries(ld, res), 10);
  ldap_msgfree(res);
  ldap_unbind(ld);
}

// The trace texts of the filter encoder, the controls and the accessors, as
// a reader of a trace file finds them.
TEST(AuditOpsTrace, ExactTexts) {
  FakeSession s;
  LDAP* ld = s.ld;
  LDAPMessage* e = MakeMessage(0x64, EntryWithControls());
  // Critical and without a value. This one control serves as a server control in some rows and as
  // a client control in another.
  LDAPControl* crit = ldap_alloc_control("1.9", 0, nullptr, 1);
  LDAPControl* list[] = {crit, nullptr};
  // `run` produces the traces and each member of `texts` must occur in them. Texts are given in
  // parts where a line also contains a pointer, which differs from run to run.
  struct Row {
    const char* what;
    std::function<void()> run;
    std::vector<std::string> texts;
  };
  const Row rows[] = {
      {"and/or/not and the escapes",
       [] { EncodeFilter("(&(cn=a\\2a)(|(sn=x)(!(o=y))))"); },
       {"put_filter: AND\n", "put_filter: OR\n", "put_filter: NOT\n", "put_filter: simple\n",
        "into compress_hex \"a\\2a\"\n", "Compressed put_filter \"a*\"\n"}},
      {"bare item", [] { EncodeFilter("cn=x"); }, {"put_filter: default\n"}},
      {"stray parenthesis", [] { EncodeFilter(")"); }, {"put_filter: end\n"}},
      {"copy",
       [&] {
         LDAPControl** copy = nullptr;
         ldap_copy_controls(&copy, list);
         ldap_controls_free(copy);
       },
       {"ldap_copy_controls: from=", "ldap_copy_controls: return(rc=0), 1 controls copied to "}},
      {"request form",
       [&] {
         BerElement* ber = ber_alloc_t(LBER_USE_DER);
         put_ctrls_into_ber(ber, list);
         ber_free(ber, 1);
       },
       {"put_ctrls_into_ber: ctrls=", "put_ctrls_into_ber: return(rc=0)\n"}},
      {"response controls",
       [&] {
         LDAPControl** ctrls = nullptr;
         ldap_get_entry_controls_np(ld, e, &ctrls);
         ldap_controls_free(ctrls);
       },
       {"get_ctrls_from_ber: ctrls_p=",
        "get_ctrls_from_ber: Control OID = 1.2.3, critical = Yes, value follows\n",
        "get_ctrls_from_ber: control value:",
        "get_ctrls_from_ber: Control OID = 1.2.4, critical = No, value follows\n",
        "get_ctrls_from_ber: control value is NULL. \n",
        "get_ctrls_from_ber: return(0), ctrls=", ", 2 controls returned\n"}},
      {"bad control",
       [] {
         std::string bytes = FromHex<std::string>("a00430020401");  // the OID's byte is missing
         struct berval bv = {bytes.size(), bytes.data()};
         BerElement* in = ber_init(&bv);
         LDAPControl** ctrls = nullptr;
         get_ctrls_from_ber(in, &ctrls);
         ber_free(in, 1);
       },
       {"get_ctrls_from_ber: Error decoding a control OID\n"}},
      {"critical client control",
       [&] {
         LDAPControl** server = nullptr;
         // A client control is meant for the library itself. It does not know this one, and
         // because the control is critical it must refuse and not ignore it.
         LDAPControl** client = list;
         verify_and_set_request_controls(ld, &server, &client);
       },
       {"verify_and_set_request_controls: serverctrls=",
        "verify_and_set_request_controls: return(LDAP_UNAVAILABLE_CRITICAL_EXTENSION), "
        "unsupported critical client controls\n"}},
      {"version 2 controls",
       [&] {
         // The rows share one session, so the version is put back to 3; otherwise the rows after
         // this one would run as version 2.
         ld->ld_version = 2;
         LDAPControl** server = list;
         LDAPControl** client = nullptr;
         verify_and_set_request_controls(ld, &server, &client);
         ld->ld_version = 3;
       },
       {"verify_and_set_request_controls: return(LDAP_PARAM_ERROR), use of controls requires "
        "ld_version >= 3\n"}},
      {"accepted controls",
       [&] {
         LDAPControl** server = nullptr;
         LDAPControl** client = nullptr;
         // No controls at all on either side is the accepted case.
         verify_and_set_request_controls(ld, &server, &client);
       },
       {"verify_and_set_request_controls: return(LDAP_SUCCESS)\n"}},
      {"accessors",
       [&] {
         ldap_memfree(ldap_get_dn(ld, e));
         // first_attribute makes the iterator, next_attribute moves it on, and it is freed last,
         // so these calls cannot change places.
         BerElement* it = nullptr;
         ldap_memfree(ldap_first_attribute(ld, e, &it));
         ldap_memfree(ldap_next_attribute(ld, e, it));
         ldap_ber_free(it, 0);
         ldap_value_free_len(ldap_get_values_len(ld, e, "cn"));
       },
       {"ldap_get_dn\n", "ldap_first_attribute\n", "ldap_next_attribute\n",
        "ldap_get_values_len\n"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string text;
    {
      // A new capture for each row, so a text printed by one row cannot satisfy the next. The
      // scope ends it before the checks below print anything.
      quarn::test::TraceCapture capture;
      ldap_trace_set_mask(0xFFFFFFFFu);
      r.run();
      // Tracing goes off before the text is read, which keeps later calls out of it.
      ldap_trace_set_mask(0);
      text = capture.Text();
    }
    for (const std::string& t : r.texts) {
      EXPECT_NE(text.find(t), std::string::npos) << "missing: " << t << "\nin:\n" << text;
    }
  }
  // Not before this point: the rows reach the control through `list`, which does not own a copy.
  ldap_control_free(crit);
  FreeChain(e);
}

class AuditOpsScripted : public ScriptedSessionTest {
 protected:
  // The id the abandon request named, and the id of search number `nth`.
  void ExpectAbandonOf(int nth) {
    // The client does not wait for an answer to an abandon request, so the server may get it after
    // the search call has returned.
    ASSERT_TRUE(server_.WaitForCount(kOpAbandon, 1, 5000));
    std::vector<int> searches;
    // Stays -2 if no abandon request is found, so the comparison below fails instead of matching
    // by chance.
    int abandoned = -2;
    for (const ReceivedRequest& r : server_.Received()) {
      // Identifiers are gathered in order of arrival, and `nth` counts from 0.
      if (r.op == kOpSearch) searches.push_back(r.msgid);
      if (r.op == kOpAbandon) abandoned = r.abandoned_id;
    }
    // Keeps the index below within the list. ASSERT leaves just this helper, and the calling test
    // goes on with the failure recorded.
    ASSERT_GT(searches.size(), static_cast<size_t>(nth));
    EXPECT_EQ(abandoned, searches[nth]);
  }
};

// The answer to a search that timed out arrives after the abandon: it is
// discarded, and the next search gets its own entries only.
TEST_F(AuditOpsScripted, LateAnswerOfATimedOutSearchIsDiscarded) {
  // The numbers in SendFor and Reply select a request by its order on the connection: 0 is the
  // first search, 1 the abandon and 2 the second search. The late entry and result are sent with
  // the first search's id after the abandon has arrived.
  server_.OnConnection()
      .Expect(kOpSearch)
      .SendFor(0, [](int id) { return Entry(id, "cn=first,o=x"); })
      .Expect(kOpAbandon)
      .SendFor(0, [](int id) { return Entry(id, "cn=late,o=x"); })
      .Reply(0, 0x65, 0)
      .Expect(kOpSearch)
      .SendFor(2, [](int id) { return Entry(id, "cn=second,o=x"); })
      .Reply(2, 0x65, 0);
  Connect();
  // 300 ms. One entry does arrive within that time, but the result message does not, so the search
  // as a whole times out.
  struct timeval tv = {0, 300000};
  LDAPMessage* res = reinterpret_cast<LDAPMessage*>(1);
  ASSERT_EQ(ldap_search_st(ld_.get(), "o=x", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, &tv, &res),
            LDAP_TIMEOUT);
  // The entry that came in time is not handed out either.
  EXPECT_EQ(res, nullptr);
  ExpectAbandonOf(0);

  ASSERT_EQ(ldap_search_s(ld_.get(), "o=x", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, &res), 0);
  // cn=first and cn=late both belong to the abandoned id; one of them showing up here would make
  // the count 2.
  ASSERT_EQ(ldap_count_entries(ld_.get(), res), 1);
  char* dn = ldap_get_dn(ld_.get(), ldap_first_entry(ld_.get(), res));
  EXPECT_STREQ(dn, "cn=second,o=x");
  ldap_memfree(dn);
  ldap_msgfree(res);
}

TEST_F(AuditOpsScripted, UrlSearchTimeOutAbandons) {
  // The search is read but never answered, so the time-out is the one way for the call to end.
  server_.OnConnection().Expect(kOpSearch).Expect(kOpAbandon);
  ASSERT_TRUE(server_.Start());
  // A session whose default host is elsewhere: the URL names the server.
  ld_ = NewHandle("127.0.0.1", 1, kInitVersion);
  ASSERT_NE(ld_, nullptr);
  std::string url = "ldap://" + server_.hostport() + "/o=x??sub?(cn=*)";
  struct timeval tv = {0, 300000};
  LDAPMessage* res = reinterpret_cast<LDAPMessage*>(1);
  EXPECT_EQ(ldap_url_search_st(ld_.get(), url.c_str(), 0, &tv, &res), LDAP_TIMEOUT);
  EXPECT_EQ(res, nullptr);
  // The code is kept in the session as well as returned.
  EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_TIMEOUT);
  ExpectAbandonOf(0);
}

// The time limit a version 3 search sends: the session's without a
// timeout, whole seconds otherwise (a fraction below one second is 1), and
// no search at all for a zero timeout.
TEST_F(AuditOpsScripted, SearchExtTimeLimits) {
  struct Row {
    long sec, usec;
    // False passes a null pointer, which is not the same as a zero timeout: the former is
    // accepted, the latter refused.
    bool given;
    int rc;
    // -1 in the rows that are refused, where no request exists to compare with.
    int sent;  // time limit in the request
  };
  // A fraction is cut off, so 7.9 s are sent as 7. Cutting 0.5 s would give 0, which in LDAP means
  // no limit, so 1 is sent there.
  const Row rows[] = {
      {0, 0, false, 0, 9},
      {0, 500000, true, 0, 1},
      {7, 900000, true, 0, 7},
      {3, 0, true, 0, 3},
      {0, 0, true, LDAP_PARAM_ERROR, -1},
      {-1, 0, true, LDAP_PARAM_ERROR, -1},
  };
  ScriptedServer::Script& script = server_.OnConnection();
  int accepted = 0;
  for (const Row& r : rows) {
    // Refused rows send nothing; a step for them would leave the script waiting for a search that
    // never comes.
    if (r.rc != 0) continue;
    // The counter numbers the searches that really arrive, so that each reply goes to its own
    // request.
    script.Expect(kOpSearch).Reply(accepted++, 0x65, 0);
  }
  Connect();
  // 9 occurs in no other row, so finding it in the first request shows that it came from the
  // session.
  int session_limit = 9;
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_TIMELIMIT, &session_limit), 0);
  int seen = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.sec) + "s " + std::to_string(r.usec) + "us");
    struct timeval tv = {r.sec, r.usec};
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld_.get(), "o=x", LDAP_SCOPE_BASE, "(cn=x)", nullptr, 0, nullptr,
                               nullptr, r.given ? &tv : nullptr, LDAP_NO_LIMIT, &res);
    ldap_msgfree(res);
    EXPECT_EQ(rc, r.rc);
    if (r.rc != 0) {
      // Compares with the number of searches accepted so far, which a refused row must not raise.
      EXPECT_EQ(server_.Count(kOpSearch), seen) << "nothing sent";
      continue;
    }
    ++seen;
    ASSERT_TRUE(server_.WaitForCount(kOpSearch, seen, 5000));
    // The wait above has seen this row's search arrive, and each call ends before the next begins,
    // so the last request received is the one to check.
    ReceivedRequest got = server_.Received().back();
    Bytes want = Message(
        got.msgid, Tlv(0x63, Cat({Str("o=x"), Enum(0), Enum(0), Int(0), Int(r.sent), Bool(false),
                                  Tlv(0xa3, Cat({Str("cn"), Str("x")})), Seq({})})));
    // The whole message is compared, not just the time limit, so a change in any other field of
    // the request is noticed too.
    EXPECT_EQ(got.bytes, want);
  }
}

}  // namespace
}  // namespace quarn::test
