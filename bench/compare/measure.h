// Clocks and the peak resident set, for the programs compare_driver runs.
#ifndef QUARN_BENCH_COMPARE_MEASURE_H_
#define QUARN_BENCH_COMPARE_MEASURE_H_

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarn::bench {

struct Usage {
  long long wall_ns;
  long long cpu_ns;  // user and system
};

inline Usage Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  auto ns = [](const struct timeval& tv) {
    return static_cast<long long>(tv.tv_sec) * 1000000000LL + tv.tv_usec * 1000LL;
  };
  return {static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec,
          ns(ru.ru_utime) + ns(ru.ru_stime)};
}

// The peak resident set of this process image (VmHWM).
inline long PeakRssKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
  std::fclose(f);
  return kb;
}

}  // namespace quarn::bench

#endif  // QUARN_BENCH_COMPARE_MEASURE_H_
