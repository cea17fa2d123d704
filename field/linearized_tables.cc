/*
 * Replaces GF(2)-linear maps on B256, Frobenius powers among them, by sums of precomputed elements
 * picked by the bits of the argument. The table builders do the multiplications and basis changes
 * once. build_linearized_tables must have succeeded before frobenius is called, since frob_basis
 * is empty until then. A failed byte conversion returns an error; a bad index goes to check_index.
 */
#include "field/linearized_tables.h"

#include <bit>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/result.h"

namespace morvat {

namespace {

constexpr const char* kComponent = "linearized";
constexpr const char* kWidthMessage = "field element does not fit its byte width";

ProverError width_error() { return ProverError::protocol(kComponent, kWidthMessage); }

inline bool bit_at(const std::array<uint8_t, 32>& bytes, size_t i) { return (bytes[i / 8] >> (i % 8)) & 1; }

}  // namespace

ByteSlicedTable build_byte_sliced_table(std::span<const B256> values, size_t n) {
  ByteSlicedTable out;
  out.tables.resize(32);  // value-initialised: all zero
  const size_t groups = n < 256 ? n / 8 : 32;
  for (size_t p = 0; p < groups; ++p) {
    // The highest index of the group is checked, which covers the eight reads below.
    check_index(8 * p + 7, values.size());
    std::array<B256, 256>& t = out.tables[p];
    t[0] = B256::zero();
    // Clearing the lowest set bit of j gives a smaller, already filled entry, so each entry costs
    // one addition: t[6] = t[4] + values[8p + 1], and t[4] = t[0] + values[8p + 2].
    for (unsigned j = 1; j < 256; ++j) t[j] = t[j & (j - 1)] + values[8 * p + std::countr_zero(j)];
  }
  return out;
}

Result<std::vector<B256>> linearized_basis_images(const B256& base, std::span<const B256> table, size_t start,
                                                  size_t end) {
  std::vector<B256> out;
  out.reserve(4);
  // bit_at reads a 32-byte array, so i must stay below 256 even for a longer table.
  const size_t usable = table.size() < 256 ? table.size() : 256;
  for (size_t a = start; a < end; ++a) {
    check_index(a, 256);
    B256 unit;
    B128& half = a < 128 ? unit.c0 : unit.c1;
    half = detail::unit_b128(static_cast<unsigned>(a % 128));
    std::array<uint8_t, 32> bytes;
    if (!B256::to_bytes(poly_to_tower(unit), bytes)) return width_error();
    B256 image = base;
    for (size_t i = 0; i < usable; ++i)
      if (bit_at(bytes, i)) image += table[i];
    out.push_back(image);
  }
  return out;
}

// Squaring is additive in characteristic 2, so the power of a sum is the sum of the powers: c =
// x^3 + 1 gives frob_basis[3][j] + frob_basis[0][j].
B128 LinearizedTables::frobenius(B128 c, size_t j) const {
  check_index(j, 128);
  B128 acc;
  for (unsigned b = 0; b < 128; ++b)
    if (detail::bit_of(c, b)) acc += frob_basis[b][j];
  return acc;
}

B256 LinearizedTables::frobenius(const B256& z, size_t j) const {
  const B128 c0 = frobenius(z.c0, j), c1 = frobenius(z.c1, j);
  // c1^(2^j) multiplies t + frob_t[j]; the t part stays in c1 and the rest moves into c0, at the
  // cost of one product.
  return {c0 + c1 * frob_t[j], c1};
}

Result<LinearizedTables> build_linearized_tables() {
  LinearizedTables out;
  std::array<uint8_t, 32> t_bytes{};
  // Byte 16 opens the c1 half, so this is 0 + 1 t.
  t_bytes[16] = 0x01;
  const std::optional<B256> t = B256::from_bytes(t_bytes);
  if (!t) return width_error();
  out.t = *t;

  out.frob_basis.resize(128);
  for (unsigned c = 0; c < 128; ++c) {
    std::array<uint8_t, 16> x_bytes{};
    x_bytes[c / 8] = static_cast<uint8_t>(1u << (c % 8));
    const std::optional<B128> x = B128::from_bytes(x_bytes);
    if (!x) return width_error();
    std::array<B128, 128>& row = out.frob_basis[c];
    row[0] = *x;
    for (unsigned j = 1; j < 128; ++j) row[j] = row[j - 1].square();
  }

  out.frob_t[0] = B128::zero();
  B128 v = kB256K;
  // On entering step j, v is K^(2^(j-1)). From t^2 = t + K follows t^4 = t^2 + K^2 = t + K + K^2,
  // hence frob_t[2] = K + K^2.
  for (unsigned j = 1; j < 128; ++j) {
    out.frob_t[j] = out.frob_t[j - 1] + v;
    v = v.square();
  }
  out.ready = 1;
  return out;
}

Result<std::pair<B128, B128>> split_b256_into_b128(const B256& v) {
  constexpr size_t kElementBytes = 32, kLimbBytes = 16;
  std::array<uint8_t, kElementBytes> bytes;
  if (!B256::to_bytes(v, bytes)) return width_error();
  const std::span<const uint8_t> all(bytes);
  const std::optional<B128> c0 = B128::from_bytes(all.first(kLimbBytes));
  if (!c0) return width_error();
  const std::optional<B128> c1 = B128::from_bytes(all.subspan(kLimbBytes));
  if (!c1) return width_error();
  return std::pair<B128, B128>{*c0, *c1};
}

// An error drops the pairs gathered so far; an empty slice gives an empty vector.
Result<std::vector<std::pair<B128, B128>>> narrow_elements_to_b128(std::span<const B256> values) {
  std::vector<std::pair<B128, B128>> out;
  out.reserve(4);
  for (const B256& v : values) {
    Result<std::pair<B128, B128>> r = split_b256_into_b128(v);
    if (!r.ok()) return r.error();
    out.push_back(r.value());
  }
  return out;
}

}  // namespace morvat
