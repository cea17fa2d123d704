#pragma once

// Test seams of the prove driver, linked into test binaries only: the
// operating system's random bytes replaced by given ones or by a failure,
// and a hook run inside morvat_prove with the prove lock held. Linking this
// file's object puts its definitions of os_random_bytes and
// prove_session_entered in place of the library's (prover/os_random.h).
// Every setter returns the seam to the real behaviour when given nothing.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace morvat::testing {

// The next proofs read these 32 bytes as the OS bytes; none: getrandom.
void set_injected_os_bytes(std::optional<std::array<uint8_t, 32>> bytes);
// The next proofs see the random source fail with this description.
void set_os_random_failure(std::optional<std::string> description);
// Runs inside every morvat_prove, on the calling thread, after the lock is
// taken and the thread's in-prove flag is set.
void set_prove_entered_hook(std::function<void()> hook);

// Sets a seam for one scope and puts it back after.
class ScopedOsBytes {
 public:
  explicit ScopedOsBytes(const std::array<uint8_t, 32>& bytes) { set_injected_os_bytes(bytes); }
  ~ScopedOsBytes() { set_injected_os_bytes(std::nullopt); }
};
class ScopedProveHook {
 public:
  explicit ScopedProveHook(std::function<void()> hook) { set_prove_entered_hook(std::move(hook)); }
  ~ScopedProveHook() { set_prove_entered_hook(nullptr); }
};

}  // namespace morvat::testing
