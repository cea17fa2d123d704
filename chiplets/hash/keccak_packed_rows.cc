/*
 * Evaluates the Keccak round constraints with bit operations, each 64-bit word holding one state
 * bit for 64 row pairs. keccak_evaluate_packed sets up the shared environment, splits the pairs
 * into chunks and sends each to keccak_chunk_rows at bound 0 or keccak_chunk_folded at bound 1.
 * Both gather words, apply theta, form the constraint's coefficients in t as bit masks, add the
 * root coefficients under those masks, and only then use field products for weights, points and
 * selector. keccak_packed_supported must have accepted the sources first, because the readers
 * fault on other kinds.
 */
#include "chiplets/hash/keccak_packed_rows.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "chiplets/hash/chunk_weights.h"
#include "chiplets/hash/keccak_chiplet.h"
#include "chiplets/hash/keccak_constants.h"
#include "chiplets/hash/keccak_evaluate.h"
#include "field/lane_packing.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "sumcheck/packed_bits.h"

namespace morvat {

namespace {

// The column-at-a-time gathers below start at rows 128 c and 256 c and build 64-bit words, so they
// agree with this constant only while it is 64.
constexpr uint64_t kPairsPerChunk = kHashPairsPerChunk;
constexpr size_t kMaxPoints = 16;

// One bit-readable column as the packed path reads it: cell (row + next) of
// the column, its bit `bit` (a coordinate, or for a Bit column non-zero).
struct BitView {
  const uint8_t* data = nullptr;
  uint64_t mask = 0;
  unsigned width = 0;  // 0 Bit, 2 B32, 3 B64
  unsigned bit = 0;
  uint64_t next = 0;

  unsigned at(uint64_t row) const {
    // The mask is the length minus one, so the wrap needs a power-of-two length. With 8 rows, the
    // next row of row 7 is 8 & 7 = 0.
    const uint64_t i = (row + next) & mask;
    switch (width) {
      case 0:
        return data[i] != 0;
      case 2: {
        uint32_t v;
        std::memcpy(&v, data + 4 * i, 4);
        return tower_coordinate(2, v, bit);
      }
      default: {
        uint64_t v;
        std::memcpy(&v, data + 8 * i, 8);
        return tower_coordinate(3, v, bit);
      }
    }
  }
};

const ColumnSource& source_at(std::span<const ColumnSource> sources, uint64_t slot) {
  check_index(slot, sources.size());
  return sources[slot];
}

// The caller's fault text is used when the column is neither B32 nor B64. The empty check has to
// come before the mask, since a length of 0 would turn it into all ones and let every row index
// through.
BitView packed_view(const ColumnSlice& column, uint32_t bit, uint64_t next, const char* fault) {
  BitView v;
  if (column.type == ColumnType::B64) {
    v.width = 3;
  } else if (column.type == ColumnType::B32) {
    v.width = 2;
  } else {
    internal_fault(fault);
  }
  if (column.len == 0) internal_fault("keccak kernel: empty column");
  if (bit >= packed_bits(column.type)) internal_fault("keccak kernel: coordinate out of range");
  v.data = static_cast<const uint8_t*>(column.data);
  v.mask = column.len - 1;
  v.bit = bit;
  v.next = next;
  return v;
}

BitView bit_column_view(const ColumnSlice& column, uint64_t next) {
  if (column.len == 0) internal_fault("keccak kernel: empty column");
  BitView v;
  v.data = static_cast<const uint8_t*>(column.data);
  v.mask = column.len - 1;
  v.next = next;
  return v;
}

constexpr const char* kKk02 = "internal error: entered unreachable code: kk02";
constexpr const char* kKk04 = "internal error: entered unreachable code: kk04";

// The kind of the source decides whether the row itself or the one after it is read, so callers
// pass current and next slots alike. The accepted kinds mirror is_round0_current and
// is_round0_next.
BitView round0_view(const ColumnSource& s) {
  if (const auto* p = s.get_if<ColumnSource::PackedBit>()) return packed_view(p->column, p->bit, 0, kKk02);
  if (const auto* p = s.get_if<ColumnSource::PackedBitNext>()) {
    if (p->column.type != ColumnType::B64) internal_fault(kKk02);
    return packed_view(p->column, p->bit, 1, kKk02);
  }
  if (const auto* p = s.get_if<ColumnSource::Column>(); p && p->data.type == ColumnType::Bit)
    return bit_column_view(p->data, 0);
  if (const auto* p = s.get_if<ColumnSource::ColumnNext>(); p && p->data.type == ColumnType::Bit)
    return bit_column_view(p->data, 1);
  internal_fault(kKk02);
}

// The view reads the original bits beneath the fold. The fold itself is left to
// keccak_chunk_folded, which brings in its two weights after the bit work is done.
BitView folded_view(const ColumnSource& s) {
  const auto* p = s.get_if<ColumnSource::PackedBitFolded>();
  if (p == nullptr) internal_fault(kKk04);
  return packed_view(p->column, p->bit, p->next, kKk04);
}

// Kinds each round accepts (the checks of supports_packed).
bool is_round0_current(const ColumnSource& s) {
  if (const auto* p = s.get_if<ColumnSource::PackedBit>())
    return p->column.type == ColumnType::B32 || p->column.type == ColumnType::B64;
  if (const auto* p = s.get_if<ColumnSource::Column>()) return p->data.type == ColumnType::Bit;
  return false;
}
bool is_round0_next(const ColumnSource& s) {
  if (const auto* p = s.get_if<ColumnSource::ColumnNext>()) return p->data.type == ColumnType::Bit;
  if (const auto* p = s.get_if<ColumnSource::PackedBitNext>()) return p->column.type == ColumnType::B64;
  return false;
}
// Exactly one fold must be outstanding, because the folded path combines just two rows into each
// cell. Round flags may sit on B32 columns, so their caller passes false for b64_only.
const ColumnSource::PackedBitFolded* folded_once(const ColumnSource& s, uint8_t next, bool b64_only) {
  const auto* p = s.get_if<ColumnSource::PackedBitFolded>();
  if (p == nullptr || p->pending != 1 || p->next != next) return nullptr;
  if (p->column.type != ColumnType::B64 && (b64_only || p->column.type != ColumnType::B32)) return nullptr;
  return p;
}

bool same_column(const ColumnSlice& a, const ColumnSlice& b) {
  return a.type == b.type && a.data == b.data && a.len == b.len;
}

// Whether every lane sits on one B64 column, bit z at coordinate z, its next
// row on the same column: the layout the column-at-a-time gather reads.
bool lanes_on_columns(const KeccakKernel& k, uint64_t bound, std::span<const ColumnSource> sources) {
  for (unsigned lane = 0; lane < 25; ++lane) {
    // Lanes are numbered x + 5y while the state is stored by x first. Lane 7 is x = 2, y = 1, so
    // its bits start at 640 + 64 = 704.
    const unsigned base = 320 * (lane % 5) + 64 * (lane / 5);
    const ColumnSlice* column = nullptr;
    for (unsigned z = 0; z < 64; ++z) {
      const ColumnSource& cur = source_at(sources, k.current_slots()[base + z]);
      const ColumnSource& nxt = source_at(sources, k.next_slots()[base + z]);
      const ColumnSlice *cc, *nc;
      uint32_t cb, nb;
      if (bound == 0) {
        const auto* p = cur.get_if<ColumnSource::PackedBit>();
        const auto* q = nxt.get_if<ColumnSource::PackedBitNext>();
        if (p == nullptr || q == nullptr) return false;
        cc = &p->column, nc = &q->column, cb = p->bit, nb = q->bit;
      } else {
        const auto* p = folded_once(cur, 0, true);
        const auto* q = folded_once(nxt, 1, true);
        if (p == nullptr || q == nullptr) return false;
        cc = &p->column, nc = &q->column, cb = p->bit, nb = q->bit;
      }
      if (cc->type != ColumnType::B64 || cb != z || nb != z || !same_column(*cc, *nc)) return false;
      if (column == nullptr) column = cc;
      if (!same_column(*column, *cc)) return false;
    }
  }
  return true;
}

// Bit j of the result: bit `bit` of words[j], for the 64 words.
void transpose_words(uint64_t (&w)[64]) { transpose_bit_matrix_64(std::span<uint64_t, 64>(w, 64)); }

// The lane's column, read for the chunk's rows as coordinate words.
struct LaneColumn {
  const uint64_t* data;
  uint64_t mask;
  uint64_t word(uint64_t row) const { return coordinate_word<3>(data[row & mask]); }
};

// Looking up the source of bit 0 is enough, since lanes_on_columns has already shown that the
// other 63 bits and the next row share its column. The result borrows the column's data.
LaneColumn lane_column(const KeccakKernel& k, std::span<const ColumnSource> sources, unsigned base) {
  const ColumnSource& s = source_at(sources, k.current_slots()[base]);
  const ColumnSlice* c = nullptr;
  if (const auto* p = s.get_if<ColumnSource::PackedBit>()) c = &p->column;
  if (const auto* p = s.get_if<ColumnSource::PackedBitFolded>()) c = &p->column;
  if (c == nullptr || c->len == 0) internal_fault(kKk02);
  return {static_cast<const uint64_t*>(c->data), c->len - 1};
}

// Each bit position of the words is a separate state, so one pass handles 64 rows. All parities
// are taken before any word changes, as a later column would otherwise see updated input.
void theta(uint64_t* a) {
  uint64_t c[5][64];
  for (unsigned x = 0; x < 5; ++x)
    for (unsigned z = 0; z < 64; ++z) {
      uint64_t v = 0;
      for (unsigned y = 0; y < 5; ++y) v ^= a[320 * x + 64 * y + z];
      c[x][z] = v;
    }
  for (unsigned x = 0; x < 5; ++x)
    for (unsigned z = 0; z < 64; ++z) {
      const uint64_t d = c[(x + 4) % 5][z] ^ c[(x + 1) % 5][(z + 63) % 64];
      for (unsigned y = 0; y < 5; ++y) a[320 * x + 64 * y + z] ^= d;
    }
}

// Checking the last output index covers the smaller ones. The offset first is 2 for unfolded rows
// and 1 for folded ones, matching where each function writes its points.
void check_points(const KeccakPackedEnv& env, size_t first) {
  if (env.points.size() > kMaxPoints) internal_fault("keccak kernel: more than 16 points");
  if (!env.points.empty()) check_index(first + env.points.size() - 1, env.n_out);
}

}  // namespace

// Bit j of the two words comes from rows 128 c + 2j and 128 c + 2j + 1. For c = 1 and j = 3 these
// are rows 134 and 135.
std::pair<uint64_t, uint64_t> keccak_bit_pair_words(std::span<const ColumnSource> sources, uint64_t slot, uint64_t c) {
  const BitView v = round0_view(source_at(sources, slot));
  uint64_t even = 0, odd = 0;
  const uint64_t base = kPairsPerChunk * 2 * c;
  for (unsigned j = 0; j < 64; ++j) {
    even |= uint64_t{v.at(base + 2 * j)} << j;
    odd |= uint64_t{v.at(base + 2 * j + 1)} << j;
  }
  return {even, odd};
}

// Bit i is read from row o + 4(64 c + d + i), where o picks one of the four rows behind a folded
// pair and d moves on by whole pairs. With c = 1, o = 2, d = 0 and i = 3 the row is 270.
uint64_t keccak_folded_bit_word(std::span<const ColumnSource> sources, uint64_t slot, uint64_t c, uint64_t o,
                                uint64_t d) {
  const BitView v = folded_view(source_at(sources, slot));
  uint64_t w = 0;
  for (unsigned i = 0; i < 64; ++i) w |= uint64_t{v.at(o + 4 * (kPairsPerChunk * c + d + i))} << i;
  return w;
}

// Sized for the folded path, which needs nine sets of state words and thirteen sums per pair. The
// unfolded path uses the first four sets and three sums of the same arrays.
KeccakChunkWork::KeccakChunkWork() : words(9 * 1600), sums(13 * 64) {}

std::vector<B256> keccak_chunk_rows(const KeccakPackedEnv& env, uint64_t c, KeccakChunkWork& work) {
  const KeccakKernel& k = *env.kernel;
  check_points(env, 2);
  uint64_t* ae = work.words.data();
  uint64_t* ao = ae + 1600;
  uint64_t* ne = ao + 1600;
  uint64_t* no = ne + 1600;
  if (env.lane_layout) {
    for (unsigned lane = 0; lane < 25; ++lane) {
      const unsigned base = 320 * (lane % 5) + 64 * (lane / 5);
      const LaneColumn col = lane_column(k, env.sources, base);
      const uint64_t r0 = 128 * c;
      uint64_t ev[64], od[64];
      for (unsigned j = 0; j < 64; ++j) {
        ev[j] = col.word(r0 + 2 * j);
        od[j] = col.word(r0 + 2 * j + 1);
      }
      // The first row after the chunk is the next row of the chunk's last odd row. The column mask
      // wraps it to row 0 at the end of the table.
      const uint64_t after = col.word(r0 + 128);
      transpose_words(ev);
      transpose_words(od);
      for (unsigned z = 0; z < 64; ++z) {
        ae[base + z] = ev[z];
        ao[base + z] = od[z];
        // The row after even row 2j is odd row 2j + 1, so its word is reused as it is. The row
        // after 2j + 1 is 2j + 2, the even word moved down one place, with the row after the chunk
        // filling bit 63.
        ne[base + z] = od[z];
        no[base + z] = (ev[z] >> 1) | (((after >> z) & 1) << 63);
      }
    }
  } else {
    for (unsigned b = 0; b < 1600; ++b) {
      std::tie(ae[b], ao[b]) = keccak_bit_pair_words(env.sources, k.current_slots()[b], c);
      std::tie(ne[b], no[b]) = keccak_bit_pair_words(env.sources, k.next_slots()[b], c);
    }
  }
  uint64_t rc_e[64] = {}, rc_o[64] = {};
  for (unsigned z = 0; z < 64; ++z)
    for (uint64_t i = 0; i < k.round_constant_flag_counts()[z]; ++i) {
      const auto [e, o] = keccak_bit_pair_words(env.sources, k.round_constant_flags()[z][i], c);
      rc_e[z] ^= e;
      rc_o[z] ^= o;
    }
  const auto [s_e, s_o] = keccak_bit_pair_words(env.sources, k.selector_slot(), c);
  // Only the current rows go through theta; the next rows are compared with the round's output and
  // must stay as read.
  theta(ae);
  theta(ao);

  B256* p0 = work.sums.data();
  B256* p1 = p0 + 64;
  B256* p2 = p1 + 64;
  std::fill(p0, p0 + 3 * 64, B256::zero());
  const std::span<const B256> coef = k.coefficients();
  for (unsigned X = 0; X < 5; ++X)
    for (unsigned Y = 0; Y < 5; ++Y) {
      const KeccakRootInputs in = keccak_root_inputs(X, Y);
      for (unsigned z = 0; z < 64; ++z) {
        const unsigned l = 320 * X + 64 * Y + z;
        
        const uint64_t b0e = ae[in.at(0, z)], b1e = ae[in.at(1, z)], b2e = ae[in.at(2, z)];
        const uint64_t b0s = b0e ^ ao[in.at(0, z)], b1s = b1e ^ ao[in.at(1, z)], b2s = b2e ^ ao[in.at(2, z)];
        // These are the coefficients of 1, t and t^2 of the constraint, 64 pairs at once. Take B_1
        // going from 1 to 0 while B_2 stays 1: the chi term gives 0 to c0, 1 to c1 and 0 to c2, so
        // it is 0 at t = 0 and 1 at t = 1, as ~B_1 & B_2 requires.
        uint64_t c0 = b0e ^ ne[l] ^ (b2e & ~b1e);
        uint64_t c1 = b0s ^ b2s ^ ne[l] ^ no[l] ^ (b1e & b2s) ^ (b1s & b2e);
        const uint64_t c2 = b1s & b2s;
        if (X == 0 && Y == 0) {
          c0 ^= rc_e[z];
          c1 ^= rc_e[z] ^ rc_o[z];
        }
        check_index(l, coef.size());
        // Each mask selects the pairs whose sums take this root's coefficient, so the loop over
        // roots performs field additions and no field products.
        add_at_bits(p0, c0, coef[l]);
        add_at_bits(p1, c1, coef[l]);
        add_at_bits(p2, c2, coef[l]);
      }
    }

  std::vector<B256> out(env.n_out, B256::zero());
  B256 w[64];
  chunk_pair_weights(env.eq_scale, env.eq_point, c, w);
  for (unsigned j = 0; j < 64; ++j) {
    // The last chunk can be partly filled. Its words still hold 64 bits, taken from wrapped rows,
    // and the pairs past the count must not reach the output.
    if (kPairsPerChunk * c + j >= env.pair_count) break;
    const bool se = (s_e >> j) & 1, ss = ((s_e ^ s_o) >> j) & 1;
    // A selector that is 0 on both rows stays 0 for every t, so the pair contributes nothing.
    if (!se && !ss) continue;
    for (size_t i = 0; i < env.points.size(); ++i) {
      const B256& t = env.points[i];
      const B256 sel = (se ? B256::one() : B256::zero()) + (ss ? t : B256::zero());
      const B256 q = p0[j] + t * (p1[j] + t * p2[j]);
      // The points start at entry 2; entries 0 and 1 of the returned vector are left at zero.
      out[2 + i] += w[j] * (sel * q);
    }
  }
  return out;
}

std::vector<B256> keccak_chunk_folded(const KeccakPackedEnv& env, uint64_t c, KeccakChunkWork& work) {
  const KeccakKernel& k = *env.kernel;
  check_points(env, 1);
  // u[q]: rows 4m + q of the folded pairs m of the chunk (q = 0 .. 4).
  uint64_t* u[5];
  for (unsigned q = 0; q < 5; ++q) u[q] = work.words.data() + 1600 * q;
  uint64_t* tq[4];
  for (unsigned q = 0; q < 4; ++q) tq[q] = work.words.data() + 1600 * (5 + q);
  if (env.lane_layout) {
    for (unsigned lane = 0; lane < 25; ++lane) {
      const unsigned base = 320 * (lane % 5) + 64 * (lane / 5);
      const LaneColumn col = lane_column(k, env.sources, base);
      const uint64_t r0 = 256 * c;
      for (unsigned q = 0; q < 4; ++q) {
        uint64_t rows[64];
        for (unsigned i = 0; i < 64; ++i) rows[i] = col.word(r0 + 4 * i + q);
        transpose_words(rows);
        for (unsigned z = 0; z < 64; ++z) u[q][base + z] = rows[z];
      }
      const uint64_t after = col.word(r0 + 256);
      // Row 4m + 4 is the first row of the next folded pair, so its word is the q = 0 word shifted
      // by one, with the row after the chunk in bit 63. The bitwise gather gets the same word by
      // passing d = 1.
      for (unsigned z = 0; z < 64; ++z) u[4][base + z] = (u[0][base + z] >> 1) | (((after >> z) & 1) << 63);
    }
  } else {
    for (unsigned b = 0; b < 1600; ++b) {
      const uint64_t slot = k.current_slots()[b];
      for (unsigned q = 0; q < 4; ++q) u[q][b] = keccak_folded_bit_word(env.sources, slot, c, q, 0);
      u[4][b] = keccak_folded_bit_word(env.sources, slot, c, 0, 1);
    }
  }
  uint64_t rc[4][64] = {};
  for (unsigned z = 0; z < 64; ++z)
    for (uint64_t i = 0; i < k.round_constant_flag_counts()[z]; ++i)
      for (unsigned q = 0; q < 4; ++q) rc[q][z] ^= keccak_folded_bit_word(env.sources, k.round_constant_flags()[z][i], c, q, 0);
  // Theta runs on copies because the untouched words are still needed: the row after 4m + q is 4m
  // + q + 1, so u[1] to u[4] serve as the next-row state.
  for (unsigned q = 0; q < 4; ++q) {
    std::copy(u[q], u[q] + 1600, tq[q]);
    theta(tq[q]);
  }

  // Linear sums E_0, E_1, E_02, E_13, then the nine product sums by weight:
  // e0^2, e0 e1, e1^2, t e0^2, t e0 e1, t e1^2, t^2 e0^2, t^2 e0 e1, t^2 e1^2.
  B256* s = work.sums.data();
  std::fill(s, s + 13 * 64, B256::zero());
  const std::span<const B256> coef = k.coefficients();
  for (unsigned X = 0; X < 5; ++X)
    for (unsigned Y = 0; Y < 5; ++Y) {
      const KeccakRootInputs in = keccak_root_inputs(X, Y);
      for (unsigned z = 0; z < 64; ++z) {
        const unsigned l = 320 * X + 64 * Y + z;
        
        uint64_t lq[4], b1[4], b2[4];
        for (unsigned q = 0; q < 4; ++q) {
          lq[q] = tq[q][in.at(0, z)] ^ tq[q][in.at(2, z)] ^ u[q + 1][l];
          if (X == 0 && Y == 0) lq[q] ^= rc[q][z];
          b1[q] = tq[q][in.at(1, z)];
          b2[q] = tq[q][in.at(2, z)];
        }
        // After the fold, B_1 is e0 (b1[0] + t b102) + e1 (b1[1] + t b113), and B_2 has the same
        // form. These words are therefore the slopes in t of the e0 and e1 parts.
        const uint64_t b102 = b1[0] ^ b1[2], b113 = b1[1] ^ b1[3];
        const uint64_t b202 = b2[0] ^ b2[2], b213 = b2[1] ^ b2[3];
        // Folded cells are no longer bits, but the rows behind them are. Expanding B_1 B_2 by
        // powers of e0, e1 and t leaves only bit products, so the masks stay exact and the weights
        // can wait. The order must match the indices used when q0, q1 and q2 are assembled.
        const uint64_t m[13] = {
            lq[0],
            lq[1],
            lq[0] ^ lq[2],
            lq[1] ^ lq[3],
            b1[0] & b2[0],
            (b1[0] & b2[1]) ^ (b1[1] & b2[0]),
            b1[1] & b2[1],
            (b1[0] & b202) ^ (b102 & b2[0]),
            (b1[0] & b213) ^ (b1[1] & b202) ^ (b102 & b2[1]) ^ (b113 & b2[0]),
            (b1[1] & b213) ^ (b113 & b2[1]),
            b102 & b202,
            (b102 & b213) ^ (b113 & b202),
            b113 & b213,
        };
        check_index(l, coef.size());
        for (unsigned a = 0; a < 13; ++a) add_at_bits(s + 64 * a, m[a], coef[l]);
      }
    }

  std::vector<B256> out(env.n_out, B256::zero());
  B256 w[64];
  chunk_pair_weights(env.eq_scale, env.eq_point, c, w);
  const B256 e0 = env.e0, e1 = env.e1;
  const B256 e00 = e0 * e0, e01 = e0 * e1, e11 = e1 * e1;
  for (unsigned j = 0; j < 64; ++j) {
    const uint64_t pair = kPairsPerChunk * c + j;
    if (pair >= env.pair_count) break;
    auto at = [&](unsigned a) -> const B256& { return s[64 * a + j]; };
    // The fold weights enter here, once per pair instead of once per root. Linear sums take e0 or
    // e1, product sums take e0^2, e0 e1 or e1^2, and the t^2 coefficient has no linear part.
    const B256 q0 = e0 * at(0) + e1 * at(1) + e00 * at(4) + e01 * at(5) + e11 * at(6);
    const B256 q1 = e0 * at(2) + e1 * at(3) + e00 * at(7) + e01 * at(8) + e11 * at(9);
    const B256 q2 = e00 * at(10) + e01 * at(11) + e11 * at(12);
    check_index(2 * pair + 1, env.selector.size());
    // The selector has already been folded into field values, two per pair, so its line in t is
    // read directly instead of being rebuilt from bits.
    const B256 sel0 = env.selector[2 * pair], sel_s = sel0 + env.selector[2 * pair + 1];
    for (size_t i = 0; i < env.points.size(); ++i) {
      const B256& t = env.points[i];
      out[1 + i] += w[j] * ((sel0 + t * sel_s) * (q0 + t * (q1 + t * q2)));
    }
  }
  return out;
}

bool keccak_packed_supported(const KeccakKernel& k, uint64_t bound, std::span<const ColumnSource> sources) {
  if (bound == 0) {
    for (unsigned b = 0; b < 1600; ++b) {
      if (!is_round0_current(source_at(sources, k.current_slots()[b]))) return false;
      if (!is_round0_next(source_at(sources, k.next_slots()[b]))) return false;
    }
    for (unsigned z = 0; z < 64; ++z)
      for (uint64_t i = 0; i < k.round_constant_flag_counts()[z]; ++i)
        if (!is_round0_current(source_at(sources, k.round_constant_flags()[z][i]))) return false;
    return is_round0_current(source_at(sources, k.selector_slot()));
  }
  if (bound == 1) {
    for (unsigned b = 0; b < 1600; ++b) {
      const auto* cur = folded_once(source_at(sources, k.current_slots()[b]), 0, true);
      if (cur == nullptr) return false;
      const auto* nxt = folded_once(source_at(sources, k.next_slots()[b]), 1, true);
      // The folded gather never reads the next slots and derives the next row from the current
      // column. A next slot on another bit or column would give wrong values there, so it is
      // refused.
      if (nxt == nullptr || nxt->bit != cur->bit || !same_column(nxt->column, cur->column)) return false;
    }
    for (unsigned z = 0; z < 64; ++z)
      for (uint64_t i = 0; i < k.round_constant_flag_counts()[z]; ++i)
        if (folded_once(source_at(sources, k.round_constant_flags()[z][i]), 0, false) == nullptr) return false;
    // By this round the selector must be held as field values, the form keccak_evaluate_packed
    // takes its span from.
    return source_at(sources, k.selector_slot()).kind() == ColumnSource::Kind::ExtOwned;
  }
  return false;
}

void keccak_evaluate_packed(const KeccakKernel& k, const PackedRoundArgs& a) {
  if (a.bound > 1) return;
  KeccakPackedEnv env;
  env.kernel = &k;
  env.sources = {a.sources, a.source_count};
  env.pair_count = a.pair_count;
  env.eq_scale = a.eq_scale;
  env.eq_point = a.eq_point;
  env.points = a.points;
  env.n_out = a.output.size();
  if (a.bound == 1) {
    const auto* sel = source_at(env.sources, k.selector_slot()).get_if<ColumnSource::ExtOwned>();
    // At bound 1 the two pending weights and an owned selector are required; lacking either is an
    // internal fault, not a reason to fall back.
    if (a.pending_eq.size() < 2 || sel == nullptr) internal_fault("internal error: entered unreachable code: kk03");
    env.e0 = a.pending_eq[0];
    env.e1 = a.pending_eq[1];
    env.selector = {sel->values.data(), sel->values.size()};
  }
  env.lane_layout = lanes_on_columns(k, a.bound, env.sources);
  // Rounds up without adding to the count first, which avoids overflow. With 130 pairs this is 2 +
  // 1 = 3 chunks.
  const uint64_t chunks = a.pair_count / kPairsPerChunk + (a.pair_count % kPairsPerChunk != 0);
  auto run = [&](uint64_t begin, uint64_t end, KeccakChunkWork& work) {
    std::vector<B256> sum(env.n_out, B256::zero());
    for (uint64_t c = begin; c < end; ++c) {
      const std::vector<B256> part = a.bound == 0 ? keccak_chunk_rows(env, c, work) : keccak_chunk_folded(env, c, work);
      for (size_t i = 0; i < sum.size() && i < part.size(); ++i) sum[i] += part[i];
    }
    return sum;
  };
  std::vector<std::vector<B256>> parts;
  if (a.threads < 2 || chunks < 2) {
    KeccakChunkWork work;
    parts.push_back(run(0, chunks, work));
  } else {
    // A few ranges of chunks per thread, each with its own working arrays;
    // sums are field additions, so the split changes no value.
    const uint64_t ranges = std::min<uint64_t>(chunks, 4 * a.threads);
    parts = par::collect(ranges, [&](size_t r) {
      KeccakChunkWork work;
      // The end of range r is the start of range r + 1, so the ranges cover each chunk once. With
      // 10 chunks and 8 ranges, r = 3 takes chunks 3 and 4.
      return run(chunks * r / ranges, chunks * (r + 1) / ranges, work);
    });
  }
  // Totals are added to the caller's output after the ranges have finished, so no worker writes to
  // shared memory and earlier contents are kept.
  for (const auto& part : parts)
    for (size_t i = 0; i < a.output.size() && i < part.size(); ++i) a.output[i] += part[i];
}

}  // namespace morvat
