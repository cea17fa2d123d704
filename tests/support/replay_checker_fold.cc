// The fold's replay: its sumcheck from the units' values, the last claim
// against the final layer, the openings against their roots, and every query
// followed from the committed leaves through the fold layers to the encoded
// final layer.

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "field/subfield_embedding.h"
#include "field/tower_basis.h"
#include "tests/support/merkle_verifier.h"
#include "tests/support/replay_checker_phases.h"

namespace morvat::testing {
namespace {

uint64_t element_bytes(uint8_t field) { return field == 0 ? 4 : field == 1 ? 8 : 16; }

// A unit element's raw bytes lifted into B256 through the field's embedding.
B256 lift(const uint8_t* p, uint8_t field) {
  if (field == 0) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return B256::from_b128(embed_b32_cell(v));
  }
  if (field == 1) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return B256::from_b128(embed_b64_cell(v));
  }
  return B256::from_b128(*B128::from_bytes({p, 16}));
}

// Folds the values at codeword positions first .. first + |v| - 1 (first a
// multiple of |v|) by the challenges in order; the value at first / |v| of
// the folded codeword.
B256 fold_run(std::vector<B256> v, uint64_t first, std::span<const B256> challenges) {
  for (const B256& r : challenges) {
    std::vector<B256> next(v.size() / 2);
    for (size_t i = 0; i < next.size(); ++i) next[i] = fold_pair(v[2 * i], v[2 * i + 1], first / 2 + i, r);
    first /= 2;
    v = std::move(next);
  }
  return v[0];
}

std::vector<uint64_t> shifted_leaves(std::span<const uint64_t> queries, uint64_t shift) {
  std::vector<uint64_t> out;
  for (uint64_t q : queries) out.push_back(q >> shift);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::string replay_fold(Transcript& t, const FoldReplayInput& in, const FoldView& proof, FoldReplayOutput* out) {
  FoldReplayOutput local;
  FoldReplayOutput& o = out != nullptr ? *out : local;
  o = {};
  const FoldParams& p = *in.params;
  const uint64_t n = p.max_vars, b = p.fold_arity_log, rate = p.log_inv_rate;
  if (b == 0 || n < p.final_vars || (n - p.final_vars) % b != 0) return "the fold parameters do not fit";
  const uint64_t rounds = (n - p.final_vars) / b;  // fold rounds R, R b sumcheck rounds
  if (rounds == 0) return "a fold without rounds";
  if (in.point.size() != n) return "the fold point has the wrong length";
  if (in.unit_values.size() != p.units.size()) return "one value a unit is due";
  if (proof.round_values.size() != 2 * rounds * b) return "the fold sends the wrong number of round values";
  if (proof.layer_roots.size() != 32 * (rounds - 1)) return "the fold sends the wrong number of layer roots";
  if (proof.final_layer.size() != (uint64_t{1} << p.final_vars)) return "the final layer has the wrong length";
  if (proof.openings.size() != p.groups.size()) return "one fold opening a group is due";

  const B256 lambda = draw(t, "fold_lambda");
  std::vector<B256> weights;  // lambda^(i+1)
  B256 w = lambda, claim = B256::zero();
  for (size_t i = 0; i < p.units.size(); ++i) {
    weights.push_back(w);
    claim += w * in.unit_values[i];
    w *= lambda;
  }

  for (uint64_t k = 0; k < rounds * b; ++k) {
    if (k >= b && k % b == 0) t.absorb_bytes("fold_round_root", proof.layer_roots.subspan(32 * (k / b - 1), 32));
    const B256 s1 = tower_to_poly(proof.round_values[2 * k]);
    const B256 s2 = tower_to_poly(proof.round_values[2 * k + 1]);  // the X^2 coefficient
    t.absorb_elements("fold_round", proof.round_values.subspan(2 * k, 2));
    const B256 r = draw(t, "fold_challenge");
    o.challenges.push_back(r);
    // s(0) = claim + s(1), s(X) = s(0) + (claim + s2) X + s2 X^2.
    claim = (claim + s1) + (claim + s2) * r + s2 * r * r;
  }

  // The last claim: eq(z, r) over the bound coordinates times the final
  // message's multilinear value at z's remaining ones.
  std::vector<B256> final_layer;
  for (const B256& v : proof.final_layer) final_layer.push_back(tower_to_poly(v));
  B256 scalar = B256::one();
  for (uint64_t k = 0; k < rounds * b; ++k) scalar *= B256::one() + in.point[k] + o.challenges[k];
  const std::vector<B256> eq_rest = eq_table(in.point.subspan(rounds * b));
  B256 value = B256::zero();
  for (size_t x = 0; x < final_layer.size(); ++x) value += final_layer[x] * eq_rest[x];
  if (claim != scalar * value) return "the fold's last claim is not the final layer's value";
  t.absorb_elements("fold_final_layer", proof.final_layer);

  Result<std::vector<uint64_t>> sampled = t.sample_indices("fold_query", p.num_queries, uint64_t{1} << (n - b + rate));
  if (!sampled.ok()) return "no fold queries: " + sampled.error().message();
  o.queries = *sampled;

  // Openings, and the opened leaf bytes of every group by leaf.
  std::vector<std::map<uint64_t, std::span<const uint8_t>>> opened(p.groups.size());
  size_t committed = 0;
  for (size_t gi = 0; gi < p.groups.size(); ++gi) {
    const FoldGroup& g = p.groups[gi];
    const uint64_t shift = g.skip ? b * g.round : 0;
    const std::vector<uint64_t> leaves = shifted_leaves(o.queries, shift);
    Root want;
    if (g.skip) {
      if (g.round == 0 || g.round >= rounds) return "a fold layer group outside the rounds";
      std::memcpy(want.data(), proof.layer_roots.data() + 32 * (g.round - 1), 32);
      if (g.leaf_bytes != (uint64_t{32} << b)) return "a fold layer's leaves are not 2^b values";
    } else {
      if (committed >= in.group_roots.size()) return "more committed groups than roots";
      want = in.group_roots[committed++];
      uint64_t row = 0;
      for (uint64_t u : g.units) row += element_bytes(p.units[u].field) << p.units[u].leaf_log;
      if (row != g.leaf_bytes) return "a committed group's leaf is not its units' rows";
    }
    const ProofOpening& op = proof.openings[gi];
    const std::optional<Node> root = opening_root(uint64_t{1} << g.log_leaves, p.num_queries, leaves, g.leaf_bytes,
                                                  g.skip ? 0x04 : 0x02, op.opened, op.path_a, op.path_b);
    if (!root) return "fold opening " + std::to_string(gi) + " is malformed";
    if (*root != want) return "fold opening " + std::to_string(gi) + " does not lead to its root";
    ++o.openings;
    for (size_t i = 0; i < leaves.size(); ++i)
      opened[gi][leaves[i]] = std::span<const uint8_t>(op.opened).subspan(i * g.leaf_bytes, g.leaf_bytes);
  }
  if (committed != in.group_roots.size()) return "fewer committed groups than roots";

  // Every query through the layers. Level 1 is layer 1's codeword (or the
  // final layer's when there is one round): the units' leaves fold into it.
  std::vector<const FoldGroup*> layer_group(rounds, nullptr);
  for (size_t gi = 0; gi < p.groups.size(); ++gi)
    if (p.groups[gi].skip) layer_group[p.groups[gi].round] = &p.groups[gi];
  std::vector<size_t> layer_index(rounds, 0);
  for (size_t gi = 0; gi < p.groups.size(); ++gi)
    if (p.groups[gi].skip) layer_index[p.groups[gi].round] = gi;
  for (uint64_t j = 1; j < rounds; ++j)
    if (layer_group[j] == nullptr) return "fold round " + std::to_string(j) + " has no layer group";

  const std::vector<uint64_t> queries = shifted_leaves(o.queries, 0);
  for (uint64_t q : queries) {
    B256 current = B256::zero();
    for (size_t gi = 0; gi < p.groups.size(); ++gi) {
      const FoldGroup& g = p.groups[gi];
      if (g.skip) continue;
      std::span<const uint8_t> leaf = opened[gi].at(q);
      size_t at = 0;
      for (uint64_t u : g.units) {
        const FoldUnit& unit = p.units[u];
        if (unit.leaf_log > b) return "a unit folds more than one round's variables in a leaf";
        const uint64_t eb = element_bytes(unit.field), count = uint64_t{1} << unit.leaf_log;
        std::vector<B256> v;
        for (uint64_t e = 0; e < count; ++e) v.push_back(lift(leaf.data() + at + e * eb, unit.field));
        at += eb * count;
        // A unit of d = b - J fewer variables reads only the last J
        // challenges of the first round.
        current += weights[u] * fold_run(std::move(v), q * count,
                                         std::span<const B256>(o.challenges).subspan(b - unit.leaf_log, unit.leaf_log));
      }
    }
    uint64_t position = q;  // in the codeword of the current level
    for (uint64_t j = 1; j < rounds; ++j) {
      std::span<const uint8_t> leaf = opened[layer_index[j]].at(position >> b);
      std::vector<B256> v(uint64_t{1} << b);
      for (size_t e = 0; e < v.size(); ++e) v[e] = *B256::from_bytes(leaf.subspan(32 * e, 32));
      if (v[position & ((uint64_t{1} << b) - 1)] != current)
        return "query " + std::to_string(q) + ": fold layer " + std::to_string(j) + " disagrees with the fold below";
      const uint64_t first = (position >> b) << b;
      current = fold_run(std::move(v), first, std::span<const B256>(o.challenges).subspan(j * b, b));
      position >>= b;
    }
    if (novel_basis_value(final_layer, cantor_point(position)) != current)
      return "query " + std::to_string(q) + ": the final layer's codeword disagrees with the fold";
  }
  return {};
}

}  // namespace morvat::testing
