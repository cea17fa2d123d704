/*
 * Turns a serialized FlatBuffers bundle into a program, an instance, a proof configuration and
 * owned column traces. Raw bytes enter through the span overload of decode_bundle, which sees to
 * alignment and verification before the table overload reads the sections in a fixed order. The
 * first failure ends the decoding, so the order of the checks decides which error a caller sees.
 * Wire tags are mapped case by case, since some differ from the model's numbering. One LabelTable
 * is passed through the root and its nested chiplets, and results are copied out of the buffer
 * rather than pointing into it.
 */
#include "wire/bundle_decoder.h"

#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/wiping_vector.h"
#include "program/bus_rules.h"
#include "wire/bundle_verifier.h"

namespace morvat::wire {

namespace {

// Failures found by the decoder itself carry the component "wire". Errors from the model, the
// builder or the label table are passed on unchanged, so their origin stays visible.
ProverError wire_error(const char* message) { return ProverError::protocol("wire", message); }

// The result is dereferenced without a test, so this relies on from_bytes accepting a span of
// exactly 32 bytes whatever they hold.
B256 field_value(const fb::WireField& f) { return *B256::from_bytes({f.bytes()->data(), 32}); }

std::vector<B256> field_list(const WireFieldVector& values) {
  std::vector<B256> out;
  out.reserve(values.size());
  for (const fb::WireField* f : values) out.push_back(field_value(*f));
  return out;
}

// The copy goes by stored length, not by terminator, so a NUL byte inside the string is kept.
std::string copy_string(const flatbuffers::String& s) { return {s.data(), s.size()}; }

// The wire stores 32-bit indices and the model 64-bit ones; the iterator-range constructor
// converts them one by one, so no value can be lost.
std::vector<uint64_t> widen(const flatbuffers::Vector<uint32_t>& v) { return {v.begin(), v.end()}; }

// Child indices are copied as read, because whether they are valid depends on the node's place in
// the arena. decode_constraint_ast settles that with check_arena once the nodes and roots are in.
Result<AstNode> decode_ast_node(const fb::WireAstNode& n) {
  switch (n.tag()) {
    case 0:
      return AstNode::cell(n.col_index(), n.next_row());
    case 1:
      if (n.const_value() == nullptr) return wire_error("Const node missing value");
      return AstNode::constant(field_value(*n.const_value()));
    case 2:
      return AstNode::add(n.left(), n.right());
    case 3:
      return AstNode::mul(n.left(), n.right());
    case 4:  // the model's Sum is its variant 5
      if (n.sum_children() == nullptr) return wire_error("Sum node missing children");
      return AstNode::sum({n.sum_children()->begin(), n.sum_children()->end()});
    case 5:  // the model's Scale is its variant 4
      if (n.scalar() == nullptr) return wire_error("Scale node missing scalar");
      return AstNode::scale(n.left(), field_value(*n.scalar()));
    default:
      return wire_error("unknown AST node tag");
  }
}

// The kind selects which of the shared wire fields is read; the others are ignored. A pointer
// field that the kind needs is tested for null first, since FlatBuffers returns null for a vector
// or struct that was not written.
Result<BusSource> decode_bus_source(const fb::WireBusSource& s, LabelTable& labels) {
  const fb::WireSourceExpr* e = s.source();
  if (e == nullptr) return wire_error("missing source");
  BusSource out;
  switch (e->kind()) {
    case 0:
      out.kind = SourceKind::Column{e->column_index()};
      break;
    case 1:
      if (e->column_indices() == nullptr) return wire_error("Columns source missing indices");
      out.kind = SourceKind::Columns{widen(*e->column_indices())};
      break;
    case 2:
      out.kind = SourceKind::RowIndexLeBytes{e->byte_index()};
      break;
    case 3:  // the model's RowIndexByte is its variant 4
      out.kind = SourceKind::RowIndexByte{e->byte_index()};
      break;
    case 4: {  // the model's Constant is its variant 3
      if (e->constant_value() == nullptr) return wire_error("Constant source missing value");
      const uint8_t* b = e->constant_value()->bytes()->data();
      // The model's constant has 128 bits, so the upper 16 bytes must be zero. Without this test a
      // value with byte 16 set to 1, which is 2^128, would be cut down to 0 and two different wire
      // values would decode alike.
      for (size_t i = 16; i < 32; ++i)
        if (b[i] != 0) return wire_error("Constant source wider than u128");
      // The low half comes first on the wire. On a little-endian machine, byte 0 = 5 and byte 8 =
      // 1 give lo = 5 and hi = 1, hence 2^64 + 5. memcpy is used because the bytes need not be
      // aligned for a uint64_t.
      uint64_t lo, hi;
      std::memcpy(&lo, b, 8);
      std::memcpy(&hi, b + 8, 8);
      out.kind = SourceKind::Constant{(u128{hi} << 64) | lo};
      break;
    }
    case 5:
      out.kind = SourceKind::PhaseColumn{e->column_index()};
      break;
    case 6:
      // The range test has to come before the cast, which would otherwise let a number other than
      // 0 or 1 into the enum.
      if (e->side() > 1) return wire_error("unknown EmitSide");
      out.kind = SourceKind::EmitRank{static_cast<EmitSide>(e->side())};
      break;
    default:
      return wire_error("unknown SourceKind");
  }
  const flatbuffers::String* label = s.challenge_label();
  // The label is interned after the kind has been decoded, so a bad kind is reported ahead of a
  // label that the table refuses. An absent label is interned as an empty one.
  Result<std::string_view> stored = labels.intern(label ? std::string_view(label->data(), label->size()) : "");
  if (!stored.ok()) return stored.error();
  // A string of its own lets the source outlive the table, which is a local of decode_bundle.
  out.challenge_label = std::string(*stored);
  return out;
}

// Several kinds share the wire's values list and differ in the numbers read beside it: Periodic
// adds a period, Cadence a stride, count and origin, and Dense nothing. The target column is not
// part of the shape; decode_fixed_columns adds it.
Result<FixedShapeKind> decode_fixed_shape(const fb::WireFixedColumn& c) {
  switch (c.kind()) {
    case 0:
      return FixedShapeKind{FixedShapeKind::LastRow{}};
    case 1:
      return FixedShapeKind{FixedShapeKind::FirstRow{}};
    case 2: {
      if (c.custom_bits() == nullptr) return wire_error("missing custom_bits for Custom fixed column");
      // The wire has one byte per bit, so a byte can hold values that are not bits; those are
      // refused rather than reduced to 0 or 1.
      std::vector<uint8_t> bits(c.custom_bits()->begin(), c.custom_bits()->end());
      for (uint8_t b : bits)
        if (b > 1) return wire_error("Custom fixed column bit must be 0 or 1");
      return FixedShapeKind{FixedShapeKind::Custom{std::move(bits)}};
    }
    case 3: {
      Result<std::vector<B256>> values = decode_field_values(c.values());
      if (!values.ok()) return values.error();
      return FixedShapeKind{FixedShapeKind::Periodic{std::move(*values), c.period()}};
    }
    case 4: {
      if (c.sparse_rows() == nullptr) return wire_error("missing sparse_rows for Sparse fixed column");
      Result<std::vector<B256>> values = decode_field_values(c.sparse_values());
      if (!values.ok()) return values.error();
      // The loop below indexes both lists by the length of one, so they must match. Three rows
      // with two values are refused instead of silently losing the third row.
      if (values->size() != c.sparse_rows()->size())
        return wire_error("Sparse fixed column rows/values length mismatch");
      FixedShapeKind::Sparse sparse;
      sparse.entries.reserve(values->size());
      for (size_t i = 0; i < values->size(); ++i) sparse.entries.push_back({c.sparse_rows()->Get(i), (*values)[i]});
      return FixedShapeKind{std::move(sparse)};
    }
    case 5: {
      Result<std::vector<B256>> values = decode_field_values(c.values());
      if (!values.ok()) return values.error();
      return FixedShapeKind{FixedShapeKind::Dense{std::move(*values)}};
    }
    case 6: {
      Result<std::vector<B256>> values = decode_field_values(c.values());
      if (!values.ok()) return values.error();
      return FixedShapeKind{FixedShapeKind::Cadence{std::move(*values), c.stride(), c.count(), c.origin()}};
    }
    case 7: {
      if (c.segments() == nullptr) return wire_error("missing segments for Segments fixed column");
      FixedShapeKind::Segments segments;
      segments.segments.reserve(c.segments()->size());
      for (const fb::WireSegment* s : *c.segments()) {
        // The values of a segment go through the same check as a whole column's, so one segment
        // without a list fails the entire shape.
        Result<std::vector<B256>> values = decode_field_values(s->values());
        if (!values.ok()) return values.error();
        segments.segments.push_back({std::move(*values), s->stride(), s->count(), s->origin()});
      }
      return FixedShapeKind{std::move(segments)};
    }
    default:
      return wire_error("unknown FixedShapeKind");
  }
}

// The endpoints of one table, each in order.
Result<std::vector<PermutationCheck>> decode_endpoints(const WireVector<fb::WirePermutationCheck>* list,
                                                       LabelTable& labels) {
  std::vector<PermutationCheck> out;
  // An absent list means no endpoints, not an error; a table without buses may leave the field
  // out.
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const fb::WirePermutationCheck* c : *list) {
    Result<PermutationCheck> check = decode_permutation_checks(*c, labels);
    if (!check.ok()) return check.error();
    out.push_back(std::move(*check));
  }
  return out;
}

// Works together with decode_chiplet_def, which calls this for each entry and is called back for
// the inline chiplets. Inner definitions have therefore passed ChipletDef::validate before the one
// that holds them is validated. The label table is shared along the way, so labels are interned in
// the order in which the fields are decoded here.
Result<ChipletDef> decode_one_chiplet_def(const fb::WireChipletDef& d, LabelTable& labels) {
  if (d.name() == nullptr) return wire_error("missing chiplet name");
  ChipletDef def;
  def.name = copy_string(*d.name());
  def.num_columns = d.num_columns();
  Result<std::vector<ColumnType>> layout = decode_column_layout(d.column_layout());
  if (!layout.ok()) return layout.error();
  def.column_layout = std::move(*layout);
  // Unlike the root's, an absent virtual layout stays empty.
  Result<std::vector<ColumnType>> virtual_layout = decode_column_layout(d.virtual_column_layout());
  if (!virtual_layout.ok()) return virtual_layout.error();
  def.virtual_column_layout = std::move(*virtual_layout);
  if (d.constraint_ast() == nullptr) return wire_error("missing chiplet constraint_ast");
  Result<ConstraintAst> ast = decode_constraint_ast(*d.constraint_ast(), labels);
  if (!ast.ok()) return ast.error();
  def.constraint_ast = std::move(*ast);
  Result<std::vector<BoundaryConstraint>> boundaries = decode_boundary_constraints(d.boundary_constraints());
  if (!boundaries.ok()) return boundaries.error();
  def.boundary_constraints = std::move(*boundaries);
  Result<std::vector<PermutationCheck>> endpoints = decode_endpoints(d.permutation_checks(), labels);
  if (!endpoints.ok()) return endpoints.error();
  def.permutation_checks = std::move(*endpoints);
  // An absent expander is legal and leaves the field as the model initializes it; a present one
  // must decode completely.
  if (d.virtual_expander() != nullptr) {
    Result<VirtualExpander> expander = decode_virtual_expander(*d.virtual_expander());
    if (!expander.ok()) return expander.error();
    def.virtual_expander = std::move(*expander);
  }
  Result<std::vector<FixedColumn>> fixed = decode_fixed_columns(d.fixed_columns());
  if (!fixed.ok()) return fixed.error();
  def.fixed_columns = std::move(*fixed);
  // Nesting is bounded by the verifier's depth limit.
  Result<std::vector<ChipletDef>> inline_chiplets = decode_chiplet_def(d.inline_chiplets(), labels);
  if (!inline_chiplets.ok()) return inline_chiplets.error();
  def.inline_chiplets = std::move(*inline_chiplets);
  def.inline_chiplet_kernels = decode_inline_chiplet_kernels(d.inline_chiplet_kernels());
  // Validation comes last because it takes the whole definition, and its error, if there is one,
  // goes to the caller as it is.
  return ChipletDef::validate(std::move(def));
}

// Bytes of `rows` cells of `width` bytes, or none when the product wraps.
std::optional<uint64_t> column_bytes(uint64_t rows, uint64_t width) {
  uint64_t bytes;
  // The builtin returns true when the product does not fit. Unchecked, 2^60 rows of 16 bytes would
  // wrap from 2^64 to 0 and match an empty data vector.
  if (__builtin_mul_overflow(rows, width, &bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

// An absent list and an empty one both give an empty layout. A caller that must tell them apart
// has to test the pointer first, as decode_bundle does for the virtual layout.
Result<std::vector<ColumnType>> decode_column_layout(const flatbuffers::Vector<uint8_t>* codes) {
  std::vector<ColumnType> out;
  if (codes == nullptr) return out;
  out.reserve(codes->size());
  for (uint8_t code : *codes) {
    const std::optional<ColumnType> t = column_type_from_code(code);
    if (!t) return wire_error("unknown ColumnType");
    out.push_back(*t);
  }
  return out;
}

// Nodes, roots and labels are read first and the arena is checked at the end, because the check
// needs the nodes and roots together. An unknown tag or a refused label is therefore reported
// before a bad child index.
Result<ConstraintAst> decode_constraint_ast(const fb::WireConstraintAst& wire, LabelTable& labels) {
  if (wire.nodes() == nullptr) return wire_error("missing AST nodes");
  ConstraintAst ast;
  ast.nodes.reserve(wire.nodes()->size());
  for (const fb::WireAstNode* n : *wire.nodes()) {
    Result<AstNode> node = decode_ast_node(*n);
    if (!node.ok()) return node.error();
    ast.nodes.push_back(std::move(*node));
  }
  if (wire.roots() == nullptr) return wire_error("missing AST roots");
  ast.roots.assign(wire.roots()->begin(), wire.roots()->end());
  if (wire.labels() != nullptr) {
    ast.labels.reserve(wire.labels()->size());
    for (const flatbuffers::String* s : *wire.labels()) {
      // Labels are matched by position, so an empty string must still take a slot. The list "a",
      // "", "b" becomes a, nullopt, b; skipping the middle entry would move b to the wrong place.
      if (s->size() == 0) {
        ast.labels.push_back(std::nullopt);
        continue;
      }
      Result<std::string_view> stored = labels.intern({s->data(), s->size()});
      if (!stored.ok()) return stored.error();
      ast.labels.push_back(std::string(*stored));
    }
  }
  // Children precede their node, then roots lie in the arena (component
  // "constraint_ast").
  if (Status arena = ast.check_arena(); !arena.ok()) return arena.error();
  return ast;
}

// Column, row and public input indices are carried over as read, since the sizes they refer to are
// not at hand here.
Result<std::vector<BoundaryConstraint>> decode_boundary_constraints(
    const WireVector<fb::WireBoundaryConstraint>* list) {
  std::vector<BoundaryConstraint> out;
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const fb::WireBoundaryConstraint* b : *list) {
    BoundaryTarget target;
    switch (b->kind()) {
      case 0:
        target.value = BoundaryTarget::PublicInput{b->public_input_idx()};
        break;
      case 1:
        if (b->constant_value() == nullptr) return wire_error("Constant boundary missing constant_value");
        target.value = BoundaryTarget::Constant{field_value(*b->constant_value())};
        break;
      default:
        return wire_error("unknown BoundaryTargetKind");
    }
    out.push_back({std::move(target), b->col_idx(), b->row_idx()});
  }
  return out;
}

// Handles a single endpoint; decode_endpoints loops over the list. The order of the steps matters
// twice: the send selector must be known before the receive selector, and the clock check needs
// the finished spec.
Result<PermutationCheck> decode_permutation_checks(const fb::WirePermutationCheck& check, LabelTable& labels) {
  if (check.bus_id() == nullptr) return wire_error("missing bus_id");
  PermutationCheck out;
  out.bus_id = copy_string(*check.bus_id());
  const fb::PermutationCheckSpec* wire_sends = check.spec();
  if (wire_sends == nullptr) return wire_error("missing PermutationCheckSpec");
  if (wire_sends->sources() == nullptr) return wire_error("missing sources");
  out.spec.sources.reserve(wire_sends->sources()->size());
  for (const fb::WireBusSource* s : *wire_sends->sources()) {
    Result<BusSource> source = decode_bus_source(*s, labels);
    if (!source.ok()) return source.error();
    out.spec.sources.push_back(std::move(*source));
  }
  // A FlatBuffers scalar that was not written reads as its default, so the flag is what separates
  // "no selector" from a selector that happens to have that value.
  if (wire_sends->has_selector()) out.spec.selector = wire_sends->selector();
  // Sources come before the kind, so a bad source is reported first.
  if (wire_sends->kind() > 1) return wire_error("unknown BusKind variant");
  // Safe as a cast because the line above admits 0 and 1 alone.
  out.spec.kind = static_cast<BusKind>(wire_sends->kind());
  if (wire_sends->has_recv_selector()) {
    // A receive selector makes sense only as the second half of a pair, so it is refused when no
    // send selector was set above.
    if (!out.spec.selector) return wire_error("paired spec missing send selector");
    out.spec.recv_selector = wire_sends->recv_selector();
  }
  if (const flatbuffers::String* waiver = wire_sends->clock_waiver_reason()) {
    // The limit counts bytes, not characters, and is tested before the string is copied.
    if (waiver->size() > kMaxClockWaiverBytes) return wire_error("clock_waiver_reason exceeds 1 KiB");
    out.spec.clock_waiver_reason = copy_string(*waiver);
  }
  if (Status clock = check_clock_waiver(out.spec); !clock.ok()) return clock.error();
  return out;
}

// The builder is moved through each step and returned by it, so a failed step does not stop the
// loop; its error surfaces in finish(). A bad code on the wire does return at once, and is thus
// reported even when an earlier entry had already failed in the builder.
Result<VirtualExpander> decode_virtual_expander(const fb::WireVirtualExpander& wire) {
  if (wire.entries() == nullptr) return wire_error("missing expander entries");
  VirtualExpander e;
  for (const fb::WireExpanderEntry* entry : *wire.entries()) {
    const uint64_t count = entry->count();
    // The storage code is checked whatever the kind, even where unused.
    const std::optional<ColumnType> storage = column_type_from_code(entry->storage());
    if (!storage) return wire_error("unknown ColumnType");
    switch (entry->kind()) {
      case 0:
        e = std::move(e).expand_bits(count, *storage);
        break;
      case 1:
        e = std::move(e).pass_through(count, *storage);
        break;
      // From here on the kinds do not pass the storage type to the builder. The two reuse kinds
      // name a starting physical column instead.
      case 2:
        e = std::move(e).control_bits(count);
        break;
      case 3:
        e = std::move(e).reuse_pass_through(entry->phy_col_start(), count);
        break;
      case 4:
        e = std::move(e).reuse_expand_bits(entry->phy_col_start(), count);
        break;
      default:
        return wire_error("unknown ExpansionKind");
    }
  }
  // The builder's first error, if a step failed; its column limits bound
  // what the bundle's counts can make it allocate.
  return std::move(e).finish();
}

// One half of the recursion with decode_one_chiplet_def. A chiplet whose inline list is absent or
// empty ends it. The same function serves the root's chiplets, so definitions are validated alike
// at every level.
Result<std::vector<ChipletDef>> decode_chiplet_def(const WireVector<fb::WireChipletDef>* defs, LabelTable& labels) {
  std::vector<ChipletDef> out;
  if (defs == nullptr) return out;
  out.reserve(defs->size());
  for (const fb::WireChipletDef* d : *defs) {
    Result<ChipletDef> def = decode_one_chiplet_def(*d, labels);
    if (!def.ok()) return def.error();
    out.push_back(std::move(*def));
  }
  return out;
}

// The hints are plain numbers copied in order, with nothing that can fail here, hence the plain
// vector instead of a Result.
std::vector<InlineKernelHint> decode_inline_chiplet_kernels(const WireVector<fb::WireInlineChipletKernel>* list) {
  std::vector<InlineKernelHint> out;
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const fb::WireInlineChipletKernel* k : *list) out.push_back({k->chiplet_idx(), k->root_offset(), k->column_offset()});
  return out;
}

// Unlike the list decoders that read absence as empty, this one makes a missing list an error,
// because the shape would have no values. A list that is present but empty passes.
Result<std::vector<B256>> decode_field_values(const WireFieldVector* values) {
  if (values == nullptr) return wire_error("fixed column missing field values");
  return field_list(*values);
}

Result<std::vector<FixedColumn>> decode_fixed_columns(const WireVector<fb::WireFixedColumn>* list) {
  std::vector<FixedColumn> out;
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const fb::WireFixedColumn* c : *list) {
    Result<FixedShapeKind> shape = decode_fixed_shape(*c);
    if (!shape.ok()) return shape.error();
    out.push_back({std::move(*shape), c->col_idx()});
  }
  return out;
}

// Copies one trace into columns it owns, so the result does not depend on the wire buffer. A
// column is checked for type, presence, length and, for Bit, cell values before memory is
// allocated for it.
Result<ColumnTrace> decode_trace(const fb::WireTrace& wire) {
  if (wire.columns() == nullptr) return wire_error("missing trace columns");
  const uint64_t rows = wire.num_rows();
  if (!std::has_single_bit(rows)) return wire_error("trace num_rows must be a non-zero power of two");
  // An owned trace wipes every column it holds when a later one fails.
  Result<ColumnTrace> trace = ColumnTrace::create_owned(static_cast<uint64_t>(std::countr_zero(rows)));
  if (!trace.ok()) return trace.error();
  for (const fb::WireColumn* c : *wire.columns()) {
    const std::optional<ColumnType> type = column_type_from_code(c->col_type());
    if (!type) return wire_error("unknown ColumnType");
    if (c->data() == nullptr) return wire_error("missing column data");
    // A product that wraps (2^60 rows of 16-byte cells) cannot match any
    // data length.
    const std::optional<uint64_t> bytes = column_bytes(rows, cell_bytes(*type));
    // The length must match exactly: 8 rows of 4-byte cells need 32 bytes, no fewer and no more.
    // This keeps the memcpy below inside both buffers and means that a huge row count cannot cause
    // an allocation unless the bundle really holds that much data.
    if (!bytes || *bytes != c->data()->size()) return wire_error("column byte length mismatch");
    const uint8_t* data = c->data()->data();
    if (*type == ColumnType::Bit) {
      for (uint64_t i = 0; i < *bytes; ++i)
        if (data[i] > 1) return wire_error("Bit column contains non-binary value");
    }
    TraceColumn column = TraceColumn::allocate(*type, rows);
    if (*bytes != 0) std::memcpy(column.mutable_data(), data, *bytes);
    if (Status added = trace->add_column(std::move(column)); !added.ok()) return added.error();
  }
  return trace;
}

// The rate is the one field checked here, and a bad one gives a parameter error rather than a wire
// error. The other settings are copied as read.
Result<ProofConfig> decode_config(const fb::WireConfig& wire) {
  const uint32_t rate = wire.log_inv_rate();
  if (rate != 1 && rate != 2) return ParamError::code_rate(rate);
  ProofConfig c;
  c.log_inv_rate = rate;
  c.num_queries = wire.num_queries();
  c.fold_arity_log = wire.fold_arity_log();
  c.early_stop_vars = wire.early_stop_vars();
  c.min_security_bits = wire.min_security_bits();
  c.outer_queries = wire.outer_queries();
  c.zero_knowledge = wire.zero_knowledge();
  return c;
}

// The table must already have passed verify_bundle, because FlatBuffers accessors follow offsets
// without checking bounds. The version is compared first, as the remaining fields can be
// interpreted only under a known format.
Result<DecodedBundle> decode_bundle(const fb::Bundle& root) {
  if (root.version() != kBundleVersion) return wire_error("wire format version mismatch");
  if (root.name() == nullptr) return wire_error("bundle missing program name");
  Program program;
  program.name = copy_string(*root.name());

  Result<std::vector<ColumnType>> layout = decode_column_layout(root.column_layout());
  if (!layout.ok()) return layout.error();
  program.column_layout = std::move(*layout);
  // The pointer is tested because decode_column_layout returns an empty layout for null. An absent
  // virtual layout means the same columns as the physical one, while a present but empty list
  // stays empty.
  if (root.virtual_column_layout() != nullptr) {
    Result<std::vector<ColumnType>> virtual_layout = decode_column_layout(root.virtual_column_layout());
    if (!virtual_layout.ok()) return virtual_layout.error();
    program.virtual_column_layout = std::move(*virtual_layout);
  } else {
    program.virtual_column_layout = program.column_layout;
  }

  // One table for every label of the bundle, in decode order.
  LabelTable labels;
  if (root.constraint_ast() == nullptr) return wire_error("missing constraint_ast");
  Result<ConstraintAst> ast = decode_constraint_ast(*root.constraint_ast(), labels);
  if (!ast.ok()) return ast.error();
  program.constraint_ast = std::move(*ast);

  Result<std::vector<BoundaryConstraint>> boundaries = decode_boundary_constraints(root.boundary_constraints());
  if (!boundaries.ok()) return boundaries.error();
  program.boundary_constraints = std::move(*boundaries);

  Result<std::vector<PermutationCheck>> endpoints = decode_endpoints(root.permutation_checks(), labels);
  if (!endpoints.ok()) return endpoints.error();
  program.permutation_checks = std::move(*endpoints);

  if (root.virtual_expander() != nullptr) {
    Result<VirtualExpander> expander = decode_virtual_expander(*root.virtual_expander());
    if (!expander.ok()) return expander.error();
    program.virtual_expander = std::move(*expander);
  }

  Result<std::vector<ChipletDef>> chiplets = decode_chiplet_def(root.chiplet_defs(), labels);
  if (!chiplets.ok()) return chiplets.error();
  program.chiplet_defs = std::move(*chiplets);
  // Runs after the chiplet definitions with the same label table, so changing the order of the two
  // calls would change the order in which labels are interned.
  Result<std::vector<ChipletDef>> inline_chiplets = decode_chiplet_def(root.inline_chiplets(), labels);
  if (!inline_chiplets.ok()) return inline_chiplets.error();
  program.inline_chiplets = std::move(*inline_chiplets);
  program.inline_chiplet_kernels = decode_inline_chiplet_kernels(root.inline_chiplet_kernels());

  std::vector<B256> public_inputs;
  if (root.public_inputs() != nullptr) public_inputs = field_list(*root.public_inputs());
  // Instance::create returns an Instance and not a Result, so a bad row count has to be turned
  // into an error before the call.
  if (!std::has_single_bit(root.num_rows())) return wire_error("num_rows must be a non-zero power of two");
  Instance instance = Instance::create(root.num_rows(), std::move(public_inputs));

  if (root.main_trace() == nullptr) return wire_error("missing main_trace");
  Result<ColumnTrace> main_trace = decode_trace(*root.main_trace());
  if (!main_trace.ok()) return main_trace.error();
  std::vector<ColumnTrace> chiplet_traces;
  if (root.chiplet_traces() != nullptr) {
    chiplet_traces.reserve(root.chiplet_traces()->size());
    for (const fb::WireTrace* t : *root.chiplet_traces()) {
      // Each chiplet trace brings its own row count, which may differ from the main trace's. On a
      // failure the main trace and the chiplet traces decoded so far are destroyed on return.
      Result<ColumnTrace> trace = decode_trace(*t);
      if (!trace.ok()) return trace.error();
      chiplet_traces.push_back(std::move(*trace));
    }
  }

  if (root.config() == nullptr) return wire_error("missing config");
  Result<ProofConfig> config = decode_config(*root.config());
  if (!config.ok()) return config.error();

  // Fixed columns are decoded after the traces and the configuration, so an error in them appears
  // only when those sections were accepted.
  Result<std::vector<FixedColumn>> fixed = decode_fixed_columns(root.fixed_columns());
  if (!fixed.ok()) return fixed.error();
  program.fixed_columns = std::move(*fixed);

  // Both counts are copied as declared in the bundle, not derived from the lists decoded above.
  program.num_columns = root.num_columns();
  program.num_public_inputs = root.num_public_inputs();
  return DecodedBundle{std::move(program), std::move(instance), *config, std::move(*main_trace),
                       std::move(chiplet_traces)};
}

// Entry point for raw bytes. The decoded bundle must not refer to the input, because in the
// unaligned case the buffer that was decoded is gone when the call returns.
Result<DecodedBundle> decode_bundle(std::span<const uint8_t> bytes) {
  // The generated readers load scalars in place, so an unaligned start would
  // make every 8-byte read an unaligned one.
  if (reinterpret_cast<uintptr_t>(bytes.data()) % 8 != 0) {
    // Wiped on release: the bundle's traces may carry witness data.
    WipingVector<uint64_t> copy((bytes.size() + 7) / 8);
    // The word count is rounded up, so 13 bytes take two words, or 16 bytes. The original length
    // is passed on, which keeps the padding out of the decoder's view. The vector's uint64_t
    // storage is 8-byte aligned, so the nested call skips this branch and the recursion goes one
    // level deep.
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    return decode_bundle(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(copy.data()), bytes.size()));
  }
  // Verification must come before the first field access, and it also supplies the depth limit
  // that bounds the chiplet recursion.
  Result<const fb::Bundle*> root = verify_bundle(bytes);
  if (!root.ok()) return root.error();
  return decode_bundle(**root);
}

}  // namespace morvat::wire
