/*
 * Checks the maps that carry cells of 8, 16, 32 and 64 bits into B128 and B256. Horner evaluation
 * at the generator images serves as the reference. Single cells are tested through fixed rows,
 * field laws, lifts between widths and tower coordinates, and the bulk converters are then held to
 * the reference over many lengths, with sentinel values to show stray writes. The column reader is
 * tested by type code, including ranges and codes it must refuse.
 */
#include "field/subfield_embedding.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat {
namespace {

// Horner's rule in B128 from the generator image: an evaluation of the cell's
// polynomial at y_w that shares nothing with the tables.
template <class U>
B128 horner(U v, unsigned bits, B128 y) {
  // Bits are taken from high to low, so each step multiplies the earlier terms by y once more: for
  // v = 5 the sum stays zero over the leading zeros, then runs 1, y, y^2 + 1.
  B128 acc{};
  for (int k = static_cast<int>(bits) - 1; k >= 0; --k) {
    acc = acc * y;
    if ((v >> k) & 1) acc += B128::one();
  }
  return acc;
}

B128 e8(uint8_t v) { return horner(v, 8, kB8GeneratorImage); }
B128 e16(uint16_t v) { return horner(v, 16, kB16GeneratorImage); }
B128 e32(uint32_t v) { return horner(v, 32, kB32GeneratorImage); }
B128 e64(uint64_t v) { return horner(v, 64, kB64GeneratorImage); }

// Row k is the image of x^k, so row 0 is one and row 1 the generator image itself; the written-out
// constants pin some higher powers.
TEST(SubfieldEmbedding, ImageTablesAndTheirTellingRows) {
  EXPECT_EQ(B8_EMBEDDING[0], B128::one());
  EXPECT_EQ(B8_EMBEDDING[1], kB8GeneratorImage);
  EXPECT_EQ(B8_EMBEDDING[2], (B128{0x7573da4a5f7710edull, 0x3d5bd35c94646a24ull}));
  EXPECT_EQ(B8_EMBEDDING[7], (B128{0x512625b1f09fa87eull, 0x93252331bf042b11ull}));
  EXPECT_EQ(B16_EMBEDDING[15], (B128{0xb159a4d40f1f682aull, 0x641115f3a46427cbull}));
  EXPECT_EQ(B32_EMBEDDING[2], (B128{0xd46084101a594e20ull, 0x9b66aeac1c9fa482ull}));
  // x^8 = x^4 + x^3 + x + 1 in B8 carries over.
  EXPECT_EQ(B8_EMBEDDING[7] * kB8GeneratorImage, embed_b8_cell(0x1b));
  EXPECT_EQ(embed_b8_cell(0), B128::zero());
  EXPECT_EQ(embed_b64_cell(1), B128::one());
}

// The generator images are roots of their reduction polynomials, and of the
// stated multiplicative orders: 51, 21,845 and 2^32 - 1 / 3.
TEST(SubfieldEmbedding, GeneratorsHaveTheirOrders) {
  // Square-and-multiply from the low bit up: e = 51 = 110011b multiplies in y, y^2, y^16 and y^32.
  auto pow = [](B128 y, uint64_t e) {
    B128 r = B128::one();
    for (; e; e >>= 1, y = y * y)
      if (e & 1) r = r * y;
    return r;
  };
  // 51 = 3 * 17, so the 51st power being one while the 17th and 3rd are not rules out each smaller
  // divisor and fixes the order at 51.
  EXPECT_EQ(pow(kB8GeneratorImage, 51), B128::one());
  EXPECT_NE(pow(kB8GeneratorImage, 17), B128::one());
  EXPECT_NE(pow(kB8GeneratorImage, 3), B128::one());
  // The next two exponents are (2^16 - 1) / 3 and (2^32 - 1) / 3; a power equal to one shows that
  // the order divides them.
  EXPECT_EQ(pow(kB16GeneratorImage, 21845), B128::one());
  EXPECT_EQ(pow(kB32GeneratorImage, 1431655765ull), B128::one());
  EXPECT_EQ(pow(kB64GeneratorImage, ~uint64_t{0}), B128::one());
  // The order divides 2^64 - 1 but not a third of it, unlike the narrower widths above.
  EXPECT_NE(pow(kB64GeneratorImage, ~uint64_t{0} / 3), B128::one());
}

TEST(SubfieldEmbedding, EmbeddingsAreFieldHomomorphisms) {
  std::mt19937_64 g(1);
  for (int i = 0; i < 2000; ++i) {
    const uint64_t a = g(), b = g();
    const B8 a8{uint8_t(a)}, b8{uint8_t(b)};
    // On the left the product is reduced in the small field before it is embedded; on the right
    // the reduction is that of B128.
    EXPECT_EQ(embed_b8_cell((a8 * b8).v), embed_b8_cell(a8.v) * embed_b8_cell(b8.v));
    EXPECT_EQ(embed_b8_cell((a8 + b8).v), embed_b8_cell(a8.v) + embed_b8_cell(b8.v));
    const B16 a16{uint16_t(a)}, b16{uint16_t(b)};
    EXPECT_EQ(embed_b16_cell((a16 * b16).v), embed_b16_cell(a16.v) * embed_b16_cell(b16.v));
    EXPECT_EQ(embed_b16_cell((a16 + b16).v), embed_b16_cell(a16.v) + embed_b16_cell(b16.v));
    const B32 a32{uint32_t(a)}, b32{uint32_t(b)};
    EXPECT_EQ(embed_b32_cell((a32 * b32).v), embed_b32_cell(a32.v) * embed_b32_cell(b32.v));
    EXPECT_EQ(embed_b32_cell((a32 + b32).v), embed_b32_cell(a32.v) + embed_b32_cell(b32.v));
    const B64 a64{a}, b64{b};
    EXPECT_EQ(embed_b64_cell((a64 * b64).v), embed_b64_cell(a64.v) * embed_b64_cell(b64.v));
    EXPECT_EQ(embed_b64_cell((a64 + b64).v), embed_b64_cell(a64.v) + embed_b64_cell(b64.v));
  }
}

TEST(SubfieldEmbedding, LiftsCommuteWithTheEmbeddings) {
  EXPECT_EQ(embed_b32_into_b64(1u << 31).v, 0x0f0d3f59cc064f91ull);
  std::mt19937_64 g(2);
  for (int i = 0; i < 2000; ++i) {
    const uint64_t v = g();
    // Going up by way of a wider cell must reach the same B128 element as going there directly, or
    // columns of different widths could not be combined.
    EXPECT_EQ(embed_b64_cell(embed_b32_into_b64(uint32_t(v)).v), embed_b32_cell(uint32_t(v)));
    EXPECT_EQ(embed_b32_cell(lift_b8_into_b32(uint8_t(v)).v), embed_b8_cell(uint8_t(v)));
    EXPECT_EQ(embed_b32_cell(lift_b16_into_b32(uint16_t(v)).v), embed_b16_cell(uint16_t(v)));
    EXPECT_EQ(embed_b64_cell(lift_b8_into_b64(uint8_t(v)).v), embed_b8_cell(uint8_t(v)));
    EXPECT_EQ(embed_b64_cell(lift_b16_into_b64(uint16_t(v)).v), embed_b16_cell(uint16_t(v)));
  }
  for (unsigned v = 0; v < 256; ++v) EXPECT_EQ(embed_b8_cell(uint8_t(v)), e8(uint8_t(v)));
}

// T_1 = g = e_8(x)^32, and the image of e_w is the span of T_0 .. T_(w-1).
TEST(SubfieldEmbedding, RelationToTheTowerBasis) {
  B128 y = kB8GeneratorImage;
  // Five squarings raise y to the power 2^5 = 32.
  for (int i = 0; i < 5; ++i) y = y.square();
  EXPECT_EQ(y, TOWER_TO_POLY[1]);
  std::mt19937_64 g(3);
  for (int i = 0; i < 200; ++i) {
    const uint64_t v = g();
    // A zero high word and a low word of w bits together say that a w-bit cell touches no tower
    // coordinate beyond the first w.
    EXPECT_EQ(poly_to_tower(embed_b8_cell(uint8_t(v))), (B128{b8_to_tower(uint8_t(v)), 0}));
    EXPECT_EQ(poly_to_tower(embed_b16_cell(uint16_t(v))), (B128{b16_to_tower(uint16_t(v)), 0}));
    EXPECT_EQ(poly_to_tower(embed_b32_cell(uint32_t(v))), (B128{b32_to_tower(uint32_t(v)), 0}));
    EXPECT_EQ(poly_to_tower(embed_b64_cell(v)), (B128{b64_to_tower(v), 0}));
  }
  // Entry k is the tower form of the cell with bit k alone; entry 1, 0x1b, is therefore the image
  // of x.
  const uint8_t want8[8] = {0x01, 0x1b, 0x5e, 0xb3, 0xe4, 0x94, 0xe8, 0x20};
  for (unsigned k = 0; k < 8; ++k) EXPECT_EQ(packed_cell_to_tower(8, 1u << k), want8[k]);
  EXPECT_EQ(packed_cell_to_tower(64, 0x8000000000000001ull), b64_to_tower(0x8000000000000001ull));
}

template <class Cell, class Bulk, class PerBit>
void check_bulk(Bulk bulk, PerBit per_bit, uint64_t seed) {
  std::mt19937_64 g(seed);
  // Lengths 15 to 17 and 63 to 65 straddle 16 and 64, where a converter working in blocks would
  // pass to its remainder; 0 covers empty spans.
  for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 1000}) {
    std::vector<Cell> in(n);
    for (auto& c : in) c.v = static_cast<decltype(c.v)>(g());
    // A longer output: only the first n are written.
    const B128 sentinel{0xdeadbeefull, 0xfeedull};
    std::vector<B128> out(n + 3, sentinel);
    bulk(std::span<const Cell>(in), std::span<B128>(out));
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], per_bit(in[i].v)) << "n " << n << " cell " << i;
    for (size_t i = n; i < n + 3; ++i) ASSERT_EQ(out[i], sentinel);
    // A shorter output: only its length is converted.
    if (n > 2) {
      std::vector<B128> shorter(n - 2, sentinel);
      // The output span covers n - 2 of these n elements, so the last two must keep the sentinel
      // although the input has cells for them.
      std::vector<B128> guard(n, sentinel);
      std::copy(shorter.begin(), shorter.end(), guard.begin());
      bulk(std::span<const Cell>(in), std::span<B128>(guard.data(), n - 2));
      for (size_t i = 0; i < n - 2; ++i) ASSERT_EQ(guard[i], per_bit(in[i].v));
      EXPECT_EQ(guard[n - 2], sentinel);
      EXPECT_EQ(guard[n - 1], sentinel);
    }
  }
}

TEST(SubfieldEmbedding, BulkPathsAgreeWithThePerBitRule) {
  check_bulk<B8>(embed_b8_into_b128, e8, 10);
  check_bulk<B16>(embed_b16_into_b128, e16, 11);
  check_bulk<B32>(embed_b32_into_b128, e32, 12);
  check_bulk<B64>(embed_b64_into_b128, e64, 13);
}

TEST(SubfieldEmbedding, B256FormsZeroTheHighHalf) {
  std::mt19937_64 g(20);
  // Both halves hold random bits, so a high half that is left unwritten differs from the zero
  // expected there.
  const B256 junk{{g(), g()}, {g(), g()}};
  for (size_t n : {0, 15, 16, 17, 63, 64, 65, 1000}) {
    std::vector<B8> c8(n);
    std::vector<B16> c16(n);
    std::vector<B32> c32(n);
    std::vector<B64> c64(n);
    std::vector<B128> c128(n);
    for (size_t i = 0; i < n; ++i) {
      const uint64_t v = g();
      c8[i].v = uint8_t(v);
      c16[i].v = uint16_t(v);
      c32[i].v = uint32_t(v);
      c64[i].v = v;
      c128[i] = {v, g()};
    }
    std::vector<B256> out(n + 1, junk);
    embed_b8_into_b256(c8, out);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], B256::from_b128(e8(c8[i].v)));
    EXPECT_EQ(out[n], junk);
    // Without the refill, high halves zeroed by the previous call would hide a form that does not
    // write them.
    std::fill(out.begin(), out.end(), junk);
    embed_b16_into_b256(c16, out);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], B256::from_b128(e16(c16[i].v)));
    std::fill(out.begin(), out.end(), junk);
    embed_b32_into_b256(c32, out);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], B256::from_b128(e32(c32[i].v)));
    std::fill(out.begin(), out.end(), junk);
    embed_b64_into_b256(c64, out);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], B256::from_b128(e64(c64[i].v)));
    std::fill(out.begin(), out.end(), junk);
    embed_b128_into_b256(c128, out);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], B256::from_b128(c128[i]));
    EXPECT_EQ(out[n], junk);
  }
}

TEST(SubfieldEmbedding, ColumnReaderByType) {
  std::mt19937_64 g(30);
  std::vector<uint8_t> bits(40);
  for (auto& b : bits) b = g() & 1;
  std::vector<B128> out(10);
  embed_column_into_b128({0, bits.data(), bits.size()}, 30, out);  // ends exactly at the last row
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(out[i], (B128{bits[30 + i], 0}));

  std::vector<uint32_t> cells(100);
  for (auto& c : cells) c = uint32_t(g());
  out.assign(70, {});
  // The last field of the column counts cells, not bytes, and the output length sets how many are
  // read: rows 5 to 74 of 100.
  embed_column_into_b128({3, reinterpret_cast<const uint8_t*>(cells.data()), cells.size()}, 5, out);
  for (size_t i = 0; i < 70; ++i) EXPECT_EQ(out[i], e32(cells[5 + i]));

  std::vector<B128> wide(20);
  for (auto& w : wide) w = {g(), g()};
  out.assign(20, {});
  embed_column_into_b128({5, reinterpret_cast<const uint8_t*>(wide.data()), wide.size()}, 0, out);
  EXPECT_EQ(out, wide);

  // Start 1 with 20 outputs would need row 20, but the rows end at 19.
  EXPECT_THROW(embed_column_into_b128({5, reinterpret_cast<const uint8_t*>(wide.data()), wide.size()}, 1, out),
               InternalFault);
  // Start 2^64 - 1 plus 20 wraps to 19, which a bound check on the plain sum would accept; the
  // call must throw here too.
  EXPECT_THROW(embed_column_into_b128({5, reinterpret_cast<const uint8_t*>(wide.data()), wide.size()},
                                      ~uint64_t{0}, out),
               InternalFault);
  // Only code 5 is B128: an unknown code is not read as 16-byte cells of a
  // buffer that may be one byte a row.
  std::vector<uint8_t> narrow(20, 1);
  // Read as 16-byte cells, these 20 rows would span 320 bytes of a 20-byte buffer.
  for (uint8_t code : {6, 7, 255}) {
    out.assign(20, {});
    // Catching the exception lets its message be compared; ADD_FAILURE is reached when the call
    // returns without throwing.
    try {
      embed_column_into_b128({code, narrow.data(), narrow.size()}, 0, out);
      ADD_FAILURE() << int{code};
    } catch (const InternalFault& f) {
      EXPECT_EQ(f.message(), "embed_column_into_b128: unknown column type code " + std::to_string(code));
    }
  }
}

TEST(SubfieldEmbedding, SkipKernelCellReaders) {
  EXPECT_EQ(embed_b32_cell_into_b128(0), B128::zero());
  EXPECT_EQ(embed_b32_cell_into_b128(0x12345678u), e32(0x12345678u));
}

}  // namespace
}  // namespace morvat
