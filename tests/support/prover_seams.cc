/*
 * Replaces the random source and the prove-entry callback with versions steered by one
 * mutex-guarded record, which the setters fill.
 */
#include "tests/support/prover_seams.h"

#include <cstring>
#include <mutex>
#include <span>

#include "prover/os_random.h"

namespace morvat {

namespace {

struct Seams {
  std::mutex mutex;
  std::optional<std::array<uint8_t, 32>> os_bytes;
  std::optional<std::string> failure;
  std::function<void()> hook;
};

Seams& seams() {
  // Never deleted, so it stays usable during static destruction.
  static Seams* const s = new Seams();
  return *s;
}

}  // namespace

std::optional<std::string> os_random_bytes(std::span<uint8_t> out) {
  Seams& s = seams();
  // A set failure wins over injected bytes, and those serve only 32-byte requests; other requests
  // reach the system source with the lock released.
  std::unique_lock lock(s.mutex);
  if (s.failure) return s.failure;
  if (s.os_bytes && out.size() == s.os_bytes->size()) {
    std::memcpy(out.data(), s.os_bytes->data(), out.size());
    return std::nullopt;
  }
  lock.unlock();
  return system_random_bytes(out);
}

void prove_session_entered() {
  std::function<void()> hook;
  {
    // The hook is copied and run outside the lock, so it may call the setters without deadlock.
    std::lock_guard lock(seams().mutex);
    hook = seams().hook;
  }
  if (hook) hook();
}

namespace testing {

void set_injected_os_bytes(std::optional<std::array<uint8_t, 32>> bytes) {
  std::lock_guard lock(seams().mutex);
  seams().os_bytes = bytes;
}

void set_os_random_failure(std::optional<std::string> description) {
  std::lock_guard lock(seams().mutex);
  seams().failure = std::move(description);
}

void set_prove_entered_hook(std::function<void()> hook) {
  std::lock_guard lock(seams().mutex);
  seams().hook = std::move(hook);
}

}  // namespace testing

}  // namespace morvat
