#pragma once

// Verification of a whole bundle FlatBuffer before any of its fields is read.
// Every check of the schema, the format and the limits of verifier_options
// fails with one error: Protocol ("wire", "invalid FlatBuffer").

#include <cstdint>
#include <span>

#include "platform/prover_error.h"
#include "platform/result.h"
#include "wire/bundle_generated.h"

namespace morvat::wire {

// The verified root table; it borrows the caller's bytes, nothing is copied.
Result<const fb::Bundle*> verify_bundle(std::span<const uint8_t> bytes);

}  // namespace morvat::wire
