#include "commit/large_array.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace morvat::detail {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugeFrom = size_t{4} << 20;
constexpr size_t kSmallAlign = 64;

}  // namespace

void* large_alloc(size_t bytes, size_t& reserved) {
  if (bytes < kHugeFrom) {
    reserved = bytes;
    return ::operator new(bytes, std::align_val_t{kSmallAlign});
  }
  if (bytes > SIZE_MAX - kHugePage) throw std::bad_alloc();
  reserved = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, reserved);
  if (p == nullptr) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
  // Advice only: a kernel without huge pages ignores it.
  (void)madvise(p, reserved, MADV_HUGEPAGE);
#endif
  return p;
}

void large_free(void* p, size_t reserved) noexcept {
  if (reserved < kHugeFrom)
    ::operator delete(p, std::align_val_t{kSmallAlign});
  else
    std::free(p);
}

}  // namespace morvat::detail
