/*
 * Runs SHA-256 while keeping each intermediate word, then lays the rounds of each block out as
 * trace rows. sha256_rounds is the one place where the round function is computed: sha256_compress
 * adds the feed-forward to its result, sha256_digest pads a message and chains the compressions,
 * and sha256_witness copies the recorded words into columns through sha256_word_cell. The column
 * views handed out at the end borrow the witness's own vectors, so the witness must outlive them.
 */
#include "tests/support/sha256_witness.h"

#include <stdexcept>

#include "field/tower_basis.h"

namespace morvat::test {

namespace {

// The first 32 bits of the fractional parts of the cube roots of the first
// 64 primes.
const uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie in 1 .. 31, since n = 0 would shift a 32-bit word by 32, which is undefined.
uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
uint32_t big_s0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
uint32_t big_s1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
uint32_t small_s0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
uint32_t small_s1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

// x + y and the carry word of the addition.
uint32_t add(uint32_t x, uint32_t y, uint32_t& carry) {
  const uint64_t s = uint64_t{x} + y;
  // Bit i of s ^ x ^ y is the carry into bit i, so the shift by one leaves the carry out of bit i.
  // The sum is taken in 64 bits to keep the carry out of bit 31. For x = 3, y = 1: s = 4, 4 ^ 3 ^
  // 1 = 6, and the carry word is 3, for carries out of bits 0 and 1.
  carry = static_cast<uint32_t>((s ^ x ^ y) >> 1);
  return static_cast<uint32_t>(s);
}

}  // namespace

const Sha256State kSha256Iv = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

Sha256Rounds sha256_rounds(const Sha256State& in, const Sha256Block& msg) {
  Sha256Rounds r;
  for (unsigned t = 0; t < 16; ++t) r.w[t] = msg[t];
  // The rounds consume only w[0..63]; the words up to w[79] exist because round n also records w[n
  // + 16].
  for (unsigned t = 16; t < 80; ++t) r.w[t] = small_s1(r.w[t - 2]) + r.w[t - 7] + small_s0(r.w[t - 15]) + r.w[t - 16];
  r.state[0] = in;
  for (unsigned n = 0; n < 64; ++n) {
    const auto [a, b, c, d, e, f, g, h] = r.state[n];
    auto& cw = r.carry[n];
    r.ch[n] = (e & f) ^ (~e & g);
    r.maj[n] = (a & b) ^ (a & c) ^ (b & c);
    // Each partial sum has its own carry word, so the grouping of these additions matters: another
    // order would give the same state but different carries.
    const uint32_t s1 = add(h, big_s1(e), cw[0]);
    const uint32_t s2 = add(s1, r.ch[n], cw[1]);
    const uint32_t s3 = add(s2, kK[n], cw[2]);
    const uint32_t t1 = add(s3, r.w[n], cw[3]);
    const uint32_t t2 = add(big_s0(a), r.maj[n], cw[4]);
    const uint32_t e2 = add(d, t1, cw[5]);
    const uint32_t a2 = add(t1, t2, cw[6]);
    // Repeats the schedule step for w[n + 16], this time as three additions whose carries are
    // kept. Round 63 reads w[77], w[72], w[64] and w[63] and arrives at w[79].
    const uint32_t u1 = add(small_s1(r.w[n + 14]), r.w[n + 9], cw[7]);
    const uint32_t u2 = add(u1, small_s0(r.w[n + 1]), cw[8]);
    const uint32_t w16 = add(u2, r.w[n], cw[9]);
    if (w16 != r.w[n + 16]) throw std::logic_error("sha256_rounds: schedule");
    r.state[n + 1] = {a2, a, b, c, e2, e, f, g};
  }
  return r;
}

Sha256State sha256_compress(const Sha256State& in, const Sha256Block& msg) {
  const Sha256Rounds r = sha256_rounds(in, msg);
  Sha256State out;
  for (unsigned i = 0; i < 8; ++i) out[i] = in[i] + r.state[64][i];
  return out;
}

std::array<uint8_t, 32> sha256_digest(std::span<const uint8_t> message) {
  std::vector<uint8_t> m(message.begin(), message.end());
  const uint64_t bits = 8 * static_cast<uint64_t>(message.size());
  // The marker byte comes first, then zeros up to 56 mod 64, then the bit length in eight
  // big-endian bytes. A 3-byte message fills one block (3 + 1 + 52 + 8 = 64); a 56-byte message
  // has no room left for the length and grows to 128 bytes.
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  Sha256State h = kSha256Iv;
  for (size_t off = 0; off < m.size(); off += 64) {
    Sha256Block blk;
    for (unsigned i = 0; i < 16; ++i)
      blk[i] = uint32_t{m[off + 4 * i]} << 24 | uint32_t{m[off + 4 * i + 1]} << 16 | uint32_t{m[off + 4 * i + 2]} << 8 |
               m[off + 4 * i + 3];
    h = sha256_compress(h, blk);
  }
  std::array<uint8_t, 32> out;
  for (unsigned i = 0; i < 8; ++i)
    for (unsigned b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(h[i] >> (24 - 8 * b));
  return out;
}

uint32_t sha256_word_cell(uint32_t v) { return tower_to_b32(v); }

Sha256Witness sha256_witness(std::span<const std::pair<Sha256State, Sha256Block>> blocks, uint64_t r,
                             uint64_t num_rows) {
  // This admits 1, 2, 4, 8 and 16. Zero is tested first so that the remainder is never taken by
  // zero.
  if (r == 0 || 64 % r != 0 || r > 16) throw std::invalid_argument("sha256_witness: rounds_per_row");
  const uint64_t per = 64 / r;
  if (blocks.size() * per > num_rows) throw std::invalid_argument("sha256_witness: rows");
  Sha256Witness w;
  w.rounds_per_row = r;
  w.num_rows = num_rows;
  // The 32 fixed columns are the row's in-state (8), schedule window (16) and final state (8).
  // Each of the r rounds adds 16 more: a, e, the new schedule word, ch, maj, ten carries and the
  // round constant. The zero fill is what remains in the rows past the last block.
  w.words.assign(32 + 16 * r, std::vector<uint32_t>(num_rows, 0));
  for (auto& b : w.bits) b.assign(num_rows, 0);
  for (size_t blk = 0; blk < blocks.size(); ++blk) {
    const Sha256Rounds rr = sha256_rounds(blocks[blk].first, blocks[blk].second);
    for (uint64_t j = 0; j < per; ++j) {
      // With r = 4 a block takes 16 rows, so row 18 is block 1, j = 2, and covers rounds 8 .. 11.
      const uint64_t row = blk * per + j;
      auto put = [&](uint64_t col, uint32_t v) { w.words[col][row] = sha256_word_cell(v); };
      for (unsigned k = 0; k < 8; ++k) put(k, rr.state[j * r][k]);
      for (unsigned i = 0; i < 16; ++i) put(8 + i, rr.w[j * r + i]);
      // The state after round 63 is repeated on every row of the block, not just on its last.
      for (unsigned k = 0; k < 8; ++k) put(24 + k, rr.state[64][k]);
      for (uint64_t t = 0; t < r; ++t) {
        const uint64_t n = j * r + t;
        put(32 + t, rr.state[n + 1][0]);
        put(32 + r + t, rr.state[n + 1][4]);
        put(32 + 2 * r + t, rr.w[n + 16]);
        put(32 + 3 * r + t, rr.ch[n]);
        put(32 + 4 * r + t, rr.maj[n]);
        // Carries are grouped by round, while the other per-round columns are grouped by quantity:
        // for r = 2, t = 1, c = 3 the column is 32 + 10 + 10 + 3 = 55.
        for (unsigned c = 0; c < 10; ++c) put(Sha256Witness::carry_column(r, t, c), rr.carry[n][c]);
        put(32 + 15 * r + t, kK[n]);
      }
      // A block has at least four rows, so first and last never fall on the same row. Rows past
      // the blocks keep all three bits at zero.
      w.bits[0][row] = j == 0;
      w.bits[1][row] = j + 1 < per;
      w.bits[2][row] = j + 1 == per;
    }
  }
  return w;
}

std::vector<TraceColumn> Sha256Witness::columns() const {
  std::vector<TraceColumn> out;
  for (const auto& c : words) out.push_back(TraceColumn::borrowed(ColumnType::B32, c.data(), num_rows));
  for (const auto& b : bits) out.push_back(TraceColumn::borrowed(ColumnType::Bit, b.data(), num_rows));
  return out;
}

}  // namespace morvat::test
