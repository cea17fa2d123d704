// The zerocheck composition: its term order and powers of alpha, boundary
// rows and their errors, the mask terms, the initial masked claim and the
// degree bound.

#include <gtest/gtest.h>

#include "field/tower_basis.h"
#include "prover/zerocheck_composition.h"
#include "sumcheck/composition.h"
#include "tests/support/random_sources.h"
#include "tests/support/sumcheck_verifier.h"

namespace morvat {
namespace {

// Builds small zerocheck compositions from random columns and compares their terms, powers of
// alpha and error messages with expected values. The fixture keeps the input as plain fields: a
// test changes boundary constraints, masks or claims and then calls request() again, which reads
// the fields as they stand at that moment. Terms are expected in the order roots, boundary, mask,
// with later groups on higher powers of alpha, so the tests look for added terms at the end of the
// list. Two tests also sum just the added terms over all rows with reference_sum.
struct Fixture {
  explicit Fixture(uint64_t n, size_t columns = 3) : arena(n + 100 * columns), num_vars(n) {
    const uint64_t rows = uint64_t{1} << n;
    for (size_t i = 0; i < columns; ++i)
      sources.push_back(PolyVariant::column(ColumnType::B128, arena.column(ColumnType::B128, rows).data, rows));
    point = arena.elements(n);
    alpha = arena.element();
    // c0 c1 + c2, and c2 alone.
    ConstraintAst& a = def.constraint_ast;
    // With two roots in the default fixture, R = 2, so the first boundary constraint is expected
    // at alpha^2.
    a.add_root(a.push(AstNode::add(a.push(AstNode::mul(a.intern_cell(0, false), a.intern_cell(1, false))),
                                   a.intern_cell(2, false))));
    a.add_root(a.intern_cell(2, false));
    def.num_columns = columns;
  }
  // The result points at def and catalogue inside this fixture, so the fixture must outlive the
  // request and stay in place while it is used.
  CompositionRequest request() const {
    CompositionRequest r;
    r.ast = &def.constraint_ast;
    r.definition = &def;
    r.catalogue = &catalogue;
    r.virtual_sources = sources;
    r.boundary_constraints = boundary;
    r.public_inputs = public_inputs;
    r.mask_sources = masks;
    r.zero_knowledge = zk;
    r.logup_claims = claims;
    r.alpha = alpha;
    r.zerocheck_point = point;
    r.num_vars = num_vars;
    return r;
  }
  // Plain repeated multiplication keeps the expected powers independent of how the builder steps
  // through alpha; power(0) is one.
  B256 power(uint64_t e) const {
    B256 p = B256::one();
    for (uint64_t i = 0; i < e; ++i) p *= alpha;
    return p;
  }

  // Declared before the vectors, so it is constructed before the constructor body draws columns
  // from it and destroyed after the sources that point into those columns.
  test::SourceArena arena;
  uint64_t num_vars;
  ChipletDef def;
  ChipletCatalog catalogue;
  std::vector<PolyVariant> sources, masks;
  std::vector<BoundaryConstraint> boundary;
  std::vector<B256> public_inputs, point, claims;
  B256 alpha;
  uint8_t zk = 0;
};

// The value is given in the tower basis and the column comes before the row, so (0, 15, v) means
// column 0, row 15.
BoundaryConstraint constant_at(uint64_t col, uint64_t row, const B256& tower) {
  return {BoundaryTarget{BoundaryTarget::Constant{tower}}, col, row};
}

TEST(ZerocheckComposition, RootsOnlyGiveAZeroInitialClaim) {
  Fixture f(4);
  Result<ZerocheckComposition> c = build_zerocheck_composition(f.request());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->initial_masked_claim, B256::zero());
  EXPECT_TRUE(c->logup_h_sources.empty());
  EXPECT_EQ(c->input.eq_source, 0u);
  EXPECT_EQ(c->input.num_vars, 4u);
  // Every term of the roots ends with the Eq source.
  for (const CompositionTerm& t : c->input.terms) EXPECT_EQ(t.factors.back(), 0u);
}

// A boundary constraint on column 0 with value v adds alpha^R column Eq_row
// and alpha^R v Eq_row; summed over all rows it is alpha^R (col(row) + v).
TEST(ZerocheckComposition, BoundaryTermsAndTheirSum) {
  Fixture f(4);
  const size_t roots = f.def.constraint_ast.roots.size();
  // Built before the boundary constraint is set, so its term count shows where the boundary terms
  // begin.
  const Result<ZerocheckComposition> base = build_zerocheck_composition(f.request());
  ASSERT_TRUE(base);
  const B256 v = f.arena.element();
  const uint64_t row = 11;
  // The value goes in through poly_to_tower while the expected coefficient uses v itself, so the
  // test also covers the basis conversion.
  f.boundary = {constant_at(0, row, poly_to_tower(v))};
  Result<ZerocheckComposition> c = build_zerocheck_composition(f.request());
  ASSERT_TRUE(c) << c.error().message();
  const auto& terms = c->input.terms;
  ASSERT_EQ(terms.size(), base->input.terms.size() + 2);
  const CompositionTerm& cell = terms[terms.size() - 2];
  const CompositionTerm& constant = terms.back();
  EXPECT_EQ(cell.coefficient, f.power(roots));
  EXPECT_EQ(constant.coefficient, f.power(roots) * v);
  ASSERT_EQ(cell.factors.size(), 2u);
  ASSERT_EQ(constant.factors.size(), 1u);
  // Both terms must index the same Eq source, the one that selects this row.
  EXPECT_EQ(cell.factors[1], constant.factors[0]);
  const auto* eq = c->input.sources[constant.factors[0]].get_if<PolyVariant::Eq>();
  ASSERT_NE(eq, nullptr);
  // Eq at the bits of row 11 is one on that row and zero on the other 15, which is why the sum
  // below keeps a single cell.
  EXPECT_EQ(eq->point, bits_to_elements(row, 4));

  // Brute force: only the boundary terms remain once the roots' terms go.
  SumcheckInput only = c->input;
  // Only the terms are replaced: their factors are indices into the source list, which must
  // therefore stay whole.
  only.terms = {cell, constant};
  const auto* c0 = f.sources[0].get_if<PolyVariant::Column>();
  const B128* cells = static_cast<const B128*>(c0->column.data);
  EXPECT_EQ(test::reference_sum(only), f.power(roots) * (B256::from_b128(cells[row]) + v));
}

TEST(ZerocheckComposition, BoundaryChecksInOrder) {
  struct Row {
    BoundaryConstraint bc;
    const char* error;  // null: passes
  };
  const B256 one = B256::one();
  // The limits come from the fixture: 2^4 = 16 rows allow row 15 but not 16, three columns allow 2
  // but not 3, and one public input allows only index 0.
  const Row rows[] = {
      {constant_at(0, 15, one), nullptr},
      {constant_at(0, 16, one), "Protocol error (boundary): boundary row_idx exceeds trace height"},
      {constant_at(3, 0, one), "Protocol error (boundary): boundary col_idx exceeds trace width"},
      {{BoundaryTarget{BoundaryTarget::PublicInput{0}}, 1, 2}, nullptr},
      {{BoundaryTarget{BoundaryTarget::PublicInput{1}}, 1, 2}, "Protocol error (boundary): public_input_idx out of bounds"},
      // The row is checked before the column, the column before the input.
      {{BoundaryTarget{BoundaryTarget::PublicInput{9}}, 9, 99},
       "Protocol error (boundary): boundary row_idx exceeds trace height"},
  };
  for (const Row& r : rows) {
    Fixture f(4);
    f.public_inputs = {poly_to_tower(f.arena.element())};
    // A valid constraint goes first, so the one under test is second and a check of the first
    // entry alone would not catch it.
    f.boundary = {constant_at(1, 1, one), r.bc};
    Result<ZerocheckComposition> c = build_zerocheck_composition(f.request());
    if (r.error == nullptr) {
      EXPECT_TRUE(c) << c.error().message();
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(), r.error);
    }
  }
}

// With zero knowledge and three mask columns only the first enters, as
// M(x) + M(x + 1) under one power; it changes no sum.
TEST(ZerocheckComposition, OnlyTheFirstMaskColumnEnters) {
  Fixture f(3);
  std::vector<const B256*> cells;
  for (int i = 0; i < 3; ++i) {
    cells.push_back(f.arena.ext(8));
    f.masks.push_back(PolyVariant::ext_slice(cells.back(), 8));
  }
  f.boundary = {constant_at(2, 5, B256::one())};
  // The masks are already set here but zk is still 0, so this count must contain no mask terms.
  const Result<ZerocheckComposition> plain = build_zerocheck_composition(f.request());
  f.zk = 1;
  Result<ZerocheckComposition> c = build_zerocheck_composition(f.request());
  ASSERT_TRUE(c && plain);
  const auto& terms = c->input.terms;
  ASSERT_EQ(terms.size(), plain->input.terms.size() + 2);
  const CompositionTerm& a = terms[terms.size() - 2];
  const CompositionTerm& b = terms.back();
  // Two roots and one boundary constraint come first, so the mask is expected at alpha^3.
  const B256 p = f.power(f.def.constraint_ast.roots.size() + 1);
  EXPECT_EQ(a.coefficient, p);
  EXPECT_EQ(b.coefficient, p);
  const auto* s = c->input.sources[a.factors.at(0)].get_if<PolyVariant::ExtSlice>();
  const auto* n = c->input.sources[b.factors.at(0)].get_if<PolyVariant::ExtSliceNext>();
  ASSERT_TRUE(s && n);
  // Comparing addresses shows that the first mask column was used, not another one with the same
  // shape.
  EXPECT_EQ(s->cells, cells[0]);
  EXPECT_EQ(n->cells, cells[0]);
  SumcheckInput only = c->input;
  only.terms = {a, b};
  // The next-row read wraps at the end, so each of the 8 cells is counted twice under the same
  // coefficient and cancels in characteristic two.
  EXPECT_EQ(test::reference_sum(only), B256::zero());
}

// With claims h0, h1 as absorbed and e = R + B + K: alpha^(e+1) h0 +
// alpha^(e+3) h1.
TEST(ZerocheckComposition, InitialMaskedClaim) {
  Fixture f(3);
  f.boundary = {constant_at(0, 1, B256::one()), constant_at(1, 2, B256::one())};
  f.masks.push_back(PolyVariant::ext_slice(f.arena.ext(8), 8));
  f.zk = 1;
  const B256 h0 = f.arena.element(), h1 = f.arena.element();
  f.claims = {poly_to_tower(h0), poly_to_tower(h1)};
  Result<ZerocheckComposition> c = build_zerocheck_composition(f.request());
  ASSERT_TRUE(c);
  // Two roots, two boundary constraints and one mask give e = 5, so the claims are weighted by
  // alpha^6 and alpha^8, two powers apart.
  const uint64_t e = 2 + 2 + 1;
  EXPECT_EQ(c->initial_masked_claim, f.power(e + 1) * h0 + f.power(e + 3) * h1);
}

// 15 factors a term pass (a product of 14 cells times the Eq factor); 16 fail.
TEST(ZerocheckComposition, FifteenFactorsAtMost) {
  for (unsigned degree : {14u, 15u}) {
    Fixture f(2, 1);
    ConstraintAst ast;
    uint32_t node = ast.intern_cell(0, false);
    // Each step multiplies in the same cell once more: 13 products give degree 14, and the Eq
    // factor brings the term to 15.
    for (unsigned i = 1; i < degree; ++i) node = ast.push(AstNode::mul(node, ast.intern_cell(0, false)));
    ast.add_root(node);
    // Replaces the default roots, which read columns 1 and 2 that this one-column fixture does not
    // have.
    f.def.constraint_ast = ast;
    Result<ZerocheckComposition> c = build_zerocheck_composition(f.request());
    if (degree == 14) {
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_EQ(Composition{c->input.terms}.degree(), 15u);
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(),
                "Protocol error (sumcheck): sumcheck degree exceeds the interpolation stack bound");
    }
  }
}

}  // namespace
}  // namespace morvat
