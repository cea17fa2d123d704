#pragma once

// A mutex around a value that remembers a fault: a guard released while an
// exception unwinds through its holder marks the mutex, and every later holder
// is told. The value may be half-updated then, so each user decides whether a
// marked mutex is still usable (the error slot and the label cache treat it as
// an internal fault; the prove lock is taken all the same).

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace morvat {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          entry_exceptions_(other.entry_exceptions_),
          poisoned_(other.poisoned_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { release(); }

    // Whether a fault had marked the mutex before this guard took it.
    bool poisoned() const { return poisoned_; }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Unlocks before the end of the scope.
    void unlock() { release(); }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner)
        : owner_(owner),
          entry_exceptions_(std::uncaught_exceptions()),
          poisoned_(owner->poisoned_.load(std::memory_order_relaxed)) {}

    void release() {
      if (owner_ == nullptr) return;
      // More exceptions in flight than when the lock was taken: this guard is
      // being destroyed by unwinding, so the holder did not finish its update.
      if (std::uncaught_exceptions() > entry_exceptions_) owner_->poisoned_.store(true, std::memory_order_relaxed);
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

    PoisonMutex* owner_;
    int entry_exceptions_;
    bool poisoned_;
  };

  template <class... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Waits for the mutex; a marked mutex is taken all the same (see poisoned()).
  Guard lock() {
    mutex_.lock();
    return Guard(this);
  }

  // None when another thread holds it.
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return std::optional<Guard>(Guard(this));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  void clear_poison() { poisoned_.store(false, std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  // Written and read only with mutex_ held, except for is_poisoned().
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace morvat
