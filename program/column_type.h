#pragma once

// Column types of traces and layouts. The codes are the bundle's wire codes;
// a code above 5 is never stored (the decoders reject it first).

#include <cstdint>
#include <optional>

namespace morvat {

enum class ColumnType : uint8_t {
  Bit = 0,
  B8 = 1,
  B16 = 2,
  B32 = 3,
  B64 = 4,
  B128 = 5,
};

inline constexpr uint8_t kNumColumnTypes = 6;

constexpr uint8_t column_type_code(ColumnType t) { return static_cast<uint8_t>(t); }

constexpr std::optional<ColumnType> column_type_from_code(uint64_t code) {
  if (code >= kNumColumnTypes) return std::nullopt;
  return static_cast<ColumnType>(code);
}

// Bytes of one cell: a Bit cell is one byte holding 0 or 1.
constexpr uint64_t cell_bytes(ColumnType t) {
  switch (t) {
    case ColumnType::Bit:
    case ColumnType::B8:
      return 1;
    case ColumnType::B16:
      return 2;
    case ColumnType::B32:
      return 4;
    case ColumnType::B64:
      return 8;
    case ColumnType::B128:
      return 16;
  }
  return 0;
}

// The packed types, whose bits a virtual expander may view as Bit columns.
constexpr bool is_packed_type(ColumnType t) {
  return t == ColumnType::B8 || t == ColumnType::B16 || t == ColumnType::B32 || t == ColumnType::B64;
}

// Bits of a packed cell; 0 for Bit and B128, which have no packed view.
constexpr uint64_t packed_bits(ColumnType t) { return is_packed_type(t) ? 8 * cell_bytes(t) : 0; }

// Bits of one element of the column's field (1 for Bit).
constexpr uint64_t field_bits(ColumnType t) { return t == ColumnType::Bit ? 1 : 8 * cell_bytes(t); }

// "Bit", "B8", ... as the model's messages name the types.
constexpr const char* column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Bit:
      return "Bit";
    case ColumnType::B8:
      return "B8";
    case ColumnType::B16:
      return "B16";
    case ColumnType::B32:
      return "B32";
    case ColumnType::B64:
      return "B64";
    case ColumnType::B128:
      return "B128";
  }
  return "?";
}

}  // namespace morvat
