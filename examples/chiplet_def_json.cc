// A build-time tool: writes a built-in chiplet's definition, taken from the
// library's own catalogue factory, as one WireChipletDef object of the
// bundle's JSON form (what flatc reads against wire/bundle.fbs). The example
// programs splice it into their chiplet_defs, so the definition a host
// proves with is the catalogue's node for node and its kernels apply.
//
//   chiplet_def_json keccak BLOCKS OUT.json
//
// The factory's definition declares one block; a table of BLOCKS blocks
// repeats every Cadence fixed column BLOCKS times (the fixed columns are not
// part of the catalogue's key, so the kernels still apply).
//
// Fields at their default value are left out, as flatc itself would.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chiplets/hash/keccak_chiplet.h"
#include "program/chiplet_def.h"

namespace {

using namespace morvat;

// Appends JSON to one string. It keeps no record of nesting, so callers balance the brackets and
// hold the comma state of each object themselves.
class JsonOut {
 public:
  std::string text;

  void raw(const char* s) { text += s; }
  void num(uint64_t v) { text += std::to_string(v); }
  void str(const std::string& s) {
    text += '"';
    for (const unsigned char c : s) {
      if (c == '"' || c == '\\') {
        text += '\\';
        text += static_cast<char>(c);
      } else if (c < 0x20) {
        // The escape is six characters and a terminator, which fits the eight bytes.
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        text += buf;
      } else {
        text += static_cast<char>(c);
      }
    }
    text += '"';
  }
  // `"key": ` after a comma unless it opens the object.
  void key(const char* k, bool& first, bool new_line = false) {
    if (!first) text += new_line ? ",\n" : ", ";
    first = false;
    text += '"';
    text += k;
    text += "\": ";
  }
  void field(const B256& v) {
    const std::array<uint8_t, 32> bytes = v.bytes();
    text += "{\"bytes\": [";
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i) text += ", ";
      num(bytes[i]);
    }
    text += "]}";
  }
  // The callback writes one item and no separator, since the commas are placed here by index. An
  // empty vector gives [].
  template <class T, class F>
  void list(const std::vector<T>& items, F each) {
    text += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) text += ", ";
      each(items[i]);
    }
    text += ']';
  }
  template <class T>
  void numbers(const std::vector<T>& items) {
    list(items, [&](const T& v) { num(static_cast<uint64_t>(v)); });
  }
  void fields(const std::vector<B256>& values) {
    list(values, [&](const B256& v) { field(v); });
  }
  void layout(const std::vector<ColumnType>& types) {
    list(types, [&](ColumnType t) { num(column_type_code(t)); });
  }
};

// Operands, children and roots are written as the numbers the tree holds, without renumbering, so
// the nodes must go out in their stored order.
void write_ast(JsonOut& o, const ConstraintAst& ast) {
  o.raw("{\"nodes\": [\n");
  for (size_t i = 0; i < ast.nodes.size(); ++i) {
    const AstNode& n = ast.nodes[i];
    bool first = true;
    o.raw(i ? ",\n{" : "{");
    switch (n.tag()) {
      case AstNode::Tag::Cell: {
        const auto& c = n.get<AstNode::Cell>();
        o.key("tag", first), o.num(0);
        // The comma operator makes key and value one statement, so the condition skips both
        // together. Column 0 of the current row becomes {"tag": 0}, and column 3 of the next row
        // also gets col_index 3 and next_row true.
        if (c.column) o.key("col_index", first), o.num(c.column);
        if (c.next_row) o.key("next_row", first), o.raw("true");
        break;
      }
      case AstNode::Tag::Const:
        o.key("tag", first), o.num(1);
        o.key("const_value", first), o.field(n.get<AstNode::Const>().value);
        break;
      case AstNode::Tag::Add:
      case AstNode::Tag::Mul: {
        const bool add = n.tag() == AstNode::Tag::Add;
        const uint64_t a = add ? n.get<AstNode::Add>().a : n.get<AstNode::Mul>().a;
        const uint64_t b = add ? n.get<AstNode::Add>().b : n.get<AstNode::Mul>().b;
        o.key("tag", first), o.num(add ? 2 : 3);
        // An operand equal to 0 is left out like other defaults: the sum of nodes 0 and 5 is
        // written with tag 2 and right 5 alone.
        if (a) o.key("left", first), o.num(a);
        if (b) o.key("right", first), o.num(b);
        break;
      }
      case AstNode::Tag::Sum:
        o.key("tag", first), o.num(4);
        o.key("sum_children", first), o.numbers(n.get<AstNode::Sum>().children);
        break;
      case AstNode::Tag::Scale: {
        const auto& s = n.get<AstNode::Scale>();
        o.key("tag", first), o.num(5);
        // A scale node has one operand and puts it under the same key as the left operand of an
        // addition.
        if (s.child) o.key("left", first), o.num(s.child);
        o.key("scalar", first), o.field(s.scalar);
        break;
      }
    }
    o.raw("}");
  }
  o.raw("],\n\"roots\": ");
  o.numbers(ast.roots);
  o.raw(",\n\"labels\": ");
  // A node without a label still gets an entry, the empty string, so the list keeps its length and
  // later labels keep their positions. A missing label and an empty one therefore look the same in
  // the output.
  o.list(ast.labels, [&](const std::optional<std::string>& l) { o.str(l ? *l : std::string()); });
  o.raw("}");
}

// The kind tells a reader how to take the other keys, as "values" is shared by the periodic, dense
// and cadence shapes. A shape whose code is 0 has no kind key.
void write_fixed(JsonOut& o, const FixedColumn& f) {
  bool first = true;
  o.raw("{");
  if (f.col_idx) o.key("col_idx", first), o.num(f.col_idx);
  const uint8_t kind = static_cast<uint8_t>(f.shape.code());
  if (kind) o.key("kind", first), o.num(kind);
  if (const auto* c = f.shape.get_if<FixedShapeKind::Custom>()) {
    o.key("custom_bits", first), o.numbers(c->bits);
  } else if (const auto* p = f.shape.get_if<FixedShapeKind::Periodic>()) {
    o.key("period", first), o.num(p->period);
    o.key("values", first), o.fields(p->values);
  } else if (const auto* s = f.shape.get_if<FixedShapeKind::Sparse>()) {
    // The entries are split into two parallel lists, and position i of one belongs to position i
    // of the other: entries (4, v) and (9, w) give rows [4, 9] and values [v, w]. Both loops must
    // keep the same order.
    o.key("sparse_rows", first);
    o.list(s->entries, [&](const auto& e) { o.num(e.row); });
    o.key("sparse_values", first);
    o.list(s->entries, [&](const auto& e) { o.field(e.value); });
  } else if (const auto* d = f.shape.get_if<FixedShapeKind::Dense>()) {
    o.key("values", first), o.fields(d->values);
  } else if (const auto* c = f.shape.get_if<FixedShapeKind::Cadence>()) {
    o.key("values", first), o.fields(c->values);
    o.key("stride", first), o.num(c->stride);
    o.key("count", first), o.num(c->count);
    if (c->origin) o.key("origin", first), o.num(c->origin);
  } else if (const auto* s = f.shape.get_if<FixedShapeKind::Segments>()) {
    o.key("segments", first);
    // Each segment is an object of its own and needs its own comma flag. All four keys are written
    // here, an origin of 0 included.
    o.list(s->segments, [&](const auto& g) {
      bool seg_first = true;
      o.raw("{");
      o.key("stride", seg_first), o.num(g.stride);
      o.key("count", seg_first), o.num(g.count);
      o.key("origin", seg_first), o.num(g.origin);
      o.key("values", seg_first), o.fields(g.values);
      o.raw("}");
    });
  }
  o.raw("}");
}

// The flag covers the inner "source" object only; the challenge label sits beside that object and
// is written with its own comma.
void write_source(JsonOut& o, const BusSource& s) {
  bool first = true;
  o.raw("{\"source\": {");
  const uint8_t code = s.kind.wire_code();
  if (code) o.key("kind", first), o.num(code);
  if (const auto* v = s.kind.get_if<SourceKind::Column>()) {
    if (v->column) o.key("column_index", first), o.num(v->column);
  } else if (const auto* v = s.kind.get_if<SourceKind::Columns>()) {
    o.key("column_indices", first), o.numbers(v->columns);
  } else if (const auto* v = s.kind.get_if<SourceKind::RowIndexLeBytes>()) {
    // The byte_index key holds a number of bytes for this kind and the number of one byte for the
    // next, so its meaning depends on the kind.
    if (v->bytes) o.key("byte_index", first), o.num(v->bytes);
  } else if (const auto* v = s.kind.get_if<SourceKind::RowIndexByte>()) {
    if (v->byte) o.key("byte_index", first), o.num(v->byte);
  } else if (const auto* v = s.kind.get_if<SourceKind::Constant>()) {
    // The constant is split into the two 64 bit halves of c0, low half first: 2^64 + 5 gives lo =
    // 5 and hi = 1. The other parts of the B256 stay as default construction leaves them.
    B256 value;
    value.c0.lo = static_cast<uint64_t>(v->value);
    value.c0.hi = static_cast<uint64_t>(v->value >> 64);
    o.key("constant_value", first), o.field(value);
  } else if (const auto* v = s.kind.get_if<SourceKind::PhaseColumn>()) {
    if (v->column) o.key("column_index", first), o.num(v->column);
  } else if (const auto* v = s.kind.get_if<SourceKind::EmitRank>()) {
    const uint8_t side = static_cast<uint8_t>(v->side);
    if (side) o.key("side", first), o.num(side);
  }
  o.raw("}, \"challenge_label\": ");
  o.str(s.challenge_label);
  o.raw("}");
}

void write_check(JsonOut& o, const PermutationCheck& c) {
  bool first = true;
  o.raw("{\"bus_id\": ");
  o.str(c.bus_id);
  o.raw(", \"spec\": {");
  const uint8_t kind = static_cast<uint8_t>(c.spec.kind);
  if (kind) o.key("kind", first), o.num(kind);
  o.key("sources", first);
  o.list(c.spec.sources, [&](const BusSource& s) { write_source(o, s); });
  // Selector 0 is a valid value and must differ from no selector at all, so the number is written
  // even when it is 0 and the has_selector flag goes with it. The receive selector below follows
  // the same rule.
  if (c.spec.selector) o.key("selector", first), o.num(*c.spec.selector), o.raw(", \"has_selector\": true");
  if (c.spec.clock_waiver_reason) o.key("clock_waiver_reason", first), o.str(*c.spec.clock_waiver_reason);
  if (c.spec.recv_selector)
    o.key("recv_selector", first), o.num(*c.spec.recv_selector), o.raw(", \"has_recv_selector\": true");
  o.raw("}}");
}

// Calls itself for the inline chiplets, so a nested definition has the same form as the outer one,
// and the recursion ends at definitions that have none.
void write_def(JsonOut& o, const ChipletDef& def) {
  bool first = true;
  o.raw("{");
  o.key("name", first), o.str(def.name);
  o.key("num_columns", first), o.num(def.num_columns);
  o.key("column_layout", first), o.layout(def.column_layout);
  o.key("virtual_column_layout", first), o.layout(def.virtual_column_layout);
  if (def.virtual_expander) {
    o.key("virtual_expander", first);
    o.raw("{\"entries\": ");
    o.list(def.virtual_expander->entry_list(), [&](const ExpanderEntryRecord& r) {
      bool entry_first = true;
      o.raw("{");
      o.key("kind", entry_first), o.num(static_cast<uint8_t>(r.kind));
      o.key("count", entry_first), o.num(r.count);
      o.key("storage", entry_first), o.num(column_type_code(r.storage));
      // Only a reuse entry has a starting column to give; for the others the key is absent.
      if (r.is_reuse()) o.key("phy_col_start", entry_first), o.num(r.start_or_count);
      o.raw("}");
    });
    o.raw("}");
  }
  o.key("constraint_ast", first, true), write_ast(o, def.constraint_ast);
  o.key("boundary_constraints", first, true);
  o.list(def.boundary_constraints, [&](const BoundaryConstraint& c) {
    bool b_first = true;
    o.raw("{");
    o.key("col_idx", b_first), o.num(c.col_idx);
    o.key("row_idx", b_first), o.num(c.row_idx);
    // A constant target is marked with kind 1 and carries its value. A public input target gets
    // its index, even when that is 0, and no kind key.
    if (const auto* k = c.target.get_if<BoundaryTarget::Constant>()) {
      o.key("kind", b_first), o.num(1);
      o.key("constant_value", b_first), o.field(k->value);
    } else if (const auto* p = c.target.get_if<BoundaryTarget::PublicInput>()) {
      o.key("public_input_idx", b_first), o.num(p->index);
    }
    o.raw("}");
  });
  o.key("fixed_columns", first, true);
  o.list(def.fixed_columns, [&](const FixedColumn& f) { write_fixed(o, f); });
  o.key("permutation_checks", first, true);
  o.list(def.permutation_checks, [&](const PermutationCheck& c) { write_check(o, c); });
  o.key("inline_chiplets", first);
  o.list(def.inline_chiplets, [&](const ChipletDef& d) { write_def(o, d); });
  o.key("inline_chiplet_kernels", first);
  // These objects have a fixed set of keys that are written even at 0, so plain text with its own
  // commas does without a flag.
  o.list(def.inline_chiplet_kernels, [&](const InlineKernelHint& h) {
    o.raw("{\"chiplet_idx\": "), o.num(h.chiplet_idx);
    o.raw(", \"root_offset\": "), o.num(h.root_offset);
    o.raw(", \"column_offset\": "), o.num(h.column_offset);
    o.raw("}");
  });
  o.raw("}");
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  // The number is parsed only when all arguments are there. Otherwise `end` stays null, and the
  // test below stops at argc before it would read through it.
  const unsigned long long blocks = argc == 4 ? std::strtoull(argv[2], &end, 10) : 0;
  // Text without digits parses as 0 and is refused with a plain 0, while "12x" is refused because
  // parsing stops at the x.
  if (argc != 4 || std::string(argv[1]) != "keccak" || blocks == 0 || *end != '\0') {
    std::fprintf(stderr, "usage: %s keccak BLOCKS OUT.json\n", argv[0]);
    return 2;
  }
  Result<ChipletDef> def = keccak_def_factory();
  if (!def) {
    std::fprintf(stderr, "%s\n", def.error().message().c_str());
    return 1;
  }
  // Any fixed column of another shape ends the run with an error before the output file is opened,
  // so an earlier OUT.json is left as it was.
  for (FixedColumn& f : def->fixed_columns) {
    const auto* cadence = f.shape.get_if<FixedShapeKind::Cadence>();
    if (!cadence) {
      std::fprintf(stderr, "fixed column %llu is not a Cadence\n", static_cast<unsigned long long>(f.col_idx));
      return 1;
    }
    // `cadence` points into f.shape, so the change is made on a copy that then replaces the shape.
    // The count is set and not multiplied: with BLOCKS = 4 it becomes 4 whatever it was before.
    FixedShapeKind::Cadence repeated = *cadence;
    repeated.count = blocks;
    f.shape = std::move(repeated);
  }
  JsonOut out;
  write_def(out, *def);
  out.raw("\n");
  std::ofstream file(argv[3], std::ios::binary | std::ios::trunc);
  file.write(out.text.data(), static_cast<std::streamsize>(out.text.size()));
  // Closing flushes the last buffered bytes, so the check has to come after it to catch a failed
  // final write. A file that could not be opened shows up at the same check.
  file.close();
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
