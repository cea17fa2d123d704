#pragma once

// The parallel primitives every subsystem uses: fork-join, loops over index
// ranges and slices, ordered collects, fallible loops and collects, a fixed
// reduction tree and scopes. Results never depend on the thread count:
// collects keep item order, reductions combine in a fixed tree over the item
// range, and a fallible loop reports the error of its lowest failing item.
//
// Every primitive runs on the pool the calling thread belongs to; called from
// any other thread it hands the work to the process-wide pool and waits, so
// only pool threads ever run the work. An exception raised by any piece
// (InternalFault above all) is re-raised on the calling thread once every
// piece that had started has stopped.

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/internal/parallel_impl.h"
#include "platform/internal/pool_core.h"
#include "platform/result.h"
#include "platform/worker_pool.h"

namespace morvat {

namespace par {

// Runs f on the pool the caller belongs to, or on the process-wide pool from
// any other thread, and waits: one hand-over for a stretch of parallel calls.
template <class F>
decltype(auto) on_pool(F&& f) {
  return detail::in_worker(std::forward<F>(f));
}

// Fork-join of two closures; both have finished when it returns. An exception
// of either is re-raised (a's first).
template <class A, class B>
void join(A&& a, B&& b) {
  auto ca = [&](bool) { a(); };
  auto cb = [&](bool) { b(); };
  if (detail::WorkerThread* w = detail::tls_worker) [[likely]] {
    detail::join_on_worker(w, ca, cb);
    return;
  }
  global_pool().install([&] {
    detail::join_on_worker(detail::tls_worker, ca, cb);
  });
}

// f(i) for every i in [0, n); grain is the smallest range one task takes.
template <class F>
void for_each_index(size_t n, F&& f, size_t grain = 1) {
  if (n == 0) return;
  detail::in_worker([&] {
    auto body = [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) f(i);
    };
    detail::bridge_root(n, grain, body);
  });
}

// f(begin, end) over consecutive chunks of at most `chunk` items; chunk c is
// [c * chunk, min(n, (c + 1) * chunk)) whatever the thread count.
template <class F>
void for_each_chunk(size_t n, size_t chunk, F&& f) {
  if (chunk == 0) internal_fault("for_each_chunk: chunk size must be non-zero");
  const size_t chunks = n / chunk + (n % chunk != 0);
  for_each_index(chunks, [&](size_t c) {
    const size_t begin = c * chunk;
    f(begin, n - begin < chunk ? n : begin + chunk);
  });
}

// f(item) for every item of the slice.
template <class T, class F>
void for_each_slice(std::span<T> items, F&& f, size_t grain = 1) {
  for_each_index(items.size(), [&](size_t i) { f(items[i]); }, grain);
}

// f(piece, c) over the slice cut into pieces of at most `chunk` items.
template <class T, class F>
void for_each_slice_chunk(std::span<T> items, size_t chunk, F&& f) {
  for_each_chunk(items.size(), chunk, [&](size_t begin, size_t end) {
    f(items.subspan(begin, end - begin), begin / chunk);
  });
}

// out[i] = f(i), in item order.
template <class F>
auto collect(size_t n, F&& f, size_t grain = 1) -> std::vector<std::invoke_result_t<F&, size_t>> {
  detail::CollectBuffer<std::invoke_result_t<F&, size_t>> out(n);
  for_each_index(n, [&](size_t i) { out.put(i, f(i)); }, grain);
  return out.take();
}

// out[i] = f(items[i]), in item order.
template <class T, class F>
auto collect_slice(std::span<T> items, F&& f, size_t grain = 1) -> std::vector<std::invoke_result_t<F&, T&>> {
  return collect(items.size(), [&](size_t i) { return f(items[i]); }, grain);
}

// combine over map(i), i in [0, n), in a fixed tree: leaves of `grain`
// consecutive items (the last may be shorter) each folded from identity in
// item order, then a balanced binary tree over the leaves (left half of the
// leaves first). The shape depends on n and grain only. grain 0 picks the leaf
// size from n alone (about 4,096 leaves).
template <class T, class Map, class Combine>
T reduce(size_t n, T identity, Map&& map, Combine&& combine, size_t grain = 0);

// f(i) returns a Status (or another Result<void, E>); the result is the error
// of the lowest failing item, or success. Items above a failure already seen
// are skipped where they have not started.
template <class F>
auto try_for_each_index(size_t n, F&& f, size_t grain = 1) -> std::invoke_result_t<F&, size_t> {
  using S = std::invoke_result_t<F&, size_t>;
  using E = std::decay_t<decltype(std::declval<S&&>().error())>;
  if (n == 0) return S{};
  detail::ErrorSlot<E> slot;
  detail::in_worker([&] {
    auto body = [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        if (slot.beaten(i)) return;
        S s = f(i);
        if (!s.ok()) {
          slot.offer(i, std::move(s).error());
          return;
        }
      }
    };
    detail::bridge_root(n, grain, body);
  });
  std::optional<E> error = slot.take();
  if (error) return S(std::move(*error));
  return S{};
}

// f(i) returns a result type R<T> (ok(), value(), error(), as Result<T>);
// gives R<std::vector<T>>: every value in item order, or the error of the
// lowest failing item (try_for_each_index).
template <class F>
auto try_collect(size_t n, F&& f, size_t grain = 1)
    -> typename detail::RebindVector<std::invoke_result_t<F&, size_t>>::type {
  using R = std::invoke_result_t<F&, size_t>;
  using T = typename detail::RebindVector<R>::value_type;
  using Out = typename detail::RebindVector<R>::type;
  using E = std::decay_t<decltype(std::declval<R&&>().error())>;
  detail::CollectBuffer<T> out(n);
  Result<void, E> status = try_for_each_index(
      n,
      [&](size_t i) -> Result<void, E> {
        R r = f(i);
        if (!r.ok()) return std::move(r).error();
        out.put(i, std::move(r).value());
        return {};
      },
      grain);
  if (!status.ok()) return Out(std::move(status).error());
  return Out(out.take());
}

// Work that may spawn further work; scope() returns once the body and every
// spawned closure (and what they spawned) have finished.
class Scope {
 public:
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Queues f, called as f(scope) or f(); it may run on any worker of the pool.
  template <class F>
  void spawn(F&& f);

 private:
  template <class>
  friend struct ScopeJob;
  template <class F>
  friend auto scope(F&& body) -> std::invoke_result_t<F&, Scope&>;

  explicit Scope(detail::WorkerThread* owner)
      : registry_(owner->registry), owner_(owner->index) {}

  void record(std::exception_ptr e) noexcept {
    std::lock_guard<std::mutex> g(error_mutex_);
    if (!error_) error_ = std::move(e);
  }
  void finish_one() noexcept {
    detail::Registry* r = registry_;
    const size_t o = owner_;
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1 && done_.set()) r->wake_specific(o);
  }

  detail::Registry* registry_;
  size_t owner_;
  std::atomic<size_t> pending_{1};  // the body counts as one
  detail::CoreLatch done_;
  std::mutex error_mutex_;
  std::exception_ptr error_;
};

template <class F>
struct ScopeJob : detail::Job {
  template <class G>
  ScopeJob(G&& g, Scope* s) : detail::Job{&ScopeJob::run}, func(std::forward<G>(g)), scope(s) {}

  static void run(detail::Job* job) noexcept {
    auto* self = static_cast<ScopeJob*>(job);
    Scope* s = self->scope;
    try {
      if constexpr (std::is_invocable_v<F&, Scope&>)
        self->func(*s);
      else
        self->func();
    } catch (...) {
      s->record(std::current_exception());
    }
    // The closure goes before the count drops: its captures may refer to the
    // scope's frame.
    delete self;
    s->finish_one();
  }

  F func;
  Scope* scope;
};

template <class F>
void Scope::spawn(F&& f) {
  auto* job = new ScopeJob<std::decay_t<F>>(std::forward<F>(f), this);
  pending_.fetch_add(1, std::memory_order_relaxed);
  detail::WorkerThread* w = detail::tls_worker;
  if (w != nullptr && w->registry == registry_) {
    if (!w->push(job)) job->execute(job);
  } else {
    registry_->inject(job);
  }
}

// Runs body(scope) on the pool and waits for everything it spawned. The first
// exception of the body or of a spawned closure is re-raised after all have
// finished.
template <class F>
auto scope(F&& body) -> std::invoke_result_t<F&, Scope&> {
  using R = std::invoke_result_t<F&, Scope&>;
  return detail::in_worker([&]() -> R {
    detail::WorkerThread* w = detail::tls_worker;
    Scope s(w);
    detail::ResultSlot<R> result;
    auto call = [&]() -> R { return body(s); };
    try {
      result.fill(call);
    } catch (...) {
      s.record(std::current_exception());
    }
    s.finish_one();
    w->wait_until(s.done_);
    if (s.error_) std::rethrow_exception(s.error_);
    return result.take();
  });
}

}  // namespace par

template <class T, class Map, class Combine>
T par::reduce(size_t n, T identity, Map&& map, Combine&& combine, size_t grain) {
  if (n == 0) return identity;
  const size_t leaf = grain != 0 ? grain : std::max<size_t>(1, n >> 12);
  const size_t leaves = n / leaf + (n % leaf != 0);
  return detail::in_worker([&]() -> T {
    const size_t threads = detail::tls_worker->registry->num_threads();
    const size_t min_leaves = std::max<size_t>(1, leaves / (threads * detail::kPiecesPerThread));
    const detail::Splitter sp{threads * detail::kSplitsPerThread, threads};
    return detail::reduce_leaves(size_t{0}, leaves, leaf, n, identity, map, combine, sp, min_leaves, threads > 1,
                                 false);
  });
}


}  // namespace morvat
