/*
 * Keeps one line of standard error up to date in two different ways. The search counter has no
 * thread: it redraws only inside calls that count an entry or report a wait. The retrieval timer
 * runs a thread of its own, which sleeps on a condition variable between redraws until the
 * destructor sets the stop flag, notifies and joins. Both share the quiet first second and the 250
 * ms interval.
 */
#include "tools/quarn/progress.h"

#include <unistd.h>

#include <cstdio>

namespace quarn::tool {
namespace {

constexpr auto kQuietFor = std::chrono::seconds(1);
constexpr auto kEvery = std::chrono::milliseconds(250);

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace

SearchProgress::SearchProgress()
    : on_(StderrIsTerminal()), start_(Clock::now()), last_shown_(start_), last_entry_(start_) {}

void SearchProgress::Count(std::size_t bytes) {
  ++entries_;
  bytes_ += bytes;
  if (!on_) return;
  Clock::time_point now = Clock::now();
  last_entry_ = now;
  Show(now);
}

void SearchProgress::Waiting() {
  if (on_) Show(Clock::now());
}

void SearchProgress::Show(Clock::time_point now) {
  // An entry at 1.1 s draws the line, one at 1.2 s does not (100 ms since the last draw), one at
  // 1.4 s does.
  if (now - start_ < kQuietFor || now - last_shown_ < kEvery) return;
  last_shown_ = now;
  std::string line = "\r";
  if (page_ > 1) line += "page " + std::to_string(page_) + ", ";
  line += std::to_string(entries_) + " entries, " + std::to_string(bytes_) + " bytes so far";
  auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - last_entry_);
  // Count sets last_entry_ to now before it calls Show, so this part appears only by way of
  // Waiting.
  if (silent >= kQuietFor) {
    line += ", waiting for the server " + std::to_string(silent.count()) + " s";
  }
  // Erases to the end of the line, or the tail of a longer earlier text would stay visible.
  line += "\033[K";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  shown_ = true;
}

void SearchProgress::Clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

WaitProgress::WaitProgress(std::string what, bool enabled) : what_(std::move(what)) {
  if (enabled && StderrIsTerminal()) thread_ = std::thread(&WaitProgress::Tick, this);
}

WaitProgress::~WaitProgress() {
  if (!thread_.joinable()) return;
  {
    // Set under the mutex, so that the change cannot fall between Tick's test of stop_ and its
    // sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  done_.notify_all();
  thread_.join();
}

void WaitProgress::Tick() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  bool shown = false;
  std::unique_lock<std::mutex> lock(mutex_);
  // True here means that the wait ended within the first second; nothing was drawn, so nothing is
  // cleared.
  if (!done_.wait_for(lock, kQuietFor, [this] { return stop_; })) {
    do {
      auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
      std::fprintf(stderr, "\r%s: %lld s\033[K", what_.c_str(),
                   static_cast<long long>(waited.count()));
      std::fflush(stderr);
      shown = true;
    } while (!done_.wait_for(lock, kEvery, [this] { return stop_; }));
  }
  if (shown) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
}

}  // namespace quarn::tool
