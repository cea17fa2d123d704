/*
 * Turns a ring chiplet's column layout into a kernel that addresses claim slots. A factory builds
 * the chiplet, and create looks up its cells through a Locator, which gathers bit lists while
 * create gathers value slots. The lengths of those lists then give the root offsets, whose last
 * entry is the root total that the factory compares with the alphas before finish_tail prepares
 * the weights, alphas and column list. A chiplet that does not build, a missing cell or a
 * mismatched count yields null. Slots are found by position later, so the order in which create
 * appends them matters.
 */
#include "chiplets/ring/ring_kernels.h"

#include <algorithm>
#include <optional>

#include "chiplets/ring/internal/ring_scratch.h"
#include "field/tower_basis.h"
#include "program/chiplet_columns.h"
#include "sumcheck/column_source.h"

namespace morvat {

namespace {

using ring::ProductLayout;
using ring::ReductionGroup;

// The locate steps of a construction, in order; the first missing cell ends
// them (found() turns false and stays false).
class Locator {
 public:
  explicit Locator(const ColumnHashMap& cells) : columns_(cells) {}

  // Returns the index of the located list within what take_lists hands over, not a claim slot.
  // After a failure the 0 is only a filler, so callers must test found() before using any index.
  uint64_t range(uint64_t first, uint64_t count) {
    if (!ok_) return 0;
    const std::optional<uint64_t> g = columns_.locate(first, count);
    ok_ = g.has_value();
    return g.value_or(0);
  }
  ProductLayout layout(const MulModRanges& r) {
    if (!ok_) return {};
    const auto l = locate_layout(columns_, r);
    ok_ = l.has_value();
    return l.value_or(ProductLayout{});
  }
  ReductionGroup limbs(const LimbGroupStarts& starts, const LimbGroupLengths& lengths) {
    if (!ok_) return {};
    const auto g = locate_limb_group(columns_, starts, lengths);
    ok_ = g.has_value();
    return g.value_or(ReductionGroup{});
  }
  void current(std::vector<uint64_t>& into, uint64_t column) { push(into, columns_.cells().get(column)); }
  void next(std::vector<uint64_t>& into, uint64_t column) { push(into, columns_.cells().get_next(column)); }

  bool found() const { return ok_; }
  // Call it after the last locate step, since the indices already handed out refer to these lists.
  std::vector<std::vector<uint64_t>> take_lists() { return columns_.groups(); }

 private:
  // Appends even when the cell is missing, so the vector keeps its length; found() then tells
  // create to discard the kernel.
  void push(std::vector<uint64_t>& into, std::optional<uint64_t> slot) {
    if (!slot) ok_ = false;
    into.push_back(slot.value_or(0));
  }

  TraceColumns columns_;
  bool ok_ = true;
};

const ColumnSource* source_at(const ColumnSource* sources, size_t count, uint64_t slot) {
  check_index(slot, count);
  return sources + slot;
}

bool packed_b32(const ColumnSource& s) {
  const auto* p = s.get_if<ColumnSource::PackedBit>();
  return p != nullptr && p->column.type == ColumnType::B32;
}

// Accepts a bit source only with exactly one challenge pending and no next-row shift, the state
// that matches bound 1.
bool folded_b32_once(const ColumnSource& s) {
  const auto* p = s.get_if<ColumnSource::PackedBitFolded>();
  return p != nullptr && p->column.type == ColumnType::B32 && p->next == 0 && p->pending == 1;
}

// Next-row cells must be B32; a bit column is accepted on the current row only.
bool value_cell(const ColumnSource& s) {
  if (const auto* c = s.get_if<ColumnSource::Column>())
    return c->data.type == ColumnType::Bit || c->data.type == ColumnType::B32;
  if (const auto* c = s.get_if<ColumnSource::ColumnNext>()) return c->data.type == ColumnType::B32;
  return false;
}

bool bit_column(const ColumnSource& s) {
  const auto* c = s.get_if<ColumnSource::Column>();
  return c != nullptr && c->data.type == ColumnType::Bit;
}

// The packed-path checks shared by both kernels, first failure stopping.
bool packed_sources_fit(const RingKernelBase& k, uint64_t bound, const ColumnSource* sources, size_t count) {
  // Bounds 0 and 1 are the two rounds with a packed path; later rounds use evaluate.
  if (bound > 1) return false;
  for (const auto& list : k.slot_lists)
    for (uint64_t slot : list) {
      const ColumnSource& s = *source_at(sources, count, slot);
      if (bound == 0 ? !packed_b32(s) : !folded_b32_once(s)) return false;
    }
  for (uint64_t slot : k.value_slots) {
    const ColumnSource& s = *source_at(sources, count, slot);
    // In round 0 values still come from trace columns; in round 1 each must be an owned
    // extension-field column.
    if (bound == 0 ? !value_cell(s) : s.kind() != ColumnSource::Kind::ExtOwned) return false;
  }
  return true;
}

// For example, 70 bits in 3 expanded columns leave 96 - 70 = 26. The subtraction is unsigned, so
// total_bits must not exceed 32 * expanded.
uint64_t zero_bits(uint64_t total_bits, uint64_t expanded) { return 32 * expanded - total_bits; }

// The roots of one modular product: len(pp0) + len(remainder) + c + 2
// (the carries' lengths + len(add carry)) + 1, c twice the constant
// multiplication's carries (its result's length without carry lists).
uint64_t product_root_count(std::span<const std::vector<uint64_t>> slot_lists, const ProductLayout& l) {
  namespace w = mul_mod_word;
  auto len = [&](uint64_t i) {
    check_index(i, slot_lists.size());
    return slot_lists[i].size();
  };
  // With pp0, remainder and constant-multiplication result of 12 bits each, no
  // constant-multiplication carry lists, 18 carries and 11 add carries, the count is 12 + 12 + 12
  // + 2 * (18 + 11) + 1 = 95.
  uint64_t carries = 0, mc_carries = 0;
  for (uint64_t i = l[w::kCarriesFirst]; i < l[w::kCarriesEnd]; ++i) carries += len(i);
  for (uint64_t i = l[w::kMcCarriesFirst]; i < l[w::kMcCarriesEnd]; ++i) mc_carries += len(i);
  const uint64_t c = l[w::kMcCarriesFirst] != l[w::kMcCarriesEnd] ? 2 * mc_carries : len(l[w::kMcResult]);
  return len(l[w::kPp0]) + len(l[w::kRemainder]) + c + 2 * (carries + len(l[w::kAddCarry])) + 1;
}

}  // namespace

std::unique_ptr<InlineScratch> RingKernelBase::make_scratch() const {
  return std::make_unique<ring::RingScratch>(*this);
}

// Reads coef_bits, slot_lists and value_slots, so create must have filled them first. It leaves
// linear_terms alone; the NTT factory fills those itself.
bool RingKernelBase::finish_tail(std::span<const B256> kernel_alphas, uint64_t start, uint64_t end) {
  bit_weights.clear();
  bit_weight_pairs.clear();
  for (uint64_t j = 0; j < coef_bits; ++j) {
    // Weight j is the image of tower basis element j, so the sum of bit j times weight j yields
    // the coefficient as a field element.
    const B256 w = B256::from_b128(TOWER_TO_POLY[static_cast<size_t>(j)]);
    bit_weights.push_back(w);
    bit_weight_pairs.emplace_back(w, w);
  }
  alphas.assign(kernel_alphas.begin(), kernel_alphas.end());
  alpha_pairs.clear();
  alpha_products.clear();
  for (const B256& a : alphas) {
    alpha_pairs.emplace_back(a, a);
    // Multiplying a1 by K here, once per alpha, saves that product at every root evaluation.
    alpha_products.push_back({a.c0, kB256K * a.c1, a.c0 + a.c1});
  }

  std::vector<uint64_t> all;
  for (const auto& list : slot_lists) all.insert(all.end(), list.begin(), list.end());
  all.insert(all.end(), value_slots.begin(), value_slots.end());
  // Must come before the assignment to columns_, which narrows to 32 bits and would silently map a
  // large slot to another one.
  for (uint64_t s : all)
    if (s > UINT32_MAX) return false;
  columns_.assign(all.begin(), all.end());
  // Slots shared by several lists are interpolated once. For slots 7, 3, 7 the columns become {3,
  // 7} and the positions 1, 0, 1.
  std::sort(columns_.begin(), columns_.end());
  columns_.erase(std::unique(columns_.begin(), columns_.end()), columns_.end());
  // The search needs columns_ sorted, and it finds an exact match because every slot passed in was
  // put there above.
  auto position = [&](uint64_t slot) {
    return static_cast<uint32_t>(std::lower_bound(columns_.begin(), columns_.end(), static_cast<uint32_t>(slot)) -
                                 columns_.begin());
  };
  list_positions_.clear();
  for (const auto& list : slot_lists) {
    std::vector<uint32_t> p;
    for (uint64_t s : list) p.push_back(position(s));
    list_positions_.push_back(std::move(p));
  }
  value_positions_.clear();
  for (uint64_t s : value_slots) value_positions_.push_back(position(s));
  root_start = start;
  root_end = end;
  return true;
}

std::unique_ptr<PolyArithKernel> PolyArithKernel::create(const PolyArithChiplet& chiplet, uint32_t q,
                                                         const ColumnHashMap& cells) {
  const PolyArithLayout& l = chiplet.layout;
  const uint64_t w = l.coef_bits, k = l.outputs;
  auto kernel = std::make_unique<PolyArithKernel>();
  PolyArithKernel& h = *kernel;
  Locator loc(cells);
  h.in_a0 = loc.range(l.in_a0, w);
  h.in_a1 = loc.range(l.in_a1, w);
  h.in_b0 = loc.range(l.in_b0, w);
  h.in_b1 = loc.range(l.in_b1, w);
  h.in_acc0 = loc.range(l.in_acc0, w);
  h.in_acc1 = loc.range(l.in_acc1, w);
  h.in_gamma = loc.range(l.in_gamma, w);
  for (size_t i = 0; i < 5; ++i) h.product_layouts[i] = loc.layout(l.products[i]);
  h.mid0 = loc.range(l.sums[0].result, w);
  h.out0 = loc.range(l.sums[1].result, w);
  h.mid1 = loc.range(l.sums[2].result, w);
  h.out1 = loc.range(l.sums[3].result, w);
  for (size_t i = 0; i < 4; ++i) h.reduce_groups[i] = loc.limbs(l.sums[i].limb(), l.limb_widths);
  h.zero_list = loc.range(l.total_bits, zero_bits(l.total_bits, l.expanded_columns));

  // The order fixes each value's index: 0 to 12 for the current cells below, 13 and 14 for the
  // next-row b cells, then the registers from 15. With k = 2, reg0 is 15 and 16, reg1 17 and 18,
  // their next-row cells 19 to 22, the write flags 23 and 24 and the read flags 25 and 26.
  std::vector<uint64_t>& v = h.value_slots;
  for (uint64_t c : {l.col_a0, l.col_a1, l.col_b0, l.col_b1, l.col_acc0_in, l.col_acc1_in, l.col_gamma,
                     l.col_acc0_out, l.col_acc1_out, l.sel_seed, l.sel_hold_b, l.sel_step, l.sel_active})
    loc.current(v, c);
  loc.next(v, l.col_b0);
  loc.next(v, l.col_b1);
  for (uint64_t o = 0; o < k; ++o) loc.current(v, l.reg0.at(o));
  for (uint64_t o = 0; o < k; ++o) loc.current(v, l.reg1.at(o));
  for (uint64_t o = 0; o < k; ++o) loc.next(v, l.reg0.at(o));
  for (uint64_t o = 0; o < k; ++o) loc.next(v, l.reg1.at(o));
  for (uint64_t o = 0; o < k; ++o) loc.current(v, l.reg_write.at(o));
  for (uint64_t o = 0; o < k; ++o) loc.current(v, l.reg_read.at(o));
  if (!loc.found()) return nullptr;

  // The lists must be in place before the root offsets are computed, which depend on their
  // lengths.
  h.slot_lists = loc.take_lists();
  h.q_digits = const_digits(q);
  h.q = q;
  h.output_count = k;
  h.coef_bits = w;
  // Pack g of the scratch is the value of list pack_groups[g], so reordering these entries changes
  // which value each pack index denotes.
  h.pack_groups = {h.in_a0, h.in_a1, h.in_b0, h.in_b1, h.in_acc0, h.in_acc1, h.in_gamma, h.out0, h.out1};
  h.root_offsets = poly_arith_root_offsets(h, zero_bits(l.total_bits, l.expanded_columns));
  return kernel;
}

std::unique_ptr<NttKernel> NttKernel::create(const NttChiplet& chiplet, uint32_t q, const ColumnHashMap& cells) {
  const NttLayout& l = chiplet.layout;
  const uint64_t w = l.coef_bits, k = l.outputs;
  auto kernel = std::make_unique<NttKernel>();
  NttKernel& h = *kernel;
  Locator loc(cells);
  h.v_a = loc.range(l.v_a, w);
  h.v_b = loc.range(l.v_b, w);
  h.v_x = loc.range(l.v_x, w);
  h.v_y = loc.range(l.v_y, w);
  h.v_addend = loc.range(l.v_addend, w);
  h.v_sum = loc.range(l.v_sum, w);
  h.v_diff = loc.range(l.v_diff, w);
  h.reduce_groups[0] = loc.limbs(l.limb_sum, l.limb_widths);
  h.reduce_groups[1] = loc.limbs(l.limb_diff, l.limb_widths);
  h.diff_range_borrow = loc.range(l.diff_range_borrow, w - 1);
  h.product_layout = loc.layout(l.product);
  h.zero_list = loc.range(l.total_bits, zero_bits(l.total_bits, l.expanded_columns));

  std::vector<uint64_t>& v = h.value_slots;
  // Five current cells and the next-row b come first, which puts sel_inverse at index 6, the value
  // of kSelectorSlot. Inserting a cell before it requires changing that constant.
  for (uint64_t c : {l.col_a, l.col_b, l.col_out1, l.col_out2, l.col_twiddle}) loc.current(v, c);
  loc.next(v, l.col_b);
  for (uint64_t c : {l.sel_inverse, l.sel_mac, l.sel_diff, l.sel_scale, l.sel_hold_b}) loc.current(v, c);
  // Without registers the step selector is not looked up either, and value_slots ends at 11
  // entries; with k registers it has 12 + 4k.
  if (k > 0) {
    loc.current(v, l.sel_step);
    for (uint64_t o = 0; o < k; ++o) loc.current(v, l.reg.at(o));
    for (uint64_t o = 0; o < k; ++o) loc.next(v, l.reg.at(o));
    for (uint64_t o = 0; o < k; ++o) loc.current(v, l.reg_write.at(o));
    for (uint64_t o = 0; o < k; ++o) loc.current(v, l.reg_read.at(o));
  }
  if (!loc.found()) return nullptr;

  h.slot_lists = loc.take_lists();
  h.q_digits = const_digits(q);
  h.q = q;
  h.output_count = k;
  h.coef_bits = w;
  // The multiplication remainder is packed from the product's own list, so it needs no range
  // lookup.
  h.pack_groups = {h.v_a, h.v_b, h.v_x, h.v_sum, h.v_diff, h.product_layout[mul_mod_word::kRemainder]};
  h.root_offsets = ntt_root_offsets(h, zero_bits(l.total_bits, l.expanded_columns));
  return kernel;
}

// The first two entries are block lengths, one modular product and one modular addition; the rest
// are positions. Five products and four additions come first, so s = 5p + 4a, and the zero bits
// start 17 + 4k roots later, at s + 25 for k = 2. The length of product 0 stands for all five.
std::array<uint64_t, 10> poly_arith_root_offsets(const PolyArithKernel& k, uint64_t zero_roots) {
  const uint64_t p = product_root_count(k.slot_lists, k.product_layouts[0]);
  const uint64_t a = 4 * k.coef_bits + 1, kk = k.output_count;
  const uint64_t s = 5 * p + 4 * a, z = s + 17 + 4 * kk;
  return {p, a, 5 * p, s, s + 9, s + 11, s + 13, s + 13 + 2 * kk, z, z + zero_roots};
}

// With w = 12 the first entries are 49, 98 and 110, and the product's p roots follow, giving b =
// 110 + p. Two roots per bit occupy b to b + 23, and the zero bits start at f = b + 31 + k. The
// last entry is the total.
std::array<uint64_t, 7> ntt_root_offsets(const NttKernel& k, uint64_t zero_roots) {
  const uint64_t w = k.coef_bits;
  const uint64_t p = product_root_count(k.slot_lists, k.product_layout);
  const uint64_t b = 9 * w + 2 + p, f = b + 2 * w + 7 + k.output_count;
  return {4 * w + 1, 8 * w + 2, 9 * w + 2, b, b + 2 * w, f, f + zero_roots};
}

bool PolyArithKernel::supports_packed(uint64_t bound, const ColumnSource* sources, size_t count) const {
  return packed_sources_fit(*this, bound, sources, count);
}

bool NttKernel::supports_packed(uint64_t bound, const ColumnSource* sources, size_t count) const {
  if (!packed_sources_fit(*this, bound, sources, count)) return false;
  // The shared check also admits a B32 selector, but in round 0 this one must be a bit column.
  return bound != 0 || bit_column(*source_at(sources, count, value_slots.at(kSelectorSlot)));
}

std::unique_ptr<InlineKernel> poly_arith_kernel_factory(uint64_t outputs, bool copy, const ColumnHashMap& cells,
                                                        std::span<const B256> alphas,
                                                        std::span<const uint64_t> root_bounds) {
  const std::optional<PolyArithChiplet> chiplet = PolyArithChiplet::create(outputs, copy);
  if (!chiplet) return nullptr;
  std::unique_ptr<PolyArithKernel> k = PolyArithKernel::create(*chiplet, kMlKemQ, cells);
  if (!k) return nullptr;
  const uint64_t total = k->root_offsets[9];
  // One alpha per root is required, and root_bounds needs total + 1 entries because
  // root_bounds[total] is read as the end of the range.
  if (alphas.size() != total || root_bounds.size() <= total) return nullptr;
  if (!k->finish_tail(alphas, root_bounds[0], root_bounds[total])) return nullptr;
  return k;
}

std::unique_ptr<InlineKernel> ntt_kernel_factory(const NttParams& params, const ColumnHashMap& cells,
                                                 std::span<const B256> alphas, std::span<const uint64_t> root_bounds) {
  const std::optional<NttChiplet> chiplet = NttChiplet::create(params, params.mac_outputs);
  if (!chiplet) return nullptr;
  std::unique_ptr<NttKernel> k = NttKernel::create(*chiplet, params.q(), cells);
  if (!k) return nullptr;
  const uint64_t total = k->root_offsets[6];
  // This check also protects the loop below, which reads alphas up to index b + 2w - 1, below
  // total.
  if (alphas.size() != total || root_bounds.size() <= total) return nullptr;
  const uint64_t b = k->root_offsets[3];
  const auto& vb = k->slot_lists.at(k->v_b);
  const auto& rem = k->slot_lists.at(k->product_layout[mul_mod_word::kRemainder]);
  const auto& diff = k->slot_lists.at(k->v_diff);
  for (uint64_t j = 0; j < k->coef_bits; ++j) {
    // Bit j has two roots, one pairing vb with the remainder and one pairing vb with the
    // difference. Their weighted sum a0 (vb + rem) + a1 (vb + diff) regroups to vb (a0 + a1) + rem
    // a0 + diff a1, so three products per bit cover both.
    const B256& a0 = alphas[b + 2 * j];
    const B256& a1 = alphas[b + 2 * j + 1];
    k->linear_terms.push_back({vb.at(j), a0 + a1});
    k->linear_terms.push_back({rem.at(j), a0});
    k->linear_terms.push_back({diff.at(j), a1});
  }
  if (!k->finish_tail(alphas, root_bounds[0], root_bounds[total])) return nullptr;
  return k;
}

}  // namespace morvat
