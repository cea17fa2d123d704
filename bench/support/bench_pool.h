// The worker pools the benchmarks run on: one of a single worker and one for
// every other thread count (the first such count asked for), each started on
// first use and kept for the process, so that no timing includes a start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/resource.h>

#include <memory>

#include "platform/thread_config.h"
#include "platform/worker_pool.h"

namespace morvat::bench {

// A benchmark's thread argument: 0 is one worker per CPU.
inline size_t threads_arg(int64_t arg) {
  return arg > 0 ? static_cast<size_t>(arg) : available_cpu_count().value_or(1);
}

inline WorkerPool& pool_of(size_t threads) {
  static std::unique_ptr<WorkerPool> pools[2];
  std::unique_ptr<WorkerPool>& p = pools[threads == 1 ? 0 : 1];
  if (!p) {
    WorkerPool::Config config;
    config.num_threads = threads;
    config.thread_name = worker_thread_name;
    p = WorkerPool::create(config);
  }
  return *p;
}

// CPU time of the calling thread, in milliseconds.
inline double thread_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  auto ms = [](const timeval& t) { return 1e3 * static_cast<double>(t.tv_sec) + 1e-3 * static_cast<double>(t.tv_usec); };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

}  // namespace morvat::bench
