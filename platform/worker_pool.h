#pragma once

// The process's work-stealing pool and the parallel primitives every
// subsystem uses. Results never depend on the thread count: collects keep
// item order and reductions combine in a fixed tree over the item range.
//
// Every primitive runs on the pool the calling thread belongs to; called from
// any other thread it hands the work to the process-wide pool and waits, so
// only pool threads ever run the work. An exception raised by any piece
// (InternalFault above all) is re-raised on the calling thread once every
// piece that had started has stopped.
//
// Each worker owns a deque: fork-join pushes the second closure, runs the
// first and takes the second back unless a thief got it, in which case the
// worker steals other work until the thief is done. Jobs live on the stack of
// the thread that waits for them; only scope spawns are heap-allocated.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/internal_fault.h"
#include "platform/poison_mutex.h"
#include "platform/result.h"

namespace morvat {

class WorkerPool;
namespace par {
class Scope;
}

namespace detail {

class Registry;

// What a deque holds: one function pointer in front of the job's own data.
struct Job {
  void (*execute)(Job*);
};

// Chase-Lev deque of fixed capacity. The owner pushes and pops at the bottom,
// thieves take from the top. A full deque makes the owner run the job itself,
// so nesting depth is never a failure.
class JobDeque {
 public:
  static constexpr int64_t kCapacity = int64_t{1} << 11;

  bool push(Job* job) noexcept {
    const int64_t b = bottom_.load(std::memory_order_relaxed);
    const int64_t t = top_.load(std::memory_order_acquire);
    if (b - t >= kCapacity) [[unlikely]]
      return false;
    slots_[b & (kCapacity - 1)].store(job, std::memory_order_relaxed);
    // seq_cst: an idle worker announces itself and then looks at the deques,
    // the pusher publishes and then looks at the idle counts; one of the two
    // sees the other.
    bottom_.store(b + 1, std::memory_order_seq_cst);
    return true;
  }

  Job* pop() noexcept {
    const int64_t b = bottom_.load(std::memory_order_relaxed) - 1;
    bottom_.store(b, std::memory_order_seq_cst);
    int64_t t = top_.load(std::memory_order_seq_cst);
    if (t > b) {
      bottom_.store(b + 1, std::memory_order_release);
      return nullptr;
    }
    Job* job = slots_[b & (kCapacity - 1)].load(std::memory_order_relaxed);
    if (t == b) {
      // The last job: race the thieves for it.
      if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed))
        job = nullptr;
      bottom_.store(b + 1, std::memory_order_release);
    }
    return job;
  }

  // None when empty or when another thief won the race.
  Job* steal() noexcept {
    int64_t t = top_.load(std::memory_order_seq_cst);
    const int64_t b = bottom_.load(std::memory_order_seq_cst);
    if (t >= b) return nullptr;
    Job* job = slots_[t & (kCapacity - 1)].load(std::memory_order_relaxed);
    if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed))
      return nullptr;
    return job;
  }

  bool looks_empty() const noexcept {
    return top_.load(std::memory_order_seq_cst) >= bottom_.load(std::memory_order_seq_cst);
  }

 private:
  alignas(64) std::atomic<int64_t> top_{0};
  alignas(64) std::atomic<int64_t> bottom_{0};
  alignas(64) std::atomic<Job*> slots_[kCapacity] = {};
};

// The set/unset flag every latch is built on. Its owner may mark it before
// falling asleep, so that whoever sets it knows to wake the owner.
class CoreLatch {
 public:
  bool probe() const noexcept { return state_.load(std::memory_order_acquire) == kSet; }

  // False when the latch is already set (the owner must not sleep).
  bool prepare_sleep() noexcept {
    uint32_t s = state_.load(std::memory_order_acquire);
    while (s == kUnset)
      if (state_.compare_exchange_weak(s, kSleeping, std::memory_order_acq_rel, std::memory_order_acquire))
        return true;
    return s != kSet;
  }

  // True when the owner may be asleep and has to be woken.
  bool set() noexcept { return state_.exchange(kSet, std::memory_order_acq_rel) == kSleeping; }

 private:
  static constexpr uint32_t kUnset = 0, kSleeping = 1, kSet = 2;
  std::atomic<uint32_t> state_{kUnset};
};

struct alignas(64) WorkerThread {
  WorkerThread(Registry* r, size_t i) : registry(r), index(i), rng(0x9e3779b97f4a7c15ull * (i + 1)) {}

  Registry* registry;
  size_t index;
  uint64_t rng;
  JobDeque deque;

  // Pushes and tells idle workers; false when the deque is full.
  bool push(Job* job) noexcept;
  // Own deque first, then the other workers', then the injected queue.
  Job* find_work();
  // Runs other work until the latch is set; sleeps when there is none.
  void wait_until(CoreLatch& latch) {
    if (!latch.probe()) wait_until_cold(latch);
  }
  void wait_until_cold(CoreLatch& latch);

 private:
  bool sleep(CoreLatch& latch);
};

// The worker the calling thread is, if any.
inline thread_local WorkerThread* tls_worker = nullptr;

struct alignas(64) SleepSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> sleeping{false};
  bool woken_to_search = false;  // under mutex
};

// The shared state of one pool.
class Registry {
 public:
  explicit Registry(size_t num_threads);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  size_t num_threads() const noexcept { return num_threads_; }
  WorkerThread& worker(size_t i) noexcept { return *workers_[i]; }

  // Called after new work became visible.
  void notify_new_work() noexcept {
    if (sleepers_.load(std::memory_order_seq_cst) != 0 && searching_.load(std::memory_order_seq_cst) == 0)
      wake_any();
  }

  // Work from outside the pool.
  void inject(Job* job);
  Job* take_injected();

  bool has_work_anywhere() const noexcept;
  void wake_any() noexcept;
  void wake_specific(size_t index) noexcept;
  void wake_all() noexcept;
  // A worker stops looking for work (it found some, or its latch is set);
  // work still in view then goes to a sleeper.
  void stop_searching() noexcept;

  CoreLatch& terminate_latch() noexcept { return terminate_; }

 private:
  friend struct WorkerThread;

  size_t num_threads_;
  std::vector<std::unique_ptr<WorkerThread>> workers_;
  std::unique_ptr<SleepSlot[]> slots_;

  alignas(64) std::atomic<uint32_t> sleepers_{0};
  std::atomic<uint32_t> searching_{0};
  std::atomic<size_t> wake_cursor_{0};

  alignas(64) std::mutex inject_mutex_;
  std::vector<Job*> injected_;  // taken from the front by index
  size_t injected_head_ = 0;
  std::atomic<size_t> injected_count_{0};

  CoreLatch terminate_;
};

inline bool WorkerThread::push(Job* job) noexcept {
  if (!deque.push(job)) return false;
  registry->notify_new_work();
  return true;
}

// Latch of a job whose owner is a worker (it helps while it waits).
struct SpinLatch {
  SpinLatch(Registry* r, size_t owner_index) : registry(r), owner(owner_index) {}
  void set() noexcept {
    // Read before setting: the owner may return and free the latch at once.
    Registry* r = registry;
    const size_t o = owner;
    if (core.set()) r->wake_specific(o);
  }
  CoreLatch core;
  Registry* registry;
  size_t owner;
};

// Latch of a job whose owner is a thread outside every pool: it blocks.
struct LockLatch {
  void set() noexcept {
    std::lock_guard<std::mutex> g(mutex);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> l(mutex);
    cv.wait(l, [&] { return done; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

// F is called with `migrated`: true when another thread than the one that
// queued the job runs it.
template <class F, class L>
struct StackJob : Job {
  template <class... LatchArgs>
  explicit StackJob(F& f, LatchArgs&&... latch_args)
      : Job{&StackJob::run}, func(&f), latch(std::forward<LatchArgs>(latch_args)...) {}

  static void run(Job* job) noexcept {
    auto* self = static_cast<StackJob*>(job);
    try {
      (*self->func)(true);
    } catch (...) {
      self->error = std::current_exception();
    }
    self->latch.set();
  }

  F* func;
  L latch;
  std::exception_ptr error;
};

// Runs a(false) and b(migrated) on worker w, b possibly on a thief; returns
// when both have finished. An exception of a wins over one of b; when a fails
// and b was never taken by a thief, b does not run.
template <class A, class B>
void join_on_worker(WorkerThread* w, A& a, B& b) {
  StackJob<B, SpinLatch> job_b(b, w->registry, w->index);
  if (!w->push(&job_b)) [[unlikely]] {
    a(false);
    b(false);
    return;
  }
  std::exception_ptr a_error;
  try {
    a(false);
  } catch (...) {
    a_error = std::current_exception();
  }
  while (!job_b.latch.core.probe()) {
    Job* job = w->deque.pop();
    if (job == &job_b) {
      if (a_error) std::rethrow_exception(a_error);
      b(false);
      return;
    }
    if (job == nullptr) {
      // A thief has b: help until it is done.
      w->wait_until(job_b.latch.core);
      break;
    }
    // A job that a spawned into a scope and left above b.
    job->execute(job);
  }
  if (a_error) std::rethrow_exception(a_error);
  if (job_b.error) std::rethrow_exception(job_b.error);
}

// Holds what a closure returned, for any return type.
template <class R>
class ResultSlot {
 public:
  template <class F>
  void fill(F& f) {
    value_.emplace(std::invoke(f));
  }
  R take() { return std::move(*value_); }

 private:
  std::optional<R> value_;
};
template <class R>
class ResultSlot<R&> {
 public:
  template <class F>
  void fill(F& f) {
    value_ = &std::invoke(f);
  }
  R& take() { return *value_; }

 private:
  R* value_ = nullptr;
};
template <>
class ResultSlot<void> {
 public:
  template <class F>
  void fill(F& f) {
    std::invoke(f);
  }
  void take() {}
};

}  // namespace detail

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

namespace detail {

// Runs f on the caller's pool, or on the global pool from outside any pool.
template <class F>
decltype(auto) in_worker(F&& f) {
  if (tls_worker != nullptr) return std::invoke(std::forward<F>(f));
  return global_pool().install(std::forward<F>(f));
}

// Halving budget for adaptive splitting: a range splits while budget is left,
// and a range that a thief took starts again with at least the thread count,
// so stolen (slow) parts keep splitting and fast parts stay whole.
struct Splitter {
  size_t splits;
  size_t threads;
  bool try_split(size_t len, size_t min_len, bool migrated) noexcept {
    if (len / 2 < min_len) return false;
    if (migrated) {
      splits = std::max(splits / 2, threads);
      return true;
    }
    if (splits == 0) return false;
    splits /= 2;
    return true;
  }
};

// A range starts with a budget of a few splits per thread, so that a worker
// the system takes off its CPU holds up only a small piece; thieves re-split
// what they take, but past a few dozen pieces per thread more pieces only
// cost steals.
inline constexpr size_t kSplitsPerThread = 4;
inline constexpr size_t kPiecesPerThread = 32;

template <class Body>
void bridge(size_t lo, size_t hi, Splitter sp, size_t grain, bool migrated, Body& body) {
  if (sp.try_split(hi - lo, grain, migrated)) {
    const size_t mid = lo + (hi - lo) / 2;
    auto left = [&](bool m) { bridge(lo, mid, sp, grain, m, body); };
    auto right = [&](bool m) { bridge(mid, hi, sp, grain, m, body); };
    join_on_worker(tls_worker, left, right);
  } else {
    body(lo, hi);
  }
}

// body(lo, hi) over pieces covering [0, n); must run on a worker.
template <class Body>
void bridge_root(size_t n, size_t grain, Body& body) {
  const size_t threads = tls_worker->registry->num_threads();
  if (threads == 1 || n / 2 < std::max<size_t>(grain, 1)) {
    body(size_t{0}, n);
    return;
  }
  const size_t min_piece = std::max<size_t>({grain, 1, n / (threads * kPiecesPerThread)});
  bridge(0, n, Splitter{threads * kSplitsPerThread, threads}, min_piece, false, body);
}

template <class R>
struct RebindVector;
template <template <class...> class R, class T, class... Rest>
struct RebindVector<R<T, Rest...>> {
  using value_type = T;
  using type = R<std::vector<T>, Rest...>;
};

// Storage for out[i] = f(i) written in any order: the vector itself where a
// default value can be overwritten (not vector<bool>, whose bits share words),
// optional slots otherwise.
template <class T>
class CollectBuffer {
 public:
  explicit CollectBuffer(size_t n) : slots_(n) {}

  void put(size_t i, T&& value) {
    if constexpr (kDirect)
      slots_[i] = std::move(value);
    else
      slots_[i].emplace(std::move(value));
  }

  // Once every slot is filled.
  std::vector<T> take() {
    if constexpr (kDirect) {
      return std::move(slots_);
    } else {
      std::vector<T> out;
      out.reserve(slots_.size());
      for (auto& s : slots_) out.push_back(std::move(*s));
      return out;
    }
  }

 private:
  static constexpr bool kDirect =
      std::is_default_constructible_v<T> && std::is_move_assignable_v<T> && !std::is_same_v<T, bool>;
  std::vector<std::conditional_t<kDirect, T, std::optional<T>>> slots_;
};

}  // namespace detail

namespace par {

// Keeps the error of the lowest failing item of a fallible parallel step, so
// that the error reported does not depend on which worker came first. Items
// above the lowest failure seen so far are skipped; those below it still run,
// since their error would win. The slot's mutex is a leaf lock.
template <class E>
class ErrorSlot {
 public:
  // True when item i can no longer change the outcome.
  bool beaten(size_t i) const noexcept { return i > lowest_.load(std::memory_order_relaxed); }

  void offer(size_t i, E error) {
    auto guard = slot_.lock();
    if (guard.poisoned()) internal_fault("error slot poisoned");
    if (i >= lowest_.load(std::memory_order_relaxed)) return;
    *guard = std::move(error);
    lowest_.store(i, std::memory_order_relaxed);
  }

  // The stored error; call once every piece has finished.
  std::optional<E> take() {
    auto guard = slot_.lock();
    if (guard.poisoned()) internal_fault("error slot poisoned");
    return std::move(*guard);
  }

 private:
  std::atomic<size_t> lowest_{SIZE_MAX};
  PoisonMutex<std::optional<E>> slot_;
};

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
  ErrorSlot<E> slot;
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

namespace detail {

template <class T, class Map, class Combine>
T reduce_leaves(size_t l0, size_t l1, size_t leaf, size_t n, const T& identity, Map& map, Combine& combine,
                Splitter sp, size_t min_leaves, bool may_split, bool migrated) {
  if (l1 - l0 == 1) {
    T acc = identity;
    const size_t end = n - l0 * leaf < leaf ? n : (l0 + 1) * leaf;
    for (size_t i = l0 * leaf; i < end; ++i) acc = combine(std::move(acc), map(i));
    return acc;
  }
  const size_t mid = l0 + (l1 - l0) / 2;
  if (may_split && sp.try_split(l1 - l0, min_leaves, migrated)) {
    std::optional<T> left, right;
    auto a = [&](bool m) {
      left.emplace(reduce_leaves(l0, mid, leaf, n, identity, map, combine, sp, min_leaves, true, m));
    };
    auto b = [&](bool m) {
      right.emplace(reduce_leaves(mid, l1, leaf, n, identity, map, combine, sp, min_leaves, true, m));
    };
    join_on_worker(tls_worker, a, b);
    return combine(std::move(*left), std::move(*right));
  }
  T left = reduce_leaves(l0, mid, leaf, n, identity, map, combine, sp, min_leaves, false, false);
  T right = reduce_leaves(mid, l1, leaf, n, identity, map, combine, sp, min_leaves, false, false);
  return combine(std::move(left), std::move(right));
}

}  // namespace detail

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
