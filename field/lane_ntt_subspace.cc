/*
 * Evaluates 2^m coefficients at a sorted list of positions, computing just the halves those
 * positions need. At each layer one position bit picks u + w v (clear) or u + (w + beta0) v (set),
 * and outputs follow the order of the positions. ntt_subspace keeps its input and takes the cosets
 * in turn; ntt_subspace_in_place overwrites it and accepts one coset. Larger work goes to
 * ntt_subspace_split, which runs dense groups of layers in full before ntt_subspace_descend,
 * halves sparse layers itself and leaves small vectors to ntt_pass. The binary searches throughout
 * depend on the sorted order.
 */
#include "field/lane_ntt_subspace.h"

#include <algorithm>
#include <bit>

#include "field/lane_ntt.h"
#include "field/lane_ntt_butterfly.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/worker_pool.h"

namespace morvat {
namespace {

// Shifting a 64-bit value by 64 or more is undefined in C++; layer 63 asks for a shift of 64,
// which has to give 0.
inline uint64_t shr(uint64_t p, uint64_t s) { return s >= 64 ? 0 : p >> s; }

// Length of the prefix of positions whose bit `bit` is clear: the positions
// of one vector share every higher bit, so the prefix is the lower set.
size_t lower_count(std::span<const uint64_t> positions, uint64_t bit) {
  // A binary search, valid only while clear bits come before set ones. For positions 4, 5, 6 and
  // bit 1 it returns 2, as only 6 has the bit set.
  const auto it = std::partition_point(positions.begin(), positions.end(),
                                       [bit](uint64_t p) { return ((p >> bit) & 1) == 0; });
  return static_cast<size_t>(it - positions.begin());
}

// w(i, K) = s_i + sum of beta_(r+1) over the set bits r of K = P0 >> (i + 1).
template <class F>
F twiddle(const CantorBasis<F>& basis, std::span<const F> offsets, uint64_t layer, uint64_t first_position) {
  if (layer >= 64) internal_fault("lane subspace NTT: layer index of 64 or more");
  if (layer >= offsets.size()) internal_fault("lane subspace NTT: layer index outside the offsets");
  // Bits up to and including `layer` are shifted out, so every position of one vector gives the
  // same w, and callers add beta0 themselves for the set half. At layer 1, position 13 gives K =
  // 3, hence offsets[1] + beta_1 + beta_2.
  return offsets[layer] + lane_basis_sum(basis, shr(first_position, layer + 1), 1);
}

template <class F>
F beta0(const CantorBasis<F>& basis) {
  return lane_basis_sum(basis, 1, 0);
}

void require(bool ok, const char* what) {
  if (!ok) [[unlikely]]
    internal_fault(what);
}

// The shapes both subspace transforms take: 2^m coefficients, an output a
// position and 2^m - 1 scratch cells.
void require_subspace_shapes(uint64_t m, size_t coeffs, size_t positions, size_t outputs, size_t scratch) {
  require(m < 64, "lane subspace NTT: layer index of 64 or more");
  require(coeffs == (size_t{1} << m), "lane subspace NTT: coefficient vector is not 2^m long");
  require(outputs >= positions, "lane subspace NTT: fewer outputs than positions");
  // Each layer stores a half vector, and the halves add up to the bound: m = 3 needs 4 + 2 + 1 = 7
  // cells. With m = 0 no layer runs and the scratch may be empty.
  require(m == 0 || scratch >= coeffs - 1, "lane subspace NTT: scratch shorter than 2^m - 1");
}

}  // namespace

// Tells whether the positions fall into at least 2^(k-1) distinct groups p >> shift, half of the
// 2^k possible ones. It hops from group to group by binary search and stops once the target is
// met. With shift = 2 and k = 2 the target is 2, and positions 0, 1, 5 reach it through keys 0 and
// 1. An empty list is never dense.
bool positions_dense(std::span<const uint64_t> positions, uint32_t shift, uint32_t k) {
  const size_t target = k <= 1 ? 1 : size_t{1} << std::min<uint32_t>(k - 1, 63);
  size_t groups = 0;
  for (auto it = positions.begin(); it != positions.end();) {
    if (++groups >= target) return true;
    const uint64_t key = shr(*it, shift);
    it = std::partition_point(it, positions.end(), [&](uint64_t p) { return shr(p, shift) == key; });
  }
  return false;
}

// Writes lower + w upper, split into chunks for the pool. Cells are independent, so out may be the
// same storage as lower, which is how ntt_subspace_layer_one uses it; a shifted overlap would not
// work.
template <class F>
void ntt_subspace_top_layer(std::span<F> out, std::span<const F> lower, std::span<const F> upper, F w) {
  require(lower.size() >= out.size() && upper.size() >= out.size(), "lane subspace NTT: top layer inputs too short");
  par::for_each_chunk(out.size(), LaneSubspaceSizes<F>::kChunk, [&](size_t b, size_t e) {
    lane_mul_add(out.data() + b, lower.data() + b, upper.data() + b, e - b, w);
  });
}

// Updates both halves in place: u becomes u + w v, and v becomes the old u + (w + 1) v. This
// stands in for two separate steps only because beta0 is 1.
template <class F>
void ntt_subspace_layer_both(std::span<F> u, std::span<F> v, F w) {
  require(v.size() >= u.size(), "lane subspace NTT: upper half too short");
  par::for_each_chunk(u.size(), LaneSubspaceSizes<F>::kChunk,
                      [&](size_t b, size_t e) { lane_butterfly(u.data() + b, v.data() + b, e - b, w); });
}

// Computes a single half, into u, and leaves v as it was; the caller has already put beta0 into w
// if the set half is wanted.
template <class F>
void ntt_subspace_layer_one(std::span<F> u, std::span<const F> v, F w) {
  require(v.size() >= u.size(), "lane subspace NTT: upper half too short");
  ntt_subspace_top_layer(u, std::span<const F>(u), v, w);
}

// Walks the layers down to 0 without changing the input vector. The half vector of a layer sits at
// scratch[h - 1 .. 2h - 2] and deeper layers use the cells below it: from layer 2 the halves
// occupy cells 3..6, then 1..2, then 0. A parent's half therefore survives the recursion into its
// lower set.
template <class F>
void ntt_pass(const CantorBasis<F>& basis, std::span<const F> vector, uint64_t layer,
              std::span<const uint64_t> positions, std::span<const F> offsets, std::span<F> scratch,
              std::span<F> outputs) {
  // The lower set recurses; the upper set continues in this loop on the half
  // vector just written, so the depth follows the lower branches only.
  for (;;) {
    require(!positions.empty(), "lane subspace NTT: a pass with no positions");
    require(layer < 64, "lane subspace NTT: layer index of 64 or more");
    require(outputs.size() >= positions.size(), "lane subspace NTT: fewer outputs than positions");
    const size_t h = size_t{1} << layer;
    require(vector.size() >= 2 * h, "lane subspace NTT: vector shorter than its layer");
    require(scratch.size() >= 2 * h - 1, "lane subspace NTT: scratch shorter than the pass needs");
    const size_t o = lower_count(positions, layer);
    F w = twiddle(basis, offsets, layer, positions[0]);
    // No position has the bit clear, so the half is built for the set bit at once, with the term
    // that twiddle leaves out.
    if (o == 0) w = w + beta0(basis);
    const F* u = vector.data();
    const F* v = u + h;
    F* half = scratch.data() + (h - 1);
    lane_mul_add(half, u, v, h, w);
    if (layer == 0) {
      // All positions left here agree above bit 0, so two values serve them all, repeated
      // positions included. When o == 0, w already holds beta0 and half[0] is the upper value;
      // otherwise adding v[0] turns u + w v into u + (w + 1) v.
      const F lo = half[0], hi = o == 0 ? half[0] : half[0] + v[0];
      std::fill(outputs.begin(), outputs.begin() + static_cast<ptrdiff_t>(o), lo);
      std::fill(outputs.begin() + static_cast<ptrdiff_t>(o), outputs.begin() + static_cast<ptrdiff_t>(positions.size()),
                hi);
      return;
    }
    const std::span<F> below = scratch.first(h - 1);
    if (o > 0) {
      ntt_pass(basis, std::span<const F>(half, h), layer - 1, positions.first(o), offsets, below, outputs.first(o));
      if (o == positions.size()) return;
      // Turns the lower half vector into the upper one with an addition instead of a second
      // product. It has to wait until the recursion has finished reading half.
      lane_add(half, v, h);
    }
    vector = std::span<const F>(half, h);
    positions = positions.subspan(o);
    outputs = outputs.subspan(o);
    scratch = below;
    // Cannot wrap, since layer 0 has returned above.
    --layer;
  }
}

// Works in place and destroys the vector. For layer l it needs 2^(l+1) values and 2^(l+1) - 1
// scratch cells, and the positions must agree in all bits above l.
template <class F>
void ntt_subspace_split(const CantorBasis<F>& basis, std::span<F> vector, std::span<F> scratch, uint64_t layer,
                        std::span<const uint64_t> positions, std::span<const F> offsets, std::span<F> outputs) {
  using Sizes = LaneSubspaceSizes<F>;
  if (vector.size() < Sizes::kPassBelow || layer == 0) {
    ntt_pass(basis, std::span<const F>(vector), layer, positions, offsets, scratch, outputs);
    return;
  }
  require(!positions.empty(), "lane subspace NTT: a step with no positions");
  require(layer < 63, "lane subspace NTT: layer index of 64 or more");
  require(outputs.size() >= positions.size(), "lane subspace NTT: fewer outputs than positions");
  const size_t h = size_t{1} << layer;
  require(vector.size() >= 2 * h, "lane subspace NTT: vector shorter than its layer");
  // The descent finds its sub-vectors from the vector's length, so any excess must be cut off
  // first.
  vector = vector.first(2 * h);

  // The widest group (five layers down to two) whose sub-vectors the
  // positions touch at least half of: there the pruned layers would do
  // nearly all the work of the full ones, in a sweep over memory and a join
  // of the pool for every layer.
  uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(layer, 5));
  while (k >= 2 && !positions_dense(positions, static_cast<uint32_t>(layer + 1 - k), k)) --k;
  if (k >= 2) {
    ntt_group_pass_basis(LayerGroup{layer + 1 - k, layer + 1, 1}, vector, shr(positions[0], layer + 1),
                         8 * current_num_threads(), LaneBasisTwiddles<F>{offsets, basis});
    // The group leaves 2^k independent sub-vectors of 2^(layer + 1 - k) values: for layer 9 and k
    // = 5, 32 of them with 32 values each, which resume at layer 4.
    ntt_subspace_descend(basis, vector, scratch, layer - k, positions, offsets, outputs);
    return;
  }

  require(scratch.size() >= h, "lane subspace NTT: scratch shorter than the step needs");
  const size_t o = lower_count(positions, layer);
  const F w = twiddle(basis, offsets, layer, positions[0]);
  const std::span<F> u = vector.first(h), v = vector.subspan(h);
  const bool parallel = layer >= Sizes::kParallelLayer;
  if (o > 0 && o < positions.size()) {
    if (parallel) {
      ntt_subspace_layer_both(u, v, w);
    } else {
      lane_butterfly(u.data(), v.data(), h, w);
    }
    // The tasks share no writable memory: vector, scratch and outputs are all cut in two. The
    // lower side gets h scratch cells and the upper side the rest, at least the h - 1 it needs; at
    // layer 2 with 7 cells that is 0..3 and 4..6.
    par::join(
        [&] {
          ntt_subspace_split(basis, v, scratch.subspan(h), layer - 1, positions.subspan(o), offsets,
                             outputs.subspan(o));
        },
        [&] {
          ntt_subspace_split(basis, u, scratch.first(h), layer - 1, positions.first(o), offsets, outputs.first(o));
        });
    return;
  }
  // One set only: its half vector goes into the lower half's storage.
  const F wk = o == 0 ? w + beta0(basis) : w;
  if (parallel) {
    ntt_subspace_layer_one(u, std::span<const F>(v), wk);
  } else {
    lane_mul_add(u.data(), u.data(), v.data(), h, wk);
  }
  // v's storage is not read again. The positions pass on whole, because the next layer tests a
  // lower bit and this one is now common to them all.
  ntt_subspace_split(basis, u, scratch.first(h), layer - 1, positions, offsets, outputs);
}

// Does no field arithmetic: it halves a vector of finished sub-vectors until one block of
// 2^(layer+1) values is left, then resumes the split there. Halves without positions are dropped
// at the first line, so untouched sub-vectors cost nothing further.
template <class F>
void ntt_subspace_descend(const CantorBasis<F>& basis, std::span<F> vector, std::span<F> scratch, uint64_t layer,
                          std::span<const uint64_t> positions, std::span<const F> offsets, std::span<F> outputs) {
  if (positions.empty()) return;
  require(layer < 63, "lane subspace NTT: layer index of 64 or more");
  const size_t block = size_t{2} << layer;
  if (vector.size() == block) {
    ntt_subspace_split(basis, vector, scratch, layer, positions, offsets, outputs);
    return;
  }
  require(vector.size() > block && vector.size() % block == 0, "lane subspace NTT: vector shorter than its layer");
  const size_t half = vector.size() / 2;
  // The bit that chooses the half is log2(half): for 1024 values, half = 512 and bit 9. This needs
  // a vector length that is a power of two.
  const size_t o = lower_count(positions, static_cast<uint64_t>(std::countr_zero(half)));
  require(scratch.size() >= half, "lane subspace NTT: scratch shorter than the descent needs");
  require(outputs.size() >= positions.size(), "lane subspace NTT: fewer outputs than positions");
  par::join(
      [&] {
        ntt_subspace_descend(basis, vector.subspan(half), scratch.subspan(half), layer, positions.subspan(o), offsets,
                             outputs.subspan(o));
      },
      [&] {
        ntt_subspace_descend(basis, vector.first(half), scratch.first(half), layer, positions.first(o), offsets,
                             outputs.first(o));
      });
}

template <class F>
void ntt_subspace(const CantorBasis<F>& basis, std::span<const F> coeffs, uint64_t m,
                  std::span<const uint64_t> positions, std::span<const F> offsets, std::span<F> scratch,
                  std::span<F> outputs) {
  require_subspace_shapes(m, coeffs.size(), positions.size(), outputs.size(), scratch.size());
  if (positions.empty()) return;
  par::scope([&](par::Scope&) {
    using Sizes = LaneSubspaceSizes<F>;
    const size_t f = coeffs.size() / 2;
    for (size_t r0 = 0; r0 < positions.size();) {
      // Positions with equal p >> m form one run: with m = 3, positions 1, 6, 9 split into {1, 6}
      // and {9}. Twiddles depend on these high bits, so each run starts again from the
      // coefficients.
      const uint64_t coset = shr(positions[r0], m);
      const auto end = std::partition_point(positions.begin() + static_cast<ptrdiff_t>(r0), positions.end(),
                                            [&](uint64_t p) { return shr(p, m) == coset; });
      const size_t r1 = static_cast<size_t>(end - positions.begin());
      const std::span<const uint64_t> run = positions.subspan(r0, r1 - r0);
      const std::span<F> out = outputs.subspan(r0, r1 - r0);
      // Advanced before the short cases below, whose `continue` would otherwise repeat the same
      // run forever.
      r0 = r1;
      if (m == 0) {
        std::fill(out.begin(), out.end(), coeffs[0]);
        continue;
      }
      // The general path goes on at layer m - 2, which would wrap for m = 1; a single layer-0 pass
      // covers both halves.
      if (m == 1) {
        ntt_pass(basis, coeffs, 0, run, offsets, scratch, out);
        continue;
      }
      // The two halves share the scratch, so they run one after the other.
      const size_t o = lower_count(run, m - 1);
      const F w = twiddle(basis, offsets, m - 1, run[0]);
      // Of the 2^m - 1 cells, f hold the half vector and f - 1 serve the layers under it: 4 + 3
      // for m = 3.
      const std::span<F> vec = scratch.first(f), below = scratch.subspan(f, f - 1);
      // Rebuilds vec from the untouched coefficients on each call, because ntt_subspace_split
      // overwrites it; the upper half cannot be derived from what the lower one leaves behind.
      const auto half = [&](F tw, std::span<const uint64_t> pos, std::span<F> dst) {
        if (m - 1 >= Sizes::kParallelLayer) {
          ntt_subspace_top_layer(vec, coeffs.first(f), coeffs.subspan(f), tw);
        } else {
          lane_mul_add(vec.data(), coeffs.data(), coeffs.data() + f, f, tw);
        }
        ntt_subspace_split(basis, vec, below, m - 2, pos, offsets, dst);
      };
      if (o > 0) half(w, run.first(o), out.first(o));
      if (o < run.size()) half(w + beta0(basis), run.subspan(o), out.subspan(o));
    }
  });
}

template <class F>
void ntt_subspace_in_place(const CantorBasis<F>& basis, std::span<F> coeffs, uint64_t m,
                           std::span<const uint64_t> positions, std::span<const F> offsets, std::span<F> scratch,
                           std::span<F> outputs) {
  require_subspace_shapes(m, coeffs.size(), positions.size(), outputs.size(), scratch.size());
  if (positions.empty()) return;
  // The positions are sorted, so equal cosets at both ends mean equal cosets throughout. One coset
  // is the limit because the first layer already overwrites the coefficients.
  require(shr(positions.front(), m) == shr(positions.back(), m), "lane subspace NTT: positions of several cosets");
  if (m == 0) {
    std::fill(outputs.begin(), outputs.begin() + static_cast<ptrdiff_t>(positions.size()), coeffs[0]);
    return;
  }
  // The top layer is a step like any other: both halves of the coset at
  // once where both are needed, each then on its own half of the scratch.
  par::scope([&](par::Scope&) {
    // Outputs are trimmed to one per position, so any extra cells the caller supplied stay
    // untouched.
    ntt_subspace_split(basis, coeffs, scratch, m - 1, positions, offsets, outputs.first(positions.size()));
  });
}

// The templates are defined in this source file, so users elsewhere link against these explicit
// instantiations; a further field type needs its own line below.
#define MORVAT_LANE_SUBSPACE_INSTANCES(F)                                                                      \
  template void ntt_subspace(const CantorBasis<F>&, std::span<const F>, uint64_t, std::span<const uint64_t>,  \
                             std::span<const F>, std::span<F>, std::span<F>);                                 \
  template void ntt_subspace_in_place(const CantorBasis<F>&, std::span<F>, uint64_t, std::span<const uint64_t>, \
                                      std::span<const F>, std::span<F>, std::span<F>);                         \
  template void ntt_pass(const CantorBasis<F>&, std::span<const F>, uint64_t, std::span<const uint64_t>,      \
                         std::span<const F>, std::span<F>, std::span<F>);                                     \
  template void ntt_subspace_split(const CantorBasis<F>&, std::span<F>, std::span<F>, uint64_t,               \
                                   std::span<const uint64_t>, std::span<const F>, std::span<F>);              \
  template void ntt_subspace_descend(const CantorBasis<F>&, std::span<F>, std::span<F>, uint64_t,             \
                                     std::span<const uint64_t>, std::span<const F>, std::span<F>);            \
  template void ntt_subspace_top_layer(std::span<F>, std::span<const F>, std::span<const F>, F);              \
  template void ntt_subspace_layer_both(std::span<F>, std::span<F>, F);                                       \
  template void ntt_subspace_layer_one(std::span<F>, std::span<const F>, F);

MORVAT_LANE_SUBSPACE_INSTANCES(B32)
MORVAT_LANE_SUBSPACE_INSTANCES(B64)
MORVAT_LANE_SUBSPACE_INSTANCES(B128)

#undef MORVAT_LANE_SUBSPACE_INSTANCES

}  // namespace morvat
