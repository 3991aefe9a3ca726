// The process-wide retrieval cache.
#include "crlcache.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "methodtrace.h"

namespace quarn {

namespace {

// What an entry costs beyond its key and bytes (map node, list node, the
// lists' record).
constexpr std::size_t kEntryOverhead = 160;

// Atomic because cacheClock() reads it without holding the cache's mutex.
std::atomic<long long> g_clock_offset{0};

}  // namespace

// Skips the first two lines and turns each later line break into a space: "s\nb\ncrls\ndc=x\na,b"
// becomes " crls dc=x a,b", leading space included.
std::string describeCacheKey(const std::string& key) {
  std::string out;
  std::size_t line = 0;
  for (char c : key) {
    if (c == '\n') {
      ++line;
      if (line >= 2) out += ' ';
      continue;
    }
    if (line >= 2) out += c;
  }
  return out;
}

namespace {
std::string describe(const std::string& key) { return describeCacheKey(key); }
}  // namespace

// The static is built on the first call; C++ makes other threads calling at that moment wait until
// it is complete.
RetrievalCache& RetrievalCache::instance() {
  // Destroyed when the plug-in is unloaded, with what it holds.
  static RetrievalCache cache;
  return cache;
}

CacheLookup RetrievalCache::lookup(const std::string& key, long long now) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    CacheLookup out;
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      Entry& e = it->second;
      // Any entry found counts as used, even one too old to answer. splice moves the node without
      // invalidating e.lru.
      lru_.splice(lru_.begin(), lru_, e.lru);
      // Tested before the negative answers, so lists still fresh win over a later "nothing" or
      // failure. The bound is exclusive: at now == fresh_until they are no longer fresh.
      if (e.lists != nullptr && now < e.fresh_until) {
        ++stats_.hits;
        QUARN_TRACE_DIAG("cache hit: " << describe(key));
        out.answer = CacheAnswer::kFresh;
        out.lists = e.lists;
        return out;
      }
      if (e.lists != nullptr && e.lists->next_update != 0 && now >= e.lists->next_update) {
        ++stats_.stale_refusals;
        QUARN_TRACE_DIAG("cache refuses a list past its nextUpdate: " << describe(key));
      }
      // Set ahead of the negative test so that a miss and a negative answer both carry the
      // fallback lists. These may be past their nextUpdate, as long as usable_until has not come.
      if (e.lists != nullptr && now < e.usable_until) out.lists = e.lists;
      if ((e.nothing || e.failed) && now < e.negative_until) {
        ++stats_.hits;
        QUARN_TRACE_DIAG("cache hit (negative" << (e.failed ? ", failed" : ", nothing found")
                                               << "): " << describe(key));
        out.answer = e.failed ? CacheAnswer::kFailed : CacheAnswer::kNothing;
        out.failure = e.failure;
        return out;
      }
    }
    if (flights_.count(key) != 0) {
      // Another caller fetches this key: its answer is ours.
      flight_done_.wait(lock);
      // Starts over with a new `out`, since the entry may have changed during the wait. If the
      // leader stored nothing usable, the first waiter to get the lock becomes the next leader.
      // `now` stays the time of the call.
      continue;
    }
    flights_.insert(key);
    ++stats_.misses;
    QUARN_TRACE_DIAG("cache miss: " << describe(key));
    return out;
  }
}

void RetrievalCache::finish(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    flights_.erase(key);
  }
  // One condition variable serves all keys, so everybody must wake: notify_one could pick a waiter
  // of another key, which would go back to sleep.
  flight_done_.notify_all();
}

// The caller holds mu_. The reference survives rehashing of the map, but not erase() of the key. A
// new entry gets its list node here because account() splices through e.lru.
RetrievalCache::Entry& RetrievalCache::entryFor(const std::string& key) {
  auto it = entries_.find(key);
  if (it != entries_.end()) return it->second;
  Entry& e = entries_[key];
  lru_.push_front(key);
  e.lru = lru_.begin();
  return e;
}

// Takes the old size out before adding the new one, so it can be repeated; a new entry starts at
// 0. A 40-byte key with objects of 1000 and 500 bytes and no message costs 160+40+1500 = 1700.
void RetrievalCache::account(Entry& e, const std::string& key) {
  bytes_ -= e.bytes;
  e.bytes = kEntryOverhead + key.size() + e.failure.message.size();
  if (e.lists != nullptr) {
    for (const std::string& der : e.lists->ders) e.bytes += der.size();
  }
  bytes_ += e.bytes;
  lru_.splice(lru_.begin(), lru_, e.lru);
}

void RetrievalCache::erase(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  bytes_ -= it->second.bytes;
  // Must precede entries_.erase, which destroys the entry holding this iterator.
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

void RetrievalCache::evict(std::size_t max_bytes) {
  while (bytes_ > max_bytes && !lru_.empty()) {
    // A copy, because erase() frees the list node the name comes from.
    std::string victim = lru_.back();
    QUARN_TRACE_DIAG("cache evicts: " << describe(victim));
    ++stats_.evictions;
    erase(victim);
  }
}

void RetrievalCache::storeLists(const std::string& key, std::shared_ptr<const CachedLists> lists,
                                long long fresh_until, long long usable_until,
                                std::size_t max_bytes) {
  std::size_t size = kEntryOverhead + key.size();
  for (const std::string& der : lists->ders) size += der.size();
  std::lock_guard<std::mutex> lock(mu_);
  if (size > max_bytes) {
    QUARN_TRACE_DIAG("cache keeps nothing of " << size << " bytes (bound " << max_bytes
                                               << "): " << describe(key));
    // Lists too large to keep also drop what the key held before, so no older answer outlives
    // them.
    erase(key);
    return;
  }
  Entry& e = entryFor(key);
  e.lists = std::move(lists);
  e.fresh_until = fresh_until;
  e.usable_until = usable_until;
  e.nothing = e.failed = false;
  e.failure = CacheFailure();
  account(e, key);
  // May remove the entry just stored when the bound is small, so `e` must not be used after this.
  evict(max_bytes);
}

void RetrievalCache::storeNothing(const std::string& key, long long until, std::size_t max_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Leaves e.lists and its two times alone: lookup() can still hand out earlier lists beside the
  // negative answer.
  Entry& e = entryFor(key);
  e.nothing = true;
  e.failed = false;
  e.failure = CacheFailure();
  e.negative_until = until;
  account(e, key);
  evict(max_bytes);
}

void RetrievalCache::storeFailure(const std::string& key, const CacheFailure& failure,
                                  long long until, std::size_t max_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry& e = entryFor(key);
  e.nothing = false;
  e.failed = true;
  e.failure = failure;
  e.negative_until = until;
  account(e, key);
  evict(max_bytes);
}

CacheStats RetrievalCache::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  CacheStats s = stats_;
  // bytes and entries are filled in only in this copy; stats_ itself holds just the counters.
  s.bytes = bytes_;
  s.entries = entries_.size();
  return s;
}

// flights_ is left as it is: leaders still at work end their flights with finish(), and waiters go
// on waiting for them.
void RetrievalCache::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
  lru_.clear();
  bytes_ = 0;
  stats_ = CacheStats();
}

std::string retrievalCacheKey(const std::string& servers, const std::string& bind_dn,
                              const std::string& kind, const std::string& subject,
                              const std::vector<std::string>& attributes) {
  // An empty field keeps its line break, so every field stays on its own line number, which
  // describeCacheKey relies on. Attribute order counts: "a,b" and "b,a" are different keys.
  std::string key = servers + '\n' + bind_dn + '\n' + kind + '\n' + subject + '\n';
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (i != 0) key += ',';
    key += attributes[i];
  }
  return key;
}

long long cacheClock() {
  return static_cast<long long>(std::time(nullptr)) + g_clock_offset.load();
}

void setCacheClockOffsetForTesting(long long seconds) { g_clock_offset.store(seconds); }

long long parseHostTime(const std::string& text) {
  struct tm tm = {};
  int year, mon, day, hour, min, sec;
  char z = 0;
  if (text.size() != 20 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &mon, &day, &hour, &min, &sec,
                  &z) != 7 ||
      z != 'Z') {
    return 0;
  }
  // struct tm counts years from 1900 and months from 0: year 2030, month 07 become 130 and 6.
  // timegm reads the fields as UTC, whatever the host's time zone.
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return static_cast<long long>(timegm(&tm));
}

}  // namespace quarn
