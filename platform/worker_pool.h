#pragma once

// The process's one work-stealing pool and the parallel primitives every
// subsystem uses. Results never depend on the thread count: collects keep
// item order and reductions combine in a fixed tree over the item range.
//
// Every primitive runs on the pool the calling thread belongs to; called from
// any other thread it hands the work to the process-wide pool and waits.
//
// NOTE: placeholder body (sequential) until the pool itself lands; the
// signatures below are the contract.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace morvat {

class WorkerPool {
 public:
  struct Config {
    size_t num_threads = 1;
    size_t stack_size = 16u << 20;
    std::function<std::string(size_t)> thread_name;
  };

  // A failure to start the threads is an internal fault.
  static std::unique_ptr<WorkerPool> create(const Config& config);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t num_threads() const { return num_threads_; }

  // Runs f on this pool and waits; inline when the caller is one of its
  // workers. An exception raised by f is re-raised here.
  template <class F>
  std::invoke_result_t<F> install(F&& f) {
    return std::forward<F>(f)();
  }

 private:
  explicit WorkerPool(size_t n) : num_threads_(n) {}
  size_t num_threads_;
};

// The process-wide pool, built on first use.
WorkerPool& global_pool();

// Thread count of the pool the caller runs on (the global pool otherwise).
size_t current_num_threads();
// Index of the calling worker in its pool, none off the pool.
std::optional<size_t> current_worker_index();

namespace par {

// Fork-join of two closures; both have finished when it returns.
template <class A, class B>
void join(A&& a, B&& b) {
  std::forward<A>(a)();
  std::forward<B>(b)();
}

// f(i) for every i in [0, n); grain is the smallest range one task takes.
template <class F>
void for_each_index(size_t n, F&& f, size_t grain = 1) {
  (void)grain;
  for (size_t i = 0; i < n; ++i) f(i);
}

// f(begin, end) over consecutive chunks of at most `chunk` items.
template <class F>
void for_each_chunk(size_t n, size_t chunk, F&& f) {
  for (size_t b = 0; b < n; b += chunk) f(b, b + chunk < n ? b + chunk : n);
}

// out[i] = f(i), in item order.
template <class F>
auto collect(size_t n, F&& f, size_t grain = 1) -> std::vector<std::invoke_result_t<F&, size_t>> {
  (void)grain;
  std::vector<std::invoke_result_t<F&, size_t>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(f(i));
  return out;
}

// combine over map(i) in a fixed binary tree over [0, n) whose shape depends
// on n and grain only.
template <class T, class Map, class Combine>
T reduce(size_t n, T identity, Map&& map, Combine&& combine, size_t grain = 1) {
  (void)grain;
  T acc = identity;
  for (size_t i = 0; i < n; ++i) acc = combine(acc, map(i));
  return acc;
}

// f(i) returns std::optional<E>; the first error to arrive is returned and the
// remaining items are skipped where they have not started.
template <class F>
auto try_for_each_index(size_t n, F&& f, size_t grain = 1) -> std::invoke_result_t<F&, size_t> {
  (void)grain;
  for (size_t i = 0; i < n; ++i)
    if (auto e = f(i)) return e;
  return std::nullopt;
}

}  // namespace par
}  // namespace morvat
