#pragma once

// The error object of the C interface: a heap record of the status, the
// message (its own heap buffer, NUL-terminated) and the buffer's size.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morvat_prover.h"

struct morvat_error {
  int32_t status;
  char* message;
  size_t message_size;  // including the terminator
};

namespace morvat {

// The record for a status and a text: the text copied with every NUL
// replaced by '?', so the whole of it survives as a C string. Freed by
// morvat_free_error.
morvat_error* make_c_error(int32_t status, std::string_view text);

}  // namespace morvat
