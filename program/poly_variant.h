#pragma once

// The table prover's description of one multilinear polynomial over a table's
// rows: 43 tagged kinds (tags 0 to 42) plus LinearCombination, whose tag word
// is all ones. Families of six kinds exist once per column type (Bit .. B128),
// the packed-bit families once per B8 .. B64. Borrowed data must outlive the
// source; "next" kinds read row (t + 1) mod length.
//
// Narrow values lift into B256: Bit to 0 or 1, B8 .. B64 through their B128
// embedding (high half zero), a B128 x to (x, 0).

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "field/binary_field.h"
#include "platform/internal_fault.h"
#include "platform/tagged_variant.h"
#include "program/column_type.h"

namespace morvat {

// Borrowed cells of one column type: `len` cells of the type's width.
struct ColumnSlice {
  ColumnType type = ColumnType::B128;
  const void* data = nullptr;
  uint64_t len = 0;
};

struct PolyVariantCases {
  static constexpr uint32_t kLinearCombinationTag = ~uint32_t{0};

  // cells[t].
  struct ExtSlice {
    const B256* cells;
    uint64_t len;
  };
  // cells[(t + 1) mod len].
  struct ExtSliceNext {
    const B256* cells;
    uint64_t len;
  };
  // scale * eq(point, t), coordinate i pairing with bit i of t; 2^|point| rows.
  struct Eq {
    B256 scale;
    std::vector<B256> point;
  };
  // Coordinate `bit` of column[t]: bit `bit` of the tower form of its B128
  // image. column.type is B8 .. B64.
  struct PackedBit {
    uint32_t bit;
    ColumnSlice column;
  };
  // XOR of the Bit columns at row t; the first column's length (0 if none).
  struct BitSum {
    std::vector<ColumnSlice> columns;
  };
  // 1 on every row but the last, 1 + v on row 2^num_vars - 1.
  struct LastRowAffine {
    uint64_t num_vars;
    B256 v;
  };
  // data[index[t]]; index_len rows.
  struct Gathered {
    ColumnSlice data;
    const uint64_t* index;
    uint64_t index_len;
  };
  // data[offset + t * stride]; `rows` rows.
  struct Strided {
    uint64_t offset;
    uint64_t stride;
    uint64_t rows;
    ColumnSlice data;
  };
  // data[(t + offset) & (len - 1)], len a power of two.
  struct Rotated {
    uint64_t offset;
    ColumnSlice data;
  };
  // column[t].
  struct Column {
    ColumnSlice column;
  };
  // column[(t + 1) mod len].
  struct ColumnNext {
    ColumnSlice column;
  };
  // Coordinate `bit` of column[(t + 1) mod len].
  struct PackedBitNext {
    uint32_t bit;
    ColumnSlice column;
  };
  // sum_i coefficients[i] * source[indices[i]] over the same source list; every
  // index is below the combination's own.
  struct LinearCombination {
    std::vector<uint64_t> indices;
    std::vector<B256> coefficients;
  };

  enum class Kind : uint8_t {
    ExtSlice,
    ExtSliceNext,
    Eq,
    PackedBit,
    BitSum,
    LastRowAffine,
    Gathered,
    Strided,
    Rotated,
    Column,
    ColumnNext,
    PackedBitNext,
    LinearCombination,
  };
};

class PolyVariant
    : public PolyVariantCases,
      public TaggedVariant<PolyVariantCases::Kind, PolyVariantCases::ExtSlice, PolyVariantCases::ExtSliceNext,
                           PolyVariantCases::Eq, PolyVariantCases::PackedBit, PolyVariantCases::BitSum,
                           PolyVariantCases::LastRowAffine, PolyVariantCases::Gathered, PolyVariantCases::Strided,
                           PolyVariantCases::Rotated, PolyVariantCases::Column, PolyVariantCases::ColumnNext,
                           PolyVariantCases::PackedBitNext, PolyVariantCases::LinearCombination> {
 public:
  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, PolyVariant> && std::is_constructible_v<Payload, V &&>)
  PolyVariant(V&& v) : TaggedVariant(std::forward<V>(v)) {
    check_types();
  }

  static PolyVariant ext_slice(const B256* cells, uint64_t len) { return ExtSlice{cells, len}; }
  static PolyVariant ext_slice_next(const B256* cells, uint64_t len) { return ExtSliceNext{cells, len}; }
  static PolyVariant eq(B256 scale, std::vector<B256> point) { return Eq{scale, std::move(point)}; }
  static PolyVariant packed_bit(ColumnType width, uint32_t bit, const void* data, uint64_t len) {
    return PackedBit{bit, {width, data, len}};
  }
  static PolyVariant packed_bit_next(ColumnType width, uint32_t bit, const void* data, uint64_t len) {
    return PackedBitNext{bit, {width, data, len}};
  }
  static PolyVariant last_row_affine(uint64_t num_vars, B256 v) { return LastRowAffine{num_vars, v}; }
  static PolyVariant column(ColumnType type, const void* data, uint64_t len) { return Column{{type, data, len}}; }
  static PolyVariant column_next(ColumnType type, const void* data, uint64_t len) {
    return ColumnNext{{type, data, len}};
  }
  static PolyVariant linear_combination(std::vector<uint64_t> indices, std::vector<B256> coefficients) {
    return LinearCombination{std::move(indices), std::move(coefficients)};
  }

  // The kind's number: 0 .. 42, or all ones for LinearCombination.
  uint32_t tag() const {
    switch (kind()) {
      case Kind::ExtSlice:
        return 0;
      case Kind::ExtSliceNext:
        return 1;
      case Kind::Eq:
        return 2;
      case Kind::PackedBit:
        return 3 + packed_offset(get<PackedBit>().column.type);
      case Kind::BitSum:
        return 7;
      case Kind::LastRowAffine:
        return 8;
      case Kind::Gathered:
        return 9 + column_type_code(get<Gathered>().data.type);
      case Kind::Strided:
        return 15 + column_type_code(get<Strided>().data.type);
      case Kind::Rotated:
        return 21 + column_type_code(get<Rotated>().data.type);
      case Kind::Column:
        return 27 + column_type_code(get<Column>().column.type);
      case Kind::ColumnNext:
        return 33 + column_type_code(get<ColumnNext>().column.type);
      case Kind::PackedBitNext:
        return 39 + packed_offset(get<PackedBitNext>().column.type);
      case Kind::LinearCombination:
        return kLinearCombinationTag;
    }
    return kLinearCombinationTag;
  }

  static uint64_t domain_rows(uint64_t num_vars) {
    if (num_vars >= 64) internal_fault("polynomial domain of 2^64 rows or more");
    return uint64_t{1} << num_vars;
  }

  // Rows of the polynomial; 0 for a LinearCombination, which has no storage.
  // A domain of 2^64 rows or more cannot be held and is an internal fault.
  uint64_t len() const {
    switch (kind()) {
      case Kind::ExtSlice:
        return get<ExtSlice>().len;
      case Kind::ExtSliceNext:
        return get<ExtSliceNext>().len;
      case Kind::Eq:
        return domain_rows(get<Eq>().point.size());
      case Kind::PackedBit:
        return get<PackedBit>().column.len;
      case Kind::BitSum: {
        const auto& cols = get<BitSum>().columns;
        return cols.empty() ? 0 : cols[0].len;
      }
      case Kind::LastRowAffine:
        return domain_rows(get<LastRowAffine>().num_vars);
      case Kind::Gathered:
        return get<Gathered>().index_len;
      case Kind::Strided:
        return get<Strided>().rows;
      case Kind::Rotated:
        return get<Rotated>().data.len;
      case Kind::Column:
        return get<Column>().column.len;
      case Kind::ColumnNext:
        return get<ColumnNext>().column.len;
      case Kind::PackedBitNext:
        return get<PackedBitNext>().column.len;
      case Kind::LinearCombination:
        return 0;
    }
    return 0;
  }

 private:
  static uint32_t packed_offset(ColumnType t) { return column_type_code(t) - column_type_code(ColumnType::B8); }

  // A packed-bit kind exists only for B8 .. B64, and its bit below the width.
  void check_types() const {
    const ColumnSlice* c = nullptr;
    uint32_t bit = 0;
    if (auto* p = get_if<PackedBit>()) c = &p->column, bit = p->bit;
    if (auto* p = get_if<PackedBitNext>()) c = &p->column, bit = p->bit;
    if (c && (!is_packed_type(c->type) || bit >= packed_bits(c->type)))
      internal_fault("PolyVariant: packed bit outside a B8..B64 cell");
  }
};

}  // namespace morvat
