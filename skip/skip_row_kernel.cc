/*
 * Adds blocks of source rows into two running sums, one for plain terms and one for terms that
 * carry eq weights. `create` checks the context, sizes the buffers once and takes a scratch from
 * each kernel. For each block, `block_rows` then gathers the rows, sums the plain terms, extends
 * the rows to the further points and writes the weighted terms into a stacked buffer. The kernels
 * add to that buffer, and `add_stacked` weighs it and folds it into the accumulator. The work
 * buffers are shared by successive blocks, so one state must not run two calls at once; `finish`
 * comes last and moves the sums out.
 */
#include "skip/skip_row_kernel.h"

#include <algorithm>

#include "field/mul_batch.h"
#include "platform/internal_fault.h"

namespace morvat {
namespace {

// Block rows first .. first + out.size() - 1 of a source, read by its
// sumcheck form.
void read_rows(const ColumnSource& reader, uint64_t first, std::span<B256> out) {
  switch (reader.kind()) {
    case ColumnSource::Kind::BitSum:
    case ColumnSource::Kind::Gathered:
    case ColumnSource::Kind::Strided:
    case ColumnSource::Kind::Rotated:
    case ColumnSource::Kind::Column:
    case ColumnSource::Kind::ColumnNext:
      reader.lift_rows(first, out);
      return;
    default:
      for (size_t i = 0; i < out.size(); ++i) out[i] = reader.value_at(first + i);
  }
}

// kNoSlot is UINT64_MAX, so it has to be caught here, before callers multiply the slot by a block
// length to form a pointer offset.
uint64_t slot_of(const std::vector<uint64_t>& slots, uint64_t source) {
  check_index(source, slots.size());
  if (slots[source] == SkipLayout::kNoSlot) internal_fault("skip row kernel: a source read without its slot");
  return slots[source];
}

// out[i] = coefficient x the product of the factors' values at i, i < n,
// through the batch products (factor f's values at values(f)).
template <class Values>
void term_values(const B256& coefficient, const std::vector<uint64_t>& factors, Values values, uint64_t n,
                 B256* out) {
  // An empty product is 1, so the term is its coefficient at each point.
  if (factors.empty()) {
    std::fill(out, out + n, coefficient);
    return;
  }
  // The first factor absorbs the coefficient and the others are multiplied in place: factors {a,
  // b, c} give coefficient x a, then x b, then x c.
  scale_b256_batch(values(factors[0]), coefficient, out, n);
  for (size_t f = 1; f < factors.size(); ++f) mul_b256_batch(out, values(factors[f]), out, n);
}

}  // namespace

Result<SkipRowState> SkipRowState::create(const SkipRowContext& context) {
  if (context.layout == nullptr || context.composition == nullptr || context.extension == nullptr)
    internal_fault("SkipRowState: a context without its layout, composition or extension");
  const SkipPlan& plan = context.plan;
  // A d of 0 would make d - 1 wrap in the sizes below, and the bound on k keeps the shift by k
  // defined.
  if (plan.k == 0 || plan.k >= 63 || plan.d == 0) internal_fault("SkipRowState: a plan without a skip");
  SkipRowState state(context);
  for (const InlineSkipKernel* kernel : context.kernels) {
    if (kernel == nullptr) internal_fault("SkipRowState: a missing skip kernel");
    Result<std::unique_ptr<SkipScratch>> scratch = kernel->make_scratch(plan);
    if (!scratch.ok()) return scratch.error();
    // Every kernel needs its scratch: without one its constraints would be
    // missing from the skip polynomial.
    if (scratch.value() == nullptr) return ProverError::invariant("sn01");
    state.scratches_.push_back(std::move(scratch.value()));
  }
  // With k = 3 and d = 3 a block has 8 rows, the extension 16 points and the base sums 24 entries.
  // With d = 1 the extension is empty, so the term buffer is still sized for one block.
  const uint64_t block = uint64_t{1} << plan.k;
  state.block_size_ = block;
  state.extension_size_ = (plan.d - 1) * block;
  // Each slot owns one contiguous stripe, starting at slot x block here and at slot x extension
  // size in the next buffer. Slots must therefore stay below the length of their list.
  state.gathered_.resize(context.layout->gather.size() * block);
  state.extended_.resize(context.layout->extend.size() * state.extension_size_);
  state.work_a_.resize(block);
  state.work_b_.resize(block);
  state.term_work_.resize(std::max(block, state.extension_size_));
  // The batch has to be known before the next line, because the stacked buffer holds one full
  // slice per block of a batch.
  state.batch_ = skip_block_batch(context.kernels);
  state.stacked_.resize(state.batch_ * skip_extension_total(plan));
  state.base_sums_.resize(plan.d * block);
  state.accumulator_.resize(skip_extension_total(plan));
  return state;
}

Status SkipRowState::run_block(uint64_t c) {
  // Each block's outcome depends on that block alone: a state that failed
  // still runs the blocks it is given, so the lowest failing block's error is
  // the one reported whatever the split among workers.
  auto fail = [&](ProverError e) -> Status {
    if (error_.ok()) error_ = e;
    return e;
  };
  const SkipRowContext& ctx = *ctx_;
  if (ctx.cancel != nullptr && ctx.cancel->load(std::memory_order_relaxed) != 0) return fail(ProverError::cancelled());
  const std::span<B256> stacked(stacked_.data(), skip_extension_total(ctx.plan));
  if (Status st = block_rows(c, stacked); !st.ok()) return fail(std::move(st).error());
  // Without eq weights only the base sums are produced, and the kernels are not run.
  if (ctx.eq != nullptr) {
    const size_t kernels = std::min(ctx.kernels.size(), scratches_.size());
    for (size_t i = 0; i < kernels; ++i) {
      // A failing kernel returns before `add_stacked`, so the accumulator misses this block
      // although the base sums already hold its terms. The recorded error makes `finish` withhold
      // both.
      if (Status st = ctx.kernels[i]->evaluate(ctx.sources, c, *scratches_[i], stacked); !st.ok())
        return fail(std::move(st).error());
    }
    add_stacked(c, stacked);
  }
  return {};
}

Status SkipRowState::run_blocks(uint64_t first, uint64_t count) {
  const SkipRowContext& ctx = *ctx_;
  if (count > batch_) internal_fault("skip row kernel: a batch larger than the state's");
  // A count of 0 succeeds without doing anything. Batching only helps the kernels, so without eq
  // weights the blocks simply go one by one.
  if (count <= 1 || ctx.eq == nullptr) {
    for (uint64_t b = 0; b < count; ++b)
      if (Status st = run_block(first + b); !st.ok()) return st;
    return {};
  }
  if (first > UINT64_MAX - count) internal_fault("skip row kernel: block index past the table");
  // The blocks' own rows one by one, then each kernel on all of them at once.
  // Should anything fail, the blocks run again one at a time, so that the
  // error is the lowest failing block's, as without batches.
  Status batch = [&]() -> Status {
    if (ctx.cancel != nullptr && ctx.cancel->load(std::memory_order_relaxed) != 0) return ProverError::cancelled();
    const uint64_t total = skip_extension_total(ctx.plan);
    // Block first + b owns slice b of the stacked buffer, from b x total up to (b + 1) x total.
    for (uint64_t b = 0; b < count; ++b)
      if (Status st = block_rows(first + b, std::span<B256>(stacked_.data() + b * total, total)); !st.ok()) return st;
    const std::span<B256> stacked(stacked_.data(), count * total);
    const size_t kernels = std::min(ctx.kernels.size(), scratches_.size());
    for (size_t i = 0; i < kernels; ++i) {
      // A kernel's own batch may be smaller than the state's, and a reported 0 counts as 1 so that
      // the loop advances. With count 4 and a kernel batch of 3, the calls cover blocks 0 to 2 and
      // then block 3.
      const uint64_t step = std::max<uint64_t>(1, ctx.kernels[i]->block_batch());
      for (uint64_t b = 0; b < count; b += step) {
        const uint64_t n = std::min(step, count - b);
        if (Status st = ctx.kernels[i]->evaluate_blocks(ctx.sources, first + b, n, *scratches_[i],
                                                        stacked.subspan(b * total, n * total), total);
            !st.ok())
          return st;
      }
    }
    // Folding waits until all kernels have succeeded on all blocks, so a failed batch leaves the
    // accumulator untouched before the rerun.
    for (uint64_t b = 0; b < count; ++b) add_stacked(first + b, std::span<B256>(stacked_.data() + b * total, total));
    return {};
  }();
  if (batch.ok()) return batch;
  // The failed batch may already have added to the base sums, and this rerun adds to them again.
  // Those sums are not handed out: either a block fails here and records its error, or the batch's
  // own error is recorded below.
  for (uint64_t b = 0; b < count; ++b)
    if (Status st = run_block(first + b); !st.ok()) return st;
  if (error_.ok()) error_ = batch;
  return batch;
}

Status SkipRowState::block_rows(uint64_t c, std::span<B256> stacked) {
  const SkipRowContext& ctx = *ctx_;
  const SkipLayout& layout = *ctx.layout;
  const SkipComposition& comp = *ctx.composition;
  const uint64_t b = block_size_, t_ext = extension_size_;
  // Keeps c x 2^k and the block's last row within 64 bits: for k = 3 the largest c is 2^61 - 1,
  // whose last row is 2^64 - 1.
  if (c > (UINT64_MAX >> ctx.plan.k)) internal_fault("skip row kernel: block index past the table");
  const uint64_t first_row = c * b;

  for (uint64_t s : layout.gather) {
    check_index(s, layout.gather_activity.size());
    // A skipped source keeps an earlier block's rows in its slot, so whatever reads that slot must
    // be inactive for this block too.
    if (!layout.gather_activity[s].active(c)) continue;
    const uint64_t slot = slot_of(layout.gather_slot, s);
    B256* out = gathered_.data() + slot * b;
    check_index(s, ctx.sources.size());
    // A combination is built from rows already in the gathered buffer. Its parts must come before
    // it in the gather list and be active in this block, or it would mix in old values.
    if (const auto* lc = ctx.sources[s].get_if<PolyVariant::LinearCombination>()) {
      std::fill(out, out + b, B256::zero());
      const size_t parts = std::min(lc->indices.size(), lc->coefficients.size());
      for (size_t j = 0; j < parts; ++j) {
        const B256* part = gathered_.data() + slot_of(layout.gather_slot, lc->indices[j]) * b;
        // The term buffer is at least one block long and is free at this stage, so it can hold the
        // scaled part.
        scale_b256_batch(part, lc->coefficients[j], term_work_.data(), b);
        for (uint64_t i = 0; i < b; ++i) out[i] += term_work_[i];
      }
      continue;
    }
    check_index(s, ctx.readers.size());
    read_rows(ctx.readers[s], first_row, {out, b});
  }

  auto gathered_product = [&](const B256& coefficient, const std::vector<uint64_t>& factors, uint64_t i) {
    B256 v = coefficient;
    for (uint64_t f : factors) v *= gathered_[slot_of(layout.gather_slot, f) * b + i];
    return v;
  };
  auto gathered_values = [&](uint64_t f) { return gathered_.data() + slot_of(layout.gather_slot, f) * b; };
  auto extended_values = [&](uint64_t f) { return extended_.data() + slot_of(layout.extend_slot, f) * t_ext; };
  B256* const work = term_work_.data();

  // Plain terms on the block's own rows go to the first 2^k entries of the base sums.
  for (const SkipTerm& term : comp.plain) {
    if (!term.activity.active(c)) continue;
    term_values(term.coefficient, term.factors, gathered_values, b, work);
    for (uint64_t i = 0; i < b; ++i) base_sums_[i] += work[i];
  }
  const bool zerocheck = ctx.eq != nullptr;
  // These checks also cover `add_stacked`, which later indexes the block weights with c and does
  // not check it again.
  if (zerocheck) {
    check_index(c, ctx.eq->blocks.size());
    if (ctx.eq->rows.size() != b) internal_fault("skip row kernel: eq row weights not one block");
  }
  if (zerocheck && ctx.base_flag) {
    for (const SkipWeightedTerm& term : comp.weighted) {
      if (!term.activity.active(c)) continue;
      // Both eq factors, row and block, are applied here at once. The stacked values below get
      // only the block factor, and only later in `add_stacked`.
      for (uint64_t i = 0; i < b; ++i)
        base_sums_[i] += gathered_product(term.coefficient, term.factors, i) * ctx.eq->rows[i] * ctx.eq->blocks[c];
    }
  }

  for (uint64_t s : layout.extend) {
    check_index(s, layout.extend_activity.size());
    if (!layout.extend_activity[s].active(c)) continue;
    const uint64_t slot = slot_of(layout.extend_slot, s);
    // The extension starts from the gathered rows, so each source in the extend list also needs a
    // gather slot filled for this block.
    const std::span<const B256> block(gathered_.data() + slot_of(layout.gather_slot, s) * b, b);
    const std::span<B256> out(extended_.data() + slot * t_ext, t_ext);
    if (Status st = skip_extend_blocks(*ctx.extension, block, work_a_, work_b_, out); !st.ok())
      return st;
  }

  // Extension points follow the block rows in the base sums: with k = 3 and d = 3, rows fill
  // entries 0 to 7 and points entries 8 to 23.
  if (t_ext > 0) {
    for (const SkipTerm& term : comp.plain) {
      if (!term.activity.active(c)) continue;
      term_values(term.coefficient, term.factors, extended_values, t_ext, work);
      for (uint64_t p = 0; p < t_ext; ++p) base_sums_[b + p] += work[p];
    }
  }

  if (zerocheck) {
    // The buffer still holds the previous block's scaled values, so it is cleared before terms and
    // kernels add to it. Only the listed segments are cleared here and folded later, so each
    // weighted term's segment must be covered by them.
    for (const SkipSegment& segment : ctx.segments) {
      const auto [lo, hi] = skip_domain_offset_range(segment, ctx.plan);
      std::fill(stacked.begin() + lo, stacked.begin() + hi, B256::zero());
    }
    for (const SkipWeightedTerm& term : comp.weighted) {
      if (!term.activity.active(c)) continue;
      const auto [lo, hi] = skip_domain_offset_range(term.segment, ctx.plan);
      // A slot has only the extension's length of values, so a longer segment would read into the
      // next source's stripe.
      if (hi - lo > t_ext) internal_fault("skip row kernel: a segment longer than the extension");
      term_values(term.coefficient, term.factors, extended_values, hi - lo, work);
      for (uint64_t p = 0; p < hi - lo; ++p) stacked[lo + p] += work[p];
    }
  }
  return {};
}

// Scales the buffer in place, so it must run exactly once per filled block. It needs eq weights
// and a c that `block_rows` has already checked.
void SkipRowState::add_stacked(uint64_t c, std::span<B256> stacked) {
  const SkipRowContext& ctx = *ctx_;
  const B256 w = ctx.eq->blocks[c];
  for (const SkipSegment& segment : ctx.segments) {
    const auto [lo, hi] = skip_domain_offset_range(segment, ctx.plan);
    scale_b256_batch(stacked.data() + lo, w, stacked.data() + lo, hi - lo);
    for (uint64_t p = lo; p < hi; ++p) accumulator_[p] += stacked[p];
  }
}

Result<SkipPartial> SkipRowState::finish() && {
  // A recorded error wins over the sums; the buffers are then freed with the state itself.
  if (!error_.ok()) return error_.error();
  SkipPartial partial{std::move(base_sums_), std::move(accumulator_)};
  scratches_.clear();
  gathered_ = {};
  extended_ = {};
  work_a_ = {};
  work_b_ = {};
  term_work_ = {};
  stacked_ = {};
  return partial;
}

Status skip_row_kernel(SkipRowState& state, uint64_t c) { return state.run_block(c); }

// Takes the largest batch after capping each one: kernels reporting 0, 3 and 9 give 4, and an
// empty list gives 1.
uint64_t skip_block_batch(std::span<const InlineSkipKernel* const> kernels) {
  uint64_t batch = 1;
  for (const InlineSkipKernel* kernel : kernels)
    if (kernel != nullptr) batch = std::max(batch, std::min(kernel->block_batch(), kSkipMaxBlockBatch));
  return batch;
}

std::optional<std::pair<std::vector<uint64_t>, uint64_t>> term_without_eq(const SkipTermContext& context,
                                                                          uint64_t term) {
  // Excluded ranges are half open: {2, 5} rules out terms 2, 3 and 4.
  for (const auto& [lo, hi] : context.excluded)
    if (term >= lo && term < hi) return std::nullopt;
  if (term >= context.terms.size()) return std::nullopt;
  const std::vector<uint64_t>& factors = context.terms[term].factors;
  if (factors.empty()) return std::nullopt;
  const auto eq = std::find(factors.begin(), factors.end(), context.eq_source);
  if (eq == factors.end()) return std::nullopt;
  std::vector<uint64_t> rest;
  rest.reserve(factors.size() - 1);
  // Copies what lies on both sides of the first eq factor, keeping the order: {5, 2, 5, 7} with eq
  // source 5 becomes {2, 5, 7}. A term with only the eq factor gives an empty list and width 1.
  rest.insert(rest.end(), factors.begin(), eq);
  rest.insert(rest.end(), eq + 1, factors.end());
  uint64_t width = 1;
  for (uint64_t f : rest) {
    if (f >= context.lanes.size() || context.lanes[f].kind == SkipSourceClass::kGeneral) return std::nullopt;
    width = std::max(width, context.lanes[f].width);
  }
  return std::make_pair(std::move(rest), width);
}

}  // namespace morvat
