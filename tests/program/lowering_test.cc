/*
 * Checks how a constraint arena is lowered into a sumcheck input: a list of polynomial sources
 * with the Eq polynomial first, and product terms over those sources grouped by root. Small
 * hand-built arenas pin the exact order of sources and terms. For larger ones check_composition
 * assigns random field values to the cells, evaluates the lowered terms, and compares them with
 * the arena evaluator, for the batched sum and for each root. Table lets these checks map a source
 * back to its column by pointer, and the term count predicted from the arena alone must match the
 * terms made.
 */
#include "program/lowering.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "field/tower_basis.h"
#include "program/ast_evaluator.h"

namespace morvat {
namespace {

B256 random_b256(std::mt19937_64& rng) { return B256{{rng(), rng()}, {rng(), rng()}}; }

// Tower-form constant for the arena; its arithmetic form is what lowering
// multiplies with.
B256 tower(const B256& poly) { return poly_to_tower(poly); }

using Term = CompositionTerm;

// A table of `width` B128 columns of 8 rows; column c's cells start at
// data() + 8 c, so a Column source names its column by its pointer.
struct Table {
  // The cells get their full size before pointers into them are taken. They must not be resized
  // afterwards, and a copied table would still have sources that point into the first one's cells.
  explicit Table(size_t width) : cells(width * 8) {
    for (size_t c = 0; c < width; ++c) sources.push_back(PolyVariant::column(ColumnType::B128, &cells[8 * c], 8));
  }
  // Column 2 starts 16 cells in, and 16 / 8 gives back 2.
  uint64_t column_of(const void* p) const {
    return static_cast<uint64_t>((static_cast<const B128*>(p) - cells.data()) / 8);
  }
  std::vector<B128> cells;
  std::vector<PolyVariant> sources;
};

// Three coordinates by default, to fit the tables' 8 = 2^3 rows.
PolyVariant::Eq zerocheck_eq(std::mt19937_64& rng, size_t n = 3) {
  PolyVariant::Eq eq{B256::one(), {}};
  for (size_t i = 0; i < n; ++i) eq.point.push_back(random_b256(rng));
  return eq;
}

std::vector<Term> terms_of(const SumcheckInput& in) { return in.terms; }

Term term(const B256& c, std::vector<uint64_t> f) { return {c, std::move(f)}; }

// Values of every source at one field point: the Eq source reads `eq_value`,
// a Column source of column c reads cur[c], a ColumnNext source nxt[c], and a
// LinearCombination its members.
std::vector<B256> source_values(const SumcheckInput& in, const Table& t, const B256& eq_value,
                                const std::vector<B256>& cur, const std::vector<B256>& nxt) {
  std::vector<B256> v(in.sources.size());
  // Works in list order, because a combination reads values computed earlier in the same pass.
  for (size_t i = 0; i < in.sources.size(); ++i) {
    const PolyVariant& s = in.sources[i];
    if (i == 0) {
      EXPECT_EQ(s.kind(), PolyVariant::Kind::Eq);
      v[i] = eq_value;
    } else if (const auto* c = s.get_if<PolyVariant::Column>()) {
      v[i] = cur[t.column_of(c->column.data)];
    } else if (const auto* n = s.get_if<PolyVariant::ColumnNext>()) {
      v[i] = nxt[t.column_of(n->column.data)];
    } else if (const auto* lc = s.get_if<PolyVariant::LinearCombination>()) {
      EXPECT_EQ(lc->indices.size(), lc->coefficients.size());
      B256 sum = B256::zero();
      for (size_t j = 0; j < lc->indices.size(); ++j) {
        // A later index would read an entry of v that is still zero, and the sum would be wrong
        // without notice.
        EXPECT_LT(lc->indices[j], i) << "a combination names a later source";
        sum += lc->coefficients[j] * v[lc->indices[j]];
      }
      v[i] = sum;
    } else {
      ADD_FAILURE() << "unexpected source kind at " << i;
    }
  }
  return v;
}

// Each term is its coefficient times the values of its factors. A term (c, {0}) has just the Eq
// source as factor and contributes c times the Eq value.
B256 composition_value(const SumcheckInput& in, const std::vector<B256>& values) {
  B256 sum = B256::zero();
  for (const Term& t : in.terms) {
    B256 p = t.coefficient;
    for (uint64_t f : t.factors) p *= values[f];
    sum += p;
  }
  return sum;
}

// Shape invariants every lowering result has.
void check_structure(const SumcheckInput& in, const ConstraintAst& ast, const Table& t, const B256& alpha) {
  ASSERT_EQ(in.eq_source, std::optional<uint64_t>(0));
  EXPECT_FALSE(in.fold_window.has_value());
  ASSERT_EQ(in.root_groups.size(), ast.roots.size());
  ASSERT_EQ(in.root_scalars.size(), ast.roots.size());
  ASSERT_EQ(in.root_bounds.size(), ast.roots.size() + 1);
  // s runs through 1, alpha, alpha^2 and so on, one power for each root, including roots without
  // terms.
  B256 s = B256::one();
  // Each group must start where the previous one ended, so the groups cover the term list without
  // gaps or overlap. A root without terms has start equal to end.
  uint64_t pos = 0;
  for (size_t k = 0; k < in.root_groups.size(); ++k) {
    EXPECT_EQ(in.root_groups[k].scalar, s);
    EXPECT_EQ(in.root_scalars[k], s);
    EXPECT_EQ(in.root_groups[k].start, pos);
    EXPECT_EQ(in.root_bounds[k], pos);
    EXPECT_GE(in.root_groups[k].end, in.root_groups[k].start);
    pos = in.root_groups[k].end;
    s *= alpha;
  }
  EXPECT_EQ(pos, in.terms.size());
  EXPECT_EQ(in.root_bounds.back(), in.terms.size());
  for (const Term& term : in.terms) {
    ASSERT_FALSE(term.factors.empty());
    // The Eq source comes last in each term, and the loop below rejects it anywhere else, so it is
    // multiplied in exactly once.
    EXPECT_EQ(term.factors.back(), 0u);
    for (size_t j = 0; j + 1 < term.factors.size(); ++j) {
      EXPECT_NE(term.factors[j], 0u);
      EXPECT_LT(term.factors[j], in.sources.size());
    }
  }
  // One leaf source per distinct cell, and the cache names exactly those.
  std::map<std::pair<uint64_t, bool>, uint64_t> leaves;
  for (size_t i = 1; i < in.sources.size(); ++i) {
    const PolyVariant& src = in.sources[i];
    if (const auto* c = src.get_if<PolyVariant::Column>()) {
      // The insert reports false if the same column and row form already has a source, so a
      // duplicated leaf fails here.
      EXPECT_TRUE(leaves.emplace(std::pair{t.column_of(c->column.data), false}, i).second);
    } else if (const auto* n = src.get_if<PolyVariant::ColumnNext>()) {
      EXPECT_TRUE(leaves.emplace(std::pair{t.column_of(n->column.data), true}, i).second);
    }
  }
  EXPECT_EQ(in.leaf_cache.size(), leaves.size());
  for (const auto& [key, index] : leaves) EXPECT_EQ(in.leaf_cache.find({key.first, key.second}), index);
}

// The property that matters: at a random field point the lowered composition
// equals eq x sum over roots k of alpha^k root_k, evaluated on the arena.
void check_composition(const ConstraintAst& ast, const Table& t, std::mt19937_64& rng, int points = 4) {
  const B256 alpha = random_b256(rng);
  const auto lowered = lower_constraints(ast, t.sources, zerocheck_eq(rng), alpha);
  ASSERT_TRUE(lowered.ok()) << lowered.error().message();
  const SumcheckInput& in = lowered.value();
  check_structure(in, ast, t, alpha);
  // The count the table shape bounds is the lowering's own.
  EXPECT_EQ(lowered_term_count(ast), in.terms.size());
  const auto ev = AstEvaluator::create(ast);
  ASSERT_TRUE(ev.ok());
  const size_t width = t.sources.size();
  for (int p = 0; p < points; ++p) {
    std::vector<B256> cur(width), nxt(width);
    // Current and next values are drawn independently of the table's cells. The two sides are
    // compared as polynomials in those values, so no real rows are needed.
    for (auto& x : cur) x = random_b256(rng);
    for (auto& x : nxt) x = random_b256(rng);
    const B256 e = random_b256(rng);
    const std::vector<B256> values = source_values(in, t, e, cur, nxt);
    const B256 expected = e * ev.value().evaluate_batched({cur, nxt}, alpha);
    ASSERT_EQ(composition_value(in, values), expected);
    // Each root group alone carries its own root.
    const std::vector<B256> roots = ev.value().evaluate_roots({cur, nxt});
    for (size_t k = 0; k < in.root_groups.size(); ++k) {
      B256 group = B256::zero();
      for (uint64_t i = in.root_groups[k].start; i < in.root_groups[k].end; ++i) {
        B256 prod = in.terms[i].coefficient;
        for (uint64_t f : in.terms[i].factors) prod *= values[f];
        group += prod;
      }
      // The batched sum alone would not reveal a term filed under a neighbouring root with its
      // coefficient already scaled; comparing group by group does. The group's terms already carry
      // their power of alpha.
      ASSERT_EQ(group, in.root_groups[k].scalar * e * roots[k]) << "root " << k;
    }
  }
}

TEST(Lowering, ProductPlusCell) {
  std::mt19937_64 rng(1);
  Table t(3);
  ConstraintAst ast;
  const uint32_t c0 = ast.intern_cell(0, false), c1 = ast.intern_cell(1, false), c2 = ast.intern_cell(2, false);
  ast.add_root(ast.push(AstNode::add(ast.push(AstNode::mul(c0, c1)), c2)));
  const auto eq = zerocheck_eq(rng);
  const auto in = lower_constraints(ast, t.sources, eq, random_b256(rng));
  ASSERT_TRUE(in.ok());
  // The Eq source plus one source for each of the three cells, in the order the walk meets them.
  ASSERT_EQ(in->sources.size(), 4u);
  const auto* e = in->sources[0].get_if<PolyVariant::Eq>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->scale, B256::one());
  EXPECT_EQ(e->point, eq.point);
  for (uint64_t c = 0; c < 3; ++c) {
    const auto* col = in->sources[c + 1].get_if<PolyVariant::Column>();
    ASSERT_NE(col, nullptr);
    EXPECT_EQ(col->column.data, &t.cells[8 * c]);
  }
  // The product a b is one term over sources 1 and 2, and the lone cell c is a second one over
  // source 3. Both end in factor 0, the Eq source.
  EXPECT_EQ(terms_of(*in), (std::vector<Term>{term(B256::one(), {1, 2, 0}), term(B256::one(), {3, 0})}));
  // The tables have 8 rows, so there are 3 variables.
  EXPECT_EQ(in->num_vars, 3u);
  EXPECT_EQ(in->root_bounds, (std::vector<uint64_t>{0, 2}));
}

TEST(Lowering, SameCellUnderTwoRoots) {
  std::mt19937_64 rng(2);
  Table t(1);
  ConstraintAst ast;
  ast.add_root(ast.intern_cell(0, false));
  ast.add_root(ast.push(AstNode::cell(0, false)));  // a second node on the same cell
  const B256 alpha = random_b256(rng);
  const auto in = lower_constraints(ast, t.sources, zerocheck_eq(rng), alpha);
  ASSERT_TRUE(in.ok());
  // Two nodes name the cell, but sources are shared by cell, not by node: Eq and one column.
  EXPECT_EQ(in->sources.size(), 2u);
  EXPECT_EQ(terms_of(*in), (std::vector<Term>{term(B256::one(), {1, 0}), term(alpha, {1, 0})}));
  EXPECT_EQ(in->root_bounds, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(in->root_scalars, (std::vector<B256>{B256::one(), alpha}));
}

TEST(Lowering, ProductOfSumsStaysOneTerm) {
  std::mt19937_64 rng(3);
  Table t(4);
  ConstraintAst ast;
  // Both sums are linear and used as factors, so each becomes a single source. Multiplying out
  // would give four terms: a c, a d, b c and b d.
  const uint32_t ab = ast.push(AstNode::add(ast.intern_cell(0, false), ast.intern_cell(1, false)));
  const uint32_t cd = ast.push(AstNode::add(ast.intern_cell(2, false), ast.intern_cell(3, false)));
  ast.add_root(ast.push(AstNode::mul(ab, cd)));
  const auto in = lower_constraints(ast, t.sources, zerocheck_eq(rng), random_b256(rng));
  ASSERT_TRUE(in.ok());
  // [Eq, a, b, (a + b), c, d, (c + d)]
  ASSERT_EQ(in->sources.size(), 7u);
  const auto* left = in->sources[3].get_if<PolyVariant::LinearCombination>();
  const auto* right = in->sources[6].get_if<PolyVariant::LinearCombination>();
  ASSERT_NE(left, nullptr);
  ASSERT_NE(right, nullptr);
  EXPECT_EQ(left->indices, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(right->indices, (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(left->coefficients, (std::vector<B256>{B256::one(), B256::one()}));
  EXPECT_EQ(terms_of(*in), (std::vector<Term>{term(B256::one(), {3, 6, 0})}));
  check_composition(ast, t, rng);
}

TEST(Lowering, SharedLinearSumMetFirstAsTerms) {
  std::mt19937_64 rng(4);
  Table t(2);
  ConstraintAst ast;
  const uint32_t s = ast.push(AstNode::add(ast.intern_cell(0, false), ast.intern_cell(1, false)));
  ast.add_root(s);
  ast.add_root(s);
  const B256 alpha = random_b256(rng);
  const auto in = lower_constraints(ast, t.sources, zerocheck_eq(rng), alpha);
  ASSERT_TRUE(in.ok());
  // [Eq, a, b, L1 = a + b, L2 = one x L1]: two sources for the node.
  ASSERT_EQ(in->sources.size(), 5u);
  // L1 gathers the leaves when the first root is lowered as terms. L2 then wraps it with
  // coefficient one, and the terms of both roots refer to L2.
  const auto* l1 = in->sources[3].get_if<PolyVariant::LinearCombination>();
  const auto* l2 = in->sources[4].get_if<PolyVariant::LinearCombination>();
  ASSERT_NE(l1, nullptr);
  ASSERT_NE(l2, nullptr);
  EXPECT_EQ(l1->indices, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(l2->indices, (std::vector<uint64_t>{3}));
  EXPECT_EQ(l2->coefficients, (std::vector<B256>{B256::one()}));
  EXPECT_EQ(terms_of(*in), (std::vector<Term>{term(B256::one(), {4, 0}), term(alpha, {4, 0})}));
}

TEST(Lowering, SharedNonLinearSumTriesItsLinearFormFirst) {
  std::mt19937_64 rng(5);
  Table t(3);
  ConstraintAst ast;
  const uint32_t a = ast.intern_cell(0, false), b = ast.intern_cell(1, false), c = ast.intern_cell(2, false);
  // s = c + a b, shared by two roots: its linear attempt resolves c, then
  // stops at the product; the terms are then lowered child by child.
  const uint32_t s = ast.push(AstNode::sum({c, ast.push(AstNode::mul(a, b))}));
  ast.add_root(s);
  ast.add_root(s);
  const B256 alpha = random_b256(rng);
  const auto in = lower_constraints(ast, t.sources, zerocheck_eq(rng), alpha);
  ASSERT_TRUE(in.ok());
  ASSERT_EQ(in->sources.size(), 4u);  // no combination for a non-linear node
  // The order shows the failed linear attempt: c was resolved first and keeps index 1, while a and
  // b follow when the product is lowered.
  EXPECT_EQ(in->leaf_cache.get(2), std::optional<uint64_t>(1));
  EXPECT_EQ(in->leaf_cache.get(0), std::optional<uint64_t>(2));
  EXPECT_EQ(in->leaf_cache.get(1), std::optional<uint64_t>(3));
  // The terms are made anew for each root, the second set scaled by alpha; only the leaf sources
  // are shared.
  EXPECT_EQ(terms_of(*in), (std::vector<Term>{term(B256::one(), {1, 0}), term(B256::one(), {2, 3, 0}),
                                              term(alpha, {1, 0}), term(alpha, {2, 3, 0})}));
  check_composition(ast, t, rng);
}

TEST(Lowering, ZeroConstantRootKeepsItsTerm) {
  std::mt19937_64 rng(6);
  Table t(1);
  ConstraintAst ast;
  ast.add_root(ast.push(AstNode::constant(B256::zero())));
  const auto in = lower_constraints(ast, t.sources, zerocheck_eq(rng), random_b256(rng));
  ASSERT_TRUE(in.ok());
  // A zero coefficient is not dropped, so the number of terms depends on the arena's shape and not
  // on the constants in it.
  EXPECT_EQ(terms_of(*in), (std::vector<Term>{term(B256::zero(), {0})}));
  EXPECT_EQ(in->sources.size(), 1u);
}

TEST(Lowering, ConstantsAndScalarsEnterInArithmeticForm) {
  std::mt19937_64 rng(7);
  Table t(1);
  const B256 k = random_b256(rng), m = random_b256(rng);
  ConstraintAst ast;
  // m (a + k): the scalar reaches both terms; the constant term has no factor
  // but the Eq source.
  const uint32_t sum = ast.push(AstNode::add(ast.intern_cell(0, false), ast.push(AstNode::constant(tower(k)))));
  ast.add_root(ast.push(AstNode::scale(sum, tower(m))));
  const auto in = lower_constraints(ast, t.sources, zerocheck_eq(rng), random_b256(rng));
  ASSERT_TRUE(in.ok());
  // The sum has a single use and is not a factor, so it is multiplied out: m (a + k) becomes m a
  // and m k.
  EXPECT_EQ(terms_of(*in), (std::vector<Term>{term(m, {1, 0}), term(m * k, {0})}));
}

TEST(Lowering, EmptySumAndNoRoots) {
  std::mt19937_64 rng(8);
  Table t(1);
  ConstraintAst ast;
  const auto none = lower_constraints(ast, t.sources, zerocheck_eq(rng), random_b256(rng));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->terms.empty());
  EXPECT_TRUE(none->root_groups.empty());
  // The bounds have one entry more than there are roots, so an empty arena still has the leading
  // 0.
  EXPECT_EQ(none->root_bounds, (std::vector<uint64_t>{0}));

  // An empty sum is zero and yields no terms, but it still takes up a root: the next root is
  // scaled by alpha, and the bounds repeat 0.
  ast.add_root(ast.push(AstNode::sum({})));
  ast.add_root(ast.intern_cell(0, false));
  const B256 alpha = random_b256(rng);
  const auto in = lower_constraints(ast, t.sources, zerocheck_eq(rng), alpha);
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->root_groups[0].start, 0u);
  EXPECT_EQ(in->root_groups[0].end, 0u);
  EXPECT_EQ(terms_of(*in), (std::vector<Term>{term(alpha, {1, 0})}));
  EXPECT_EQ(in->root_bounds, (std::vector<uint64_t>{0, 0, 1}));
}

TEST(Lowering, NextRowForms) {
  std::mt19937_64 rng(9);
  std::vector<B256> ext(16);
  std::vector<uint32_t> packed(16);
  std::vector<uint8_t> bits(16);
  // One source for each storage form that can be read one row ahead. Each has 16 rows, which gives
  // the 4 variables.
  const std::vector<PolyVariant> sources = {
      PolyVariant::ext_slice(ext.data(), 16),
      PolyVariant::packed_bit(ColumnType::B32, 7, packed.data(), 16),
      PolyVariant::column(ColumnType::Bit, bits.data(), 16),
  };
  ConstraintAst ast;
  // The next-row cell is the left factor, so its source is made first: indices 1, 3 and 5 are the
  // shifted forms, and 2, 4 and 6 the current ones.
  for (uint64_t c = 0; c < 3; ++c) ast.add_root(ast.push(AstNode::mul(ast.intern_cell(c, true), ast.intern_cell(c, false))));
  const auto in = lower_constraints(ast, sources, zerocheck_eq(rng, 4), random_b256(rng));
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->num_vars, 4u);
  ASSERT_EQ(in->sources.size(), 7u);
  const auto* en = in->sources[1].get_if<PolyVariant::ExtSliceNext>();
  ASSERT_NE(en, nullptr);
  // The shifted source points at the same cells as the original; no rows are copied.
  EXPECT_EQ(en->cells, ext.data());
  EXPECT_EQ(en->len, 16u);
  EXPECT_EQ(in->sources[2].kind(), PolyVariant::Kind::ExtSlice);
  const auto* pn = in->sources[3].get_if<PolyVariant::PackedBitNext>();
  ASSERT_NE(pn, nullptr);
  EXPECT_EQ(pn->bit, 7u);
  EXPECT_EQ(pn->column.type, ColumnType::B32);
  EXPECT_EQ(pn->column.data, packed.data());
  EXPECT_EQ(in->sources[4].kind(), PolyVariant::Kind::PackedBit);
  const auto* cn = in->sources[5].get_if<PolyVariant::ColumnNext>();
  ASSERT_NE(cn, nullptr);
  EXPECT_EQ(cn->column.type, ColumnType::Bit);
  EXPECT_EQ(cn->column.data, bits.data());
  EXPECT_EQ(in->sources[6].kind(), PolyVariant::Kind::Column);
  // Current and next row are cached under separate keys, so column 1 has two indices.
  EXPECT_EQ(in->leaf_cache.get_next(1), std::optional<uint64_t>(3));
  EXPECT_EQ(in->leaf_cache.get(1), std::optional<uint64_t>(4));
}

TEST(Lowering, ShiftOfAClosedFormSourceIsRefused) {
  std::mt19937_64 rng(10);
  std::vector<uint8_t> bits(8);
  // Source 0 can be shifted. Each later entry has no next-row form, and that includes a column
  // that is already shifted.
  const std::vector<PolyVariant> sources = {
      PolyVariant::column(ColumnType::Bit, bits.data(), 8),
      PolyVariant::last_row_affine(3, B256::one()),                      // LastRow
      PolyVariant::eq(B256::one(), {B256::zero(), B256::zero(), B256::zero()}),  // FirstRow
      PolyVariant::eq(B256::one(), {B256::one(), B256::zero(), B256::one()}),    // Custom
      PolyVariant::column_next(ColumnType::Bit, bits.data(), 8),
  };
  for (uint64_t c = 1; c < sources.size(); ++c) {
    ConstraintAst ast;
    // A supported shift goes first, so the error is due to source c and not to next-row cells in
    // general.
    ast.add_root(ast.intern_cell(0, true));
    ast.add_root(ast.intern_cell(c, false));  // the current row reads any kind
    ast.add_root(ast.intern_cell(c, true));
    const auto in = lower_constraints(ast, sources, zerocheck_eq(rng), random_b256(rng));
    ASSERT_FALSE(in.ok());
    EXPECT_EQ(in.error().message(), "Protocol error (air): unsupported shift variant");
  }
}

TEST(Lowering, NumVarsFromTheFirstColumnSource) {
  std::mt19937_64 rng(11);
  std::vector<uint8_t> bits(32);
  ConstraintAst ast;
  // The arena has no roots, and the Eq point has three coordinates in each call, so the differing
  // results can come only from the sources.
  const auto vars = [&](std::vector<PolyVariant> s) {
    const auto in = lower_constraints(ast, s, zerocheck_eq(rng), random_b256(rng));
    EXPECT_TRUE(in.ok());
    return in->num_vars;
  };
  EXPECT_EQ(vars({PolyVariant::column(ColumnType::B8, bits.data(), 32)}), 5u);
  // Four rows of single bits taken from bytes give 2 variables: the row count matters, not the bit
  // width.
  EXPECT_EQ(vars({PolyVariant::packed_bit(ColumnType::B8, 0, bits.data(), 4)}), 2u);
  // The result is 0 although the second source has 32 rows: a closed-form source in first place is
  // not skipped in favour of a later column.
  EXPECT_EQ(vars({PolyVariant::last_row_affine(5, B256::one()), PolyVariant::column(ColumnType::B8, bits.data(), 32)}),
            0u);
  EXPECT_EQ(vars({}), 0u);
}

TEST(Lowering, CellBeyondTheSourcesIsAFault) {
  std::mt19937_64 rng(12);
  Table t(2);
  ConstraintAst ast;
  // Column 2 is one past a table of two columns.
  ast.add_root(ast.intern_cell(2, false));
  EXPECT_THROW((void)lower_constraints(ast, t.sources, zerocheck_eq(rng), random_b256(rng)), InternalFault);
  ConstraintAst bad;
  // A node that is its own child. Children must come before their parents, and nodes is filled
  // directly here to break that rule; the result must be a fault, not an endless walk.
  bad.nodes.push_back(AstNode::add(0, 0));
  bad.roots = {0};
  EXPECT_THROW((void)lower_constraints(bad, t.sources, zerocheck_eq(rng), random_b256(rng)), InternalFault);
}

TEST(Lowering, DeepChainDoesNotRecurse) {
  std::mt19937_64 rng(13);
  Table t(3);
  // A walk that called itself for each nested sum would need 100000 stack frames, so lowering must
  // keep its own stack.
  const int depth = 100000;
  for (const bool shared : {false, true}) {
    ConstraintAst ast;
    uint32_t node = ast.intern_cell(0, false);
    // The cells alternate between columns 1 and 2, and each third one reads the next row. Together
    // with column 0 that makes five distinct leaves however long the chain is.
    for (int i = 0; i < depth; ++i) node = ast.push(AstNode::add(node, ast.intern_cell(1 + i % 2, i % 3 == 0)));
    ast.add_root(node);
    // A second use of the top node is what switches it to the linear form.
    if (shared) ast.add_root(node);
    const auto in = lower_constraints(ast, t.sources, zerocheck_eq(rng), random_b256(rng));
    ASSERT_TRUE(in.ok());
    if (!shared) {
      // Lowered term by term.
      EXPECT_EQ(in->terms.size(), static_cast<uint64_t>(depth) + 1);
      // The Eq source and the five leaves.
      EXPECT_EQ(in->sources.size(), 6u);
    } else {
      // Its linear form: one combination of all the leaves, then one x it.
      EXPECT_EQ(in->terms.size(), 2u);
      ASSERT_EQ(in->sources.size(), 8u);
      const auto* l1 = in->sources[6].get_if<PolyVariant::LinearCombination>();
      ASSERT_NE(l1, nullptr);
      // Repeated cells are not merged: the combination lists 100001 entries over five leaves.
      EXPECT_EQ(l1->indices.size(), static_cast<size_t>(depth) + 1);
    }
  }
}

// Random arenas over every node kind, next-row cells, constants and scales,
// shared sub-expressions and several roots.
ConstraintAst random_arena(std::mt19937_64& rng, uint64_t width) {
  ConstraintAst ast;
  std::vector<uint64_t> degree, terms;  // bounds that keep products small
  // From 2 to 31 nodes.
  const int n = 2 + static_cast<int>(rng() % 30);
  // Zero, one and values below 256 each come up a quarter of the time, so special constants are
  // met far more often than uniform draws would allow.
  const auto tower_const = [&]() -> B256 {
    switch (rng() % 4) {
      case 0: return B256::zero();
      case 1: return B256::one();
      case 2: return B256{{rng() % 256, 0}, {0, 0}};
      default: return random_b256(rng);
    }
  };
  for (int i = 0; i < n; ++i) {
    // Choosing among the earlier nodes keeps children before parents. It needs i above 0, which is
    // why the first node is forced to be a cell.
    const auto pick = [&] { return static_cast<uint32_t>(rng() % i); };
    const int kind = i == 0 ? 0 : static_cast<int>(rng() % 7);
    // This cell, with degree 1 and one term, also stands when a limit below refuses the drawn
    // kind, so each round pushes exactly one node.
    AstNode node = AstNode::cell(rng() % width, rng() % 3 == 0);
    uint64_t d = 1, tc = 1;
    if (kind == 1) {
      node = AstNode::constant(tower_const());
      d = 0;
    } else if (kind == 2 || kind == 6) {
      const uint32_t a = pick(), b = pick();
      // The terms of a sum add up, and 64 is the most a node may have.
      if (terms[a] + terms[b] <= 64) {
        node = AstNode::add(a, b);
        d = std::max(degree[a], degree[b]);
        tc = terms[a] + terms[b];
      }
    } else if (kind == 3) {
      const uint32_t a = pick(), b = pick();
      // Term counts multiply in a product: 8 by 8 is still allowed, 8 by 9 is not. Degrees add and
      // stop at 5.
      if (degree[a] + degree[b] <= 5 && terms[a] * terms[b] <= 64) {
        node = AstNode::mul(a, b);
        d = degree[a] + degree[b];
        tc = terms[a] * terms[b];
      }
    } else if (kind == 4) {
      const uint32_t a = pick();
      node = AstNode::scale(a, tower_const());
      d = degree[a];
      tc = terms[a];
    } else if (kind == 5) {
      // Between zero and four children, with repeats possible. An empty list gives a sum with no
      // terms and degree 0.
      std::vector<uint32_t> ch(rng() % 5);
      uint64_t total = 0, dd = 0;
      for (auto& x : ch) {
        x = pick();
        total += terms[x];
        dd = std::max(dd, degree[x]);
      }
      if (total <= 64) {
        node = AstNode::sum(ch);
        d = dd;
        tc = total;
      }
    }
    ast.push(std::move(node));
    degree.push_back(d);
    terms.push_back(tc);
  }
  const int roots = 1 + static_cast<int>(rng() % 5);
  // Roots come from the last six nodes, or from all of them when there are fewer, so that they
  // tend to have deep expressions below them. The same node may be drawn twice, which makes it
  // shared.
  for (int r = 0; r < roots; ++r) ast.roots.push_back(static_cast<uint32_t>(n - 1 - rng() % std::min(n, 6)));
  return ast;
}

TEST(Lowering, CompositionEqualsBatchedRootsOnRandomArenas) {
  std::mt19937_64 rng(14);
  Table t(5);
  for (int trial = 0; trial < 400; ++trial) {
    const ConstraintAst ast = random_arena(rng, 5);
    SCOPED_TRACE("trial " + std::to_string(trial));
    check_composition(ast, t, rng, 2);
    // A fatal check inside check_composition returns only from that function, so the loop must be
    // stopped here.
    if (HasFatalFailure()) return;
  }
}

// Products of sums multiply out: (sum of 20 products)^6 has 20^6 terms.
TEST(LoweredTermCount, CountsWhatWouldBeMadeWithoutMakingIt) {
  ConstraintAst ast;
  std::vector<uint32_t> products;
  for (uint32_t i = 0; i < 20; ++i) products.push_back(ast.push(AstNode::mul(ast.intern_cell(2 * i, false), ast.intern_cell(2 * i + 1, false))));
  const uint32_t s = ast.push(AstNode::sum(products));
  uint32_t p = s;
  // Five multiplications give the sixth power.
  for (int k = 1; k < 6; ++k) p = ast.push(AstNode::mul(p, s));
  ast.add_root(p);
  // 40 cells, 20 products, one sum and 5 multiplications.
  EXPECT_EQ(ast.nodes.size(), 66u);
  EXPECT_EQ(lowered_term_count(ast), 64'000'000u);
  // Squaring the power again and again saturates instead of wrapping.
  for (int k = 0; k < 8; ++k) p = ast.push(AstNode::mul(p, p));
  // Two saturated roots also check that adding up the roots' counts stays at the maximum.
  ast.roots = {p, p};
  EXPECT_EQ(lowered_term_count(ast), UINT64_MAX);
  // A shared linear sum is one source, so its powers stay one term.
  ConstraintAst lin;
  const uint32_t l = lin.push(AstNode::add(lin.intern_cell(0, false), lin.intern_cell(1, true)));
  uint32_t q = l;
  // The seventh power of the sum, each factor being the same source.
  for (int k = 0; k < 6; ++k) q = lin.push(AstNode::mul(q, l));
  lin.add_root(q);
  EXPECT_EQ(lowered_term_count(lin), 1u);
}

TEST(Lowering, CompositionOverSharedLinearNodes) {
  std::mt19937_64 rng(15);
  Table t(4);
  ConstraintAst ast;
  const uint32_t a = ast.intern_cell(0, false), b = ast.intern_cell(1, true), c = ast.intern_cell(2, false), d = ast.intern_cell(3, true);
  const uint32_t s1 = ast.push(AstNode::add(a, b));                                   // shared linear
  const uint32_t s2 = ast.push(AstNode::sum({s1, ast.push(AstNode::scale(c, tower(random_b256(rng)))), d}));
  // s1 reaches s3 both directly and through s2, so a combination has to name other combinations
  // and its coefficients must still add up correctly.
  const uint32_t s3 = ast.push(AstNode::add(s2, s1));                                 // shared, linear, nested
  const uint32_t m = ast.push(AstNode::mul(s3, s2));
  const uint32_t k = ast.push(AstNode::constant(tower(random_b256(rng))));
  // Used by a root and by a product, but it contains the product m, so it has no linear form and
  // must be expanded at both uses.
  const uint32_t nl = ast.push(AstNode::add(m, k));                                   // shared, not linear
  ast.add_root(ast.push(AstNode::mul(nl, s1)));
  ast.add_root(s2);
  ast.add_root(nl);
  // The same source appears twice in one term, and both factors must be kept.
  ast.add_root(ast.push(AstNode::mul(s3, s3)));
  ast.add_root(s1);
  check_composition(ast, t, rng, 8);
}

}  // namespace
}  // namespace morvat
