/*
 * Two claims run through the proof: the real one, which goes into every round polynomial, and,
 * with a pad, a masked one that follows the values actually sent. A skip round turns the first k
 * variables into block weights, and the binding folds the sources by them before the ordinary
 * rounds begin. In each round the values are absorbed before the challenge is squeezed, and that
 * challenge then updates the claims and binds the state. The order of absorbs, squeezes and pad
 * draws is part of the protocol, so moving one changes the proof.
 */
#include "table/prove_sumcheck.h"

#include <algorithm>

#include "field/b256_dot.h"
#include "field/mul_batch.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "skip/eq_tables.h"
#include "skip/skip_domain.h"
#include "skip/skip_weights.h"
#include "skip/skip_zerocheck.h"
#include "sumcheck/column_source.h"
#include "sumcheck/composition.h"
#include "sumcheck/round_interpolation.h"

namespace morvat {

namespace {

Status poll(const std::atomic<uint8_t>* cancel) {
  // Relaxed order is enough because the flag only asks for a stop and no other data is read on the
  // strength of it.
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed) != 0) return ProverError::cancelled();
  return Status();
}

Status check_input(const SumcheckInput& input, const SkipPlan& skip) {
  const uint64_t n = input.num_vars;
  if (input.fold_window && (*input.fold_window < 2 || *input.fold_window > n))
    return ProverError::protocol("sumcheck", "sm02");
  if (input.eq_source) {
    const uint64_t e = *input.eq_source;
    const auto* eq = e < input.sources.size() ? input.sources[e].get_if<PolyVariant::Eq>() : nullptr;
    if (eq == nullptr || eq->point.size() < n) return ProverError::protocol("sumcheck", "sm03");
  }
  if (skip.k > n) return ProverError::protocol("sumcheck", "sm04");
  return Status();
}

// Rows [jB, (j + 1)B) of a plain source weighed by w, for j in [begin, end).
void weigh_blocks(const ColumnSource& src, std::span<const B256> w, uint64_t begin, uint64_t end, B256* out) {
  const size_t b = w.size();
  WipingVector<B256> rows(b);  // lifted trace rows
  for (uint64_t j = begin; j < end; ++j) {
    src.lift_rows(j * b, rows);
    // The output is indexed from begin, so the caller passes a pointer already moved to its first
    // block: with begin 256, block 257 lands in out[1].
    out[j - begin] = dot_b256(rows.data(), w.data(), b);
  }
}

}  // namespace

std::vector<B256> draw_zerocheck_point(Transcript& transcript, uint64_t count) {
  std::vector<B256> point;
  point.reserve(count);
  for (uint64_t i = 0; i < count; ++i) point.push_back(transcript.squeeze_challenge("r_zerocheck"));
  return point;
}

// Rows are taken in whole blocks, so with four weights and j = 3 the rows read are 12 to 15.
// Without weights the base is returned and the source is not read.
B256 weighted_block_value(std::span<const B256> weights, const B256& base, const PolyVariant& source, uint64_t j) {
  if (weights.empty()) return base;
  const ColumnSource src = ColumnSource::from_poly_variant(source);
  B256 acc = base;
  for (uint64_t t = 0; t < weights.size(); ++t) acc += weights[t] * src.value_at(j * weights.size() + t);
  return acc;
}

// The new sources are built beside the old ones and swapped in only at the end, so an error return
// leaves the state as it was. Every accepted kind pushes exactly one entry, which keeps each
// source at its old index.
Status bind_skip(SumcheckState& state, const SumcheckInput& input, std::vector<B256> weights) {
  const uint64_t b = weights.size();
  if (b < 2 || (b & (b - 1)) != 0 || state.round() != 0 || state.pending() != 0)
    return ProverError::invariant("sc09");
  const uint64_t k = static_cast<uint64_t>(__builtin_ctzll(b));
  if (k > state.num_vars()) return ProverError::invariant("sc09");
  const auto& old = state.sources();
  if (input.sources.size() < old.size()) return ProverError::invariant("sc11");
  const bool parallel = state.threads() >= 2 && state.rows() > 16384;
  const B256& w_last = weights[b - 1];
  std::vector<ColumnSource> sources;
  sources.reserve(old.size());
  // The plain sources' blocks are weighed in one parallel pass over all of
  // them: a pass a source left most workers idle on a table of many narrow
  // columns.
  struct Plain {
    size_t at;
    // Points into the state's present sources, so the weighing must be finished before
    // replace_after_skip takes the new ones.
    const ColumnSource* src;
    WipingVector<B256> out;
  };
  std::vector<Plain> plain;
  using K = ColumnSource::Kind;
  for (const ColumnSource& src : old) {
    switch (src.kind()) {
      case K::ExtSlice: {
        const auto& s = *src.get_if<ColumnSource::ExtSlice>();
        sources.push_back(ColumnSource::ExtSliceFolded{0, k, s.len / b, s.len - 1, s.data, s.len});
        break;
      }
      case K::ExtSliceNext: {
        const auto& s = *src.get_if<ColumnSource::ExtSliceNext>();
        sources.push_back(ColumnSource::ExtSliceFolded{1, k, s.len / b, s.len - 1, s.data, s.len});
        break;
      }
      case K::PackedBit: {
        const auto& s = *src.get_if<ColumnSource::PackedBit>();
        sources.push_back(ColumnSource::PackedBitFolded{s.bit, 0, k, s.column.len / b, s.column.len - 1, s.column});
        break;
      }
      case K::PackedBitNext: {
        const auto& s = *src.get_if<ColumnSource::PackedBitNext>();
        sources.push_back(ColumnSource::PackedBitFolded{s.bit, 1, k, s.column.len / b, s.column.len - 1, s.column});
        break;
      }
      case K::Eq: {
        const auto& eq = *src.get_if<ColumnSource::Eq>();
        if (eq.point.size() < k) return ProverError::invariant("sc12");
        // The eq polynomial is a product over coordinates, so the first k of them fold into one
        // scalar that joins the scale, and the rest stay as the point. With k = 2 and five
        // coordinates, four table entries are summed against the weights and three coordinates
        // remain.
        const std::vector<B256> e = eq_table_expand_serial(eq.point, k);
        B256 sum = B256::zero();
        for (uint64_t t = 0; t < b; ++t) sum += e[t] * weights[t];
        sources.push_back(ColumnSource::Eq{eq.scale * sum, std::vector<B256>(eq.point.begin() + k, eq.point.end())});
        break;
      }
      case K::LastRowAffine: {
        // Every block but the last weighs ones (the weights sum to one); the
        // last weighs c on its last row.
        const auto& s = *src.get_if<ColumnSource::LastRowAffine>();
        // The last block weighs (1 + w_last) + w_last c, which is 1 + w_last (c + 1) because
        // addition is its own inverse in this field; c = 1 gives 1 again.
        sources.push_back(ColumnSource::LastRowAffine{s.len / b, B256::one() + w_last * (s.c + B256::one())});
        break;
      }
      case K::BitSum:
      case K::Gathered:
      case K::Strided:
      case K::Rotated:
      case K::Column:
      case K::ColumnNext: {
        // The index is taken before the placeholder is pushed, so it names the slot that the
        // weighed blocks fill later.
        plain.push_back({sources.size(), &src, WipingVector<B256>(src.len() / b)});
        sources.push_back(ColumnSource::ExtOwned{});  // its blocks are weighed below
        break;
      }
      case K::Combination: {
        const auto& c = *src.get_if<ColumnSource::Combination>();
        // Weighing is linear, so the same coefficients over the folded members give the folded
        // combination and nothing needs recomputing.
        sources.push_back(ColumnSource::Combination{c.members, c.coefficients, c.coefficient_pairs});
        break;
      }
      case K::ExtOwned:
      case K::PackedBitFolded:
      case K::ExtSliceFolded:
        return ProverError::invariant("sc10");
    }
  }
  constexpr uint64_t kBlocksAPiece = 256;
  std::vector<uint64_t> first_piece(plain.size() + 1, 0);
  // Running piece counts, rounded up, give all sources one common numbering. Outputs of 600 and
  // 100 blocks make 3 and 1 pieces, so the table is 0, 3, 4: piece 2 covers blocks 512 to 599 of
  // the first source and piece 3 is the whole second one. Pieces write disjoint ranges, so they
  // can run in parallel without locks.
  for (size_t i = 0; i < plain.size(); ++i)
    first_piece[i + 1] = first_piece[i] + (plain[i].out.size() + kBlocksAPiece - 1) / kBlocksAPiece;
  auto weigh_piece = [&](size_t c) {
    const auto next = std::upper_bound(first_piece.begin(), first_piece.end(), c);
    const size_t i = static_cast<size_t>(next - first_piece.begin()) - 1;
    Plain& p = plain[i];
    const uint64_t lo = (c - first_piece[i]) * kBlocksAPiece;
    const uint64_t hi = std::min<uint64_t>(p.out.size(), lo + kBlocksAPiece);
    weigh_blocks(*p.src, weights, lo, hi, p.out.data() + lo);
  };
  if (parallel) {
    par::for_each_index(first_piece.back(), weigh_piece);
  } else {
    for (uint64_t c = 0; c < first_piece.back(); ++c) weigh_piece(c);
  }
  for (Plain& p : plain) sources[p.at] = ColumnSource::ExtOwned{std::move(p.out)};
  state.replace_after_skip(std::move(sources), std::move(weights));
  return Status();
}

Result<SumcheckResult> prove_sumcheck(const SumcheckInput& input, Transcript& transcript,
                                      std::vector<std::unique_ptr<InlineKernel>> kernels,
                                      const std::atomic<uint8_t>* cancel, OneTimePad* pad, const B256& initial_claim,
                                      const SkipPlan& skip) {
  if (Status s = check_input(input, skip); !s.ok()) return std::move(s).error();
  const uint64_t n = input.num_vars;
  const bool masked = pad != nullptr;
  SumcheckResult result;
  result.round_polys.reserve(n);
  result.challenges.reserve(n);
  B256 claim = B256::zero();
  B256 masked_claim = initial_claim;
  auto pad_entry = [&]() -> Result<B256> { return pad->next(); };

  std::vector<B256> block_weights;
  if (skip.k > 0) {
    if (Status s = poll(cancel); !s.ok()) return std::move(s).error();
    const uint64_t threads = thread_count_or_pool(std::nullopt);
    Result<SkipDomain> domain = SkipDomain::create(skip);
    if (!domain.ok()) return std::move(domain).error();
    // The skip round uses the kernels too, so it has to come before they are moved into the state.
    Result<std::vector<B256>> values = skip_zerocheck(input, skip, threads, kernels, cancel);
    if (!values.ok()) return std::move(values).error();
    std::vector<B256> sent = *values;
    const uint64_t block = uint64_t{1} << skip.k;
    if (masked) {
      // Masked values over the block's points sum to the initial claim.
      B256 block_sum = B256::zero();
      for (size_t i = 1; i < sent.size(); ++i) {
        Result<B256> e = pad_entry();
        if (!e.ok()) return std::move(e).error();
        sent[i] = (*values)[i] + *e;
        if (i < block) block_sum += sent[i];
      }
      // Adding the other block values makes the first 2^k sent values sum to the initial claim.
      // With k = 2, sent[0] is the claim plus sent[1], sent[2] and sent[3]; values from index 4 on
      // are padded but stay out of the sum.
      if (!sent.empty()) sent[0] = initial_claim + block_sum;
    }
    std::vector<B256> sent_tower(sent.size());
    for (size_t i = 0; i < sent.size(); ++i) sent_tower[i] = poly_to_tower(sent[i]);
    transcript.absorb_elements("skip_poly", sent_tower);
    const B256 r_s = transcript.squeeze_challenge("skip_r");
    Result<B256> c = eval_skip_values(*domain, *values, r_s);
    if (!c.ok()) return std::move(c).error();
    claim = *c;
    if (masked) {
      Result<B256> mc = eval_skip_values(*domain, sent, r_s);
      if (!mc.ok()) return std::move(mc).error();
      masked_claim = *mc;
    }
    block_weights = skip_block_weights(*domain, r_s);
    if (!sent_tower.empty()) result.skip_poly.assign(sent_tower.begin() + 1, sent_tower.end());
    result.challenges.push_back(r_s);
  }

  SumcheckState state = SumcheckState::create(input, std::move(kernels));
  if (skip.k > 0) {
    if (Status s = bind_skip(state, input, std::move(block_weights)); !s.ok()) return std::move(s).error();
  }

  // Read after the skip binding, so the variables already bound by it get no round of their own.
  const uint64_t rounds = state.num_vars();
  for (uint64_t i = 0; i < rounds; ++i) {
    if (Status s = poll(cancel); !s.ok()) return std::move(s).error();
    const std::vector<B256> values = state.round_poly(claim);
    std::vector<B256> sent = values;
    if (masked) {
      // The masked first value is derived from the second, so a shorter round cannot be masked.
      if (values.size() < 2) return ProverError::protocol("sumcheck", "sm01");
      for (size_t j = 1; j < values.size(); ++j) {
        Result<B256> e = pad_entry();
        if (!e.ok()) return std::move(e).error();
        // The pad entry is added in polynomial form, so the value is converted from tower form and
        // back around the addition.
        sent[j] = poly_to_tower(tower_to_poly(values[j]) + *e);
      }
      // Chosen so that sent[0] + sent[1] equals the masked claim, the relation from which the
      // omitted first value is recovered.
      sent[0] = poly_to_tower(masked_claim + tower_to_poly(sent[1]));
    }
    transcript.absorb_elements("round_poly", sent);
    const B256 r = transcript.squeeze_challenge("challenge_r");
    result.challenges.push_back(r);
    claim = eval_round_poly(values, r);
    if (masked) masked_claim = eval_round_poly(sent, r);
    result.round_polys.emplace_back(sent.begin() + std::min<size_t>(1, sent.size()), sent.end());
    state.bind(r);
  }

  WipingVector<B256> finals = state.final_values();
  // With a pad the final value is the masked claim left by the last round; otherwise the
  // composition is evaluated afresh at the bound sources.
  const B256 v = masked ? masked_claim : Composition{input.terms}.evaluate(finals);
  result.final_val = poly_to_tower(v);
  transcript.absorb_element("final_val", result.final_val);
  result.final_values = std::move(finals);
  return result;
}

}  // namespace morvat
