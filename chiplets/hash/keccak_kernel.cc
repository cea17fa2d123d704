/*
 * The constructor turns the slots and coefficients into lookup lists once, and evaluate then reads
 * those lists for each group of row pairs. A group passes through fixed steps: cells become lines
 * in t, theta is applied in scratch, each root adds its linear part and one product to three sums,
 * and the selector gates the result at each point. Scratch comes from make_scratch and is
 * overwritten by each evaluation, so calls running at the same time need separate ones. The
 * factory resolves the slots and gives up with null when one is absent.
 */
#include "chiplets/hash/keccak_kernel.h"

#include <algorithm>

#include "chiplets/hash/keccak_chiplet.h"
#include "chiplets/hash/keccak_constants.h"
#include "chiplets/hash/keccak_evaluate.h"
#include "chiplets/hash/keccak_packed_rows.h"
#include "field/dispatch.h"
#include "platform/cpu_features.h"
#include "platform/internal_fault.h"
#include "platform/wiping_vector.h"
#include "sumcheck/column_source.h"

namespace morvat {

namespace {

// A cell along the round variable, per lane: value at t = v + t s.
struct alignas(64) Line {
  B256Pair v;
  B256Pair s;
};
// evaluate hands the same scratch storage to either body as untyped pointers, so this layout must
// keep the size and alignment that the AVX2 body asserts for its own cell type.
static_assert(sizeof(Line) == 128);

// The sum of two lines is again a line, so values and slopes add separately and XOR steps such as
// theta work on whole lines.
inline void line_add(Line& a, const Line& b) {
  a.v.first += b.v.first;
  a.v.second += b.v.second;
  a.s.first += b.s.first;
  a.s.second += b.s.second;
}

// The theta outputs of one group of row pairs, the column parities and the
// round-constant sums: about 250 KB, so per worker, not on the stack. They
// hold values of the witness: wiped on release.
class KeccakScratch final : public InlineScratch {
 public:
  KeccakScratch() : cells(1600), parity(5 * 64), rc(64) {}
  WipingVector<Line> cells;   // [x][y][z] at 320 x + 64 y + z
  WipingVector<Line> parity;  // [x][z] at 64 x + z
  WipingVector<Line> rc;      // [z]
};

// The field has characteristic 2, so the slope y1 - y0 is y0 + y1: the line gives y0 at t = 0 and
// y0 + (y0 + y1) = y1 at t = 1.
inline Line line_of(const ColumnPair& p) {
  return {p.y0, {p.y0.first + p.y1.first, p.y0.second + p.y1.second}};
}

inline const ColumnPair& pair_at(std::span<const ColumnPair> pairs, uint64_t slot) {
  check_index(slot, pairs.size());
  return pairs[slot];
}

}  // namespace

void keccak_evaluate_baseline(const KeccakKernel& k, std::span<const ColumnPair> pairs, std::span<const B256Pair> points,
                              size_t n, std::span<B256Pair> out, size_t first, const KeccakEvalScratch& scratch) {
  Line* cells = static_cast<Line*>(scratch.cells);
  Line* parity = static_cast<Line*>(scratch.parity);
  Line* rc = static_cast<Line*>(scratch.rc);
  for (unsigned i = 0; i < 5 * 64; ++i) parity[i] = Line{};
  // Cell i has column i / 320 and bit i % 64. For i = 1000 that is x = 3 and z = 40, so it goes
  // into parity entry 64 * 3 + 40 = 232.
  for (unsigned i = 0; i < 1600; ++i) {
    cells[i] = line_of(pair_at(pairs, k.current_slots()[i]));
    line_add(parity[64 * (i / 320) + i % 64], cells[i]);
  }
  // The parities must be complete before this loop and are not changed by it, which is why the
  // cells can be updated in place.
  for (unsigned x = 0; x < 5; ++x)
    for (unsigned z = 0; z < 64; ++z) {
      Line d = parity[64 * ((x + 4) % 5) + z];
      line_add(d, parity[64 * ((x + 1) % 5) + (z + 63) % 64]);
      for (unsigned y = 0; y < 5; ++y) line_add(cells[320 * x + 64 * y + z], d);
    }
  // The flags listed for bit z are summed, so a row with a single round flag set gets that round's
  // constant bit, and a row with none gets zero.
  for (unsigned z = 0; z < 64; ++z) {
    Line r{};
    for (uint64_t j = 0; j < k.round_constant_flag_counts()[z]; ++j)
      line_add(r, line_of(pair_at(pairs, k.round_constant_flags()[z][j])));
    rc[z] = r;
  }

  const std::span<const B256Pair> coef = k.coefficient_pairs();
  if (coef.size() < kKeccakNumRoots) internal_fault("KeccakKernel: missing coefficients");
  B256 q0a{}, q1a{}, q2a{}, q0b{}, q1b{}, q2b{};
  for (unsigned X = 0; X < 5; ++X)
    for (unsigned Y = 0; Y < 5; ++Y) {
      const KeccakRootInputs in = keccak_root_inputs(X, Y);
      for (unsigned z = 0; z < 64; ++z) {
        const unsigned l = 320 * X + 64 * Y + z;
        const Line& b0 = cells[in.at(0, z)];
        const Line& b1 = cells[in.at(1, z)];
        const Line& b2 = cells[in.at(2, z)];
        // Chi gives B_0 + (1 + B_1) B_2 = B_0 + B_2 + B_1 B_2. Adding the next-row cell makes the
        // root vanish when the transition holds; all but the product is linear in t and collected
        // here.
        Line lin = line_of(pair_at(pairs, k.next_slots()[l]));
        line_add(lin, b0);
        line_add(lin, b2);
        if (X == 0 && Y == 0) line_add(lin, rc[z]);
        const B256Pair& c = coef[l];
        {
          const B256 u = b1.v.first, us = b1.s.first, w = b2.v.first, ws = b2.s.first;
          const B256 p0 = u * w, p2 = us * ws;
          // The cross term u ws + us w comes from one multiplication, because adding p0 and p2
          // cancels the two outer products. Each lane thus needs three products instead of four.
          const B256 p1 = (u + us) * (w + ws) + p0 + p2;
          q0a += c.first * (lin.v.first + p0);
          q1a += c.first * (lin.s.first + p1);
          q2a += c.first * p2;
        }
        {
          const B256 u = b1.v.second, us = b1.s.second, w = b2.v.second, ws = b2.s.second;
          const B256 p0 = u * w, p2 = us * ws;
          const B256 p1 = (u + us) * (w + ws) + p0 + p2;
          q0b += c.second * (lin.v.second + p0);
          q1b += c.second * (lin.s.second + p1);
          q2b += c.second * p2;
        }
      }
    }
  const Line sel = line_of(pair_at(pairs, k.selector_slot()));
  keccak_gate_points({q0a, q1a, q2a}, {q0b, q1b, q2b}, sel.v, sel.s, points, n, out, first);
}

KeccakKernel::KeccakKernel(const BitSlots& current_slots, const BitSlots& next_slots,
                           const std::array<uint64_t, 24>& round_flag_slots, uint64_t selector_slot,
                           std::span<const B256> coefficients, uint64_t root_start, uint64_t root_end)
    : current_slots_(current_slots),
      next_slots_(next_slots),
      selector_slot_(selector_slot),
      round_flag_slots_(round_flag_slots),
      root_start_(root_start),
      root_end_(root_end) {
  if (coefficients.size() != kKeccakNumRoots) internal_fault("KeccakKernel: 1600 coefficients expected");
  for (unsigned z = 0; z < 64; ++z)
    for (unsigned m = 0; m < kKeccakRounds; ++m) {
      // Only set bits add an entry, so the list of bit 0 starts with the flags of rounds 0, 4 and
      // 5.
      if (!((kKeccakRoundConstants[m] >> z) & 1)) continue;
      uint64_t& n = round_constant_flag_counts_[z];
      // The check precedes the write because each list has room for 15 slots.
      if (n >= kKeccakMaxRoundsPerBit) internal_fault("KeccakKernel: round constant list longer than 15");
      round_constant_flags_[z][n++] = round_flag_slots[m];
    }
  coefficients_.assign(coefficients.begin(), coefficients.end());
  coefficient_pairs_.reserve(coefficients.size());
  for (const B256& c : coefficients) {
    // Both lanes of a group use the same coefficient, stored twice so that it lines up with the
    // lanes of a cell.
    coefficient_pairs_.push_back({c, c});
    coefficient_ops_.push_back({c.c0, kB256K * c.c1, c.c0 + c.c1});
  }
  columns_.reserve(2 * 1600 + 25);
  for (uint64_t s : current_slots) columns_.push_back(static_cast<uint32_t>(s));
  for (uint64_t s : next_slots) columns_.push_back(static_cast<uint32_t>(s));
  for (uint64_t s : round_flag_slots) columns_.push_back(static_cast<uint32_t>(s));
  columns_.push_back(static_cast<uint32_t>(selector_slot));
  // Sorting must come first, since std::unique drops only neighbouring duplicates and a slot may
  // occur in more than one table.
  std::sort(columns_.begin(), columns_.end());
  columns_.erase(std::unique(columns_.begin(), columns_.end()), columns_.end());
}

std::unique_ptr<InlineScratch> KeccakKernel::make_scratch() const { return std::make_unique<KeccakScratch>(); }

// Results are added to out from index first on, so earlier contents are kept and the caller must
// initialise them.
void KeccakKernel::evaluate(std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t n,
                            std::span<B256Pair> out, size_t first, InlineScratch& scratch) const {
  KeccakScratch& sc = scratch_cast<KeccakScratch>(scratch, "kk01");
  if (coefficient_pairs_.size() < kKeccakNumRoots) internal_fault("KeccakKernel: missing coefficients");
  // A selector zero along both pairs' lines (the table's padding) gates every
  // point to zero: nothing to add.
  const ColumnPair& sel = pair_at(pairs, selector_slot_);
  if (sel.y0.first.is_zero() && sel.y0.second.is_zero() && sel.y1.first.is_zero() && sel.y1.second.is_zero()) return;
  const KeccakEvalScratch cells{sc.cells.data(), sc.parity.data(), sc.rc.data()};
  // The field's level and the CPU check must both allow the AVX2 body; otherwise the baseline
  // runs, with the same values.
  if (kernel_level() >= KernelLevel::Avx2 && cpu_features().has_avx2_kernels())
    keccak_evaluate_avx2(*this, pairs, points, n, out, first, cells);
  else
    keccak_evaluate_baseline(*this, pairs, points, n, out, first, cells);
}

bool KeccakKernel::supports_packed(uint64_t bound, const ColumnSource* sources, size_t source_count) const {
  return keccak_packed_supported(*this, bound, {sources, source_count});
}

void KeccakKernel::evaluate_packed(const PackedRoundArgs& args) const { keccak_evaluate_packed(*this, args); }

std::unique_ptr<KeccakKernel> keccak_kernel_factory(const ColumnHashMap& cells, std::span<const B256> coefficients,
                                                    std::span<const uint64_t> root_bounds) {
  if (cells.empty()) return nullptr;
  KeccakKernel::BitSlots current{}, next{};
  for (unsigned x = 0; x < 5; ++x)
    for (unsigned y = 0; y < 5; ++y)
      for (unsigned z = 0; z < 64; ++z) {
        const uint64_t col = keccak_bit_column(x, y, z);
        const auto c = cells.get(col), nx = cells.get_next(col);
        // A bit needs both its current and its next slot, as its root reads the two rows together.
        if (!c || !nx) return nullptr;
        current[keccak_root_index(x, y, z)] = *c;
        next[keccak_root_index(x, y, z)] = *nx;
      }
  std::array<uint64_t, 24> flags{};
  for (unsigned m = 0; m < kKeccakRounds; ++m) {
    const auto f = cells.get(kKeccakRoundFlagColumn + m);
    if (!f) return nullptr;
    flags[m] = *f;
  }
  const auto sel = cells.get(kKeccakRoundActiveColumn);
  if (!sel) return nullptr;
  if (coefficients.size() < kKeccakNumRoots || root_bounds.size() < kKeccakNumRoots + 1) return nullptr;
  // A longer coefficient span is cut to its first 1,600, because the constructor faults on any
  // other size.
  return std::make_unique<KeccakKernel>(current, next, flags, *sel, coefficients.first(kKeccakNumRoots), root_bounds[0],
                                        root_bounds[kKeccakNumRoots]);
}

}  // namespace morvat
