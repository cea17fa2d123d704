#include "platform/worker_pool.h"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <climits>
#include <cstring>

#include "platform/internal_fault.h"
#include "platform/thread_config.h"

namespace morvat {
namespace detail {

namespace {

// An idle worker first spins (cheap to leave when work comes), then yields
// its CPU, then sleeps. Waking a sleeping thread costs tens to hundreds of
// microseconds on a virtual machine, and a pool asleep wakes as a tree of
// such wake-ups, so the spin lasts about a millisecond: parallel steps
// separated by short sequential stretches find their workers awake (a
// third of a millisecond left the example proof 7% slower on 15 threads),
// while a pool with nothing to do soon uses no CPU.
constexpr unsigned kPauseRounds = 512;
constexpr unsigned kYieldRounds = 64;
constexpr unsigned kPausesPerRound = 32;
// A worker waiting for a job that a thief is running spins for about ten
// milliseconds. Completions ripple up a tree of joins, one waiting owner
// after another, and every owner that fell asleep adds a wake-up (or a
// yield on a busy machine) to the chain: a loop of 32 tasks of 0.2 ms on 15
// workers took 6.4 ms where its tasks were done after 0.6 ms. The spin costs
// CPU only while the pool has nothing to steal.
constexpr unsigned kJoinPauseRounds = 4096;

// The latch is read between pauses: completions ripple up a tree of joins
// one waiting worker after another, so each must see its latch at once.
void backoff(unsigned round, unsigned pause_rounds, const CoreLatch& latch) {
  if (round < pause_rounds) {
    for (unsigned i = 0; i < kPausesPerRound && !latch.probe(); ++i) _mm_pause();
  } else {
    sched_yield();
  }
}

}  // namespace

Registry::Registry(size_t num_threads) : num_threads_(num_threads), slots_(new SleepSlot[num_threads]) {
  workers_.reserve(num_threads);
  for (size_t i = 0; i < num_threads; ++i) workers_.push_back(std::make_unique<WorkerThread>(this, i));
}

void Registry::inject(Job* job) {
  {
    std::lock_guard<std::mutex> g(inject_mutex_);
    injected_.push_back(job);
    injected_count_.fetch_add(1, std::memory_order_seq_cst);
  }
  notify_new_work();
}

Job* Registry::take_injected() {
  if (injected_count_.load(std::memory_order_seq_cst) == 0) return nullptr;
  std::lock_guard<std::mutex> g(inject_mutex_);
  if (injected_head_ == injected_.size()) return nullptr;
  Job* job = injected_[injected_head_++];
  if (injected_head_ == injected_.size()) {
    injected_.clear();
    injected_head_ = 0;
  }
  injected_count_.fetch_sub(1, std::memory_order_seq_cst);
  return job;
}

bool Registry::has_work_anywhere() const noexcept {
  if (injected_count_.load(std::memory_order_seq_cst) != 0) return true;
  for (const auto& w : workers_)
    if (!w->deque.looks_empty()) return true;
  return false;
}

void Registry::wake_any() noexcept {
  const size_t n = num_threads_;
  const size_t start = wake_cursor_.fetch_add(1, std::memory_order_relaxed) % n;
  for (size_t k = 0; k < n; ++k) {
    size_t v = start + k;
    if (v >= n) v -= n;
    SleepSlot& slot = slots_[v];
    if (!slot.sleeping.load(std::memory_order_relaxed)) continue;
    std::lock_guard<std::mutex> g(slot.mutex);
    if (!slot.sleeping.load(std::memory_order_relaxed)) continue;
    slot.sleeping.store(false, std::memory_order_relaxed);
    slot.woken_to_search = true;
    // Counted as searching from now, so the next pushes do not wake more
    // workers while this one is still getting up.
    searching_.fetch_add(1, std::memory_order_seq_cst);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    slot.cv.notify_one();
    return;
  }
}

void Registry::wake_specific(size_t index) noexcept {
  SleepSlot& slot = slots_[index];
  std::lock_guard<std::mutex> g(slot.mutex);
  if (!slot.sleeping.load(std::memory_order_relaxed)) return;
  slot.sleeping.store(false, std::memory_order_relaxed);
  slot.woken_to_search = false;
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  slot.cv.notify_one();
}

void Registry::wake_all() noexcept {
  for (size_t i = 0; i < num_threads_; ++i) wake_specific(i);
}

void Registry::stop_searching() noexcept {
  // Any worker that stops searching, not only the last, passes visible work
  // on to two sleepers: wake-ups then spread as a tree (1, 2, 4, ... getting
  // up at once) instead of one chain of slow wake-ups after another. A pool
  // asleep took a millisecond and more to be all at work again.
  searching_.fetch_sub(1, std::memory_order_seq_cst);
  for (int k = 0; k < 2; ++k) {
    if (sleepers_.load(std::memory_order_seq_cst) == 0 || !has_work_anywhere()) return;
    wake_any();
  }
}

Job* WorkerThread::find_work() {
  if (Job* job = deque.pop()) return job;
  const size_t n = registry->num_threads();
  if (n > 1) {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    const size_t start = static_cast<size_t>(rng % n);
    for (size_t k = 0; k < n; ++k) {
      size_t v = start + k;
      if (v >= n) v -= n;
      if (v == index) continue;
      if (Job* job = registry->worker(v).deque.steal()) return job;
    }
  }
  return registry->take_injected();
}

void WorkerThread::wait_until_cold(CoreLatch& latch) {
  Registry& reg = *registry;
  // Between jobs a worker waits on the pool's terminate latch; any other
  // latch waits on work already handed out.
  const unsigned pause_rounds = &latch == &reg.terminate_latch() ? kPauseRounds : kJoinPauseRounds;
  bool searching = false;
  unsigned idle = 0;
  while (!latch.probe()) {
    if (Job* job = find_work()) {
      if (searching) {
        searching = false;
        reg.stop_searching();
      }
      idle = 0;
      job->execute(job);
      continue;
    }
    if (!searching) {
      searching = true;
      reg.searching_.fetch_add(1, std::memory_order_seq_cst);
    }
    if (idle < pause_rounds + kYieldRounds) {
      backoff(idle++, pause_rounds, latch);
      continue;
    }
    searching = false;
    reg.searching_.fetch_sub(1, std::memory_order_seq_cst);
    searching = sleep(latch);
    idle = 0;
  }
  if (searching) reg.stop_searching();
}

bool WorkerThread::sleep(CoreLatch& latch) {
  if (!latch.prepare_sleep()) return false;
  Registry& reg = *registry;
  SleepSlot& slot = reg.slots_[index];
  std::unique_lock<std::mutex> lock(slot.mutex);
  slot.sleeping.store(true, std::memory_order_relaxed);
  reg.sleepers_.fetch_add(1, std::memory_order_seq_cst);
  // After announcing: a push that did not see us is visible here.
  if (latch.probe() || reg.has_work_anywhere()) {
    slot.sleeping.store(false, std::memory_order_relaxed);
    reg.sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  }
  do {
    slot.cv.wait(lock);
  } while (slot.sleeping.load(std::memory_order_relaxed));
  return std::exchange(slot.woken_to_search, false);
}

namespace {

void* worker_main(void* arg) {
  auto* w = static_cast<WorkerThread*>(arg);
  tls_worker = w;
  w->wait_until(w->registry->terminate_latch());
  tls_worker = nullptr;
  return nullptr;
}

}  // namespace
}  // namespace detail

WorkerPool::WorkerPool(size_t n) : registry_(std::make_unique<detail::Registry>(n)) {}

std::unique_ptr<WorkerPool> WorkerPool::create(const Config& config) {
  const size_t n = pool_thread_count(config.num_threads, available_cpu_count());
  std::unique_ptr<WorkerPool> pool(new WorkerPool(n));

  size_t stack = config.stack_size != 0 ? config.stack_size : kWorkerStackSize;
  if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) internal_fault("worker pool: cannot initialise thread attributes");
  int rc = pthread_attr_setstacksize(&attr, stack);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    internal_fault("worker pool: stack size of " + std::to_string(stack) + " bytes refused: " + std::strerror(rc));
  }
  pool->threads_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    pthread_t handle;
    rc = pthread_create(&handle, &attr, detail::worker_main, &pool->registry_->worker(i));
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      pool->shutdown();
      internal_fault("worker pool: cannot start thread " + std::to_string(i) + " of " + std::to_string(n) + ": " +
                     std::strerror(rc));
    }
    pool->threads_.push_back(static_cast<unsigned long>(handle));
    if (config.thread_name) {
      // Set from here, not by the thread, so the names are in place when
      // create() returns. The kernel keeps 15 bytes.
      std::string name = config.thread_name(i);
      if (name.size() > 15) name.resize(15);
      pthread_setname_np(handle, name.c_str());
    }
  }
  pthread_attr_destroy(&attr);
  return pool;
}

void WorkerPool::shutdown() noexcept {
  detail::Registry& reg = *registry_;
  reg.terminate_latch().set();
  reg.wake_all();
  for (unsigned long t : threads_) pthread_join(static_cast<pthread_t>(t), nullptr);
  threads_.clear();
}

WorkerPool::~WorkerPool() { shutdown(); }

namespace {

// The text of the exception being handled; empty when there is none to give
// or no memory to give it in.
std::string describe_build_failure() noexcept {
  try {
    try {
      throw;
    } catch (const InternalFault& fault) {
      return fault.message();
    } catch (const std::exception& e) {
      return std::string("worker pool: cannot be built: ") + e.what();
    }
  } catch (...) {
  }
  return {};
}

}  // namespace

WorkerPool& global_pool() {
  // Leaked on purpose: the pool lives until the process ends, and joining
  // workers from a static destructor could wait on work still running. A
  // failed build is remembered and reported again: it is never retried.
  struct Built {
    WorkerPool* pool = nullptr;
    std::string failure;
  };
  // Every failure is caught: one escaping the initialiser would make the next
  // call build again.
  static const Built built = []() noexcept {
    Built b;
    try {
      WorkerPool::Config config;
      config.num_threads = configured_thread_count();
      config.stack_size = kWorkerStackSize;
      config.thread_name = worker_thread_name;
      b.pool = WorkerPool::create(config).release();
    } catch (...) {
      b.pool = nullptr;
      b.failure = describe_build_failure();
    }
    return b;
  }();
  if (!built.pool) internal_fault(built.failure.empty() ? "worker pool: cannot be built" : built.failure);
  return *built.pool;
}

}  // namespace morvat
