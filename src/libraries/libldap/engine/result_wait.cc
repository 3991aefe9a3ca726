// Waiting for results: the wait loop of ldap_result and the synchronous
// calls, and the reader.  One thread at a time reads the sockets of a
// session (ld_resultmutex), filling each connection's read buffer without
// the main lock and dispatching every whole message with it; the others
// look in the queue and sleep until the reader signals.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/referral.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/session/ldap-int.h"

// ---- Waiting -----------------------------------------------------------------------

namespace {

// A wait4msg deadline on the monotonic clock.
struct Deadline {
  bool infinite = true;
  struct timespec at = {0, 0};

  // Milliseconds left for poll (rounded up; -1: no limit; 0: none left).
  int PollMillis() const {
    if (infinite) return -1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left_us = (static_cast<long long>(at.tv_sec) - now.tv_sec) * 1000000LL +
                        (at.tv_nsec - now.tv_nsec) / 1000;
    if (left_us <= 0) return 0;
    long long ms = (left_us + 999) / 1000;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
  }
  bool Passed() const { return !infinite && PollMillis() == 0; }
  long SecondsLeft() const {
    int ms = PollMillis();
    return ms < 0 ? 0 : ms / 1000;
  }
};

// Waits, without any session lock, until the reading thread signals
// (generation moves on from `seen`) or the deadline passes.
void wait_for_reader(struct ldap_selectinfo* si, unsigned long seen, const Deadline& deadline) {
  ldap_mutex_enter(&si->si_mu);
  ++si->si_waiters;
  while (si->si_generation == seen) {
    if (deadline.infinite) {
      pthread_cond_wait(&si->si_cv, &si->si_mu);
    } else if (pthread_cond_timedwait(&si->si_cv, &si->si_mu, &deadline.at) == ETIMEDOUT) {
      break;
    }
  }
  --si->si_waiters;
  ldap_mutex_leave(&si->si_mu);
}

unsigned long reader_generation(struct ldap_selectinfo* si) {
  ldap_mutex_enter(&si->si_mu);
  unsigned long g = si->si_generation;
  ldap_mutex_leave(&si->si_mu);
  return g;
}

// The deadline of a wait4msg with `timeout` (null: none), traced.
Deadline start_deadline(const struct timeval* timeout) {
  Deadline deadline;
  if (timeout == nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "wait4msg (infinite timeout)\n");
    return deadline;
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "wait4msg (timeout %ld sec, %ld usec)\n",
             static_cast<long>(timeout->tv_sec), static_cast<long>(timeout->tv_usec));
  deadline.infinite = false;
  clock_gettime(CLOCK_MONOTONIC, &deadline.at);
  deadline.at.tv_sec += timeout->tv_sec;
  deadline.at.tv_nsec += static_cast<long>(timeout->tv_usec) * 1000;
  while (deadline.at.tv_nsec >= 1000000000L) {
    deadline.at.tv_nsec -= 1000000000L;
    ++deadline.at.tv_sec;
  }
  return deadline;
}

// A connection the reader takes messages from.
bool readable(const LDAPConn* lc) {
  return lc->cn_state == LDAP_CONNST_CONNECTED && lc->cn_stream != nullptr &&
         ber_stream_socket(lc->cn_stream) >= 0;
}

bool still_listed(LDAP* ld, const LDAPConn* lc) REQUIRES(ld->ld_mutex) {
  for (LDAPConn* c = ld->ld_conns; c != nullptr; c = c->cn_next) {
    if (c == lc) return true;
  }
  return false;
}

// Dispatches the whole messages the connections have received, until one
// is for the caller, a piece left an action for the loop (which runs before
// any further message is taken), or none is left (kEmpty).
ReadResult dispatch_received(LDAP* ld, const struct ldap_waiter& w) REQUIRES(ld->ld_mutex) {
  LDAPConn* lc = ld->ld_conns;
  while (lc != nullptr) {
    if (ld->ld_actions != nullptr) return {ReadOutcome::kNothing, 0};
    if (!readable(lc)) {
      lc = lc->cn_next;
      continue;
    }
    ReadResult r = read1msg(ld, w, lc);
    if (r.outcome == ReadOutcome::kEmpty) {
      lc = lc->cn_next;
      continue;
    }
    if (r.outcome != ReadOutcome::kNothing) return r;
    // The message may have freed connections (a finished referral).
    if (!still_listed(ld, lc)) lc = ld->ld_conns;
  }
  if (ld->ld_actions != nullptr) return {ReadOutcome::kNothing, 0};
  return {ReadOutcome::kEmpty, 0};
}

// One connection the reader polls and fills.
struct Polled {
  LDAPConn* lc;
  Stream* sb;
  bool secure;
  long filled;  // what ber_stream_fill returned (plain connections)
  int err;      // its errno
};

// What the reader hands the fill that runs without ld_mutex.
struct FillWork {
  struct ldap_selectinfo* si;
  Polled* polled;
  struct pollfd* fds;
  size_t n;
  size_t read_size;
};

// Bits of a poll result that mean the connection is gone: an error, or a
// hang-up with nothing left to read (a hang-up with data still to read is
// read first: the data, often a notice of disconnection, then the end).
bool broken(short revents) {
  return (revents & (POLLERR | POLLNVAL)) != 0 || ((revents & POLLHUP) && !(revents & POLLIN));
}

// Without ld_mutex: one read of each plain connection that has input.  The
// streams are the reader's alone here (ld_resultmutex), and kept alive by
// the reader's references, unless a teardown began (si_closing).
void fill_plain(void* context) {
  auto* work = static_cast<FillWork*>(context);
  ldap_mutex_enter(&work->si->si_mu);
  bool closing = work->si->si_closing;
  if (!closing) work->si->si_filling = true;
  ldap_mutex_leave(&work->si->si_mu);
  if (closing) return;
  for (size_t i = 0; i < work->n; ++i) {
    Polled& p = work->polled[i];
    if (p.secure || !(work->fds[i].revents & (POLLIN | POLLHUP))) continue;
    errno = 0;
    p.filled = ber_stream_fill(p.sb, work->read_size);
    p.err = errno;
  }
  ldap_mutex_enter(&work->si->si_mu);
  work->si->si_filling = false;
  pthread_cond_broadcast(&work->si->si_cv);
  ldap_mutex_leave(&work->si->si_mu);
}

// Outcome of the reader's turn that the loop reads: kEmpty means wait on.
struct Turn {
  ReadResult read;
  bool timed_out;
};

// The reader's turn, with ld_resultmutex held: the messages already
// received first; then one wait on the session's sockets, one read of each
// that has input (plain sockets without ld_mutex, secure ones with it, as
// the secure-socket library wants) and the dispatch of every whole message
// that came.
Turn read_as_reader(LDAP* ld, struct ldap_selectinfo* si, const struct ldap_waiter& w,
                    const Deadline& deadline) REQUIRES(ld->ld_mutex, ld->ld_resultmutex) {
  ReadResult r = dispatch_received(ld, w);
  if (r.outcome != ReadOutcome::kEmpty) return {r, false};

  ldap_int_vector<struct pollfd> fds;
  ldap_int_vector<Polled> polled;
  bool decrypted = false;
  try {
    for (LDAPConn* lc = ld->ld_conns; lc != nullptr; lc = lc->cn_next) {
      if (!readable(lc)) continue;
      int sd = ber_stream_socket(lc->cn_stream);
      int interest = select_interest(si, sd);
      if (!(interest & (LDAP_SEL_READ | LDAP_SEL_EXCEPT))) continue;
      short ev = (interest & LDAP_SEL_READ) ? POLLIN : 0;
      bool secure = ber_stream_secure_connection(lc->cn_stream) != nullptr;
      if (secure && ber_stream_has_decrypted(lc->cn_stream)) decrypted = true;
      fds.push_back({sd, ev, 0});
      polled.push_back({lc, lc->cn_stream, secure, 0, 0});
    }
  } catch (const std::bad_alloc&) {
    ld->ld_errno = LDAP_NO_MEMORY;
    return {{ReadOutcome::kFailed, 0}, false};
  }
  if (fds.empty() && deadline.infinite) {
    // Nothing to wait on and no end to the wait: no connection can serve
    // it, so report the server as gone instead of sleeping for ever.
    LDAP_TRACE(LDAP_TRC_FLOW, "do_ldap_select returned -1: errno %d\n", ENOTCONN);
    ld->ld_errno = LDAP_SERVER_DOWN;
    return {{ReadOutcome::kFailed, 0}, false};
  }
  // The connections outlive the wait even when their requests are
  // abandoned meanwhile.
  for (Polled& p : polled) pin_for_reader(p.lc);
  FillWork work{
      si, polled.data(), fds.data(), fds.size(),
      static_cast<size_t>(ld->ld_read_size > 0 ? ld->ld_read_size : LDAP_DEFAULT_READ_SIZE)};
  int count = 0;
  int err = 0;
  LockState state =
      ldap_poll_unlocked(ld, fds.data(), fds.size(), decrypted ? 0 : deadline.PollMillis(), &count,
                         &err, fill_plain, &work);
  // Gone: the teardown freed the connections; nothing of them is touched.
  if (state == LockState::kGone) return {{ReadOutcome::kFailed, 0}, false};
  auto unpin_all = [&]() REQUIRES(ld->ld_mutex) {
    for (Polled& p : polled) unpin_for_reader(ld, p.lc);
  };
  if (state == LockState::kFailed) {
    unpin_all();
    return {{ReadOutcome::kFailed, 0}, false};
  }
  ReadResult out{ReadOutcome::kEmpty, 0};
  bool timed_out = false;
  for (size_t i = 0; i < fds.size() && count > 0; ++i) {
    if (broken(fds[i].revents) && readable(polled[i].lc)) {
      // An error or hang-up on the socket: the connection is lost.
      LDAP_TRACE(LDAP_TRC_ERROR, "wait4msg: error or hang-up on sd %d\n", fds[i].fd);
      // A TLS server that refused this client said why before it went away.
      int refused = ldap_secure_layer()->failure(ld, polled[i].sb);
      connection_lost(ld, polled[i].lc);
      ld->ld_errno = refused != 0 ? refused : LDAP_SERVER_DOWN;
      out = {ReadOutcome::kFailed, 0};
      break;
    }
  }
  if (out.outcome == ReadOutcome::kEmpty && count < 0) {
    LDAP_TRACE(LDAP_TRC_FLOW, "do_ldap_select returned -1: errno %d\n", err);
    if (err != EINTR) {
      ld->ld_errno = err == ENOMEM ? LDAP_NO_MEMORY : LDAP_SERVER_DOWN;
      out = {ReadOutcome::kFailed, 0};
    }
  } else if (out.outcome == ReadOutcome::kEmpty && count == 0 && !decrypted) {
    timed_out = true;
  }
  for (size_t i = 0; i < fds.size() && out.outcome == ReadOutcome::kEmpty && count > 0; ++i) {
    Polled& p = polled[i];
    if (!readable(p.lc)) continue;
    bool ready =
        (fds[i].revents & (POLLIN | POLLHUP)) != 0 || (p.secure && ber_stream_has_decrypted(p.sb));
    if (!ready) continue;
    if (p.secure) {
      errno = 0;
      p.filled = ber_stream_fill(p.sb, work.read_size);
      p.err = errno;
    }
    if (p.filled >= 0) continue;
    if (p.err == ENOMEM) {
      // Nothing was read: the bytes wait on the socket.
      ld->ld_errno = LDAP_NO_MEMORY;
    } else {
      lose_connection(ld, p.lc, LDAP_SERVER_DOWN, static_cast<unsigned long>(LBER_ERROR), p.err);
    }
    out = {ReadOutcome::kFailed, 0};
  }
  if (out.outcome == ReadOutcome::kEmpty) out = dispatch_received(ld, w);
  unpin_all();
  return {out, timed_out};
}

}  // namespace

// Only the holder of ld_resultmutex reads from the sockets and takes
// messages from the connections' buffers; the others look in the queue and
// otherwise sleep until the reader signals.  So no thread waits in poll for
// bytes that another thread has already taken off the socket.
// Not analysed: ld_resultmutex is taken with pthread_mutex_trylock.
int wait4msg(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result,
             const struct ldap_call* outer) {
  Deadline deadline = start_deadline(timeout);
  struct ldap_call call;
  if (outer != nullptr) {
    call.target = outer->target;
    call.sync_bind = outer->sync_bind;
  }
  call.has_deadline = !deadline.infinite;
  call.deadline = deadline.at;
  struct ldap_waiter w = {msgid, all, result};
  struct ldap_selectinfo* si = ld->ld_selectinfo;
  if (si == nullptr) {
    ld->ld_errno = LDAP_LOCAL_ERROR;
    return -1;
  }

  for (;;) {
    if (LDAP_TRACE_ON(LDAP_TRC_DUMP)) {
      dump_connections(ld, ld->ld_conns, 1);
      dump_requests_and_responses(ld);
    }
    // What read1msg left to do goes first: it continues a message taken
    // before any later one is.
    if (ld->ld_actions != nullptr) {
      ReadResult r = run_actions(ld, w, call);
      if (r.outcome == ReadOutcome::kDelivered) return r.type;
      if (r.outcome == ReadOutcome::kFailed) return -1;
    }
    int queued = check_queue(ld, msgid, all, result);
    if (queued != kNotQueued) return queued;

    unsigned long seen = reader_generation(si);
    int tr = 0;
    if (ldap_mutex_trylock(&ld->ld_resultmutex, &tr)) {
      Turn turn = read_as_reader(ld, si, w, deadline);
      bool gone = !ldap_valid_handle(ld);
      bool unlocked = ldap_mutex_unlock(&ld->ld_resultmutex) == 0;
      notify_select_waiters(si);
      if (gone) return -1;
      if (!unlocked) {
        LDAP_TRACE(LDAP_TRC_FLOW, "Could not unlock ld_resultmutex\n");
        ld->ld_errno = LDAP_LOCAL_ERROR;
        return -1;
      }
      if (turn.read.outcome == ReadOutcome::kDelivered) return turn.read.type;
      if (turn.read.outcome == ReadOutcome::kFailed) return -1;
      if (turn.timed_out) {
        ld->ld_errno = LDAP_TIMEOUT;
        return 0;
      }
    } else if (tr == EBUSY) {
      // Another thread reads for everybody: sleep until it queues something
      // or lets go, then look in the queue.
      ldap_unlock_for_wait(ld);
      wait_for_reader(si, seen, deadline);
      // The caller's frame unlocks ld_mutex on the way out: it is held again
      // on every path.
      if (ldap_retake_lock(ld) != LockState::kHeld) {
        LDAP_TRACE(LDAP_TRC_FLOW, "Could not lock ld global lock\n");
        return -1;
      }
    } else {
      LDAP_TRACE(LDAP_TRC_FLOW, "Could not lock ld_resultmutex\n");
      ld->ld_errno = LDAP_LOCAL_ERROR;
      return -1;
    }
    if (deadline.Passed()) {
      ld->ld_errno = LDAP_TIMEOUT;
      return 0;
    }
    if (timeout != nullptr && tr != EBUSY) {
      LDAP_TRACE(LDAP_TRC_FLOW, "wait4msg:  %ld secs to go\n", deadline.SecondsLeft());
    }
  }
}

int wait4msg_sync(LDAP* ld, int msgid, int all, LDAPMessage** result, const struct ldap_call* outer)
    REQUIRES(ld->ld_mutex) {
  struct timeval limit = {ld->ld_timeout, 0};
  int rc = wait4msg(ld, msgid, all, ld->ld_timeout > 0 ? &limit : nullptr, result, outer);
  if (rc != 0) return rc;
  LDAP_TRACE(LDAP_TRC_ERROR, "Error - request %d: no result within %d seconds, abandoned\n", msgid,
             ld->ld_timeout);
  (void)do_abandon(ld, msgid, msgid, nullptr, nullptr);
  ld->ld_errno = LDAP_TIMEOUT;
  return -1;
}

int ldap_result_direct(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result,
                       const struct ldap_call* outer) {
  *result = nullptr;
  int rc = check_queue(ld, msgid, all, result);
  if (rc != kNotQueued) return rc;
  return wait4msg(ld, msgid, all, timeout, result, outer);
}

// ---- Public functions ------------------------------------------------------

LDAP_API int ldap_result(LDAP* ld, int msgid, int all, struct timeval* timeout,
                         LDAPMessage** result) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_result\n");
  return ldap_locked<int>(ld, -1, -1, [&]() REQUIRES(ld->ld_mutex) -> int {
    if (result == nullptr) {
      ld->ld_errno = LDAP_PARAM_ERROR;
      return -1;
    }
    try {
      return ldap_result_direct(ld, msgid, all, timeout, result);
    } catch (const std::bad_alloc&) {
      ld->ld_errno = LDAP_NO_MEMORY;
      return -1;
    }
  });
}
