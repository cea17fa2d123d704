#pragma once

// Batch inversion of LogUp denominators, one field inversion per chunk. A
// paired slot inverts its two endpoints' denominators together: the products
// a[i] b[i] are inverted and each side recovered with one more product.

#include <span>
#include <vector>

#include "platform/result.h"
#include "field/binary_field.h"
#include "platform/wiping_vector.h"

namespace morvat {

// Per-worker buffers of the inversion, grown on demand and reused; they hold
// witness-derived values, so they are wiped when released.
struct LogUpInvertScratch {
  WipingVector<B256> prefix;
  WipingVector<B256> products;
};

// a[i] <- 1 / a[i] and, when b is not empty, b[i] <- 1 / b[i] (b as long as
// a). A zero denominator anywhere fails with ("LogUp", "denominator (gamma +
// key) evaluated to zero") before anything is written.
Status logup_h_invert(std::span<B256> a, std::span<B256> b, LogUpInvertScratch& scratch);

}  // namespace morvat
