/*
 * Computes one modular exponentiation with plain limb arithmetic and lays its intermediate values
 * out as a column trace. modexp_witness runs a sequence of blocks, each holding acc * mul = q * n
 * + out from make_block, and feeds each output into the next block. The fill loop spends 32 rows
 * on a block and puts the low half of its products beside the high half of the previous block's.
 * Integers appear as tower-encoded cells and again as powers of g from ExpForm, where adding
 * integers becomes multiplying cells.
 */
#include "tests/support/modexp_witness.h"

#include <cstring>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat::test {

namespace {

using u128 = unsigned __int128;
using Wide = std::array<uint32_t, 128>;

Wide multiply(const Limbs2048& a, const Limbs2048& b) {
  Wide out{};
  for (size_t i = 0; i < 64; ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < 64; ++j) {
      // The maximum is (2^32 - 1)^2 + 2 (2^32 - 1) = 2^64 - 1, so the sum cannot overflow.
      const uint64_t t = uint64_t{a[i]} * b[j] + out[i + j] + carry;
      out[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    out[i + 64] = static_cast<uint32_t>(carry);
  }
  return out;
}

// x = q m + r, 0 <= r < m, bit by bit; q must fit in 2048 bits.
void divide(const Wide& x, const Limbs2048& m, Limbs2048& q, Limbs2048& r) {
  // The 65th limb takes the bit that doubling pushes past 2048 bits.
  std::array<uint32_t, 65> rem{};
  q = {};
  auto ge = [&] {
    if (rem[64] != 0) return true;
    for (size_t j = 64; j-- > 0;)
      if (rem[j] != m[j]) return rem[j] > m[j];
    return true;
  };
  // Before each step rem < m, so after doubling it is below 2m and one subtraction is enough. For
  // x = 13 and m = 5 the last four bits 1, 1, 0, 1 leave remainders 1, 3, 1, 3 and set bit 1 of q:
  // 13 = 2 * 5 + 3.
  for (size_t bit = 128 * 32; bit-- > 0;) {
    for (size_t j = 65; j-- > 1;) rem[j] = (rem[j] << 1) | (rem[j - 1] >> 31);
    rem[0] = (rem[0] << 1) | ((x[bit / 32] >> (bit % 32)) & 1);
    if (ge()) {
      int64_t borrow = 0;
      for (size_t j = 0; j < 65; ++j) {
        const int64_t t = int64_t{rem[j]} - (j < 64 ? int64_t{m[j]} : 0) - borrow;
        rem[j] = static_cast<uint32_t>(t);
        borrow = t < 0 ? 1 : 0;
      }
      // This bit has no limb in q. It cannot be set while x < m * 2^2048, which holds for a
      // product with one factor below m.
      if (bit >= 2048) internal_fault("modexp_witness: quotient beyond 2048 bits");
      q[bit / 32] |= uint32_t{1} << (bit % 32);
    }
  }
  for (size_t j = 0; j < 64; ++j) r[j] = rem[j];
}

Limbs2048 mod_mul(const Limbs2048& a, const Limbs2048& b, const Limbs2048& m) {
  Limbs2048 q, r;
  divide(multiply(a, b), m, q, r);
  return r;
}

uint64_t word(const Limbs2048& x, size_t m) { return uint64_t{x[2 * m]} | (uint64_t{x[2 * m + 1]} << 32); }

// g^v for v below 2^128 - 1 through 16 tables of byte windows.
class ExpForm {
 public:
  // table_[k][b] holds g^(b * 256^k), each entry one multiplication after the last.
  ExpForm() {
    B128 p{0xd0a171addd49a6f4ull, 0xaef934345955030bull};  // g
    for (size_t k = 0; k < 16; ++k) {
      table_[k][0] = B128::one();
      for (size_t b = 1; b < 256; ++b) table_[k][b] = table_[k][b - 1] * p;
      p = table_[k][255] * p;  // g^(256^(k+1))
    }
  }
  // Multiplies one table entry per non-zero byte: v = 0x0203 gives g^3 * g^512 = g^515, and zero
  // gives one.
  B128 operator()(u128 v) const {
    B128 acc = B128::one();
    for (size_t k = 0; k < 16 && v != 0; ++k, v >>= 8) {
      const size_t b = static_cast<size_t>(v & 0xff);
      if (b != 0) acc = acc * table_[k][b];
    }
    return acc;
  }

 private:
  std::array<std::array<B128, 256>, 16> table_;
};

// One side of a block's equation, by 32-bit position. A column adds at most 32 products of a
// 64-bit word and a 32-bit limb, so sums stay below 2^101 and carries below 2^69.
struct Side {
  std::array<u128, 128> cs{};      // column sums
  std::array<u128, 128> carry{};   // carry out of each position
  std::array<uint32_t, 128> digit{};
};

// One modular multiplication: side[0] is acc * mul, side[1] is q * n + out. The gap n - out - 1 is
// non-negative exactly when out < n.
struct Block {
  Limbs2048 acc, mul, q, out, gap;
  std::array<Side, 2> side;
  std::array<uint32_t, 65> gap_into{};  // carry into each limb of out + gap + 1
};

Block make_block(const Limbs2048& acc, const Limbs2048& mul, const Limbs2048& n) {
  Block b;
  b.acc = acc;
  b.mul = mul;
  divide(multiply(acc, mul), n, b.q, b.out);
  int64_t borrow = 1;  // n - out - 1
  for (size_t j = 0; j < 64; ++j) {
    const int64_t t = int64_t{n[j]} - b.out[j] - borrow;
    b.gap[j] = static_cast<uint32_t>(t);
    borrow = t < 0 ? 1 : 0;
  }
  for (size_t k = 0; k < 2; ++k) {
    const Limbs2048& x = k == 0 ? acc : b.q;
    const Limbs2048& y = k == 0 ? mul : n;
    Side& s = b.side[k];
    for (size_t m = 0; m < 32; ++m)
      for (size_t j = 0; j < 64; ++j) s.cs[2 * m + j] += static_cast<u128>(word(x, m)) * y[j];
    u128 c = 0;
    for (size_t p = 0; p < 128; ++p) {
      // Only side 1 adds out, in its low 64 positions. Both sides are then the same integer, so
      // their digits agree while their carries may differ.
      const u128 v = s.cs[p] + (k == 1 && p < 64 ? b.out[p] : 0) + c;
      s.digit[p] = static_cast<uint32_t>(v);
      c = v >> 32;
      s.carry[p] = c;
    }
  }
  // Adds out + gap + 1 back up to n, with the one as the first carry. The final carry is zero
  // because n fits in 64 limbs.
  uint64_t c = 1;
  for (size_t j = 0; j < 64; ++j) {
    b.gap_into[j] = static_cast<uint32_t>(c);
    c = (uint64_t{b.out[j]} + b.gap[j] + c) >> 32;
  }
  b.gap_into[64] = static_cast<uint32_t>(c);
  return b;
}

u128 low_bits(u128 v, unsigned bits) { return bits >= 128 ? v : v & ((u128{1} << bits) - 1); }

}  // namespace

// 65537 = 2^16 + 1, hence sixteen squarings and one multiplication. For base 3 and modulus 7 the
// squarings end at 4, and 4 * 3 mod 7 = 5.
Limbs2048 modexp_65537(const Limbs2048& base, const Limbs2048& modulus) {
  Limbs2048 x = base;
  for (int i = 0; i < 16; ++i) x = mod_mul(x, x, modulus);
  return mod_mul(x, base, modulus);
}

// The views point into cells, so the witness must outlive them.
std::vector<TraceColumn> ModexpWitness::columns() const {
  std::vector<TraceColumn> out;
  out.reserve(cells.size());
  for (size_t c = 0; c < cells.size(); ++c)
    out.push_back(TraceColumn::borrowed(static_cast<ColumnType>(types[c]), cells[c].data(), 1024));
  return out;
}

ModexpWitness modexp_witness(const Limbs2048& base, const Limbs2048& modulus) {
  constexpr size_t kRows = 1024;
  ModexpWitness w;
  w.base = base;
  w.modulus = modulus;

  std::vector<Block> blocks;
  Limbs2048 acc = base, mul = base;
  // Blocks 0 to 15 square up to base^65536, and block 16 multiplies by base to give the result.
  // Blocks 17 to 31 go on squaring it, so the remaining rows also hold true equations.
  for (size_t b = 0; b < 32; ++b) {
    blocks.push_back(make_block(acc, mul, modulus));
    acc = blocks.back().out;
    mul = b == 15 ? base : blocks.back().out;
  }
  w.result = blocks[16].out;

  // Physical columns in declaration order.
  auto add = [&](size_t count, ColumnType t) {
    const size_t first = w.cells.size();
    for (size_t i = 0; i < count; ++i) {
      w.cells.emplace_back(kRows * cell_bytes(t), 0);
      w.types.push_back(static_cast<uint8_t>(t));
    }
    return first;
  };
  // The order of these calls fixes the physical column order.
  const size_t words = add(2, ColumnType::B64);
  const size_t base_c = add(64, ColumnType::B32), acc_c = add(64, ColumnType::B32);
  const size_t mul_c = add(64, ColumnType::B32), mod_c = add(64, ColumnType::B32);
  const size_t out_c = add(64, ColumnType::B32), gap_c = add(64, ColumnType::B32);
  const size_t sel_c = add(6, ColumnType::B32), digit_c = add(4, ColumnType::B32);
  const size_t carry_lo_c = add(8, ColumnType::B64), carry_hi_c = add(1, ColumnType::B64);
  const size_t bits_c = add(7, ColumnType::Bit), phase_c = add(32, ColumnType::Bit);
  const size_t word_exp_c = add(64, ColumnType::B128), word_sq_c = add(62, ColumnType::B128);
  const size_t prod_c = add(2048, ColumnType::B128), colsum_c = add(128, ColumnType::B128);
  const size_t colsum_high_c = add(128, ColumnType::B128), singles_c = add(12, ColumnType::B128);
  const size_t digit_exp_c = add(64, ColumnType::B128), carry_exp_c = add(272, ColumnType::B128);
  const size_t carry_shift_c = add(128, ColumnType::B128), sel_exp_c = add(96, ColumnType::B128);
  if (w.cells.size() != 3446) internal_fault("modexp_witness: column count");

  const ExpForm g;
  auto put32 = [&](size_t col, size_t row, uint32_t v) {
    const uint32_t cell = tower_to_b32(v);
    std::memcpy(w.cells[col].data() + 4 * row, &cell, 4);
  };
  auto put64 = [&](size_t col, size_t row, uint64_t v) {
    const uint64_t cell = tower_to_b64(v);
    std::memcpy(w.cells[col].data() + 8 * row, &cell, 8);
  };
  auto put_exp = [&](size_t col, size_t row, u128 v) {
    const B128 cell = g(v);
    std::memcpy(w.cells[col].data() + 16 * row, &cell, 16);
  };
  auto put_bit = [&](size_t col, size_t row, bool v) { w.cells[col][row] = v ? 1 : 0; };
  // Cell i holds g to the lowest 2i + 2 bits of v: v = 13 with n = 2 gives g^1 and g^13.
  auto chain = [&](size_t col, size_t row, u128 v, size_t n) {
    for (size_t i = 0; i < n; ++i) put_exp(col + i, row, low_bits(v, static_cast<unsigned>(2 * i + 2)));
  };

  for (size_t r = 0; r < kRows; ++r) {
    const size_t b = r / 32, m = r % 32;
    const Block& blk = blocks[b];
    // Positions 64 to 127 of a block are written in the rows of the next block. The index wraps,
    // so rows 0 to 31 carry the high half of block 31.
    const Block& prev = blocks[(b + 31) % 32];
    const std::array<uint64_t, 2> W = {word(blk.acc, m), word(blk.q, m)};
    put64(words, r, W[0]);
    put64(words + 1, r, W[1]);
    for (size_t j = 0; j < 64; ++j) {
      put32(base_c + j, r, base[j]);
      put32(acc_c + j, r, blk.acc[j]);
      put32(mul_c + j, r, blk.mul[j]);
      put32(mod_c + j, r, modulus[j]);
      put32(out_c + j, r, blk.out[j]);
      put32(gap_c + j, r, blk.gap[j]);
    }
    const std::array<uint32_t, 6> sel = {blk.out[2 * m], blk.out[2 * m + 1], blk.gap[2 * m],
                                         blk.gap[2 * m + 1], modulus[2 * m], modulus[2 * m + 1]};
    for (size_t t = 0; t < 6; ++t) put32(sel_c + t, r, sel[t]);
    const std::array<uint32_t, 4> digits = {blk.side[0].digit[2 * m], blk.side[0].digit[2 * m + 1],
                                            prev.side[0].digit[64 + 2 * m], prev.side[0].digit[65 + 2 * m]};
    for (size_t d = 0; d < 4; ++d) put32(digit_c + d, r, digits[d]);
    std::array<u128, 8> carry{};
    for (size_t k = 0; k < 2; ++k) {
      carry[2 * k] = blk.side[k].carry[2 * m];
      carry[2 * k + 1] = blk.side[k].carry[2 * m + 1];
      carry[4 + 2 * k] = prev.side[k].carry[64 + 2 * m];
      carry[5 + 2 * k] = prev.side[k].carry[65 + 2 * m];
    }
    // Carries below 2^69 have at most five bits above bit 63, so a six-bit field for each keeps
    // them apart in hi.
    uint64_t hi = 0;
    for (size_t c = 0; c < 8; ++c) {
      put64(carry_lo_c + c, r, static_cast<uint64_t>(carry[c]));
      hi |= static_cast<uint64_t>(carry[c] >> 64) << (6 * c);
    }
    put64(carry_hi_c, r, hi);
    put_bit(bits_c + 0, r, blk.gap_into[2 * m] != 0);
    put_bit(bits_c + 1, r, blk.gap_into[2 * m + 1] != 0);
    put_bit(bits_c + 2, r, r == 0);
    put_bit(bits_c + 3, r, m == 31);
    put_bit(bits_c + 4, r, m == 31 && b < 31);
    // Rows 511 and 543 end blocks 15 and 16: after the first mul becomes base, and at the second
    // the result is ready.
    put_bit(bits_c + 5, r, r == 511);
    put_bit(bits_c + 6, r, r == 543);
    put_bit(phase_c + m, r, true);

    for (size_t k = 0; k < 2; ++k) {
      const Side& s = blk.side[k];
      const Limbs2048& x = k == 0 ? blk.acc : blk.q;
      const Limbs2048& y = k == 0 ? blk.mul : modulus;
      chain(word_exp_c + 32 * k, r, W[k], 32);
      for (size_t i = 0; i < 31; ++i) put_exp(word_sq_c + 31 * k + i, r, static_cast<u128>(W[k]) << (i + 1));
      for (size_t j = 0; j < 64; ++j)
        for (size_t t = 0; t < 16; ++t)
          put_exp(prod_c + 1024 * k + 16 * j + t, r, static_cast<u128>(W[k]) * low_bits(y[j], unsigned(2 * t + 2)));
      // Partial sums of column 2m + i over words 0 to m. Cells 0 and 1 are already complete, as
      // later words would need a negative limb index: m = 1, i = 0 gives word 0 * y[2] + word 1 *
      // y[0], all of column 2.
      for (size_t i = 0; i < 64; ++i) {
        u128 sum = 0;
        for (size_t mm = 0; mm <= m; ++mm) {
          const int64_t j = int64_t(2 * m + i) - int64_t(2 * mm);
          if (j >= 0 && j < 64) sum += static_cast<u128>(word(x, mm)) * y[static_cast<size_t>(j)];
        }
        put_exp(colsum_c + 64 * k + i, r, sum);
        // Column 62 + 63 = 125 is the last that can be non-zero, and the test also keeps the index
        // inside cs.
        put_exp(colsum_high_c + 64 * k + i, r, 2 * m + i < 62 ? prev.side[k].cs[64 + 2 * m + i] : 0);
      }
      put_exp(singles_c + 0 + k, r, m > 0 ? s.carry[2 * m - 1] : 0);   // carry_in_lo
      put_exp(singles_c + 2 + k, r, prev.side[k].carry[63 + 2 * m]);    // carry_in_hi
      put_exp(singles_c + 4 + k, r, carry[2 * k]);                      // carry_mid_lo
      put_exp(singles_c + 6 + k, r, carry[2 * k + 1]);                  // carry_out_lo
      put_exp(singles_c + 8 + k, r, carry[4 + 2 * k]);                  // carry_mid_hi
      put_exp(singles_c + 10 + k, r, carry[5 + 2 * k]);                 // carry_out_hi
    }
    for (size_t d = 0; d < 4; ++d) chain(digit_exp_c + 16 * d, r, digits[d], 16);
    for (size_t c = 0; c < 8; ++c) {
      // The chain stops at 68 bits; the whole carry has its own cell among the singles.
      chain(carry_exp_c + 34 * c, r, carry[c], 34);
      for (size_t j = 0; j < 16; ++j) put_exp(carry_shift_c + 16 * c + j, r, carry[c] << (2 * (j + 1)));
    }
    for (size_t t = 0; t < 6; ++t) chain(sel_exp_c + 16 * t, r, sel[t], 16);
  }
  return w;
}

}  // namespace morvat::test
