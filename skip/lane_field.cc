/*
 * Converts between column cells, B256 values and elements of a lane field L. Cells enter through
 * an embedding chosen by the column type and the lane width, and a lane leaves through its B128
 * image. A B256 value is split or tested in tower form, where a subfield is a run of low bytes, so
 * tower_bytes runs first and each chunk is then converted back to the polynomial form of L.
 * lane_coordinate_basis supplies the elements that undo the split.
 */
#include "skip/lane_field.h"

#include <cstring>

#include "field/subfield_embedding.h"
#include "field/tower_basis.h"

namespace morvat {
namespace {

constexpr B16 kLiftB8IntoB16 = {0xce53};
// Row i is the image of x^i, so by linearity v maps to the sum of the rows at its set bits: v =
// 0x05 gives row 0 plus row 2.
constexpr std::array<B16, 8> kLiftB8B16Rows = detail::powers_of<B16, 8>(kLiftB8IntoB16);

// The 32 tower-form bytes of x.
std::array<uint8_t, 32> tower_bytes(const B256& x) { return poly_to_tower(x).bytes(); }

template <class L>
L lane_from_tower_chunk(const uint8_t* chunk) {
  if constexpr (std::is_same_v<L, B128>) {
    B128 t;
    std::memcpy(&t.lo, chunk, 8);
    std::memcpy(&t.hi, chunk + 8, 8);
    return tower_to_poly(t);
  } else {
    decltype(L{}.v) t = 0;
    std::memcpy(&t, chunk, sizeof t);
    if constexpr (std::is_same_v<L, B16>) return {tower_to_b16(t)};
    if constexpr (std::is_same_v<L, B32>) return {tower_to_b32(t)};
    if constexpr (std::is_same_v<L, B64>) return {tower_to_b64(t)};
  }
}

}  // namespace

B16 lift_b8_into_b16(uint8_t v) { return detail::select_rows_small(kLiftB8B16Rows, v); }

template <class L>
std::optional<L> cell_to_lane(ColumnType t, uint64_t lo, uint64_t hi) {
  // Past this test the type is no wider than L, so the last return of each branch below is left
  // for cells of L's own width.
  if (field_bits(t) > L::kBits) return std::nullopt;
  if (t == ColumnType::Bit) return lo != 0 ? L::one() : L{};
  if constexpr (std::is_same_v<L, B16>) {
    // Zero-extending a narrower cell would not do: the polynomial forms of two fields give the
    // same bits different meanings, and only the embedding keeps products intact.
    if (t == ColumnType::B8) return lift_b8_into_b16(static_cast<uint8_t>(lo));
    return B16{static_cast<uint16_t>(lo)};
  } else if constexpr (std::is_same_v<L, B32>) {
    if (t == ColumnType::B8) return lift_b8_into_b32(static_cast<uint8_t>(lo));
    if (t == ColumnType::B16) return lift_b16_into_b32(static_cast<uint16_t>(lo));
    return B32{static_cast<uint32_t>(lo)};
  } else if constexpr (std::is_same_v<L, B64>) {
    if (t == ColumnType::B8) return lift_b8_into_b64(static_cast<uint8_t>(lo));
    if (t == ColumnType::B16) return lift_b16_into_b64(static_cast<uint16_t>(lo));
    if (t == ColumnType::B32) return embed_b32_into_b64(static_cast<uint32_t>(lo));
    return B64{lo};
  } else {
    switch (t) {
      case ColumnType::B8:
        return embed_b8_cell(static_cast<uint8_t>(lo));
      case ColumnType::B16:
        return embed_b16_cell(static_cast<uint16_t>(lo));
      case ColumnType::B32:
        return embed_b32_cell(static_cast<uint32_t>(lo));
      case ColumnType::B64:
        return embed_b64_cell(lo);
      default:
        return B128{lo, hi};
    }
  }
}

template <class L>
B256 lane_to_b256(L v) {
  if constexpr (std::is_same_v<L, B16>) return B256::from_b128(embed_b16_cell(v.v));
  if constexpr (std::is_same_v<L, B32>) return B256::from_b128(embed_b32_cell(v.v));
  if constexpr (std::is_same_v<L, B64>) return B256::from_b128(embed_b64_cell(v.v));
  if constexpr (std::is_same_v<L, B128>) return B256::from_b128(v);
}

template <class L>
LaneCoordinates<L> b256_lane_coordinates(const B256& x) {
  using T = LaneFieldTraits<L>;
  const std::array<uint8_t, 32> bytes = tower_bytes(x);
  LaneCoordinates<L> out{};
  // Coordinate j starts at byte j L / 8. For B16, coordinate 11 is read at byte 22 and lands in
  // lane 3 of word 1; for B128 two of the four lanes are filled and the rest stay zero.
  for (uint64_t j = 0; j < T::kCoordinates; ++j)
    out[j / T::kLanes].lane[j % T::kLanes] = lane_from_tower_chunk<L>(bytes.data() + j * (L::kBits / 8));
  return out;
}

template <class L>
std::optional<L> b256_to_lane(const B256& x) {
  const std::array<uint8_t, 32> bytes = tower_bytes(x);
  // L is the low kBits of the tower form, so for B32 bytes 4 to 31 must be zero.
  for (size_t i = L::kBits / 8; i < 32; ++i)
    if (bytes[i] != 0) return std::nullopt;
  return lane_from_tower_chunk<L>(bytes.data());
}

template <class L>
std::array<B256, LaneFieldTraits<L>::kCoordinates> lane_coordinate_basis() {
  std::array<B256, LaneFieldTraits<L>::kCoordinates> out{};
  for (uint64_t j = 0; j < out.size(); ++j) {
    std::array<uint8_t, 32> t{};
    // Sets bit L j of the tower form: for B32 and j = 3 this is the low bit of byte 12, which is
    // T_96.
    t[j * (L::kBits / 8)] = 1;
    B256 v;
    std::memcpy(&v, t.data(), 32);
    out[j] = tower_to_poly(v);
  }
  return out;
}

#define MORVAT_LANE_FIELD(L)                                                                    \
  template std::optional<L> cell_to_lane<L>(ColumnType, uint64_t, uint64_t);                    \
  template B256 lane_to_b256<L>(L);                                                             \
  template LaneCoordinates<L> b256_lane_coordinates<L>(const B256&);                            \
  template std::optional<L> b256_to_lane<L>(const B256&);                                       \
  template std::array<B256, LaneFieldTraits<L>::kCoordinates> lane_coordinate_basis<L>();
MORVAT_LANE_FIELD(B16)
MORVAT_LANE_FIELD(B32)
MORVAT_LANE_FIELD(B64)
MORVAT_LANE_FIELD(B128)
#undef MORVAT_LANE_FIELD

}  // namespace morvat
