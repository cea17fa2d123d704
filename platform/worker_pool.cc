#include "platform/worker_pool.h"

namespace morvat {

std::unique_ptr<WorkerPool> WorkerPool::create(const Config& config) {
  return std::unique_ptr<WorkerPool>(new WorkerPool(config.num_threads ? config.num_threads : 1));
}

WorkerPool::~WorkerPool() = default;

WorkerPool& global_pool() {
  static std::unique_ptr<WorkerPool> pool = WorkerPool::create({});
  return *pool;
}

size_t current_num_threads() { return global_pool().num_threads(); }
std::optional<size_t> current_worker_index() { return std::nullopt; }

}  // namespace morvat
