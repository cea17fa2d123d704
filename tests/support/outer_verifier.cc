/*
 * Replays the transcript of an outer proof and checks its three polynomials against the opened
 * columns. Challenges must be drawn and polynomials absorbed in the fixed order below, because
 * each draw depends on what the model took in before it. The sampled positions then select the
 * columns whose Merkle openings are checked, and only after that are the opened values used.
 * Transcript and proof elements are in tower form, and the arithmetic is done in polynomial form
 * after conversion.
 */
#include "tests/support/outer_verifier.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "field/tower_basis.h"
#include "tests/support/merkle_verifier.h"

namespace morvat::testing {
namespace {

B256 challenge(ByteStreamTranscript& model, std::string_view label) {
  const std::array<uint8_t, 32> bytes = model.squeeze(label);
  return tower_to_poly(*B256::from_bytes(bytes));
}

// Absorbs the elements as they stand in the proof, in tower form, before any conversion.
void absorb(ByteStreamTranscript& model, std::string_view label, std::span<const B256> elements) {
  std::vector<std::array<uint8_t, 32>> items;
  for (const B256& e : elements) items.push_back(e.bytes());
  model.elements(label, items);
}

// The values of a polynomial (novel-basis coefficients, tower form) on the
// codeword coset, and on the product domain of the message (first k points).
std::vector<B256> on_codeword(const LigeroCode& code, std::span<const B256> coeffs) {
  std::vector<B256> v(code.n());
  for (size_t i = 0; i < coeffs.size() && i < v.size(); ++i) v[i] = tower_to_poly(coeffs[i]);
  (void)code.codeword_ntt().forward(v, code.shift());
  return v;
}

std::vector<B256> on_message(const LigeroCode& code, std::span<const B256> coeffs) {
  // The polynomials summed or tested here have 2k coefficients, so the transform needs 2k points
  // although only the first k values are kept.
  std::vector<B256> v(2 * code.k());
  for (size_t i = 0; i < coeffs.size() && i < v.size(); ++i) v[i] = tower_to_poly(coeffs[i]);
  (void)code.product_ntt().forward(v, B256::zero());
  v.resize(code.k());
  return v;
}

// X_k at codeword position c: the subspace polynomial s_(log k) at the point
// shift + sum of beta_b over the set bits b of c.
B256 vanisher_at(const LigeroCode& code, uint64_t c) {
  B256 y = code.shift();
  for (uint64_t b = 0; (c >> b) != 0; ++b)
    if ((c >> b) & 1) y += code.basis()[b];
  // Halving k down to 1 gives log2(k) passes of y^2 + y: three for k = 8.
  for (uint64_t k = code.k(); k > 1; k >>= 1) y = B256::square(y) + y;
  return y;
}

}  // namespace

std::string verify_outer_proof(ByteStreamTranscript& model, const OuterVerifierInput& in, const OuterProof& proof,
                               OuterReplay* replay) {
  const OuterLayout& layout = *in.layout;
  const LigeroCode& code = layout.code;
  const OuterGeometry& g = layout.geometry;
  const uint64_t k = code.k(), n = code.n(), h = g.wire_rows, a = g.pad_rows;
  // Row order is a pad rows, three groups of h wire rows, then five mask rows starting at index
  // mask.
  const uint64_t mask = a + 3 * h, rows = mask + 5;
  if (proof.w_coeffs.size() != k || proof.q_coeffs.size() != 2 * k || proof.p0_coeffs.size() != 2 * k)
    return "polynomials of the wrong length";

  OuterReplay local;
  OuterReplay& rp = replay != nullptr ? *replay : local;
  // Clears a replay the caller reuses, so that old challenges do not stay in front of the new
  // ones.
  rp = {};
  for (uint64_t i = 0; i < mask + 4; ++i) rp.r.push_back(challenge(model, "outer_r"));
  absorb(model, "outer_w", proof.w_coeffs);
  const uint64_t m = in.affine_rows;
  // The number of bits needed to index m rows, log2(m) rounded up: m = 5 gives 64 - 61 = 3. Below
  // 2 the shortcut avoids counting the leading zeros of 0, which is undefined.
  const uint64_t lin = m < 2 ? 0 : 64 - static_cast<uint64_t>(__builtin_clzll(m - 1));
  for (uint64_t i = 0; i < lin; ++i) rp.r_lin.push_back(challenge(model, "outer_r_lin"));
  const LinearBatchOutput batch = in.batch(rp.r_lin);
  absorb(model, "outer_q", proof.q_coeffs);
  for (uint64_t i = 0; i < h; ++i) rp.r_quad.push_back(challenge(model, "outer_r_quad"));
  absorb(model, "outer_p0", proof.p0_coeffs);
  const uint64_t queries = layout.params.queries;
  while (rp.positions.size() < queries) {
    const std::array<uint8_t, 32> bytes = model.squeeze("outer_idx");
    // Each squeeze yields four 64-bit words, and words left over after the last query are dropped.
    // Six queries take two squeezes and use two words of the second.
    for (size_t w = 0; w < 4 && rp.positions.size() < queries; ++w) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + 8 * w, 8);
      rp.positions.push_back(word % n);
    }
  }
  // The replay keeps the draws with repeats and in order, while the openings list each position
  // once, ascending.
  std::vector<uint64_t> pos = rp.positions;
  std::sort(pos.begin(), pos.end());
  pos.erase(std::unique(pos.begin(), pos.end()), pos.end());

  const OuterOpening* openings[2] = {&proof.pad_opening, &proof.aux_opening};
  const uint64_t group_rows[2] = {a, 3 * h + 5};
  const Digest roots[2] = {in.pad_root, proof.aux_root};
  for (int o = 0; o < 2; ++o) {
    const OuterOpening& op = *openings[o];
    if (op.indices.size() != pos.size() || !std::equal(pos.begin(), pos.end(), op.indices.begin()))
      return "opened positions differ from the sampled ones";
    if (op.values.size() != pos.size() * group_rows[o]) return "opening of the wrong size";
    std::vector<uint8_t> bytes;
    for (const B256& v : op.values) {
      const auto b = v.bytes();
      bytes.insert(bytes.end(), b.begin(), b.end());
    }
    // The cap size follows from the number of queries drawn, not from the number of distinct
    // positions.
    const std::optional<Node> root =
        opening_root(n, queries, pos, 32 * group_rows[o], 0x03, bytes, op.siblings, op.cap);
    if (!root || *root != roots[o]) return o == 0 ? "pad opening does not lead to the pad root"
                                                  : "aux opening does not lead to the aux root";
  }

  // The column of every row at each opened position, polynomial form.
  auto cell = [&](size_t p, uint64_t row) {
    if (row < a) return tower_to_poly(proof.pad_opening.values[p * a + row]);
    return tower_to_poly(proof.aux_opening.values[p * (3 * h + 5) + (row - a)]);
  };
  const std::vector<B256> w = on_codeword(code, proof.w_coeffs);
  const std::vector<B256> q = on_codeword(code, proof.q_coeffs);
  const std::vector<B256> p0 = on_codeword(code, proof.p0_coeffs);
  std::vector<std::vector<B256>> encoded;
  for (const std::vector<B256>& r : batch.rows) {
    std::vector<B256> buf(n);
    std::copy(r.begin(), r.end(), buf.begin());
    if (!code.encode_row(buf).ok()) return "weight row does not encode";
    encoded.push_back(std::move(buf));
  }
  for (size_t p = 0; p < pos.size(); ++p) {
    const uint64_t c = pos[p];
    B256 want = cell(p, mask);
    // The row at mask enters with coefficient one and uses no challenge, so j falls one behind t
    // after it.
    for (uint64_t t = 0, j = 0; t < rows; ++t)
      if (t != mask) want += rp.r[j++] * cell(p, t);
    if (w[c] != want) return "proximity polynomial disagrees with an opened column";
    const B256 v = vanisher_at(code, c);
    // A row encodes k message values but q has 2k coefficients, so its mask is split over two
    // rows, the second scaled by the vanisher. The p0 check below does the same.
    want = cell(p, mask + 1) + v * cell(p, mask + 2);
    for (size_t i = 0; i < encoded.size(); ++i) want += encoded[i][c] * cell(p, batch.row_numbers[i]);
    if (q[c] != want) return "linear polynomial disagrees with an opened column";
    want = cell(p, mask + 3) + v * cell(p, mask + 4);
    // In characteristic two, x * y + z is zero exactly when x * y = z.
    for (uint64_t i = 0; i < h; ++i)
      want += rp.r_quad[i] * (cell(p, a + i) * cell(p, a + h + i) + cell(p, a + 2 * h + i));
    if (p0[c] != want) return "quadratic polynomial disagrees with an opened column";
  }
  B256 sum;
  for (const B256& x : on_message(code, proof.q_coeffs)) sum += x;
  if (sum != batch.constant) return "linear test: the message sum is not the batched constant";
  const std::vector<B256> p0_msg = on_message(code, proof.p0_coeffs);
  // Positions from usable up to k are not tested.
  for (uint64_t x = 0; x < g.usable; ++x)
    if (!p0_msg[x].is_zero()) return "quadratic test: non-zero on a data position";
  return {};
}

}  // namespace morvat::testing
