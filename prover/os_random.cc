/*
 * Fills a buffer from getrandom, looping because one call may deliver fewer bytes than asked.
 */
#include "prover/os_random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace morvat {

std::optional<std::string> system_random_bytes(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      // Saved at once, as building the message could change errno.
      const int err = errno;
      // A signal interrupted the call; filled is unchanged, so the retry resumes there.
      if (err == EINTR) continue;
      return "getrandom: " + std::system_category().message(err) + " (errno " + std::to_string(err) + ")";
    }
    if (got == 0) return std::string("getrandom: returned no bytes");
    filled += static_cast<size_t>(got);
  }
  return std::nullopt;
}

}  // namespace morvat
