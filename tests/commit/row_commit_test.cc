/*
 * Checks row commitments by rebuilding their results a second way. Roots are compared with a
 * Merkle tree hashed one level at a time, pad rows with a fresh expansion of the filler key, and
 * auxiliary rows by decoding committed codewords back to messages. The pad and auxiliary
 * commitments also absorb their root into a transcript, so the tests keep a copy taken before the
 * call, replay the absorb on it and compare squeezes. Generators and seeds are fixed, so a run
 * repeats exactly.
 */
#include "commit/row_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "field/tower_basis.h"
#include "tests/support/merkle_verifier.h"

namespace morvat {
namespace {

// Braced lists evaluate left to right, so the four draws fill the limbs in a fixed order and a
// given seed gives the same element on every compiler.
B256 random_b256(std::mt19937_64& g) { return {{g(), g()}, {g(), g()}}; }

ProofConfig zk_config(uint64_t outer_queries = 2) {
  ProofConfig c;
  c.fold_arity_log = 2;
  c.early_stop_vars = 3;
  c.log_inv_rate = 1;
  c.num_queries = 10;
  c.outer_queries = outer_queries;
  c.zero_knowledge = true;
  return c;
}

// The parameters come first: the geometry is derived from them, and the code takes its two lengths
// from them, so rows sized by `params` fit `code`.
OuterLayout layout_of(uint64_t scalars, uint64_t wires, const ProofConfig& c) {
  OuterCodeParams p = std::move(outer_code_params(c, scalars, wires)).value();
  OuterGeometry g = std::move(outer_block_geometry(p, scalars, wires)).value();
  return {p, g, std::move(LigeroCode::create(p.message_len, p.codeword_len)).value(), scalars, wires};
}

// The naive root of rows: each row encoded with the code, leaf j the tower
// bytes of every row's element j and 0x03, the tree level by level.
testing::Node naive_root(const LigeroCode& code, std::vector<OuterRow> rows) {
  // `rows` is taken by value because encoding overwrites each row in place; the caller's rows stay
  // unencoded messages and can be committed afterwards.
  for (OuterRow& r : rows) EXPECT_TRUE(code.encode_row(r).ok());
  std::vector<std::vector<uint8_t>> leaves(code.n());
  for (size_t j = 0; j < leaves.size(); ++j)
    for (const OuterRow& r : rows) {
      const B256 t = poly_to_tower(r[j]);
      const auto* p = reinterpret_cast<const uint8_t*>(&t);
      // Each row adds 32 bytes in row order, so five rows make a 160-byte leaf, and swapping two
      // rows would change the root.
      leaves[j].insert(leaves[j].end(), p, p + 32);
    }
  std::vector<testing::Node> level;
  for (const auto& l : leaves) level.push_back(testing::hash_leaf(l, kRowLeafTag));
  while (level.size() > 1) {
    // Halving loses no node only while the level's size is even, so the leaf count has to be a
    // power of two: 8 leaves go to 4, 2 and then 1.
    std::vector<testing::Node> up(level.size() / 2);
    for (size_t i = 0; i < up.size(); ++i) up[i] = testing::hash_node(level[2 * i], level[2 * i + 1]);
    level = std::move(up);
  }
  return level[0];
}

TEST(RowCommit, RootEqualsNaiveRoot) {
  std::mt19937_64 g(1);
  const OuterLayout layout = layout_of(40, 30, zk_config());
  const uint64_t k = layout.params.message_len, n = layout.params.codeword_len;
  // Rows are allocated at the full codeword length but filled only up to k; the zero tail is the
  // room that encoding writes into.
  std::vector<OuterRow> rows(5, OuterRow(n));
  for (auto& r : rows)
    for (uint64_t c = 0; c < k; ++c) r[c] = random_b256(g);
  const testing::Node want = naive_root(layout.code, rows);
  Result<RowCommitment> c = commit_rows(layout.code, rows);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->tree.root(), want);
  EXPECT_EQ(c->codeword_len, n);
  ASSERT_EQ(c->rows.size(), 5u);
  // The same rows with a tree built elsewhere.
  Result<RowCommitment> paired = ligero_commit_rows(layout.code, rows, RowCommitment::into_tree(std::move(c).value()));
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->tree.root(), want);
  // Zero rows are an error, not a commitment to empty leaves, and a row one element short of the
  // codeword is refused as well.
  EXPECT_EQ(commit_rows(layout.code, {}).error().message(), "Protocol error (ligero): lg03");
  std::vector<OuterRow> short_row = {OuterRow(n - 1)};
  EXPECT_FALSE(commit_rows(layout.code, short_row));
}

TEST(RowCommit, Geometry) {
  const OuterCodeParams p{5, 8, 128, 2};
  // Rows are counted by rounding up at 5 slots a row: 10 scalars take 2 rows, 11 take 3. Zero
  // wires still get one row, which the auxiliary rows rely on.
  EXPECT_EQ(*outer_block_geometry(p, 10, 0), (OuterGeometry{5, 2, 1, 128}));
  EXPECT_EQ(*outer_block_geometry(p, 11, 11), (OuterGeometry{5, 3, 3, 128}));
  // With no slot per row there is no row count to compute, so this has to come back as an error.
  const OuterCodeParams zero{0, 8, 128, 7};
  EXPECT_EQ(outer_block_geometry(zero, 1, 1).error().message(),
            "Protocol error (outer): message length must be positive");
  // The 255 ring-switching wires count once, however many tables are narrow.
  TableProofShape a, b;
  a.num_vars = b.num_vars = 6;
  a.degree = b.degree = 3;
  a.helper_lanes = 2;
  b.mul_nodes = 4;
  const TableProofShape wide[] = {a, b};
  // Two helper lanes in one table and four mul nodes in the other come to 6 wires over both
  // tables.
  EXPECT_EQ(outer_statement_size(wide, 9).second, 6u);
  a.narrow_columns = b.narrow_columns = true;
  const TableProofShape narrow[] = {a, b};
  EXPECT_EQ(outer_statement_size(narrow, 9).second, 6u + 255);
  // The 18 is twice the second argument, 9, added once for the whole statement and not once per
  // table.
  EXPECT_EQ(outer_statement_size(narrow, 9).first, zerocheck_scalar_count(a) + zerocheck_scalar_count(b) + 18);
}

TEST(RowCommit, PadRows) {
  const SecretKey filler(std::array<uint8_t, 32>{1, 2, 3});
  std::mt19937_64 g(2);
  // At 5 slots a row, 10 scalars fill two rows exactly, while 12 leave a third row with two
  // entries and three zeros.
  for (uint64_t scalars : {uint64_t{10}, uint64_t{12}}) {
    const OuterLayout layout = layout_of(scalars, 20, zk_config(2));
    const uint64_t gsz = layout.params.usable, k = layout.params.message_len;
    ASSERT_EQ(gsz, 5u);  // k = 8, two queries
    std::vector<B256> pad(scalars);
    for (auto& e : pad) e = random_b256(g);
    Result<std::vector<OuterRow>> rows = build_pad_rows(layout, pad, filler);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), layout.geometry.pad_rows);
    // One expansion serves all rows: each takes the next k - gsz = 3 elements, so no filler is
    // repeated between rows.
    const OneTimePad fill = OneTimePad::expand(filler.span(), (k - gsz) * rows->size());
    for (uint64_t r = 0; r < rows->size(); ++r) {
      for (uint64_t c = 0; c < gsz; ++c) {
        const uint64_t i = r * gsz + c;
        EXPECT_EQ((*rows)[r][c], i < scalars ? pad[i] : B256{}) << r << " " << c;
      }
      // For example, row 1, column 6 holds filler element 1 * 3 + 6 - 5 = 4.
      for (uint64_t c = gsz; c < k; ++c) EXPECT_EQ((*rows)[r][c], fill.entries()[r * (k - gsz) + c - gsz]);
      // The tail is still zero because these rows are messages; encoding happens when they are
      // committed.
      for (uint64_t c = k; c < layout.params.codeword_len; ++c) EXPECT_EQ((*rows)[r][c], B256{});
    }
    // Rebuilt from the same entries and key, the rows are the same.
    EXPECT_EQ(*build_pad_rows(layout, pad, filler), *rows);
  }
}

TEST(RowCommit, PadCommitment) {
  const std::array<uint8_t, 32> seed{9, 9, 9};
  TableProofShape shape;
  shape.num_vars = 8;
  shape.degree = 3;
  shape.helper_lanes = 1;
  shape.mul_nodes = 2;
  const TableProofShape shapes[] = {shape};
  std::atomic<uint8_t> cancel{1};
  // Without zero knowledge: nothing, not even the cancel flag, is looked at.
  ProofConfig off = zk_config();
  off.zero_knowledge = false;
  Transcript t = Transcript::create({});
  // Squeezing changes a transcript, so the checks below squeeze temporary copies and leave both
  // `t` and `before` as they were.
  Transcript before = t;
  Result<std::optional<PadCommitment>> none = commit_pad(shapes, 10, t, off, seed, &cancel);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(Transcript(t).squeeze("x"), Transcript(before).squeeze("x"));
  // Cancelled: the error, and the transcript unchanged.
  Result<std::optional<PadCommitment>> cancelled = commit_pad(shapes, 10, t, zk_config(), seed, &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancellation());
  EXPECT_EQ(Transcript(t).squeeze("x"), Transcript(before).squeeze("x"));
  // With zero knowledge: the pad's root is absorbed as "pad_root", and the
  // rows rebuilt later commit to the same root.
  Result<std::optional<PadCommitment>> pc = commit_pad(shapes, 10, t, zk_config(), seed, nullptr);
  ASSERT_TRUE(pc) << pc.error().message();
  ASSERT_TRUE(pc->has_value());
  const PadCommitment& c = **pc;
  const auto [scalars, wires] = outer_statement_size(shapes, 10);
  EXPECT_EQ(c.pad.size(), scalars);
  EXPECT_EQ(c.pad.cursor(), 0u);
  EXPECT_EQ(c.layout.wire_count, wires);
  // Both keys depend on the transcript as it stood before the pad root was absorbed, so they are
  // derived from `before`; `t` has moved on by now.
  const SecretKey pad_key = otp_key(seed, before, kPadKeyLabel);
  // Expanding a single entry must give the start of the longer pad, so an entry's value cannot
  // depend on how many are asked for.
  EXPECT_EQ(c.pad.entries()[0], OneTimePad::expand(pad_key.span(), 1).entries()[0]);
  EXPECT_EQ(c.filler_key, otp_key(seed, before, kPadFillerKeyLabel));
  Transcript expected = before;
  expected.absorb_bytes("pad_root", c.tree.root());
  EXPECT_EQ(Transcript(t).squeeze("x"), expected.squeeze("x"));
  Result<std::vector<OuterRow>> rows = build_pad_rows(c.layout, c.pad.entries(), c.filler_key);
  ASSERT_TRUE(rows);
  EXPECT_EQ(naive_root(c.layout.code, *rows), c.tree.root());
  // `c` is a const reference, so the tree is copied before being handed over; `c.tree` stays
  // usable.
  MerkleTree kept = c.tree;
  Result<RowCommitment> again = ligero_commit_rows(c.layout.code, std::move(rows).value(), std::move(kept));
  ASSERT_TRUE(again);
  Result<RowCommitment> fresh = commit_rows(c.layout.code, std::move(build_pad_rows(c.layout, c.pad.entries(), c.filler_key)).value());
  EXPECT_EQ(fresh->tree.root(), again->tree.root());
}

TEST(RowCommit, AuxRows) {
  const std::array<uint8_t, 32> seed{4};
  std::mt19937_64 g(5);
  // Zero wires exercise the minimum of one wire row (h = 1, so 3 + 5 = 8 rows); seven exercise
  // real wire data.
  for (uint64_t wire_count : {uint64_t{0}, uint64_t{7}}) {
    SCOPED_TRACE(wire_count);
    const OuterLayout layout = layout_of(10, wire_count, zk_config(2));
    const uint64_t gsz = layout.params.usable, k = layout.params.message_len, h = layout.geometry.wire_rows;
    std::vector<OuterWire> wires(wire_count);
    for (auto& w : wires) w = {random_b256(g), random_b256(g), random_b256(g)};
    Transcript t = Transcript::create({});
    Transcript before = t;
    Result<RowCommitment> c = commit_aux_rows(layout, t, seed, wires, nullptr);
    ASSERT_TRUE(c) << c.error().message();
    // The x, y and z values take h rows each, in that order, and five further rows start at index
    // 3h.
    ASSERT_EQ(c->rows.size(), 3 * h + 5);
    if (wire_count == 0) {
      EXPECT_EQ(c->rows.size(), 8u);
    }
    Transcript expected = before;
    expected.absorb_bytes("aux_root", c->tree.root());
    EXPECT_EQ(Transcript(t).squeeze("x"), expected.squeeze("x"));
    // Decode the committed rows back to their messages and read the layout.
    std::vector<OuterRow> msgs;
    for (const OuterRow& r : c->rows) {
      // Coefficients of degree below k (none above), then their values on
      // the message domain.
      Result<std::vector<B256>> coeffs =
          interpolate_coset_coefficients(layout.code, std::vector<B256>(r.begin(), r.end()), k);
      ASSERT_TRUE(coeffs);
      OuterRow m(k);
      // The interpolated coefficients are in the tower basis, so they are converted before the
      // transform, which then evaluates them at shift zero to recover the message slots.
      for (uint64_t i = 0; i < k; ++i) m[i] = tower_to_poly((*coeffs)[i]);
      ASSERT_TRUE(layout.code.message_ntt().forward(m, B256{}).ok());
      msgs.push_back(std::move(m));
    }
    for (uint64_t j = 0; j < wire_count; ++j) {
      // With 5 usable slots, wire 6 would sit in row 1, slot 1 of its block; y and z use the same
      // position, h and 2h rows further down.
      EXPECT_EQ(msgs[j / gsz][j % gsz], wires[j].x);
      EXPECT_EQ(msgs[h + j / gsz][j % gsz], wires[j].y);
      EXPECT_EQ(msgs[2 * h + j / gsz][j % gsz], wires[j].z);
    }
    B256 sum{};
    // The sum runs over all k slots, filler included, so the filler of this row cannot be chosen
    // freely in every slot.
    for (uint64_t c2 = 0; c2 < k; ++c2) sum += msgs[3 * h + 1][c2];
    EXPECT_EQ(sum, B256{});
    // This row is zero only in the usable slots; its filler starts at gsz and must not be zero
    // there.
    for (uint64_t c2 = 0; c2 < gsz; ++c2) EXPECT_EQ(msgs[3 * h + 3][c2], B256{});
    EXPECT_NE(msgs[3 * h + 3][gsz], B256{});  // filler
    // The wrong number of wires, and a set cancel flag.
    std::vector<OuterWire> extra = wires;
    // The count has to match the layout exactly: with zero wires expected, one extra would fit the
    // single wire row and is still refused.
    extra.push_back({});
    Transcript t2 = Transcript::create({});
    EXPECT_EQ(commit_aux_rows(layout, t2, seed, extra, nullptr).error().message(), "Protocol error (outer): lp08");
    std::atomic<uint8_t> cancel{1};
    EXPECT_TRUE(commit_aux_rows(layout, t2, seed, wires, &cancel).error().is_cancellation());
  }
}

}  // namespace
}  // namespace morvat
