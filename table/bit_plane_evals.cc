#include "table/bit_plane_evals.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/secure_wipe.h"
#include "platform/wiping_vector.h"
#include "table/block_sums.h"
#include "table/internal/plane_sums.h"

namespace morvat {
namespace {

constexpr size_t kPlanes = 128;
// Rows generated, converted and cut into plane bytes a step: 128 groups of 8.
constexpr uint64_t kStepRows = 1024;

struct Accumulator {
  std::vector<B256> value = std::vector<B256>(kPlanes);
  std::vector<B256> next = std::vector<B256>(kPlanes);
};

// The plane bytes of rows 8 consecutive tower-form cells: out[b] bit i = bit
// b of cell i.
void cell_bytes8(const B128* cells, uint8_t out[kPlanes]) {
  uint64_t lo[8], hi[8];
  for (unsigned i = 0; i < 8; ++i) {
    lo[i] = cells[i].lo;
    hi[i] = cells[i].hi;
  }
  detail::transpose_8x64(lo, out);
  detail::transpose_8x64(hi, out + 64);
  secure_wipe(lo, sizeof lo);
  secure_wipe(hi, sizeof hi);
}

// Cells of rows [first, first + n) of the column in tower form; rows from
// num_rows on are zero.
void tower_cells(const MaskCipher& cipher, uint64_t unit, uint64_t num_rows, uint64_t first, uint64_t n, B128* out) {
  const uint64_t live = first >= num_rows ? 0 : std::min(n, num_rows - first);
  if (live > 0) {
    aes128_counter_cells_b128(cipher, unit, first, out, live);
    poly_to_tower_batch(out, out, live);
  }
  std::fill(out + live, out + n, B128{});
}

void run_blocks(const MaskCipher& cipher, uint64_t unit, uint64_t num_rows, const PointWeights& pw, uint64_t first,
                uint64_t end, Accumulator& acc) {
  const SplitEqWeights& w = pw.split();
  const detail::LowSubsetSums& sums = pw.low_sums();
  const uint64_t c = w.low.size(), r = w.high.size();
  const uint64_t step = std::min(c, kStepRows);
  WipingVector<B128> cells(std::max<uint64_t>(step, 8) + 1);
  WipingVector<uint8_t> bytes((std::max<uint64_t>(step, 8) / 8) * kPlanes);
  std::vector<B256> a(kPlanes), a2(kPlanes);
  alignas(16) uint8_t after[kPlanes];
  for (uint64_t hi = first; hi < end; ++hi) {
    const uint64_t base = hi * c;
    std::fill(a.begin(), a.end(), B256::zero());
    std::fill(a2.begin(), a2.end(), B256::zero());
    B128 first_row{};
    for (uint64_t off = 0; off < c; off += step) {
      const uint64_t n = std::min(step, c - off);
      // One row more inside the block: the next-row sum of the step's last
      // row reads it.
      const bool more = off + n < c;
      tower_cells(cipher, unit, num_rows, base + off, n + (more ? 1 : 0), cells.data());
      if (off == 0) first_row = cells[0];
      const uint64_t groups = (n + 7) / 8;
      for (uint64_t g = 0; g < groups; ++g) {
        alignas(16) B128 eight[8] = {};
        std::copy_n(cells.data() + 8 * g, std::min<uint64_t>(8, n - 8 * g), eight);
        cell_bytes8(eight, bytes.data() + g * kPlanes);
        secure_wipe(eight, sizeof eight);
      }
      if (more) {
        const B128 x = cells[n];
        for (size_t b = 0; b < kPlanes; ++b)
          after[b] = static_cast<uint8_t>(((b < 64 ? x.lo >> b : x.hi >> (b - 64)) & 1));
      }
      detail::add_plane_sums(w.low, sums, off / 8, groups, bytes.data(), more ? after : nullptr, kPlanes, a.data(),
                             a2.data());
    }
    const B256 high = w.high[hi];
    const B256 wrap = w.low_last * w.high[(hi - 1) & (r - 1)];
    for (size_t b = 0; b < kPlanes; ++b) {
      acc.value[b] += a[b] * high;
      acc.next[b] += a2[b] * high;
      if (((b < 64 ? first_row.lo >> b : first_row.hi >> (b - 64)) & 1) != 0) acc.next[b] += wrap;
    }
    secure_wipe(&first_row, sizeof first_row);
  }
  secure_wipe(after, sizeof after);
}

}  // namespace

std::vector<B256Pair> bit_plane_evals(const MaskCipher& cipher, uint64_t unit, uint64_t num_rows,
                                      const SplitEqWeights& weights) {
  const uint64_t r = weights.high.size();
  std::vector<B256Pair> out(kPlanes);
  if (weights.low.empty() || r == 0) return out;
  const PointWeights pw(weights);
  const uint64_t tasks_wanted = 4 * current_num_threads();
  const uint64_t s = std::max<uint64_t>(1, (r + tasks_wanted - 1) / tasks_wanted);
  const uint64_t tasks = (r + s - 1) / s;
  const Accumulator total = par::reduce(
      tasks, Accumulator{},
      [&](size_t t) {
        Accumulator acc;
        run_blocks(cipher, unit, num_rows, pw, t * s, std::min(r, (t + 1) * s), acc);
        return acc;
      },
      [](Accumulator x, const Accumulator& y) {
        for (size_t b = 0; b < kPlanes; ++b) {
          x.value[b] += y.value[b];
          x.next[b] += y.next[b];
        }
        return x;
      },
      1);
  for (size_t b = 0; b < kPlanes; ++b) out[b] = {total.value[b], total.next[b]};
  return out;
}

}  // namespace morvat
