/*
 * Computes the alpha-weighted sum of the chiplet's per-bit roots at each evaluation point. The
 * factory turns virtual columns into claim slots and cuts out the matching alphas; create reduces
 * the slots to a sorted list of distinct columns and records where each operand bit and flag sits
 * in it. evaluate gathers those columns into the caller's scratch, picks a sum routine by CPU
 * level and value width, and adds the result to the output.
 */
#include "chiplets/arith/int_arith_kernel.h"

#include <algorithm>
#include <string>

#include "chiplets/arith/int_arith_layout.h"
#include "chiplets/arith/int_arith_sum.h"
#include "chiplets/arith/lane_pair_ops.h"
#include "field/dispatch.h"
#include "platform/internal_fault.h"

namespace morvat {

namespace {

constexpr uint64_t kFirstKernelRoot = 27;
constexpr uint64_t kMaxBits = 64;

}  // namespace

namespace detail::int_arith {
namespace {
using lane::PortableOps;
#include "chiplets/arith/int_arith_body.inc"
}  // namespace

// The body is included inside an unnamed namespace, so this instantiation has internal linkage and
// stays private to this translation unit.
B256Pair sum_portable(size_t n, const uint32_t* positions, const B256Pair* alphas, const B256Pair* values) {
  return int_arith_body<PortableOps>(n, positions, alphas, values);
}

}  // namespace detail::int_arith

IntArithKernel IntArithKernel::create(uint64_t n, std::vector<uint64_t> val_a_slots, std::vector<uint64_t> val_b_slots,
                                      std::vector<uint64_t> val_res_slots, std::vector<uint64_t> carry_slots,
                                      const std::array<uint64_t, 6>& flag_slots, std::vector<B256> alphas,
                                      uint64_t root_start, uint64_t root_end) {
  if (n == 0 || n > kMaxBits) internal_fault("IntArithKernel: bit count " + std::to_string(n) + " outside 1 .. 64");
  // The sum routines receive bare pointers and n alone, so these lengths are the only guard on how
  // far they read.
  for (const std::vector<uint64_t>* list : {&val_a_slots, &val_b_slots, &val_res_slots, &carry_slots})
    if (list->size() != n)
      internal_fault("IntArithKernel: slot list length " + std::to_string(list->size()) + " != n (" +
                     std::to_string(n) + ")");
  if (alphas.size() != 7 * n)
    internal_fault("IntArithKernel: alpha length " + std::to_string(alphas.size()) + " != 7n (" +
                   std::to_string(7 * n) + ")");

  IntArithKernel k;
  k.alpha_cells_ = PairBuffer(alphas.size());
  // Both elements of the pair get the same alpha, so one cell weights both values of a pair.
  for (size_t j = 0; j < alphas.size(); ++j) k.alpha_cells_[j] = {alphas[j], alphas[j]};
  alphas.clear();
  alphas.shrink_to_fit();

  std::vector<uint32_t> columns;
  columns.reserve(static_cast<size_t>(4 * n + 6));
  for (const std::vector<uint64_t>* list : {&val_a_slots, &val_b_slots, &val_res_slots, &carry_slots})
    for (uint64_t s : *list) columns.push_back(static_cast<uint32_t>(s));
  for (uint64_t s : flag_slots) columns.push_back(static_cast<uint32_t>(s));
  // Sorting comes first because unique drops only adjacent duplicates and the search below needs
  // order. For n = 1 with a, b, result, carry in slots 9, 4, 7, 4 and flags in 1, 2, 3, 5, 6, 8,
  // columns_ is 1 .. 9 and the first four positions are 8, 3, 6, 3.
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  k.columns_ = std::move(columns);

  // Every slot looked up was put into columns_ above, so the lower bound is an exact match and
  // needs no check.
  auto position = [&](uint64_t slot) {
    const auto it = std::lower_bound(k.columns_.begin(), k.columns_.end(), static_cast<uint32_t>(slot));
    return static_cast<uint32_t>(it - k.columns_.begin());
  };
  for (const std::vector<uint64_t>* list : {&val_a_slots, &val_b_slots, &val_res_slots, &carry_slots})
    for (uint64_t s : *list) k.positions_.push_back(position(s));
  for (uint64_t s : flag_slots) k.positions_.push_back(position(s));

  // Moved only now, since the loops above still read these lists.
  k.val_a_slots_ = std::move(val_a_slots);
  k.val_b_slots_ = std::move(val_b_slots);
  k.val_res_slots_ = std::move(val_res_slots);
  k.carry_slots_ = std::move(carry_slots);
  k.n_ = n;
  k.flag_slots_ = flag_slots;
  k.root_start_ = root_start;
  k.root_end_ = root_end;
  return k;
}

// The scratch is built on this kernel's columns_, which positions_ index, so one made by another
// kernel does not fit. evaluate keeps its changing state there and in out, leaving the kernel
// itself constant.
std::unique_ptr<InlineScratch> IntArithKernel::make_scratch() const {
  return std::make_unique<KernelScratch>(columns_);
}

void IntArithKernel::evaluate(std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t count,
                              std::span<B256Pair> out, size_t first, InlineScratch& scratch) const {
  KernelScratch& s = scratch_cast<KernelScratch>(scratch, "ki01");
  const size_t end = std::min(count, out.size());
  const bool wide = kernel_level() >= KernelLevel::Avx2;
  const size_t n = static_cast<size_t>(n_);
  for (size_t b = first; b < end; ++b) {
    // Must run before the sum: it fills the values for point b, and its result decides whether the
    // routine that requires zero high halves may be used.
    const bool narrow = detail::lane::bring_kernel_values(s, columns_, pairs, points, b);
    const B256Pair* values = s.values().data();
    const B256Pair* alpha = alpha_cells_.data();
    const B256Pair sum = !wide    ? detail::int_arith::sum_portable(n, positions_.data(), alpha, values)
                         : narrow ? detail::int_arith::sum_avx2_b128(n, positions_.data(), alpha, values).value()
                                  : detail::int_arith::sum_avx2(n, positions_.data(), alpha, values).value();
    // Adds to what out already holds, so the caller must have initialized it.
    out[b] = pair_add(out[b], sum);
  }
}

std::unique_ptr<InlineKernel> int_arith_kernel_factory(uint64_t bit_width, const ColumnHashMap& cells,
                                                       std::span<const B256> alphas,
                                                       std::span<const uint64_t> root_bounds) {
  // Only the column numbers are used, and they depend on the width alone; one row and one
  // operation merely satisfy the argument checks.
  Result<IntArithmeticLayout> made = IntArithmeticLayout::compute(bit_width, 1, 1);
  if (!made.ok()) return nullptr;
  const IntArithmeticLayout& l = *made;
  const uint64_t n = l.bit_width;

  std::vector<uint64_t> a, b, r, k;
  for (uint64_t i = 0; i < n; ++i) {
    const auto sa = cells.get(l.val_a_bits + i), sb = cells.get(l.val_b_bits + i);
    const auto sr = cells.get(l.val_res_bits + i), sk = cells.get(l.carry_bits + i);
    if (!sa || !sb || !sr || !sk) return nullptr;
    a.push_back(*sa);
    b.push_back(*sb);
    r.push_back(*sr);
    k.push_back(*sk);
  }
  std::array<uint64_t, 6> flags{};
  // This order fixes positions 4n .. 4n + 5, so it must agree with the order in which the sum body
  // reads the flags.
  const std::array<uint64_t, 6> flag_columns = {l.is_add, l.is_sub, l.is_and, l.is_xor, l.is_not, l.is_lt};
  for (size_t j = 0; j < 6; ++j) {
    const auto slot = cells.get(flag_columns[j]);
    if (!slot) return nullptr;
    flags[j] = *slot;
  }

  // For n = 32, last is 251: alphas 27 .. 250 are the kernel's 224. root_bounds needs one entry
  // more than alphas, because entry 251 is read as the end of the range.
  const uint64_t last = 7 * n + kFirstKernelRoot;
  if (root_bounds.size() <= last || alphas.size() < last) return nullptr;
  std::vector<B256> kernel_alphas(alphas.begin() + kFirstKernelRoot, alphas.begin() + last);
  return std::make_unique<IntArithKernel>(IntArithKernel::create(n, std::move(a), std::move(b), std::move(r),
                                                                 std::move(k), flags, std::move(kernel_alphas),
                                                                 root_bounds[kFirstKernelRoot], root_bounds[last]));
}

}  // namespace morvat
