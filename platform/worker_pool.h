#pragma once

// The process's work-stealing pool: building one, running a job on it and
// waiting, and the thread count and worker index of the caller. The parallel
// loops that run on it are in platform/parallel.h.
//
// Only pool threads ever run proving work: a job handed in from another thread
// is injected and waited for. An exception raised inside (InternalFault above
// all) is re-raised on the waiting thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/internal/pool_core.h"

namespace morvat {

class WorkerPool {
 public:
  struct Config {
    // 0: one worker per CPU. At most 65,535 threads are started.
    size_t num_threads = 1;
    // 0: 16 MiB.
    size_t stack_size = 16u << 20;
    // Called once per thread with its index; names are cut to 15 bytes.
    std::function<std::string(size_t)> thread_name;
  };

  // A failure to start the threads is an internal fault.
  static std::unique_ptr<WorkerPool> create(const Config& config);
  // Joins the threads; no work may be running, and it may not be called from
  // one of the pool's own workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t num_threads() const { return registry_->num_threads(); }

  // Runs f on this pool and waits; inline when the caller is one of its
  // workers. A worker of another pool keeps working for its own pool while
  // it waits. An exception raised by f is re-raised here.
  template <class F>
  std::invoke_result_t<F> install(F&& f) {
    detail::WorkerThread* w = detail::tls_worker;
    if (w != nullptr && w->registry == registry_.get()) return std::invoke(std::forward<F>(f));
    return install_cold(f, w);
  }

 private:
  explicit WorkerPool(size_t n);
  void shutdown() noexcept;

  template <class F>
  std::invoke_result_t<F> install_cold(F& f, detail::WorkerThread* w) {
    using R = std::invoke_result_t<F>;
    detail::ResultSlot<R> result;
    auto call = [&]() -> R { return std::invoke(std::forward<F>(f)); };
    auto body = [&](bool) { result.fill(call); };
    std::exception_ptr error;
    if (w != nullptr) {
      detail::StackJob<decltype(body), detail::SpinLatch> job(body, w->registry, w->index);
      registry_->inject(&job);
      w->wait_until(job.latch.core);
      error = job.error;
    } else {
      detail::StackJob<decltype(body), detail::LockLatch> job(body);
      registry_->inject(&job);
      job.latch.wait();
      error = job.error;
    }
    if (error) std::rethrow_exception(error);
    return result.take();
  }

  std::unique_ptr<detail::Registry> registry_;
  std::vector<unsigned long> threads_;  // pthread_t
};

// The process-wide pool, built on first use under once-initialisation with
// the thread count of configured_thread_count(), 16 MiB stacks and the names
// of worker_thread_name(); never torn down.
WorkerPool& global_pool();

// Thread count of the pool the caller runs on (the global pool otherwise).
inline size_t current_num_threads() {
  if (detail::WorkerThread* w = detail::tls_worker) return w->registry->num_threads();
  return global_pool().num_threads();
}

// Index of the calling worker in its pool, none off the pool.
inline std::optional<size_t> current_worker_index() {
  if (detail::WorkerThread* w = detail::tls_worker) return w->index;
  return std::nullopt;
}

}  // namespace morvat
