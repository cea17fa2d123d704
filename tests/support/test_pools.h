#pragma once

// Worker pools of fixed sizes for tests that compare thread counts; built on
// first use and kept for the process.

#include <cstddef>

#include "platform/worker_pool.h"

namespace morvat::test {

WorkerPool& test_pool(size_t threads);

// f() run on a pool of that many threads.
template <class F>
decltype(auto) on_threads(size_t threads, F&& f) {
  return test_pool(threads).install(std::forward<F>(f));
}

}  // namespace morvat::test
