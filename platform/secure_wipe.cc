#include "platform/secure_wipe.h"

#include <string.h>

namespace morvat {

// explicit_bzero runs at memset speed; a volatile byte loop is about ten
// times slower on large buffers.
void secure_wipe(void* data, size_t bytes) noexcept {
  if (bytes != 0) explicit_bzero(data, bytes);
}

void free_wiped(void* data, size_t bytes, std::align_val_t align) noexcept {
  if (data == nullptr) return;
  secure_wipe(data, bytes);
  ::operator delete(data, bytes, align);
}

}  // namespace morvat
