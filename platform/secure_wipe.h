#pragma once

// Wiping of secrets: zero stores the compiler may not remove although the
// memory is dead right after. Every buffer that held witness, seed, key, pad or
// mask material is wiped before it goes back to the heap or leaves scope.

#include <cstddef>
#include <type_traits>

namespace morvat {

void secure_wipe(void* data, size_t bytes) noexcept;

// The object's own bytes (a state struct, a key array).
template <class T>
  requires std::is_trivially_copyable_v<T>
void secure_wipe_object(T& object) noexcept {
  secure_wipe(&object, sizeof object);
}

}  // namespace morvat
