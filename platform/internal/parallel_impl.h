#pragma once

// Machinery of the parallel loops: range splitting, collect buffers, the error
// slot of fallible loops and the reduction tree. Only platform/parallel.h
// includes it.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/internal/pool_core.h"
#include "platform/internal_fault.h"
#include "platform/poison_mutex.h"
#include "platform/worker_pool.h"

namespace morvat {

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

}  // namespace morvat
