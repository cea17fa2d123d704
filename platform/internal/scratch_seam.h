#pragma once

// Link-time seams of the scratch heap, for the test binaries: beside their
// replacement operator new and delete they define these, so that an armed
// allocation failure and the free watch see the scratch heap's blocks as
// they see the process heap's. The library leaves them undefined and skips
// the calls; hidden, so that nothing outside the library can supply them.

#include <cstddef>

namespace morvat::detail {

// Called before a block is taken; may throw std::bad_alloc.
__attribute__((weak, visibility("hidden"))) void scratch_taking(size_t bytes);
// Called with a block that is about to be freed, its bytes as the caller
// leaves them.
__attribute__((weak, visibility("hidden"))) void scratch_freeing(void* p, size_t bytes) noexcept;

}  // namespace morvat::detail
