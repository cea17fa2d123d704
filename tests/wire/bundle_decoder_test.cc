/*
 * Drives decode_bundle with FlatBuffers bundles and compares the outcome with values built by
 * hand. Whole fixtures are read from disk and checked part by part against a Program written in
 * C++. The other inputs start as a base JSON bundle with a few fields changed, go through
 * flatc_bundles in one batch, and come back as binaries in the same order, so an index links a
 * JSON text, its binary and its expected result. Failure cases compare the complete ProverError,
 * which fixes both the message and the order in which the decoder checks things. The last tests
 * leave valid input behind, with an odd start address, cut lengths and flipped bytes.
 */
#include "wire/bundle_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "program/bus_rules.h"
#include "tests/wire/bundle_fixture.h"
#include "wire/bundle_verifier.h"

namespace morvat::wire {
namespace {

using testing::bundle_json;
using testing::field_json;
using testing::flatc_bundles;
using testing::read_fixture;

// List position is byte position: field({3}) has 3 in byte 0 and zeros in the other 31. The resize
// pads a short list and would cut one longer than 32. The result of from_bytes is dereferenced
// without a test, so callers must pass bytes that B256 accepts.
B256 field(std::vector<int> bytes) {
  bytes.resize(32, 0);
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(bytes[i]);
  return *B256::from_bytes(b);
}

// Expected errors built here carry the "wire" context, which sets them apart from the
// "constraint_ast", "chiplet" and "boundary" errors that decode_bundle also passes on.
ProverError wire(const char* message) { return ProverError::protocol("wire", message); }

// The program that fixtures/full.json describes, written out by hand.
Program expected_full_program() {
  const B256 v1 = field({1});
  // The second nonzero byte lies beyond the first eight, so reading a value as one 64-bit word
  // would not reproduce v2.
  const B256 v2 = field({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
  Program p;
  p.name = "full";
  p.column_layout = {ColumnType::Bit, ColumnType::B8, ColumnType::B32};
  p.virtual_column_layout = {ColumnType::Bit, ColumnType::B8, ColumnType::Bit, ColumnType::B32};
  // The calls must follow the entry order of the fixture, because expect_same_expander compares
  // entry lists in order. The two reuse calls name columns introduced by earlier calls and add no
  // physical column. The value() at the end requires that finish() accepted the whole sequence.
  p.virtual_expander = VirtualExpander{}
                           .control_bits(1)
                           .pass_through(1, ColumnType::B8)
                           .expand_bits(1, ColumnType::B32)
                           .reuse_pass_through(2, 1)
                           .reuse_expand_bits(1, 1)
                           .finish()
                           .value();
  ConstraintAst& ast = p.constraint_ast;
  // Children are given by index and must come before their parent. Here add(0, 1) is node 3,
  // mul(3, 2) is node 4, the sum over 0, 1 and 4 is node 5, and the scale of 5 is node 6.
  // Inserting a node early would shift the indices used by later nodes and by the roots.
  ast.nodes = {AstNode::cell(0, false),
               AstNode::cell(1, true),
               AstNode::constant(field({3})),
               AstNode::add(0, 1),
               AstNode::mul(3, 2),
               AstNode::sum({0, 1, 4}),
               AstNode::scale(5, field({0x11, 0x22}))};
  ast.roots = {6, 4};
  // Three labels stand beside two roots, so the decoder does not tie the two counts together. The
  // nullopt is how an empty label string comes out, and the repeated "first" makes the label table
  // return an already stored label.
  ast.labels = {"first", std::nullopt, "first"};
  p.boundary_constraints = {{BoundaryTarget{BoundaryTarget::PublicInput{0}}, 0, 0},
                            {BoundaryTarget{BoundaryTarget::Constant{field({7})}}, 1, 7}};
  using S = FixedShapeKind;
  // One column for each of the eight shape kinds, codes 0 to 7; code 8 is refused in error_cases.
  // The second numbers run from 2 to 9 without repeats, so swapped or dropped entries show up in
  // the comparison. The Dense column lists eight values, matching the bundle's eight rows.
  p.fixed_columns = {
      {S{S::LastRow{}}, 2},
      {S{S::FirstRow{}}, 3},
      {S{S::Custom{{1, 0, 1}}}, 4},
      {S{S::Periodic{{v1, v2}, 2}}, 5},
      {S{S::Sparse{{{1, v1}, {6, v2}}}}, 6},
      {S{S::Dense{{v1, v2, v1, v2, v1, v2, v1, v2}}}, 7},
      {S{S::Cadence{{v1, v2}, 2, 2, 1}}, 8},
      {S{S::Segments{{{{v1}, 1, 2, 0}, {{v2, v1}, 2, 1, 4}}}}, 9},
  };
  PermutationCheck bus;
  bus.bus_id = "main.bus";
  bus.spec.kind = BusKind::Permutation;
  // Sets byte 0 to 0xAA, byte 1 to 0xBB and byte 15 to 0x7F, since 56 + 64 = 120 bits is 15 bytes.
  // Byte 15 is the highest one a Constant source may use, so the value shows both the byte order
  // and the full width of the conversion from a 32-byte field.
  const u128 constant = (u128{0x7F} << 56 << 64) | (u128{0xBB} << 8) | 0xAA;
  // These six source kinds and the EmitRank source of the chiplet bus below cover codes 0 to 6
  // between them. An empty string stands for a source with no label.
  bus.spec.sources = {
      {SourceKind{SourceKind::Column{1}}, "value"},
      {SourceKind{SourceKind::Columns{{0, 3}}}, ""},
      {SourceKind{SourceKind::RowIndexLeBytes{2}}, "clock"},
      {SourceKind{SourceKind::RowIndexByte{1}}, ""},
      {SourceKind{SourceKind::Constant{constant}}, ""},
      {SourceKind{SourceKind::PhaseColumn{8}}, "value"},
  };
  bus.spec.selector = 5;
  // A receive selector is accepted only together with a send selector, so clearing the selector
  // above would turn this into the "paired spec missing send selector" error.
  bus.spec.recv_selector = 8;
  PermutationCheck lookup;
  lookup.bus_id = "main.lookup";
  // The kind matters here: a lone Column source passes as a Lookup, while the same source under
  // the default kind breaks the clock rules, as clock_error shows.
  lookup.spec.kind = BusKind::Lookup;
  lookup.spec.sources = {{SourceKind{SourceKind::Column{0}}, ""}};
  p.permutation_checks = {bus, lookup};

  // Sits inside chip rather than at the root, so that decoding has to recurse into a chiplet's own
  // inline chiplets.
  ChipletDef inner;
  inner.name = "inner";
  inner.num_columns = 1;
  inner.virtual_column_layout = {ColumnType::Bit};
  inner.constraint_ast.nodes = {AstNode::cell(0, false)};
  inner.constraint_ast.roots = {0};
  inner.constraint_ast.labels = {"inner_root"};
  ChipletDef chip;
  chip.name = "chip";
  // Must equal the length of the chiplet's virtual layout, here B64 and Bit, or chiplet validation
  // fails. The physical layout is not part of that rule and has one entry.
  chip.num_columns = 2;
  chip.column_layout = {ColumnType::B64};
  chip.virtual_column_layout = {ColumnType::B64, ColumnType::Bit};
  chip.constraint_ast.nodes = {AstNode::cell(0, false), AstNode::cell(1, false), AstNode::mul(0, 1)};
  chip.constraint_ast.roots = {2, 1};
  chip.constraint_ast.labels = {"chip_root"};
  // A chiplet boundary has to use a Constant target. The PublicInput target used at the root would
  // be refused here.
  chip.boundary_constraints = {{BoundaryTarget{BoundaryTarget::Constant{field({7})}}, 1, 0}};
  chip.fixed_columns = {{S{S::FirstRow{}}, 1}};
  PermutationCheck chip_bus;
  chip_bus.bus_id = "chip.bus";
  // The spec's kind is left at its default, so the fixture's chiplet bus has to decode to that
  // same default.
  chip_bus.spec.sources = {{SourceKind{SourceKind::Column{0}}, "chip_key"},
                           {SourceKind{SourceKind::EmitRank{EmitSide::Service}}, ""}};
  chip.permutation_checks = {chip_bus};
  chip.inline_chiplets = {inner};
  chip.inline_chiplet_kernels = {{0, 1, 1}};
  p.chiplet_defs = {chip};

  ChipletDef inl;
  inl.name = "inl";
  inl.num_columns = 1;
  inl.virtual_column_layout = {ColumnType::B128};
  inl.constraint_ast.nodes = {AstNode::cell(0, false)};
  inl.constraint_ast.roots = {0};
  p.inline_chiplets = {inl};
  p.inline_chiplet_kernels = {{0, 1, 3}};
  // Matches the expander: 1 control bit, 1 passed-through column, 32 bits from the B32, 1 reused
  // column and 8 bits from the reused B8 make 43. The root virtual layout above has four entries,
  // so the root is not held to the length rule that chiplets obey.
  p.num_columns = 43;
  p.num_public_inputs = 1;
  return p;
}

// Compares members one by one, so a mismatch names the part that differs. Two absent expanders
// count as equal.
void expect_same_expander(const std::optional<VirtualExpander>& a, const std::optional<VirtualExpander>& b) {
  // Has to be fatal: after a mismatch one side may be empty, and the lines below dereference both.
  // A fatal assertion leaves only this helper, so the caller goes on with its other checks.
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  EXPECT_EQ(a->entry_list(), b->entry_list());
  EXPECT_EQ(a->entries, b->entries);
  EXPECT_EQ(a->virtual_layout, b->virtual_layout);
  EXPECT_EQ(a->num_physical, b->num_physical);
}

// Calls itself for nested inline chiplets and ends at a chiplet that has none. The trace scopes
// stack up, so a failure in the nested fixture chiplet is reported under both "chip" and "inner".
void expect_same_chiplet(const ChipletDef& a, const ChipletDef& b) {
  SCOPED_TRACE(b.name);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.num_columns, b.num_columns);
  EXPECT_EQ(a.constraint_ast, b.constraint_ast);
  EXPECT_EQ(a.column_layout, b.column_layout);
  EXPECT_EQ(a.virtual_column_layout, b.virtual_column_layout);
  EXPECT_EQ(a.boundary_constraints, b.boundary_constraints);
  EXPECT_EQ(a.fixed_columns, b.fixed_columns);
  expect_same_expander(a.virtual_expander, b.virtual_expander);
  // The loop indexes both vectors by the size of the first, so unequal sizes must stop the helper
  // before it starts.
  ASSERT_EQ(a.inline_chiplets.size(), b.inline_chiplets.size());
  for (size_t i = 0; i < a.inline_chiplets.size(); ++i) expect_same_chiplet(a.inline_chiplets[i], b.inline_chiplets[i]);
  EXPECT_EQ(a.inline_chiplet_kernels, b.inline_chiplet_kernels);
  EXPECT_EQ(a.permutation_checks, b.permutation_checks);
}

void expect_same_chiplets(const std::vector<ChipletDef>& a, const std::vector<ChipletDef>& b) {
  // Chiplets are matched by position, so the same definitions in another order fail. The fatal
  // size check keeps b[i] in range.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) expect_same_chiplet(a[i], b[i]);
}

// Checks a decoded owned column: its type, rows, bytes, and that it is a
// copy in a buffer aligned to its cell width.
void expect_column(const TraceColumn& c, ColumnType type, const std::vector<uint8_t>& bytes, const void* bundle_data) {
  EXPECT_EQ(c.col_type(), type);
  EXPECT_TRUE(c.owned());
  // Fatal because memcmp reads bytes.size() bytes from the column and would run past the end of a
  // shorter one.
  ASSERT_EQ(c.size_bytes(), bytes.size());
  EXPECT_EQ(std::memcmp(c.data(), bytes.data(), bytes.size()), 0);
  // Equal bytes alone would also hold for a view into the input. A different address shows that
  // the column has storage of its own.
  EXPECT_NE(static_cast<const void*>(c.data()), bundle_data);
  // A B64 column must start at a multiple of 8 and a B32 column at a multiple of 4, wherever the
  // data lay in the bundle.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c.data()) % cell_bytes(type), 0u);
}

TEST(DecodeBundle, FullFixtureMapsEveryField) {
  // The buffer needs a name and must live to the end of the test, because the raw FlatBuffers
  // pointers taken further down point into it.
  const std::vector<uint8_t> buf = read_fixture("full");
  Result<DecodedBundle> r = decode_bundle(buf);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const DecodedBundle& d = *r;
  const Program expected = expected_full_program();
  // Part by part first, so that a failure names the part.
  EXPECT_EQ(d.program.name, expected.name);
  EXPECT_EQ(d.program.column_layout, expected.column_layout);
  EXPECT_EQ(d.program.virtual_column_layout, expected.virtual_column_layout);
  expect_same_expander(d.program.virtual_expander, expected.virtual_expander);
  EXPECT_EQ(d.program.constraint_ast, expected.constraint_ast);
  EXPECT_EQ(d.program.boundary_constraints, expected.boundary_constraints);
  EXPECT_EQ(d.program.fixed_columns, expected.fixed_columns);
  EXPECT_EQ(d.program.permutation_checks, expected.permutation_checks);
  expect_same_chiplets(d.program.chiplet_defs, expected.chiplet_defs);
  expect_same_chiplets(d.program.inline_chiplets, expected.inline_chiplets);
  EXPECT_EQ(d.program.inline_chiplet_kernels, expected.inline_chiplet_kernels);
  EXPECT_EQ(d.program.num_columns, expected.num_columns);
  EXPECT_EQ(d.program.num_public_inputs, expected.num_public_inputs);

  EXPECT_EQ(d.instance.num_rows, 8u);
  // Nonzero bytes near both ends of the 32 show that the whole field is carried over, not just its
  // low part.
  EXPECT_EQ(d.instance.public_inputs, (std::vector<B256>{field({0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80})}));
  EXPECT_EQ(d.config, (ProofConfig{.num_queries = 100,
                                   .min_security_bits = 96,
                                   .outer_queries = 20,
                                   .zero_knowledge = true,
                                   .log_inv_rate = 2,
                                   .fold_arity_log = 2,
                                   .early_stop_vars = 3}));

  // GetRoot does no checking of its own. Reading through it is fine at this point because
  // decode_bundle has already accepted the same buffer. It serves only to supply the addresses of
  // the source columns, which expect_column compares with the decoded ones.
  const fb::Bundle& root = *flatbuffers::GetRoot<fb::Bundle>(buf.data());
  ASSERT_TRUE(d.main_trace.owned());
  EXPECT_EQ(d.main_trace.num_rows(), 8u);
  // The three column(i) calls below depend on this count, so it is fatal.
  ASSERT_EQ(d.main_trace.num_columns(), 3u);
  // A Bit cell takes a whole byte, so eight rows are eight bytes, each 0 or 1.
  expect_column(d.main_trace.column(0), ColumnType::Bit, {0, 1, 0, 1, 1, 0, 0, 1},
                root.main_trace()->columns()->Get(0)->data()->data());
  expect_column(d.main_trace.column(1), ColumnType::B8, {0, 1, 2, 3, 4, 5, 6, 255},
                root.main_trace()->columns()->Get(1)->data()->data());
  // Four bytes per row give 32 bytes for eight rows. The last row has the top bit of its last byte
  // set, which brings a cell with its highest bit in use into the comparison.
  expect_column(d.main_trace.column(2), ColumnType::B32,
                {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 128},
                root.main_trace()->columns()->Get(2)->data()->data());
  ASSERT_EQ(d.chiplet_traces.size(), 1u);
  // A chiplet trace has its own row count, here 2 against 8 in the main trace. Two B64 cells make
  // the 16 bytes expected below.
  EXPECT_EQ(d.chiplet_traces[0].num_rows(), 2u);
  expect_column(d.chiplet_traces[0].column(0), ColumnType::B64,
                {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                root.chiplet_traces()->Get(0)->columns()->Get(0)->data()->data());
}

// Every optional field absent but the required ones: the virtual layout is a
// copy of the (empty) column layout, nothing else is there.
TEST(DecodeBundle, MinimalFixtureLeavesOptionalPartsEmpty) {
  // The input vector is a temporary that is gone after this statement, so the checks below read
  // what the decoded bundle holds by itself.
  Result<DecodedBundle> r = decode_bundle(read_fixture("minimal"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Program& p = r->program;
  EXPECT_EQ(p.name, "minimal");
  EXPECT_TRUE(p.column_layout.empty());
  EXPECT_TRUE(p.virtual_column_layout.empty());
  EXPECT_FALSE(p.virtual_expander.has_value());
  EXPECT_EQ(p.constraint_ast.nodes, std::vector<AstNode>{AstNode::cell(0, false)});
  EXPECT_TRUE(p.constraint_ast.labels.empty());
  EXPECT_TRUE(p.boundary_constraints.empty() && p.fixed_columns.empty() && p.permutation_checks.empty());
  EXPECT_TRUE(p.chiplet_defs.empty() && p.inline_chiplets.empty() && p.inline_chiplet_kernels.empty());
  EXPECT_EQ(p.num_columns, 0u);
  EXPECT_EQ(r->instance.num_rows, 4u);
  EXPECT_TRUE(r->instance.public_inputs.empty());
  // The inverse rate is the one setting this bundle has to give, because an absent rate reads as 0
  // and is refused. The rest keep the ProofConfig defaults.
  EXPECT_EQ(r->config, (ProofConfig{.log_inv_rate = 1}));
  EXPECT_EQ(r->main_trace.num_columns(), 0u);
  EXPECT_TRUE(r->chiplet_traces.empty());
}

// Column type codes run from 0 for Bit to 5 for B128, so [1, 5] is B8 and B128, and 2 is B16. The
// chiplet gives no num_columns, which reads as 0 and agrees with its empty virtual layout. Copying
// the one-entry column layout there would break the chiplet length rule.
TEST(DecodeBundle, RootVirtualLayoutDefaultsToTheColumnLayoutButAChipletsStaysEmpty) {
  const auto bins = flatc_bundles({bundle_json({
      {"column_layout", "[1, 5]"},
      {"chiplet_defs", R"([{"name": "c", "column_layout": [2], "constraint_ast": {"nodes": [], "roots": []}}])"},
  })});
  Result<DecodedBundle> r = decode_bundle(bins[0]);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->program.virtual_column_layout, (std::vector<ColumnType>{ColumnType::B8, ColumnType::B128}));
  ASSERT_EQ(r->program.chiplet_defs.size(), 1u);
  EXPECT_EQ(r->program.chiplet_defs[0].column_layout, std::vector<ColumnType>{ColumnType::B16});
  EXPECT_TRUE(r->program.chiplet_defs[0].virtual_column_layout.empty());
}

// The error a bundle ends with, from the change list applied to the base.
struct ErrorCase {
  const char* what;
  // Pairs of a top-level field name and its new value as JSON text. An empty text removes the
  // field, so an empty program name has to be written as a quoted empty string.
  std::vector<std::pair<std::string, std::string>> changes;
  // Compared as a whole, context included, with what decode_bundle returns.
  ProverError error;
};

// The default root is node 0, so the node list needs at least one entry unless other roots are
// passed. The roots text comes last in the object, which lets a caller append more AST fields to
// it.
std::string ast_json(const std::string& nodes, const std::string& roots = "[0]") {
  return R"({"nodes": )" + nodes + R"(, "roots": )" + roots + "}";
}
// Builds a bus of kind 1, a Lookup, so cases about sources and selectors are not stopped by the
// clock rules. The extra text is pasted straight after the sources and must therefore begin with a
// comma.
std::string lookup_json(const std::string& sources, const std::string& extra_fields = "") {
  return R"([{"bus_id": "b", "spec": {"kind": 1, "sources": )" + sources + extra_fields + "}}]";
}
// With its defaults this is a valid chiplet: one Bit column, one cell and one root. Passing 2 for
// num_columns breaks just the length rule. The extra text lands outside the AST and must begin
// with a comma, while text added to the roots lands inside it.
std::string chiplet_json(const std::string& extra, int num_columns = 1, const std::string& roots = "[0]") {
  return R"([{"name": "c", "num_columns": )" + std::to_string(num_columns) +
         R"(, "virtual_column_layout": [0], "constraint_ast": )" + ast_json(R"([{"tag": 0}])", roots) + extra + "}]";
}
// Zeros with `value` at byte `at`.
std::vector<int> byte_at(size_t at, int value) {
  // The index is not checked, so it must be below 32.
  std::vector<int> v(32, 0);
  v[at] = value;
  return v;
}
// The row count is 64 bits wide so that cases can ask for 2^60 or 2^63 rows.
std::string trace_json(uint64_t rows, const std::string& columns) {
  return R"({"num_rows": )" + std::to_string(rows) + R"(, "columns": )" + columns + "}";
}
std::string fixed_json(const std::string& column) { return "[" + column + "]"; }

// Asks the rule itself for its error, so the expected text follows the rule if that changes. It
// relies on the check failing for a lone Column source under the default bus kind.
ProverError clock_error() {
  PermutationCheckSpec sends;
  sends.sources = {{SourceKind{SourceKind::Column{0}}, ""}};
  return check_clock_waiver(sends).error();
}

// Expanding a Bit column is refused, and the builder reports that at finish(). The matching case
// uses entry kind 0 with storage code 0.
ProverError expander_error() { return VirtualExpander{}.expand_bits(1, ColumnType::Bit).finish().error(); }
// Would give 2^38 - 64 virtual bits, more than 32 bits can count. The matching case writes the
// same count with storage code 4, B64.
ProverError huge_expander_error() {
  return VirtualExpander{}.expand_bits(0xFFFFFFFF, ColumnType::B64).finish().error();
}

// Holds the failing bundles with their expected errors. Entries with "before" in their name carry
// two defects and expect the error of the check that runs first, so moving a check in the decoder
// breaks them. They fix this order: version, name, layouts, AST, boundaries, buses, expander,
// chiplets, inline chiplets, row count, main trace, config, fixed columns.
std::vector<ErrorCase> error_cases() {
  const std::string f1 = field_json({1});
  // A single node of tag 0. Its other scalars are absent and read as their FlatBuffers defaults.
  const std::string cell = R"([{"tag": 0}])";
  // Sizes sit one step past a limit: labels of 257 bytes against 256, waivers of 1025 against
  // 1024, a constant with byte 16 set against bytes 0 to 15. The short column is B16 with two
  // rows, which needs 4 bytes and gets 3. In "child order before roots", node 1 has itself as
  // child and root 5 lies outside a two-node arena; the child error is the one expected.
  return {
      // Root, in decode order.
      {"version absent", {{"version", ""}}, wire("wire format version mismatch")},
      {"version 8", {{"version", "8"}}, wire("wire format version mismatch")},
      {"version before name", {{"version", "10"}, {"name", ""}}, wire("wire format version mismatch")},
      {"name absent", {{"name", ""}}, wire("bundle missing program name")},
      {"column layout code 6", {{"column_layout", "[0, 6]"}}, wire("unknown ColumnType")},
      {"virtual layout before the AST", {{"virtual_column_layout", "[9]"}, {"constraint_ast", ""}},
       wire("unknown ColumnType")},
      {"AST absent", {{"constraint_ast", ""}}, wire("missing constraint_ast")},
      {"AST nodes absent", {{"constraint_ast", R"({"roots": [0]})"}}, wire("missing AST nodes")},
      {"node tag 6", {{"constraint_ast", ast_json(R"([{"tag": 0}, {"tag": 6}])")}}, wire("unknown AST node tag")},
      {"node tag before roots", {{"constraint_ast", R"({"nodes": [{"tag": 7}]})"}}, wire("unknown AST node tag")},
      {"Const without value", {{"constraint_ast", ast_json(R"([{"tag": 1}])")}}, wire("Const node missing value")},
      {"Sum without children", {{"constraint_ast", ast_json(R"([{"tag": 0}, {"tag": 4}])")}},
       wire("Sum node missing children")},
      {"Scale without scalar", {{"constraint_ast", ast_json(R"([{"tag": 0}, {"tag": 5}])")}},
       wire("Scale node missing scalar")},
      {"roots absent", {{"constraint_ast", R"({"nodes": [{"tag": 0}]})"}}, wire("missing AST roots")},
      {"child equal to its node", {{"constraint_ast", ast_json(R"([{"tag": 0}, {"tag": 2, "left": 0, "right": 1}])")}},
       ProverError::protocol("constraint_ast", "child does not precede its node")},
      {"Sum child after it", {{"constraint_ast", ast_json(R"([{"tag": 4, "sum_children": [1]}, {"tag": 0}])")}},
       ProverError::protocol("constraint_ast", "child does not precede its node")},
      {"child order before roots",
       {{"constraint_ast", ast_json(R"([{"tag": 0}, {"tag": 5, "left": 1, "scalar": )" + f1 + "}]", "[5]")}},
       ProverError::protocol("constraint_ast", "child does not precede its node")},
      {"root equal to the node count", {{"constraint_ast", ast_json(cell, "[0, 1]")}},
       ProverError::protocol("constraint_ast", "root outside the arena")},
      {"label over 256 bytes before the arena rules",
       {{"constraint_ast", R"({"nodes": [], "roots": [3], "labels": [")" + std::string(257, 'x') + R"("]})"}},
       wire("label exceeds 256 bytes")},
      {"boundary kind 2", {{"boundary_constraints", R"([{"kind": 2}])"}}, wire("unknown BoundaryTargetKind")},
      {"Constant boundary without value", {{"boundary_constraints", R"([{"kind": 0}, {"kind": 1}])"}},
       wire("Constant boundary missing constant_value")},
      {"boundaries before buses",
       {{"boundary_constraints", R"([{"kind": 3}])"}, {"permutation_checks", R"([{"spec": {}}])"}},
       wire("unknown BoundaryTargetKind")},
      {"bus id absent", {{"permutation_checks", R"([{"spec": {"sources": []}}])"}}, wire("missing bus_id")},
      {"spec absent", {{"permutation_checks", R"([{"bus_id": "b"}])"}}, wire("missing PermutationCheckSpec")},
      {"sources absent", {{"permutation_checks", R"([{"bus_id": "b", "spec": {"kind": 1}}])"}}, wire("missing sources")},
      {"source absent", {{"permutation_checks", lookup_json(R"([{"challenge_label": "x"}])")}}, wire("missing source")},
      {"Columns without indices", {{"permutation_checks", lookup_json(R"([{"source": {"kind": 1}}])")}},
       wire("Columns source missing indices")},
      {"Constant without value", {{"permutation_checks", lookup_json(R"([{"source": {"kind": 4}}])")}},
       wire("Constant source missing value")},
      {"Constant byte 16", {{"permutation_checks", lookup_json(R"([{"source": {"kind": 4, "constant_value": )" +
                                                               field_json(byte_at(16, 1)) +
                                                               "}}]")}},
       wire("Constant source wider than u128")},
      {"Constant byte 31", {{"permutation_checks", lookup_json(R"([{"source": {"kind": 4, "constant_value": )" +
                                                               field_json(byte_at(31, 1)) +
                                                               "}}]")}},
       wire("Constant source wider than u128")},
      {"EmitSide 2", {{"permutation_checks", lookup_json(R"([{"source": {"kind": 6, "side": 2}}])")}},
       wire("unknown EmitSide")},
      {"SourceKind 7", {{"permutation_checks", lookup_json(R"([{"source": {"kind": 0}}, {"source": {"kind": 7}}])")}},
       wire("unknown SourceKind")},
      {"BusKind 2", {{"permutation_checks", R"([{"bus_id": "b", "spec": {"kind": 2, "sources": []}}])"}},
       wire("unknown BusKind variant")},
      {"bad source before bad kind",
       {{"permutation_checks", R"([{"bus_id": "b", "spec": {"kind": 2, "sources": [{"source": {"kind": 9}}]}}])"}},
       wire("unknown SourceKind")},
      {"receive selector without send selector",
       {{"permutation_checks", lookup_json("[]", R"(, "selector": 3, "has_recv_selector": true)")}},
       wire("paired spec missing send selector")},
      {"receive selector before the waiver length",
       {{"permutation_checks", lookup_json("[]", R"(, "has_recv_selector": true, "clock_waiver_reason": ")" +
                                                     std::string(1025, 'w') + "\"")}},
       wire("paired spec missing send selector")},
      {"waiver of 1025 bytes",
       {{"permutation_checks", lookup_json("[]", R"(, "clock_waiver_reason": ")" + std::string(1025, 'w') + "\"")}},
       wire("clock_waiver_reason exceeds 1 KiB")},
      {"clock rules last", {{"permutation_checks", R"([{"bus_id": "b", "spec": {"sources": [{"source": {}}]}}])"}},
       clock_error()},
      {"buses before the expander",
       {{"permutation_checks", R"([{"bus_id": "b"}])"}, {"virtual_expander", "{}"}}, wire("missing PermutationCheckSpec")},
      {"expander entries absent", {{"virtual_expander", "{}"}}, wire("missing expander entries")},
      {"ControlBits storage 6", {{"virtual_expander", R"({"entries": [{"kind": 2, "count": 1, "storage": 6}]})"}},
       wire("unknown ColumnType")},
      {"storage before kind", {{"virtual_expander", R"({"entries": [{"kind": 9, "storage": 7}]})"}},
       wire("unknown ColumnType")},
      {"ExpansionKind 5", {{"virtual_expander", R"({"entries": [{"kind": 1, "count": 1}, {"kind": 5}]})"}},
       wire("unknown ExpansionKind")},
      {"builder error at finish", {{"virtual_expander", R"({"entries": [{"kind": 0, "count": 1, "storage": 0}]})"}},
       expander_error()},
      // The builder's column limits stop a huge count before anything grows.
      {"expander of 2^32 - 1 B64 columns",
       {{"virtual_expander", R"({"entries": [{"kind": 0, "count": 4294967295, "storage": 4}]})"}},
       huge_expander_error()},
      {"expander before chiplets",
       {{"virtual_expander", "{}"}, {"chiplet_defs", R"([{}])"}}, wire("missing expander entries")},
      {"chiplet name absent", {{"chiplet_defs", R"([{"constraint_ast": {}}])"}}, wire("missing chiplet name")},
      {"chiplet AST absent", {{"chiplet_defs", R"([{"name": "c"}])"}}, wire("missing chiplet constraint_ast")},
      {"chiplet AST error", {{"chiplet_defs", R"([{"name": "c", "constraint_ast": {"roots": []}}])"}},
       wire("missing AST nodes")},
      {"chiplet validation", {{"chiplet_defs", chiplet_json("", 2)}},
       ProverError::protocol("chiplet", "num_columns does not match the virtual column layout")},
      {"chiplet boundary target",
       {{"chiplet_defs", chiplet_json(R"(, "boundary_constraints": [{"col_idx": 0}])")}},
       ProverError::protocol("boundary", "chiplet boundaries must use BoundaryTarget::Constant")},
      {"nested chiplet error",
       {{"chiplet_defs", chiplet_json(R"(, "inline_chiplets": [{"name": "n"}])")}}, wire("missing chiplet constraint_ast")},
      {"chiplet defs before inline chiplets",
       {{"chiplet_defs", R"([{"name": "c"}])"}, {"inline_chiplets", R"([{}])"}}, wire("missing chiplet constraint_ast")},
      {"inline chiplet error", {{"inline_chiplets", R"([{"constraint_ast": {}}])"}}, wire("missing chiplet name")},
      {"num_rows absent", {{"num_rows", ""}}, wire("num_rows must be a non-zero power of two")},
      {"num_rows 6", {{"num_rows", "6"}}, wire("num_rows must be a non-zero power of two")},
      {"num_rows before main trace", {{"num_rows", "0"}, {"main_trace", ""}},
       wire("num_rows must be a non-zero power of two")},
      {"main trace absent", {{"main_trace", ""}}, wire("missing main_trace")},
      {"trace columns absent", {{"main_trace", R"({"num_rows": 4})"}}, wire("missing trace columns")},
      {"trace rows 0", {{"main_trace", trace_json(0, "[]")}}, wire("trace num_rows must be a non-zero power of two")},
      {"trace rows 3", {{"main_trace", trace_json(3, "[]")}}, wire("trace num_rows must be a non-zero power of two")},
      {"column type 6 before data", {{"main_trace", trace_json(2, R"([{"col_type": 6}])")}}, wire("unknown ColumnType")},
      {"column data absent", {{"main_trace", trace_json(2, R"([{"col_type": 1, "data": [1, 2]}, {"col_type": 1}])")}},
       wire("missing column data")},
      {"column too short", {{"main_trace", trace_json(2, R"([{"col_type": 2, "data": [1, 2, 3]}])")}},
       wire("column byte length mismatch")},
      {"column too long", {{"main_trace", trace_json(2, R"([{"col_type": 0, "data": [1, 0, 1]}])")}},
       wire("column byte length mismatch")},
      // 2^60 rows of 16 bytes wrap to 0 bytes: still a mismatch with no data.
      {"row count times width wraps", {{"main_trace", trace_json(uint64_t{1} << 60, R"([{"col_type": 5, "data": []}])")}},
       wire("column byte length mismatch")},
      {"huge row count", {{"main_trace", trace_json(uint64_t{1} << 63, R"([{"col_type": 1, "data": []}])")}},
       wire("column byte length mismatch")},
      {"Bit byte 2", {{"main_trace", trace_json(4, R"([{"col_type": 0, "data": [0, 1, 2, 1]}])")}},
       wire("Bit column contains non-binary value")},
      {"chiplet trace error", {{"chiplet_traces", "[" + trace_json(2, "[]") + ", " + trace_json(5, "[]") + "]"}},
       wire("trace num_rows must be a non-zero power of two")},
      {"main trace before config", {{"main_trace", trace_json(4, R"([{"col_type": 8}])")}, {"config", ""}},
       wire("unknown ColumnType")},
      {"config absent", {{"config", ""}}, wire("missing config")},
      {"code rate absent", {{"config", "{}"}}, ParamError::code_rate(0)},
      {"code rate 3", {{"config", R"({"log_inv_rate": 3})"}}, ParamError::code_rate(3)},
      {"config before fixed columns", {{"config", ""}, {"fixed_columns", fixed_json(R"({"kind": 8})")}},
       wire("missing config")},
      {"FixedShapeKind 8", {{"fixed_columns", fixed_json(R"({"kind": 8})")}}, wire("unknown FixedShapeKind")},
      {"Custom without bits", {{"fixed_columns", fixed_json(R"({"kind": 2})")}},
       wire("missing custom_bits for Custom fixed column")},
      {"Custom bit 2", {{"fixed_columns", fixed_json(R"({"kind": 2, "custom_bits": [0, 2]})")}},
       wire("Custom fixed column bit must be 0 or 1")},
      {"Periodic without values", {{"fixed_columns", fixed_json(R"({"kind": 3, "period": 2})")}},
       wire("fixed column missing field values")},
      {"Sparse without rows", {{"fixed_columns", fixed_json(R"({"kind": 4, "sparse_values": []})")}},
       wire("missing sparse_rows for Sparse fixed column")},
      {"Sparse without values", {{"fixed_columns", fixed_json(R"({"kind": 4, "sparse_rows": [1]})")}},
       wire("fixed column missing field values")},
      {"Sparse lengths differ",
       {{"fixed_columns", fixed_json(R"({"kind": 4, "sparse_rows": [1, 2], "sparse_values": [)" + f1 + "]}")}},
       wire("Sparse fixed column rows/values length mismatch")},
      {"Dense without values", {{"fixed_columns", fixed_json(R"({"kind": 5})")}}, wire("fixed column missing field values")},
      {"Cadence without values", {{"fixed_columns", fixed_json(R"({"kind": 6, "stride": 1})")}},
       wire("fixed column missing field values")},
      {"Segments absent", {{"fixed_columns", fixed_json(R"({"kind": 7})")}},
       wire("missing segments for Segments fixed column")},
      {"segment without values",
       {{"fixed_columns", fixed_json(R"({"kind": 7, "segments": [{"values": [)" + f1 + R"(]}, {"stride": 1}]})")}},
       wire("fixed column missing field values")},
  };
}

TEST(DecodeBundle, EveryMessageInItsOrder) {
  const std::vector<ErrorCase> cases = error_cases();
  std::vector<std::string> jsons;
  for (const ErrorCase& c : cases) jsons.push_back(bundle_json(c.changes));
  // One call converts the whole batch, and bins[i] belongs to cases[i]. A case's name appears only
  // in the trace below, so JSON that fails to convert is not reported under it.
  const std::vector<std::vector<uint8_t>> bins = flatc_bundles(jsons);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // Verification passes: every case is a decoding failure.
    ASSERT_TRUE(verify_bundle(bins[i]).ok());
    Result<DecodedBundle> r = decode_bundle(bins[i]);
    // Fatal, because error() is read next and has meaning only on a failed result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), cases[i].error) << r.error().message();
  }
}

TEST(DecodeBundle, AcceptedEdges) {
  // Four characters and 1020 more make 1024 bytes, the longest waiver allowed. One byte more is
  // refused in error_cases.
  const std::string waiver_1024 = "see " + std::string(1020, 'w');
  // The checks after the loop pick results by position, so a new bundle belongs at the end, or the
  // indices from 0 to 5 must be changed with it.
  const std::vector<std::string> jsons = {
      bundle_json({{"name", "\"\""}}),
      // An empty Columns list; a 1,024-byte waiver (which the clock rules also pass).
      bundle_json({{"permutation_checks",
                    R"([{"bus_id": "b", "spec": {"sources": [{"source": {"kind": 1, "column_indices": []}}], )"
                    R"("clock_waiver_reason": ")" +
                        waiver_1024 + "\"}}]"}}),
      // A Constant source using all of bytes 0 to 15.
      bundle_json({{"permutation_checks", lookup_json(R"([{"source": {"kind": 4, "constant_value": )" +
                                                      field_json(std::vector<int>(16, 255)) + "}}]")}}),
      // has_recv_selector false leaves no receive selector even with a value.
      bundle_json({{"permutation_checks", lookup_json("[]", R"(, "recv_selector": 4, "has_selector": true)")}}),
      // A column seen whole and, reused, as its 16 bits.
      bundle_json({{"virtual_expander", R"({"entries": [{"kind": 1, "count": 1, "storage": 2}, {"kind": 4, "count": 1}]})"}}),
      // A root label of 256 bytes, twice: one stored copy.
      bundle_json({{"constraint_ast", R"({"nodes": [{"tag": 0}], "roots": [0], "labels": [")" + std::string(256, 'q') +
                                          R"(", ")" + std::string(256, 'q') + R"(", ""]})"}}),
  };
  const std::vector<std::vector<uint8_t>> bins = flatc_bundles(jsons);
  std::vector<DecodedBundle> decoded;
  for (size_t i = 0; i < bins.size(); ++i) {
    SCOPED_TRACE(i);
    Result<DecodedBundle> r = decode_bundle(bins[i]);
    // Leaves the test at the first failure, so the indexed checks after the loop run only when all
    // the bundles have decoded.
    ASSERT_TRUE(r.ok()) << r.error().message();
    decoded.push_back(std::move(*r));
  }
  EXPECT_EQ(decoded[0].program.name, "");
  const PermutationCheckSpec& waived = decoded[1].program.permutation_checks[0].spec;
  // A Columns list that is present but empty is a valid value. Only an absent list gives the
  // "missing indices" error.
  EXPECT_EQ(waived.sources[0].kind, SourceKind{SourceKind::Columns{}});
  EXPECT_EQ(waived.clock_waiver_reason, waiver_1024);
  // Sixteen bytes of 255 followed by sixteen zero bytes fill the 128 bits exactly.
  EXPECT_EQ(decoded[2].program.permutation_checks[0].spec.sources[0].kind,
            SourceKind{SourceKind::Constant{~u128{0}}});
  // The flag decides whether a selector is present: has_selector without a value gives 0, not
  // nullopt.
  EXPECT_EQ(decoded[3].program.permutation_checks[0].spec.selector, std::optional<uint64_t>(0));
  EXPECT_EQ(decoded[3].program.permutation_checks[0].spec.recv_selector, std::nullopt);
  // One whole B16 column plus its 16 bits makes 17.
  EXPECT_EQ(decoded[4].program.virtual_expander->num_virtual, 17u);
  // Sharing one stored copy does not merge the entries, so both equal labels keep their place. The
  // empty string becomes nullopt.
  EXPECT_EQ(decoded[5].program.constraint_ast.labels,
            (std::vector<std::optional<std::string>>{std::string(256, 'q'), std::string(256, 'q'), std::nullopt}));
}

// 256 distinct labels of 256 bytes fill the 64 KiB exactly; one more byte of
// a new label, anywhere in the bundle, is refused.
TEST(DecodeBundle, DistinctLabelsShareSixtyFourKiB) {
  // Labels differ in their first two letters, which gives 26 * 26 = 676 distinct ones, enough for
  // the 256 used. Label 0 consists of "a" alone and label 27 starts with "bb".
  auto labels = [](size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) {
      std::string label(256, 'a');
      label[0] = static_cast<char>('a' + i % 26);
      label[1] = static_cast<char>('a' + i / 26 % 26);
      s += (i ? ", \"" : "\"") + label + "\"";
    }
    return s + "]";
  };
  const std::string full_ast = R"({"nodes": [{"tag": 0}], "roots": [0], "labels": )" + labels(256) + "}";
  // The AST labels are read first and use up 256 * 256 = 65,536 bytes. The repeat in the second
  // bundle is label 0, already stored. The third adds the one byte "z" from a bus, and the fourth
  // adds "new" from a chiplet's AST, which shows that root, buses and chiplets draw on the same
  // budget. The chiplet's labels are pasted in through the roots argument.
  const std::vector<std::vector<uint8_t>> bins = flatc_bundles({
      bundle_json({{"constraint_ast", full_ast}}),
      // A repeat of a stored label costs nothing more.
      bundle_json({{"constraint_ast", full_ast}, {"permutation_checks", lookup_json(R"([{"source": {}, "challenge_label": ")" + std::string(256, 'a') + "\"}]")}}),
      bundle_json({{"constraint_ast", full_ast}, {"permutation_checks", lookup_json(R"([{"source": {}, "challenge_label": "z"}])")}}),
      bundle_json({{"constraint_ast", full_ast}, {"chiplet_defs", chiplet_json("", 1, R"([0], "labels": ["new"])")}}),
  });
  EXPECT_TRUE(decode_bundle(bins[0]).ok());
  EXPECT_TRUE(decode_bundle(bins[1]).ok());
  for (size_t i : {2u, 3u}) {
    SCOPED_TRACE(i);
    Result<DecodedBundle> r = decode_bundle(bins[i]);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), wire("distinct label bytes exceed 64 KB"));
  }
}

TEST(LabelTable, InternsOneCopyPerLabel) {
  LabelTable t;
  Result<std::string_view> a = t.intern("alpha");
  // The argument is a temporary string in other storage. Equal data pointers below therefore mean
  // that both views refer to the table's own copy and not to what the caller passed in.
  Result<std::string_view> b = t.intern(std::string("alpha"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->data(), b->data());
  EXPECT_EQ(t.total_bytes(), 5u);
  EXPECT_TRUE(t.intern("").ok());
  // An empty label takes an entry, which brings size() to 2, but adds nothing to the byte total.
  EXPECT_EQ(t.total_bytes(), 5u);
  EXPECT_EQ(t.size(), 2u);
  // A label over 256 bytes fails whether or not it would be new.
  EXPECT_EQ(t.intern(std::string(257, 'x')).error(), wire("label exceeds 256 bytes"));
  EXPECT_TRUE(t.intern(std::string(256, 'x')).ok());
  // 5 bytes of "alpha" plus 256; the refused 257-byte label left no trace.
  EXPECT_EQ(t.total_bytes(), 261u);
  // Filling up: the label that would cross is refused and not stored.
  for (int i = 0; t.total_bytes() + 256 <= LabelTable::kMaxTotalBytes; ++i) {
    std::string s(256, 'y');
    // Writing the counter into the first bytes makes each label new. Equal labels would add no
    // bytes, and the loop would not end.
    std::memcpy(s.data(), &i, sizeof(i));
    ASSERT_TRUE(t.intern(s).ok());
  }
  // 254 labels fit, since 261 + 254 * 256 = 65,285, which leaves 251 bytes. The next two labels
  // are thus 252 and 251 bytes long, both under the 256-byte limit, so only the total can refuse
  // the first of them.
  const uint64_t full = t.total_bytes();
  const std::string over(LabelTable::kMaxTotalBytes - full + 1, 'z');
  EXPECT_EQ(t.intern(over).error(), wire("distinct label bytes exceed 64 KB"));
  // An unchanged total is what lets the exact-fit label below still go in.
  EXPECT_EQ(t.total_bytes(), full);
  const std::string exact(LabelTable::kMaxTotalBytes - full, 'z');
  EXPECT_TRUE(t.intern(exact).ok());
  EXPECT_EQ(t.total_bytes(), LabelTable::kMaxTotalBytes);
  // A full table still returns labels it holds, because the limit counts new bytes only.
  EXPECT_TRUE(t.intern("alpha").ok());
}

// A bundle handed in at an odd address decodes as the same program.
TEST(DecodeBundle, UnalignedBufferDecodesTheSame) {
  const std::vector<uint8_t> buf = read_fixture("full");
  // One spare byte at the front moves the bundle to an odd address, given that the vector's own
  // storage starts at an even one. The span then covers just the bundle and not the spare byte.
  std::vector<uint8_t> shifted(buf.size() + 1);
  std::memcpy(shifted.data() + 1, buf.data(), buf.size());
  const std::span<const uint8_t> odd(shifted.data() + 1, buf.size());
  Result<DecodedBundle> a = decode_bundle(buf);
  Result<DecodedBundle> b = decode_bundle(odd);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->program.constraint_ast, b->program.constraint_ast);
  expect_same_chiplets(a->program.chiplet_defs, b->program.chiplet_defs);
  EXPECT_EQ(a->instance.public_inputs, b->instance.public_inputs);
  // Verification failures stay verification failures there too.
  EXPECT_EQ(decode_bundle(odd.first(3)).error(), wire("invalid FlatBuffer"));
}

// Every truncation and byte flip of the full fixture ends in a value or an
// error, never a crash (the sanitizer build checks the reads).
TEST(DecodeBundle, CorruptedBundlesFailCleanly) {
  const std::vector<uint8_t> base = read_fixture("full");
  size_t decoded = 0;
  // Starts at length 0, so empty input is tried too, and then grows in steps of 7 bytes.
  for (size_t n = 0; n < base.size(); n += 7) {
    if (decode_bundle(std::span<const uint8_t>(base.data(), n)).ok()) ++decoded;
  }
  for (size_t i = 0; i < base.size(); ++i) {
    // The masks change the lowest bit, bit 4 and all eight bits of one byte, giving small and
    // large changes to offsets, lengths and type codes.
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x10}, uint8_t{0xFF}}) {
      // A fresh copy per flip keeps the damage to one byte, so changes do not pile up.
      std::vector<uint8_t> bad = base;
      bad[i] ^= flip;
      if (decode_bundle(bad).ok()) ++decoded;
    }
  }
  // Some changes, such as one inside the program name or the B8 trace data, leave a valid bundle.
  // A count of 0 would mean that no altered input got all the way through decoding.
  EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace morvat::wire
