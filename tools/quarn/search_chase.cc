/*
 * Runs one search to its end and, on request, repeats it on the servers that its references and
 * referrals name. StreamSearch sends the request, passes entries, references and silences to the
 * sink, and records the outcome in a SearchEnd. The chaser reads the URLs from that record, opens
 * a session for each, and calls StreamSearch again with the same sink, so that referred entries
 * come out like the first ones. References found on the way join a queue, and a set of searches
 * already made stops loops.
 */
#include "tools/quarn/search_chase.h"

#include <string.h>
#include <strings.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "tools/quarn/errors.h"

namespace quarn::tool {
namespace {

constexpr char kPagedResultsOid[] = "1.2.840.113556.1.4.319";
constexpr char kPersistentSearchOid[] = "2.16.840.1.113730.3.4.3";

// How long one wait for a response lasts before the sink hears that the
// server is silent.
constexpr int kWaitSliceMs = 250;

// The diagnostic text the library keeps for the session, or an empty string when there is none.
// The library hands out a copy, which is freed here.
std::string ServerText(LDAP* ld) {
  char* s = nullptr;
  std::string text;
  if (ld != nullptr && ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &s) == LDAP_SUCCESS &&
      s != nullptr) {
    text = s;
    ldap_memfree(s);
  }
  return text;
}

// The parts of an LDAP URL after its host: whether it gives a scope and a
// filter of its own (the parser fills in defaults), and where the server
// part ends.
struct UrlShape {
  std::string server;  // "ldap://host:port"
  bool has_scope = false;
  bool has_filter = false;
};

UrlShape ShapeOf(const std::string& url) {
  UrlShape shape;
  std::size_t scheme_end = url.find("://");
  // The search starts after "://", whose own slashes would otherwise be taken for the start of the
  // path.
  std::size_t path =
      scheme_end == std::string::npos ? std::string::npos : url.find('/', scheme_end + 3);
  shape.server = url.substr(0, path);
  if (path == std::string::npos) return shape;
  std::vector<std::string> parts;
  std::size_t at = path + 1;
  for (;;) {
    std::size_t q = url.find('?', at);
    parts.push_back(url.substr(at, q == std::string::npos ? std::string::npos : q - at));
    if (q == std::string::npos) break;
    at = q + 1;
  }
  shape.has_scope = parts.size() > 2 && !parts[2].empty();
  shape.has_filter = parts.size() > 3 && !parts[3].empty();
  return shape;
}

}  // namespace

void SearchSink::Say(const std::string& line) { std::cerr << line << "\n"; }

int StreamSearch(LDAP* ld, const SearchRequest& request, SearchSink& sink, SearchEnd* end) {
  std::vector<char*> attrs;
  // A copy, because the library wants writable char pointers. attrs points into these strings, so
  // names must not change or go away before the request is sent.
  std::vector<std::string> names = request.attrs;
  for (std::string& a : names) attrs.push_back(a.data());
  attrs.push_back(nullptr);
  std::vector<LDAPControl*> controls = request.controls;
  // The library finds the end of the array by this null, so a size of 1 below means that there are
  // no controls.
  controls.push_back(nullptr);
  struct timeval limit = {request.timelimit, 0};
  int msgid = -1;
  int rc = ldap_search_ext(ld, request.base.c_str(), request.scope, request.filter.c_str(),
                           names.empty() ? nullptr : attrs.data(), request.attrs_only ? 1 : 0,
                           controls.size() > 1 ? controls.data() : nullptr, nullptr,
                           request.timelimit > 0 ? &limit : nullptr, request.sizelimit, &msgid);
  end->msgid = msgid;
  if (rc != LDAP_SUCCESS) return end->rc = rc;
  using Clock = std::chrono::steady_clock;
  // Moved forward by each response, so the limit counts silence and not the whole search. With
  // wait_seconds 30, an entry at 29 s allows silence until 59 s.
  Clock::time_point last = Clock::now();
  for (;;) {
    LDAPMessage* m = nullptr;
    // Short waits, so that the sink can show a silent server; the command's
    // time-out bounds the silence, however long the server streamed before.
    struct timeval wait = {0, kWaitSliceMs * 1000};
    int type = ldap_result(ld, msgid, LDAP_MSG_ONE, &wait, &m);
    MessagePtr msg(m);
    if (type == 0) {
      if (request.wait_seconds > 0 &&
          Clock::now() - last >= std::chrono::seconds(request.wait_seconds)) {
        // Tells the server and the library to drop the operation; responses still on their way
        // would otherwise pile up in the session.
        ldap_abandon_ext(ld, msgid, nullptr, nullptr);
        return end->rc = LDAP_TIMEOUT;
      }
      sink.OnWait();
      continue;
    }
    if (type < 0) {
      int err = ldap_get_errno(ld);
      // An errno of 0 would read as success to the caller, so it is replaced by a local error.
      return end->rc = err != 0 ? err : LDAP_LOCAL_ERROR;
    }
    last = Clock::now();
    if (type == LDAP_RES_SEARCH_ENTRY) {
      // The sink's code is returned unchanged, including -1, with its reason already in
      // end->failure.
      if (int stop = sink.OnEntry(ld, msg.get(), &end->failure); stop != LDAP_SUCCESS) {
        ldap_abandon_ext(ld, msgid, nullptr, nullptr);
        return end->rc = stop;
      }
      continue;
    }
    if (type == LDAP_RES_SEARCH_REFERENCE) {
      end->references.push_back(sink.OnReference(ld, msg.get()));
      continue;
    }
    // Other messages, such as intermediate responses, are passed over, but they did restart the
    // silence clock above.
    if (type != LDAP_RES_SEARCH_RESULT) continue;
    char* matched = nullptr;
    char* text = nullptr;
    char** referrals = nullptr;
    LDAPControl** response = nullptr;
    // The last argument 0 leaves the message to msg, which frees it; 1 would free it twice.
    rc = ldap_parse_result(ld, msg.get(), &end->code, &matched, &text, &referrals, &response, 0);
    // The owners take the pointers before rc is looked at, so that a failed parse frees whatever
    // was set.
    LdapString matched_owner(matched), text_owner(text);
    ValuesPtr referrals_owner(referrals);
    end->controls.reset(response);
    if (rc != LDAP_SUCCESS) return end->rc = rc;
    end->matched = matched != nullptr ? matched : "";
    end->text = text != nullptr ? text : "";
    for (char** r = referrals; r != nullptr && *r != nullptr; ++r) end->referrals.emplace_back(*r);
    // Success here says only that a result arrived. What the server answered is in end->code,
    // which callers have to test too.
    return end->rc = LDAP_SUCCESS;
  }
}

void ReferralChaser::Queue(const SearchEnd& end, int hops) {
  for (const std::vector<std::string>& urls : end.references) {
    // A reference without URLs is dropped, because FollowReferences reads the first URL of each
    // pending one.
    if (!urls.empty()) pending_.push_back({urls, hops});
  }
}

void ReferralChaser::FollowReferences(const SearchEnd& end, std::vector<std::string>* unfollowed) {
  Queue(end, 1);
  // In the order received; what a referred server refers to comes after.
  for (std::size_t next = 0; next < pending_.size(); ++next) {
    // A copy and not a reference: Queue appends to pending_ inside this loop, which may move its
    // elements. The loop uses an index for the same reason.
    Pending p = pending_[next];
    std::vector<std::pair<std::string, std::string>> reasons;  // URL, why
    bool followed = false;
    for (const std::string& url : p.urls) {
      SearchEnd found;
      std::string why;
      // With kMaxHops 10, a reference at hop 10 is still searched; those it returns are queued at
      // 11 and end here with a reason.
      if (p.hops > kMaxHops) {
        why = "more than " + std::to_string(kMaxHops) + " referral hops";
      } else if (Search(url, true, &found, &why) == LDAP_SUCCESS) {
        followed = true;
        Queue(found, p.hops + 1);
        // The URLs of one reference are alternatives for the same data, so the first that works is
        // enough. Reasons collected for earlier ones are then not reported.
        break;
      }
      reasons.emplace_back(url, why);
    }
    if (followed) continue;
    unfollowed->push_back(p.urls.front());
    std::string head = "quarn: search reference " + p.urls.front() + " not followed: ";
    if (reasons.size() == 1) {
      sink_.Say(head + reasons.front().second);
    } else {
      sink_.Say(head + "none of its URLs could be");
      for (const auto& [url, why] : reasons) sink_.Say("quarn:   " + url + ": " + why);
    }
  }
  pending_.clear();
}

bool ReferralChaser::FollowReferral(SearchEnd* end) {
  std::vector<std::string> reasons;
  for (const std::string& url : end->referrals) {
    SearchEnd found;
    std::string why;
    if (Search(url, false, &found, &why) == LDAP_SUCCESS) {
      // The referred search had a message id of its own on another session; the one the caller
      // started with is kept.
      found.msgid = end->msgid;
      *end = std::move(found);
      Queue(*end, 2);
      return true;
    }
    sink_.Say("quarn: referral " + url + " not followed: " + why);
  }
  return false;
}

// Makes the checks that need no connection first, then connects, secures the session and searches.
// *why is set on each path that returns a code other than success.
int ReferralChaser::Search(const std::string& url, bool continuation, SearchEnd* end,
                           std::string* why) {
  LDAPURLDesc* lud = nullptr;
  if (ldap_url_parse(url.c_str(), &lud) != 0) {
    *why = "it is no LDAP URL";
    return LDAP_PARAM_ERROR;
  }
  UrlDescPtr owner(lud);
  // An ldapi URL names a local socket, so it needs no host, and StartTLS is not asked for below.
  bool local = strcasecmp(lud->lud_scheme, "ldapi") == 0;
  if (!local && (lud->lud_host == nullptr || lud->lud_host[0] == '\0')) {
    *why = "it names no server";
    return LDAP_PARAM_ERROR;
  }
  UrlShape shape = ShapeOf(url);
  // Starts from the original request; the URL replaces only the base, scope and filter it gives.
  // Attributes and limits stay as they were.
  SearchRequest request = request_;
  if (lud->lud_dn != nullptr) request.base = lud->lud_dn;
  // RFC 4511 section 4.5.3: a reference from a one-level search names
  // entries to be searched by themselves.
  if (shape.has_scope) {
    request.scope = lud->lud_scope;
  } else if (continuation && request.scope == LDAP_SCOPE_ONELEVEL) {
    request.scope = LDAP_SCOPE_BASE;
  }
  if (shape.has_filter) request.filter = lud->lud_filter;
  // A page cookie belongs to the server that gave it; a persistent search
  // stays with the server it was asked of, and a referred search ends.
  request.controls.erase(std::remove_if(request.controls.begin(), request.controls.end(),
                                        [](LDAPControl* c) {
                                          return strcmp(c->ldctl_oid, kPagedResultsOid) == 0 ||
                                                 strcmp(c->ldctl_oid, kPersistentSearchOid) == 0;
                                        }),
                         request.controls.end());
  request.wait_seconds = inv_.timeout;
  std::string key = shape.server + "|" + request.base + "|" + std::to_string(request.scope) + "|" +
                    request.filter;
  if (!searched_.insert(key).second) {
    *why = "it leads back to a search already made (a referral loop)";
    return LDAP_CLIENT_LOOP;
  }

  LDAP* raw = nullptr;
  int rc;
  bool secure = strcasecmp(lud->lud_scheme, "ldaps") == 0;
  if (secure) {
    int reason = 0;
    rc = ldap_ssl_client_init(inv_.keydb.empty() ? nullptr : inv_.keydb.c_str(), nullptr, 0,
                              &reason);
    // The set-up is done once for the process, so a later ldaps URL finds it made, which counts as
    // success.
    if (rc != LDAP_SUCCESS && rc != LDAP_SSL_ALREADY_INITIALIZED) {
      *why = "TLS cannot be set up (" + DescribeFailure(rc) + ")";
      return rc;
    }
    std::string host = lud->lud_host;
    // A colon in the host means an IPv6 address, which needs brackets to set it apart from the
    // port: "::1" and 636 become "[::1]:636".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    raw = ldap_ssl_session_init((host + ":" + std::to_string(lud->lud_port)).c_str(), LDAPS_PORT,
                                nullptr);
    rc = raw != nullptr ? LDAP_SUCCESS : LDAP_SSL_INITIALIZE_FAILED;
  } else {
    rc = ldap_initialize(&raw, shape.server.c_str());
  }
  if (rc != LDAP_SUCCESS) {
    *why = DescribeFailure(rc);
    return rc;
  }
  // Closes the session on each return from here on; raw is only borrowed below.
  SessionPtr session(raw);
  int version = inv_.selector == 1 ? LDAP_VERSION3 : LDAP_VERSION2;
  ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
  if (inv_.timeout > 0) {
    const void* arg = version == LDAP_VERSION3
                          ? static_cast<const void*>(&inv_.timeout)
                          : reinterpret_cast<const void*>(static_cast<intptr_t>(inv_.timeout));
    ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, arg);
    ldap_set_option(raw, LDAP_OPT_TIMEOUT, arg);
  }
  // The library must not follow referrals by itself, or the loop check, the hop limit and the
  // reasons given here would be bypassed.
  ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  // A search that asked for StartTLS goes to no referred server in the
  // clear.
  if (inv_.starttls && !secure && !local) {
    rc = ldap_start_tls_s_np(raw, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      *why = "StartTLS failed (" + DescribeFailure(rc, ServerText(raw)) + ")";
      return rc;
    }
  }
  // Version 2 wants a bind first; version 3 searches without one.
  if (version == LDAP_VERSION2) {
    // Null name and password make the bind anonymous.
    rc = ldap_simple_bind_s(raw, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      *why = "the anonymous bind failed: " + DescribeFailure(rc, ServerText(raw));
      return rc;
    }
  }
  rc = StreamSearch(raw, request, sink_, end);
  if (rc != LDAP_SUCCESS) {
    *why = end->failure.empty() ? DescribeFailure(rc, ServerText(raw)) : end->failure;
    return rc;
  }
  // Any other code counts as not followed, also when this server answers with a referral of its
  // own. Entries it sent before that have already gone to the sink.
  if (end->code != LDAP_SUCCESS) {
    *why = "the referred server answered " + DescribeFailure(end->code, end->text);
    return end->code;
  }
  return LDAP_SUCCESS;
}

}  // namespace quarn::tool
