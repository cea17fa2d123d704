#pragma once

// How the process-wide worker pool is configured: its thread count from
// MORVAT_THREADS or the CPU count, its stack size and its thread names.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvat {

// Every pool thread gets this much stack; the NTT and sumcheck recursions
// keep their buffers on it.
inline constexpr size_t kWorkerStackSize = size_t{16} << 20;

// A pool never starts more threads than this.
inline constexpr size_t kMaxWorkerThreads = 65535;

// "morvat-" and the worker's index in decimal.
std::string worker_thread_name(size_t index);

// The value of MORVAT_THREADS as a count: valid UTF-8 holding an unsigned
// decimal integer (digits only, one optional leading '+', no spaces, at most
// 2^64 - 1). None for anything else, which means "use the default".
std::optional<uint64_t> parse_thread_count(std::string_view text);

// The largest power of two at most cpus - 1 (1 for one or two CPUs).
size_t default_thread_count(size_t cpus);

// CPUs this process may run on; none when they cannot be read.
std::optional<size_t> available_cpu_count();

// The count a pool is built with when asked for `requested` threads: 0 leaves
// it to the pool (one worker per CPU, 1 when the CPUs cannot be read); the
// result is capped at kMaxWorkerThreads.
size_t pool_thread_count(uint64_t requested, std::optional<size_t> cpus);

// The thread count of the process-wide pool, from MORVAT_THREADS as it reads
// now (the pool reads it once, when it is built).
uint64_t configured_thread_count();

}  // namespace morvat
