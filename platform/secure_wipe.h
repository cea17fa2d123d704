#pragma once

// Wiping of secrets: zero stores the compiler may not remove although the
// memory is dead right after. Every buffer that held witness, seed, key, pad or
// mask material is wiped before it goes back to the heap or leaves scope.

#include <cstddef>
#include <new>
#include <type_traits>

namespace morvat {

void secure_wipe(void* data, size_t bytes) noexcept;

// The object's own bytes (a state struct, a key array).
template <class T>
  requires std::is_trivially_copyable_v<T>
void secure_wipe_object(T& object) noexcept {
  secure_wipe(&object, sizeof object);
}

// Wipes a whole block that is about to be freed. A large block wiped on a
// pool worker is wiped in pieces across the pool.
void secure_wipe_block(void* data, size_t bytes) noexcept;

// Wipes a heap block of `bytes` bytes from ::operator new(bytes, align)
// (as secure_wipe_block) and frees it; the one way secret heap blocks go back.
void free_wiped(void* data, size_t bytes, std::align_val_t align) noexcept;

}  // namespace morvat
