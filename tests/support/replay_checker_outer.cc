// The outer proof's replay: the openings of the pad and aux rows against
// their roots, and at every opened column the proximity combination and the
// quadratic test; the quadratic polynomial's zeros on the data positions.
// Polynomials are evaluated point by point from their novel-basis
// coefficients, never through the code's transforms.

#include <algorithm>
#include <string>

#include "field/tower_basis.h"
#include "tests/support/merkle_verifier.h"
#include "tests/support/replay_checker_phases.h"

namespace morvat::testing {
namespace {

std::vector<B256> to_poly(std::span<const B256> tower) {
  std::vector<B256> out;
  for (const B256& v : tower) out.push_back(tower_to_poly(v));
  return out;
}

// The codeword position's point: beta_(log n) + the sum of beta_b over its set bits.
B256 codeword_point(const LigeroCode& code, uint64_t c) {
  B256 x = code.shift();
  for (uint64_t b = 0; c >> b; ++b)
    if ((c >> b) & 1) x += code.basis()[b];
  return x;
}

B256 message_point(const LigeroCode& code, uint64_t c) {
  B256 x = B256::zero();
  for (uint64_t b = 0; c >> b; ++b)
    if ((c >> b) & 1) x += code.basis()[b];
  return x;
}

// X_k, k = 2^log_k: the subspace polynomial s_(log k), zero on the message subspace.
B256 vanisher(const LigeroCode& code, const B256& x) {
  B256 y = x;
  for (uint64_t k = code.k(); k > 1; k >>= 1) y = B256::square(y) + y;
  return y;
}

struct Draws {
  std::vector<B256> r_lin, r_quad;
  std::vector<uint64_t> positions;
};

// From "outer_r_lin" to "outer_idx" on t, with `lin` linear draws.
Result<Draws> tail(Transcript& t, uint64_t lin, uint64_t h, uint64_t n, uint64_t queries, const ProofOuter& proof) {
  Draws d;
  for (uint64_t i = 0; i < lin; ++i) d.r_lin.push_back(draw(t, "outer_r_lin"));
  t.absorb_elements("outer_q", proof.q);
  for (uint64_t i = 0; i < h; ++i) d.r_quad.push_back(draw(t, "outer_r_quad"));
  t.absorb_elements("outer_p0", proof.p0);
  Result<std::vector<uint64_t>> idx = t.sample_indices("outer_idx", queries, n);
  if (!idx.ok()) return idx.error();
  d.positions = *idx;
  std::sort(d.positions.begin(), d.positions.end());
  d.positions.erase(std::unique(d.positions.begin(), d.positions.end()), d.positions.end());
  return d;
}

bool same_positions(std::span<const uint64_t> a, std::span<const uint32_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

std::string replay_outer(Transcript& t, const OuterReplayInput& in, const ProofOuter& proof, OuterReplayOutput* out) {
  OuterReplayOutput local;
  OuterReplayOutput& o = out != nullptr ? *out : local;
  o = {};
  const LigeroCode& code = *in.code;
  const uint64_t k = code.k(), n = code.n(), a = in.pad_rows, h = in.wire_rows;
  const uint64_t mask = a + 3 * h, rows = mask + 5;
  if (proof.aux_root.size() != 32) return "the aux root is not 32 bytes";
  if (proof.w.size() != k || proof.q.size() != 2 * k || proof.p0.size() != 2 * k)
    return "outer polynomials of the wrong length";

  t.absorb_bytes("aux_root", proof.aux_root);
  std::vector<B256> r;
  for (uint64_t i = 0; i < mask + 4; ++i) r.push_back(draw(t, "outer_r"));
  t.absorb_elements("outer_w", proof.w);

  Draws d;
  if (in.linear_draws) {
    Result<Draws> got = tail(t, *in.linear_draws, h, n, in.queries, proof);
    if (!got.ok()) return "no outer columns: " + got.error().message();
    d = std::move(got).value();
    o.linear_draws = *in.linear_draws;
  } else {
    bool found = false;
    for (uint64_t lin = 0; lin < 48 && !found; ++lin) {
      Transcript fork = t;
      Result<Draws> got = tail(fork, lin, h, n, in.queries, proof);
      if (!got.ok()) return "no outer columns: " + got.error().message();
      if (!same_positions(got->positions, proof.pad_opening.indices)) continue;
      t = fork;
      d = std::move(got).value();
      o.linear_draws = lin;
      found = true;
    }
    if (!found) return "no count of linear challenges draws the opened outer columns";
  }

  const ProofRowOpening* openings[2] = {&proof.pad_opening, &proof.aux_opening};
  const uint64_t group_rows[2] = {a, 3 * h + 5};
  Root roots[2];
  roots[0] = in.pad_root;
  std::copy(proof.aux_root.begin(), proof.aux_root.end(), roots[1].begin());
  for (int g = 0; g < 2; ++g) {
    const ProofRowOpening& op = *openings[g];
    if (!same_positions(d.positions, op.indices)) return "the opened outer columns are not the sampled ones";
    if (op.values.size() != d.positions.size() * group_rows[g]) return "an outer opening of the wrong size";
    std::vector<uint8_t> leaf_bytes;
    for (const B256& v : op.values) {
      const std::array<uint8_t, 32> bytes = v.bytes();
      leaf_bytes.insert(leaf_bytes.end(), bytes.begin(), bytes.end());
    }
    const std::optional<Node> root =
        opening_root(n, in.queries, d.positions, 32 * group_rows[g], 0x03, leaf_bytes, op.path_a, op.path_b);
    if (!root || *root != roots[g])
      return g == 0 ? "the pad opening does not lead to the pad root" : "the aux opening does not lead to the aux root";
  }

  auto cell = [&](size_t p, uint64_t row) {
    if (row < a) return tower_to_poly(proof.pad_opening.values[p * a + row]);
    return tower_to_poly(proof.aux_opening.values[p * (3 * h + 5) + (row - a)]);
  };
  const std::vector<B256> w = to_poly(proof.w), p0 = to_poly(proof.p0);
  for (size_t p = 0; p < d.positions.size(); ++p) {
    const B256 x = codeword_point(code, d.positions[p]);
    // Proximity: row A plus every other row weighted by its challenge.
    B256 want = cell(p, mask);
    for (uint64_t row = 0, j = 0; row < rows; ++row)
      if (row != mask) want += r[j++] * cell(p, row);
    if (novel_basis_value(w, x) != want) return "the proximity polynomial disagrees with an opened column";
    // Quadratic: the filler row, X_k times random row C, and x y + z of every wire row.
    want = cell(p, mask + 3) + vanisher(code, x) * cell(p, mask + 4);
    for (uint64_t i = 0; i < h; ++i)
      want += d.r_quad[i] * (cell(p, a + i) * cell(p, a + h + i) + cell(p, a + 2 * h + i));
    if (novel_basis_value(p0, x) != want) return "the quadratic polynomial disagrees with an opened column";
    ++o.columns;
  }
  if (in.usable > k) return "more data positions than message positions";
  if (in.usable * 2 * k <= in.pointwise_limit) {
    for (uint64_t c = 0; c < in.usable; ++c)
      if (!novel_basis_value(p0, message_point(code, c)).is_zero())
        return "the quadratic polynomial is not zero on data position " + std::to_string(c);
  } else {
    // Too many points to take one by one: the transform over the product domain.
    std::vector<B256> v = p0;
    if (!code.product_ntt().forward(v, B256::zero()).ok()) return "the product domain refuses the polynomial";
    for (uint64_t c = 0; c < in.usable; ++c)
      if (!v[c].is_zero()) return "the quadratic polynomial is not zero on data position " + std::to_string(c);
  }
  return {};
}

}  // namespace morvat::testing
