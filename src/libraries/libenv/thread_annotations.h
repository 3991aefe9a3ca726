// Clang's thread-safety annotations, and the annotated mutex type.
//
// The library's locking rules are written next to the data they protect
// (GUARDED_BY) and the functions that need a lock held (REQUIRES), and
// `make lint-threads` has clang check them at compile time
// (-Wthread-safety).  Other compilers see no attributes.
#ifndef QUARN_LIBENV_THREAD_ANNOTATIONS_H
#define QUARN_LIBENV_THREAD_ANNOTATIONS_H

#include <pthread.h>

#if defined(__clang__)
#define QUARN_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QUARN_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) QUARN_THREAD_ATTRIBUTE(capability(x))
#define GUARDED_BY(x) QUARN_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) QUARN_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) QUARN_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QUARN_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUARN_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUARN_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUARN_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QUARN_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUARN_THREAD_ATTRIBUTE(no_thread_safety_analysis)
#define SCOPED_CAPABILITY QUARN_THREAD_ATTRIBUTE(scoped_lockable)

// A pthread mutex that the analysis knows as a lock: the same type and
// functions, so pthread_mutex_lock works on it unchanged.
typedef pthread_mutex_t CAPABILITY("mutex") ldap_mutex_t;

// pthread_mutex_lock and pthread_mutex_unlock as the analysis sees them, for
// the process-wide locks whose failure the code does not handle.
inline void ldap_mutex_enter(ldap_mutex_t* mutex) ACQUIRE(*mutex) NO_THREAD_SAFETY_ANALYSIS {
  (void)pthread_mutex_lock(mutex);
}
inline void ldap_mutex_leave(ldap_mutex_t* mutex) RELEASE(*mutex) NO_THREAD_SAFETY_ANALYSIS {
  (void)pthread_mutex_unlock(mutex);
}

#ifdef __cplusplus
// The library's one lock guard: holds a mutex from its construction to the
// end of its scope.  Made with a lock function that can fail (`take`
// returns true when it took the mutex), it holds the mutex only when held()
// says so, and the scope must then leave what the mutex guards alone; the
// analysis takes the mutex as held for the whole scope either way.
class SCOPED_CAPABILITY ldap_lock {
 public:
  explicit ldap_lock(ldap_mutex_t* mutex) ACQUIRE(*mutex) NO_THREAD_SAFETY_ANALYSIS : mutex_(mutex),
                                                                                      held_(true) {
    ldap_mutex_enter(mutex);
  }
  ldap_lock(ldap_mutex_t* mutex, bool (*take)(ldap_mutex_t*))
      ACQUIRE(*mutex) NO_THREAD_SAFETY_ANALYSIS : mutex_(mutex),
                                                  held_(take(mutex)) {}
  ~ldap_lock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (held_) ldap_mutex_leave(mutex_);
  }
  ldap_lock(const ldap_lock&) = delete;
  ldap_lock& operator=(const ldap_lock&) = delete;

  bool held() const { return held_; }

 private:
  ldap_mutex_t* mutex_;
  bool held_;
};
#endif

#endif  // QUARN_LIBENV_THREAD_ANNOTATIONS_H
