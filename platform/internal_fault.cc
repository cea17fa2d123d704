/*
 * Throws the given message as an InternalFault.
 */
#include "platform/internal_fault.h"

namespace morvat {

// The message must be non-null, as std::string copies it.
void internal_fault(const char* message) { throw InternalFault(message); }
void internal_fault(std::string message) { throw InternalFault(std::move(message)); }

}  // namespace morvat
