/*
 * Turns a program into one canonical byte string and hashes it. compute_program_id runs the
 * Encoder over a ProgramIdHasher, which stages small writes in a buffer before they reach BLAKE3;
 * encode_program runs the same Encoder over a VectorSink and returns the bytes themselves. Because
 * both share one walk, the hashed and the returned bytes agree. Variable-length parts carry a
 * count first and alternatives a tag, so neighbouring fields cannot run into each other. A change
 * to a width, tag or field order here changes the ids.
 */
#include "program/program_id.h"

#include <cstring>
#include <string_view>

#include "program/internal/program_id_encoding.h"

namespace morvat {

namespace program_id_internal {

// BLAKE3 depends only on the concatenated input, so the moment of a flush has no effect on the
// digest. fed_ counts the bytes already handed over, without those still staged.
void ProgramIdHasher::flush() {
  hasher_.update(buffer_.get(), staged_);
  fed_ += staged_;
  staged_ = 0;
}

void ProgramIdHasher::write(const void* data, size_t len) {
  // Subtracting from kCapacity, which staged_ never exceeds, avoids the overflow that staged_ +
  // len could have. Flushing first also keeps earlier bytes ahead of a large write that bypasses
  // the buffer.
  if (len > kCapacity - staged_) flush();
  if (len >= kFlushAt) {
    // staged_ is 0 here: a write this large never fits behind staged bytes.
    hasher_.update(data, len);
    fed_ += len;
    return;
  }
  std::memcpy(buffer_.get() + staged_, data, len);
  staged_ += len;
  if (staged_ >= kFlushAt) flush();
}

Digest ProgramIdHasher::finish() {
  // The tail of the encoding may still be staged below kFlushAt; without this flush the digest
  // would miss it.
  flush();
  return hasher_.finalize();
}

namespace {

class VectorSink {
 public:
  void write(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + len);
  }
  std::vector<uint8_t> bytes;
};

// The canonical encoding over any sink with write(data, len).
template <class Sink>
class Encoder {
 public:
  explicit Encoder(Sink& sink) : sink_(sink) {}

  void u8(uint8_t v) { sink_.write(&v, 1); }
  void u32(uint32_t v) {
    uint8_t b[4];
    // Shifting fixes little-endian order whatever the host: 0x0102 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    sink_.write(b, 4);
  }
  void u64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    sink_.write(b, 8);
  }
  void text(std::string_view s) {
    // The length keeps adjacent strings apart: "ab", "c" and "a", "bc" would otherwise give the
    // same bytes.
    u64(s.size());
    sink_.write(s.data(), s.size());
  }
  // Lower half first, exactly as the model holds it (tower form).
  void element(const B256& v) {
    const std::array<uint8_t, 32> b = v.bytes();
    sink_.write(b.data(), b.size());
  }
  void layout(std::span<const ColumnType> types) {
    u64(types.size());
    for (ColumnType t : types) u8(column_type_code(t));
  }
  void elements(std::span<const B256> values) {
    u64(values.size());
    for (const B256& v : values) element(v);
  }

  // Nodes go out in storage order and name their children by number, so the same expression with
  // its nodes reordered gets another id. A node that matches no branch contributes its tag alone.
  void ast(const ConstraintAst& a) {
    u64(a.nodes.size());
    for (const AstNode& n : a.nodes) {
      u8(static_cast<uint8_t>(n.tag()));
      if (const auto* c = n.get_if<AstNode::Cell>()) {
        u32(static_cast<uint32_t>(c->column));  // the low 32 bits
        u8(c->next_row ? 1 : 0);
      } else if (const auto* k = n.get_if<AstNode::Const>()) {
        element(k->value);
      } else if (const auto* add = n.get_if<AstNode::Add>()) {
        u32(add->a);
        u32(add->b);
      } else if (const auto* mul = n.get_if<AstNode::Mul>()) {
        u32(mul->a);
        u32(mul->b);
      } else if (const auto* s = n.get_if<AstNode::Scale>()) {
        element(s->scalar);
        u32(s->child);
      } else if (const auto* sum = n.get_if<AstNode::Sum>()) {
        u64(sum->children.size());
        for (uint32_t c : sum->children) u32(c);
      }
    }
    u64(a.roots.size());
    for (uint32_t r : a.roots) u32(r);
  }

  void boundaries(std::span<const BoundaryConstraint> list) {
    u64(list.size());
    for (const BoundaryConstraint& b : list) {
      u64(b.col_idx);
      u64(b.row_idx);
      if (const auto* c = b.target.get_if<BoundaryTarget::Constant>()) {
        // This mark tells a 32-byte constant from an 8-byte public input index.
        u8(0x01);
        element(c->value);
      } else {
        u8(0x00);
        u64(b.target.get_if<BoundaryTarget::PublicInput>()->index);
      }
    }
  }

  void source(const BusSource& s) {
    const SourceKind& k = s.kind;
    // A Constant is written as 3 and a RowIndexByte as 4, where wire_code gives 4 and 3. Swapping
    // them would change the id of programs that use either.
    u8(static_cast<uint8_t>(k.tag()));  // the model's order, not the wire codes
    if (const auto* v = k.get_if<SourceKind::Column>()) u64(v->column);
    if (const auto* v = k.get_if<SourceKind::Columns>()) {
      u64(v->columns.size());
      for (uint64_t c : v->columns) u64(c);
    }
    if (const auto* v = k.get_if<SourceKind::RowIndexLeBytes>()) u64(v->bytes);
    if (const auto* v = k.get_if<SourceKind::Constant>()) {
      // The 128-bit value goes as two words, low half first, which keeps all 16 bytes
      // little-endian.
      u64(static_cast<uint64_t>(v->value));
      u64(static_cast<uint64_t>(v->value >> 64));
    }
    if (const auto* v = k.get_if<SourceKind::RowIndexByte>()) u64(v->byte);
    if (const auto* v = k.get_if<SourceKind::PhaseColumn>()) u64(v->column);
    if (const auto* v = k.get_if<SourceKind::EmitRank>()) u8(static_cast<uint8_t>(v->side));
    text(s.challenge_label);
  }

  void endpoints(std::span<const PermutationCheck> list) {
    u64(list.size());
    for (const PermutationCheck& e : list) {
      text(e.bus_id);
      u8(static_cast<uint8_t>(e.spec.kind));
      u64(e.spec.sources.size());
      for (const BusSource& s : e.spec.sources) source(s);
      option(e.spec.selector);
      // Both selectors precede the waiver, unlike the struct's declaration order; following the
      // struct here would change the ids.
      option(e.spec.recv_selector);
      if (e.spec.clock_waiver_reason) {
        u8(0x01);
        text(*e.spec.clock_waiver_reason);
      } else {
        u8(0x00);
      }
    }
  }

  // Absent takes one byte and present nine, so a selector on column 0 differs from no selector.
  void option(const std::optional<uint64_t>& v) {
    u8(v ? 0x01 : 0x00);
    if (v) u64(*v);
  }

  void segment_body(uint64_t stride, uint64_t count, uint64_t origin, std::span<const B256> values) {
    u64(stride);
    u64(count);
    u64(origin);
    elements(values);
  }

  void fixed_columns(std::span<const FixedColumn> list) {
    u64(list.size());
    for (const FixedColumn& f : list) {
      u64(f.col_idx);
      // The code comes first because each shape lays out its payload differently.
      u8(static_cast<uint8_t>(f.shape.code()));
      const FixedShapeKind& s = f.shape;
      if (const auto* c = s.get_if<FixedShapeKind::Custom>()) {
        u64(c->bits.size());
        for (uint8_t b : c->bits) u8(b);
      } else if (const auto* p = s.get_if<FixedShapeKind::Periodic>()) {
        u64(p->period);
        elements(p->values);
      } else if (const auto* sp = s.get_if<FixedShapeKind::Sparse>()) {
        u64(sp->entries.size());
        for (const auto& e : sp->entries) {
          u64(e.row);
          element(e.value);
        }
      } else if (const auto* d = s.get_if<FixedShapeKind::Dense>()) {
        elements(d->values);
      } else if (const auto* c = s.get_if<FixedShapeKind::Cadence>()) {
        // A Cadence is a single body with no count in front, whereas Segments writes its segment
        // count and then one such body per segment.
        segment_body(c->stride, c->count, c->origin, c->values);
      } else if (const auto* seg = s.get_if<FixedShapeKind::Segments>()) {
        u64(seg->segments.size());
        for (const FixedSegment& g : seg->segments) segment_body(g.stride, g.count, g.origin, g.values);
      }
    }
  }

  void expander(const std::optional<VirtualExpander>& e) {
    if (!e) {
      u8(0x00);
      return;
    }
    u8(0x01);
    const std::vector<ExpanderEntryRecord> list = e->entry_list();
    u64(list.size());
    for (const ExpanderEntryRecord& r : list) {
      u8(static_cast<uint8_t>(r.kind));
      // A ControlBits entry ends after its count: neither a start nor a storage type enters the
      // encoding.
      if (r.kind == EntryListKind::ControlBits) {
        u64(r.count);
        continue;
      }
      // Only a reuse entry has this extra word, so its start position is bound into the id as
      // well.
      if (r.is_reuse()) u64(r.start_or_count);
      u64(r.count);
      u8(column_type_code(r.storage));
    }
  }

  // A chiplet's fixed columns come before its expander, unlike the main
  // table's.
  void chiplet(const ChipletDef& d) {
    text(d.name);
    layout(d.column_layout);
    ast(d.constraint_ast);
    boundaries(d.boundary_constraints);
    endpoints(d.permutation_checks);
    fixed_columns(d.fixed_columns);
    expander(d.virtual_expander);
  }

  void chiplets(std::span<const ChipletDef> list) {
    u64(list.size());
    for (const ChipletDef& d : list) chiplet(d);
  }

  // Both chiplet lists come from the arguments, not from p, and are encoded in separate places, so
  // moving a definition from one list to the other changes the id.
  void program(const Program& p, std::span<const ChipletDef> chiplet_defs, std::span<const ChipletDef> inline_chiplets) {
    static constexpr std::string_view kLabel = "morvat-program-id-v2";
    // The label goes in without a length, which is unambiguous because its bytes are the same for
    // every program.
    sink_.write(kLabel.data(), kLabel.size());
    text(p.name);
    layout(p.column_layout);
    ast(p.constraint_ast);
    boundaries(p.boundary_constraints);
    endpoints(p.permutation_checks);
    chiplets(chiplet_defs);
    expander(p.virtual_expander);
    fixed_columns(p.fixed_columns);
    u64(p.num_columns);
    u64(p.num_public_inputs);
    chiplets(inline_chiplets);
    // Hints are written in list order, so reordering them gives another id.
    u64(p.inline_chiplet_kernels.size());
    for (const InlineKernelHint& h : p.inline_chiplet_kernels) {
      u64(h.chiplet_idx);
      u64(h.root_offset);
      u64(h.column_offset);
    }
  }

 private:
  Sink& sink_;
};

}  // namespace

std::vector<uint8_t> encode_program(const Program& program, std::span<const ChipletDef> chiplet_defs,
                                    std::span<const ChipletDef> inline_chiplets) {
  VectorSink sink;
  Encoder<VectorSink>(sink).program(program, chiplet_defs, inline_chiplets);
  // A member of a local is not moved implicitly on return; without std::move the whole encoding
  // would be copied.
  return std::move(sink.bytes);
}

}  // namespace program_id_internal

Digest compute_program_id(const Program& program, std::span<const ChipletDef> chiplet_defs,
                          std::span<const ChipletDef> inline_chiplets) {
  program_id_internal::ProgramIdHasher hasher;
  program_id_internal::Encoder<program_id_internal::ProgramIdHasher>(hasher).program(program, chiplet_defs,
                                                                                      inline_chiplets);
  return hasher.finish();
}

}  // namespace morvat
