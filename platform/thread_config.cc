/*
 * Turns the text of MORVAT_THREADS, or failing that the CPU count, into the size of the worker
 * pool, and builds worker names. configured_thread_count() gives the request, and
 * pool_thread_count() then resolves a zero and applies the cap. No result is kept between calls.
 */
#include "platform/thread_config.h"

#include <sched.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>

namespace morvat {

std::string worker_thread_name(size_t index) { return "morvat-" + std::to_string(index); }

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr uint32_t kMinForLength[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The minimum per length rejects overlong forms: C0 AF decodes to 0x2f, below the 0x80 that
    // two bytes must reach.
    if (cp < kMinForLength[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::optional<uint64_t> parse_thread_count(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(ch - '0');
    // Tested before multiplying, so value never wraps: after 1844674407370955161 a digit 5 still
    // fits, a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// 16 CPUs give 8 and 17 give 16. The early return also keeps cpus - 1 from wrapping at zero.
size_t default_thread_count(size_t cpus) {
  if (cpus <= 2) return 1;
  return std::bit_floor(cpus - 1);
}

std::optional<size_t> available_cpu_count() {
  // The affinity mask says what this process may use; grow the set for
  // machines with more CPUs than the default mask holds.
  for (size_t n = 1024; n <= (size_t{1} << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      if (count > 0) return static_cast<size_t>(count);
      break;
    }
    CPU_FREE(set);
    // EINVAL is how the kernel reports a mask too small for its CPUs, so only that error tries a
    // doubled set; others fall through to sysconf.
    if (errno != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<size_t>(online);
  return std::nullopt;
}

size_t pool_thread_count(uint64_t requested, std::optional<size_t> cpus) {
  uint64_t count = requested;
  if (count == 0) count = cpus.value_or(1);
  if (count > kMaxWorkerThreads) count = kMaxWorkerThreads;
  return static_cast<size_t>(count);
}

uint64_t configured_thread_count() {
  if (const char* value = std::getenv("MORVAT_THREADS")) {
    // An explicit "0" parses and is returned as 0, which pool_thread_count() turns into one worker
    // per CPU: 16 on 16 CPUs, where an unset or malformed value gives 8.
    if (auto parsed = parse_thread_count(value)) return *parsed;
  }
  const auto cpus = available_cpu_count();
  return cpus ? default_thread_count(*cpus) : 1;
}

}  // namespace morvat
