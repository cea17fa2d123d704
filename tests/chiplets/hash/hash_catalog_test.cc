/*
 * Exercises the path from a hash chiplet definition to the prover kernel chosen for it. A
 * factory's definition is encoded into a bundle and decoded, its fingerprint is looked up in the
 * built-in catalogue, and a witness table is lowered so that kernel selection can run on real
 * inputs. The tests cover whole Keccak and SHA-256 tables, tables of several blocks, and a Keccak
 * copy embedded in a larger parent. In each case exactly one kernel of the expected class must
 * come back.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

#include "chiplets/hash/hash_entries.h"
#include "chiplets/hash/keccak_chiplet.h"
#include "chiplets/hash/keccak_kernel.h"
#include "chiplets/hash/sha256_chiplet.h"
#include "chiplets/hash/sha256_kernel.h"
#include "program/chiplet_catalog.h"
#include "program/chiplet_fingerprint.h"
#include "program/lowering.h"
#include "program/table_column_sources.h"
#include "tests/support/bundle_encoder.h"
#include "tests/support/chiplet_programs.h"
#include "tests/support/keccak_witness.h"
#include "tests/support/kernel_reference.h"
#include "tests/support/random_lowering.h"
#include "tests/support/sha256_witness.h"
#include "wire/bundle_decoder.h"

namespace morvat {
namespace {

// The definition as a host would ship it: through a bundle and the decoder.
ChipletDef round_trip(const ChipletDef& def) {
  // The bundle carries this one definition, so the decoded program must hold exactly one, which is
  // moved out of the decoded bundle to the caller.
  const std::vector<uint8_t> bytes = test::bundle_with_chiplets({&def, 1});
  Result<wire::DecodedBundle> decoded = wire::decode_bundle(bytes);
  EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error().message());
  EXPECT_EQ(decoded->program.chiplet_defs.size(), 1u);
  return std::move(decoded->program.chiplet_defs[0]);
}

// The table's own kernel, selected from its lowering as the table prover
// selects it.
std::vector<std::unique_ptr<InlineKernel>> kernels_for(const ChipletDef& def, std::span<const TraceColumn> cols,
                                                       uint64_t num_vars, std::mt19937_64& g) {
  const std::vector<PolyVariant> sources = table_column_sources(def, cols).value();
  // Lowering needs 2^num_vars to match the row count of the witness behind cols, which is why
  // callers pass 6 for 64 rows and 7 for 128.
  const SumcheckInput in = test::lower_at_random_point(def.constraint_ast, sources, num_vars, g);
  const KernelSelectionInput input{def.constraint_ast, in.leaf_cache, in.root_scalars, in.root_scalars.size(),
                                   in.root_bounds};
  auto kernels = select_inline_kernels(ChipletCatalog::builtin(), def, input);
  // A table's own kernel must cover all of its roots, from the first bound to the last. The number
  // of kernels is left to the caller's assertion, so this check is skipped for any other count.
  if (kernels.size() == 1) {
    EXPECT_EQ(kernels[0]->root_range(), std::make_pair(in.root_bounds.front(), in.root_bounds.back()));
  }
  return kernels;
}

// Keccak: the decoded definition hashes like the factory's, its entry is in
// the built-in catalogue and selects the Keccak kernel for the table; a
// table of more blocks is the same chiplet.
TEST(HashCatalog, KeccakRoundTripSelectsTheKernel) {
  std::mt19937_64 g(1);
  const ChipletDef def = keccak_def_factory().value();
  const ChipletDef decoded = round_trip(def);
  EXPECT_EQ(chiplet_fingerprint(decoded), chiplet_fingerprint(def));
  const CatalogEntry* entry = ChipletCatalog::builtin().find(chiplet_fingerprint(decoded));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(chiplet_fingerprint(entry->def_factory().value()), chiplet_fingerprint(def));

  // Two all-zero states are enough here, since selection is under test and not the hash values. At
  // 25 rows a block they fill 50 of the 64 rows.
  std::vector<test::KeccakState> inputs(2);
  const test::KeccakWitness w = test::keccak_witness(inputs, 64);
  const std::vector<TraceColumn> cols = w.columns();
  const auto kernels = kernels_for(decoded, cols, 6, g);
  ASSERT_EQ(kernels.size(), 1u);
  EXPECT_NE(dynamic_cast<const KeccakKernel*>(kernels[0].get()), nullptr);

  // Only the repeat count of each fixed column changes; the rest of its Cadence is copied back as
  // it was. The equal fingerprint shows that the count is not part of a chiplet's identity, so one
  // catalogue entry serves tables of any number of blocks.
  ChipletDef more = def;
  for (FixedColumn& f : more.fixed_columns) {
    FixedShapeKind::Cadence c = f.shape.get<FixedShapeKind::Cadence>();
    c.count = 41;
    f.shape = c;
  }
  EXPECT_EQ(chiplet_fingerprint(more), chiplet_fingerprint(def));
}

// Runs the same round trip for each supported number of rounds per row, and collects the
// fingerprints to show that the variants stay apart in the catalogue.
TEST(HashCatalog, Sha256RoundTripSelectsTheKernelForEveryRoundsPerRow) {
  std::mt19937_64 g(2);
  std::vector<Digest> keys;
  for (uint64_t r : {1u, 2u, 4u, 8u, 16u}) {
    const ChipletDef def = sha256_def_factory(r).value();
    const ChipletDef decoded = round_trip(def);
    EXPECT_EQ(chiplet_fingerprint(decoded), chiplet_fingerprint(def));
    ASSERT_NE(ChipletCatalog::builtin().find(chiplet_fingerprint(decoded)), nullptr) << r;
    keys.push_back(chiplet_fingerprint(def));
    std::pair<test::Sha256State, test::Sha256Block> blk{};
    // A block's 64 rounds take 64 / r rows, and the table has room for two blocks: 128 rows at r =
    // 1, 8 rows at r = 16. These are powers of two, so counting trailing zeros below gives the
    // variable count, 7 and 3 in those cases.
    const test::Sha256Witness w = test::sha256_witness({&blk, 1}, r, 2 * 64 / r);
    const std::vector<TraceColumn> cols = w.columns();
    const auto kernels = kernels_for(decoded, cols, static_cast<uint64_t>(__builtin_ctzll(2 * 64 / r)), g);
    ASSERT_EQ(kernels.size(), 1u) << r;
    const auto* k = dynamic_cast<const Sha256Kernel*>(kernels[0].get());
    ASSERT_NE(k, nullptr);
    // The class is shared by the five variants, so the cast alone would accept a kernel built for
    // another r; the size of blocks tells them apart.
    EXPECT_EQ(k->blocks.size(), r);
  }
  // Entries are found by fingerprint, so two variants with equal keys could not both be found.
  // Each of the ten pairs is compared.
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]);
}

// A table of many blocks: the catalogue's definition declaring them all
// (every Cadence repeated) arrives through the bundle with the factory's
// fingerprint, and the table of 5 Keccak blocks (125 of 128 rows) and of 4
// SHA-256 blocks at r = 4 gets its kernel.
TEST(HashCatalog, ManyBlockTablesSelectTheKernel) {
  std::mt19937_64 g(4);
  {
    const ChipletDef decoded = round_trip(test::with_blocks(keccak_def_factory().value(), 5));
    const auto& cadence = decoded.fixed_columns[0].shape.get<FixedShapeKind::Cadence>();
    EXPECT_EQ(cadence.count, 5u);
    EXPECT_EQ(cadence.stride, 25u);
    EXPECT_EQ(chiplet_fingerprint(decoded), chiplet_fingerprint(keccak_def_factory().value()));
    std::vector<test::KeccakState> inputs(5);
    // Random lanes make the five blocks differ from one another.
    for (auto& s : inputs)
      for (auto& l : s) l = g();
    const test::KeccakWitness w = test::keccak_witness(inputs, 128);
    const std::vector<TraceColumn> cols = w.columns();
    const auto kernels = kernels_for(decoded, cols, 7, g);
    ASSERT_EQ(kernels.size(), 1u);
    EXPECT_NE(dynamic_cast<const KeccakKernel*>(kernels[0].get()), nullptr);
  }
  {
    // At r = 4 a block takes 16 rows, so four blocks fill the 64-row table exactly, with no
    // padding rows, and give 6 variables.
    const ChipletDef decoded = round_trip(test::with_blocks(sha256_def_factory(4).value(), 4));
    EXPECT_EQ(decoded.fixed_columns[0].shape.get<FixedShapeKind::Cadence>().count, 4u);
    EXPECT_EQ(chiplet_fingerprint(decoded), chiplet_fingerprint(sha256_def_factory(4).value()));
    std::vector<std::pair<test::Sha256State, test::Sha256Block>> blocks(4);
    for (auto& [state, msg] : blocks) {
      for (auto& x : state) x = static_cast<uint32_t>(g());
      for (auto& x : msg) x = static_cast<uint32_t>(g());
    }
    const test::Sha256Witness w = test::sha256_witness(blocks, 4, 64);
    const std::vector<TraceColumn> cols = w.columns();
    const auto kernels = kernels_for(decoded, cols, 6, g);
    ASSERT_EQ(kernels.size(), 1u);
    EXPECT_NE(dynamic_cast<const Sha256Kernel*>(kernels[0].get()), nullptr);
  }
}

// An inline Keccak chiplet placed by a hint at a root and column offset gets
// its kernel, covering the parent's boundaries f .. f + 1600.
TEST(HashCatalog, InlineKeccakPlacedByAHint) {
  std::mt19937_64 g(3);
  const ChipletDef keccak = keccak_def_factory().value();
  // The two offsets differ and are nonzero, so swapping or dropping one would be noticed. They
  // must equal the number of parent columns and roots placed ahead of the chiplet's.
  const uint64_t col_off = 3, root_off = 2;
  ChipletDef parent;
  parent.name = "parent";
  ConstraintAst& ast = parent.constraint_ast;
  const uint32_t a = ast.intern_cell(0, false), b = ast.intern_cell(1, false);
  ast.add_root(ast.push(AstNode::mul(a, b)));
  ast.add_root(ast.push(AstNode::add(a, ast.intern_cell(2, true))));
  // The chiplet's roots, columns moved up by the offset.
  const uint32_t base = static_cast<uint32_t>(ast.nodes.size());
  // Node i of the chiplet must land at base + i, because the child indices are shifted by that
  // constant alone. Cells are therefore pushed like other nodes, not interned, as reusing an
  // existing node would break the numbering. Nodes that are none of these four kinds are copied
  // unchanged.
  for (const AstNode& n : keccak.constraint_ast.nodes) {
    AstNode m = n;
    if (const auto* c = n.get_if<AstNode::Cell>()) m = AstNode::cell(c->column + col_off, c->next_row);
    if (const auto* s = n.get_if<AstNode::Add>()) m = AstNode::add(s->a + base, s->b + base);
    if (const auto* s = n.get_if<AstNode::Mul>()) m = AstNode::mul(s->a + base, s->b + base);
    if (const auto* s = n.get_if<AstNode::Sum>()) {
      std::vector<uint32_t> children = s->children;
      for (uint32_t& c : children) c += base;
      m = AstNode::sum(std::move(children));
    }
    ast.push(m);
  }
  for (uint32_t r : keccak.constraint_ast.roots) ast.add_root(r + base);
  // A parent root after the chiplet's makes the expected range stop short of the end, so a kernel
  // claiming all the remaining roots would fail.
  ast.add_root(a);
  parent.num_columns = col_off + kKeccakNumColumns;
  // The parent's three columns come first in the layout, matching the shift given to the chiplet's
  // cells.
  parent.virtual_column_layout.assign(col_off, ColumnType::Bit);
  for (ColumnType t : keccak.virtual_column_layout) parent.virtual_column_layout.push_back(t);
  parent.inline_chiplets = {keccak};
  // The hint repeats the offsets used for the copy above; selection relies on it to locate the
  // chiplet inside the parent.
  parent.inline_chiplet_kernels = {{0, root_off, col_off}};

  const test::ClaimFixture f = test::claim_fixture(ast, g);
  const size_t roots = ast.roots.size();
  std::vector<B256> alphas(roots);
  for (auto& x : alphas) x = test::random_b256(g);
  std::vector<uint64_t> bounds(roots + 1);
  std::iota(bounds.begin(), bounds.end(), 0);
  // Two terms a root keep term positions distinct from root indices: the expected range is
  // bounds[2] = 4 to bounds[1602] = 3204, so a kernel reporting plain root numbers would not
  // match.
  for (size_t i = 0; i < bounds.size(); ++i) bounds[i] *= 2;  // two terms a root
  const KernelSelectionInput input{ast, f.cells, alphas, roots, bounds};
  const auto kernels = select_inline_kernels(ChipletCatalog::builtin(), parent, input);
  ASSERT_EQ(kernels.size(), 1u);
  EXPECT_NE(dynamic_cast<const KeccakKernel*>(kernels[0].get()), nullptr);
  EXPECT_EQ(kernels[0]->root_range(), std::make_pair(bounds[root_off], bounds[root_off + 1600]));
}

}  // namespace
}  // namespace morvat
