#include "platform/secure_wipe.h"

#include <string.h>

#include "platform/parallel.h"

namespace morvat {
namespace {

// 8 MiB and more: one thread alone would hold up the proof for milliseconds.
constexpr size_t kParallelWipe = size_t{8} << 20;
constexpr size_t kWipePiece = size_t{1} << 20;

}  // namespace

// explicit_bzero runs at memset speed; a volatile byte loop is about ten
// times slower on large buffers.
void secure_wipe(void* data, size_t bytes) noexcept {
  if (bytes != 0) explicit_bzero(data, bytes);
}

void secure_wipe_block(void* data, size_t bytes) noexcept {
  if (bytes < kParallelWipe || detail::tls_worker == nullptr) {
    secure_wipe(data, bytes);
    return;
  }
  unsigned char* p = static_cast<unsigned char*>(data);
  par::for_each_chunk(bytes, kWipePiece, [&](size_t lo, size_t hi) { secure_wipe(p + lo, hi - lo); });
}

void free_wiped(void* data, size_t bytes, std::align_val_t align) noexcept {
  if (data == nullptr) return;
  secure_wipe_block(data, bytes);
  ::operator delete(data, bytes, align);
}

}  // namespace morvat
