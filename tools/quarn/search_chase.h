// One search streamed from a session (each response handed on as it
// arrives), and the following of search references and referrals that
// `quarn search -C` does itself, so that it knows why one could not be
// followed.
#ifndef QUARN_TOOLS_QUARN_SEARCH_CHASE_H
#define QUARN_TOOLS_QUARN_SEARCH_CHASE_H

#include <ldap.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/quarn/command.h"
#include "tools/quarn/ldap_owners.h"

namespace quarn::tool {

// A search as it is sent; the controls are borrowed.
struct SearchRequest {
  std::string base;
  int scope = LDAP_SCOPE_SUBTREE;
  std::string filter;
  std::vector<std::string> attrs;  // empty: all
  bool attrs_only = false;
  std::vector<LDAPControl*> controls;
  int sizelimit = 0;
  int timelimit = 0;     // asked of the server; 0: none
  int wait_seconds = 0;  // the longest silence of the server; 0: no limit
};

// How one search ended.
struct SearchEnd {
  // LDAP_SUCCESS when the result arrived (its code is `code`); otherwise
  // why the search stopped before it (time-out, connection lost, an entry
  // that cannot be decoded, a value file), `failure` saying so when the
  // code's text does not.
  int rc = LDAP_SUCCESS;
  std::string failure;
  int msgid = -1;
  int code = LDAP_SUCCESS;
  std::string matched;
  std::string text;
  std::vector<std::string> referrals;  // of a referral result
  ControlsPtr controls;
  // The URLs of each continuation reference received.
  std::vector<std::vector<std::string>> references;
};

// Receives the responses of a search as they arrive.
class SearchSink {
 public:
  virtual ~SearchSink() = default;
  // An entry: LDAP_SUCCESS, or the code that stops the search (-1 for a
  // failure of the command's own) with the reason in *why.
  virtual int OnEntry(LDAP* ld, LDAPMessage* e, std::string* why) = 0;
  // A continuation reference; returns its URLs.
  virtual std::vector<std::string> OnReference(LDAP* ld, LDAPMessage* ref) = 0;
  // Nothing arrived for a while.
  virtual void OnWait() {}
  // A line for standard error.
  virtual void Say(const std::string& line);
};

// Sends the search on `ld` and hands each response to `sink` until the
// result.  Returns end->rc.
int StreamSearch(LDAP* ld, const SearchRequest& request, SearchSink& sink, SearchEnd* end);

// Follows references and referrals for -C.  Each is searched on a session
// of its own: anonymously (the credentials of the search go to no server a
// directory names), over TLS when the reference says ldaps:// or the search
// used StartTLS, within the command's time-outs, at most kMaxHops deep and
// never twice.  The entries and references found are handed to the sink.
class ReferralChaser {
 public:
  static constexpr int kMaxHops = 10;

  ReferralChaser(const Invocation& inv, SearchRequest request, SearchSink& sink)
      : inv_(inv), request_(std::move(request)), sink_(sink) {}

  // Follows the continuation references of `end` (and those the referred
  // servers return).  A reference none of whose URLs can be followed is
  // named on standard error with the reason and its first URL added to
  // *unfollowed.
  void FollowReferences(const SearchEnd& end, std::vector<std::string>* unfollowed);
  // A referral result: searches the first of its URLs that can be
  // followed; true with that search's end in *end.  Otherwise each URL is
  // named on standard error with the reason and *end stays.
  bool FollowReferral(SearchEnd* end);

 private:
  struct Pending {
    std::vector<std::string> urls;
    int hops;
  };
  // One URL: 0 and the search's end, or the code with the reason.
  int Search(const std::string& url, bool continuation, SearchEnd* end, std::string* why);
  void Queue(const SearchEnd& end, int hops);

  const Invocation& inv_;
  SearchRequest request_;
  SearchSink& sink_;
  std::vector<Pending> pending_;
  std::set<std::string> searched_;
};

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_SEARCH_CHASE_H
