/*
 * Builds, at compile time, the tables that turn a packed cell into its tower coordinates.
 * Inverting the tower-to-polynomial matrix gives the change of basis, from which each width gets
 * one row per cell bit. Those rows are then used twice: transposed into parity masks, and summed
 * into per-byte lookup tables, so both forms agree by construction.
 */
#include "sumcheck/packed_bits.h"

#include "field/tower_basis.h"

namespace morvat {

namespace {

constexpr std::array<B128, 128> kPolyToTower = detail::invert_gf2_matrix(detail::build_tower_to_poly());

// Row k: the tower coordinates of the embedded x^k, in the low W bits.
template <unsigned W>
constexpr std::array<uint64_t, W> embedded_rows(B128 image_of_x) {
  // The header's claim that a W-bit cell has no coordinate at or above W is what allows the high
  // half of each row to be dropped here.
  const auto rows = detail::build_bw_to_tower<W>(kPolyToTower, image_of_x);
  std::array<uint64_t, W> out{};
  for (unsigned k = 0; k < W; ++k) out[k] = rows[k].lo;
  return out;
}

constexpr auto kRows8 = embedded_rows<8>(detail::kEmbedX8);
constexpr auto kRows16 = embedded_rows<16>(detail::kEmbedX16);
constexpr auto kRows32 = embedded_rows<32>(detail::kEmbedX32);
constexpr auto kRows64 = embedded_rows<64>(detail::kEmbedX64);

template <class U, unsigned W>
constexpr std::array<U, W> masks_of(const std::array<uint64_t, W>& rows) {
  // A bit-matrix transpose: bit j of row k becomes bit k of mask j. For B8, rows 0, 1 and 3 have
  // bit 0 set, hence mask 0 is 0x0b.
  std::array<U, W> masks{};
  for (unsigned j = 0; j < W; ++j)
    for (unsigned k = 0; k < W; ++k)
      if ((rows[k] >> j) & 1) masks[j] = static_cast<U>(masks[j] | (U{1} << k));
  return masks;
}

template <unsigned W>
constexpr std::array<uint64_t, W * 32> byte_tables(const std::array<uint64_t, W>& rows) {
  std::array<uint64_t, W * 32> table{};
  for (unsigned b = 0; b < W / 8; ++b)
    for (unsigned v = 0; v < 256; ++v) {
      // The XOR of the rows picked by the bits of v; v = 3 in byte 0 gives rows[0] ^ rows[1].
      uint64_t c = 0;
      for (unsigned i = 0; i < 8; ++i)
        if ((v >> i) & 1) c ^= rows[8 * b + i];
      table[256 * b + v] = c;
    }
  return table;
}

}  // namespace

// A namespace-scope constexpr would have internal linkage; the extern declarations in the header
// are what make these definitions visible to other translation units.
constexpr std::array<uint8_t, 8> B8_TOWER_MASKS = masks_of<uint8_t, 8>(kRows8);
constexpr std::array<uint16_t, 16> B16_TOWER_MASKS = masks_of<uint16_t, 16>(kRows16);
constexpr std::array<uint32_t, 32> B32_TOWER_MASKS = masks_of<uint32_t, 32>(kRows32);
constexpr std::array<uint64_t, 64> B64_TOWER_MASKS = masks_of<uint64_t, 64>(kRows64);

namespace detail {
constexpr std::array<uint64_t, 256> kCoordinateBytesB8 = byte_tables<8>(kRows8);
constexpr std::array<uint64_t, 512> kCoordinateBytesB16 = byte_tables<16>(kRows16);
constexpr std::array<uint64_t, 1024> kCoordinateBytesB32 = byte_tables<32>(kRows32);
constexpr std::array<uint64_t, 2048> kCoordinateBytesB64 = byte_tables<64>(kRows64);
}  // namespace detail

static_assert(B8_TOWER_MASKS == std::array<uint8_t, 8>{0x0b, 0x0e, 0x34, 0x46, 0x2e, 0xd8, 0x54, 0x78});
static_assert(B16_TOWER_MASKS[0] == 0xd21d && B16_TOWER_MASKS[1] == 0x0e1a && B16_TOWER_MASKS[2] == 0x93d4 &&
              B16_TOWER_MASKS[3] == 0xabba);
static_assert(B32_TOWER_MASKS[0] == 0x554c558b && B32_TOWER_MASKS[1] == 0x33caaf06);
static_assert(B64_TOWER_MASKS[0] == 0x5b8a57f91c9b440full && B64_TOWER_MASKS[1] == 0x924cb024ead0892aull);
// The coordinate words of the single B8 bits (the transpose of the masks).
static_assert(kRows8 == std::array<uint64_t, 8>{0x01, 0x1b, 0x5e, 0xb3, 0xe4, 0x94, 0xe8, 0x20});

}  // namespace morvat
