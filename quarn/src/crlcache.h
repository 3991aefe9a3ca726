// The process-wide retrieval cache of the plug-in: what a retrieval found,
// shared by every manager and thread of the process.
//
// Keys name a retrieval: the servers, the bind DN, the kind, the base DN or
// URL and the attributes (retrievalCacheKey).  An entry holds one of:
//   - lists: the DER of every object the retrieval returned, in order, fresh
//     until the earliest of their nextUpdate and the maximum age, and usable
//     when every server is down until the earliest nextUpdate plus the
//     stale grace;
//   - "nothing found", for the negative time-to-live;
//   - a failure (server down, time-out, no such entry), for the negative
//     time-to-live.
// Lookups of one key are single flight: while one caller fetches, the others
// wait for its answer.  Memory is bounded (least recently used out first).
//
// Thread-safety: every member may be called from any thread.
#ifndef QUARN_PLUGIN_CRLCACHE_H
#define QUARN_PLUGIN_CRLCACHE_H

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace quarn {

// A failed retrieval as the cache replays it: the directory error and the
// LDAP result code behind it.
struct CacheFailure {
  int code = 0;
  std::string message;
  int ldap_code = 0;
};

// The objects of one retrieval.
struct CachedLists {
  std::vector<std::string> ders;
  long long next_update = 0;  // earliest nextUpdate (seconds since 1970); 0: none
  long long fetched_at = 0;
};

enum class CacheAnswer {
  kMiss,     // fetch it (the caller leads the flight of the key)
  kFresh,    // `lists` holds the answer
  kNothing,  // a recent retrieval found nothing
  kFailed,   // a recent retrieval failed with `failure`
};

struct CacheLookup {
  CacheAnswer answer = CacheAnswer::kMiss;
  // kFresh: the answer.  kMiss and kFailed: lists past their freshness that
  // may still be served when every server is down (null when none).
  std::shared_ptr<const CachedLists> lists;
  CacheFailure failure;
};

struct CacheStats {
  unsigned long hits = 0;
  unsigned long misses = 0;
  unsigned long evictions = 0;
  unsigned long stale_refusals = 0;
  std::size_t bytes = 0;
  std::size_t entries = 0;
};

class RetrievalCache {
 public:
  // The one cache of the process.
  static RetrievalCache& instance();

  // Looks `key` up at time `now`.  A kMiss makes the caller the leader of
  // the key's flight: it must end it with finish() (CacheFlight does);
  // other lookups of the key wait until then.
  CacheLookup lookup(const std::string& key, long long now);
  // Ends the caller's flight of `key` and wakes those waiting for it.
  void finish(const std::string& key);

  // Stores the lists of a retrieval, replacing what the key held.  Lists
  // larger than `max_bytes` are not kept.
  void storeLists(const std::string& key, std::shared_ptr<const CachedLists> lists,
                  long long fresh_until, long long usable_until, std::size_t max_bytes);
  // Negative entries, until `until`; lists the key held stay usable on error.
  void storeNothing(const std::string& key, long long until, std::size_t max_bytes);
  void storeFailure(const std::string& key, const CacheFailure& failure, long long until,
                    std::size_t max_bytes);

  CacheStats stats() const;
  // Forgets every entry (tests, and the quarn command's cache clear).
  void clear();

 private:
  struct Entry {
    std::shared_ptr<const CachedLists> lists;
    long long fresh_until = 0;
    long long usable_until = 0;
    bool nothing = false;
    bool failed = false;
    CacheFailure failure;
    long long negative_until = 0;
    std::size_t bytes = 0;
    std::list<std::string>::iterator lru;
  };

  Entry& entryFor(const std::string& key);
  void account(Entry& e, const std::string& key);
  void evict(std::size_t max_bytes);
  void erase(const std::string& key);

  mutable std::mutex mu_;
  std::condition_variable flight_done_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> lru_;  // most recently used first
  std::set<std::string> flights_;
  std::size_t bytes_ = 0;
  CacheStats stats_;
};

// Leads the flight of one key for its lifetime.
class CacheFlight {
 public:
  CacheFlight(RetrievalCache& cache, std::string key) : cache_(cache), key_(std::move(key)) {}
  ~CacheFlight() { cache_.finish(key_); }
  CacheFlight(const CacheFlight&) = delete;
  CacheFlight& operator=(const CacheFlight&) = delete;

 private:
  RetrievalCache& cache_;
  std::string key_;
};

// The key of a retrieval.  `servers` is the record's host list (empty for a
// URL that names its server), `bind_dn` the identity the retrieval searches
// as (empty: anonymous), `kind` "crls", "arls", "ca-certs", "user-certs",
// "url" ..., `subject` the base DN or the URL.  Lines of the key: servers,
// bind DN, kind, subject, attributes (joined by ',').
std::string retrievalCacheKey(const std::string& servers, const std::string& bind_dn,
                              const std::string& kind, const std::string& subject,
                              const std::vector<std::string>& attributes);

// A key without its servers and bind DN, for trace records and listings.
std::string describeCacheKey(const std::string& key);

// Seconds since 1970, as the cache sees them (tests move the clock).
long long cacheClock();
void setCacheClockOffsetForTesting(long long seconds);

// "YYYY-MM-DDTHH:MM:SSZ" (the host's time text) as seconds since 1970; 0
// when the text is empty or not of that form.
long long parseHostTime(const std::string& text);

}  // namespace quarn

#endif  // QUARN_PLUGIN_CRLCACHE_H
