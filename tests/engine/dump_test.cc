// The trace dumps of a session's connections, outstanding requests and
// response queue, over a small state built by hand so that every line (and
// the order in which the request tree is walked) can be checked exactly.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "ldap.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/engine/engine_test_util.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace quarn::test;

// Trace lines without the thread prefix ("T123 ") of long formats.
std::string Lines(const std::string& text) {
  // The first group matches either the start of the text or a newline, and "$1" puts it back, so
  // line breaks survive. "\nT12 ** Connections:" becomes "\n** Connections:", while a similar
  // token in the middle of a line stays.
  return std::regex_replace(text, std::regex("(^|\n)T[0-9]+ "), "$1");
}

// Holds a handle that has not connected, on which each test hangs its own records. Trace settings
// are process-wide rather than part of the handle, so TearDown restores them for whatever runs
// next.
class EngineDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ld_ = NewHandle("127.0.0.1", 389);
    ASSERT_NE(ld_, nullptr);
    ldap_trace_set_timestamps_for_testing(0);
  }
  void TearDown() override {
    // Tracing goes off here as well as in the tests, since a test may end with the mask still set.
    ldap_trace_set_mask(0);
    ldap_trace_set_timestamps_for_testing(1);
    while (ld_->ld_requests != nullptr) free_request(ld_.get(), ld_->ld_requests);
  }

  // Links a zeroed request in as the newest of its level, either the session's top list or the
  // parent's children. Siblings therefore have to be created oldest first, and a parent before its
  // children. The session's list owns the result; TearDown releases it through free_request.
  LDAPRequest* Request(int msgid, int state, LDAPRequest* parent) {
    auto* lr = static_cast<LDAPRequest*>(calloc(1, sizeof(LDAPRequest)));
    lr->rq_msgid = msgid;
    lr->rq_state = state;
    LDAPRequest** head = &ld_->ld_requests;
    if (parent != nullptr) {
      lr->rq_parent = parent;
      // Copying the parent's value carries the top request's id down any depth: 6 under 4 under 1
      // gets 1.
      lr->rq_origid = parent->rq_origid;
      lr->rq_hops = parent->rq_hops + 1;
      // The dump prints this count twice: as "outstanding referrals" of the parent and as "parent
      // count" of each child. With 4 and 5 below it, request 1 shows 2 and both children show
      // parent count 2.
      ++parent->rq_pending_children;
      head = &parent->rq_child;
    } else {
      lr->rq_origid = msgid;
    }
    lr->rq_older = *head;
    // The list is linked both ways, so the former head must point back to the new one before the
    // head moves.
    if (*head != nullptr) (*head)->rq_newer = lr;
    *head = lr;
    return lr;
  }

  Handle ld_;
};

TEST_F(EngineDumpTest, EmptySessionDumpsEmptyListsAndNoConnection) {
  quarn::test::TraceCapture capture;
  ldap_trace_set_mask(0xFFFFFFFFu);
  dump_connections(ld_.get(), ld_->ld_conns, 1);
  dump_requests_and_responses(ld_.get());
  EXPECT_EQ(Lines(capture.Text()),
            "** Connections:\n"
            "** Outstanding Requests:\n"
            "   Empty\n"
            "** Response Queue:\n"
            "   Empty\n");
}

TEST_F(EngineDumpTest, RequestsInWalkOrderAndChainedResponses) {
  // Top level (newest first): 3, then 1; 1 has the children 5 (newest) and
  // 4, and 4 has the child 6.  Walk: a request, its children newest first
  // and depth first, then its older siblings: 3 1 5 4 6.
  LDAPRequest* r1 = Request(1, LDAP_REQST_INPROGRESS | LDAP_REQST_CHASINGREFS, nullptr);
  LDAPRequest* c4 = Request(4, LDAP_REQST_INPROGRESS | LDAP_REQST_RESULTRECEIVED, r1);
  Request(6, LDAP_REQST_INPROGRESS | LDAP_REQST_AUTOMATICBIND, c4);
  Request(5, LDAP_REQST_NOTCONNECTED | LDAP_REQST_WRITING, r1);
  Request(3, 0, nullptr);
  // The lookup has to descend into children: 6 sits two levels below the top list.
  for (int id : {1, 3, 4, 5, 6}) {
    LDAPRequest* found = find_request(ld_.get(), id);
    ASSERT_NE(found, nullptr) << id;
    EXPECT_EQ(found->rq_msgid, id);
  }
  EXPECT_EQ(find_request(ld_.get(), 2), nullptr);

  // Queue: the chain of 7 (an entry, then its result), then a bind result.
  auto message = [](int id, int type) {
    auto* m = static_cast<LDAPMessage*>(calloc(1, sizeof(LDAPMessage)));
    m->msg_id = id;
    m->msg_type = type;
    // A message on its own is the tail of its own chain.
    m->msg_last = m;
    return m;
  };
  LDAPMessage* head = message(7, LDAP_RES_SEARCH_ENTRY);
  head->msg_chain = message(7, LDAP_RES_SEARCH_RESULT);
  // Appending by hand means moving the tail too. msg_chain joins messages of one response, whereas
  // msg_next leads to the next response in the queue.
  head->msg_last = head->msg_chain;
  head->msg_next = message(8, LDAP_RES_BIND);
  ld_->ld_responses = head;

  quarn::test::TraceCapture capture;
  ldap_trace_set_mask(0xFFFFFFFFu);
  dump_requests_and_responses(ld_.get());
  ldap_trace_set_mask(0);
  std::string text = Lines(capture.Text());

  // The queue is detached first so that the handle does not keep pointers to freed messages.
  // Message 8 goes before the head because its link is read from the head; freeing the head takes
  // its chained result along.
  ld_->ld_responses = nullptr;
  ldap_msgfree(head->msg_next);
  ldap_msgfree(head);

  // Each status name fills 14 columns, which explains the trailing blanks; request 3 has no state
  // bits and shows none.
  EXPECT_EQ(text,
            "** Outstanding Requests:\n"
            " * msgid 3,  origid 3, status: \n"
            "   outstanding referrals 0, parent count 0\n"
            " * msgid 1,  origid 1, status: InProgress    ChasingRefs   \n"
            "   outstanding referrals 2, parent count 0\n"
            " * msgid 5,  origid 1, status: NotConnected  Writing       \n"
            "   outstanding referrals 0, parent count 2\n"
            " * msgid 4,  origid 1, status: InProgress    ResultReceived\n"
            "   outstanding referrals 1, parent count 2\n"
            " * msgid 6,  origid 1, status: InProgress    AutomaticBind \n"
            "   outstanding referrals 0, parent count 1\n"
            "** Response Queue:\n"
            " * msgid 7,  type 100 (0x64)\n"
            "   chained responses:\n"
            "  * msgid 7,  type 101 (0x65)\n"
            " * msgid 8,  type 97 (0x61)\n");
}

TEST_F(EngineDumpTest, ConnectionsNameHostPortDefaultAndStatus) {
  LDAPConn def = {};
  LDAPServer def_server = {const_cast<char*>("ldap.example"), 389, nullptr};
  // Sharing the session's stream is what earns this connection the "(default)" mark. Both records
  // live on the stack and are never linked into the handle, so its cleanup does not touch them.
  def.cn_stream = ld_->ld_stream;
  def.cn_refcount = 2;
  def.cn_state = LDAP_CONNST_CONNECTED;
  def.cn_server = &def_server;
  LDAPConn other = {};
  other.cn_refcount = 1;
  other.cn_state = LDAP_CONNST_CONNECTING;
  def.cn_next = &other;

  quarn::test::TraceCapture capture;
  ldap_trace_set_mask(0xFFFFFFFFu);
  dump_connections(ld_.get(), &def, 1);
  // With 0 as the last argument the heading is singular. This record has no server, which must
  // print as "(null)" and port 0 instead of being dereferenced.
  dump_connections(ld_.get(), &other, 0);
  ldap_trace_set_mask(0);
  // The time is a calendar line of its own; only its place is checked.
  std::string text = std::regex_replace(Lines(capture.Text()),
                                        std::regex("  last used: [^\n]*\n\n?"), "  last used: T\n");
  EXPECT_EQ(text,
            "** Connections:\n"
            "* host: ldap.example  port: 389  (default)\n"
            "  refcnt: 2  status: Connected\n"
            "  last used: T\n"
            "* host: (null)  port: 0\n"
            "  refcnt: 1  status: Connecting\n"
            "  last used: T\n"
            "** Connection:\n"
            "* host: (null)  port: 0\n"
            "  refcnt: 1  status: Connecting\n"
            "  last used: T\n");
}

}  // namespace
