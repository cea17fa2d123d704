#pragma once

// The 480 roots of one SHA-256 round in the one form every evaluator of the
// kernel reads them: each root is L + X Y (or L alone), where L, X and Y are
// sums of bit cells, handed to a sink with the root's index. The bit-sliced
// first round (masks), the per-pair line sums (value and slope of every cell)
// and the per-point evaluation (values) all walk the roots here, so they
// cannot disagree on a family, an operand or a root index.
//
// Roots are visited bit position by bit position (i = 0 .. 31, every family
// at i), which keeps the partial sums of the additions (s1, s2, s3, T1, T2,
// u1, u2 and the sum bits) as single values: each needs only bit i of the
// words and the carries out of bit i - 1, which are cells. Root index
// base + 32 F + i for family F = 0 .. 14 of Sha256RoundWiring's order.
//
// The header includes nothing of the library, so that a wide kernel's file
// can include it inside its target region and get wide copies of the walk.

#include <cstdint>

namespace morvat {

// The walk is instantiated with values of up to 128 bytes (four registers):
// every step is forced inline so that none of them travels through memory.
#define MORVAT_SHA256_INLINE __attribute__((always_inline))

// word(j, i): bit i of wiring word j (0 .. 28) as a V; V supports ^ (the
// field sum) and `zero` is its zero. sink.quad(root, L, X, Y) and
// sink.linear(root, L).
template <class V, class Word, class Sink>
MORVAT_SHA256_INLINE inline void sha256_round_roots(Word&& word, const V& zero, uint64_t base, Sink& sink) {
  for (unsigned i = 0; i < 32; ++i) {
    auto w = [&](unsigned j, unsigned bit) MORVAT_SHA256_INLINE -> V { return word(j, bit % 32); };
    // The carry into bit i of addition j (none into bit 0).
    auto cin = [&](unsigned j) MORVAT_SHA256_INLINE -> V { return i == 0 ? zero : word(12 + j, i - 1); };
    auto carry = [&](unsigned j) MORVAT_SHA256_INLINE -> V { return word(12 + j, i); };
    // The carry root of addition j, x + y: c_i + (x + c')(y + c') + c'.
    auto carry_root = [&](unsigned family, unsigned j, const V& x, const V& y) MORVAT_SHA256_INLINE {
      const V c = cin(j);
      sink.quad(base + 32 * family + i, carry(j) ^ c, x ^ c, y ^ c);
      return x ^ y ^ c;  // the sum bit
    };
    const V a = w(0, i), b = w(1, i), c = w(2, i), d = w(3, i), e = w(4, i), f = w(5, i), g = w(6, i), h = w(7, i);
    const V k = w(22, i), ch = w(23, i), mj = w(24, i), an = w(25, i), en = w(26, i), wt = w(27, i), wn = w(28, i);
    const V w7 = w(9, i), w16 = w(11, i);
    const V sig1 = w(4, i + 6) ^ w(4, i + 11) ^ w(4, i + 25);
    const V sig0 = w(0, i + 2) ^ w(0, i + 13) ^ w(0, i + 22);
    V ss1 = w(8, i + 17) ^ w(8, i + 19);
    if (i + 10 < 32) ss1 = ss1 ^ w(8, i + 10);
    V ss0 = w(10, i + 7) ^ w(10, i + 18);
    if (i + 3 < 32) ss0 = ss0 ^ w(10, i + 3);

    sink.quad(base + i, ch ^ g, e, f ^ g);             // Ch: g + e (f + g)
    sink.quad(base + 32 + i, mj ^ b, a ^ b, b ^ c);    // Maj: b + (a + b)(b + c)
    const V s1 = carry_root(2, 0, h, sig1);
    const V s2 = carry_root(3, 1, s1, ch);
    const V s3 = carry_root(4, 2, s2, k);
    const V t1 = carry_root(5, 3, s3, wt);
    const V t2 = carry_root(6, 4, sig0, mj);
    const V e_sum = carry_root(7, 5, d, t1);
    const V a_sum = carry_root(8, 6, t1, t2);
    sink.linear(base + 32 * 9 + i, en ^ e_sum);
    sink.linear(base + 32 * 10 + i, an ^ a_sum);
    const V u1 = carry_root(11, 7, ss1, w7);
    const V u2 = carry_root(12, 8, u1, ss0);
    const V w_sum = carry_root(13, 9, u2, w16);
    sink.linear(base + 32 * 14 + i, wn ^ w_sum);
  }
}

// The 40 row transitions, as roots L + X Y of the sink (L zero, X the
// selector, Y the difference of the two compared cells), indices from 480 r.
template <class V, class Kernel, class Cell, class Sink>
MORVAT_SHA256_INLINE inline void sha256_transition_roots(const Kernel& k, Cell&& cell, const V& zero, Sink& sink) {
  const uint64_t base = 480 * k.blocks.size();
  const V s = cell(k.not_last), l = cell(k.is_last);
  for (unsigned q = 0; q < 8; ++q) {
    const V fin = cell(k.fin[q]), out = cell(k.out[q]);
    sink.quad(base + 3 * q, zero, s, cell(k.in_next[q]) ^ fin);
    sink.quad(base + 3 * q + 1, zero, s, cell(k.out_next[q]) ^ out);
    sink.quad(base + 3 * q + 2, zero, l, out ^ fin);
  }
  for (unsigned i = 0; i < 16; ++i) sink.quad(base + 24 + i, zero, s, cell(k.msg_next[i]) ^ cell(k.msg_src[i]));
}

}  // namespace morvat
