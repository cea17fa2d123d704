#include "chiplets/arith/int_arith_kernel.h"

#include <algorithm>
#include <string>

#include "chiplets/arith/int_arith_layout.h"
#include "platform/internal_fault.h"

namespace morvat {

namespace {

constexpr uint64_t kFirstKernelRoot = 27;
constexpr uint64_t kMaxBits = 64;

// The working values of one point, both lanes.
struct BitValues {
  B256Pair a[kMaxBits], b[kMaxBits], r[kMaxBits], k[kMaxBits];
  B256Pair f[6];
};

template <int Lane>
const B256& lane(const B256Pair& p) {
  if constexpr (Lane == 0)
    return p.first;
  else
    return p.second;
}

// The alpha-weighted sum of the 7n kernel roots in one lane. The roots are
// grouped by the flag expression that gates them, so each gate multiplies
// one inner sum: (f_add + f_sub) S_sum + f_add S_carry + (f_sub + f_lt)
// S_borrow + f_and S_and + f_xor S_xor + f_not S_not + f_lt S_lt. The borrow
// rule shares the carry rule's product: (1 + x)(y) = x y + y.
template <int Lane>
B256 lane_sum(const BitValues& v, const B256Pair* alpha, uint64_t n) {
  B256 s_sum, s_carry, s_borrow, s_and, s_xor, s_not;
  B256 prev;  // the carry into bit i
  for (uint64_t i = 0; i < n; ++i) {
    const B256& a = lane<Lane>(v.a[i]);
    const B256& b = lane<Lane>(v.b[i]);
    const B256& r = lane<Lane>(v.r[i]);
    const B256& k = lane<Lane>(v.k[i]);
    const B256 x = a + prev;
    const B256 y = b + prev;
    const B256 xy = x * y;
    const B256 kp = k + prev;
    s_sum += lane<Lane>(alpha[3 * i]) * (r + x + b);
    s_carry += lane<Lane>(alpha[3 * i + 1]) * (kp + xy);
    s_borrow += lane<Lane>(alpha[3 * i + 2]) * (kp + xy + y);
    const B256 ra = r + a;
    s_and += lane<Lane>(alpha[3 * n + 3 * i]) * (r + a * b);
    s_xor += lane<Lane>(alpha[3 * n + 3 * i + 1]) * (ra + b);
    s_not += lane<Lane>(alpha[3 * n + 3 * i + 2]) * (ra + B256::one());
    prev = k;
  }
  B256 s_lt = lane<Lane>(alpha[6 * n]) * (lane<Lane>(v.r[0]) + lane<Lane>(v.k[n - 1]));
  for (uint64_t i = 1; i < n; ++i) s_lt += lane<Lane>(alpha[6 * n + i]) * lane<Lane>(v.r[i]);

  const B256& f_add = lane<Lane>(v.f[0]);
  const B256& f_sub = lane<Lane>(v.f[1]);
  const B256& f_and = lane<Lane>(v.f[2]);
  const B256& f_xor = lane<Lane>(v.f[3]);
  const B256& f_not = lane<Lane>(v.f[4]);
  const B256& f_lt = lane<Lane>(v.f[5]);
  return (f_add + f_sub) * s_sum + f_add * s_carry + (f_sub + f_lt) * s_borrow + f_and * s_and + f_xor * s_xor +
         f_not * s_not + f_lt * (s_lt);
}

}  // namespace

IntArithKernel IntArithKernel::create(uint64_t n, std::vector<uint64_t> val_a_slots, std::vector<uint64_t> val_b_slots,
                                      std::vector<uint64_t> val_res_slots, std::vector<uint64_t> carry_slots,
                                      const std::array<uint64_t, 6>& flag_slots, std::vector<B256> alphas,
                                      uint64_t root_start, uint64_t root_end) {
  if (n == 0 || n > kMaxBits) internal_fault("IntArithKernel: bit count " + std::to_string(n) + " outside 1 .. 64");
  for (const std::vector<uint64_t>* list : {&val_a_slots, &val_b_slots, &val_res_slots, &carry_slots})
    if (list->size() != n)
      internal_fault("IntArithKernel: slot list length " + std::to_string(list->size()) + " != n (" +
                     std::to_string(n) + ")");
  if (alphas.size() != 7 * n)
    internal_fault("IntArithKernel: alpha length " + std::to_string(alphas.size()) + " != 7n (" +
                   std::to_string(7 * n) + ")");

  IntArithKernel k;
  k.alpha_cells_ = PairBuffer(alphas.size());
  for (size_t j = 0; j < alphas.size(); ++j) k.alpha_cells_[j] = {alphas[j], alphas[j]};
  alphas.clear();
  alphas.shrink_to_fit();

  std::vector<uint32_t> columns;
  columns.reserve(static_cast<size_t>(4 * n + 6));
  for (const std::vector<uint64_t>* list : {&val_a_slots, &val_b_slots, &val_res_slots, &carry_slots})
    for (uint64_t s : *list) columns.push_back(static_cast<uint32_t>(s));
  for (uint64_t s : flag_slots) columns.push_back(static_cast<uint32_t>(s));
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  k.columns_ = std::move(columns);

  auto position = [&](uint64_t slot) {
    const auto it = std::lower_bound(k.columns_.begin(), k.columns_.end(), static_cast<uint32_t>(slot));
    return static_cast<uint32_t>(it - k.columns_.begin());
  };
  for (const std::vector<uint64_t>* list : {&val_a_slots, &val_b_slots, &val_res_slots, &carry_slots})
    for (uint64_t s : *list) k.positions_.push_back(position(s));
  for (uint64_t s : flag_slots) k.positions_.push_back(position(s));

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

std::unique_ptr<InlineScratch> IntArithKernel::make_scratch() const {
  return std::make_unique<KernelScratch>(columns_);
}

void IntArithKernel::evaluate(std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t count,
                              std::span<B256Pair> out, size_t first, InlineScratch& scratch) const {
  KernelScratch& s = scratch_cast<KernelScratch>(scratch, "ki01");
  const size_t end = std::min(count, out.size());
  const size_t n = static_cast<size_t>(n_);
  BitValues v;
  for (size_t b = first; b < end; ++b) {
    // The four bit groups and then the flags, in positions_ order.
    auto gather = [&](auto&& value_of) {
      size_t p = 0;
      for (size_t i = 0; i < n; ++i) v.a[i] = value_of(p++, val_a_slots_[i]);
      for (size_t i = 0; i < n; ++i) v.b[i] = value_of(p++, val_b_slots_[i]);
      for (size_t i = 0; i < n; ++i) v.r[i] = value_of(p++, val_res_slots_[i]);
      for (size_t i = 0; i < n; ++i) v.k[i] = value_of(p++, carry_slots_[i]);
      for (size_t j = 0; j < 6; ++j) v.f[j] = value_of(p++, flag_slots_[j]);
    };
    if (b < 2) {
      gather([&](size_t, uint64_t slot) -> const B256Pair& {
        check_index(slot, pairs.size());
        return b == 0 ? pairs[slot].y0 : pairs[slot].y1;
      });
    } else {
      s.accumulate(columns_, pairs, points, b);
      const std::span<const B256Pair> values = s.values();
      gather([&](size_t p, uint64_t) -> const B256Pair& { return values[positions_[p]]; });
    }
    const B256Pair* alpha = alpha_cells_.data();
    out[b].first += lane_sum<0>(v, alpha, n_);
    out[b].second += lane_sum<1>(v, alpha, n_);
  }
}

std::unique_ptr<InlineKernel> int_arith_kernel_factory(uint64_t bit_width, const ColumnHashMap& cells,
                                                       std::span<const B256> alphas,
                                                       std::span<const uint64_t> root_bounds) {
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
  const std::array<uint64_t, 6> flag_columns = {l.is_add, l.is_sub, l.is_and, l.is_xor, l.is_not, l.is_lt};
  for (size_t j = 0; j < 6; ++j) {
    const auto slot = cells.get(flag_columns[j]);
    if (!slot) return nullptr;
    flags[j] = *slot;
  }

  const uint64_t last = 7 * n + kFirstKernelRoot;
  if (root_bounds.size() <= last || alphas.size() < last) return nullptr;
  std::vector<B256> kernel_alphas(alphas.begin() + kFirstKernelRoot, alphas.begin() + last);
  return std::make_unique<IntArithKernel>(IntArithKernel::create(n, std::move(a), std::move(b), std::move(r),
                                                                 std::move(k), flags, std::move(kernel_alphas),
                                                                 root_bounds[kFirstKernelRoot], root_bounds[last]));
}

}  // namespace morvat
