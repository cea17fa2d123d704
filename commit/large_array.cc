#include "commit/large_array.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/aligned_heap.h"
#include "platform/scratch_heap.h"

namespace morvat::detail {
namespace {

constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugeFrom = size_t{4} << 20;
// Blocks from here on are mapped on their own. The heap keeps what is freed
// to it up to a threshold that grows with the blocks it has mapped and freed
// (to twice the largest), in every worker's arena: blocks of up to 4 MiB
// there left 6 MB more resident at the fold's peak on 15 threads.
constexpr size_t kMapFrom = kScratchMapFrom;
constexpr size_t kSmallAlign = 64;
static_assert(kScratchFrom < kMapFrom && kMapFrom < kHugeFrom);

}  // namespace

size_t large_reserved(size_t bytes) noexcept {
  if (bytes < kMapFrom || bytes > SIZE_MAX - 2 * kHugePage) return bytes;
  const size_t unit = bytes < kHugeFrom ? kPage : kHugePage;
  return (bytes + unit - 1) / unit * unit;
}

void* large_alloc(size_t bytes, size_t& reserved) {
  if (bytes < kScratchFrom) {
    reserved = bytes;
    return aligned_heap_alloc(bytes, kSmallAlign);
  }
  if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  reserved = large_reserved(bytes);
  // Short of huge pages: from the scratch heap, whose pages any later block
  // reuses, or mapped on its own from kMapFrom.
  if (bytes < kHugeFrom) return scratch_alloc(reserved);
  // Mapped directly, not through the heap: the block goes back to the system
  // when it is freed, and the heap's own thresholds never move for it, so a
  // proof's peak resident set follows what it holds.
  scratch_trim_idle();
  const size_t span = reserved + kHugePage;
  void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t base = reinterpret_cast<uintptr_t>(m);
  const uintptr_t aligned = (base + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > base) munmap(m, aligned - base);
  if (const uintptr_t end = base + span; end > aligned + reserved)
    munmap(reinterpret_cast<void*>(aligned + reserved), end - aligned - reserved);
  void* p = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
  // Advice only: a kernel without huge pages ignores it.
  (void)madvise(p, reserved, MADV_HUGEPAGE);
#endif
  return p;
}

void large_free(void* p, size_t reserved) noexcept {
  if (reserved < kScratchFrom)
    aligned_heap_free(p, reserved, kSmallAlign);
  else if (reserved < kHugeFrom)
    scratch_free(p, reserved);
  else
    munmap(p, reserved);
}

}  // namespace morvat::detail
