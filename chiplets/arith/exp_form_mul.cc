/*
 * Appends the roots that check big-integer arithmetic in the exponent of g: an integer sum becomes
 * a product, and a bit chooses between one and a power. In characteristic 2 a root of the form
 * left + right vanishes exactly when both sides agree. exp_form_side uses the last cells of the
 * digit and selected-limb chains, which the later functions tie to their bits through the same
 * exp_chain_layout. The gap addition then bounds the result below the modulus.
 */
#include "chiplets/arith/exp_form_mul.h"

#include <string>

#include "platform/internal_fault.h"

namespace morvat {

namespace {

// Nodes are built one per statement: the arena's order is part of the
// definition, and C++ leaves the order of two operand calls open.

std::vector<Expr> cells_of(AstCell& ast, ColRange r, bool next_row = false) {
  std::vector<Expr> out;
  out.reserve(static_cast<size_t>(r.len));
  for (uint64_t i = 0; i < r.len; ++i) out.push_back(ast.cell(r.at(i), next_row));
  return out;
}

// P_i + 1 in the tower basis (one is tower element 0).
B256 plus_one(const B256& p) {
  B256 v = p;
  v.c0.lo ^= 1;
  return v;
}

}  // namespace

void exp_chain_layout(AstCell& ast, std::span<const Expr> bits, std::span<const Expr> accs,
                      std::span<const B256> powers) {
  if (bits.size() != 2 * accs.size())
    internal_fault("exp chain: " + std::to_string(bits.size()) + " bits for " + std::to_string(accs.size()) +
                   " columns");
  if (bits.size() != powers.size())
    internal_fault("exp chain: " + std::to_string(bits.size()) + " bits against " + std::to_string(powers.size()) +
                   " powers");
  const Expr c1 = ast.constant(B256::one());
  for (size_t k = 0; k < accs.size(); ++k) {
    const Expr h = k == 0 ? c1 : accs[k - 1];
    // 1 + e (P + 1) is 1 for e = 0 and P for e = 1, since 1 + 1 = 0. Bits 1, 0, 1, 1 over two
    // columns give a_0 = P_0 = g and a_1 = g * P_2 * P_3 = g^13.
    const Expr w0 = ast.constant(plus_one(powers[2 * k]));
    const Expr w1 = ast.constant(plus_one(powers[2 * k + 1]));
    const Expr u = ast.mul(bits[2 * k], w0);
    const Expr t = ast.add(c1, u);
    const Expr v = ast.mul(h, t);
    const Expr u1 = ast.mul(bits[2 * k + 1], w1);
    const Expr t1 = ast.add(c1, u1);
    const Expr w = ast.mul(v, t1);
    ast.push_root(ast.add(accs[k], w));
  }
}

void exp_form_side(AstCell& ast, const ModexpLayout& l, const ModexpShared& s, size_t k) {
  const std::span<const B256> powers(s.powers);

  // Word chain and squarings: E_i = g^(W 2^i).
  const std::vector<Expr> word_exp = cells_of(ast, l.word_exp[k]);
  const std::vector<Expr> word_sq = cells_of(ast, l.word_sq[k]);
  const std::vector<Expr> word_bits = cells_of(ast, l.word_bits[k]);
  exp_chain_layout(ast, word_bits, word_exp, powers.subspan(0, 64));
  for (size_t i = 0; i < word_sq.size(); ++i) {
    const Expr p = i == 0 ? word_exp.back() : word_sq[i - 1];
    const Expr sq = ast.mul(p, p);
    ast.push_root(ast.add(word_sq[i], sq));
  }
  // E(31) is the highest index the product chains read, so word_sq must hold at least 31 cells.
  auto E = [&](size_t i) { return i == 0 ? word_exp.back() : word_sq[i - 1]; };

  // Product chains: prod[16j + 15] = g^(W Y_j).
  const Packed& y = l.multiplier(k);
  const ColRange prod = l.prod[k];
  for (uint64_t j = 0; j < kModexpLimbs; ++j) {
    const ColRange limb = y.bits(j);
    // Each limb starts a fresh product. With W = 3 and Y_j = 5, bits 0 and 2 select E_0 = g^3 and
    // E_2 = g^12, and the limb's last cell holds g^15.
    Expr p = s.one;
    for (uint64_t t = 0; t < 16; ++t) {
      const Expr a = ast.cell(prod.at(16 * j + t));
      const Expr b0 = ast.cell(limb.at(2 * t));
      const Expr e0 = ast.add(E(2 * t), s.one);
      const Expr m0 = ast.mul(b0, e0);
      const Expr f0 = ast.add(s.one, m0);
      const Expr q = ast.mul(p, f0);
      const Expr b1 = ast.cell(limb.at(2 * t + 1));
      const Expr e1 = ast.add(E(2 * t + 1), s.one);
      const Expr m1 = ast.mul(b1, e1);
      const Expr f1 = ast.add(s.one, m1);
      const Expr r = ast.mul(q, f1);
      ast.push_root(ast.add(a, r));
      p = a;
    }
  }

  // Running column sums: F shifts down two positions a row and takes the
  // next row's chain tops; G holds the previous block's upper sums.
  const std::vector<Expr> F = cells_of(ast, l.colsum[k]);
  const std::vector<Expr> G = cells_of(ast, l.colsum_high[k]);
  for (size_t i = 0; i < 64; ++i) {
    Expr x = s.one, yv = s.one;
    // Column i of F stands for position 2m + i in row m, so the next row inherits from i + 2. The
    // top two columns have nothing to inherit and start from one, the empty sum; at a block end x
    // is one for every column.
    if (i < 62) {
      const Expr nf = ast.mul(s.not_end, F[i + 2]);
      x = ast.add(nf, s.block_end);
      const Expr ng = ast.mul(s.not_end, G[i + 2]);
      const Expr ef = ast.mul(s.block_end, F[i + 2]);
      // Within a block G only shifts. At the block end it takes over F's remaining columns, so the
      // upper half of a product is checked while the next block builds its own sums in F.
      yv = ast.add(ng, ef);
    }
    const Expr f_next = ast.cell(l.colsum[k].at(i), true);
    const Expr top_next = ast.cell(prod.at(16 * i + 15), true);
    const Expr xt = ast.mul(x, top_next);
    ast.push_root(ast.add(f_next, xt));
    const Expr g_next = ast.cell(l.colsum_high[k].at(i), true);
    ast.push_root(ast.add(g_next, yv));
  }

  // Carry singles.
  const Expr carry_in_lo = ast.cell(l.carry_in_lo[k]);
  const Expr carry_in_hi = ast.cell(l.carry_in_hi[k]);
  const Expr carry_mid_lo = ast.cell(l.carry_mid_lo[k]);
  const Expr carry_out_lo = ast.cell(l.carry_out_lo[k]);
  const Expr carry_mid_hi = ast.cell(l.carry_mid_hi[k]);
  const Expr carry_out_hi = ast.cell(l.carry_out_hi[k]);
  {
    // Inside a block the low carry out enters the next row's low carry in. At a block end it
    // enters the next row's high carry in, where the upper half continues, and the low carry
    // restarts at one, which is g^0.
    const Expr in_lo_next = ast.cell(l.carry_in_lo[k], true);
    const Expr a1 = ast.add(in_lo_next, carry_out_lo);
    ast.push_root(ast.mul(s.not_end, a1));
    const Expr in_hi_next = ast.cell(l.carry_in_hi[k], true);
    const Expr a2 = ast.add(in_hi_next, carry_out_lo);
    ast.push_root(ast.mul(s.block_end, a2));
    const Expr a3 = ast.add(in_lo_next, s.one);
    ast.push_root(ast.mul(s.block_end, a3));
    const Expr a4 = ast.add(in_hi_next, carry_out_hi);
    ast.push_root(ast.mul(s.not_end, a4));
    // The last high carry out must be g^0: nothing may remain above the product's top position.
    const Expr a5 = ast.add(carry_out_hi, s.one);
    ast.push_root(ast.mul(s.block_end, a5));
  }

  // The side's four 70-bit carries and their shifts by 2^32.
  const std::array<size_t, 4> carry_index = {2 * k, 2 * k + 1, 4 + 2 * k, 5 + 2 * k};
  const std::array<Expr, 4> single = {carry_mid_lo, carry_out_lo, carry_mid_hi, carry_out_hi};
  std::array<Expr, 4> shifted = single;
  for (size_t o = 0; o < 4; ++o) {
    const size_t c = carry_index[o];
    std::vector<Expr> bits = cells_of(ast, l.carry_lo.bits(c));
    for (uint64_t i = 0; i < 6; ++i) bits.push_back(ast.cell(l.carry_hi_bits.at(6 * c + i)));
    std::vector<Expr> accs = cells_of(ast, l.carry_exp[c]);
    // The carry single is the chain's last column, so the 70 bits need 34 cells in carry_exp plus
    // this one.
    accs.push_back(single[o]);
    exp_chain_layout(ast, bits, accs, powers.subspan(0, 70));
    const std::vector<Expr> sh = cells_of(ast, l.carry_shift[c]);
    Expr p = single[o];
    for (size_t j = 0; j < sh.size(); ++j) {
      // Two squarings per cell multiply the exponent by 4; sixteen cells reach 4^16 = 2^32.
      const Expr s1 = ast.mul(p, p);
      const Expr s2 = ast.mul(s1, s1);
      ast.push_root(ast.add(sh[j], s2));
      p = sh[j];
    }
    shifted[o] = sh.back();
  }

  // Position equations: column sum + carry in (+ the out limb on side 1) =
  // digit + 2^32 carry out, at 2m, 2m + 1, 64 + 2m and 65 + 2m.
  auto last = [&](ColRange r) { return ast.cell(r.at(r.len - 1)); };
  {
    // F[0] and F[1] are final in this row, since later rows add only from position 2m + 2 on. A
    // column sum of 2^32 + 2 with a carry in of 3 gives digit 5 and carry out 1.
    const Expr m1 = ast.mul(F[0], carry_in_lo);
    const Expr a0 = k == 0 ? s.one : last(l.sel_exp[0]);
    const Expr m2 = ast.mul(m1, a0);
    // Both sides use the same digit cells, which is what ties the two big integers to each other.
    const Expr d0 = last(l.digit_exp[0]);
    const Expr m3 = ast.mul(d0, shifted[0]);
    ast.push_root(ast.add(m2, m3));
  }
  {
    const Expr m1 = ast.mul(F[1], carry_mid_lo);
    const Expr a1 = k == 0 ? s.one : last(l.sel_exp[1]);
    const Expr m2 = ast.mul(m1, a1);
    const Expr d1 = last(l.digit_exp[1]);
    const Expr m3 = ast.mul(d1, shifted[1]);
    ast.push_root(ast.add(m2, m3));
  }
  {
    const Expr m1 = ast.mul(G[0], carry_in_hi);
    const Expr d2 = last(l.digit_exp[2]);
    const Expr m3 = ast.mul(d2, shifted[2]);
    ast.push_root(ast.add(m1, m3));
  }
  {
    const Expr m1 = ast.mul(G[1], carry_mid_hi);
    const Expr d3 = last(l.digit_exp[3]);
    const Expr m3 = ast.mul(d3, shifted[3]);
    ast.push_root(ast.add(m1, m3));
  }
}

void exp_form_digit_chains(AstCell& ast, const ModexpLayout& l, const ModexpShared& s) {
  for (uint64_t d = 0; d < 4; ++d) {
    const std::vector<Expr> bits = cells_of(ast, l.digits.bits(d));
    const std::vector<Expr> accs = cells_of(ast, l.digit_exp[d]);
    exp_chain_layout(ast, bits, accs, std::span<const B256>(s.powers).subspan(0, 32));
  }
}

void exp_form_selected_chains(AstCell& ast, const ModexpLayout& l, const ModexpShared& s) {
  for (uint64_t t = 0; t < 6; ++t) {
    // Chains 0 and 1 belong to out, 2 and 3 to the gap, 4 and 5 to the modulus; the gap addition
    // and side 1's position equations rely on this order.
    const std::vector<Expr> bits = cells_of(ast, l.sel_limbs_bits.bits(t));
    const std::vector<Expr> accs = cells_of(ast, l.sel_exp[t]);
    exp_chain_layout(ast, bits, accs, std::span<const B256>(s.powers).subspan(0, 32));
  }
}

void exp_form_gap_addition(AstCell& ast, const ModexpLayout& l, const ModexpShared& s) {
  std::array<Expr, 6> L = {s.one, s.one, s.one, s.one, s.one, s.one};
  for (size_t t = 0; t < 6; ++t) L[t] = ast.cell(l.sel_exp[t].at(l.sel_exp[t].len - 1));
  const Expr ci = ast.cell(l.gap_carry_in);
  const Expr cm = ast.cell(l.gap_carry_mid);
  const Expr ci_next = ast.cell(l.gap_carry_in, true);
  // Masks the next row's carry at a block end, so the top limb equation holds only without a carry
  // out.
  const Expr z = ast.mul(s.not_end, ci_next);
  {
    // out[2m] + gap[2m] + ci = modulus[2m] + 2^32 cm
    const Expr m1 = ast.mul(L[0], L[2]);
    // For a bit ci, 1 + ci (g + 1) is g^ci; the p32one factor likewise gives g^(2^32 cm).
    const Expr m2 = ast.mul(ci, s.gen1);
    const Expr a = ast.add(s.one, m2);
    const Expr lhs = ast.mul(m1, a);
    const Expr m3 = ast.mul(cm, s.p32one);
    const Expr b = ast.add(s.one, m3);
    const Expr rhs = ast.mul(L[4], b);
    ast.push_root(ast.add(lhs, rhs));
  }
  {
    // out[2m+1] + gap[2m+1] + cm = modulus[2m+1] + 2^32 ci' (none at a block end)
    const Expr m1 = ast.mul(L[1], L[3]);
    const Expr m2 = ast.mul(cm, s.gen1);
    const Expr a = ast.add(s.one, m2);
    const Expr lhs = ast.mul(m1, a);
    const Expr m3 = ast.mul(z, s.p32one);
    const Expr b = ast.add(s.one, m3);
    const Expr rhs = ast.mul(L[5], b);
    ast.push_root(ast.add(lhs, rhs));
  }
  // The next block starts with carry 1, so its addition reads out + gap + 1 = modulus. With
  // modulus 7, out = 5 takes gap 1, while out = 7 would need a negative gap; this makes the bound
  // strict.
  const Expr c = ast.add(ci_next, s.one);
  ast.push_root(ast.mul(s.block_end, c));
}

}  // namespace morvat
