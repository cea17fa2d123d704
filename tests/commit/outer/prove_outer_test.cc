/*
 * Runs the outer proof from commitment to verification and pins the errors of its single steps.
 * commit_statement puts the aux root into both a live transcript and a byte-stream model;
 * prove_outer then advances the first and verify the second. Both must start from the state right
 * after the aux root, and equal squeezes afterwards show that they absorbed the same data. The
 * step tests pass wrong lengths and indices, and the opening tests rebuild Merkle roots from the
 * opened columns.
 */
#include "commit/outer/prove_outer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "commit/outer/table_affine_rows.h"
#include "tests/commit/outer/honest_statement.h"
#include "tests/support/byte_stream_transcript.h"
#include "tests/support/merkle_verifier.h"
#include "tests/support/outer_verifier.h"
#include "tests/support/test_pools.h"

namespace morvat {
namespace {

using test::HonestStatement;

constexpr std::string_view kLabel = "outer-test";

std::span<const uint8_t> label_bytes() { return {reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()}; }

// The geometry and the code both derive from the same parameters, so the three cannot disagree.
// The last field holds the product count, which a later test raises as wire_count.
OuterLayout layout_for(uint64_t scalars, uint64_t products, uint64_t queries) {
  ProofConfig config;
  config.zero_knowledge = true;
  config.outer_queries = queries;
  const OuterCodeParams params = std::move(outer_code_params(config, scalars, products)).value();
  const OuterGeometry geometry = std::move(outer_block_geometry(params, scalars, products)).value();
  return {params, geometry, std::move(LigeroCode::create(params.message_len, params.codeword_len)).value(), scalars,
          products};
}

// The statement committed: the pad rows (as the trace phase commits them)
// and the aux rows on a live transcript and its byte-stream model.
struct Committed {
  OuterLayout layout;
  RowCommitment pad;
  RowCommitment aux;
  Transcript transcript;
  testing::ByteStreamTranscript model;
};

Committed commit_statement(const HonestStatement& h, uint64_t queries, std::span<const OuterWire> wires) {
  OuterLayout layout = layout_for(h.scalar_count, h.product_count, queries);
  SecretKey filler(std::array<uint8_t, 32>{3});
  RowCommitment pad = std::move(commit_rows(layout.code, *build_pad_rows(layout, h.pad.entries(), filler))).value();
  Transcript transcript = Transcript::create(label_bytes());
  testing::ByteStreamTranscript model(kLabel);
  const std::array<uint8_t, 32> seed{5};
  Result<RowCommitment> aux = commit_aux_rows(layout, transcript, seed, wires, nullptr);
  // EXPECT, because ASSERT returns without a value and would not compile in a function that
  // returns one.
  EXPECT_TRUE(aux.ok()) << aux.error().message();
  model.bytes("aux_root", aux->tree.root());
  return {std::move(layout), std::move(pad), std::move(aux).value(), std::move(transcript), std::move(model)};
}

// Returns an empty string when the proof is accepted, otherwise a message naming the failed check.
// It advances c.model, so squeezes can be compared only after this call.
std::string verify(Committed& c, const HonestStatement& h, const OuterProof& proof,
                   testing::OuterReplay* replay = nullptr) {
  testing::OuterVerifierInput in;
  in.layout = &c.layout;
  in.pad_root = c.pad.tree.root();
  in.affine_rows = *count_affine_rows(h.tables, h.statement.has_chain(), h.product_count);
  // A callback, because r_lin is not known until the verifier has drawn it during the replay.
  in.batch = [&](std::span<const B256> r_lin) {
    return std::move(linear_batch(outer_shape(c.layout.geometry), h.product_count, h.tables, h.statement, r_lin))
        .value();
  };
  return testing::verify_outer_proof(c.model, in, proof, replay);
}

TEST(ProveOuter, HonestStatementVerifiesAndTheTranscriptMatchesTheModel) {
  for (bool chain : {true, false}) {
    const HonestStatement h = test::honest::build(41, true, chain);
    Committed c = commit_statement(h, 6, h.wires);
    Result<OuterProof> proof = prove_outer(c.layout, c.transcript, h.tables, h.statement, c.pad, c.aux, nullptr);
    ASSERT_TRUE(proof.ok()) << proof.error().message();
    testing::OuterReplay replay;
    EXPECT_EQ(verify(c, h, *proof, &replay), "");
    // Equal next squeezes: the same labels, counts and elements, in order.
    EXPECT_EQ(c.transcript.squeeze("after"), c.model.squeeze("after"));
    const OuterGeometry& g = c.layout.geometry;
    // One challenge for each pad row and each x, y and z row, plus four. With one wire row the aux
    // commitment has 8 rows, so r has pad_rows + 7 entries, one fewer than pad_rows + 8.
    EXPECT_EQ(replay.r.size(), g.pad_rows + 3 * g.wire_rows + 4);
    // The number of challenges is the logarithm of the row count, rounded up: 5 affine rows take
    // 3, a single row takes none.
    EXPECT_EQ(replay.r_lin.size(), ceil_log2(*count_affine_rows(h.tables, chain, h.product_count)));
    EXPECT_EQ(replay.r_quad.size(), g.wire_rows);
    EXPECT_EQ(proof->aux_root, c.aux.tree.root());
    EXPECT_EQ(proof->w_coeffs.size(), c.layout.code.k());
    // The product of two polynomials with k coefficients has at most 2k - 1, so these two need 2k
    // where w needs k.
    EXPECT_EQ(proof->q_coeffs.size(), 2 * c.layout.code.k());
    EXPECT_EQ(proof->p0_coeffs.size(), 2 * c.layout.code.k());
  }
}

TEST(ProveOuter, SameProofOnOneAndManyThreads) {
  const HonestStatement h = test::honest::build(42);
  Committed c = commit_statement(h, 8, h.wires);
  Transcript t1 = c.transcript, t4 = c.transcript;
  const OuterProof one =
      test::on_threads(1, [&] { return std::move(prove_outer(c.layout, t1, h.tables, h.statement, c.pad, c.aux, nullptr)).value(); });
  const OuterProof four =
      test::on_threads(4, [&] { return std::move(prove_outer(c.layout, t4, h.tables, h.statement, c.pad, c.aux, nullptr)).value(); });
  EXPECT_EQ(one, four);
  // Equal proofs alone would not show that both runs left the transcript in the same state, hence
  // the extra squeeze on the two copies.
  EXPECT_EQ(t1.squeeze("after"), t4.squeeze("after"));
}

// prove_outer does not judge the statement: in all three blocks it returns a proof, and the
// refusal comes from the verifier. The blocks spoil a used wire, a spare wire slot and a public
// claim in turn.
TEST(ProveOuter, AWrongWireOrClaimIsCaught) {
  const HonestStatement h = test::honest::build(43);
  {
    // A wire the rows use: its affine rows break.
    std::vector<OuterWire> wires = h.wires;
    wires[2].z += B256::one();
    Committed c = commit_statement(h, 6, wires);
    Result<OuterProof> proof = prove_outer(c.layout, c.transcript, h.tables, h.statement, c.pad, c.aux, nullptr);
    ASSERT_TRUE(proof.ok());
    // The changed z breaks x * y = z as well as the affine rows, so any refusal will do here.
    EXPECT_NE(verify(c, h, *proof), "");
  }
  {
    // A product past the statement's wires that is no product: only the
    // quadratic test sees it.
    Committed c = commit_statement(h, 6, h.wires);
    std::vector<OuterWire> wires = h.wires;
    wires.push_back({B256::zero(), B256::zero(), B256::one()});
    OuterLayout wider = layout_for(h.scalar_count, h.product_count, 6);
    wider.wire_count = wires.size();
    // The extra wire has to fit into the padding of the existing wire rows. One more row would
    // make the aux commitment too large for c.layout, which still does the proving.
    ASSERT_EQ(wider.geometry, c.layout.geometry);
    // The first commit has already absorbed an aux root, so transcript and model both start over
    // before the new root goes in.
    c.transcript = Transcript::create(label_bytes());
    c.model = testing::ByteStreamTranscript(kLabel);
    c.aux = std::move(commit_aux_rows(wider, c.transcript, std::array<uint8_t, 32>{5}, wires, nullptr)).value();
    c.model.bytes("aux_root", c.aux.tree.root());
    Result<OuterProof> proof = prove_outer(c.layout, c.transcript, h.tables, h.statement, c.pad, c.aux, nullptr);
    ASSERT_TRUE(proof.ok());
    EXPECT_EQ(verify(c, h, *proof), "quadratic test: non-zero on a data position");
  }
  {
    HonestStatement bad = h;
    // Wires and pad stay honest and their products still hold. What moves is the constant derived
    // from the tables, so the linear test is the one to refuse.
    bad.tables[0].claimed_values[1] += B256::one();
    Committed c = commit_statement(bad, 6, bad.wires);
    Result<OuterProof> proof = prove_outer(c.layout, c.transcript, bad.tables, bad.statement, c.pad, c.aux, nullptr);
    ASSERT_TRUE(proof.ok());
    EXPECT_EQ(verify(c, bad, *proof), "linear test: the message sum is not the batched constant");
  }
}

// One affine row only (no table, no chain, no label): no "outer_r_lin".
TEST(ProveOuter, ASingleAffineRowDrawsNoLinearChallenge) {
  HonestStatement h = test::honest::build(44, false, false);
  // Tables, wires and product count are emptied together, because the tables' wire counts must sum
  // to the layout's products.
  h.tables.clear();
  h.wires.clear();
  h.product_count = 0;
  ClaimStatement& cs = h.statement.claim;
  cs.claim_terms = {{0, 0, 3, B256::one()}, {0, 0, 8, B256::t()}};
  h.statement.claim_values[0] = B256::one();
  // The one affine row left holds only if this value is claim_values[0] plus the two terms above,
  // 1 * plain(3) + t * plain(8).
  h.statement.claim_values[1] = B256::one() + h.plain(3) + B256::t() * h.plain(8);
  ASSERT_EQ(*count_affine_rows(h.tables, false, 0), 1u);
  Committed c = commit_statement(h, 3, h.wires);
  EXPECT_EQ(c.layout.geometry.wire_rows, 1u);
  // A wire row exists even with zero products: its x, y and z rows and five more make 8.
  EXPECT_EQ(c.aux.rows.size(), 8u);
  Result<OuterProof> proof = prove_outer(c.layout, c.transcript, h.tables, h.statement, c.pad, c.aux, nullptr);
  ASSERT_TRUE(proof.ok()) << proof.error().message();
  testing::OuterReplay replay;
  EXPECT_EQ(verify(c, h, *proof, &replay), "");
  EXPECT_TRUE(replay.r_lin.empty());
  EXPECT_EQ(c.transcript.squeeze("after"), c.model.squeeze("after"));
}

TEST(ProveOuter, CommitmentsThatDoNotFitAndCancellation) {
  const HonestStatement h = test::honest::build(45);
  Committed c = commit_statement(h, 6, h.wires);
  RowCommitment other = c.aux;
  other.codeword_len *= 2;
  EXPECT_EQ(prove_outer(c.layout, c.transcript, h.tables, h.statement, c.pad, other, nullptr).error(),
            ProverError::protocol("ligero", "lg04"));
  RowCommitment short_aux = c.aux;
  short_aux.rows.pop_back();
  // A fresh copy for each call from here on, since a refused call may have advanced its
  // transcript.
  Transcript t = c.transcript;
  EXPECT_EQ(prove_outer(c.layout, t, h.tables, h.statement, c.pad, short_aux, nullptr).error(),
            ProverError::protocol("ligero", "lg05"));
  const std::atomic<uint8_t> cancel{1};
  t = c.transcript;
  EXPECT_TRUE(prove_outer(c.layout, t, h.tables, h.statement, c.pad, c.aux, &cancel).error().is_cancellation());
  // A statement whose products are not the layout's.
  HonestStatement fewer = h;
  // The layout still counts the removed table's products, so the sum over the remaining tables
  // falls short.
  fewer.tables.pop_back();
  t = c.transcript;
  EXPECT_EQ(prove_outer(c.layout, t, fewer.tables, fewer.statement, c.pad, c.aux, nullptr).error(),
            ProverError::protocol("outer", "table wire counts do not sum to the statement"));
}

TEST(ProveOuterSteps, VanisherVanishesOnTheMessageDomain) {
  const OuterLayout layout = layout_for(40, 20, 4);
  Result<std::vector<B256>> v = message_vanisher(layout.code);
  ASSERT_TRUE(v.ok()) << v.error().message();
  // X_k times a codeword is zero on the message positions.
  std::vector<B256> coeffs = *v;
  // Turns the evaluations back into coefficients, in place on the copy. A lone one at index k
  // identifies the basis polynomial X_k: for k = 8, coeffs[8] is one and all others are zero.
  ASSERT_TRUE(layout.code.codeword_ntt().inverse(coeffs, layout.code.shift()).ok());
  for (uint64_t i = 0; i < coeffs.size(); ++i) EXPECT_EQ(coeffs[i], i == layout.code.k() ? B256::one() : B256{});
}

TEST(ProveOuterSteps, RowAndTripleErrors) {
  const HonestStatement h = test::honest::build(46);
  Committed c = commit_statement(h, 6, h.wires);
  const OuterRows rows{&c.pad, &c.aux};
  // Pad rows are numbered first, then aux rows, from 0 to count - 1, so count is the smallest
  // index out of range.
  const uint64_t n = c.layout.code.n(), count = rows.count();
  const std::vector<B256> v(n);
  const ProverError lg09 = ProverError::protocol("ligero", "lg09");
  EXPECT_EQ(row_plus_product(rows, v, count, 0).error(), lg09);
  EXPECT_EQ(row_plus_product(rows, v, 0, count).error(), lg09);
  EXPECT_EQ(row_plus_product(rows, std::span(v).first(n - 1), 0, 1).error(), lg09);
  // v is all zeros, so the product with row 1 drops out and row 2 must come back unchanged.
  EXPECT_EQ(*row_plus_product(rows, v, 2, 1), std::vector<B256>(rows.row(2)->begin(), rows.row(2)->end()));

  const std::vector<std::vector<B256>> enc(2, std::vector<B256>(n));
  // Two encoded weight rows need two row indices. This list is too short; the next has the right
  // length but points one row past the end.
  const std::vector<uint64_t> one = {0};
  const std::vector<uint64_t> past = {0, count};
  EXPECT_EQ(linear_test(rows, enc, one, v, count - 4, c.layout.code).error(), ProverError::protocol("ligero", "lg08"));
  EXPECT_EQ(linear_test(rows, enc, past, v, count - 4, c.layout.code).error(), ProverError::protocol("ligero", "lg08"));

  const auto triples = wire_row_triples(c.layout.geometry);
  // One challenge more than there are triples gives lg06. The next case cuts r to the right
  // length, so that the bad z index is what gets reported, as lg07.
  const std::vector<B256> r(triples.size() + 1);
  EXPECT_EQ(quadratic_test(rows, triples, r, v, count - 2, c.layout.code).error(),
            ProverError::protocol("ligero", "lg06"));
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> bad = triples;
  std::get<2>(bad[0]) = count;
  EXPECT_EQ(quadratic_test(rows, bad, std::span(r).first(triples.size()), v, count - 2, c.layout.code).error(),
            ProverError::protocol("ligero", "lg07"));

  const std::vector<std::vector<B256>> long_row(1, std::vector<B256>(c.layout.code.k() + 1));
  EXPECT_EQ(encode_weight_rows(c.layout.code, long_row).error(),
            ProverError::protocol("ligero", "weight message exceeds the code length"));
  // The triples are the x, y and z rows of each wire row.
  const OuterGeometry& g = c.layout.geometry;
  // With 2 pad rows and 3 wire rows this would be (3, 6, 9): the second x row, the second y row
  // and the second z row.
  EXPECT_EQ(triples[1], std::make_tuple(g.pad_rows + 1, g.pad_rows + g.wire_rows + 1, g.pad_rows + 2 * g.wire_rows + 1));
}

// Writes the opened values out as 32 bytes each, in stored order, and rebuilds the Merkle root
// from them with the siblings and the cap. An empty result compares unequal to a root, so a failed
// rebuild fails the caller's check too.
std::optional<testing::Node> root_of(const RowCommitment& c, const OuterOpening& o, uint64_t queries) {
  std::vector<uint8_t> bytes;
  for (const B256& v : o.values) {
    const auto b = v.bytes();
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  std::vector<uint64_t> idx(o.indices.begin(), o.indices.end());
  return testing::opening_root(c.codeword_len, queries, idx, 32 * c.rows.size(), 0x03, bytes, o.siblings, o.cap);
}

TEST(OpenOuterColumns, DuplicatesOnceCapAndPathsAgainstTheRoot) {
  const HonestStatement h = test::honest::build(47);
  Committed c = commit_statement(h, 6, h.wires);
  const std::vector<uint64_t> positions = {700, 5, 5, 3, 700, 1023};
  for (uint64_t queries : {uint64_t{1}, uint64_t{6}, uint64_t{64}}) {
    Result<OuterOpening> o = open_outer_columns(c.aux, positions, queries);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->indices, (std::vector<uint32_t>{3, 5, 700, 1023}));
    ASSERT_EQ(o->values.size(), 4 * c.aux.rows.size());
    // Values are stored column by column. Position 5 is the second distinct column, so its row 2
    // sits at rows.size() + 2, index 10 with 8 rows, and is held in tower form.
    EXPECT_EQ(o->values[c.aux.rows.size() + 2], poly_to_tower(c.aux.rows[2][5]));
    // The rebuild has to use the query count given to the opening, because the split between
    // siblings and cap depends on it.
    EXPECT_EQ(root_of(c.aux, *o, queries), c.aux.tree.root()) << queries;
    if (queries == 1) {
      EXPECT_TRUE(o->cap.empty());
    }
  }
  // One position, one query: the whole path, no cap.
  Result<OuterOpening> single = open_outer_columns(c.pad, std::vector<uint64_t>{9}, 1);
  ASSERT_TRUE(single.ok());
  // Ten siblings of 32 bytes: one for each level above 2^10 = 1024 leaves.
  EXPECT_EQ(single->siblings.size(), 32 * 10u);
  EXPECT_EQ(root_of(c.pad, *single, 1), c.pad.tree.root());

  EXPECT_EQ(open_outer_columns(c.pad, std::vector<uint64_t>{3, c.pad.codeword_len}, 2).error(),
            ProverError::protocol("ligero", "lg01"));
  RowCommitment partial = c.pad;
  // A tree built up from layer 2 lacks the leaves and layer 1; for 1024 columns it starts from 256
  // nodes. The lower siblings of column 3 are not there to open, hence lg02.
  std::vector<Digest> roots(c.pad.codeword_len / 4);
  partial.tree = std::move(MerkleTree::build_upper_layers(c.pad.codeword_len, 2, roots)).value();
  EXPECT_EQ(open_outer_columns(partial, std::vector<uint64_t>{3}, 2).error(), ProverError::protocol("ligero", "lg02"));
}

TEST(ProveOuterSteps, SampledColumnsAreSortedAndDistinct) {
  Transcript t = Transcript::create(label_bytes());
  Result<std::vector<uint64_t>> idx = sample_outer_columns(t, 16, 40);
  ASSERT_TRUE(idx.ok());
  EXPECT_TRUE(std::is_sorted(idx->begin(), idx->end()));
  // adjacent_find compares neighbours only, so it proves distinctness because the list is sorted.
  EXPECT_EQ(std::adjacent_find(idx->begin(), idx->end()), idx->end());
  // 40 draws from 16 columns must collide: at most 16 can remain.
  EXPECT_LT(idx->size(), 40u);
  EXPECT_FALSE(sample_outer_columns(t, 0, 4).ok());
}

}  // namespace
}  // namespace morvat
