#pragma once

// Machinery of the worker pool: jobs, the per-worker deques, latches and the
// registry of one pool. Only platform/worker_pool.h and platform/parallel.h
// include it; callers use those.
//
// Each worker owns a deque: fork-join pushes the second closure, runs the
// first and takes the second back unless a thief got it, in which case the
// worker steals other work until the thief is done. Jobs live on the stack of
// the thread that waits for them; only scope spawns are heap-allocated.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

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

}  // namespace morvat
