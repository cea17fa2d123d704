/*
 * Writes the in-memory program model into FlatBuffers bundles, leaf helpers first and the two
 * bundle functions last. A FlatBuffer table cannot be opened while another object is being built,
 * so each helper finishes its strings, vectors and child tables before it creates its own table,
 * and passes the resulting offset up to its caller. A zero offset leaves a field out, which is not
 * the same as writing an empty vector. Chiplet definitions nest: encode_chiplet_def and
 * encode_defs call each other until they reach a definition with no inline chiplets. Each bundle
 * function owns its builder and copies the finished bytes out before the builder is destroyed.
 */
#include "tests/support/bundle_encoder.h"

#include <optional>
#include <string>

namespace morvat::test {

namespace fb = wire::fb;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

namespace {

// The result is an inline struct, not an offset: it is stored by value in a vector, or passed by
// address to a Create call that copies it into the buffer.
fb::WireField field(const B256& v) {
  const std::array<uint8_t, 32> bytes = v.bytes();
  return fb::WireField(flatbuffers::span<const uint8_t, 32>(bytes.data(), 32));
}

// An empty list still yields a vector, of length zero, so the field is present on the wire.
Offset<flatbuffers::Vector<const fb::WireField*>> fields(FlatBufferBuilder& b, const std::vector<B256>& values) {
  std::vector<fb::WireField> v;
  for (const B256& x : values) v.push_back(field(x));
  return b.CreateVectorOfStructs(v);
}

// Writes one code byte per column, in column order, so the position in the vector is the column
// index.
Offset<flatbuffers::Vector<uint8_t>> layout(FlatBufferBuilder& b, const std::vector<ColumnType>& types) {
  std::vector<uint8_t> codes;
  for (ColumnType t : types) codes.push_back(column_type_code(t));
  return b.CreateVector(codes);
}

// Nodes are written in arena order with none dropped or merged, so the child indices inside nodes
// and the indices in ast.roots stay valid without any remapping.
Offset<fb::WireConstraintAst> encode_ast(FlatBufferBuilder& b, const ConstraintAst& ast) {
  std::vector<Offset<fb::WireAstNode>> nodes;
  nodes.reserve(ast.nodes.size());
  for (const AstNode& n : ast.nodes) {
    switch (n.tag()) {
      // The literals 0 to 5 passed as the second argument in these cases are the node tags on the
      // wire. The arguments after them are positional, so unused slots before a used one must be
      // filled with zeros, and column indices must fit in 32 bits.
      case AstNode::Tag::Cell: {
        const auto& c = n.get<AstNode::Cell>();
        nodes.push_back(fb::CreateWireAstNode(b, 0, static_cast<uint32_t>(c.column), c.next_row));
        break;
      }
      case AstNode::Tag::Const: {
        // The local only has to live until the Create call returns, because the struct is copied
        // into the buffer there.
        const fb::WireField f = field(n.get<AstNode::Const>().value);
        nodes.push_back(fb::CreateWireAstNode(b, 1, 0, false, &f));
        break;
      }
      case AstNode::Tag::Add: {
        const auto& a = n.get<AstNode::Add>();
        nodes.push_back(fb::CreateWireAstNode(b, 2, 0, false, nullptr, a.a, a.b));
        break;
      }
      case AstNode::Tag::Mul: {
        const auto& m = n.get<AstNode::Mul>();
        nodes.push_back(fb::CreateWireAstNode(b, 3, 0, false, nullptr, m.a, m.b));
        break;
      }
      case AstNode::Tag::Sum: {
        // The child vector has to be complete before the node table is started, so it is built in
        // its own statement.
        const auto children = b.CreateVector(n.get<AstNode::Sum>().children);
        nodes.push_back(fb::CreateWireAstNode(b, 4, 0, false, nullptr, 0, 0, children));
        break;
      }
      case AstNode::Tag::Scale: {
        const auto& s = n.get<AstNode::Scale>();
        const fb::WireField f = field(s.scalar);
        // The child travels in the slot that Add and Mul use for their first operand, while the
        // scalar has a slot of its own, apart from the one that holds the value of a Const.
        nodes.push_back(fb::CreateWireAstNode(b, 5, 0, false, nullptr, s.child, 0, 0, &f));
        break;
      }
    }
  }
  const auto node_vec = b.CreateVector(nodes);
  const auto roots = b.CreateVector(ast.roots);
  // An absent label is written as an empty string rather than skipped, so entry i of the wire
  // vector still belongs to entry i of ast.labels. The wire form therefore does not tell an absent
  // label from an empty one.
  std::vector<Offset<flatbuffers::String>> labels;
  for (const auto& l : ast.labels) labels.push_back(b.CreateString(l ? *l : std::string()));
  return fb::CreateWireConstraintAst(b, node_vec, roots, b.CreateVector(labels));
}

// The kind code is written for each shape and tells a reader which of the other slots to use.
// Periodic, Dense and Cadence all put their values in the same slot, so that slot means nothing
// without the code.
Offset<fb::WireFixedColumn> encode_fixed(FlatBufferBuilder& b, const FixedColumn& f) {
  const uint32_t col = static_cast<uint32_t>(f.col_idx);
  const uint8_t kind = static_cast<uint8_t>(f.shape.code());
  if (const auto* c = f.shape.get_if<FixedShapeKind::Custom>())
    return fb::CreateWireFixedColumn(b, col, kind, b.CreateVector(c->bits));
  if (const auto* p = f.shape.get_if<FixedShapeKind::Periodic>())
    return fb::CreateWireFixedColumn(b, col, kind, 0, static_cast<uint32_t>(p->period), fields(b, p->values));
  // Entries are split into two parallel vectors that must keep the same order and length: entries
  // (3, x) and (7, y) become rows [3, 7] and values [x, y].
  if (const auto* s = f.shape.get_if<FixedShapeKind::Sparse>()) {
    std::vector<uint64_t> rows;
    std::vector<B256> values;
    for (const auto& e : s->entries) rows.push_back(e.row), values.push_back(e.value);
    return fb::CreateWireFixedColumn(b, col, kind, 0, 0, 0, b.CreateVector(rows), fields(b, values));
  }
  if (const auto* d = f.shape.get_if<FixedShapeKind::Dense>())
    return fb::CreateWireFixedColumn(b, col, kind, 0, 0, fields(b, d->values));
  if (const auto* c = f.shape.get_if<FixedShapeKind::Cadence>())
    return fb::CreateWireFixedColumn(b, col, kind, 0, 0, fields(b, c->values), 0, 0, c->stride, c->count, c->origin);
  // Each segment becomes a table with its own stride, count, origin and values. The column's own
  // stride, count and origin slots stay zero, and only the last slot is filled.
  if (const auto* s = f.shape.get_if<FixedShapeKind::Segments>()) {
    std::vector<Offset<fb::WireSegment>> segs;
    for (const auto& g : s->segments)
      segs.push_back(fb::CreateWireSegment(b, g.stride, g.count, g.origin, fields(b, g.values)));
    return fb::CreateWireFixedColumn(b, col, kind, 0, 0, 0, 0, 0, 0, 0, 0, b.CreateVector(segs));
  }
  // Shapes without a payload end here, with the column index and kind code alone.
  return fb::CreateWireFixedColumn(b, col, kind);
}

// Each source becomes an expression table wrapped together with its challenge label, and the order
// of the sources is kept.
Offset<fb::WirePermutationCheck> encode_check(FlatBufferBuilder& b, const PermutationCheck& c) {
  std::vector<Offset<fb::WireBusSource>> sources;
  for (const BusSource& s : c.spec.sources) {
    // The code is needed to read the expression back, since kinds share slots: Column and
    // PhaseColumn both use the column slot, and RowIndexLeBytes and RowIndexByte both use the byte
    // slot.
    Offset<fb::WireSourceExpr> e;
    const uint8_t code = s.kind.wire_code();
    if (const auto* v = s.kind.get_if<SourceKind::Column>()) {
      e = fb::CreateWireSourceExpr(b, code, static_cast<uint32_t>(v->column));
    } else if (const auto* v = s.kind.get_if<SourceKind::Columns>()) {
      std::vector<uint32_t> cols(v->columns.begin(), v->columns.end());
      e = fb::CreateWireSourceExpr(b, code, 0, b.CreateVector(cols));
    } else if (const auto* v = s.kind.get_if<SourceKind::RowIndexLeBytes>()) {
      e = fb::CreateWireSourceExpr(b, code, 0, 0, static_cast<uint32_t>(v->bytes));
    } else if (const auto* v = s.kind.get_if<SourceKind::RowIndexByte>()) {
      e = fb::CreateWireSourceExpr(b, code, 0, 0, static_cast<uint32_t>(v->byte));
    } else if (const auto* v = s.kind.get_if<SourceKind::Constant>()) {
      // The constant is wider than 64 bits, so it is split into the two halves of c0: a value of
      // 2^64 + 5 gives lo = 5 and hi = 1. The remaining part of the B256 keeps its default.
      B256 value;
      value.c0.lo = static_cast<uint64_t>(v->value);
      value.c0.hi = static_cast<uint64_t>(v->value >> 64);
      const fb::WireField f = field(value);
      e = fb::CreateWireSourceExpr(b, code, 0, 0, 0, &f);
    } else if (const auto* v = s.kind.get_if<SourceKind::PhaseColumn>()) {
      e = fb::CreateWireSourceExpr(b, code, static_cast<uint32_t>(v->column));
    } else if (const auto* v = s.kind.get_if<SourceKind::EmitRank>()) {
      e = fb::CreateWireSourceExpr(b, code, 0, 0, 0, nullptr, static_cast<uint8_t>(v->side));
    }
    sources.push_back(fb::CreateWireBusSource(b, e, b.CreateString(s.challenge_label)));
  }
  const auto source_vec = b.CreateVector(sources);
  // Unlike a constraint label, a missing waiver is left out of the table altogether, so it remains
  // distinct from an empty reason.
  const auto waiver = c.spec.clock_waiver_reason ? b.CreateString(*c.spec.clock_waiver_reason) : 0;
  // A missing selector is written as column 0, the same number as a real selector on column 0, so
  // each selector is followed by a flag that says whether it is present.
  const auto wire_sends = fb::CreatePermutationCheckSpec(
      b, static_cast<uint8_t>(c.spec.kind), source_vec, static_cast<uint32_t>(c.spec.selector.value_or(0)),
      c.spec.selector.has_value(), waiver, static_cast<uint32_t>(c.spec.recv_selector.value_or(0)),
      c.spec.recv_selector.has_value());
  return fb::CreateWirePermutationCheck(b, b.CreateString(c.bus_id), wire_sends);
}

// A program without an expander gets a zero offset, which omits the field from the parent table.
Offset<fb::WireVirtualExpander> encode_expander(FlatBufferBuilder& b, const std::optional<VirtualExpander>& e) {
  if (!e) return 0;
  std::vector<Offset<fb::WireExpanderEntry>> entries;
  // start_or_count is written only for reuse entries. For the others the last slot is 0, and their
  // size is carried by the count slot.
  for (const ExpanderEntryRecord& r : e->entry_list())
    entries.push_back(fb::CreateWireExpanderEntry(b, static_cast<uint8_t>(r.kind), static_cast<uint32_t>(r.count),
                                                  column_type_code(r.storage),
                                                  static_cast<uint32_t>(r.is_reuse() ? r.start_or_count : 0)));
  return fb::CreateWireVirtualExpander(b, b.CreateVector(entries));
}

Offset<flatbuffers::Vector<Offset<fb::WireBoundaryConstraint>>> encode_boundaries(
    FlatBufferBuilder& b, const std::vector<BoundaryConstraint>& list) {
  std::vector<Offset<fb::WireBoundaryConstraint>> boundaries;
  for (const BoundaryConstraint& c : list) {
    // The argument after the row is 1 for a constant and 0 for a public input. A constant fills
    // the value slot and leaves the index at 0, whereas a public input gives its index and no
    // value.
    if (const auto* k = c.target.get_if<BoundaryTarget::Constant>()) {
      const fb::WireField f = field(k->value);
      boundaries.push_back(fb::CreateWireBoundaryConstraint(b, static_cast<uint32_t>(c.col_idx), c.row_idx, 1, 0, &f));
    } else if (const auto* p = c.target.get_if<BoundaryTarget::PublicInput>()) {
      boundaries.push_back(fb::CreateWireBoundaryConstraint(b, static_cast<uint32_t>(c.col_idx), c.row_idx, 0,
                                                            static_cast<uint32_t>(p->index)));
    }
  }
  return b.CreateVector(boundaries);
}

// All the element tables are finished before the vector of their offsets is started. The other
// list helpers follow the same order.
Offset<flatbuffers::Vector<Offset<fb::WireFixedColumn>>> encode_fixed_list(FlatBufferBuilder& b,
                                                                          const std::vector<FixedColumn>& list) {
  std::vector<Offset<fb::WireFixedColumn>> fixed;
  for (const FixedColumn& f : list) fixed.push_back(encode_fixed(b, f));
  return b.CreateVector(fixed);
}

Offset<flatbuffers::Vector<Offset<fb::WirePermutationCheck>>> encode_checks(FlatBufferBuilder& b,
                                                                           const std::vector<PermutationCheck>& list) {
  std::vector<Offset<fb::WirePermutationCheck>> checks;
  for (const PermutationCheck& c : list) checks.push_back(encode_check(b, c));
  return b.CreateVector(checks);
}

Offset<flatbuffers::Vector<Offset<fb::WireInlineChipletKernel>>> encode_hints(
    FlatBufferBuilder& b, const std::vector<InlineKernelHint>& list) {
  std::vector<Offset<fb::WireInlineChipletKernel>> hints;
  for (const InlineKernelHint& h : list)
    hints.push_back(fb::CreateWireInlineChipletKernel(b, static_cast<uint32_t>(h.chiplet_idx),
                                                      static_cast<uint32_t>(h.root_offset),
                                                      static_cast<uint32_t>(h.column_offset)));
  return b.CreateVector(hints);
}

// Serves both top-level chiplet definitions and those nested inside another chiplet, so nesting of
// any depth goes through the same code.
Offset<flatbuffers::Vector<Offset<fb::WireChipletDef>>> encode_defs(FlatBufferBuilder& b,
                                                                   const std::vector<ChipletDef>& defs) {
  std::vector<Offset<fb::WireChipletDef>> out;
  for (const ChipletDef& d : defs) out.push_back(encode_chiplet_def(b, d));
  return b.CreateVector(out);
}

}  // namespace

// The order of these statements only affects where the parts lie in the buffer, but all of them
// must come before the final Create call. Arguments there are positional, and many share the plain
// integer or offset form, so a new field must be added at its exact place.
Offset<fb::WireChipletDef> encode_chiplet_def(FlatBufferBuilder& b, const ChipletDef& def) {
  const auto name = b.CreateString(def.name);
  const auto phys = layout(b, def.column_layout);
  const auto virt = layout(b, def.virtual_column_layout);
  const auto expander = encode_expander(b, def.virtual_expander);
  const auto ast = encode_ast(b, def.constraint_ast);
  const auto boundaries = encode_boundaries(b, def.boundary_constraints);
  const auto fixed = encode_fixed_list(b, def.fixed_columns);
  const auto checks = encode_checks(b, def.permutation_checks);
  const auto inner = encode_defs(b, def.inline_chiplets);
  const auto hints = encode_hints(b, def.inline_chiplet_kernels);
  return fb::CreateWireChipletDef(b, name, static_cast<uint32_t>(def.num_columns), phys, virt, expander, ast,
                                  boundaries, fixed, checks, inner, hints);
}

std::vector<uint8_t> bundle_of_program(const Program& program, uint64_t num_rows, std::span<const B256> public_inputs,
                                       const ProofConfig& config) {
  FlatBufferBuilder b;
  const auto name = b.CreateString(program.name);
  const auto phys = layout(b, program.column_layout);
  const auto virt = layout(b, program.virtual_column_layout);
  const auto expander = encode_expander(b, program.virtual_expander);
  const auto ast = encode_ast(b, program.constraint_ast);
  const auto boundaries = encode_boundaries(b, program.boundary_constraints);
  const auto fixed = encode_fixed_list(b, program.fixed_columns);
  const auto checks = encode_checks(b, program.permutation_checks);
  const auto chiplets = encode_defs(b, program.chiplet_defs);
  const auto inline_defs = encode_defs(b, program.inline_chiplets);
  const auto hints = encode_hints(b, program.inline_chiplet_kernels);
  // The span is copied into a vector because fields takes one.
  const auto inputs = fields(b, std::vector<B256>(public_inputs.begin(), public_inputs.end()));
  // The trace carries the row count with an empty column list. The same count is also written in
  // the bundle itself, and the two must agree.
  const auto trace = fb::CreateWireTrace(b, b.CreateVector(std::vector<Offset<fb::WireColumn>>{}), num_rows);
  const auto wire_config = fb::CreateWireConfig(
      b, static_cast<uint32_t>(config.num_queries), static_cast<uint32_t>(config.min_security_bits),
      static_cast<uint32_t>(config.outer_queries), config.zero_knowledge, config.log_inv_rate,
      static_cast<uint32_t>(config.fold_arity_log), static_cast<uint32_t>(config.early_stop_vars));
  // Top-level chiplets and inline chiplets go into separate slots although they have the same
  // type, so swapping the two arguments would still compile.
  const auto root = fb::CreateBundle(b, 9, name, static_cast<uint32_t>(program.num_columns),
                                     static_cast<uint32_t>(program.num_public_inputs), phys, virt, expander, ast,
                                     boundaries, fixed, checks, chiplets, inline_defs, hints, num_rows, inputs, trace,
                                     b.CreateVector(std::vector<Offset<fb::WireTrace>>{}), wire_config);
  b.Finish(root);
  // The buffer belongs to b and is freed on return, so its bytes are copied. The two pointers
  // select the vector's range constructor, and they may be read only after Finish.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Builds the smallest bundle that still carries definitions. Here the unused parts are zero
// offsets and so absent, where bundle_of_program writes empty vectors.
std::vector<uint8_t> bundle_with_chiplets(std::span<const ChipletDef> defs, uint64_t main_rows) {
  FlatBufferBuilder b;
  std::vector<Offset<fb::WireChipletDef>> encoded;
  for (const ChipletDef& d : defs) encoded.push_back(encode_chiplet_def(b, d));
  const auto chiplets = b.CreateVector(encoded);
  // The constraint tree is present but has no nodes and no roots, and its label vector is left
  // out.
  const auto ast = fb::CreateWireConstraintAst(b, b.CreateVector(std::vector<Offset<fb::WireAstNode>>{}),
                                               b.CreateVector(std::vector<uint32_t>{}));
  const auto trace = fb::CreateWireTrace(b, b.CreateVector(std::vector<Offset<fb::WireColumn>>{}), main_rows);
  // The query counts and security bits are zero and zero knowledge is off. The fields after
  // log_inv_rate are not passed and take the defaults of the generated function.
  const auto config = fb::CreateWireConfig(b, 0, 0, 0, false, 1);
  const auto root = fb::CreateBundle(b, 9, b.CreateString("chiplets"), 0, 0, 0, 0, 0, ast, 0, 0, 0, chiplets, 0, 0,
                                     main_rows, 0, trace, 0, config);
  b.Finish(root);
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

}  // namespace morvat::test
