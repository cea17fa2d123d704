#pragma once

// Multiplicities of LogUp endpoints: the helper value of an endpoint is its
// inverted denominator times its selector (one when absent), plus the same
// times its receive selector when it has one.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/result.h"
#include "platform/wiping_vector.h"
#include "field/binary_field.h"
#include "program/poly_variant.h"

namespace morvat {

// One selector column resolved to the way it weights a row.
struct SelectorReader {
  enum class Kind : uint8_t {
    None,     // weight one on every row
    Ext,      // a B256 slice: the product
    BitByte,  // a Bit column: zero where the byte is zero
    Packed,   // a packed bit: zero where the bit is zero
    Small,    // a B8 .. B64 column: the product with the embedded cell
  };
  Kind kind = Kind::None;
  const PolyVariant* source = nullptr;
};

// The reader of an optional selector column. A column index outside the list
// fails with ("logup", "bus spec column outside the table"); a kind that cannot
// weight rows with ("LogUp", "selector column resolved to an unsupported
// PolyVariant").
Result<SelectorReader> selector_reader(std::optional<uint64_t> selector, std::span<const PolyVariant> columns);

// Weights rows r0 .. r0 + |buffer| - 1; rows at or past the source's length
// keep weight one.
void apply_selector_rows(const SelectorReader& reader, uint64_t r0, std::span<B256> buffer);

// The whole buffer (rows from 0) weighted by one selector column.
Status apply_selector(std::span<B256> buffer, std::optional<uint64_t> selector, std::span<const PolyVariant> columns);

// The buffer times the endpoint's multiplicity, selector + recv_selector (an
// absent selector counting one); scratch holds a copy when both are present.
Status apply_endpoint_selectors(std::span<const PolyVariant> columns, std::optional<uint64_t> selector,
                                std::optional<uint64_t> recv_selector, std::span<B256> buffer,
                                WipingVector<B256>& scratch);

}  // namespace morvat
