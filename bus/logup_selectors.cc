/*
 * Weights helper values by selector columns, in place. selector_reader decides once, from the
 * column's representation, how a row is weighted; apply_selector_rows then runs that choice over a
 * window of rows, so a caller can resolve a selector up front and apply it chunk by chunk.
 * apply_selector and apply_endpoint_selectors do both steps for a whole buffer starting at row 0.
 */
#include "bus/logup_selectors.h"

#include <algorithm>
#include <vector>

#include "bus/column_value.h"
#include "bus/denominator_kernel.h"
#include "field/mul_batch.h"

namespace morvat {

Result<SelectorReader> selector_reader(std::optional<uint64_t> selector, std::span<const PolyVariant> columns) {
  using K = SelectorReader::Kind;
  if (!selector) return SelectorReader{};
  if (*selector >= columns.size()) return ProverError::protocol("logup", "bus spec column outside the table");
  const PolyVariant& v = columns[*selector];
  switch (v.kind()) {
    case PolyVariant::Kind::ExtSlice:
      return SelectorReader{K::Ext, &v};
    case PolyVariant::Kind::PackedBit:
      return SelectorReader{K::Packed, &v};
    case PolyVariant::Kind::Column: {
      const ColumnType t = v.get_if<PolyVariant::Column>()->column.type;
      if (t == ColumnType::Bit) return SelectorReader{K::BitByte, &v};
      // B128 columns have no reader kind and leave the switch for the error below.
      if (t != ColumnType::B128) return SelectorReader{K::Small, &v};
      break;
    }
    default:
      break;
  }
  return ProverError::protocol("LogUp", "selector column resolved to an unsupported PolyVariant");
}

namespace {

// v unchanged when bit is 1, zero when 0.
inline void keep_if(B256& v, uint64_t bit) {
  // bit must be 0 or 1: 0 - 1 wraps to all ones and keeps the value, 0 - 0 clears it.
  const uint64_t m = 0 - bit;
  v.c0.lo &= m;
  v.c0.hi &= m;
  v.c1.lo &= m;
  v.c1.hi &= m;
}

}  // namespace

void apply_selector_rows(const SelectorReader& reader, uint64_t r0, std::span<B256> buffer) {
  using K = SelectorReader::Kind;
  if (reader.kind == K::None) return;
  const uint64_t len = reader.source->len();
  if (r0 >= len) return;
  // With len 10, r0 8 and a buffer of 4, n is 2 and the last two values stay as they are. The test
  // above keeps len - r0 from wrapping.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), len - r0));
  switch (reader.kind) {
    case K::Ext: {
      const B256* cells = reader.source->get_if<PolyVariant::ExtSlice>()->cells + r0;
      mul_b256_batch(buffer.data(), cells, buffer.data(), n);
      return;
    }
    case K::BitByte: {
      // Masks, not branches: selector bits follow the witness.
      const uint8_t* cells = static_cast<const uint8_t*>(reader.source->get_if<PolyVariant::Column>()->column.data);
      for (size_t i = 0; i < n; ++i) keep_if(buffer[i], cells[r0 + i] != 0);
      return;
    }
    case K::Packed: {
      const auto& p = *reader.source->get_if<PolyVariant::PackedBit>();
      for (size_t i = 0; i < n; ++i) keep_if(buffer[i], packed_bit_of(p.column.type, slice_word(p.column, r0 + i), p.bit));
      return;
    }
    case K::Small: {
      const ColumnSlice& c = reader.source->get_if<PolyVariant::Column>()->column;
      for (size_t i = 0; i < n; ++i) buffer[i] = mul_by_b128(buffer[i], slice_cell_b128(c, r0 + i));
      return;
    }
    case K::None:
      return;
  }
}

Status apply_selector(std::span<B256> buffer, std::optional<uint64_t> selector, std::span<const PolyVariant> columns) {
  Result<SelectorReader> reader = selector_reader(selector, columns);
  if (!reader.ok()) return reader.error();
  apply_selector_rows(*reader, 0, buffer);
  return {};
}

Status apply_endpoint_selectors(std::span<const PolyVariant> columns, std::optional<uint64_t> selector,
                                std::optional<uint64_t> recv_selector, std::span<B256> buffer,
                                WipingVector<B256>& scratch) {
  if (!recv_selector) return apply_selector(buffer, selector, columns);
  // The copy must be taken before the buffer is weighted, since both products start from the same
  // values. Where both selectors are 1 the sum is x + x = 0 in the binary field.
  scratch.assign(buffer.begin(), buffer.end());
  if (Status s = apply_selector(scratch, selector, columns); !s.ok()) return s;
  // The selector is resolved before a row is written, so an error here leaves the buffer as it
  // was.
  if (Status s = apply_selector(buffer, recv_selector, columns); !s.ok()) return s;
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] += scratch[i];
  return {};
}

}  // namespace morvat
