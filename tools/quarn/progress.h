// Progress on a terminal: what a long search or retrieval has done so far,
// on one line of standard error that is rewritten in place and cleared at
// the end.  Nothing is shown when standard error is no terminal, nor during
// the first second.
#ifndef QUARN_TOOLS_QUARN_PROGRESS_H
#define QUARN_TOOLS_QUARN_PROGRESS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace quarn::tool {

// A search's progress: entries and bytes so far, the page of a paged search,
// and how long the server has been silent.  One thread uses it.
class SearchProgress {
 public:
  SearchProgress();
  ~SearchProgress() { Clear(); }
  SearchProgress(const SearchProgress&) = delete;
  SearchProgress& operator=(const SearchProgress&) = delete;
  // One entry of `bytes` printed.
  void Count(std::size_t bytes);
  // A new page of a paged search begins.
  void NextPage() { ++page_; }
  // The server sent nothing for a while; shows the wait when it is long.
  void Waiting();
  // Removes the line (before anything else is written to standard error).
  void Clear();

 private:
  using Clock = std::chrono::steady_clock;
  void Show(Clock::time_point now);

  bool on_;
  bool shown_ = false;
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
  int page_ = 1;
  Clock::time_point start_;
  Clock::time_point last_shown_;
  Clock::time_point last_entry_;
};

// While it lives, a retrieval's wait for the plug-in: after a second, "what:
// N s" counts up on standard error, from a thread of its own.
class WaitProgress {
 public:
  // `enabled` false shows nothing (--trace writes on standard error too).
  WaitProgress(std::string what, bool enabled = true);
  ~WaitProgress();
  WaitProgress(const WaitProgress&) = delete;
  WaitProgress& operator=(const WaitProgress&) = delete;

 private:
  void Tick();

  std::string what_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_PROGRESS_H
