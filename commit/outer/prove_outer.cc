/*
 * Produces the outer proof from the committed pad and aux rows in three tests: a random
 * combination of all rows, the linear batch and the product relation. Each test sums codewords
 * position by position, interpolates the sum to coefficients and absorbs them before the next
 * challenges are squeezed, so the order of these steps is part of the protocol. Only after the
 * third response are the column positions sampled, and both commitments are opened there. The two
 * commitments act as one list of rows through OuterRows, whose last five rows mask the tests.
 */
#include "commit/outer/prove_outer.h"

#include <algorithm>
#include <bit>

#include "commit/group_commit.h"
#include "commit/merkle_tree.h"
#include "commit/outer/table_affine_rows.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"

namespace morvat {
namespace {

constexpr const char* kLigero = "ligero";
// Columns of one task of the combination kernels.
constexpr size_t kColumnChunk = 1024;

ProverError ligero(const char* message) { return ProverError::protocol(kLigero, message); }

// out[c] += r_i row_i[c] for c < |out| over the pairs, in chunks of columns;
// a pair counts only on the columns below both lengths.
void accumulate_rows(std::span<B256> out, std::span<const std::pair<B256, const OuterRow*>> pairs) {
  // Splitting by columns gives each task its own stretch of out, so tasks share no written cell,
  // and one chunk of out is reused across all the rows.
  par::for_each_chunk(out.size(), kColumnChunk, [&](size_t begin, size_t end) {
    for (const auto& [r, row] : pairs) {
      const size_t stop = std::min(end, row->size());
      for (size_t c = begin; c < stop; ++c) out[c] += r * (*row)[c];
    }
  });
}

}  // namespace

// Row numbers run through the pad commitment first and go on into aux: with 3 pad rows, row 4 is
// aux row 1. The pointer borrows from the commitment, and null means the number lies past both.
const OuterRow* OuterRows::row(uint64_t r) const {
  if (r < pad->rows.size()) return &pad->rows[r];
  r -= pad->rows.size();
  if (r < aux->rows.size()) return &aux->rows[r];
  return nullptr;
}

// The usable width, not the full message length, becomes P, so weights fall on usable columns
// only.
OuterShape outer_shape(const OuterGeometry& g) { return {g.usable, g.pad_rows, g.wire_rows}; }

// Evaluates basis polynomial k over the codeword domain by transforming a unit vector, then checks
// the result. Adding a multiple of it to a response leaves the values on the message domain
// unchanged, which is what lets row_plus_product mask the tests.
Result<std::vector<B256>> message_vanisher(const LigeroCode& code) {
  const uint64_t k = code.k(), n = code.n();
  if (k >= n || 2 * k > n) internal_fault("message vanisher: a message as long as the codeword");
  std::vector<B256> v(n);
  v[k] = B256::one();
  if (!code.codeword_ntt().forward(v, code.shift()).ok()) return ligero("vanisher evaluation rejected its length");
  // X_k has degree k and is zero on the message subspace; a code that says
  // otherwise is inconsistent.
  std::vector<B256> back = v;
  // The check goes back to coefficients, wants those from 2k on to be zero, and evaluates the
  // first 2k without the shift, where the first k values are the message positions.
  if (!code.codeword_ntt().inverse(back, code.shift()).ok()) return ligero("response interpolation rejected its length");
  const bool high_zero = std::all_of(back.begin() + static_cast<ptrdiff_t>(2 * k), back.end(),
                                     [](const B256& x) { return x.is_zero(); });
  back.resize(2 * k);
  if (!code.product_ntt().forward(back, B256::zero()).ok()) return ligero("product evaluation rejected its length");
  const bool message_zero = std::all_of(back.begin(), back.begin() + static_cast<ptrdiff_t>(k),
                                        [](const B256& x) { return x.is_zero(); });
  if (!high_zero || !message_zero) return ligero("novel basis element k does not vanish on the message domain");
  return v;
}

// Returns row b plus v times row c at every codeword position. With the vanisher as v, row c drops
// out on the message domain, so only row b adds to the message values there while row c randomizes
// the rest.
Result<std::vector<B256>> row_plus_product(const OuterRows& rows, std::span<const B256> v, uint64_t b, uint64_t c) {
  const uint64_t n = rows.pad->codeword_len;
  if (b >= rows.count() || c >= rows.count() || v.size() != n) return ligero("lg09");
  const OuterRow* rb = rows.row(b);
  const OuterRow* rc = rows.row(c);
  if (rb == nullptr || rc == nullptr) return ligero("lg10");
  const size_t len = std::min({rb->size(), rc->size(), v.size()});
  std::vector<B256> out(rb->begin(), rb->end());
  // Positions past the shortest input keep the plain value of row b.
  par::for_each_chunk(len, kColumnChunk, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) out[i] += v[i] * (*rc)[i];
  });
  return out;
}

std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> wire_row_triples(const OuterGeometry& g) {
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> out;
  out.reserve(g.wire_rows);
  // The x, y and z rows of the products lie in three blocks of wire_rows after the pad rows. With
  // 3 pad rows and 2 wire rows the triples are (3, 5, 7) and (4, 6, 8).
  for (uint64_t i = 0; i < g.wire_rows; ++i)
    out.emplace_back(g.pad_rows + i, g.pad_rows + g.wire_rows + i, g.pad_rows + 2 * g.wire_rows + i);
  return out;
}

std::vector<B256> draw_quadratic_challenges(Transcript& transcript, uint64_t count) {
  std::vector<B256> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) out.push_back(transcript.squeeze_challenge("outer_r_quad"));
  return out;
}

Result<std::vector<std::vector<B256>>> encode_weight_rows(const LigeroCode& code,
                                                          std::span<const std::vector<B256>> rows) {
  return par::try_collect(rows.size(), [&](size_t i) -> Result<std::vector<B256>> {
    if (rows[i].size() > code.k()) return ligero("weight message exceeds the code length");
    std::vector<B256> buffer(code.n());
    // A weight row is shorter than the codeword; the rest of the buffer stays zero and the row is
    // encoded in place.
    std::copy(rows[i].begin(), rows[i].end(), buffer.begin());
    if (Status s = code.encode_row(buffer); !s.ok()) return std::move(s).error();
    return buffer;
  });
}

// Sums encoded weight row times committed row over the batch, on top of the mask made from rows
// mask_row and mask_row + 1. A product of two polynomials of degree below k has degree below 2k,
// hence the 2k coefficients of the response. encoded[i] belongs to matrix row indices[i].
Result<std::vector<B256>> linear_test(const OuterRows& rows, std::span<const std::vector<B256>> encoded,
                                      std::span<const uint64_t> indices, std::span<const B256> vanisher,
                                      uint64_t mask_row, const LigeroCode& code) {
  if (encoded.size() != indices.size()) return ligero("lg08");
  for (uint64_t r : indices)
    if (r >= rows.count()) return ligero("lg08");
  std::vector<std::pair<const std::vector<B256>*, const OuterRow*>> pairs;
  // Pointers are looked up before the parallel part, so a missing row ends in an error here and
  // the kernel has nothing to report.
  for (size_t i = 0; i < indices.size(); ++i) {
    const OuterRow* row = rows.row(indices[i]);
    if (row == nullptr) return ligero("lg10");
    pairs.emplace_back(&encoded[i], row);
  }
  Result<std::vector<B256>> s = row_plus_product(rows, vanisher, mask_row, mask_row + 1);
  if (!s) return std::move(s).error();
  std::vector<B256>& acc = *s;
  par::for_each_chunk(acc.size(), kColumnChunk, [&](size_t begin, size_t end) {
    for (const auto& [enc, row] : pairs) {
      const size_t stop = std::min({end, enc->size(), row->size()});
      for (size_t c = begin; c < stop; ++c) acc[c] += (*enc)[c] * (*row)[c];
    }
  });
  return interpolate_coset_coefficients(code, std::move(acc), 2 * code.k());
}

// Sums r (x y + z) over the product rows, on top of its own pair of mask rows. In characteristic
// 2, x y + z is zero exactly where z = x y, so for correct products the sum vanishes on the
// message domain.
Result<std::vector<B256>> quadratic_test(const OuterRows& rows,
                                         std::span<const std::tuple<uint64_t, uint64_t, uint64_t>> triples,
                                         std::span<const B256> challenges, std::span<const B256> vanisher,
                                         uint64_t mask_row, const LigeroCode& code) {
  if (challenges.size() != triples.size()) return ligero("lg06");
  struct Triple {
    B256 r;
    const OuterRow *x, *y, *z;
  };
  std::vector<Triple> items;
  for (size_t j = 0; j < triples.size(); ++j) {
    const auto [a, b, c] = triples[j];
    if (a >= rows.count() || b >= rows.count() || c >= rows.count()) return ligero("lg07");
    const OuterRow *x = rows.row(a), *y = rows.row(b), *z = rows.row(c);
    if (x == nullptr || y == nullptr || z == nullptr) return ligero("lg10");
    items.push_back({challenges[j], x, y, z});
  }
  Result<std::vector<B256>> u = row_plus_product(rows, vanisher, mask_row, mask_row + 1);
  if (!u) return std::move(u).error();
  std::vector<B256>& acc = *u;
  // The kernel below runs to the end of its chunk without looking at row lengths, so short rows
  // have to be caught first.
  for (const Triple& t : items)
    if (t.x->size() < acc.size() || t.y->size() < acc.size() || t.z->size() < acc.size())
      internal_fault("quadratic test: a product row shorter than the codeword");
  par::for_each_chunk(acc.size(), kColumnChunk, [&](size_t begin, size_t end) {
    for (const Triple& t : items)
      for (size_t c = begin; c < end; ++c) acc[c] += t.r * ((*t.x)[c] * (*t.y)[c] + (*t.z)[c]);
  });
  return interpolate_coset_coefficients(code, std::move(acc), 2 * code.k());
}

Result<std::vector<uint64_t>> sample_outer_columns(Transcript& transcript, uint64_t n, uint64_t queries) {
  Result<std::vector<uint64_t>> idx = transcript.sample_indices("outer_idx", queries, n);
  if (!idx) return std::move(idx).error();
  std::vector<uint64_t> out = std::move(idx).value();
  // Sorting and removing repeats gives the ascending, distinct form an opening needs. Draws of 9,
  // 4, 9 leave 4 and 9, so fewer positions than queries may be opened.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<OuterOpening> open_outer_columns(const RowCommitment& commitment, std::span<const uint64_t> positions,
                                        uint64_t queries) {
  for (uint64_t p : positions)
    if (p >= commitment.codeword_len) return ligero("lg01");
  const MerkleTree& tree = commitment.tree;
  if (!tree.built()) internal_fault("outer opening of a tree not built");
  // The node indices below assume a tree stored with all its levels.
  if (tree.omitted_levels() != 0) return ligero("lg02");
  const uint64_t leaves = tree.leaf_count();
  const std::span<const Digest> nodes = tree.nodes();
  std::vector<uint64_t> level(positions.begin(), positions.end());
  std::sort(level.begin(), level.end());
  level.erase(std::unique(level.begin(), level.end()), level.end());
  OuterOpening out;
  for (uint64_t p : level) out.indices.push_back(static_cast<uint32_t>(p));
  // A position past the leaves cannot be opened (the tree covers the codeword).
  if (!level.empty() && level.back() >= leaves) internal_fault("outer opening past the tree's leaves");
  // Counting trailing zeros gives the logarithm for a power of two leaves; 8 leaves give 3.
  const uint64_t log_leaves = leaves == 0 ? 0 : static_cast<uint64_t>(std::countr_zero(leaves));
  const uint64_t cap = uint64_t{1} << opening_cap_level(queries, log_leaves);
  auto append = [](std::vector<uint8_t>& sink, const Digest& d) { sink.insert(sink.end(), d.begin(), d.end()); };
  // A level of `size` nodes starts at index size - 1, with the root at 0. With 8 leaves, a cap of
  // 1 and positions 2, 3 and 6, the leaf level ships only node 14 (leaf 7), because 2 and 3 are
  // each other's siblings; the next level holds 1 and 3 and ships nodes 3 and 5; the last pair
  // needs nothing.
  for (uint64_t size = leaves; size > cap; size /= 2) {
    std::vector<uint64_t> up;
    for (size_t i = 0; i < level.size(); ++i) {
      const uint64_t s = level[i];
      // The level is sorted and distinct, so a sibling that is also opened can only be the next
      // entry. Both then fold into one parent, which keeps the next level distinct as well.
      if (i + 1 < level.size() && level[i + 1] == (s ^ 1)) {
        ++i;
      } else {
        check_index(size - 1 + (s ^ 1), nodes.size());
        append(out.siblings, nodes[size - 1 + (s ^ 1)]);
      }
      up.push_back(s / 2);
    }
    level = std::move(up);
  }
  if (leaves != 0) {
    size_t at = 0;
    // Cap nodes above an opened position follow from the opening and are left out. With a cap of 4
    // and remaining positions 1 and 3, nodes 3 and 5 (cap entries 0 and 2) are shipped.
    for (uint64_t p = 0; p < cap; ++p) {
      if (at < level.size() && level[at] == p) {
        ++at;
        continue;
      }
      check_index(cap - 1 + p, nodes.size());
      append(out.cap, nodes[cap - 1 + p]);
    }
  }
  out.values.reserve(out.indices.size() * commitment.rows.size());
  // Values go position by position with the rows inside, in the order of indices, and change to
  // tower form as they leave.
  for (uint32_t p : out.indices)
    for (const OuterRow& row : commitment.rows) {
      check_index(p, row.size());
      out.values.push_back(poly_to_tower(row[p]));
    }
  return out;
}

// Runs the three tests and the openings in transcript order. Cancellation is looked at after the
// first and second responses, the points between the heavy stages; a cancelled run returns no
// partial proof.
Result<OuterProof> prove_outer(const OuterLayout& layout, Transcript& transcript,
                               std::span<const TableOuterPart> tables, const OuterStatement& statement,
                               const RowCommitment& pad, const RowCommitment& aux,
                               const std::atomic<uint8_t>* cancel) {
  if (pad.codeword_len != aux.codeword_len) return ligero("lg04");
  const LigeroCode& code = layout.code;
  const uint64_t k = code.k(), n = code.n();
  Result<std::vector<B256>> vanisher = message_vanisher(code);
  if (!vanisher) return std::move(vanisher).error();

  const OuterGeometry& g = layout.geometry;
  // The five mask rows start here: this one for the proximity test, mask + 1 and mask + 2 for the
  // linear test, mask + 3 and mask + 4 for the quadratic test.
  const uint64_t mask = g.pad_rows + 3 * g.wire_rows;  // P, the proximity base
  // One challenge for every row but the proximity base, which enters with coefficient one: mask +
  // 5 rows take mask + 4 challenges.
  std::vector<B256> r(mask + 4);
  for (B256& x : r) x = transcript.squeeze_challenge("outer_r");
  const OuterRows rows{&pad, &aux};
  if (rows.count() != mask + 5) return ligero("lg05");

  // Proximity: w = row P + sum of r_j row t_j over every other row.
  std::vector<std::pair<B256, const OuterRow*>> pairs;
  pairs.reserve(r.size());
  for (uint64_t t = 0, j = 0; t < rows.count(); ++t) {
    if (t == mask) continue;
    // j moves only on rows that are kept, so rows after the base use challenge t - 1.
    pairs.emplace_back(r[j++], rows.row(t));
  }
  const OuterRow* base = rows.row(mask);
  std::vector<B256> w(base->begin(), base->end());
  w.resize(n);
  accumulate_rows(w, pairs);
  // A combination of encoded rows is again an encoding of length k, so k coefficients describe it.
  Result<std::vector<B256>> w_coeffs = interpolate_coset_coefficients(code, std::move(w), k);
  if (!w_coeffs) return std::move(w_coeffs).error();
  transcript.absorb_elements("outer_w", *w_coeffs);
  if (cancel_requested(cancel)) return ProverError::cancelled();

  // linear_batch repeats this count and rejects a challenge vector of another length, so both
  // calls must see the same tables, chain flag and product count.
  Result<uint64_t> affine_rows = count_affine_rows(tables, statement.has_chain(), layout.wire_count);
  if (!affine_rows) return std::move(affine_rows).error();
  const std::vector<B256> r_lin = draw_linear_challenges(transcript, ceil_log2(*affine_rows));
  Result<LinearBatchOutput> batch = linear_batch(outer_shape(g), layout.wire_count, tables, statement, r_lin);
  if (!batch) return std::move(batch).error();
  Result<std::vector<std::vector<B256>>> encoded = encode_weight_rows(code, batch->rows);
  if (!encoded) return std::move(encoded).error();
  Result<std::vector<B256>> q_coeffs = linear_test(rows, *encoded, batch->row_numbers, *vanisher, mask + 1, code);
  if (!q_coeffs) return std::move(q_coeffs).error();
  transcript.absorb_elements("outer_q", *q_coeffs);
  if (cancel_requested(cancel)) return ProverError::cancelled();

  const auto triples = wire_row_triples(g);
  const std::vector<B256> r_quad = draw_quadratic_challenges(transcript, triples.size());
  Result<std::vector<B256>> p0_coeffs = quadratic_test(rows, triples, r_quad, *vanisher, mask + 3, code);
  if (!p0_coeffs) return std::move(p0_coeffs).error();
  transcript.absorb_elements("outer_p0", *p0_coeffs);

  // The positions depend on all three responses through the transcript, so the responses are fixed
  // before it is known where they will be compared with the rows. Both commitments use the same
  // positions, which needs the equal codeword lengths checked at the start.
  Result<std::vector<uint64_t>> positions = sample_outer_columns(transcript, n, layout.params.queries);
  if (!positions) return std::move(positions).error();
  Result<OuterOpening> pad_opening = open_outer_columns(pad, *positions, layout.params.queries);
  if (!pad_opening) return std::move(pad_opening).error();
  Result<OuterOpening> aux_opening = open_outer_columns(aux, *positions, layout.params.queries);
  if (!aux_opening) return std::move(aux_opening).error();

  OuterProof proof;
  proof.aux_root = aux.tree.root();
  proof.w_coeffs = std::move(w_coeffs).value();
  proof.q_coeffs = std::move(q_coeffs).value();
  proof.p0_coeffs = std::move(p0_coeffs).value();
  proof.pad_opening = std::move(pad_opening).value();
  proof.aux_opening = std::move(aux_opening).value();
  return proof;
}

}  // namespace morvat
