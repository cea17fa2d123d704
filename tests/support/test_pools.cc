/*
 * One mutex covers both lookup and creation, so concurrent callers asking for the same count share
 * one pool; the heap-allocated map is not destroyed at exit.
 */
#include "tests/support/test_pools.h"

#include <map>
#include <memory>
#include <mutex>

namespace morvat::test {

WorkerPool& test_pool(size_t threads) {
  static std::mutex mutex;
  static std::map<size_t, std::unique_ptr<WorkerPool>>* pools = new std::map<size_t, std::unique_ptr<WorkerPool>>;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = (*pools)[threads];
  if (!slot) {
    WorkerPool::Config config;
    config.num_threads = threads;
    slot = WorkerPool::create(config);
  }
  return *slot;
}

}  // namespace morvat::test
