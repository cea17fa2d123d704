#include "chiplets/hash/sha256_folded_rows.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "chiplets/hash/chunk_weights.h"
#include "chiplets/hash/sha256_chunk_sums.h"
#include "chiplets/hash/sha256_mask_sums.h"
#include "chiplets/hash/sha256_round_roots.h"
#include "field/b256_dot.h"
#include "field/lane_packing.h"
#include "platform/internal_fault.h"
#include "platform/secure_wipe.h"
#include "platform/wiping_vector.h"
#include "sumcheck/packed_bits.h"

namespace morvat {

namespace {

constexpr size_t kMaxPoints = 16;

// A sum of bit cells over a chunk: bit i of u[q] is its raw bit at row
// 2^(K+1) (64 c + i) + q.
template <unsigned K>
struct FPlane {
  static constexpr unsigned kRows = 2u << K;
  uint64_t u[kRows];
};
template <unsigned K>
inline FPlane<K> operator^(const FPlane<K>& a, const FPlane<K>& b) {
  FPlane<K> c;
  for (unsigned q = 0; q < FPlane<K>::kRows; ++q) c.u[q] = a.u[q] ^ b.u[q];
  return c;
}

// The chunk's cells as polynomials in K + 1 variables, the K pending
// challenges and then t: corner q of a plane holds variable i at bit i of q,
// so a cell is multilinear in them and its coefficients are the Moebius
// transform of its corner bits. A root L + X Y has degree at most 2 in each
// variable: 3^(K+1) coefficients, monomial e (digit i the power of variable
// i) summing X^_S1 Y^_S2 over the S1, S2 whose digit sums are e, and L^_S at
// the 0/1 monomial of S. One mask per monomial and chunk.
template <unsigned K>
constexpr unsigned kVars = K + 1;
template <unsigned K>
constexpr unsigned kCorners = 1u << kVars<K>;
constexpr unsigned pow3(unsigned v) { return v == 0 ? 1 : 3 * pow3(v - 1); }
template <unsigned K>
constexpr unsigned kMasks = pow3(kVars<K>);
// The monomial of subset S with every power one.
constexpr unsigned monomial_of(unsigned subset) {
  unsigned e = 0;
  for (unsigned i = 0, p = 1; i < 8; ++i, p *= 3)
    if ((subset >> i) & 1) e += p;
  return e;
}

struct FoldedEnv {
  const Sha256Kernel* kernel = nullptr;
  std::span<const ColumnSource> sources;
  uint64_t pending = 0;
  uint64_t pair_count = 0;
  B256 eq_scale;
  std::span<const B256> eq_point;
  std::span<const B256> points;
  size_t n_out = 0;
  // Per round and wiring word: the B32 column its bits sit on in coordinate
  // order, or null.
  std::vector<const uint32_t*> word_columns;
  std::vector<uint64_t> word_masks;
  // Per position of the transitions' cells and selectors: the owned values.
  std::vector<std::span<const B256>> owned;
  // The transitions' coefficients in the order the pairs sum them: those
  // under not_last (roots 3i, 3i + 1, then 24 + i), those under is_last.
  std::vector<B256> alpha_s, alpha_l;
  // The challenges' monomials R[e'], e' < 3^K (digit i the power of r_i).
  std::vector<B256> weights;
  std::vector<B256> subset_tables;  // sha256_subset_tables of the kernel
};

const ColumnSource& slot_source(const Sha256Kernel& k, std::span<const ColumnSource> sources, uint32_t pos) {
  check_index(pos, k.column_list.size());
  check_index(k.column_list[pos], sources.size());
  return sources[k.column_list[pos]];
}

const ColumnSource::PackedBitFolded* folded_bit(const ColumnSource& s, uint64_t pending) {
  const auto* p = s.get_if<ColumnSource::PackedBitFolded>();
  if (p == nullptr || p->pending != pending || p->next != 0 || p->column.type != ColumnType::B32 ||
      p->column.len == 0 || p->mask >= p->column.len || p->bit >= 32)
    return nullptr;
  return p;
}

template <class F>
void for_each_transition_cell(const Sha256Kernel& k, F&& f) {
  for (const auto* list : {&k.in_next, &k.out, &k.out_next, &k.fin})
    for (uint32_t pos : *list) f(pos);
  for (const auto* list : {&k.msg_next, &k.msg_src})
    for (uint32_t pos : *list) f(pos);
  f(k.not_last);
  f(k.is_last);
}

// Word j of a round over chunk c: the planes of its 32 bits.
template <unsigned K>
void word_planes(const FoldedEnv& env, size_t t, unsigned j, uint64_t c, FPlane<K>* out) {
  constexpr unsigned R = FPlane<K>::kRows;
  const uint64_t base = uint64_t{R} * kHashPairsPerChunk * c;
  const uint32_t* col = env.word_columns[29 * t + j];
  if (col != nullptr) {
    const uint64_t mask = env.word_masks[29 * t + j];
    // Two corners a transpose: corner q in the low 32 bits, q + 1 above.
    for (unsigned q = 0; q < R; q += 2) {
      uint64_t rows[64];
      for (unsigned i = 0; i < 64; ++i)
        rows[i] = coordinate_word<2>(col[(base + R * i + q) & mask]) |
                  (coordinate_word<2>(col[(base + R * i + q + 1) & mask]) << 32);
      transpose_bit_matrix_64(std::span<uint64_t, 64>(rows, 64));
      for (unsigned b = 0; b < 32; ++b) {
        out[b].u[q] = rows[b];
        out[b].u[q + 1] = rows[32 + b];
      }
      secure_wipe(rows, sizeof rows);
    }
    return;
  }
  const Sha256Kernel& k = *env.kernel;
  for (unsigned b = 0; b < 32; ++b) {
    const auto* p = folded_bit(slot_source(k, env.sources, k.blocks[t].words[j][b]), env.pending);
    if (p == nullptr) internal_fault("kh04");
    const auto* data = static_cast<const uint32_t*>(p->column.data);
    const uint64_t mask = p->mask;
    const uint32_t cm = B32_TOWER_MASKS[p->bit];
    for (unsigned q = 0; q < R; ++q) {
      uint64_t w = 0;
      for (unsigned i = 0; i < 64; ++i)
        w |= uint64_t(__builtin_parity(data[(base + R * i + q) & mask] & cm)) << i;
      out[b].u[q] = w;
    }
  }
}

template <unsigned K>
struct FoldedSink {
  static constexpr unsigned N = kCorners<K>;
  Sha256MaskGroups<kMasks<K>> groups;

  static void moebius(const FPlane<K>& x, uint64_t (&c)[N]) {
    for (unsigned q = 0; q < N; ++q) c[q] = x.u[q];
    for (unsigned i = 0; i < kVars<K>; ++i)
      for (unsigned q = 0; q < N; ++q)
        if ((q >> i) & 1) c[q] ^= c[q ^ (1u << i)];
  }
  void linear(uint64_t, const FPlane<K>& l) {
    uint64_t lc[N];
    moebius(l, lc);
    uint64_t* m = groups.next();
    for (unsigned q = 0; q < N; ++q) m[monomial_of(q)] = lc[q];
    groups.commit();
  }
  void quad(uint64_t, const FPlane<K>& l, const FPlane<K>& x, const FPlane<K>& y) {
    uint64_t lc[N], xc[N], yc[N];
    moebius(l, lc);
    moebius(x, xc);
    moebius(y, yc);
    uint64_t* m = groups.next();
    for (unsigned q = 0; q < N; ++q) m[monomial_of(q)] = lc[q];
    for (unsigned a = 0; a < N; ++a)
      for (unsigned b = 0; b < N; ++b) m[monomial_of(a) + monomial_of(b)] ^= xc[a] & yc[b];
    groups.commit();
  }
};

// Chunk c's sums, from entry 1 on one per point.
template <unsigned K>
std::vector<B256> folded_chunk(const FoldedEnv& env, uint64_t c, WipingVector<B256>& sums,
                               WipingVector<FPlane<K>>& planes) {
  constexpr unsigned M = kMasks<K>;
  const Sha256Kernel& k = *env.kernel;
  sums.assign(size_t{M} * 64, B256::zero());
  planes.resize(29 * 32);
  FoldedSink<K> sink{{env.subset_tables, sums.data()}};
  for (size_t t = 0; t < k.blocks.size(); ++t) {
    // Word 27, the W of T1, is the same cells as word 11.
    for (unsigned j = 0; j < 29; ++j)
      if (j != 27) word_planes<K>(env, t, j, c, planes.data() + 32 * j);
    auto word = [&](unsigned j, unsigned i) -> const FPlane<K>& { return planes[32 * (j == 27 ? 11 : j) + i]; };
    sha256_round_roots(word, FPlane<K>{}, 480 * t, sink);
  }
  sink.groups.finish();
  const size_t base_root = 480 * k.blocks.size();
  if (base_root + 40 > k.alphas.size()) check_index(base_root + 39, k.alphas.size());

  std::vector<B256> out(env.n_out, B256::zero());
  if (!env.points.empty()) check_index(env.points.size(), env.n_out);
  B256 w[64];
  chunk_pair_weights(env.eq_scale, env.eq_point, c, w);
  const B256* wt = env.weights.data();
  for (unsigned j = 0; j < 64; ++j) {
    const uint64_t p = kHashPairsPerChunk * c + j;
    if (p >= env.pair_count) break;
    // Q_c = sum over the challenges' monomials e' of R[e'] S_(e' + 3^K c).
    constexpr unsigned P = kMasks<K> / 3;
    B256 q[3];
    for (unsigned tc = 0; tc < 3; ++tc) {
      q[tc] = sums[64 * (P * tc) + j];
      for (unsigned e = 1; e < P; ++e) q[tc] += wt[e] * sums[64 * (P * tc + e) + j];
    }
    const B256 &q0 = q[0], &q1 = q[1], &q2 = q[2];
    // Transitions: per selector, X0 = sum alpha D at the pair's first row and
    // X1 = sum alpha D at its second, D the difference of the compared cells.
    auto row = [&](uint32_t pos, unsigned r) -> const B256& {
      check_index(pos, env.owned.size());
      const std::span<const B256> v = env.owned[pos];
      check_index(2 * p + r, v.size());
      return v[2 * p + r];
    };
    B256 ds0[32], ds1[32], dl0[8], dl1[8];
    unsigned ns = 0, nl = 0;
    auto diff = [&](uint32_t u, uint32_t v, B256* d0, B256* d1, unsigned& at) {
      d0[at] = row(u, 0) + row(v, 0);
      d1[at] = row(u, 1) + row(v, 1);
      ++at;
    };
    for (unsigned i = 0; i < 8; ++i) {
      diff(k.in_next[i], k.fin[i], ds0, ds1, ns);
      diff(k.out_next[i], k.out[i], ds0, ds1, ns);
      diff(k.out[i], k.fin[i], dl0, dl1, nl);
    }
    for (unsigned i = 0; i < 16; ++i) diff(k.msg_next[i], k.msg_src[i], ds0, ds1, ns);
    B256 s0, s1, l0, l1;
    dot2_b256(env.alpha_s.data(), ds0, ds1, 32, s0, s1);
    dot2_b256(env.alpha_l.data(), dl0, dl1, 8, l0, l1);
    const B256 sv = row(k.not_last, 0), ss = sv + row(k.not_last, 1);
    const B256 lv = row(k.is_last, 0), ls = lv + row(k.is_last, 1);
    s1 += s0;
    l1 += l0;
    for (size_t i = 0; i < env.points.size(); ++i) {
      const B256& z = env.points[i];
      const B256 v = q0 + z * (q1 + z * q2) + (sv + z * ss) * (s0 + z * s1) + (lv + z * ls) * (l0 + z * l1);
      out[1 + i] += w[j] * v;
    }
  }
  return out;
}

template <unsigned K>
void run_folded(const FoldedEnv& env, const PackedRoundArgs& a) {
  const uint64_t chunks = a.pair_count / kHashPairsPerChunk + (a.pair_count % kHashPairsPerChunk != 0);
  sha256_sum_chunk_ranges(chunks, a.threads, a.output, [&](uint64_t begin, uint64_t end) {
    // The planes (witness bits) and the sums (weighted witness masks) are
    // wiped on release.
    std::vector<B256> sum(env.n_out, B256::zero());
    WipingVector<B256> sums;
    WipingVector<FPlane<K>> planes;
    for (uint64_t c = begin; c < end; ++c) sha256_add_entries(sum, folded_chunk<K>(env, c, sums, planes));
    return sum;
  });
}

}  // namespace

bool sha256_folded_supported(const Sha256Kernel& k, uint64_t bound, std::span<const ColumnSource> sources) {
  if (bound == 0 || bound > kSha256FoldedRounds) return false;
  for (const auto& rw : k.blocks)
    for (const auto& w : rw.words)
      for (uint32_t pos : w)
        if (folded_bit(slot_source(k, sources, pos), bound) == nullptr) return false;
  bool owned = true;
  for_each_transition_cell(k, [&](uint32_t pos) {
    owned = owned && slot_source(k, sources, pos).kind() == ColumnSource::Kind::ExtOwned;
  });
  return owned;
}

void sha256_evaluate_folded(const Sha256Kernel& k, const PackedRoundArgs& a) {
  if (!sha256_folded_supported(k, a.bound, {a.sources, a.source_count}))
    internal_fault("sha256 kernel: folded round without folded sources");
  const uint64_t K = a.bound;
  if (a.pending_eq.size() != (uint64_t{1} << K)) internal_fault("sha256 kernel: pending table of another round");
  if (a.points.size() > kMaxPoints) internal_fault("sha256 kernel: more than 16 points");
  FoldedEnv env;
  env.kernel = &k;
  env.sources = {a.sources, a.source_count};
  env.pending = K;
  env.pair_count = a.pair_count;
  env.eq_scale = a.eq_scale;
  env.eq_point = a.eq_point;
  env.points = a.points;
  env.n_out = a.output.size();
  // The challenges from the pending table (r_i: the entries with bit i set
  // added), checked against it: the masks read cells as polynomials in them.
  const unsigned n = 1u << K;
  std::vector<B256> r(K, B256::zero());
  for (unsigned i = 0; i < K; ++i)
    for (unsigned e = 0; e < n; ++e)
      if ((e >> i) & 1) r[i] += a.pending_eq[e];
  for (unsigned e = 0; e < n; ++e) {
    B256 v = B256::one();
    for (unsigned i = 0; i < K; ++i) v *= ((e >> i) & 1) ? r[i] : B256::one() + r[i];
    if (v != a.pending_eq[e]) internal_fault("sha256 kernel: pending table is not an eq table");
  }
  // R[e'] = prod_i r_i^(digit i of e'), e' < 3^K.
  const unsigned monomials = static_cast<unsigned>(pow3(static_cast<unsigned>(K)));
  env.weights.assign(monomials, B256::one());
  for (unsigned e = 0; e < monomials; ++e)
    for (unsigned i = 0, d = e; i < K; ++i, d /= 3)
      for (unsigned p = 0; p < d % 3; ++p) env.weights[e] *= r[i];
  env.word_columns.assign(29 * k.blocks.size(), nullptr);
  env.word_masks.assign(29 * k.blocks.size(), 0);
  for (size_t t = 0; t < k.blocks.size(); ++t)
    for (size_t w = 0; w < 29; ++w) {
      // One column read for the 32 bits only when every view reads it the
      // same way (data, length and row mask).
      const ColumnSource::PackedBitFolded* first = nullptr;
      bool ok = true;
      for (unsigned i = 0; i < 32 && ok; ++i) {
        const auto* p = folded_bit(slot_source(k, env.sources, k.blocks[t].words[w][i]), K);
        ok = p != nullptr && p->bit == i &&
             (first == nullptr || (p->column.data == first->column.data && p->column.len == first->column.len &&
                                   p->mask == first->mask));
        if (ok && first == nullptr) first = p;
      }
      if (ok && first != nullptr) {
        env.word_columns[29 * t + w] = static_cast<const uint32_t*>(first->column.data);
        env.word_masks[29 * t + w] = first->mask;
      }
    }
  const size_t base_root = 480 * k.blocks.size();
  if (base_root + 40 > k.alphas.size()) check_index(base_root + 39, k.alphas.size());
  for (unsigned i = 0; i < 8; ++i) {
    env.alpha_s.push_back(k.alphas[base_root + 3 * i]);
    env.alpha_s.push_back(k.alphas[base_root + 3 * i + 1]);
    env.alpha_l.push_back(k.alphas[base_root + 3 * i + 2]);
  }
  for (unsigned i = 0; i < 16; ++i) env.alpha_s.push_back(k.alphas[base_root + 24 + i]);
  env.subset_tables = sha256_subset_tables(k);
  env.owned.assign(k.column_list.size(), {});
  for_each_transition_cell(k, [&](uint32_t pos) {
    const auto& v = slot_source(k, env.sources, pos).get_if<ColumnSource::ExtOwned>()->values;
    env.owned[pos] = {v.data(), v.size()};
  });
  if (K == 1) {
    run_folded<1>(env, a);
  } else {
    run_folded<2>(env, a);
  }
}

}  // namespace morvat
