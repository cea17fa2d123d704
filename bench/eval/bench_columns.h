#pragma once

// What the benchmarks of the evaluation claims share: the pools (argument 0
// one thread, 1 every CPU) and the columns, 16 B128 columns and one B64
// column of 2^22 rows, with the claim point's coordinates.

#include <cstdint>
#include <memory>
#include <vector>

#include "field/binary_field.h"
#include "platform/thread_config.h"
#include "platform/worker_pool.h"

namespace morvat {

inline constexpr uint64_t kLogRows = 22;
inline constexpr uint64_t kRows = uint64_t{1} << kLogRows;
inline constexpr size_t kB128Columns = 16;
inline constexpr size_t kBits = 64;

struct BenchColumns {
  std::vector<std::vector<B128>> b128;
  std::vector<uint64_t> b64;
  std::vector<B256> rest;  // the claim point, no skip
};

const BenchColumns& bench_columns();

inline WorkerPool& pool_of(int64_t arg) {
  static std::unique_ptr<WorkerPool> one = WorkerPool::create({1, 16u << 20, {}});
  static std::unique_ptr<WorkerPool> all = [] {
    WorkerPool::Config c;
    c.num_threads = available_cpu_count().value_or(1);
    c.thread_name = worker_thread_name;
    return WorkerPool::create(c);
  }();
  return arg == 0 ? *one : *all;
}

}  // namespace morvat
