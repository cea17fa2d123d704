#include "commit/fold_prover.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "commit/fold_layer_code.h"
#include "commit/group_commit.h"
#include "commit/unit_codeword.h"
#include "commit/unit_coset.h"
#include "field/additive_ntt.h"
#include "field/b256_dot.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/prover_error.h"
#include "platform/scratch_heap.h"
#include "platform/secure_wipe.h"

namespace morvat {
namespace {

constexpr uint64_t kAccumulateChunk = 1024;
constexpr uint64_t kLargeUnitBytes = uint64_t{1} << 23;  // 8 MiB of codeword: regenerated one at a time
constexpr size_t kRoundPiece = 4096;
// Bytes of layer pieces (or opening scratch) worked on at once, at the
// least. A later layer is committed and opened within the fold's peak (see
// fold_peak_bytes), so the budget is what that peak leaves beside what is
// held and the layer's own message, less this much for the trees and the
// rest.
constexpr uint64_t kPieceBudget = uint64_t{4} << 20;

// Levels a fold layer's tree leaves out: as many as the subtree kernel
// hashes (six), short of the cap level and of a coset, at every size. The
// openings rebuild a layer's touched subtrees anyway, and the 2^16 bottom
// nodes that the group trees keep would be held beside the fold's messages.
// The nodes differ only in where they are stored, not in their digests.
uint64_t layer_omitted_levels(uint64_t log_leaves, uint64_t cap_level, uint64_t log_inv_rate) {
  const uint64_t below_cap = log_leaves > cap_level ? log_leaves - cap_level : 0;
  const uint64_t above_rate = log_leaves > log_inv_rate ? log_leaves - log_inv_rate : 0;
  return std::min({uint64_t{6}, below_cap, above_rate});
}

// Bytes of the first layer's message.
uint64_t first_message_bytes(const FoldParams& p) {
  const uint64_t m = p.max_vars > p.fold_arity_log ? p.max_vars - p.fold_arity_log : 0;
  return uint64_t{sizeof(B256)} << std::min<uint64_t>(m, 50);
}

uint64_t unit_bytes(const FoldUnit& unit) {
  return unit.vars >= 50 ? uint64_t{1} << 60 : unit_element_bytes(unit.field) << unit.vars;
}

// Bytes the units' codeword scratch takes at most: the codeword of every
// small unit of the units (at once) and of the largest large unit of each
// field (in turn).
template <class Units>
uint64_t opening_bytes(const FoldParams& p, const Units& units) {
  uint64_t small = 0;
  std::array<uint64_t, 3> large{};
  for (uint64_t u : units) {
    const FoldUnit& unit = p.units[u];
    const uint64_t bytes = unit_bytes(unit);
    if (bytes > kLargeUnitBytes)
      large[std::min<size_t>(unit.field, 2)] = std::max(large[std::min<size_t>(unit.field, 2)], bytes);
    else
      small += bytes;
  }
  return small + large[0] + large[1] + large[2];
}

// Bytes the committed groups' openings work in at most.
uint64_t group_opening_bytes(const FoldParams& p) {
  uint64_t most = 0;
  for (const FoldGroup& g : p.groups)
    if (g.skip == 0) most = std::max(most, opening_bytes(p, g.units));
  return most;
}

std::vector<uint64_t> all_units(const FoldParams& p) {
  std::vector<uint64_t> out(p.units.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = i;
  return out;
}

uint64_t unit_coset_bytes(const FoldParams& p) {
  uint64_t coset = 0;
  for (const FoldUnit& u : p.units) coset += unit_bytes(u);
  return coset;
}

// Whether the first layer is made from the units' codewords: where one coset
// of every unit takes at most half the first message, as with a few large
// units of narrow cells. Many small units would each take a transform as
// long as the message, and their cosets would outweigh it.
bool first_layer_from_units(const FoldParams& p) {
  return p.max_vars - p.final_vars > p.fold_arity_log && unit_coset_bytes(p) <= first_message_bytes(p) / 2;
}

// From the units: the part of every unit's coset that the first layer is
// committed from at a time, and the codeword scratch of the openings, which
// read the units once together (every small unit's at once beside the
// largest large unit's of each field).
uint64_t unit_part_bytes(const FoldParams& p) {
  uint64_t parts = 0;
  for (const FoldUnit& u : p.units) parts += unit_bytes(u) >> unit_coset_parts_log(u.field, u.vars);
  return parts;
}
uint64_t unit_scratch_bytes(const FoldParams& p) {
  uint64_t small = 0;
  std::array<uint64_t, 3> large{};
  for (const FoldUnit& u : p.units) {
    const uint64_t bytes = codeword_scratch_bytes(u.field, u.vars, kCodewordPartBytes);
    uint64_t& most = large[std::min<size_t>(u.field, 2)];
    if (unit_bytes(u) > kLargeUnitBytes)
      most = std::max(most, bytes);
    else
      small += bytes;
  }
  return small + large[0] + large[1] + large[2];
}

// The fold's peak beside what it is handed. From the units: a part of every
// unit's coset for the first layer, or the openings' scratch. Else the first
// message and half a coset of it. Every step with a message is fitted below
// it.
uint64_t fold_peak_bytes(const FoldParams& p) {
  if (!first_layer_from_units(p)) return first_message_bytes(p) + first_message_bytes(p) / 2;
  return std::max(unit_part_bytes(p), unit_scratch_bytes(p));
}

// Bytes a layer of `message_bytes` may work in at once beside `held` bytes,
// within the fold's peak.
uint64_t piece_budget(const FoldParams& p, uint64_t held, uint64_t message_bytes) {
  const uint64_t peak = fold_peak_bytes(p);
  const uint64_t used = held + message_bytes + kPieceBudget;
  return std::max(kPieceBudget, peak > used ? peak - used : 0);
}

// How many pieces of `len` values to work on at once: one on one thread
// (nothing to gain), else as many as the budget holds.
uint64_t pieces_at_once(uint64_t len, uint64_t count, uint64_t budget) {
  if (count <= 1 || current_num_threads() <= 1) return 1;
  return std::clamp<uint64_t>(budget / (len * sizeof(B256)), 1, count);
}

// Halves the live part of every block with f(v[2k], v[2k+1]).
template <class Pair>
void halve_blocks(FoldBuffer& v, Pair f) {
  if (v.live < 2) internal_fault("fold: a buffer with one live value left");
  const uint64_t blocks = v.values.size() / v.stride;
  par::for_each_index(blocks, [&](size_t blk) {
    B256* p = v.values.data() + blk * v.stride;
    for (uint64_t k = 0; k < v.live / 2; ++k) p[k] = f(p[2 * k], p[2 * k + 1]);
  });
  v.live /= 2;
  if (v.live == 1) v.compact();
}

// out[x] (+)= sum over k of coeffs[k] lane((x0 + x) 2^w + k), w = log2 of the
// coefficient count; `first` writes instead of adding.
Status unit_fold_range(const MaskStream& stream, std::span<const B256> coeffs, uint64_t x0, std::span<B256> out,
                       bool first) {
  const uint64_t w = std::countr_zero(coeffs.size());
  const uint64_t rows = uint64_t{1} << stream.log_rows();
  // The unit's cells (trace and mask material): wiped when the task ends.
  LargeArray<B128> lanes(std::min<uint64_t>(out.size(), kAccumulateChunk) << w, LargeArray<B128>::kWipeOnRelease);
  for (uint64_t c0 = 0; c0 < out.size(); c0 += kAccumulateChunk) {
    const uint64_t xs = std::min<uint64_t>(kAccumulateChunk, out.size() - c0);
    // Lanes (x0 + c0) 2^w .. (x0 + c0 + xs) 2^w, read a column piece at a time.
    for (uint64_t i = 0; i < (xs << w);) {
      const uint64_t lane = ((x0 + c0) << w) + i;
      const uint64_t take = std::min<uint64_t>({(xs << w) - i, rows - (lane & (rows - 1)), 1024});
      Status s = stream.read_unit_rows_b128(lane >> stream.log_rows(), lane & (rows - 1), {lanes.data() + i, take});
      if (!s.ok()) return s;
      i += take;
    }
    // One reduction per entry, not one per product.
    B256* o = out.data() + c0;
    if (first)
      for (uint64_t x = 0; x < xs; ++x) o[x] = dot_b128_b256(lanes.data() + (x << w), coeffs.data(), coeffs.size());
    else
      for (uint64_t x = 0; x < xs; ++x) o[x] += dot_b128_b256(lanes.data() + (x << w), coeffs.data(), coeffs.size());
  }
  return {};
}

// The first folded message, F[x] = sum over units of sum over k of
// coeffs_u[k] lane_u(x 2^w_u + k). It is never held whole beside the first
// layer: its rounds make it again from the units' lanes, range by range, at
// each pass over it (a pass is cheaper than the memory of 2^(n-b) B256).
class FirstMessage {
 public:
  FirstMessage(std::span<const MaskStream* const> streams, const std::vector<std::vector<B256>>& coeffs,
               uint64_t log_size)
      : streams_(streams), coeffs_(coeffs), size_(uint64_t{1} << log_size) {}
  uint64_t size() const { return size_; }
  // F[first .. first + out.size()); a read error is kept for status() and
  // the range left zero. Of several errors the one of the lowest unit, then
  // of its lowest range, is kept, whatever the order the ranges ran in.
  void make(uint64_t first, std::span<B256> out) const {
    if (streams_.empty()) {
      std::fill(out.begin(), out.end(), B256{});
      return;
    }
    for (size_t i = 0; i < streams_.size(); ++i) {
      Status s = unit_fold_range(*streams_[i], coeffs_[i], first, out, i == 0);
      if (!s.ok()) {
        std::fill(out.begin(), out.end(), B256{});
        std::lock_guard<std::mutex> lock(mutex_);
        const std::pair<uint64_t, uint64_t> key{i, first};
        if (error_.ok() || key < error_key_) {
          error_ = std::move(s);
          error_key_ = key;
        }
        return;
      }
    }
  }
  // The first read error of any pass so far.
  Status status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  std::span<const MaskStream* const> streams_;
  const std::vector<std::vector<B256>>& coeffs_;
  uint64_t size_;
  mutable std::mutex mutex_;
  mutable Status error_;
  mutable std::pair<uint64_t, uint64_t> error_key_{};  // (unit, first entry) of error_
};

// A message a round pass reads: held whole, or the first message made again
// slice by slice into the pass's own buffer.
struct MessageSource {
  std::span<const B256> held;
  const FirstMessage* made = nullptr;

  uint64_t size() const { return made != nullptr ? made->size() : held.size(); }
  // Values [first, first + len): in place, or made into buf (len long).
  const B256* slice(uint64_t first, uint64_t len, B256* buf) const {
    if (made == nullptr) return held.data() + first;
    made->make(first, {buf, len});
    return buf;
  }
};

// A pass's buffer for a made slice: it holds combinations of the units'
// cells, so it is wiped.
class SliceBuffer {
 public:
  SliceBuffer(const MessageSource& src, uint64_t len)
      : data_(src.made != nullptr ? len : 0, LargeArray<B256>::kWipeOnRelease) {}
  B256* data() { return data_.data(); }

 private:
  LargeArray<B256> data_;
};

// The eq table of the first k coordinates: bit i of the index is coordinate i.
std::vector<B256> eq_table(std::span<const B256> point, uint64_t k) {
  std::vector<B256> t = {B256::one()};
  for (uint64_t i = 0; i < k; ++i) {
    const size_t h = t.size();
    t.resize(2 * h);
    for (size_t j = 0; j < h; ++j) {
      t[h + j] = t[j] * point[i];
      t[j] = t[j] * (B256::one() + point[i]);
    }
  }
  return t;
}

std::vector<B256> to_tower(std::span<const B256> v) {
  std::vector<B256> out(v.size());
  poly_to_tower_batch(v.data(), out.data(), v.size());
  return out;
}

std::vector<uint64_t> subtree_list(std::span<const uint64_t> leaves, uint64_t s) {
  std::vector<uint64_t> out;
  for (uint64_t q : leaves)
    if (out.empty() || out.back() != (q >> s)) out.push_back(q >> s);
  return out;
}

// A round's two sums, and how the parallel parts of them add up.
using Sums = std::pair<B256, B256>;
inline Sums add_sums(Sums l, const Sums& r) {
  l.first += r.first;
  l.second += r.second;
  return l;
}

inline B256 fold_pair(const B256& lo, const B256& hi, const B256& c) { return lo + c * (lo + hi); }

// 2^M values folded by the M challenges in turn, in registers.
template <size_t M>
inline B256 fold_run(const B256* y, const B256* cs) {
  if constexpr (M == 0)
    return y[0];
  else if constexpr (M == 1)
    return fold_pair(y[0], y[1], cs[0]);
  else
    return fold_pair(fold_run<M - 1>(y, cs), fold_run<M - 1>(y + (size_t{1} << (M - 1)), cs), cs[M - 1]);
}

// (t1, t2) of a layer round binding coordinate k over the message f (2^(m+1)
// values): with R the eq table of the m later coordinates, E[2x + 1] = z_k
// R[x] and E[2x] + E[2x + 1] = R[x], so t1 = z_k sum f[2x + 1] R[x] and t2 =
// sum (f[2x] + f[2x + 1]) R[x]. R is never built: R[x] = lo[x mod |lo|]
// hi[x div |lo|] over the eq tables of the two halves of the later
// coordinates, and each run of |lo| pairs is summed against lo, then weighted
// by its hi entry.
// Here f is the message v folded by the M challenges cs (v itself at M = 0),
// folded on the fly; with Keep f is written to out too, while each run of it
// is still in cache. A made message is made a slice of kSlicePairs pairs at a
// time.
constexpr size_t kSlicePairs = 512;

template <size_t M, bool Keep>
Sums folded_sums(const MessageSource& v, const B256* cs, const B256& z_k, std::span<const B256> later, B256* out) {
  if (later.size() + M >= 63 || v.size() != (uint64_t{2} << later.size()) << M)
    internal_fault("fold_round_sums: a message of another length than its coordinates");
  const size_t h = later.size() / 2;
  const std::vector<B256> lo = eq_table(later, h);
  const std::vector<B256> hi = eq_table(later.subspan(h), later.size() - h);
  const size_t slice = std::min(lo.size(), kSlicePairs);
  const Sums s = par::reduce(
      hi.size(), Sums{},
      [&](size_t j) {
        Sums run{};
        SliceBuffer buf(v, (2 * slice) << M);
        for (size_t i0 = 0; i0 < lo.size(); i0 += slice) {
          const uint64_t at = (2 * (j * lo.size() + i0)) << M;
          const B256* y = v.slice(at, (2 * slice) << M, buf.data());
          for (size_t i = 0; i < slice; ++i) {
            const B256 x0 = fold_run<M>(y + ((2 * i) << M), cs);
            const B256 x1 = fold_run<M>(y + ((2 * i + 1) << M), cs);
            if constexpr (Keep) {
              out[2 * (j * lo.size() + i0 + i)] = x0;
              out[2 * (j * lo.size() + i0 + i) + 1] = x1;
            }
            run.first += x1 * lo[i0 + i];
            run.second += (x0 + x1) * lo[i0 + i];
          }
        }
        return Sums{run.first * hi[j], run.second * hi[j]};
      },
      add_sums,
      std::max<size_t>(1, kRoundPiece / lo.size()));
  return {z_k * s.first, s.second};
}

// A round's sums over the message as it stands.
std::pair<B256, B256> split_round_sums(const MessageSource& f, const B256& z_k, std::span<const B256> later) {
  return folded_sums<0, false>(f, nullptr, z_k, later, nullptr);
}

// The message folded by each challenge in turn, v'[k] = v[2k] + c (v[2k] +
// v[2k+1]), in one pass: each output folds its 2^m inputs in registers.
LargeVector<B256> refolded(const MessageSource& v, std::span<const B256> challenges) {
  const size_t m = challenges.size();
  if (m == 0 || m > ParamError::kMaxFoldArityLog || (v.size() >> m << m) != v.size())
    internal_fault("fold: a refold of another shape than a layer's");
  LargeVector<B256> out(v.size() >> m);
  const size_t grain = std::max<size_t>(1, kRoundPiece >> m);
  par::for_each_chunk(out.size(), grain, [&](size_t lo, size_t hi) {
    std::array<B256, size_t{1} << ParamError::kMaxFoldArityLog> x;
    SliceBuffer buf(v, grain << m);
    for (size_t k0 = lo; k0 < hi; k0 += grain) {
      const size_t k1 = std::min(hi, k0 + grain);
      const B256* y = v.slice(k0 << m, (k1 - k0) << m, buf.data());
      for (size_t k = k0; k < k1; ++k) {
        std::copy_n(y + ((k - k0) << m), size_t{1} << m, x.data());
        for (size_t i = 0; i < m; ++i)
          for (size_t e = 0; e < (size_t{1} << (m - 1 - i)); ++e)
            x[e] = fold_pair(x[2 * e], x[2 * e + 1], challenges[i]);
        out[k] = x[0];
      }
    }
    secure_wipe(x.data(), sizeof x);
  });
  return out;
}

LargeVector<B256> refolded(std::span<const B256> v, std::span<const B256> challenges) {
  return refolded(MessageSource{v, nullptr}, challenges);
}

}  // namespace

std::vector<uint64_t> group_query_leaves(std::span<const uint64_t> queries, uint64_t b, uint64_t depth) {
  const uint64_t shift = b * (depth - 1);
  std::vector<uint64_t> out;
  out.reserve(queries.size());
  for (uint64_t q : queries) out.push_back(shift >= 64 ? 0 : q >> shift);
  sort_unique_indices(out);
  return out;
}

B256 absorb_fold_round(Transcript& transcript, std::vector<B256>& round_values, const B256& s1, const B256& s2) {
  const B256 t[2] = {poly_to_tower(s1), poly_to_tower(s2)};
  transcript.absorb_elements("fold_round", t);
  round_values.push_back(t[0]);
  round_values.push_back(t[1]);
  return transcript.squeeze_challenge("fold_challenge");
}

void fold_vector(FoldBuffer& v, const B256& r) {
  halve_blocks(v, [&](const B256& lo, const B256& hi) { return lo + r * (lo + hi); });
}

void marginalize_vector(FoldBuffer& v) {
  halve_blocks(v, [](const B256& lo, const B256& hi) { return lo + hi; });
}

std::pair<B256, B256> fold_round_sums(const FoldBuffer& a, const FoldBuffer& b) {
  if (a.stride != b.stride || a.live != b.live || a.values.size() != b.values.size() || a.stride == 0)
    internal_fault("fold_round_sums: buffers of two shapes");
  const uint64_t blocks = a.values.size() / a.stride;
  return par::reduce(
      blocks, Sums{},
      [&](size_t blk) {
        const B256* x = a.values.data() + blk * a.stride;
        const B256* y = b.values.data() + blk * b.stride;
        Sums s{};
        for (uint64_t k = 0; k + 1 < a.live; k += 2) {
          s.first += x[k + 1] * y[k + 1];
          s.second += (x[k] + x[k + 1]) * (y[k] + y[k + 1]);
        }
        return s;
      },
      add_sums,
      1);
}

Result<CommittedLayer> commit_fold_layer(const FoldPool& pool, const FoldGroup& record, LargeVector<B256> message) {
  const FoldParams& p = pool.params;
  const uint64_t rate = p.log_inv_rate, b = p.fold_arity_log;
  const uint64_t t = std::countr_zero(message.size());
  if (message.empty() || (uint64_t{1} << t) != message.size()) internal_fault("commit_fold_layer: message not 2^t long");
  Result<LayerCode> code = LayerCode::create(t, rate);
  if (!code) return std::move(code).error();
  const uint64_t d = record.log_leaves;
  if (t + rate < b || d != t + rate - b) internal_fault("commit_fold_layer: message does not fit its round group");
  const uint64_t s = layer_omitted_levels(d, record.cap_level, rate);
  // Subtrees never cross a coset (s <= d - rate), so each piece of a coset
  // is hashed into its own run of subtree roots as soon as it is encoded. A
  // coset is made in halves when a subtree fits in half of it.
  const uint64_t per_coset = uint64_t{1} << (d - s - rate);
  const uint64_t split = per_coset >= 2 ? 1 : 0;
  const uint64_t piece_len = message.size() >> split;
  const uint64_t pieces = uint64_t{1} << (rate + split), per_piece = per_coset >> split;
  LargeArray<Digest> roots(uint64_t{1} << (d - s));
  const uint64_t sub = s + b;  // log2 of the values under one subtree root
  auto hash_values = [&](uint64_t piece, uint64_t offset, std::span<const B256> values) {
    const RowSource src{reinterpret_cast<const uint8_t*>(values.data()), values.size() * 32, uint64_t{32} << b};
    hash_subtree_roots({&src, 1}, kFoldLayerLeafTag, s, 0,
                       roots.span().subspan(piece * per_piece + (offset >> sub), values.size() >> sub));
  };
  // A half's subtrees are hashed as their values become final, in cache.
  auto encode_piece = [&](uint64_t piece, std::span<B256> out) {
    if (split != 0) {
      code->encode_half_pieces(message, piece >> 1, piece & 1, out, sub,
                               [&](uint64_t offset, std::span<const B256> values) { hash_values(piece, offset, values); });
    } else {
      code->encode_coset(message, piece, out);
      hash_values(piece, 0, out);
    }
  };
  if (piece_len >= AdditiveNtt::kParallelThreshold) {
    // Pieces on the whole pool, as many at once as the budget holds (the
    // larger layers' one at a time; several of a smaller layer's, which alone
    // would leave the pool waiting on each transform's joins). The message
    // kept past its rounds is held while a later one is committed: the first
    // layer's, or, where the first layer is made from the units, the
    // second's, whose own commit and opening work beside it in half of it. A
    // later layer stays within that half, message and pieces: on 15 threads
    // four pieces beside it raised the fold's live set at 2^20 2 MiB above
    // one thread's.
    const uint64_t own = message.size() * sizeof(B256);
    const uint64_t first = first_message_bytes(p);
    uint64_t budget = 0;
    if (!first_layer_from_units(p)) {
      budget = piece_budget(p, own < first ? first : 0, own);
    } else if (const uint64_t kept = first >> b; own < kept) {
      budget = kept / 2 > own ? kept / 2 - own : 0;
    } else {
      budget = piece_budget(p, 0, own);
    }
    const uint64_t at_once = pieces_at_once(piece_len, pieces, budget);
    std::vector<LargeArray<B256>> buffers(at_once);
    for (LargeArray<B256>& buffer : buffers) buffer = LargeArray<B256>(piece_len);
    for (uint64_t q0 = 0; q0 < pieces; q0 += at_once)
      par::for_each_index(std::min(at_once, pieces - q0), [&](size_t i) { encode_piece(q0 + i, buffers[i].span()); });
  } else {
    // Small pieces: one task each, or the pool would idle in the transforms.
    par::for_each_index(pieces, [&](size_t q) {
      ScratchVector<B256> piece(piece_len);
      encode_piece(q, piece);
    });
  }
  Result<MerkleTree> tree = MerkleTree::build_upper_layers(uint64_t{1} << d, s, roots.span());
  if (!tree) return std::move(tree).error();
  CommittedLayer layer;
  layer.message = std::move(message);
  layer.tree = std::move(tree).value();
  return layer;
}

Status encode_layer_coset(const FoldPool& pool, std::span<const B256> message, uint64_t coset, std::span<B256> out) {
  const uint64_t t = std::countr_zero(message.size());
  if (message.empty() || (uint64_t{1} << t) != message.size() || out.size() != message.size())
    internal_fault("encode_layer_coset: message not 2^t long, or an output of another length");
  Result<LayerCode> code = LayerCode::create(t, pool.params.log_inv_rate);
  if (!code) return std::move(code).error();
  if (coset >> pool.params.log_inv_rate != 0) return ProverError::invariant("fo19");
  code->encode_coset(message, coset, out);
  return {};
}

Result<MerkleOpening> open_layer_queries(const FoldPool& pool, const FoldGroup& record, const CommittedLayer& layer,
                                         std::span<const uint64_t> leaves, uint64_t held_bytes) {
  const FoldParams& p = pool.params;
  const uint64_t s = layer_omitted_levels(record.log_leaves, record.cap_level, p.log_inv_rate);
  const std::vector<uint64_t> subtrees = subtree_list(leaves, s);
  const uint64_t w = uint64_t{32} << p.fold_arity_log;
  const uint64_t k = s + p.fold_arity_log;  // a subtree holds 2^k codeword values
  const uint64_t t = std::countr_zero(layer.message.size());
  if (layer.message.empty() || (uint64_t{1} << t) != layer.message.size() || k > t)
    internal_fault("open_layer_queries: message not 2^t long, or subtrees wider than a coset");
  Result<LayerCode> code = LayerCode::create(t, p.log_inv_rate);
  if (!code) return std::move(code).error();
  // Only the touched subtrees are evaluated: the runs of subtrees of one
  // coset, as many cosets at once as their scratch fits in the budget (a
  // layer is opened with the messages before it gone).
  struct Run {
    uint64_t coset;
    size_t lo, hi;
    std::vector<uint64_t> blocks;
  };
  std::vector<Run> runs;
  for (size_t lo = 0; lo < subtrees.size();) {
    const uint64_t v = subtrees[lo] >> (t - k);
    if ((v >> p.log_inv_rate) != 0) internal_fault("open_layer_queries: subtree past the codeword");
    Run run{v, lo, lo, {}};
    for (; run.hi < subtrees.size() && (subtrees[run.hi] >> (t - k)) == v; ++run.hi)
      run.blocks.push_back(subtrees[run.hi] & ((uint64_t{1} << (t - k)) - 1));
    lo = run.hi;
    runs.push_back(std::move(run));
  }
  ScratchVector<B256> values(subtrees.size() << k);
  const uint64_t scratch_len = k < t ? layer.message.size() / 2 : 0;
  const uint64_t budget = piece_budget(p, held_bytes, layer.message.size() * sizeof(B256));
  const uint64_t at_once =
      scratch_len == 0 ? std::max<size_t>(runs.size(), 1) : pieces_at_once(scratch_len, runs.size(), budget);
  std::vector<LargeArray<B256>> scratch(std::min<uint64_t>(at_once, runs.size()));
  for (LargeArray<B256>& buffer : scratch) buffer = LargeArray<B256>(scratch_len);
  for (size_t r0 = 0; r0 < runs.size(); r0 += at_once) {
    par::for_each_index(std::min<size_t>(at_once, runs.size() - r0), [&](size_t i) {
      const Run& run = runs[r0 + i];
      code->encode_blocks(layer.message, run.coset, k, run.blocks,
                          std::span<B256>(values).subspan(run.lo << k, (run.hi - run.lo) << k), scratch[i].span());
    });
  }
  scratch.clear();
  const RowSource src{reinterpret_cast<const uint8_t*>(values.data()), values.size() * 32, w};
  return layer.tree.prove_batch(p.num_queries, {&src, 1}, kFoldLayerLeafTag, subtrees, uint64_t{1} << s, leaves);
}

namespace {

// The codeword values of units (pool indices) at positions_of(k) each, k
// the unit's index in unit_ids,
// regenerated from their streams: the small units at once, each with its own
// scratch, beside the large ones in turn, sharing the scratch of their field.
template <class PositionsOf>
Result<std::vector<UnitBuffer>> units_codeword_at(const FoldParams& p, std::span<const uint64_t> unit_ids,
                                                  std::span<const MaskStream* const> streams,
                                                  const PositionsOf& positions_of, uint64_t part_bytes = UINT64_MAX) {
  auto is_large = [&](const FoldUnit& u) { return unit_bytes(u) > kLargeUnitBytes; };
  const size_t n = streams.size();
  std::vector<std::optional<UnitBuffer>> values(n);
  Status small_status, large_status;
  par::join(
      [&] {
        small_status = par::try_for_each_index(n, [&](size_t k) -> Status {
          const FoldUnit& u = p.units[unit_ids[k]];
          if (is_large(u)) return {};
          CodewordScratch scratch;
          scratch.reserve_for(u.field, u.vars, part_bytes);
          Result<UnitBuffer> v = unit_codeword_at(scratch, *streams[k], u.vars + p.log_inv_rate, positions_of(k));
          if (!v) return std::move(v).error();
          values[k] = std::move(v).value();
          return {};
        });
      },
      [&] {
        CodewordScratch scratch;
        for (size_t k = 0; k < n; ++k) {
          const FoldUnit& u = p.units[unit_ids[k]];
          if (!is_large(u)) continue;
          scratch.reserve_for(u.field, u.vars, part_bytes);
          Result<UnitBuffer> v = unit_codeword_at(scratch, *streams[k], u.vars + p.log_inv_rate, positions_of(k));
          if (!v) {
            large_status = std::move(v).error();
            return;
          }
          values[k] = std::move(v).value();
        }
      });
  if (!small_status.ok()) return std::move(small_status).error();
  if (!large_status.ok()) return std::move(large_status).error();
  std::vector<UnitBuffer> out;
  for (size_t k = 0; k < n; ++k) {
    if (!values[k]) return ProverError::invariant("fo22");
    out.push_back(std::move(*values[k]));
  }
  return out;
}

// Every cell of the subtrees, 2^log cells each, in subtree order.
std::vector<uint64_t> subtree_positions(std::span<const uint64_t> subtrees, uint64_t log) {
  const uint64_t per = uint64_t{1} << log;
  std::vector<uint64_t> pos;
  pos.reserve(subtrees.size() * per);
  for (uint64_t f : subtrees)
    for (uint64_t i = 0; i < per; ++i) pos.push_back(f * per + i);
  return pos;
}

// A unit's codeword values at sorted distinct positions, regenerated once
// for several openings that each take some of them. The positions are whole
// runs of cells, one for each touched subtree of an opening, and are mapped
// on their own: they go back to the system with the values, and no worker's
// heap keeps them.
struct UnitValues {
  LargeVector<uint64_t> positions;
  UnitBuffer values;
};

// A subtree's cells: [first << log, (first + 1) << log).
struct CellRun {
  uint64_t first = 0;
  uint64_t log = 0;
  uint64_t start() const { return first << log; }
  uint64_t end() const { return (first + 1) << log; }
};

// The sorted distinct cells of the runs.
LargeVector<uint64_t> cells_of_runs(std::vector<CellRun> runs) {
  std::sort(runs.begin(), runs.end(), [](const CellRun& x, const CellRun& y) { return x.start() < y.start(); });
  uint64_t total = 0;
  for (const CellRun& r : runs) total += uint64_t{1} << r.log;
  LargeVector<uint64_t> out;
  out.reserve(total);
  uint64_t next = 0;
  for (const CellRun& r : runs) {
    for (uint64_t x = std::max(next, r.start()); x < r.end(); ++x) out.push_back(x);
    next = std::max(next, r.end());
  }
  return out;
}

// The values of the subtrees' cells (2^log a subtree, subtrees ascending),
// every one of them among v's. A subtree's cells are a run of v's distinct
// sorted positions, so each is one copy, the subtrees in parallel.
UnitBuffer values_at(const UnitValues& v, std::span<const uint64_t> subtrees, uint64_t log) {
  UnitBuffer out = UnitBuffer::unwritten(v.values.type(), subtrees.size() << log);
  const size_t w = v.values.cell_bytes(), run = size_t{1} << log;
  par::for_each_index(subtrees.size(), [&](size_t i) {
    const uint64_t first = subtrees[i] << log;
    const auto at = std::lower_bound(v.positions.begin(), v.positions.end(), first);
    const size_t j = static_cast<size_t>(at - v.positions.begin());
    if (v.positions.size() - j < run || v.positions[j] != first || v.positions[j + run - 1] != first + run - 1)
      internal_fault("values_at: a cell that was not regenerated");
    std::memcpy(out.bytes().data() + i * run * w, v.values.bytes().data() + j * w, run * w);
  });
  return out;
}

// The subtrees of the first layer's opening at the leaves, and log2 of the
// cells of unit u under one.
std::vector<uint64_t> first_layer_subtrees(const FoldParams& p, const FoldGroup& record,
                                           std::span<const uint64_t> leaves) {
  return subtree_list(leaves, layer_omitted_levels(record.log_leaves, record.cap_level, p.log_inv_rate));
}
uint64_t first_layer_cells_log(const FoldParams& p, const FoldGroup& record, const FoldUnit& u) {
  const uint64_t k = layer_omitted_levels(record.log_leaves, record.cap_level, p.log_inv_rate) + p.fold_arity_log;
  return k + (p.fold_arity_log + u.vars - p.max_vars);
}

Result<std::vector<UnitCodewordFold>> unit_folds(const FoldParams& p, const std::vector<std::vector<B256>>& coeffs) {
  std::vector<UnitCodewordFold> out;
  for (size_t i = 0; i < p.units.size(); ++i) {
    Result<UnitCodewordFold> f = UnitCodewordFold::create(p.units[i].field, p.units[i].vars + p.log_inv_rate, coeffs[i]);
    if (!f) return std::move(f).error();
    out.push_back(std::move(f).value());
  }
  return out;
}

// Layer values folded into a piece before it is hashed: 64 KiB, in a core's
// own cache beside the units' cells under it.
constexpr uint64_t kFoldPieceLog = 11;

// The first layer's tree, its codeword made from the units' codewords (one
// coset of every unit at a time, range by range, each range folded and
// hashed while it is in cache). No B256 message or transform is involved, and
// the units' transforms stop short of the layers that the fold would undo.
Result<MerkleTree> commit_first_layer(const FoldPool& pool, const FoldGroup& record,
                                      std::span<const MaskStream* const> streams,
                                      std::span<const UnitCodewordFold> folds, const std::atomic<uint8_t>* cancel) {
  const FoldParams& p = pool.params;
  const uint64_t rate = p.log_inv_rate, b = p.fold_arity_log;
  const uint64_t t = p.max_vars - b, d = record.log_leaves;
  if (t + rate < b || d != t + rate - b) internal_fault("commit_first_layer: the layer does not fit its round group");
  const uint64_t s = layer_omitted_levels(d, record.cap_level, rate);
  const uint64_t sub = s + b;  // log2 of the layer values under one subtree root
  const uint64_t coset_len = uint64_t{1} << t, per_coset = uint64_t{1} << (d - s - rate);
  // Large units are encoded a part at a time, as the trace commitment does;
  // the layer's coset runs part by part.
  std::vector<uint64_t> parts_log(streams.size());
  uint64_t group_parts_log = 0;
  for (size_t k = 0; k < streams.size(); ++k) {
    parts_log[k] = unit_coset_parts_log(streams[k]->field(), streams[k]->num_vars());
    group_parts_log = std::max(group_parts_log, parts_log[k]);
  }
  group_parts_log = std::min(group_parts_log, t > sub ? t - sub : 0);
  for (size_t k = 0; k < streams.size(); ++k) {
    const uint64_t most = UnitCosetEncoding::max_parts_log(streams[k]->field(), streams[k]->num_vars());
    if (most > 0) group_parts_log = std::min(group_parts_log, most);
  }
  for (uint64_t& k : parts_log) k = std::min(k, group_parts_log);
  const uint64_t part_len = coset_len >> group_parts_log;
  std::vector<UnitBuffer> buffers = par::collect(streams.size(), [&](size_t k) {
    return UnitBuffer::unwritten(unit_cell_type(streams[k]->field()), streams[k]->num_cells() >> parts_log[k]);
  });
  LargeArray<Digest> roots(uint64_t{1} << (d - s));
  for (uint64_t coset = 0; coset < (uint64_t{1} << rate); ++coset) {
    Result<std::vector<UnitCosetEncoding>> begun =
        par::try_collect(streams.size(), [&](size_t k) -> Result<UnitCosetEncoding> {
          if (cancel_requested(cancel)) return ProverError::cancelled();
          return UnitCosetEncoding::begin(*streams[k], rate, coset, buffers[k], folds[k].block_log(), parts_log[k]);
        });
    if (!begun.ok()) return std::move(begun).error();
    std::vector<UnitCosetEncoding>& units = begun.value();
    // A block is whole ranges of every unit still to finish, and whole
    // subtrees; it is folded and hashed a piece at a time.
    uint64_t block = uint64_t{1} << sub;
    for (size_t k = 0; k < units.size(); ++k) {
      const uint64_t j = folds[k].block_log();
      if (units[k].pending() && units[k].range_log() > j) block = std::max(block, uint64_t{1} << (units[k].range_log() - j));
    }
    block = std::min(block, part_len);
    const uint64_t piece = std::min(block, std::max(uint64_t{1} << sub, uint64_t{1} << kFoldPieceLog));
    const std::span<Digest> coset_roots = roots.span().subspan(coset * per_coset, per_coset);
    for (uint64_t part = 0; part < (uint64_t{1} << group_parts_log); ++part) {
      par::for_each_index(units.size(), [&](size_t k) {
        const uint64_t per_unit_part = group_parts_log - parts_log[k];
        if (parts_log[k] > 0 && part % (uint64_t{1} << per_unit_part) == 0) units[k].start_part(part >> per_unit_part);
      });
      par::for_each_index(part_len / block, [&](size_t blk) {
        const uint64_t q0 = part * part_len + blk * block;
        par::for_each_index(units.size(), [&](size_t k) {
          const uint64_t j = folds[k].block_log();
          if (units[k].pending()) units[k].finish(q0 << j, block << j);
        });
        par::for_each_index(block / piece, [&](size_t c) {
          const uint64_t q = q0 + c * piece;
          LargeArray<B256> values(piece);
          std::fill(values.data(), values.data() + piece, B256{});
          for (size_t k = 0; k < units.size(); ++k) {
            const uint64_t j = folds[k].block_log();
            folds[k].add_unfinished(buffers[k], (q << j) - units[k].part_first(), piece << j, values.data());
          }
          const RowSource src{reinterpret_cast<const uint8_t*>(values.data()), values.size() * 32, uint64_t{32} << b};
          hash_subtree_roots({&src, 1}, kFoldLayerLeafTag, s, 0, coset_roots.subspan(q >> sub, piece >> sub));
        });
      });
    }
  }
  par::for_each_index(buffers.size(), [&](size_t k) { buffers[k] = UnitBuffer(); });
  return MerkleTree::build_upper_layers(uint64_t{1} << d, s, roots.span());
}

// The first layer's opening: the touched subtrees' values folded from the
// units' codewords at the positions under them.
Result<MerkleOpening> open_first_layer_queries(const FoldPool& pool, const FoldGroup& record,
                                               std::span<const MaskStream* const> streams,
                                               std::span<const UnitCodewordFold> folds, const MerkleTree& tree,
                                               std::span<const uint64_t> leaves,
                                               const std::vector<UnitValues>* regenerated) {
  const FoldParams& p = pool.params;
  const uint64_t s = layer_omitted_levels(record.log_leaves, record.cap_level, p.log_inv_rate);
  const std::vector<uint64_t> subtrees = subtree_list(leaves, s);
  const uint64_t k = s + p.fold_arity_log;  // a subtree holds 2^k layer values
  const std::vector<uint64_t> ids = all_units(p);
  Result<std::vector<UnitBuffer>> cells = std::vector<UnitBuffer>();
  if (regenerated != nullptr) {
    for (uint64_t u : ids)
      cells->push_back(values_at((*regenerated)[u], subtrees, first_layer_cells_log(p, record, p.units[u])));
  } else {
    cells = units_codeword_at(p, ids, streams, [&](size_t u) {
      return subtree_positions(subtrees, first_layer_cells_log(p, record, p.units[ids[u]]));
    });
  }
  if (!cells) return std::move(cells).error();
  LargeArray<B256> values(subtrees.size() << k);
  std::fill(values.data(), values.data() + values.size(), B256{});
  par::for_each_index(subtrees.size(), [&](size_t i) {
    for (size_t u = 0; u < folds.size(); ++u) {
      const uint64_t j = folds[u].block_log();
      folds[u].add((*cells)[u], i << (k + j), uint64_t{1} << (k + j), subtrees[i] << (k + j), values.data() + (i << k));
    }
  });
  cells->clear();
  const RowSource src{reinterpret_cast<const uint8_t*>(values.data()), values.size() * 32,
                      uint64_t{32} << p.fold_arity_log};
  return tree.prove_batch(p.num_queries, {&src, 1}, kFoldLayerLeafTag, subtrees, uint64_t{1} << s, leaves);
}

// The units' codeword values at the union of the positions that the first
// layer's opening (round 1) and the committed groups' read.
Result<std::vector<UnitValues>> regenerate_for_openings(const FoldParams& p,
                                                        std::span<const FoldGroup* const> layer_groups,
                                                        std::span<const FoldGroup* const> committed_groups,
                                                        std::span<const MerkleTree* const> group_trees,
                                                        std::span<const MaskStream* const> streams,
                                                        std::span<const uint64_t> queries,
                                                        const std::atomic<uint8_t>* cancel) {
  if (cancel_requested(cancel)) return ProverError::cancelled();
  const uint64_t b = p.fold_arity_log;
  std::vector<std::vector<CellRun>> runs(p.units.size());
  for (const FoldGroup* g : layer_groups) {
    if (g->round != 1) continue;
    const std::vector<uint64_t> subtrees = first_layer_subtrees(p, *g, group_query_leaves(queries, b, 2));
    for (size_t u = 0; u < p.units.size(); ++u)
      for (uint64_t f : subtrees) runs[u].push_back({f, first_layer_cells_log(p, *g, p.units[u])});
  }
  const std::vector<uint64_t> leaves = group_query_leaves(queries, b, 1);
  for (size_t i = 0; i < committed_groups.size(); ++i) {
    if (i >= group_trees.size() || group_trees[i] == nullptr) continue;  // refused when it is opened
    const uint64_t s = group_trees[i]->omitted_levels();
    const std::vector<uint64_t> subtrees = subtree_list(leaves, s);
    for (uint64_t u : committed_groups[i]->units)
      for (uint64_t f : subtrees) runs[u].push_back({f, s + p.units[u].leaf_log});
  }
  std::vector<UnitValues> out(p.units.size());
  for (size_t u = 0; u < out.size(); ++u) out[u].positions = cells_of_runs(std::move(runs[u]));
  const std::vector<uint64_t> ids = all_units(p);
  Result<std::vector<UnitBuffer>> values =
      units_codeword_at(p, ids, streams, [&](size_t k) -> std::span<const uint64_t> { return out[k].positions; },
                        kCodewordPartBytes);
  if (!values) return std::move(values).error();
  for (size_t u = 0; u < out.size(); ++u) out[u].values = std::move((*values)[u]);
  return out;
}

Result<MerkleOpening> open_group_from(const FoldPool& pool, const FoldGroup& group,
                                      std::span<const MaskStream* const> streams, const MerkleTree& tree,
                                      std::span<const uint64_t> leaves, const std::vector<UnitValues>* regenerated) {
  const FoldParams& p = pool.params;
  const uint64_t s = tree.omitted_levels();  // the rows of these subtrees are regenerated
  const std::vector<uint64_t> subtrees = subtree_list(leaves, s);
  if (streams.size() != group.units.size()) return ProverError::invariant("fo08");
  Result<std::vector<UnitBuffer>> values = std::vector<UnitBuffer>();
  if (regenerated != nullptr) {
    for (uint64_t u : group.units) values->push_back(values_at((*regenerated)[u], subtrees, s + p.units[u].leaf_log));
  } else {
    values = units_codeword_at(p, group.units, streams, [&](size_t k) {
      return subtree_positions(subtrees, s + p.units[group.units[k]].leaf_log);
    });
  }
  if (!values) return std::move(values).error();
  std::vector<RowSource> sources;
  for (size_t k = 0; k < streams.size(); ++k) {
    const FoldUnit& u = p.units[group.units[k]];
    const UnitBuffer& v = (*values)[k];
    sources.push_back({v.bytes().data(), v.bytes().size(), v.cell_bytes() << u.leaf_log});
  }
  return tree.prove_batch(p.num_queries, sources, kFoldGroupLeafTag, subtrees, uint64_t{1} << s, leaves);
}

}  // namespace

Result<MerkleOpening> open_group_queries(const FoldPool& pool, const FoldGroup& group,
                                         std::span<const MaskStream* const> streams, const MerkleTree& tree,
                                         std::span<const uint64_t> leaves) {
  return open_group_from(pool, group, streams, tree, leaves, nullptr);
}

Result<FoldProof> prove_fold(const FoldPool& pool, const FoldInput& in, Transcript& transcript,
                             const std::atomic<uint8_t>* cancel, FirstLayerSource first_layer) {
  const FoldParams& p = pool.params;
  const uint64_t n = p.max_vars, b = p.fold_arity_log, rate = p.log_inv_rate;
  if (b == 0) internal_fault("prove_fold: fold_arity_log 0");
  const size_t units = p.units.size();
  size_t committed = 0;
  for (const FoldGroup& g : p.groups) committed += g.skip == 0;
  bool fits = in.streams.size() == units && in.unit_claims.size() == units && in.point.size() == n &&
              n >= b && in.group_trees.size() == committed;
  for (size_t i = 0; fits && i < units; ++i) {
    const FoldUnit& u = p.units[i];
    fits = in.streams[i] != nullptr && in.streams[i]->num_vars() == u.vars && in.streams[i]->field() == u.field &&
           u.vars + b >= n && in.unit_claims[i].size() == (uint64_t{1} << (u.vars + b - n));
  }
  if (!fits) return ProverError::invariant("fo05");

  FoldProof proof;
  const B256 lambda = transcript.squeeze_challenge("fold_lambda");
  std::vector<B256> weight(units);
  B256 power = lambda;
  for (size_t i = 0; i < units; ++i) {
    weight[i] = power;
    power *= lambda;
  }

  // Phase 0: the first b coordinates, over the units' partial claims.
  std::vector<B256> w(uint64_t{1} << b);
  for (uint64_t j = 0; j < w.size(); ++j)
    for (size_t i = 0; i < units; ++i) w[j] += weight[i] * in.unit_claims[i][j >> (n - p.units[i].vars)];
  FoldBuffer wb = FoldBuffer::of(std::move(w));
  FoldBuffer eb = FoldBuffer::of(eq_table(in.point, b));
  std::vector<B256> r(b);
  for (uint64_t i = 0; i < b; ++i) {
    if (cancel_requested(cancel)) return ProverError::cancelled();
    const auto [s1, s2] = fold_round_sums(wb, eb);
    r[i] = absorb_fold_round(transcript, proof.round_values, s1, s2);
    fold_vector(wb, r[i]);
    fold_vector(eb, r[i]);
  }
  B256 scalar = eb.values[0];

  // Each unit's weights of its lanes in the first folded message.
  std::vector<std::vector<B256>> coeffs(units);
  for (size_t i = 0; i < units; ++i) {
    const uint64_t d = n - p.units[i].vars;
    coeffs[i] = {weight[i]};
    for (uint64_t k = d; k < b; ++k) {
      std::vector<B256> next(coeffs[i].size() * 2);
      for (size_t e = 0; e < coeffs[i].size(); ++e) {
        next[e] = coeffs[i][e] * (B256::one() + r[k]);
        next[coeffs[i].size() + e] = coeffs[i][e] * r[k];
      }
      coeffs[i] = std::move(next);
    }
  }
  const FirstMessage first_message(in.streams, coeffs, n - b);
  const uint64_t rounds = (n - p.final_vars) / b;
  const bool from_units = first_layer == FirstLayerSource::kByMemory ? first_layer_from_units(p)
                                                                     : first_layer == FirstLayerSource::kUnits && rounds > 1;
  FoldBuffer f;
  if (!from_units) {
    // The first message is held: the final layer, or the first layer's.
    LargeVector<B256> whole(first_message.size());
    par::for_each_chunk(whole.size(), kAccumulateChunk,
                        [&](size_t lo, size_t hi) { first_message.make(lo, {whole.data() + lo, hi - lo}); });
    if (Status s = first_message.status(); !s.ok()) return std::move(s).error();
    f = FoldBuffer::of(std::move(whole));
  }
  Result<std::vector<UnitCodewordFold>> folds = std::vector<UnitCodewordFold>{};
  if (from_units) folds = unit_folds(p, coeffs);
  if (!folds) return std::move(folds).error();

  // One layer keeps its message past its rounds: the first, or the second
  // where the first is made from the units' codewords (its rounds then make
  // its message again at each pass). Each next one's is the one before folded
  // by the challenges in between, made again for the openings.
  const uint64_t kept = from_units ? 2 : 1;
  std::vector<CommittedLayer> layers;
  std::vector<B256> layer_challenges;  // fold_arity_log per layer, in round order
  for (uint64_t j = 1; j < rounds; ++j) {
    Result<const FoldGroup*> record = pool.round_group(j);
    if (!record) return std::move(record).error();
    Result<CommittedLayer> layer = CommittedLayer{};
    if (j == 1 && from_units) {
      Result<MerkleTree> tree = commit_first_layer(pool, **record, in.streams, *folds, cancel);
      if (!tree) return std::move(tree).error();
      layer->tree = std::move(tree).value();
    } else {
      layer = commit_fold_layer(pool, **record, f.take_live_values());
    }
    if (!layer) return std::move(layer).error();
    const Digest root = layer->tree.root();
    transcript.absorb_bytes("fold_round_root", root);
    proof.layer_roots.insert(proof.layer_roots.end(), root.begin(), root.end());
    // Each round's sums are over the message folded by the challenges so
    // far. The round after a held message folds it on the fly and keeps
    // nothing; the next folds the message by both challenges into a quarter,
    // so no half is ever held beside the message. The first message is made
    // again at each of its passes: a half of it would be as large as the
    // units' coset that its layer is made from.
    const MessageSource message =
        layer->message.empty() ? MessageSource{{}, &first_message} : MessageSource{layer->message, nullptr};
    const std::span<const B256> point(in.point);
    LargeVector<B256> cur;
    MessageSource src = message;  // src folded by the pending challenges: the round's message
    std::array<B256, 2> pending;
    size_t held = 0;
    Sums sums = split_round_sums(message, point[j * b], point.subspan(j * b + 1));
    for (uint64_t i = 0; i < b; ++i) {
      if (Status s = first_message.status(); !s.ok()) return std::move(s).error();
      if (cancel_requested(cancel)) return ProverError::cancelled();
      const uint64_t k = j * b + i;
      const B256 c = absorb_fold_round(transcript, proof.round_values, scalar * sums.first, scalar * sums.second);
      pending[held++] = c;
      if (i + 1 == b) {
        cur = refolded(src, {pending.data(), held});
      } else if (i == 0) {
        sums = folded_sums<1, false>(src, pending.data(), point[k + 1], point.subspan(k + 2), nullptr);
      } else {
        LargeVector<B256> next(src.size() >> held);
        sums = held == 1 ? folded_sums<1, true>(src, pending.data(), point[k + 1], point.subspan(k + 2), next.data())
                         : folded_sums<2, true>(src, pending.data(), point[k + 1], point.subspan(k + 2), next.data());
        cur = std::move(next);
        src = MessageSource{cur, nullptr};
        held = 0;
      }
      layer_challenges.push_back(c);
      scalar *= B256::one() + in.point[k] + c;
    }
    if (Status s = first_message.status(); !s.ok()) return std::move(s).error();
    f = FoldBuffer::of(std::move(cur));
    if (j != kept) layer->message = LargeVector<B256>();
    layers.push_back(std::move(layer).value());
  }
  proof.final_layer = to_tower(f.live_values());
  transcript.absorb_elements("fold_final_layer", proof.final_layer);
  Result<std::vector<uint64_t>> queries =
      transcript.sample_indices("fold_query", p.num_queries, uint64_t{1} << (n - b + rate));
  if (!queries) return std::move(queries).error();

  // The layers are opened first round first: each next message is folded
  // from the one just opened, which then goes. The openings keep pool order.
  std::vector<const FoldGroup*> layer_groups, committed_groups;
  for (const FoldGroup& g : p.groups) (g.skip != 0 ? layer_groups : committed_groups).push_back(&g);
  for (const FoldGroup* g : layer_groups)
    if (g->round == 0 || g->round > layers.size()) return ProverError::invariant("fo11");
  std::vector<MerkleOpening> layer_openings(layer_groups.size()), group_openings(committed_groups.size());
  // A later layer's message is folded from the one before, which then goes.
  auto next_message = [&](uint64_t j) {
    if (j <= kept) return;
    const std::span<const B256> cs = std::span<const B256>(layer_challenges).subspan((j - 2) * b, b);
    layers[j - 1].message = refolded(layers[j - 2].message, cs);
    layers[j - 2].message = LargeVector<B256>();
  };
  // From the units, the first layer's opening and the committed groups' read
  // the units' codewords once, at the union of their positions: every part
  // of a coset regenerated reads its unit's stream whole, so only here, where
  // one reading serves both, do the large units take parts of 4 MiB.
  const std::vector<UnitValues>* regenerated = nullptr;
  // Layers from .. to, the message of `from` in place.
  auto open_layers = [&](uint64_t from, uint64_t to, uint64_t held) -> Status {
    for (uint64_t j = from; j <= to; ++j) {
      if (j > from) next_message(j);
      for (size_t q = 0; q < layer_groups.size(); ++q) {
        const FoldGroup& g = *layer_groups[q];
        if (g.round != j) continue;
        if (cancel_requested(cancel)) return ProverError::cancelled();
        const std::vector<uint64_t> leaves = group_query_leaves(*queries, b, j + 1);
        Result<MerkleOpening> o =
            j == 1 && from_units
                ? open_first_layer_queries(pool, g, in.streams, *folds, layers[0].tree, leaves, regenerated)
                : open_layer_queries(pool, g, layers[j - 1], leaves, held);
        if (!o) return std::move(o).error();
        layer_openings[q] = std::move(o).value();
      }
    }
    return {};
  };
  auto open_groups = [&]() -> Status {
    for (size_t i = 0; i < committed_groups.size(); ++i) {
      if (cancel_requested(cancel)) return ProverError::cancelled();
      const FoldGroup& g = *committed_groups[i];
      if (i >= in.group_trees.size() || in.group_trees[i] == nullptr) return ProverError::invariant("fo04");
      std::vector<const MaskStream*> streams;
      for (uint64_t u : g.units) streams.push_back(in.streams[u]);
      Result<MerkleOpening> o =
          open_group_from(pool, g, streams, *in.group_trees[i], group_query_leaves(*queries, b, 1), regenerated);
      if (!o) return std::move(o).error();
      group_openings[i] = std::move(o).value();
    }
    return {};
  };
  // The layer with a kept message is opened first, alone, as are the ones
  // before it: from the units, the second layer, and its message goes, then
  // the first layer's opening and the committed groups' work in the units'
  // codeword scratch with no message beside it, one after another; else the
  // first layer, beside its message. The later layers, each a chain of small
  // steps that leaves most of the pool waiting, run beside the rest where
  // their memory stays below the fold's peak: the groups' scratch, the second
  // message and at least one scratch of half of it, by an eighth of the first
  // message for the rest. From the units they run after it: beside the
  // units' scratch their pieces and the workers' heaps raised the pool's peak
  // by 6 MB at 2^20 for a millisecond or two. A layer's error goes before a
  // group's.
  const uint64_t last = layers.size();
  if (last >= kept) {
    if (Status s = open_layers(kept, kept, 0); !s.ok()) return std::move(s).error();
  }
  if (last > kept) next_message(kept + 1);
  const uint64_t peak = fold_peak_bytes(p), first = first_message_bytes(p);
  const uint64_t next_bytes = first >> (kept * b);  // the message after the kept one
  const uint64_t scratch_bytes = group_opening_bytes(p);
  const bool beside = !from_units && scratch_bytes + next_bytes + next_bytes / 2 + first / 8 <= peak;
  Status first_status, layers_status, groups_status;
  auto open_rest = [&] {
    std::vector<UnitValues> values;
    if (from_units && last >= 1) {
      Result<std::vector<UnitValues>> v = regenerate_for_openings(p, layer_groups, committed_groups, in.group_trees,
                                                                  in.streams, *queries, cancel);
      if (!v) {
        first_status = std::move(v).error();
        return;
      }
      values = std::move(v).value();
      regenerated = &values;
      first_status = open_layers(1, 1, 0);
    }
    if (first_status.ok()) groups_status = open_groups();
    regenerated = nullptr;
  };
  if (last > kept && current_num_threads() > 1 && beside) {
    par::join([&] { layers_status = open_layers(kept + 1, last, scratch_bytes); }, open_rest);
  } else {
    if (last > kept) layers_status = open_layers(kept + 1, last, 0);
    if (layers_status.ok()) open_rest();
  }
  if (!first_status.ok()) return std::move(first_status).error();
  if (!layers_status.ok()) return std::move(layers_status).error();
  if (!groups_status.ok()) return std::move(groups_status).error();
  if (!layers.empty()) layers.back().message = LargeVector<B256>();
  size_t next_layer = 0, next_tree = 0;
  for (const FoldGroup& g : p.groups) {
    if (g.skip != 0) {
      if (next_layer >= layer_openings.size()) return ProverError::invariant("fo11");
      proof.openings.push_back(std::move(layer_openings[next_layer++]));
    } else {
      proof.openings.push_back(std::move(group_openings[next_tree++]));
    }
  }
  return proof;
}

}  // namespace morvat
