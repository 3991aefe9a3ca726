// The wait record of a session: the interest and the results of the last
// waits per descriptor, and the hand-over between the thread that reads the
// sockets and the threads waiting for it.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "src/libraries/libenv/alloc.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"

namespace {

// Keeps an unordered array of descriptors with their interest bits, searched from the front, next
// to the mutex and condition variables that waiting threads use. mark_select adds an entry on
// first use and mark_select_clear drops it once no bit is left. These array functions take no lock
// themselves, whereas notify_select_waiters and ldap_reader_stopped hold si_mu while they touch
// the shared wait state.
ldap_selectinfo_entry* find_select_entry(struct ldap_selectinfo* si, int fd) {
  for (int i = 0; i < si->si_count; ++i) {
    if (si->si_entries[i].fd == fd) return &si->si_entries[i];
  }
  return nullptr;
}

}  // namespace

// The zeroed record starts with no entries and no capacity, so the array is first allocated by
// mark_select. Returns null with everything undone if a step fails.
struct ldap_selectinfo* new_select_info(void) {
  auto* si =
      static_cast<struct ldap_selectinfo*>(ldap_int_calloc(1, sizeof(struct ldap_selectinfo)));
  if (si == nullptr) return nullptr;
  pthread_condattr_t attr;
  bool ok = pthread_condattr_init(&attr) == 0;
  if (ok) {
    // Waits are measured against the monotonic clock, as wait4msg's deadline.
    (void)pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    ok = pthread_cond_init(&si->si_cv, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  // The condition variable already exists here, so a mutex failure has to destroy it before the
  // record is freed.
  if (ok && pthread_mutex_init(&si->si_mu, nullptr) != 0) {
    pthread_cond_destroy(&si->si_cv);
    ok = false;
  }
  if (!ok) {
    free(si);
    return nullptr;
  }
  return si;
}

void free_select_info(struct ldap_selectinfo* si) {
  if (si == nullptr) return;
  pthread_cond_destroy(&si->si_cv);
  pthread_mutex_destroy(&si->si_mu);
  free(si->si_entries);
  free(si);
}

void notify_select_waiters(struct ldap_selectinfo* si) {
  if (si == nullptr) return;
  ldap_mutex_enter(&si->si_mu);
  ++si->si_generation;
  // Queued waiters sleep on their own cv, which the broadcast on si_cv does not reach, so each is
  // marked and signalled separately.
  for (ldap_wait_entry* e = si->si_waiting; e != nullptr; e = e->next) {
    e->woken = LDAP_WOKEN_BY_TEARDOWN;
    pthread_cond_signal(&e->cv);
  }
  pthread_cond_broadcast(&si->si_cv);
  ldap_mutex_leave(&si->si_mu);
}

bool mark_select(struct ldap_selectinfo* si, int fd, int bits) {
  if (si == nullptr || fd < 0) return true;
  ldap_selectinfo_entry* e = find_select_entry(si, fd);
  if (e == nullptr) {
    if (si->si_count == si->si_capacity) {
      // Capacity runs 4, 8, 16. The result goes to p first, so a failed allocation leaves the old
      // array and its capacity usable. Growth may move the array, which makes earlier entry
      // pointers stale.
      int cap = si->si_capacity == 0 ? 4 : si->si_capacity * 2;
      void* p = ldap_int_realloc(si->si_entries, sizeof(ldap_selectinfo_entry) * cap);
      if (p == nullptr) return false;
      si->si_entries = static_cast<ldap_selectinfo_entry*>(p);
      si->si_capacity = cap;
    }
    e = &si->si_entries[si->si_count++];
    // The slot may still hold a removed entry's data, because removal only lowers the count.
    memset(e, 0, sizeof *e);
    e->fd = fd;
  }
  e->interest |= bits;
  return true;
}

void mark_select_clear(struct ldap_selectinfo* si, int fd, int bits) {
  if (si == nullptr || fd < 0) return;
  ldap_selectinfo_entry* e = find_select_entry(si, fd);
  if (e == nullptr) return;
  // Zero bits means all three interests, which always removes the entry.
  if (bits == 0) bits = LDAP_SEL_READ | LDAP_SEL_WRITE | LDAP_SEL_EXCEPT;
  e->interest &= ~bits;
  // The last entry fills the gap: removing index 0 of three moves index 2 there and leaves a count
  // of 2.
  if (e->interest == 0) {
    *e = si->si_entries[--si->si_count];
  }
}

int select_interest(const struct ldap_selectinfo* si, int fd) {
  if (si == nullptr || fd < 0) return 0;
  for (int i = 0; i < si->si_count; ++i) {
    if (si->si_entries[i].fd == fd) return si->si_entries[i].interest;
  }
  return 0;
}

bool ldap_reader_stopped(struct ldap_selectinfo* si) {
  if (si == nullptr) return true;
  ldap_mutex_enter(&si->si_mu);
  bool stopped = si->si_closing;
  ldap_mutex_leave(&si->si_mu);
  return stopped;
}
