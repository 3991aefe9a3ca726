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

// Waits, without any session lock, until the reader wakes this thread
// (for its message, to read in its place, or for the teardown) or the
// deadline passes.  No wait when the reader let go since `seen`.
void wait_for_reader(struct ldap_selectinfo* si, unsigned long seen, const Deadline& deadline,
                     int msgid, int all) {
  struct ldap_wait_entry e;
  e.msgid = msgid;
  e.all = all;
  e.woken = 0;
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return;
  // Waits are measured against the monotonic clock, as wait4msg's deadline.
  (void)pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  bool made = pthread_cond_init(&e.cv, &attr) == 0;
  pthread_condattr_destroy(&attr);
  if (!made) return;
  ldap_mutex_enter(&si->si_mu);
  if (si->si_generation == seen) {
    e.next = si->si_waiting;
    si->si_waiting = &e;
    ++si->si_waiters;
    while (e.woken == 0) {
      if (deadline.infinite) {
        pthread_cond_wait(&e.cv, &si->si_mu);
      } else if (pthread_cond_timedwait(&e.cv, &si->si_mu, &deadline.at) == ETIMEDOUT) {
        break;
      }
    }
    for (ldap_wait_entry** pp = &si->si_waiting; *pp != nullptr; pp = &(*pp)->next) {
      if (*pp == &e) {
        *pp = e.next;
        break;
      }
    }
    --si->si_waiters;
  }
  ldap_mutex_leave(&si->si_mu);
  pthread_cond_destroy(&e.cv);
}

unsigned long reader_generation(struct ldap_selectinfo* si) {
  ldap_mutex_enter(&si->si_mu);
  unsigned long g = si->si_generation;
  ldap_mutex_leave(&si->si_mu);
  return g;
}

void reader_begins(struct ldap_selectinfo* si) {
  ldap_mutex_enter(&si->si_mu);
  si->si_reading = true;
  ldap_mutex_leave(&si->si_mu);
}

// Wakes one sleeping waiter to read, unless somebody reads or was woken to.
void wake_one_to_read(struct ldap_selectinfo* si) REQUIRES(si->si_mu) {
  if (si->si_reading) return;
  ldap_wait_entry* asleep = nullptr;
  for (ldap_wait_entry* e = si->si_waiting; e != nullptr; e = e->next) {
    if (e->woken == LDAP_WOKEN_TO_READ) return;
    if (e->woken == 0) asleep = e;  // the one that waits longest
  }
  if (asleep == nullptr) return;
  asleep->woken = LDAP_WOKEN_TO_READ;
  pthread_cond_signal(&asleep->cv);
}

// The reader lets go of ld_resultmutex: the waiters whose messages are
// queued are woken (actions left to run count for everybody), and, when it
// leaves the wait (`leaving`), one more to read for the others.
void reader_ends(LDAP* ld, struct ldap_selectinfo* si, bool leaving) REQUIRES(ld->ld_mutex) {
  ldap_mutex_enter(&si->si_mu);
  ++si->si_generation;
  si->si_reading = false;
  for (ldap_wait_entry* e = si->si_waiting; e != nullptr; e = e->next) {
    if (e->woken != 0 || !queue_ready(ld, e->msgid, e->all)) continue;
    e->woken = LDAP_WOKEN_FOR_MESSAGE;
    pthread_cond_signal(&e->cv);
  }
  if (leaving || ld->ld_actions != nullptr) wake_one_to_read(si);
  ldap_mutex_leave(&si->si_mu);
}

// Every way out of wait4msg: while others wait and nobody reads for them,
// one of them is woken to.
struct HandOver {
  struct ldap_selectinfo* si;
  ~HandOver() {
    ldap_mutex_enter(&si->si_mu);
    wake_one_to_read(si);
    ldap_mutex_leave(&si->si_mu);
  }
};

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
  bool batched;  // its low-water mark holds a run's batch back (see below)
  bool paced;    // its run is read paced: the wait does not watch its input
  long filled;   // what ber_stream_fill returned (plain connections)
  int err;       // its errno
};

// What the reader hands the fill that runs without ld_mutex.
struct FillWork {
  struct ldap_selectinfo* si;
  Polled* polled;
  struct pollfd* fds;
  size_t n;
  size_t read_size;
  const int* count;  // the poll's result: 0 when its limit ended it
};

// Bits of a poll result that mean the connection is gone: an error, or a
// hang-up with nothing left to read (a hang-up with data still to read is
// read first: the data, often a notice of disconnection, then the end).
bool broken(short revents) {
  return (revents & (POLLERR | POLLNVAL)) != 0 || ((revents & POLLHUP) && !(revents & POLLIN));
}

// Without ld_mutex: one read of each plain connection that has input, and
// of each batched one when the wait ended at its limit (what came stays
// below the low-water mark, which poll does not report).  The streams are
// the reader's alone here (ld_resultmutex), and kept alive by the reader's
// references, unless a teardown began (si_closing).
void fill_plain(void* context) {
  auto* work = static_cast<FillWork*>(context);
  ldap_mutex_enter(&work->si->si_mu);
  bool closing = work->si->si_closing;
  if (!closing) work->si->si_filling = true;
  ldap_mutex_leave(&work->si->si_mu);
  if (closing) return;
  bool limit_passed = work->count != nullptr && *work->count == 0;
  for (size_t i = 0; i < work->n; ++i) {
    Polled& p = work->polled[i];
    if (p.secure) continue;
    // A paced socket reports a hang-up without input (it was not asked
    // for): what came before the hang-up is read first, as on any socket.
    if (p.paced && (work->fds[i].revents & POLLHUP)) work->fds[i].revents |= POLLIN;
    if (!(work->fds[i].revents & (POLLIN | POLLHUP)) && !(p.batched && limit_passed) && !p.paced) {
      continue;
    }
    errno = 0;
    p.filled = ber_stream_fill(p.sb, work->read_size);
    p.err = errno;
  }
  ldap_mutex_enter(&work->si->si_mu);
  work->si->si_filling = false;
  pthread_cond_broadcast(&work->si->si_cv);
  ldap_mutex_leave(&work->si->si_mu);
}

// ---- Batched reading ----------------------------------------------------------------
//
// Each wait on a socket costs a sleep and a wake-up on both sides: the
// server pays for waking this thread on every segment it writes while the
// reader sleeps.  A reader faster than the server would otherwise wake for
// every few entries of a large search.  So the reader raises the socket's
// low-water mark (SO_RCVLOWAT) and poll reports it only once a batch has
// arrived:
// - for the rest of a message whose length the server announced (at most
//   kLowWaterMax at a time): the bytes are on their way;
// - during a long run of search entries and references: a batch of what
//   arrives in half the run's batch wait, which is at most kBatchWaitMaxNs
//   and at most a 64th of the run so far, and the wait is bounded by it,
//   after which what came is read all the same.  A run ends with any other
//   message, or when a bounded wait brought less than half a batch (the
//   server slowed down or the search ended): the delay this adds to the
//   last messages of a search stays below a 64th of the search's time.
//
// On a short path (loopback, where the receiving side's work for each
// segment is done by the sender) a batch alone still leaves the server
// paying for every write it makes: the window is open, each write leaves as
// its own segment and is received at once in the server's own context.
// Such a run is read *paced*: the receive window is clamped to
// kPacedWindow, and the batch wait does not watch the socket's input, so
// the window fills and closes while the reader sleeps, and the server's
// further writes only queue (cheaply, in large segments).  After the wait
// the reader reads on without waiting while each read brings at least half
// of what the first read after the wait brought: each read reopens the
// window, and the queued bytes are sent on in the reader's context; a
// smaller read means the queue is spent and the server writes into an open
// window again, so the reader waits again.  Reads that brought less than
// half a batch in all since the last wait end the run (the server slowed
// down), as any other message does; the clamp is then given back.  The
// added delay is the same as a batch's.  A path whose round trip times the
// run's rate exceeds a quarter of the window is batched as before: the
// clamp would slow it down.

constexpr int kLowWaterMax = 1 << 20;
constexpr long long kBatchAfterNs = 4000000LL;    // a run is batched after 4 ms
constexpr long long kBatchWaitMaxNs = 1000000LL;  // a batch waits at most 1 ms
constexpr int kBatchMin = 8 * 1024;
// A batch may be larger than the read buffer: the reads that follow a full
// one take the rest without a wait.
constexpr long long kBatchReadBuffers = 4;
constexpr int kPacedWindow = 128 * 1024;

long long monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Chooses the low-water mark of a plain connection before a wait and
// returns the batch wait in ns (0: not batched); a paced wait (then the
// mark is the system's own) is noted in `p`.
long long plan_low_water(Polled* p, size_t read_size, long long now) {
  LDAPConn* lc = p->lc;
  Stream* sb = p->sb;
  p->paced = false;
  size_t missing = ber_stream_missing(sb);
  if (missing > 0) {
    int mark =
        missing > static_cast<size_t>(kLowWaterMax) ? kLowWaterMax : static_cast<int>(missing);
    (void)connection_set_low_water(lc, mark);
    return 0;
  }
  long long run = lc->cn_run_start_ns != 0 ? now - lc->cn_run_start_ns : 0;
  if (run < kBatchAfterNs || lc->cn_run_bytes == 0) {
    (void)connection_set_low_water(lc, 0);
    return 0;
  }
  long long wait = run / 64 < kBatchWaitMaxNs ? run / 64 : kBatchWaitMaxNs;
  // Bytes per ns of the run so far, times half the wait.
  long double expect = static_cast<long double>(lc->cn_run_bytes) * (wait / 2) / run;
  long long batch = static_cast<long long>(expect);
  long long most = static_cast<long long>(read_size) * kBatchReadBuffers;
  if (batch > most) batch = most;
  if (batch < kBatchMin) {
    (void)connection_set_low_water(lc, 0);
    return 0;
  }
  if (!lc->cn_pace_decided) {
    lc->cn_pace_decided = true;
    lc->cn_paced =
        connection_begin_pacing(lc, kPacedWindow, static_cast<long double>(lc->cn_run_bytes) / run);
  }
  if (lc->cn_paced) {
    (void)connection_set_low_water(lc, 0);
    p->paced = true;
    lc->cn_pace_batch = batch;
    lc->cn_drain_bytes = 0;
    return wait;
  }
  // The mark moves only when the batch changed by a quarter or more: one
  // system call less per wait while the rate holds.
  long long now_mark = lc->cn_low_water;
  if (now_mark == 0 || batch < now_mark * 3 / 4 || batch > now_mark * 5 / 4) {
    if (!connection_set_low_water(lc, static_cast<int>(batch))) return 0;
  }
  return wait;
}

// A paced run's reads found the socket empty or its queue spent: it waits
// again, unless all they brought since its last wait was less than half a
// batch (the server slowed down or the search ended).
void end_drain(LDAPConn* lc) {
  if (!lc->cn_draining) return;
  lc->cn_draining = false;
  if (lc->cn_paced && lc->cn_drain_bytes < static_cast<unsigned long long>(lc->cn_pace_batch / 2)) {
    connection_end_run(lc);
  }
}

// After a wait: what a plain connection's read brought counts to its run;
// a bounded wait that brought less than half a batch ends the run.  In a
// paced run a read that brought enough lets the next read come first.
void account_fill(LDAPConn* lc, const Polled& p, bool limit_passed) {
  if (p.filled <= 0) {
    if (p.batched && limit_passed) connection_end_run(lc);
    return;
  }
  if (lc->cn_run_start_ns != 0) lc->cn_run_bytes += static_cast<unsigned long long>(p.filled);
  if (lc->cn_paced) {
    lc->cn_drain_bytes += static_cast<unsigned long long>(p.filled);
    if (p.paced) lc->cn_drain_step = p.filled;  // the read right after a paced wait
    if (p.paced || p.filled >= lc->cn_drain_step / 2) {
      lc->cn_draining = true;
    } else {
      end_drain(lc);
    }
    return;
  }
  if (p.batched && limit_passed && p.filled < lc->cn_low_water / 2) connection_end_run(lc);
}

// Outcome of the reader's turn that the loop reads: kEmpty means wait on.
struct Turn {
  ReadResult read;
  bool timed_out;
};

// The reader's turn, with ld_resultmutex held: the messages already
// received first; then one read of each connection whose last read filled
// its room (the socket likely holds more: a read that finds nothing costs
// less than a wait), else one wait on the session's sockets and one read of
// each that has input (plain sockets without ld_mutex, secure ones with
// it, as the secure-socket library wants); then the dispatch of every
// whole message that came.
Turn read_as_reader(LDAP* ld, struct ldap_selectinfo* si, const struct ldap_waiter& w,
                    const Deadline& deadline) REQUIRES(ld->ld_mutex, ld->ld_resultmutex) {
  ReadResult r = dispatch_received(ld, w);
  if (r.outcome != ReadOutcome::kEmpty) return {r, false};

  ldap_int_vector<struct pollfd> fds;
  ldap_int_vector<Polled> polled;
  bool decrypted = false;
  bool likely = false;
  try {
    for (LDAPConn* lc = ld->ld_conns; lc != nullptr; lc = lc->cn_next) {
      if (!readable(lc)) continue;
      int sd = ber_stream_socket(lc->cn_stream);
      int interest = select_interest(si, sd);
      if (!(interest & (LDAP_SEL_READ | LDAP_SEL_EXCEPT))) continue;
      short ev = (interest & LDAP_SEL_READ) ? POLLIN : 0;
      bool secure = ber_stream_secure_connection(lc->cn_stream) != nullptr;
      if (secure && ber_stream_has_decrypted(lc->cn_stream)) decrypted = true;
      if (!secure && ev != 0 && (ber_stream_filled_up(lc->cn_stream) || lc->cn_draining)) {
        likely = true;
      }
      fds.push_back({sd, ev, 0});
      polled.push_back({lc, lc->cn_stream, secure, false, false, 0, 0});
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
  int count = 0;
  int err = 0;
  FillWork work{
      si,
      polled.data(),
      fds.data(),
      fds.size(),
      static_cast<size_t>(ld->ld_read_size > 0 ? ld->ld_read_size : LDAP_DEFAULT_READ_SIZE),
      &count};
  LockState state = LockState::kHeld;
  bool read_first = false;
  if (likely && !decrypted) {
    for (size_t i = 0; i < fds.size(); ++i) {
      bool again = !polled[i].secure && (fds[i].events & POLLIN) &&
                   (ber_stream_filled_up(polled[i].sb) || polled[i].lc->cn_draining);
      fds[i].revents = again ? POLLIN : 0;
      count += again ? 1 : 0;
    }
    state = ldap_run_unlocked(ld, fill_plain, &work);
    read_first = true;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0 && polled[i].filled == 0) {
        end_drain(polled[i].lc);
        fds[i].revents = 0;  // nothing there after all
        --count;
      }
    }
  }
  long long limit_ns = 0;
  if (state == LockState::kHeld && count == 0) {
    read_first = false;
    long long now = monotonic_ns();
    for (size_t i = 0; i < polled.size(); ++i) {
      Polled& p = polled[i];
      if (p.secure) continue;
      long long wait = plan_low_water(&p, work.read_size, now);
      p.batched = wait > 0;
      if (p.batched && (limit_ns == 0 || wait < limit_ns)) limit_ns = wait;
      if (p.paced) fds[i].events = 0;  // errors and hang-ups only
    }
    long long timeout_us = -1;
    if (decrypted) {
      timeout_us = 0;
    } else {
      int ms = deadline.PollMillis();
      timeout_us = ms < 0 ? -1 : ms * 1000LL;
      long long batch_us = (limit_ns + 999) / 1000;
      if (limit_ns > 0 && (timeout_us < 0 || batch_us < timeout_us)) {
        timeout_us = batch_us;
      } else {
        limit_ns = 0;  // the caller's deadline comes first
      }
    }
    state = ldap_poll_unlocked_us(ld, fds.data(), fds.size(), timeout_us, &count, &err, fill_plain,
                                  &work);
  }
  // Gone: the teardown freed the connections; nothing of them is touched.
  if (state == LockState::kGone) return {{ReadOutcome::kFailed, 0}, false};
  auto unpin_all = [&]() REQUIRES(ld->ld_mutex) {
    for (Polled& p : polled) unpin_for_reader(ld, p.lc);
  };
  if (state == LockState::kFailed) {
    unpin_all();
    return {{ReadOutcome::kFailed, 0}, false};
  }
  bool limit_passed = !read_first && count == 0;
  for (Polled& p : polled) {
    if (!p.secure && readable(p.lc)) account_fill(p.lc, p, limit_passed);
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
  } else if (out.outcome == ReadOutcome::kEmpty && limit_passed && !decrypted && limit_ns == 0) {
    // The caller's limit, not a batch's, ended the wait.
    timed_out = true;
  }
  for (size_t i = 0; i < fds.size() && out.outcome == ReadOutcome::kEmpty; ++i) {
    Polled& p = polled[i];
    if (!readable(p.lc)) continue;
    bool ready = (count > 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) ||
                 (p.secure && ber_stream_has_decrypted(p.sb)) || (p.batched && limit_passed) ||
                 p.paced;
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
  // A mark no longer wanted goes at once: nothing else that waits on the
  // socket (a TLS handshake) is held back by it.
  for (Polled& p : polled) {
    if (p.secure || !readable(p.lc) || p.lc->cn_low_water == 0) continue;
    if (ber_stream_missing(p.sb) == 0 && p.lc->cn_run_start_ns == 0) {
      (void)connection_set_low_water(p.lc, 0);
    }
  }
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
  HandOver hand_over{si};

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
      reader_begins(si);
      Turn turn = read_as_reader(ld, si, w, deadline);
      bool gone = !ldap_valid_handle(ld);
      bool unlocked = ldap_mutex_unlock(&ld->ld_resultmutex) == 0;
      bool reads_on =
          !gone && unlocked && !turn.timed_out &&
          (turn.read.outcome == ReadOutcome::kEmpty || turn.read.outcome == ReadOutcome::kNothing);
      reader_ends(ld, si, !reads_on);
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
      wait_for_reader(si, seen, deadline, msgid, all);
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
