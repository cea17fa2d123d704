/*
 * Computes the alpha-weighted sum of the chiplet's roots straight from column values, at each
 * interpolation point of a batch of column pairs. create() finds the claim slot of every cell the
 * roots read, then replaces each slot by its position in a sorted list of distinct slots.
 * evaluate() gathers just those columns into the scratch, point by point, and passes them to the
 * root sum that suits the kernel level and the width of the values. Positions are thus meaningful
 * only together with columns_.
 */
#include "chiplets/arith/modexp_kernel.h"

#include <algorithm>
#include <string>

#include "chiplets/arith/lane_pair_ops.h"
#include "chiplets/arith/modexp_root_sum.h"
#include "field/dispatch.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat {

namespace {

size_t check_position(uint32_t p, size_t n) {
  check_index(p, n);
  return p;
}

// Claim-slot lookups, all or nothing. Slots are narrowed to u32 here and
// become positions once `columns` is known.
class Locator {
 public:
  explicit Locator(const ColumnHashMap& cells) : cells_(cells) {}
  bool ok() const { return ok_; }

  PositionList run(ColRange r, bool next_row = false) {
    PositionList out;
    out.reserve(static_cast<size_t>(r.len));
    // Stops at the first missing cell, so the list may come back short. Callers must check ok()
    // before using anything the locator returned.
    for (uint64_t i = 0; i < r.len && ok_; ++i) out.push_back(single(r.at(i), next_row));
    return out;
  }
  void append(PositionList& list, ColRange r) {
    const PositionList more = run(r);
    list.insert(list.end(), more.begin(), more.end());
  }
  uint32_t single(uint64_t column, bool next_row = false) {
    // Once a lookup has failed every later one returns 0 without searching. That 0 looks like a
    // real slot, which is why create() tests ok() before it uses the lists.
    if (!ok_) return 0;
    const std::optional<uint64_t> slot = cells_.find({column, next_row});
    if (!slot) {
      ok_ = false;
      return 0;
    }
    return static_cast<uint32_t>(*slot);
  }

 private:
  const ColumnHashMap& cells_;
  bool ok_ = true;
};

// Calls f on every list and every single field of the kernel and its sides.
template <class List, class Single>
void visit_positions(ModexpKernel& k, List&& list, Single&& single) {
  // create() goes through this visitor twice, first to collect slots and then to turn them into
  // positions. A new list or field must be added here, or it would keep its slot number and read
  // the wrong value.
  for (auto* group : {&k.carry_exp, &k.carry_bits, &k.carry_shift})
    for (PositionList& l : *group) list(l);
  for (PositionList& l : k.digit_exp) list(l);
  for (PositionList& l : k.digit_bits) list(l);
  for (PositionList& l : k.limbs) list(l);
  for (PositionList& l : k.limbs_next) list(l);
  for (ModexpKernelSide& s : k.sides) {
    for (PositionList* l : {&s.word_bits, &s.limb_bits, &s.word_exp, &s.word_sq, &s.prod, &s.tops, &s.colsum,
                            &s.colsum_next, &s.colsum_high, &s.colsum_high_next})
      list(*l);
    for (uint32_t* p : {&s.carry_in_lo, &s.carry_in_hi, &s.carry_mid_lo, &s.carry_out_lo, &s.carry_mid_hi,
                        &s.carry_out_hi, &s.carry_in_lo_next, &s.carry_in_hi_next})
      single(*p);
  }
  for (PositionList& l : k.sel_exp) list(l);
  for (PositionList& l : k.sel_bits) list(l);
  list(k.carry_hi_top);
  list(k.phase);
  list(k.sel_limbs);
  for (uint32_t* p : {&k.gap_carry_in, &k.gap_carry_mid, &k.gap_carry_in_next, &k.block_end, &k.block_link,
                      &k.init_row, &k.mul_switch, &k.acc_word})
    single(*p);
}

// x + 1 for x in the polynomial basis, lifted into both lanes.
B256Pair plus_one_pair(B128 poly) {
  const B256 v = B256::from_b128(poly + B128::one());
  return {v, v};
}

}  // namespace

std::optional<ModexpKernel> ModexpKernel::create(const ModexpChiplet& chiplet, const ColumnHashMap& cells,
                                                 std::span<const B256> alphas,
                                                 std::span<const uint64_t> root_positions) {
  // One more root position than there are roots is required, because the entry after the last root
  // is read as root_end.
  if (alphas.size() != kModexpRoots || root_positions.size() <= kModexpRoots) return std::nullopt;
  const ModexpLayout& l = chiplet.layout;
  Locator at(cells);
  ModexpKernel k;

  for (size_t side = 0; side < 2; ++side) {
    ModexpKernelSide& s = k.sides[side];
    s.prod = at.run(l.prod[side]);
    // 1,024 product columns over 64 limbs give c = 16, so tops takes columns 15, 31, 47 and so on,
    // each on the next row.
    const uint64_t c = l.prod[side].len / kModexpLimbs;
    const Packed& y = l.multiplier(side);
    for (uint64_t j = 0; j < kModexpLimbs; ++j) {
      at.append(s.limb_bits, y.bits(j));
      s.tops.push_back(at.single(l.prod[side].at(c * (j + 1) - 1), true));
    }
    s.word_bits = at.run(l.word_bits[side]);
    s.word_exp = at.run(l.word_exp[side]);
    s.word_sq = at.run(l.word_sq[side]);
    s.colsum = at.run(l.colsum[side]);
    s.colsum_next = at.run(l.colsum[side], true);
    s.colsum_high = at.run(l.colsum_high[side]);
    s.colsum_high_next = at.run(l.colsum_high[side], true);
    s.carry_in_lo = at.single(l.carry_in_lo[side]);
    s.carry_in_hi = at.single(l.carry_in_hi[side]);
    s.carry_mid_lo = at.single(l.carry_mid_lo[side]);
    s.carry_out_lo = at.single(l.carry_out_lo[side]);
    s.carry_mid_hi = at.single(l.carry_mid_hi[side]);
    s.carry_out_hi = at.single(l.carry_out_hi[side]);
    s.carry_in_lo_next = at.single(l.carry_in_lo[side], true);
    s.carry_in_hi_next = at.single(l.carry_in_hi[side], true);
    s.side = side;
    // Places of this side's four carries among the eight: side 0 gets 0, 1, 4, 5 and side 1 gets
    // 2, 3, 6, 7.
    s.carry_index = {2 * side, 2 * side + 1, 4 + 2 * side, 5 + 2 * side};
  }
  const ColRange hi = l.carry_hi_bits;
  for (uint64_t c = 0; c < 8; ++c) {
    k.carry_bits[c] = at.run(l.carry_lo.bits(c));
    // Carry c takes 6 high bits from 6c on after its 64 low ones; carry 3 takes bits 18 .. 23. The
    // clamps turn a shorter bit range into a short or empty run instead of reading past its end.
    const uint64_t first = std::min(6 * c, hi.len), end = std::min(6 * c + 6, hi.len);
    at.append(k.carry_bits[c], {hi.start + first, end - first});
  }
  // The 16 bits above the 48 used by carries, which the circuit forces to zero.
  if (hi.len > 48) k.carry_hi_top = at.run({hi.start + 48, hi.len - 48});
  k.gap_carry_in = at.single(l.gap_carry_in);
  k.gap_carry_mid = at.single(l.gap_carry_mid);
  k.gap_carry_in_next = at.single(l.gap_carry_in, true);
  for (size_t g = 0; g < 6; ++g) k.limbs[g] = at.run(l.limbs[g]);
  for (size_t g = 0; g < 6; ++g) k.limbs_next[g] = at.run(l.limbs[g], true);
  k.block_end = at.single(l.block_end);
  k.block_link = at.single(l.block_link);
  k.init_row = at.single(l.init_row);
  k.mul_switch = at.single(l.mul_switch);
  k.phase = at.run(l.phase);
  k.acc_word = at.single(l.acc_word);
  k.sel_limbs = at.run(l.sel_limbs);
  for (size_t c = 0; c < 8; ++c) k.carry_exp[c] = at.run(l.carry_exp[c]);
  for (size_t c = 0; c < 8; ++c) k.carry_shift[c] = at.run(l.carry_shift[c]);
  for (size_t d = 0; d < 4; ++d) k.digit_exp[d] = at.run(l.digit_exp[d]);
  for (size_t d = 0; d < 4; ++d) k.digit_bits[d] = at.run(l.digits.bits(d));
  for (size_t t = 0; t < 6; ++t) k.sel_exp[t] = at.run(l.sel_exp[t]);
  for (size_t t = 0; t < 6; ++t) k.sel_bits[t] = at.run(l.sel_limbs_bits.bits(t));
  if (!at.ok()) return std::nullopt;

  using namespace modexp_const;
  k.constants = PairBuffer(kCount);
  k.constants[kOne] = {B256::one(), B256::one()};
  // Each entry is a power plus one, not the power itself. The kernel computes in the polynomial
  // basis: the powers already are in it, while the generator and the 2^32 element below are
  // converted from the tower basis.
  for (size_t i = 0; i < 128; ++i) k.constants[kPowers + i] = plus_one_pair(chiplet.powers[i]);
  k.constants[kGen1] = plus_one_pair(tower_to_poly(chiplet.generator));
  k.constants[kP32One] = plus_one_pair(chiplet.powers[32]);
  const B256 t32 = B256::from_b128(TOWER_TO_POLY[32]);
  k.constants[kT32] = {t32, t32};

  k.alpha_pairs = PairBuffer(kModexpRoots);
  // Both lanes are weighed by the same alpha.
  for (size_t r = 0; r < kModexpRoots; ++r) k.alpha_pairs[r] = {alphas[r], alphas[r]};
  k.root_start = root_positions[0];
  k.root_end = root_positions[kModexpRoots];

  std::vector<uint32_t> columns;
  visit_positions(
      k, [&](const PositionList& l) { columns.insert(columns.end(), l.begin(), l.end()); },
      [&](uint32_t slot) { columns.push_back(slot); });
  // Ascending order is needed twice: by the binary search below, and by the AVX2 gather, which
  // checks only the last column against the number of pairs. Removing duplicates means a cell used
  // by several lists is gathered once.
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  auto position = [&](uint32_t& slot) {
    const auto it = std::lower_bound(columns.begin(), columns.end(), slot);
    if (it == columns.end() || *it != slot) internal_fault("no entry found for key");
    // With slots 9, 4, 9, 7 the column list is 4, 7, 9, and both uses of 9 become position 2.
    slot = static_cast<uint32_t>(it - columns.begin());
  };
  visit_positions(
      k, [&](PositionList& l) { std::for_each(l.begin(), l.end(), position); }, position);
  k.columns_ = std::move(columns);
  return k;
}

std::unique_ptr<InlineScratch> ModexpKernel::make_scratch() const { return std::make_unique<KernelScratch>(columns_); }

B256Pair ModexpKernel::digit_exp_last(std::span<const B256Pair> values, size_t d) const {
  const PositionList& l = digit_exp.at(d);
  // back() on an empty list is undefined, so this is checked before the position is.
  if (l.empty()) internal_fault("index out of range: an empty digit chain");
  return values[check_position(l.back(), values.size())];
}

B256Pair ModexpKernel::carry_shift_last(std::span<const B256Pair> values, size_t c) const {
  const PositionList& l = carry_shift.at(c);
  if (l.empty()) internal_fault("index out of range: an empty shift chain");
  return values[check_position(l.back(), values.size())];
}

B256Pair ModexpKernel::sel_exp_last_or_one(std::span<const B256Pair> values, const ModexpKernelSide& side,
                                           size_t t) const {
  // Side 0 is the plain product acc * mul with nothing added, so it gets one, the neutral factor.
  // Side 1 reads the end of the selected limb's chain.
  if (side.side == 0) return one_pair();
  const PositionList& l = sel_exp.at(t);
  if (l.empty()) internal_fault("index out of range: an empty selected-limb chain");
  return values[check_position(l.back(), values.size())];
}

void ModexpKernel::evaluate(std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t count,
                            std::span<B256Pair> out, size_t first, InlineScratch& scratch) const {
  KernelScratch& s = scratch_cast<KernelScratch>(scratch, "kx01");
  const size_t end = std::min(count, out.size());
  const bool wide = kernel_level() >= KernelLevel::Avx2;
  // Points must go upward: point 2 stores the slopes and each later point steps on from the values
  // of the one before. A call that starts above 2 continues from what the scratch already holds.
  for (size_t b = first; b < end; ++b) {
    const bool narrow = detail::lane::bring_kernel_values(s, columns_, pairs, points, b);
    const B256Pair* values = s.values().data();
    // The B128 sum is valid only when every gathered value has a zero high half, so narrow is
    // decided afresh at each point. Below the AVX2 level the flag is ignored.
    const B256Pair sum = !wide    ? detail::modexp::root_sum_portable(*this, values)
                         : narrow ? detail::modexp::root_sum_avx2_b128(*this, values).value()
                                  : detail::modexp::root_sum_avx2(*this, values).value();
    // Added to what out already holds, so the caller can sum over many row pairs and must clear
    // out before the first.
    out[b] = pair_add(out[b], sum);
  }
}

std::unique_ptr<InlineKernel> modexp_kernel_factory(const ColumnHashMap& cells, std::span<const B256> alphas,
                                                    std::span<const uint64_t> root_positions) {
  // Builds a whole chiplet, generator search included, on each call, to get its layout and
  // constants. Failure there or a missing cell gives a null kernel.
  Result<ModexpChiplet> chiplet = ModexpChiplet::create();
  if (!chiplet.ok()) return nullptr;
  std::optional<ModexpKernel> kernel = ModexpKernel::create(*chiplet, cells, alphas, root_positions);
  if (!kernel) return nullptr;
  return std::make_unique<ModexpKernel>(std::move(*kernel));
}

}  // namespace morvat
