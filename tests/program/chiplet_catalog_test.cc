/*
 * Checks which kernels select_inline_kernels picks for a table and what it hands to their
 * factories. Synthetic chiplets are copied into a parent by place(), which also records the hints
 * that the selection follows. Catalogue entries made by entry() log each factory call and answer
 * with a FakeKernel that knows just a name and a range. Lowering supplies recognisable numbers for
 * cells, alphas and term boundaries, so the log shows how offsets were applied. The remaining
 * tests cover the window check, the catalogue's keys and faults, and the shared built-in
 * catalogue.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal_fault.h"
#include "program/chiplet_catalog.h"
#include "program/chiplet_fingerprint.h"
#include "program/circuit_builder.h"

namespace morvat {
namespace {

// What a synthetic kernel factory received, and the kernel it made.
struct Call {
  std::string chiplet;
  // The arguments are copied because the factory receives a reference and spans, which need not
  // outlive the call.
  ColumnHashMap cells;
  std::vector<B256> alphas;
  std::vector<uint64_t> bounds;
};

// Computes nothing: the tests look only at which kernels were kept and in what order, so the name
// and the range are all it has to carry.
class FakeKernel : public InlineKernel {
 public:
  FakeKernel(std::string name, uint64_t start, uint64_t end) : name_(std::move(name)), range_{start, end} {}
  void evaluate(std::span<const ColumnPair>, std::span<const B256Pair>, size_t, std::span<B256Pair>, size_t,
                InlineScratch&) const override {}
  // The range is half-open and counts terms, not roots: chiplet A at roots 1 and 2 reports {2, 6}
  // when each root owns two terms.
  std::pair<uint64_t, uint64_t> root_range() const override { return range_; }
  std::span<const uint32_t> columns() const override { return {}; }
  std::unique_ptr<InlineScratch> make_scratch() const override {
    return std::make_unique<KernelScratch>(std::span<const uint32_t>{});
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::pair<uint64_t, uint64_t> range_;
};

// The cast is unchecked, so the list may hold only kernels made by entry(), whose factories build
// nothing but FakeKernel.
std::vector<std::string> names(const std::vector<std::unique_ptr<InlineKernel>>& kernels) {
  std::vector<std::string> out;
  for (const auto& k : kernels) out.push_back(static_cast<const FakeKernel&>(*k).name());
  return out;
}

// A two-column chiplet whose roots are x * y and x + y', the constant k
// telling chiplets apart.
ChipletDef small_chiplet(uint64_t k) {
  CircuitBuilder b = std::move(CircuitBuilder::create("small", 4)).value();
  b.add_columns(2, ColumnType::Bit);
  AstCell& ast = b.ast();
  ast.push_root(ast.cell(0) * ast.cell(1));
  // Only this constant depends on k, so two chiplets with different k have the same shape but must
  // still be told apart by the selection.
  ast.push_root(ast.cell(0) + ast.cell(1, true) + ast.constant(B256{{k, 0}, {}}));
  return std::move(std::move(b).finish()).value().into_chiplet_def().value();
}

enum class Range { Covering, Empty, Start };

// An entry for `def` whose factory records its call and returns a kernel over
// the window of all its roots (Covering), over nothing (Empty), or over its
// first root's window only (Start); or no kernel when `builds` is false.
CatalogEntry entry(std::string name, ChipletDef def, std::vector<Call>& calls, Range range = Range::Covering,
                   bool builds = true) {
  // The definition is captured by value, so a temporary may be passed, but calls is captured by
  // reference below and must live as long as the factory can run.
  return {[def] { return Result<ChipletDef>(def); },
          [name, &calls, range, builds](const ColumnHashMap& cells, std::span<const B256> alphas,
                                        std::span<const uint64_t> bounds) -> std::unique_ptr<InlineKernel> {
            // Logged before the null return, so a factory that declines still leaves a record.
            calls.push_back({name, cells, {alphas.begin(), alphas.end()}, {bounds.begin(), bounds.end()}});
            if (!builds) return nullptr;
            const uint64_t start = bounds.front();
            // With bounds {2, 4, 6}, Covering gives {2, 6}, Start gives {2, 4} and Empty gives {2,
            // 2}.
            const uint64_t end = range == Range::Covering ? bounds.back() : range == Range::Start ? bounds[1] : start;
            return std::make_unique<FakeKernel>(name, start, end);
          }};
}

// Copies the child's roots into the parent, with its columns moved up by
// `offset`, and places it there by a hint.
void place(ChipletDef& parent, const ChipletDef& child, uint64_t offset) {
  ConstraintAst& a = parent.constraint_ast;
  // Taken before any root is added, as this is the index the child's first root will get.
  const uint64_t root_offset = a.roots.size();
  std::vector<uint32_t> map(child.constraint_ast.nodes.size());
  // One pass is enough only if the child's nodes list operands before the nodes that use them,
  // because map must already hold an operand's new index when it is read.
  for (size_t i = 0; i < map.size(); ++i) {
    AstNode n = child.constraint_ast.nodes[i];
    if (const auto* c = n.get_if<AstNode::Cell>()) {
      // Only the column moves: with offset 2, the child's column 1 becomes column 3, and the row
      // flag is kept.
      map[i] = a.intern_cell(c->column + offset, c->next_row);
      continue;
    }
    // The operand indices are read before n is overwritten, and a remapped Add is still an Add, so
    // the next test leaves it alone. A constant matches neither test and is pushed unchanged.
    if (const auto* v = n.get_if<AstNode::Add>()) n = AstNode::add(map[v->a], map[v->b]);
    if (const auto* v = n.get_if<AstNode::Mul>()) n = AstNode::mul(map[v->a], map[v->b]);
    map[i] = a.push(n);
  }
  for (uint32_t r : child.constraint_ast.roots) a.add_root(map[r]);
  // The hint goes in before the child, while size() is still the index that the child is about to
  // take.
  parent.inline_chiplet_kernels.push_back({parent.inline_chiplets.size(), root_offset, offset});
  parent.inline_chiplets.push_back(child);
}

// Gives a table with columns but no roots, chiplets or hints; callers add those in the order that
// sets the root numbers.
ChipletDef table_of(uint64_t columns) {
  ChipletDef t;
  t.name = "table";
  t.num_columns = columns;
  t.virtual_column_layout.assign(columns, ColumnType::Bit);
  return t;
}

// A table's lowering as the selection reads it: sources 100 + c and 200 + c
// for the current and next row of column c, alpha i + 1 for root i, and root
// i owning terms [2i, 2i + 2).
struct Lowering {
  ColumnHashMap cells;
  std::vector<B256> alphas;
  std::vector<uint64_t> bounds;
  Lowering(uint64_t columns, uint64_t roots) {
    for (uint64_t c = 0; c < columns; ++c) {
      cells.insert({c, false}, 100 + c);
      cells.insert({c, true}, 200 + c);
    }
    for (uint64_t r = 0; r < roots; ++r) alphas.push_back(B256{{r + 1, 0}, {}});
    // There is one boundary more than there are roots, so bounds[r + 1] gives the end of root r,
    // including the last one.
    for (uint64_t r = 0; r <= roots; ++r) bounds.push_back(2 * r);
  }
  KernelSelectionInput input(const ConstraintAst& ast) const { return {ast, cells, alphas, alphas.size(), bounds}; }
};

// root 0 reads column 0; chiplet A (k = 1) on columns 2, 3 at roots 1, 2;
// chiplet B (k = 2) on columns 4, 5 at roots 3, 4; root 5 reads column 7.
ChipletDef two_chiplets() {
  ChipletDef t = table_of(8);
  t.constraint_ast.add_root(t.constraint_ast.intern_cell(0, false));
  // Roots are appended, so the order of these calls decides their numbers; swapping the two
  // placements would swap the roots of A and B.
  place(t, small_chiplet(1), 2);
  place(t, small_chiplet(2), 4);
  t.constraint_ast.add_root(t.constraint_ast.intern_cell(7, false));
  return t;
}

TEST(SelectInlineKernels, PlacedChipletsInHintOrder) {
  const ChipletDef t = two_chiplets();
  const Lowering low(8, 6);
  std::vector<Call> calls;
  ChipletCatalog catalog;
  // B is added before A, so the expected order A, B cannot come from the catalogue and must come
  // from the hints.
  catalog.add(entry("B", small_chiplet(2), calls));
  catalog.add(entry("A", small_chiplet(1), calls));
  const auto kernels = select_inline_kernels(catalog, t, low.input(t.constraint_ast));
  EXPECT_EQ(names(kernels), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(kernels[0]->root_range(), std::make_pair(uint64_t{2}, uint64_t{6}));
  EXPECT_EQ(kernels[1]->root_range(), std::make_pair(uint64_t{6}, uint64_t{10}));

  // A saw the table's cells from column 2 on, re-based, and its own alphas
  // and boundaries.
  ASSERT_EQ(calls.size(), 2u);
  const Call& a = calls[0];
  EXPECT_EQ(a.chiplet, "A");
  // The table has 8 columns with two rows each. Columns 2 to 7 remain, 6 * 2 = 12 cells, so
  // columns beyond the chiplet's own two are passed as well. Local column 0 is table column 2,
  // source 102, and the next row of local column 5 is table column 7, source 207.
  EXPECT_EQ(a.cells.size(), 12u);
  EXPECT_EQ(a.cells.get(0), 102u);
  EXPECT_EQ(a.cells.get_next(5), 207u);
  EXPECT_EQ(a.cells.get(6), std::nullopt);
  EXPECT_EQ(a.alphas, (std::vector<B256>{low.alphas[1], low.alphas[2]}));
  EXPECT_EQ(a.bounds, (std::vector<uint64_t>{2, 4, 6}));
  EXPECT_EQ(calls[1].bounds, (std::vector<uint64_t>{6, 8, 10}));

  // The main table's form selects the same way.
  Program p;
  p.virtual_column_layout = t.virtual_column_layout;
  p.num_columns = 8;
  p.constraint_ast = t.constraint_ast;
  p.inline_chiplets = t.inline_chiplets;
  p.inline_chiplet_kernels = t.inline_chiplet_kernels;
  EXPECT_EQ(names(select_inline_kernels(catalog, p, low.input(p.constraint_ast))), (std::vector<std::string>{"A", "B"}));
}

TEST(SelectInlineKernels, CandidatesThatDoNotQualifyAreSkipped) {
  const Lowering low(8, 6);
  std::vector<Call> calls;
  struct Row {
    const char* name;
    std::function<void(ChipletDef&)> edit;
    std::vector<std::string> expected;
  };
  // A spoiled hint loses only its own chiplet, and the other one is still selected. Root offset 3
  // makes A face B's roots, which differ in the constant. Root offset 5 would put B at roots 5 and
  // 6 of a table with 6 roots. B reads columns 4 and 5, so base 5 leaves column 4 below it, and
  // base 3 turns them into local columns 1 and 2 instead of 0 and 1. A repeated hint does not give
  // a second kernel.
  const Row rows[] = {
      {"as placed", [](ChipletDef&) {}, {"A", "B"}},
      {"hint index past the chiplets", [](ChipletDef& t) { t.inline_chiplet_kernels[0].chiplet_idx = 2; }, {"B"}},
      {"root offset overflows", [](ChipletDef& t) { t.inline_chiplet_kernels[0].root_offset = UINT64_MAX; }, {"B"}},
      {"column offset overflows", [](ChipletDef& t) { t.inline_chiplet_kernels[0].column_offset = UINT64_MAX; }, {"B"}},
      {"roots past the table", [](ChipletDef& t) { t.inline_chiplet_kernels[1].root_offset = 5; }, {"A"}},
      {"a root of another structure", [](ChipletDef& t) { t.inline_chiplet_kernels[0].root_offset = 3; }, {"B"}},
      {"a cell below the column base", [](ChipletDef& t) { t.inline_chiplet_kernels[1].column_offset = 5; }, {"A"}},
      {"a wrong column base", [](ChipletDef& t) { t.inline_chiplet_kernels[1].column_offset = 3; }, {"A"}},
      {"the same chiplet twice", [](ChipletDef& t) { t.inline_chiplet_kernels.push_back(t.inline_chiplet_kernels[0]); },
       {"A", "B"}},
      {"a definition not in the catalogue", [](ChipletDef& t) { t.inline_chiplets[1] = small_chiplet(9); }, {"A"}},
  };
  ChipletCatalog catalog;
  catalog.add(entry("A", small_chiplet(1), calls));
  catalog.add(entry("B", small_chiplet(2), calls));
  for (const Row& r : rows) {
    ChipletDef t = two_chiplets();
    r.edit(t);
    EXPECT_EQ(names(select_inline_kernels(catalog, t, low.input(t.constraint_ast))), r.expected) << r.name;
  }

  // The boundary list must reach one past the candidate's last root.
  const ChipletDef t = two_chiplets();
  KernelSelectionInput short_bounds = low.input(t.constraint_ast);
  // The five boundaries {0, 2, 4, 6, 8} close roots 0 to 3. A ends at root 2 and still fits, while
  // B's root 4 would need a sixth boundary.
  const std::vector<uint64_t> five(low.bounds.begin(), low.bounds.begin() + 5);
  short_bounds.root_bounds = five;
  short_bounds.root_count = 4;
  EXPECT_EQ(names(select_inline_kernels(catalog, t, short_bounds)), (std::vector<std::string>{"A"}));
}

TEST(SelectInlineKernels, FactoriesAndWindowsDecide) {
  const ChipletDef t = two_chiplets();
  const Lowering low(8, 6);
  std::vector<Call> calls;
  struct Row {
    const char* name;
    Range range;
    bool builds;
    std::vector<std::string> expected;
  };
  // A's windows are {2, 4} and {4, 6}. The Empty kernel {2, 2} contains neither and is dropped;
  // the Start kernel {2, 4} contains the first and is kept. B is unaffected in each row.
  const Row rows[] = {
      {"no kernel from the factory", Range::Covering, false, {"B"}},
      {"a range over no whole window", Range::Empty, true, {"B"}},
      {"one whole window is enough", Range::Start, true, {"A", "B"}},
  };
  for (const Row& r : rows) {
    ChipletCatalog catalog;
    catalog.add(entry("A", small_chiplet(1), calls, r.range, r.builds));
    catalog.add(entry("B", small_chiplet(2), calls));
    EXPECT_EQ(names(select_inline_kernels(catalog, t, low.input(t.constraint_ast))), r.expected) << r.name;
  }
}

TEST(SelectInlineKernels, TheTableItselfComesFirst) {
  const ChipletDef t = two_chiplets();
  const Lowering low(8, 6);
  std::vector<Call> calls;
  {
    // A kernel over the whole table leaves no room for the placed chiplets.
    ChipletCatalog catalog;
    catalog.add(entry("A", small_chiplet(1), calls));
    // Registering the table's own definition makes the whole table a candidate, with no root or
    // column offset. Its Covering kernel spans terms {0, 12}, which overlaps the ranges of A and
    // B.
    catalog.add(entry("table", t, calls));
    EXPECT_EQ(names(select_inline_kernels(catalog, t, low.input(t.constraint_ast))), (std::vector<std::string>{"table"}));
    // The first logged call belongs to the table, so its factory runs ahead of those of the placed
    // chiplets, and it sees the lowering without any re-basing.
    EXPECT_EQ(calls[0].bounds, low.bounds);
    EXPECT_EQ(calls[0].alphas, low.alphas);
    EXPECT_EQ(calls[0].cells, low.cells);
  }
  {
    // One that ends where A begins only touches it.
    ChipletCatalog catalog;
    catalog.add(entry("A", small_chiplet(1), calls));
    catalog.add(entry("B", small_chiplet(2), calls));
    // The table's kernel takes {0, 2} and A starts at term 2; the ranges are half-open, so they
    // share no term and all three kernels stay.
    catalog.add(entry("table", t, calls, Range::Start));
    EXPECT_EQ(names(select_inline_kernels(catalog, t, low.input(t.constraint_ast))),
              (std::vector<std::string>{"table", "A", "B"}));
  }
  {
    // Not in the catalogue, and no hints: nothing.
    ChipletDef bare = table_of(8);
    // The roots are those of t, but no hints are copied, so nothing says where A or B was placed.
    bare.constraint_ast = t.constraint_ast;
    EXPECT_TRUE(select_inline_kernels(ChipletCatalog{}, bare, low.input(bare.constraint_ast)).empty());
  }
}

// A': root 0 = x * y + 7 on its columns 0, 1, then C (k = 3) on its columns
// 2, 3. The table: root 0 on column 0, A' at column 1 (roots 1 to 3, C at
// roots 2, 3 on columns 3, 4), B at column 5 (roots 4, 5).
ChipletDef nested_table(ChipletDef& outer) {
  // The outer definition is handed back through the parameter, because the test also has to
  // register it in a catalogue.
  outer = table_of(4);
  ConstraintAst& a = outer.constraint_ast;
  const uint32_t xy = a.push(AstNode::mul(a.intern_cell(0, false), a.intern_cell(1, false)));
  a.add_root(a.push(AstNode::add(xy, a.push(AstNode::constant(B256{{7, 0}, {}})))));
  place(outer, small_chiplet(3), 2);
  ChipletDef t = table_of(7);
  t.constraint_ast.add_root(t.constraint_ast.intern_cell(0, false));
  // The roots of C are copied into the table along with those of A', but the hint for C stays
  // inside the copy of A'. The selection therefore has to go through A' to find C.
  place(t, outer, 1);
  place(t, small_chiplet(2), 5);
  return t;
}

TEST(SelectInlineKernels, NestedCandidatesDepthFirst) {
  ChipletDef outer;
  const ChipletDef t = nested_table(outer);
  const Lowering low(7, 6);
  std::vector<Call> calls;
  struct Row {
    const char* name;
    bool with_outer;
    Range outer_range;
    std::vector<std::string> expected;
  };
  // A' owns terms {2, 8}, C inside it {4, 8} and B {8, 12}. A Covering kernel for A' takes C's
  // terms, so C is left out. With Start, A' takes only {2, 4}, and C follows it before B. Without
  // A' in the catalogue, its hint still leads to C.
  const Row rows[] = {
      {"the inner chiplet alone", false, Range::Covering, {"C", "B"}},
      {"the outer one covers the inner", true, Range::Covering, {"A'", "B"}},
      {"the outer one's own root, then the inner", true, Range::Start, {"A'", "C", "B"}},
  };
  for (const Row& r : rows) {
    // Cleared for each row, so the search after the loop finds the call for C made in the last
    // row.
    calls.clear();
    ChipletCatalog catalog;
    catalog.add(entry("C", small_chiplet(3), calls));
    catalog.add(entry("B", small_chiplet(2), calls));
    if (r.with_outer) catalog.add(entry("A'", outer, calls, r.outer_range));
    EXPECT_EQ(names(select_inline_kernels(catalog, t, low.input(t.constraint_ast))), r.expected) << r.name;
  }
  // C's bases add up along the path: roots from 1 + 1, columns from 1 + 2.
  const auto c = std::find_if(calls.begin(), calls.end(), [](const Call& x) { return x.chiplet == "C"; });
  ASSERT_NE(c, calls.end());
  EXPECT_EQ(c->bounds, (std::vector<uint64_t>{4, 6, 8}));
  EXPECT_EQ(c->cells.get(0), 103u);

  // A skipped hint takes the hints below it along.
  ChipletDef skipped = t;
  // An index one past the end spoils the hint for A'. C is in the catalogue and its roots are
  // still in the table, yet it is not reached; B is not registered here, so the result is empty.
  skipped.inline_chiplet_kernels[0].chiplet_idx = skipped.inline_chiplets.size();
  ChipletCatalog catalog;
  catalog.add(entry("C", small_chiplet(3), calls));
  EXPECT_TRUE(select_inline_kernels(catalog, skipped, low.input(skipped.constraint_ast)).empty());
}

// Returns text in both cases, so a test can compare the exact message or only ask that there was a
// fault. Exceptions of other types pass through and fail the test.
std::string fault_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalFault& e) {
    return e.message();
  }
  return "no fault";
}

TEST(KeepIfCoversWindow, WholeWindowsOnly) {
  auto kernel = [](uint64_t s, uint64_t e) { return std::make_unique<FakeKernel>("k", s, e); };
  // Three roots own the windows {3, 5}, {5, 5} and {5, 9}. A kernel over {6, 9} starts inside the
  // last window and so contains none of them whole, while {0, 100} reaches past all of them and is
  // kept. With zero roots there is no window to contain, so even that wide range is dropped.
  const std::vector<uint64_t> bounds = {3, 5, 5, 9};
  EXPECT_NE(keep_if_covers_window(kernel(3, 5), 3, bounds), nullptr);
  EXPECT_NE(keep_if_covers_window(kernel(5, 5), 3, bounds), nullptr);  // root 1 owns no term
  EXPECT_EQ(keep_if_covers_window(kernel(6, 9), 3, bounds), nullptr);
  EXPECT_NE(keep_if_covers_window(kernel(0, 100), 3, bounds), nullptr);
  EXPECT_EQ(keep_if_covers_window(kernel(0, 100), 0, bounds), nullptr);
  EXPECT_EQ(keep_if_covers_window(nullptr, 3, bounds), nullptr);
  // Four roots need five boundaries and only four are given; this raises a fault, unlike a kernel
  // that covers too little, which gives null.
  EXPECT_NE(fault_of([&] { keep_if_covers_window(kernel(0, 1), 4, bounds); }), "no fault");
}

TEST(ChipletCatalog, KeysAreTheFingerprintsOfTheDefinitions) {
  std::vector<Call> calls;
  ChipletCatalog catalog;
  const ChipletDef a = small_chiplet(1);
  catalog.add(entry("A", a, calls));
  EXPECT_EQ(catalog.size(), 1u);
  ASSERT_NE(catalog.find(chiplet_fingerprint(a)), nullptr);
  // The two definitions differ in a single constant, so constants must take part in the
  // fingerprint.
  EXPECT_EQ(catalog.find(chiplet_fingerprint(small_chiplet(2))), nullptr);
  // The key comes from the definition alone, so a new entry name does not avoid the clash.
  EXPECT_EQ(fault_of([&] { catalog.add(entry("again", a, calls)); }), "two built-in chiplets share one fingerprint");
  // This entry has no factory either, but the fault names the failed definition and carries its
  // error text.
  CatalogEntry broken{[] { return Result<ChipletDef>(ProverError::protocol("chiplet", "broken")); }, nullptr};
  EXPECT_EQ(fault_of([&] { catalog.add(std::move(broken)); }),
            "built-in chiplet definition does not build: Protocol error (chiplet): broken");
}

TEST(ChipletCatalog, BuiltinIsBuiltOncePerProcess) {
  const ChipletCatalog* first = &ChipletCatalog::builtin();
  std::vector<const ChipletCatalog*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector that is already full size, so the writes need
  // no lock. The joins must come before the comparison, as they make those writes visible to this
  // thread.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &ChipletCatalog::builtin(); });
  for (auto& th : threads) th.join();
  for (const ChipletCatalog* c : seen) EXPECT_EQ(c, first);
  EXPECT_LE(first->size(), 21u);
}

}  // namespace
}  // namespace morvat
