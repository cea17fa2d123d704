#include "sumcheck/sumcheck_state.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>

#include "field/inverse.h"
#include "field/mul_batch.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/worker_pool.h"
#include "sumcheck/packed_bit_kernel.h"
#include "sumcheck/packed_bits.h"
#include "sumcheck/round_evaluator.h"

namespace morvat {

namespace {

constexpr uint32_t kNoLiftSlot = 0xFFFFFFFFu;
// Binds of at most this many rows fold their sources on the caller.
constexpr uint64_t kSerialBindRows = 16;
// B256 entries (one cache line) between the runs of a materialised group.
constexpr size_t kMemberRunPad = 2;

B256 inverse_of(const B256& v) {
  const std::optional<B256> inv = b256_inverse(v);
  if (!inv) [[unlikely]]
    internal_fault("inverse of zero");
  return *inv;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a >= b ? a - b : 0; }

// Marks every factor of the terms (checked against the source count) and
// lists the marked sources ascending.
std::vector<uint32_t> sources_read(std::span<const CompositionTerm* const> terms, size_t source_count) {
  std::vector<uint8_t> marks(source_count, 0);
  for (const CompositionTerm* t : terms)
    for (uint64_t f : t->factors) {
      check_index(f, source_count);
      marks[f] = 1;
    }
  std::vector<uint32_t> out;
  for (size_t i = 0; i < source_count; ++i)
    if (marks[i]) out.push_back(static_cast<uint32_t>(i));
  return out;
}

}  // namespace

CoefficientPair coefficient_pair(const B256& c) {
  if (c == B256::one()) return std::nullopt;
  return B256Pair{c, c};
}

PackedBitGroup PackedBitGroup::create(std::vector<uint64_t> members, std::vector<uint8_t> bits, uint8_t width_code) {
  PackedBitGroup g;
  g.position.fill(255);
  for (size_t m = 0; m < bits.size(); ++m) {
    check_index(bits[m], 64);
    g.mask |= uint64_t{1} << bits[m];
    g.position[bits[m]] = static_cast<uint8_t>(m);
  }
  g.members = std::move(members);
  g.bits = std::move(bits);
  g.width_code = width_code;
  return g;
}

std::vector<std::vector<B256>> lagrange_weights(uint64_t m, std::span<const B256> points) {
  std::vector<std::vector<B256>> out;
  if (m >= points.size()) return out;
  // Denominators prod_{i != j} (x_j - x_i), inverted once each.
  std::vector<B256> inv_den(m);
  for (uint64_t j = 0; j < m; ++j) {
    B256 d = B256::one();
    for (uint64_t i = 0; i < m; ++i)
      if (i != j) d = d * (points[j] + points[i]);
    inv_den[j] = inverse_of(d);
  }
  for (size_t k = m; k < points.size(); ++k) {
    std::vector<B256> row(m);
    for (uint64_t j = 0; j < m; ++j) {
      B256 num = inv_den[j];
      for (uint64_t i = 0; i < m; ++i)
        if (i != j) num = num * (points[k] + points[i]);
      row[j] = num;
    }
    out.push_back(std::move(row));
  }
  return out;
}

ActiveSources select_active_sources(std::span<const ColumnSource> sources, std::span<const PackedBitGroup> groups,
                                    std::span<const uint64_t> singles, std::vector<uint8_t> marks) {
  for (size_t p = sources.size(); p-- > 0;) {
    const auto* c = sources[p].get_if<ColumnSource::Combination>();
    check_index(p, marks.size());
    if (c == nullptr || !marks[p]) continue;
    for (uint64_t m : c->members) {
      check_index(m, marks.size());
      marks[m] = 1;
    }
  }
  ActiveSources out;
  out.groups.reserve(groups.size());
  for (const PackedBitGroup& g : groups) {
    uint8_t live = 0;
    for (uint64_t m : g.members) {
      check_index(m, marks.size());
      if (marks[m] & 1) {
        live = 1;
        break;
      }
    }
    out.groups.push_back(live);
  }
  for (uint64_t s : singles) {
    check_index(s, marks.size());
    if (marks[s]) out.singles.push_back(s);
  }
  return out;
}

uint64_t thread_count_or_pool(std::optional<uint64_t> count) {
  if (count) return *count;
  return current_num_threads();
}

uint64_t default_fold_window(uint64_t n) {
  return std::max<uint64_t>(2, std::max(std::min<uint64_t>(saturating_sub(n, 10), 6), saturating_sub(n, 16)));
}

B256 interpolation_point(uint64_t j) { return B256::from_b128(tower_to_poly(B128{j & 0xff, 0})); }

SumcheckState SumcheckState::create(const SumcheckInput& registry,
                                    std::vector<std::unique_ptr<InlineKernel>> kernels) {
  SumcheckState s;
  const uint64_t n = registry.num_vars;
  const size_t source_count = registry.sources.size();

  // 1-3. Degree, window, threads.
  uint64_t d = 1;
  for (const CompositionTerm& t : registry.terms) d = std::max<uint64_t>(d, t.factors.size());
  s.degree_ = d;
  s.window_ = registry.fold_window ? *registry.fold_window : default_fold_window(n);
  if (s.window_ >= 59) [[unlikely]]
    internal_fault("capacity overflow");
  s.threads_ = std::max<uint64_t>(1, thread_count_or_pool(std::nullopt));
  s.eq_source_ = registry.eq_source;

  // 4-5. Sources and terms.
  // Thousands of sources on a wide table, each copied with its own lists:
  // on the pool.
  s.sources_ = par::collect(
      source_count, [&](size_t i) { return ColumnSource::from_poly_variant(registry.sources[i]); }, 64);
  s.terms_ = registry.terms;

  // 6-7. Points and the terms' coefficient pairs.
  for (uint64_t j = 0; j <= d; ++j) {
    const B256 x = interpolation_point(j);
    s.points_.push_back(x);
    s.point_pairs_.emplace_back(x, x);
  }
  for (const CompositionTerm& t : s.terms_) s.term_coeff_pairs_.push_back(coefficient_pair(t.coefficient));

  // 8. Zerocheck split: only the last factor is compared with the Eq source.
  if (s.eq_source_ && !s.terms_.empty()) {
    const uint64_t e = *s.eq_source_;
    for (const CompositionTerm& t : s.terms_) {
      if (!t.factors.empty() && t.factors.back() == e) {
        CompositionTerm copy{t.coefficient, std::vector<uint64_t>(t.factors.begin(), t.factors.end() - 1)};
        s.eq_terms_.push_back(std::move(copy));
        s.eq_term_coeff_pairs_.push_back(coefficient_pair(t.coefficient));
      } else {
        s.plain_terms_.push_back(t);
        s.plain_term_coeff_pairs_.push_back(coefficient_pair(t.coefficient));
      }
    }
  }

  // 9. Packed groups, keyed by column, next-row flag, width and length. A
  // source whose bit is already read in its group stays single: the group's
  // position table holds one member per bit.
  {
    using Key = std::tuple<uintptr_t, uint8_t, uint8_t, uint64_t>;
    struct Pending {
      std::vector<uint64_t> members;
      std::vector<uint8_t> bits;
      uint64_t taken = 0;
    };
    std::map<Key, Pending> keys;
    std::vector<uint8_t> grouped_candidate(source_count, 0);
    for (size_t i = 0; i < source_count; ++i) {
      const ColumnSource& src = s.sources_[i];
      const ColumnSlice* col = nullptr;
      uint32_t bit = 0;
      uint8_t next = 0;
      if (const auto* p = src.get_if<ColumnSource::PackedBit>()) {
        col = &p->column;
        bit = p->bit;
      } else if (const auto* p = src.get_if<ColumnSource::PackedBitNext>()) {
        col = &p->column;
        bit = p->bit;
        next = 1;
      }
      if (col == nullptr) continue;
      check_index(bit, 64);
      Pending& k = keys[Key{reinterpret_cast<uintptr_t>(col->data), next,
                            static_cast<uint8_t>(packed_width_code(col->type)), col->len}];
      if ((k.taken >> bit) & 1) continue;
      k.taken |= uint64_t{1} << bit;
      k.members.push_back(i);
      k.bits.push_back(static_cast<uint8_t>(bit));
    }
    s.grouped_.assign(source_count, 0);
    for (auto& [key, k] : keys) {
      if (k.members.size() < 2) continue;
      for (uint64_t m : k.members) s.grouped_[m] = 1;
      s.packed_groups_.push_back(PackedBitGroup::create(std::move(k.members), std::move(k.bits), std::get<2>(key)));
    }
    for (size_t i = 0; i < source_count; ++i)
      if (!s.grouped_[i]) s.singles_.push_back(i);
  }

  // 10. Lift slots.
  s.rebuild_lift_slots();

  // 11. Kernel coverage of the eq terms.
  const size_t eq_count = s.eq_terms_.size();
  std::vector<uint8_t> covered(eq_count, 0);
  for (const auto& kernel : kernels) {
    const auto [start, end] = kernel->root_range();
    for (uint64_t j = start; j < end; ++j) {
      if (j >= eq_count) [[unlikely]]
        internal_fault("sc06: idx=" + std::to_string(j) + ", len=" + std::to_string(eq_count));
      if (covered[j]) [[unlikely]]
        internal_fault("sc07 " + std::to_string(j));
      covered[j] = 1;
    }
  }
  const bool has_kernels = !kernels.empty();
  auto is_covered = [&](size_t j) { return has_kernels && covered[j]; };

  // 12. Runs over the uncovered eq terms, and coefficients divided by their
  // root's power (so the common coefficient equal to the power becomes one).
  if (eq_count > 0) {
    const auto& spans = registry.root_groups;
    constexpr size_t kNoSpan = ~size_t{0};
    bool open = false;
    size_t run_span = kNoSpan;
    uint64_t run_start = 0;
    size_t inv_span = kNoSpan;
    B256 inv_power;
    auto run_scale = [&](size_t span) -> CoefficientPair {
      if (span == kNoSpan) return std::nullopt;
      return coefficient_pair(spans[span].scalar);
    };
    auto close = [&](uint64_t end) {
      if (open) s.eq_term_runs_.push_back(TermRun{run_scale(run_span), run_start, end});
      open = false;
    };
    for (size_t j = 0; j < eq_count; ++j) {
      if (is_covered(j)) {
        close(j);
        continue;
      }
      size_t span = kNoSpan;
      for (size_t k = spans.size(); k-- > 0;)
        if (spans[k].start <= j) {
          if (j < spans[k].end) span = k;
          break;
        }
      // A power of zero cannot be divided out; its terms keep their own
      // coefficients and the run no scale, which gives the same values.
      if (span != kNoSpan && spans[span].scalar.is_zero()) span = kNoSpan;
      if (span != kNoSpan && spans[span].scalar != B256::one()) {
        const B256& p = spans[span].scalar;
        const B256& c = s.eq_terms_[j].coefficient;
        B256 q = B256::one();
        if (c != p) {
          if (inv_span != span) {
            inv_power = inverse_of(p);
            inv_span = span;
          }
          q = c * inv_power;
        }
        s.eq_term_coeff_pairs_[j] = coefficient_pair(q);
      }
      if (open && run_span == span) continue;
      close(j);
      open = true;
      run_span = span;
      run_start = j;
    }
    close(eq_count);
  }

  // 13. The sources the evaluated terms read.
  {
    std::vector<const CompositionTerm*> evaluated;
    for (size_t j = 0; j < eq_count; ++j)
      if (!is_covered(j)) evaluated.push_back(&s.eq_terms_[j]);
    for (const CompositionTerm& t : s.plain_terms_) evaluated.push_back(&t);
    s.term_sources_ = sources_read(evaluated, source_count);
    std::vector<const CompositionTerm*> all;
    for (const CompositionTerm& t : s.terms_) all.push_back(&t);
    s.all_term_sources_ = sources_read(all, source_count);
  }

  // 14. What the generic terms, and the generic terms with the kernels, read.
  {
    std::vector<uint8_t> marks(source_count, 0);
    for (uint32_t i : s.term_sources_) marks[i] = 1;
    if (s.eq_source_) {
      check_index(*s.eq_source_, source_count);
      marks[*s.eq_source_] = 1;
    }
    ActiveSources plain = select_active_sources(s.sources_, s.packed_groups_, s.singles_, marks);
    s.active_singles_ = std::move(plain.singles);
    s.active_groups_ = std::move(plain.groups);
    for (const auto& kernel : kernels)
      for (uint32_t c : kernel->columns()) {
        check_index(c, source_count);
        marks[c] = 1;
      }
    ActiveSources with_kernels = select_active_sources(s.sources_, s.packed_groups_, s.singles_, std::move(marks));
    s.kernel_active_singles_ = std::move(with_kernels.singles);
    s.kernel_active_groups_ = std::move(with_kernels.groups);
  }

  // 15-16. Point counts and the extension weights.
  uint64_t longest_eq = 0, longest_plain = 0;
  for (const CompositionTerm& t : s.eq_terms_) longest_eq = std::max<uint64_t>(longest_eq, t.factors.size());
  for (const CompositionTerm& t : s.plain_terms_) longest_plain = std::max<uint64_t>(longest_plain, t.factors.size());
  s.eq_point_count_ = s.eq_terms_.empty() ? 2 : std::max<uint64_t>(2, longest_eq + 1);
  s.point_count_ = s.plain_terms_.empty() ? s.eq_point_count_ : std::max(s.eq_point_count_, longest_plain + 1);
  s.eq_extrapolation_ = lagrange_weights(s.eq_point_count_, s.points_);
  s.extrapolation_ = lagrange_weights(s.point_count_, s.points_);

  // 17. Counters. The pending table never outgrows 2^min(w, n) entries.
  s.pending_eq_.reserve(size_t{1} << std::min(s.window_, n));
  s.rows_ = PolyVariant::domain_rows(n);
  s.num_vars_ = n;
  s.kernels_ = std::move(kernels);
  s.round_slots_ = std::make_unique<RoundSlots>(s.threads_);
  return s;
}

SumcheckState::SumcheckState(SumcheckState&&) noexcept = default;
SumcheckState& SumcheckState::operator=(SumcheckState&&) noexcept = default;
SumcheckState::~SumcheckState() {
  // The sources' buffers and every slot's scratch (tens of MB on a wide
  // table) are wiped and freed across the pool: one after another on the
  // caller they held up the proof between the table's last round and what
  // follows.
  if (threads_ < 2) return;
  std::vector<std::unique_ptr<WorkSlot>>* slots = round_slots_ ? &round_slots_->slots : nullptr;
  const size_t n_sources = sources_.size();
  const size_t n_slots = slots != nullptr ? slots->size() : 0;
  try {
    par::for_each_index(n_sources + n_slots, [&](size_t i) {
      if (i < n_sources) {
        ColumnSource released = std::move(sources_[i]);
      } else {
        (*slots)[i - n_sources].reset();
      }
    });
  } catch (...) {
    // Freeing raises nothing; a pool that cannot take the work leaves the
    // rest to the members' own destructors.
  }
}

void SumcheckState::rebuild_lift_slots() {
  lift_slots_.assign(sources_.size(), kNoLiftSlot);
  uint32_t next = 0;
  for (size_t i = 0; i < sources_.size(); ++i)
    if (sources_[i].is_small_field()) lift_slots_[i] = next++;
  lift_slot_count_ = next;
}

void SumcheckState::keep_group_rows(RoundPlan& plan) const {
  // The kept rows are twice the rows the bind makes and stay with the
  // folded members until the table is proved: kept below this many bytes,
  // and only over a pending table of 32 entries or more, where the bind's
  // pass over the cells costs several table reads a row and member (over a
  // small table it costs less than the extra rows' first touch).
  constexpr size_t kMaxKeptBytes = size_t{64} << 20;
  constexpr uint64_t kMinKeptWindow = 5;
  plan.kept.clear();
  if (packed_groups_.empty() || rows_ < 2 || window_ < kMinKeptWindow) return;
  std::vector<uint8_t> read(packed_groups_.size(), 0);
  if (plan.blocked) {
    for (uint64_t g : plan.block_groups) {
      check_index(g, read.size());
      read[g] = 1;
    }
  } else if (plan.group_flags.empty()) {
    if (plan.mode == KernelMode::Neither && !eq_source_) std::fill(read.begin(), read.end(), 1);
  } else {
    for (size_t g = 0; g < read.size(); ++g) {
      check_index(g, plan.group_flags.size());
      read[g] = plan.group_flags[g] & 1;
    }
  }
  std::vector<size_t> offset(packed_groups_.size(), KeptGroupRows::kNone), stride(packed_groups_.size(), 0);
  size_t entries = 0;
  for (size_t g = 0; g < packed_groups_.size(); ++g) {
    const PackedBitGroup& group = packed_groups_[g];
    if (!read[g] || group.members.empty()) continue;
    check_index(group.members[0], sources_.size());
    const auto* first = sources_[group.members[0]].get_if<ColumnSource::PackedBitFolded>();
    if (first == nullptr || first->pending != window_ || first->len != rows_) continue;
    offset[g] = entries;
    stride[g] = rows_ + kMemberRunPad;
    entries += group.members.size() * stride[g];
  }
  if (entries == 0 || entries > kMaxKeptBytes / sizeof(B256)) return;
  if (!kept_ || kept_->round != round_ || kept_->offset != offset) {
    auto k = std::make_unique<KeptGroupRows>();
    k->block = shared_rows_block(entries);
    k->entries = entries;
    k->rows = rows_;
    k->offset = std::move(offset);
    k->stride = std::move(stride);
    k->round = round_;
    kept_ = std::move(k);
  }
  kept_->complete = false;
  plan.kept.resize(packed_groups_.size());
  for (size_t g = 0; g < packed_groups_.size(); ++g)
    if (kept_->offset[g] != KeptGroupRows::kNone)
      plan.kept[g] = {kept_->block.get() + kept_->offset[g], kept_->stride[g]};
}

B256Pair SumcheckState::read_pair(uint64_t i, uint64_t r) const {
  check_index(i, sources_.size());
  return sources_[i].read_pair(sources_, pending_eq_, r);
}

void SumcheckState::bind(const B256& r) {
  if (rows_ < 2) [[unlikely]]
    internal_fault("bind with no variable left");

  // 1. The pending table: upper half from the old entries, then the lower.
  if (pending_ < window_) {
    if (pending_eq_.empty()) {
      pending_eq_.push_back(B256::one() + r);
      pending_eq_.push_back(r);
    } else {
      const size_t g = pending_eq_.size();
      for (size_t e = 0; e < g; ++e) pending_eq_.push_back(pending_eq_[e] * r);
      for (size_t e = 0; e < g; ++e) pending_eq_[e] = pending_eq_[e] + pending_eq_[g + e];
    }
    ++pending_;
  }

  // 2. Groups whose views reached the window, materialised together below.
  std::vector<size_t> jobs;
  for (size_t g = 0; g < packed_groups_.size(); ++g) {
    const PackedBitGroup& group = packed_groups_[g];
    if (group.members.empty()) [[unlikely]]
      check_index(0, 0);
    check_index(group.members[0], sources_.size());
    const auto* first = sources_[group.members[0]].get_if<ColumnSource::PackedBitFolded>();
    if (first != nullptr && first->pending == window_) jobs.push_back(g);
  }

  // 3. Every source's own fold. The sources whose fold lifts borrowed cells
  // into owned rows get runs of one block, as the group members below. The
  // sources go to the pool when each fold is worth a task: the late binds of
  // a few rows fold thousands of tiny columns faster on the caller than the
  // hand-over to the workers takes. A source's own rows still split when
  // they are many.
  const bool parallel = threads_ > 1 && rows_ > kSerialBindRows && rows_ * sources_.size() > 16384;
  const FoldContext ctx{r, window_, pending_eq_, threads_ > 1};
  constexpr size_t kNoRun = ~size_t{0};
  std::vector<size_t> lift_at(sources_.size(), kNoRun);
  size_t lifted = 0;
  for (size_t i = 0; i < sources_.size(); ++i)
    if (const uint64_t h = sources_[i].lifted_fold_rows(); h > 0) {
      lift_at[i] = lifted;
      lifted += h;
    }
  const std::shared_ptr<B256> lift_block = lifted > 0 ? shared_rows_block(lifted) : nullptr;
  auto fold_one = [&](size_t i) {
    if (lift_at[i] == kNoRun) return sources_[i].fold(ctx, grouped_[i] != 0);
    sources_[i].fold_lifted_into(ctx, OwnedRows(lift_block, lifted, lift_at[i], sources_[i].lifted_fold_rows()));
  };
  if (parallel) {
    par::for_each_index(sources_.size(), fold_one);
  } else {
    for (size_t i = 0; i < sources_.size(); ++i) fold_one(i);
  }

  // 4a. Groups whose rows the round kept: each member's rows folded in place.
  const bool kept = kept_ != nullptr && kept_->complete && kept_->round == round_ && kept_->rows == rows_ &&
                    kept_->offset.size() == packed_groups_.size();
  if (kept) {
    std::vector<size_t> fresh;
    std::vector<std::pair<size_t, size_t>> members;  // (group, member)
    for (size_t g : jobs) {
      if (kept_->offset[g] == KeptGroupRows::kNone) {
        fresh.push_back(g);
        continue;
      }
      for (size_t m = 0; m < packed_groups_[g].members.size(); ++m) members.emplace_back(g, m);
    }
    const KeptGroupRows& k = *kept_;
    const uint64_t half = rows_ / 2;
    auto run_of = [&](size_t g, size_t m) { return k.offset[g] + m * k.stride[g]; };
    auto fold_member = [&](size_t i) {
      const auto [g, m] = members[i];
      check_index(run_of(g, m) + rows_ - 1, k.entries);
      B256* v = k.block.get() + run_of(g, m);
      fold_b256_pairs(v, r, v, half);
    };
    if (threads_ > 1 && members.size() * half > 4096) {
      par::for_each_index(members.size(), fold_member, 8);
    } else {
      for (size_t i = 0; i < members.size(); ++i) fold_member(i);
    }
    for (const auto& [g, m] : members)
      sources_[packed_groups_[g].members[m]] =
          ColumnSource::ExtOwned{OwnedRows(k.block, k.entries, run_of(g, m), half)};
    jobs = std::move(fresh);
  }
  kept_.reset();

  // 4b. Group materialisation: one pass over each packed column for all its
  // members, then the members become owned vectors in job order.
  if (!jobs.empty()) {
    const std::vector<B256> ext = extend_eq_table(pending_eq_, r);
    // Every member materialised in this bind has its run in one block: one
    // allocation, first touched by the jobs themselves (on the pool when
    // parallel), in huge pages when large, not one heap block a member.
    // A member's run is followed by one spare cache line: the kernel adds
    // into every member's row at once, and runs a power of two apart would
    // all fall in the same cache sets.
    std::vector<size_t> offsets(jobs.size() + 1, 0);
    std::vector<size_t> strides(jobs.size(), 0);
    for (size_t j = 0; j < jobs.size(); ++j) {
      const PackedBitGroup& group = packed_groups_[jobs[j]];
      const auto& first = *sources_[group.members[0]].get_if<ColumnSource::PackedBitFolded>();
      strides[j] = first.len / 2 + kMemberRunPad;
      offsets[j + 1] = offsets[j] + group.members.size() * strides[j];
    }
    const size_t total = offsets.back();
    const std::shared_ptr<B256> block = shared_rows_block(total);
    auto materialise = [&](size_t job) {
      const PackedBitGroup& group = packed_groups_[jobs[job]];
      const auto& first = *sources_[group.members[0]].get_if<ColumnSource::PackedBitFolded>();
      if (packed_width_code(first.column.type) != group.width_code) [[unlikely]]
        internal_fault("internal error: entered unreachable code: sc08: width=" + std::to_string(group.width_code));
      const PackedBitJob pj{group.width_code, first.column, first.next, first.mask};
      const size_t len = first.len / 2;
      std::vector<std::span<B256>> views;
      views.reserve(group.members.size());
      for (size_t m = 0; m < group.members.size(); ++m)
        views.emplace_back(block.get() + offsets[job] + m * strides[job], len);
      materialise_packed_bits(pj, group.bits, ext, views, threads_ > 1);
    };
    if (threads_ > 1) {
      par::for_each_index(jobs.size(), materialise);
    } else {
      for (size_t j = 0; j < jobs.size(); ++j) materialise(j);
    }
    for (size_t j = 0; j < jobs.size(); ++j) {
      const PackedBitGroup& group = packed_groups_[jobs[j]];
      const size_t len = strides[j] - kMemberRunPad;
      for (size_t m = 0; m < group.members.size(); ++m)
        sources_[group.members[m]] =
            ColumnSource::ExtOwned{OwnedRows(block, total, offsets[j] + m * strides[j], len)};
    }
  }

  // 5-6. Lift slots and counters.
  rebuild_lift_slots();
  rows_ /= 2;
  ++round_;
  // No round is left: the scratch (witness values among them) is wiped and
  // freed now rather than with the state, one slot a worker (a slot can hold
  // megabytes, and fifteen of them wiped one after another held up the
  // proof).
  if (rows_ < 2 && round_slots_) {
    std::vector<std::unique_ptr<WorkSlot>>& slots = round_slots_->slots;
    if (threads_ > 1 && slots.size() > 1) par::for_each_index(slots.size(), [&](size_t i) { slots[i].reset(); });
    round_slots_.reset();
  }
}

WipingVector<B256> SumcheckState::final_values() const { return final_values_of(sources_, pending_eq_); }

WipingVector<B256> final_values_of(std::span<const ColumnSource> sources, std::span<const B256> pending_eq) {
  WipingVector<B256> out(sources.size(), B256::zero());
  for (size_t i = 0; i < sources.size(); ++i) {
    const ColumnSource& src = sources[i];
    switch (src.kind()) {
      case ColumnSource::Kind::ExtOwned: {
        const auto& v = src.get_if<ColumnSource::ExtOwned>()->values;
        check_index(0, v.size());
        out[i] = v[0];
        break;
      }
      case ColumnSource::Kind::Eq: {
        const auto& eq = *src.get_if<ColumnSource::Eq>();
        B256 acc = eq.scale;
        for (const B256& p : eq.point) acc = acc * (p + B256::one());
        out[i] = acc;
        break;
      }
      case ColumnSource::Kind::LastRowAffine:
        out[i] = src.get_if<ColumnSource::LastRowAffine>()->c;
        break;
      case ColumnSource::Kind::PackedBitFolded:
      case ColumnSource::Kind::ExtSliceFolded:
        // Row 0 of the view is the first value of its pair at row 0; the pair
        // reader checks the view once and reads nothing past its table.
        out[i] = src.read_pair(sources, pending_eq, 0).first;
        break;
      case ColumnSource::Kind::Combination: {
        const auto& c = *src.get_if<ColumnSource::Combination>();
        B256 acc = B256::zero();
        for (size_t k = 0; k < c.members.size(); ++k) {
          // Members stand before the combination, so their values are ready.
          check_index(c.members[k], i);
          check_index(k, c.coefficients.size());
          acc += c.coefficients[k] * out[c.members[k]];
        }
        out[i] = acc;
        break;
      }
      default:
        out[i] = src.value_at(0);
        break;
    }
  }
  return out;
}

void SumcheckState::replace_after_skip(std::vector<ColumnSource> sources, std::vector<B256> block_weights) {
  const size_t b = block_weights.size();
  if (b < 2 || (b & (b - 1)) != 0 || sources.size() != sources_.size() || round_ != 0) [[unlikely]]
    internal_fault("sc09");
  const uint64_t k = static_cast<uint64_t>(__builtin_ctzll(b));
  if (k > num_vars_) [[unlikely]]
    internal_fault("sc09");
  sources_ = std::move(sources);
  pending_eq_ = std::move(block_weights);
  pending_ = k;
  round_ = k;
  window_ = std::max(window_, k);
  rows_ >>= k;
  num_vars_ -= k;
  rebuild_lift_slots();
}

}  // namespace morvat
