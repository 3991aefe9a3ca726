// The connections of a session and its wait record: the reference-counted
// connection list, opening connections, the read interest of their sockets,
// the one wait without the main lock and the one write of a request.  The
// connection record is read and changed by the connection code only
// (connection.cc, os-ip.cc, selectinfo.cc, the reader in result_wait.cc and
// the teardown); others go through the functions at the end.
//
// Locking: as engine.h.
#ifndef QUARN_LIBLDAP_CONNECTION_H
#define QUARN_LIBLDAP_CONNECTION_H

#include <poll.h>
#include <pthread.h>
#include <time.h>

#include "lber.h"
#include "ldap.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/session/ldap-int.h"

// ---- Server list ----------------------------------------------------------

// One server of a server list.  Lists given to new_connection are consumed:
// the server that was connected is unlinked and kept by the connection.
struct ldap_server {
  char* srv_host;  // host name, numeric address or local-domain path ('/...')
  int srv_port;
  struct ldap_server* srv_next;
};

// ---- Connections ----------------------------------------------------------

#define LDAP_CONNST_NEEDSOCKET 1
#define LDAP_CONNST_CONNECTING 2
#define LDAP_CONNST_CONNECTED 3

struct ldapconn {
  Stream* cn_stream;  // ld_stream for the default connection, else private
  void* cn_sasl_ctx;  // SASL plug-in context handed over at creation
  int cn_refcount;    // requests using it, plus one for being the default
  time_t cn_lastused;
  int cn_state;  // LDAP_CONNST_*; 0 once the connection was lost
  LDAPServer* cn_server;
  struct ldapconn* cn_next;
  // In the reader's wait: its stream is filled without ld_mutex.  A
  // connection freed meanwhile is only unlinked and its socket shut down
  // (cn_released); the reader frees it when it lets go (unpin_connection).
  bool cn_reader;
  bool cn_released;
  // Batched reading (the reader in result_wait.cc, with ld_mutex and
  // ld_resultmutex held): the start of the current run of search entries
  // and references on the connection (monotonic ns; 0: none, a final
  // result ends a run), the bytes read during it, and the socket's
  // low-water mark as last set (0: the system's own).
  long long cn_run_start_ns;
  unsigned long long cn_run_bytes;
  int cn_low_water;
  // Paced reading of a run (result_wait.cc): decided once per run
  // (cn_pace_decided); while cn_paced the receive window is clamped and
  // cn_saved_clamp is the clamp to give back when the run ends (0: none);
  // cn_draining: the last read of a paced run brought bytes, so the next
  // read comes before any wait; cn_drain_bytes: what the reads brought since
  // the last paced wait, whose batch was cn_pace_batch.
  bool cn_pace_decided;
  bool cn_paced;
  bool cn_draining;
  int cn_saved_clamp;
  long long cn_pace_batch;
  unsigned long long cn_drain_bytes;
  long cn_drain_step;
};

// Sets the low-water mark of the connection's socket (SO_RCVLOWAT: poll
// reports it readable once that many bytes wait, or its receive window is
// nearly closed, or the peer closed) to `bytes` (0: the system's own), and
// remembers it.  False when the system refuses (the mark is then the
// system's own).  No lock needed beyond the connection's owner.
bool connection_set_low_water(LDAPConn* lc, int bytes);

// Paced reading of a long run (see result_wait.cc).  connection_begin_pacing
// clamps the TCP receive window of a plain TCP connection to `window` bytes
// when the path is short enough for that window to carry
// `bytes_per_ns` with room to spare (its round-trip time times the rate is
// at most a quarter of the window), and says whether it did; the receive
// buffer keeps its size (it is fixed at it, so that the system's tuning does
// not lift the clamp).  connection_end_pacing gives the clamp back.
bool connection_begin_pacing(LDAPConn* lc, int window, long double bytes_per_ns);
void connection_end_pacing(LDAPConn* lc);
// Ends the connection's run of search entries and references: its batching
// and pacing stop.
void connection_end_run(LDAPConn* lc);

// Which stream a new connection uses, and whether it is connected at once.
enum class ConnStream { kSession, kOwn };
enum class ConnOpen { kConnect, kUnconnected };

// Makes a connection.  With ConnOpen::kConnect, tries the servers of
// *srvlistp in order, each within what is left of call's deadline; the one
// connected is unlinked from the list.  ConnStream::kSession puts it on
// ld_stream.  Returns the connection (pushed on ld_conns) or null.
LDAPConn* new_connection(struct ldap* ld, LDAPServer** srvlistp, ConnStream stream, ConnOpen open,
                         const struct ldap_call& call = kNoCall) REQUIRES(ld->ld_mutex);

// The connection to the first server of `srvlist`, or to any of its servers.
enum class ServerMatch { kFirstServer, kAnyServer };
LDAPConn* find_connection(struct ldap* ld, LDAPServer* srvlist, ServerMatch match)
    REQUIRES(ld->ld_mutex);
void use_connection(struct ldap* ld, LDAPConn* lc) REQUIRES(ld->ld_mutex);
// The reader's reference: as pin_connection, and the connection is marked
// cn_reader while the reader fills it without ld_mutex.
void pin_for_reader(LDAPConn* lc);
void unpin_for_reader(struct ldap* ld, LDAPConn* lc) REQUIRES(ld->ld_mutex);
// Closes the socket of a connection's stream (its secure session first) and
// drops its read-ahead buffer; the stream record stays.
void close_stream(struct ldap* ld, Stream* sb) REQUIRES(ld->ld_mutex);

// Connects the stream to one host ('/' starts a local-domain path).  Result
// code: 0, 81 (LDAP_SERVER_DOWN) or 91 (LDAP_CONNECT_ERROR).  No lock needed.
int connect_to_host(Stream* sb, const char* host, int port, long timeout_ms = 0);
// Connects the stream to the first reachable server of a blank-separated host
// list, each connect taking no longer than the network time-out and what is
// left until `deadline` (monotonic clock; null: none).  0, or -1 with
// ld_errno set.  Sets ld_host, and ld_host_domain to the domain the host was
// located in when `hostlist` is the session's located host list (null
// otherwise).
int open_ldap_connection(struct ldap* ld, Stream* sb, const char* hostlist, int defport,
                         const struct timespec* deadline = nullptr) REQUIRES(ld->ld_mutex);

// ---- Waiting --------------------------------------------------------------

// The read interest of a session's sockets (a socket is read once a request
// was written on it), and the hand-over between the thread that reads the
// sockets and the others.  The entries are changed and read only with
// ld_mutex held.
#define LDAP_SEL_READ 0x1
#define LDAP_SEL_WRITE 0x2
#define LDAP_SEL_EXCEPT 0x4

struct ldap_selectinfo_entry {
  int fd;
  int interest;  // LDAP_SEL_* bits
};

// A thread waiting for the reader (on its own stack while it waits): what
// it waits for, and its own condition, so that the reader wakes only the
// threads it has something for, and one more to read in its place when it
// leaves.
struct ldap_wait_entry {
  int msgid;
  int all;
  pthread_cond_t cv;
  int woken;  // LDAP_WOKEN_*; 0 while asleep
  struct ldap_wait_entry* next;
};
#define LDAP_WOKEN_FOR_MESSAGE 1  // its message is queued
#define LDAP_WOKEN_TO_READ 2      // nobody reads: it is to
#define LDAP_WOKEN_BY_TEARDOWN 3  // the session is being closed

struct ldap_selectinfo {
  struct ldap_selectinfo_entry* si_entries;
  int si_count;
  int si_capacity;
  // Hand-over between the thread that reads the sockets (the holder of
  // ld_resultmutex, si_reading) and the threads waiting for it
  // (si_waiting): the reader counts up si_generation whenever it lets go
  // of ld_resultmutex, and wakes the waiters whose messages it queued; the
  // last thread out of a wait wakes one more to read while others wait and
  // nobody reads.  A thread that saw the generation move on while it was
  // about to sleep looks in the queue again instead.  si_mu is a leaf lock:
  // nothing else is taken while it is held.
  ldap_mutex_t si_mu;
  pthread_cond_t si_cv;  // the teardown's wait for si_filling
  unsigned long si_generation GUARDED_BY(si_mu);
  struct ldap_wait_entry* si_waiting GUARDED_BY(si_mu);
  int si_waiters GUARDED_BY(si_mu);  // entries in si_waiting
  bool si_reading GUARDED_BY(si_mu);
  // The reader fills connection buffers without ld_mutex: si_filling is set
  // while it does.  A teardown sets si_closing and waits until si_filling is
  // clear before it frees the streams; a reader that finds si_closing set
  // leaves the streams alone.
  bool si_filling GUARDED_BY(si_mu);
  bool si_closing GUARDED_BY(si_mu);
};

// Returns a new, empty wait record, or null when out of memory.  The session
// owns it; ldap_teardown frees it.
struct ldap_selectinfo* new_select_info(void);
void free_select_info(struct ldap_selectinfo* si);
// Wakes every thread waiting for the reader (the teardown).
void notify_select_waiters(struct ldap_selectinfo* si);
// True once a teardown has stopped the reader (si_closing).
bool ldap_reader_stopped(struct ldap_selectinfo* si);

// Interest bits of a stream's socket: add or remove (0 removes all).
// mark_select returns false when memory for a new descriptor runs out.
bool mark_select(struct ldap_selectinfo* si, int fd, int bits);
void mark_select_clear(struct ldap_selectinfo* si, int fd, int bits);
// The interest bits of descriptor `fd` (0 when it has none).
int select_interest(const struct ldap_selectinfo* si, int fd);

// The engine's wait on sockets: releases ld_mutex, waits in poll(2) for
// `fds` up to `timeout_ms` (-1: no limit; trace "do_ldap_select\n"), runs
// `after(context)` when given (still without ld_mutex), and takes ld_mutex
// again with the frame's checks ("Could not lock ld global lock\n" when
// that fails).  *count and *err are poll's result and errno.  The writers'
// wait (ldap_write_request) is the same wait with ld_requestmutex taken
// first.
LockState ldap_poll_unlocked(struct ldap* ld, struct pollfd* fds, size_t n, int timeout_ms,
                             int* count, int* err, void (*after)(void* context) = nullptr,
                             void* context = nullptr) REQUIRES(ld->ld_mutex);
// The same with the limit in microseconds (-1: none).
LockState ldap_poll_unlocked_us(struct ldap* ld, struct pollfd* fds, size_t n, long long timeout_us,
                                int* count, int* err, void (*after)(void* context) = nullptr,
                                void* context = nullptr) REQUIRES(ld->ld_mutex);
// Releases ld_mutex, runs `fn(context)` and takes ld_mutex again as
// ldap_poll_unlocked does, without a wait: for a read worth trying before
// one.
LockState ldap_run_unlocked(struct ldap* ld, void (*fn)(void* context), void* context)
    REQUIRES(ld->ld_mutex);

#endif  // QUARN_LIBLDAP_CONNECTION_H
