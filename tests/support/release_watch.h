#pragma once

// Watches the library's wiping releases while alive: every owned secret
// buffer reported just before it is freed is checked to hold only zero bytes.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "program/column_trace.h"

namespace morvat::testing {

class ReleaseWatch {
 public:
  struct Seen {
    size_t bytes;
    bool all_zero;
  };
  ReleaseWatch() { set_trace_release_hook(&ReleaseWatch::hook, this); }
  ~ReleaseWatch() { set_trace_release_hook(nullptr, nullptr); }
  ReleaseWatch(const ReleaseWatch&) = delete;
  ReleaseWatch& operator=(const ReleaseWatch&) = delete;

  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_;
  }
  bool all_wiped() const {
    for (const Seen& s : seen())
      if (!s.all_zero) return false;
    return true;
  }

 private:
  static void hook(const void* data, size_t bytes, void* self) {
    const auto* p = static_cast<const uint8_t*>(data);
    bool zero = true;
    for (size_t i = 0; i < bytes; ++i) zero = zero && p[i] == 0;
    auto* w = static_cast<ReleaseWatch*>(self);
    std::lock_guard<std::mutex> g(w->mutex_);
    w->seen_.push_back({bytes, zero});
  }
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace morvat::testing
