/*
 * Pins the sizes of the ring chiplets: each catalogue entry is built through its create function
 * and its definition factory, and the row, root, column, endpoint and layout counts are compared
 * with fixed numbers. The numbers depend on one another, because the layout's bits are packed into
 * expanded columns, which in turn set the gap between virtual and physical columns. A deliberate
 * layout change therefore moves several expectations together. The last test registers the entries
 * in one catalogue and looks each up by the fingerprint of a freshly built definition.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "chiplets/ring/ntt_chiplet.h"
#include "chiplets/ring/ntt_params.h"
#include "chiplets/ring/poly_arith_chiplet.h"
#include "chiplets/ring/ring_entries.h"
#include "program/chiplet_catalog.h"
#include "program/chiplet_fingerprint.h"

namespace morvat {
namespace {

uint64_t labelled(const ChipletDef& def, const std::string& label) {
  uint64_t n = 0;
  // Unlabelled roots hold an empty entry, so the presence test must come before the comparison;
  // each match adds 1.
  for (const auto& l : def.constraint_ast.labels) n += l && *l == label;
  return n;
}

uint64_t coef_endpoints(const ChipletDef& def) {
  uint64_t n = 0;
  for (const auto& e : def.permutation_checks) n += e.bus_id == "coef";
  return n;
}

// The count table of every PolyArith entry: rows, roots (3403 + 4K),
// virtual (3477 + 4K, + 2) and physical (129 + 4K, + 2) columns, fixed
// columns (13 + 2K, + 2) and bus endpoints (8, + 2).
TEST(RingChipletCounts, PolyArithEntries) {
  struct Row {
    uint64_t k;
    bool copy;
    // For these K the value equals 128 * K rounded up to a power of two, as in 128 * 5 = 640
    // giving 1024.
    uint64_t rows;
  };
  for (const Row r : {Row{2, false, 256}, Row{2, true, 256}, Row{3, false, 512}, Row{3, true, 512},
                      Row{4, false, 512}, Row{4, true, 512}, Row{5, false, 1024}, Row{5, true, 1024}}) {
    const std::optional<PolyArithChiplet> c = PolyArithChiplet::create(r.k, r.copy);
    ASSERT_TRUE(c.has_value()) << r.k << r.copy;
    EXPECT_EQ(c->num_rows, r.rows);
    const std::optional<ChipletDef> def = poly_arith_def_factory(r.k, r.copy);
    ASSERT_TRUE(def.has_value()) << r.k << r.copy;
    // Copy entries gain two columns of each kind and two endpoints but no roots: with K = 2 there
    // are 3411 roots either way, while the virtual columns go from 3485 to 3487.
    const uint64_t extra = r.copy ? 2 : 0;
    EXPECT_EQ(def->name, "PolyArithChiplet");
    EXPECT_EQ(def->constraint_ast.roots.size(), 3403 + 4 * r.k);
    EXPECT_EQ(def->num_columns, 3477 + 4 * r.k + extra);
    EXPECT_EQ(def->column_layout.size(), 129 + 4 * r.k + extra);
    EXPECT_EQ(def->fixed_columns.size(), 13 + 2 * r.k + extra);
    EXPECT_EQ(coef_endpoints(*def), 8 + extra);
    // The same number as the coef endpoints above, so no other bus is used.
    EXPECT_EQ(def->permutation_checks.size(), 8 + extra);
    EXPECT_EQ(labelled(*def, "poly_arith_pack"), 9u);
    EXPECT_EQ(labelled(*def, "poly_arith_acc"), 2u);
    // Two copy roots are present whether or not the entry was built with copy.
    EXPECT_EQ(labelled(*def, "poly_arith_copy"), 2u);
    EXPECT_EQ(labelled(*def, "poly_arith_reg"), 2 * r.k);
    const PolyArithLayout& l = c->layout;
    EXPECT_EQ(l.total_bits, 3441u);
    // One expanded column holds 32 bits, so 3441 bits need 108 columns with 15 bits to spare. Each
    // stands for 32 virtual columns but one physical one, which gives the gap 3477 - 129 = 108 *
    // 31.
    EXPECT_EQ(l.expanded_columns, 108u);
    EXPECT_EQ(l.sums[0].result, 3249u);
    // The four sums close the layout: from 3249 to 3393 is three steps of 48, and 48 more reaches
    // the total of 3441.
    EXPECT_EQ(l.sums[3].result, 3393u);
    EXPECT_EQ(l.products[1].pp0.start, 717u);
    // Products 1 and 4 are 1899 bits apart, three blocks of 633. The last one ends at 2616 + 633 =
    // 3249, where the sums begin.
    EXPECT_EQ(l.products[4].pp0.start, 2616u);
    // Relative block layout of a product.
    const MulModRanges& m = l.products[0];
    EXPECT_EQ(m.sums.front().start - m.pp0.start, 12u);
    EXPECT_EQ(m.carries.front().start - m.pp0.start, 197u);
    EXPECT_EQ(m.product.start - m.pp0.start, 406u);
    EXPECT_EQ(m.remainder.start - m.pp0.start, 442u);
    EXPECT_EQ(m.mc_results.front().start - m.pp0.start, 478u);
    EXPECT_EQ(m.mc_carries.front().start - m.pp0.start, 526u);
    EXPECT_EQ(m.add_carry.start - m.pp0.start, 598u);
    // The end of the borrow range is the length of the whole product block, 633 bits.
    EXPECT_EQ(m.borrow.end() - m.pp0.start, 633u);
  }
  // K = 0 is refused by the chiplet and by its factory, with and without copy respectively.
  EXPECT_FALSE(PolyArithChiplet::create(0, false).has_value());
  EXPECT_FALSE(poly_arith_def_factory(0, true).has_value());
}

// NTT: 2151 + K roots for q = 8380417 (776 for the FIPS 203 entry), 2228 + 3K
// virtual and 89 + 3K physical columns, 16 + 2K fixed columns, 4 endpoints.
TEST(RingChipletCounts, NttEntries) {
  struct Row {
    uint64_t rows, roots, virtual_columns, physical;
  };
  // The first entry has K = 0 and its own constants. The others follow the formulas above: K = 4
  // gives 2151 + 4 roots, 2228 + 12 virtual and 89 + 12 physical columns.
  const Row rows[4] = {{1, 776, 820, 45}, {1024, 2155, 2240, 101}, {2048, 2157, 2246, 107}, {2048, 2159, 2252, 113}};
  for (size_t e = 0; e < 4; ++e) {
    const NttParams& p = kNttCatalogParams[e];
    const std::optional<NttChiplet> c = NttChiplet::create(p, p.mac_outputs);
    ASSERT_TRUE(c.has_value()) << e;
    EXPECT_EQ(c->num_rows, rows[e].rows);
    const std::optional<ChipletDef> def = ntt_def_factory(p);
    ASSERT_TRUE(def.has_value()) << e;
    EXPECT_EQ(def->name, "NttChiplet");
    EXPECT_EQ(def->constraint_ast.roots.size(), rows[e].roots) << e;
    EXPECT_EQ(def->num_columns, rows[e].virtual_columns) << e;
    EXPECT_EQ(def->column_layout.size(), rows[e].physical) << e;
    EXPECT_EQ(def->fixed_columns.size(), 16 + 2 * p.mac_outputs);
    EXPECT_EQ(coef_endpoints(*def), 4u);
    EXPECT_EQ(labelled(*def, "ntt_register"), p.mac_outputs);
    for (const char* l : {"ntt_acc", "ntt_scale_zero", "ntt_copy"}) EXPECT_EQ(labelled(*def, l), 1u) << l;
  }
  const std::optional<NttChiplet> big = NttChiplet::create(kNttCatalogParams[1], 4);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->layout.total_bits, 2204u);
  // 2204 bits fill 69 columns of 32 with 4 bits left over, whereas the 800 bits of the small
  // layout below fill 25 columns exactly.
  EXPECT_EQ(big->layout.expanded_columns, 69u);
  EXPECT_EQ(big->layout.product.pp0.start, 321u);
  EXPECT_EQ(big->layout.product.remainder.start, 1929u);
  EXPECT_EQ(big->layout.product.borrow.start, 2182u);
  const std::optional<NttChiplet> small = NttChiplet::create(kMlKemRing, 0);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->layout.total_bits, 800u);
  EXPECT_EQ(small->layout.expanded_columns, 25u);
  // Every fixed column of the FIPS 203 entry is Sparse without rows.
  for (const FixedColumn& f : small->circuit.definition.fixed_columns) {
    const auto* s = f.shape.get_if<FixedShapeKind::Sparse>();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->entries.empty());
  }
}

// The twelve entries register under distinct fingerprints, each the
// fingerprint of its factory's definition.
TEST(RingChipletCounts, CatalogueEntries) {
  ChipletCatalog catalog;
  add_ntt_entries(catalog);
  add_poly_arith_entries(catalog);
  EXPECT_EQ(catalog.size(), 12u);
  for (const NttParams& p : kNttCatalogParams)
    EXPECT_NE(catalog.find(chiplet_fingerprint(*ntt_def_factory(p))), nullptr);
  for (uint64_t k : {2, 3, 4, 5})
    for (bool copy : {false, true}) EXPECT_NE(catalog.find(chiplet_fingerprint(*poly_arith_def_factory(k, copy))), nullptr);
}

}  // namespace
}  // namespace morvat
