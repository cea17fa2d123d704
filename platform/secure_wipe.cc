#include "platform/secure_wipe.h"

#include <string.h>

namespace morvat {

// explicit_bzero runs at memset speed; a volatile byte loop is about twenty
// times slower on large buffers.
void secure_wipe(void* data, size_t bytes) noexcept {
  if (bytes != 0) explicit_bzero(data, bytes);
}

}  // namespace morvat
