#pragma once

// Checks that watched heap blocks hold only zero bytes when they are freed:
// the test registers the blocks of a secret (pad entries, key holders) and the
// test binaries' replacement operator delete (allocation_failures.cc)
// inspects each one just before freeing it. Nothing here allocates, so the
// operators cannot recurse.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace morvat::test {

class FreeWatch {
 public:
  enum Outcome : int { kPending = 0, kWiped = 1, kNotWiped = 2, kUnsized = 3 };
  static constexpr int kSlots = 64;

  // Starts watching the block that begins at p; false when every slot is taken.
  static bool watch(const void* p) {
    for (int i = 0; i < kSlots; ++i) {
      const void* expected = nullptr;
      if (slots()[i].compare_exchange_strong(expected, p)) {
        outcomes()[i].store(kPending);
        return true;
      }
    }
    return false;
  }
  // The outcome for p (kPending until it is freed) and forgets it once known.
  static Outcome take(const void* p) {
    for (int i = 0; i < kSlots; ++i) {
      if (slots()[i].load() != p) continue;
      const Outcome o = static_cast<Outcome>(outcomes()[i].load());
      if (o != kPending) slots()[i].store(nullptr);
      return o;
    }
    return kPending;
  }

  // Stops watching p whatever its outcome.
  static void forget(const void* p) {
    for (int i = 0; i < kSlots; ++i)
      if (slots()[i].load() == p) slots()[i].store(nullptr);
  }

  // Called by the replacement operators. A watched pointer may lie inside the
  // freed block: a block aligned by hand is freed from the heap address below
  // it, and all of the heap block must then be zero.
  static void freeing(void* p, size_t bytes, bool sized) noexcept {
    if (p == nullptr) return;
    const auto lo = reinterpret_cast<uintptr_t>(p);
    for (int i = 0; i < kSlots; ++i) {
      const auto w = reinterpret_cast<uintptr_t>(slots()[i].load(std::memory_order_acquire));
      const bool inside = w == lo || (sized && w > lo && w - lo < bytes);
      if (!inside || outcomes()[i].load() != kPending) continue;
      Outcome o = kWiped;
      if (!sized) {
        o = kUnsized;
      } else {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t k = 0; k < bytes; ++k)
          if (b[k] != 0) o = kNotWiped;
      }
      outcomes()[i].store(o);
      return;
    }
  }

 private:
  static std::atomic<const void*>* slots() {
    static std::atomic<const void*> s[kSlots];
    return s;
  }
  static std::atomic<int>* outcomes() {
    static std::atomic<int> o[kSlots];
    return o;
  }
};

// The watch on a plain vector's block, which is freed as it is: kNotWiped
// where the watch works, kPending where the build keeps its own operator
// delete (a sanitizer build) and the watch sees nothing; none when no slot
// is free. The vector is made outside the operators.
template <class T>
std::optional<FreeWatch::Outcome> plain_free_outcome(const T& value) {
  const void* plain = nullptr;
  {
    std::vector<T> v(100, value);
    plain = v.data();
    if (!FreeWatch::watch(plain)) return std::nullopt;
  }
  const FreeWatch::Outcome probe = FreeWatch::take(plain);
  if (probe == FreeWatch::kPending) FreeWatch::forget(plain);
  return probe;
}

}  // namespace morvat::test
