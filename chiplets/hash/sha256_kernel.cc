/*
 * Builds the kernel for a given round count, then routes evaluation calls to the matching row
 * evaluator. The factory walks the layout round by round, sliding a state window along a growing
 * message schedule to learn which claim slot each word bit reads, and then derives its coefficient
 * tables. Until wire() runs as the last step, the entries hold claim slots; afterwards they hold
 * positions in the sorted column list that also shapes the scratch. Per-point evaluation chooses
 * its code by CPU support, while packed evaluation chooses by round number and by the form the
 * column sources are in.
 */
#include "chiplets/hash/sha256_kernel.h"

#include <algorithm>
#include <optional>

#include "chiplets/hash/sha256_chiplet.h"
#include "chiplets/hash/sha256_evaluate.h"
#include "chiplets/hash/sha256_folded_rows.h"
#include "chiplets/hash/sha256_owned_rows.h"
#include "chiplets/hash/sha256_packed_rows.h"
#include "field/dispatch.h"
#include "field/subfield_embedding.h"
#include "platform/cpu_features.h"
#include "platform/internal_fault.h"

namespace morvat {

std::unique_ptr<Sha256Kernel> sha256_kernel_factory(uint64_t r, const ColumnHashMap& cells,
                                                    std::span<const B256> coefficients,
                                                    std::span<const uint64_t> root_bounds) {
  const std::optional<Sha256Layout> made = sha256_chiplet_layout(r);
  if (!made) return nullptr;
  const Sha256Layout& L = *made;
  const uint64_t n = coefficients.size();
  // Root i needs a boundary on both sides, so n coefficients take at least n + 1 bounds;
  // root_bounds[n] is read further down.
  if (!(n < root_bounds.size()) || n != sha256_num_roots(r)) return nullptr;

  auto k = std::make_unique<Sha256Kernel>();
  bool missing = false;
  // A failed lookup only sets the flag and yields a placeholder 0, so the wiring below can run
  // straight through; the single test of `missing` discards the kernel before the placeholders are
  // used.
  auto slot = [&](uint64_t column, bool next) -> uint32_t {
    const std::optional<uint64_t> s = cells.find({column, next});
    if (!s) {
      missing = true;
      return 0;
    }
    return static_cast<uint32_t>(*s);
  };
  auto word = [&](ColRange bits, std::array<uint32_t, 32>& out) {
    for (uint64_t i = 0; i < 32; ++i) out[i] = slot(bits.at(i), false);
  };
  struct WindowWord {
    ColRange bits;
    uint64_t view;
  };
  // Each window entry pairs a word's bit columns with its whole-word column: the rounds read the
  // bits, the final state reads the view.
  std::vector<WindowWord> state, schedule;
  for (uint64_t i = 0; i < 8; ++i) state.push_back({L.in_bits.bits(i), L.in.at(i)});
  for (uint64_t i = 0; i < 16; ++i) schedule.push_back({L.msg_bits.bits(i), L.msg.at(i)});
  k->blocks.resize(r);
  for (uint64_t t = 0; t < r; ++t) {
    auto& w = k->blocks[t].words;
    for (unsigned i = 0; i < 8; ++i) word(state[i].bits, w[i]);
    // The schedule holds 16 + t words when round t starts, so index t + 14 is in range; this
    // round's own word is appended only at the end of the loop body.
    word(schedule[t + 14].bits, w[8]);
    word(schedule[t + 9].bits, w[9]);
    word(schedule[t + 1].bits, w[10]);
    word(schedule[t].bits, w[11]);
    for (unsigned j = 0; j < 10; ++j) word(L.carry_bits.bits(10 * t + j), w[12 + j]);
    word(L.k_bits.bits(t), w[22]);
    word(L.ch_bits.bits(t), w[23]);
    word(L.maj_bits.bits(t), w[24]);
    word(L.a_bits.bits(t), w[25]);
    word(L.e_bits.bits(t), w[26]);
    word(schedule[t].bits, w[27]);
    word(L.w_bits.bits(t), w[28]);
    const WindowWord na{L.a_bits.bits(t), L.a.at(t)}, ne{L.e_bits.bits(t), L.e.at(t)};
    // The window shifts by one: the new a enters at 0, the new e at 4, and the old entries 3 and 7
    // drop out. The round's words were wired above from the window as it stood before this shift.
    state = {na, state[0], state[1], state[2], ne, state[4], state[5], state[6]};
    schedule.push_back({L.w_bits.bits(t), L.w.at(t)});
  }
  for (unsigned i = 0; i < 8; ++i) {
    k->fin[i] = slot(state[i].view, false);
    k->in_next[i] = slot(L.in.at(i), true);
    k->out_next[i] = slot(L.out.at(i), true);
    k->out[i] = slot(L.out.at(i), false);
  }
  for (unsigned i = 0; i < 16; ++i) {
    // Takes the last 16 words of the schedule, which start at index r. With r = 4, i = 0 to 11
    // read message words 4 to 15 and i = 12 to 15 read round words 0 to 3.
    k->msg_src[i] = slot(i + r < 16 ? L.msg.at(i + r) : L.w.at(i + r - 16), false);
    k->msg_next[i] = slot(L.msg.at(i), true);
  }
  k->not_last = slot(L.not_last, false);
  k->is_last = slot(L.last, false);
  // Must precede wire(), which would number the placeholder 0 as if it were a real slot.
  if (missing) return nullptr;
  k->alphas.assign(coefficients.begin(), coefficients.end());
  for (const B256& a : coefficients) {
    k->alpha_pairs.push_back({a, a});
    k->alpha_ops.push_back({a.c0, kB256K * a.c1, a.c0 + a.c1});
  }
  // The embedding is additive: entry v of a nibble is the sum of its set
  // bits' entries, so four products a nibble.
  k->transition_tables.resize(128 * kSha256TransitionRoots);
  for (unsigned j = 0; j < kSha256TransitionRoots; ++j)
    for (unsigned nib = 0; nib < 8; ++nib) {
      B256* t = k->transition_tables.data() + 128 * j + 16 * nib;
      // transition_term adds one entry for each of the eight nibbles, so a zero nibble has to
      // contribute zero.
      t[0] = B256::zero();
      for (uint32_t bit = 1; bit < 16; bit *= 2) {
        t[bit] = coefficients[480 * r + j] * B256::from_b128(embed_b32_cell(bit << (4 * nib)));
        // Entries below `bit` are already filled. At bit = 4, t[4] comes from the product, then
        // t[5], t[6] and t[7] add t[1], t[2] and t[3] to it.
        for (uint32_t v = 1; v < bit; ++v) t[bit + v] = t[bit] + t[v];
      }
    }
  k->root_start = root_bounds[0];
  k->root_end = root_bounds[n];
  k->wire();
  return k;
}

// Run once per kernel: the entries are overwritten in place, so a second call would take positions
// for claim slots and lose the real slots from column_list.
void Sha256Kernel::wire() {
  std::vector<uint32_t*> entries;
  for (auto& b : blocks)
    for (auto& w : b.words)
      for (uint32_t& e : w) entries.push_back(&e);
  for (auto* list : {&in_next, &out, &out_next, &fin})
    for (uint32_t& e : *list) entries.push_back(&e);
  for (auto* list : {&msg_next, &msg_src})
    for (uint32_t& e : *list) entries.push_back(&e);
  entries.push_back(&not_last);
  entries.push_back(&is_last);
  column_list.clear();
  for (const uint32_t* e : entries) column_list.push_back(*e);
  std::sort(column_list.begin(), column_list.end());
  // Slots repeat, for instance words 11 and 27 of a round, and must share one position. Entries 7,
  // 3, 7 give the list 3, 7 and are renumbered 1, 0, 1.
  column_list.erase(std::unique(column_list.begin(), column_list.end()), column_list.end());
  // The list is sorted: a slot's position by binary search.
  for (uint32_t* e : entries) {
    const auto it = std::lower_bound(column_list.begin(), column_list.end(), *e);
    if (it == column_list.end() || *it != *e) internal_fault("no entry found for key");
    *e = static_cast<uint32_t>(it - column_list.begin());
  }
}

std::unique_ptr<InlineScratch> Sha256Kernel::make_scratch() const {
  // The scratch is built from column_list, so it fits the kernel only after wire().
  return std::make_unique<KernelScratch>(column_list);
}

void Sha256Kernel::evaluate(std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t n,
                            std::span<B256Pair> acc, size_t first, InlineScratch& scratch) const {
  KernelScratch& sc = scratch_cast<KernelScratch>(scratch, "kh01");
  if (first >= n || first >= acc.size()) return;
  // Both the selected kernel level and the CPU's features must allow AVX2; otherwise the baseline
  // runs, which takes no scratch arrays.
  if (kernel_level() >= KernelLevel::Avx2 && cpu_features().has_avx2_kernels()) {
    // The scratch's two arrays hold every column's line (value and slope).
    sha256_evaluate_avx2(*this, pairs, points, n, acc, first, sc.values(), sc.slopes());
  } else {
    sha256_evaluate_baseline(*this, pairs, points, n, acc, first);
  }
}

bool Sha256Kernel::supports_packed(uint64_t bound, const ColumnSource* sources, size_t source_count) const {
  if (bound == 0) return sha256_packed_supported(*this, {sources, source_count});
  // The folded form declines rounds above kSha256FoldedRounds, so from there on the answer rests
  // on the owned form alone.
  return sha256_folded_supported(*this, bound, {sources, source_count}) ||
         sha256_owned_supported(*this, bound, {sources, source_count});
}

void Sha256Kernel::evaluate_packed(const PackedRoundArgs& args) const {
  if (args.bound == 0) {
    // Round 0 is not tested again here, so callers rely on supports_packed beforehand.
    sha256_evaluate_packed(*this, args);
  } else if (sha256_folded_supported(*this, args.bound, {args.sources, args.source_count})) {
    // Tested before the owned form. When neither form matches a later round, args.output is left
    // untouched.
    sha256_evaluate_folded(*this, args);
  } else if (sha256_owned_supported(*this, args.bound, {args.sources, args.source_count})) {
    sha256_evaluate_owned(*this, args);
  }
}

}  // namespace morvat
