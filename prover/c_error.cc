/*
 * Copies a status and a text into a malloc-allocated error record for C callers.
 */
#include "prover/c_error.h"

#include <cstdlib>

namespace morvat {

morvat_error* make_c_error(int32_t status, std::string_view text) {
  // The extra byte holds the terminator, so an empty text still gets a one-byte buffer.
  char* message = static_cast<char*>(std::malloc(text.size() + 1));
  auto* error = static_cast<morvat_error*>(std::malloc(sizeof(morvat_error)));
  // Memory exhaustion ends the process.
  if (message == nullptr || error == nullptr) std::abort();
  for (size_t i = 0; i < text.size(); ++i) message[i] = text[i] == '\0' ? '?' : text[i];
  message[text.size()] = '\0';
  *error = morvat_error{status, message, text.size() + 1};
  return error;
}

}  // namespace morvat
