/*
 * Walks a whole bundle buffer from its root table and refuses it unless every known field lies in
 * bounds, is aligned and stays within the verifier's limits. Each table type is described by a
 * constant array of slots and kinds, and one generic routine walks that array, going down through
 * function pointers into nested tables. All steps share a single verifier object, which carries
 * the depth, the table count, the bytes visited and a sticky failure flag. The walk covers
 * structure only: codes, indices and the agreement of lengths between fields are not examined. The
 * typed root pointer is handed out only after the full walk has succeeded.
 */
#include "wire/bundle_verifier.h"

#include "wire/flatbuffer_verifier.h"

namespace morvat::wire {

namespace {

using TableCheck = bool (*)(FlatBufferVerifier&, uint64_t);

// The first five kinds sit inside the table, while the rest are reached through an offset. A new
// inline kind needs its own case in check_table, or it falls into the default there and its bytes
// are followed as an offset. A new offset kind needs a case in check_offset_target, whose default
// refuses the buffer.
enum class Kind : uint8_t {
  U8,
  Bool,
  U32,
  U64,
  Element,  // WireField: 32 bytes, alignment 1
  U8Vec,
  U32Vec,
  U64Vec,
  ElementVec,
  String,
  StringVec,
  Table,
  TableVec,
};

struct Field {
  // Byte position of the field's entry within the vtable, not a field number. An entry that ends
  // past the vtable counts as absent: slot 8 needs a vtable of at least 10 bytes, so a shorter one
  // from a schema without the field still passes.
  uint16_t slot;
  Kind kind;
  // Must be set for Table and TableVec, where it is called without a null test; the other kinds
  // never read it.
  TableCheck table = nullptr;
};

constexpr uint64_t kElementBytes = 32;
// The checks step over elements by this size and alignment while later reads use the generated
// struct, so the two must agree or the ranges checked would not be the ranges read.
static_assert(sizeof(fb::WireField) == kElementBytes && alignof(fb::WireField) == 1);

// Expects a target already known to lie inside the buffer; only its start is known, so each case
// still checks the full extent. The count and body are needed further only by the two kinds whose
// elements are themselves offsets.
bool check_offset_target(FlatBufferVerifier& v, const Field& f, uint64_t target) {
  uint64_t count = 0, body = 0;
  switch (f.kind) {
    case Kind::U8Vec:
      return v.vector(target, 1, 1, count, body);
    case Kind::U32Vec:
      return v.vector(target, 4, 4, count, body);
    case Kind::U64Vec:
      return v.vector(target, 8, 8, count, body);
    case Kind::ElementVec:
      return v.vector(target, kElementBytes, 1, count, body);
    case Kind::String:
      return v.string(target);
    case Kind::StringVec:
      // The offset array has to be range-checked first, because vector_offset reads its word at
      // body + 4 * i without a bounds check of its own.
      if (!v.vector(target, 4, 4, count, body)) return false;
      for (uint64_t i = 0; i < count; ++i) {
        uint64_t s = 0;
        // A zero offset is refused here, so a vector cannot hold a null element, although a field
        // as a whole may be absent.
        if (!v.vector_offset(body, i, s) || !v.string(s)) return false;
      }
      return true;
    case Kind::Table:
      return f.table(v, target);
    case Kind::TableVec:
      if (!v.vector(target, 4, 4, count, body)) return false;
      for (uint64_t i = 0; i < count; ++i) {
        uint64_t t = 0;
        // Each element is walked in full even if several offsets share one table, so every visit
        // counts again towards the table and size limits.
        if (!v.vector_offset(body, i, t) || !f.table(v, t)) return false;
      }
      return true;
    default:
      return false;
  }
}

// One table: its vtable, then every field in slot order. Absence is never an
// error here; whether a field is required is the decoder's rule.
template <size_t N>
bool check_table(FlatBufferVerifier& v, uint64_t pos, const Field (&fields)[N]) {
  FlatBufferVerifier::Table t;
  if (!v.enter_table(pos, t)) return false;
  for (const Field& f : fields) {
    bool ok = true;
    switch (f.kind) {
      case Kind::U8:
      case Kind::Bool:
        // One byte is checked for presence in the buffer but not for value, so a Bool byte of 2
        // passes like any other.
        ok = v.inline_field(t, f.slot, 1, 1);
        break;
      case Kind::U32:
        ok = v.inline_field(t, f.slot, 4, 4);
        break;
      case Kind::U64:
        ok = v.inline_field(t, f.slot, 8, 8);
        break;
      case Kind::Element:
        ok = v.inline_field(t, f.slot, kElementBytes, 1);
        break;
      default: {
        uint64_t target = 0;
        // Zero can only mean an absent field: a followed offset is at least 1, so a real target is
        // never position 0.
        ok = v.offset_field(t, f.slot, target) && (target == 0 || check_offset_target(v, f, target));
        break;
      }
    }
    if (!ok) return false;
  }
  // Reached only on success. The early returns leave the depth raised, which does no harm because
  // the false result ends the whole walk and the verifier is not used again.
  v.leave_table();
  return true;
}

// One verify operation per table type of the schema.

struct WireAstNode {
  static bool verify(FlatBufferVerifier& v, uint64_t pos) {
    using T = fb::WireAstNode;
    // The left, right and column entries are plain numbers, not offsets, so a deep expression adds
    // no table nesting and costs no recursion. Nothing here compares these indices with the number
    // of nodes.
    static constexpr Field kFields[] = {
        {T::VT_TAG, Kind::U8},      {T::VT_COL_INDEX, Kind::U32},       {T::VT_NEXT_ROW, Kind::Bool},
        {T::VT_CONST_VALUE, Kind::Element}, {T::VT_LEFT, Kind::U32},  {T::VT_RIGHT, Kind::U32},
        {T::VT_SUM_CHILDREN, Kind::U32Vec}, {T::VT_SCALAR, Kind::Element},
    };
    return check_table(v, pos, kFields);
  }
};

struct WireConstraintAst {
  static bool verify(FlatBufferVerifier& v, uint64_t pos) {
    using T = fb::WireConstraintAst;
    static constexpr Field kFields[] = {
        {T::VT_NODES, Kind::TableVec, &WireAstNode::verify},
        {T::VT_ROOTS, Kind::U32Vec},
        {T::VT_LABELS, Kind::StringVec},
    };
    return check_table(v, pos, kFields);
  }
};

struct WireBoundaryConstraint {
  static bool verify(FlatBufferVerifier& v, uint64_t pos) {
    using T = fb::WireBoundaryConstraint;
    // Both the public input index and the constant are checked whenever present, whatever the kind
    // byte says; the kind does not select between them.
    static constexpr Field kFields[] = {
        {T::VT_COL_IDX, Kind::U32},          {T::VT_ROW_IDX, Kind::U64},
        {T::VT_KIND, Kind::U8},              {T::VT_PUBLIC_INPUT_IDX, Kind::U32},
        {T::VT_CONSTANT_VALUE, Kind::Element},
    };
    return check_table(v, pos, kFields);
  }
};

struct WireSegment {
  static bool verify(FlatBufferVerifier& v, uint64_t pos) {
    using T = fb::WireSegment;
    static constexpr Field kFields[] = {
        {T::VT_STRIDE, Kind::U64},
        {T::VT_COUNT, Kind::U64},
        {T::VT_ORIGIN, Kind::U64},
        {T::VT_VALUES, Kind::ElementVec},
    };
    return check_table(v, pos, kFields);
  }
};

struct WireFixedColumn {
  static bool verify(FlatBufferVerifier& v, uint64_t pos) {
    using T = fb::WireFixedColumn;
    // The sparse rows and sparse values are checked as two independent vectors, so equal lengths
    // are not established here. The same holds for the period and the number of values.
    static constexpr Field kFields[] = {
        {T::VT_COL_IDX, Kind::U32},
        {T::VT_KIND, Kind::U8},
        {T::VT_CUSTOM_BITS, Kind::U8Vec},
        {T::VT_PERIOD, Kind::U32},
        {T::VT_VALUES, Kind::ElementVec},
        // verify_sparse_rows: 8-byte elements at 8-byte aligned positions.
        {T::VT_SPARSE_ROWS, Kind::U64Vec},
        {T::VT_SPARSE_VALUES, Kind::ElementVec},
        {T::VT_STRIDE, Kind::U64},
        {T::VT_COUNT, Kind::U64},
        {T::VT_ORIGIN, Kind::U64},
        {T::VT_SEGMENTS, Kind::TableVec, &WireSegment::verify},
    };
    return check_table(v, pos, kFields);
  }
};

struct WireSourceExpr {
  static bool verify(FlatBufferVerifier& v, uint64_t pos) {
    using T = fb::WireSourceExpr;
    static constexpr Field kFields[] = {
        {T::VT_KIND, Kind::U8},
        {T::VT_COLUMN_INDEX, Kind::U32},
        {T::VT_COLUMN_INDICES, Kind::U32Vec},
        {T::VT_BYTE_INDEX, Kind::U32},
        {T::VT_CONSTANT_VALUE, Kind::Element},
        // verify_side: one byte; its range is the decoder's rule.
        {T::VT_SIDE, Kind::U8},
    };
    return check_table(v, pos, kFields);
  }
};

struct WireBusSource {
  static bool verify(FlatBufferVerifier& v, uint64_t pos) {
    using T = fb::WireBusSource;
    static constexpr Field kFields[] = {
        {T::VT_SOURCE, Kind::Table, &WireSourceExpr::verify},
        {T::VT_CHALLENGE_LABEL, Kind::String},
    };
    return check_table(v, pos, kFields);
  }
};

struct PermutationCheckSpec {
  static bool verify(FlatBufferVerifier& v, uint64_t pos) {
    using T = fb::PermutationCheckSpec;
    // The selectors and their flags are separate inline fields, and no check ties one to the
    // other.
    static constexpr Field kFields[] = {
        {T::VT_KIND, Kind::U8},
        {T::VT_SOURCES, Kind::TableVec, &WireBusSource::verify},
        {T::VT_SELECTOR, Kind::U32},
        {T::VT_HAS_SELECTOR, Kind::Bool},
        {T::VT_CLOCK_WAIVER_REASON, Kind::String},
        {T::VT_RECV_SELECTOR, Kind::U32},
        {T::VT_HAS_RECV_SELECTOR, Kind::Bool},
    };
    return check_table(v, pos, kFields);
  }
};

struct WirePermutationCheck {
  static bool verify(FlatBufferVerifier& v, uint64_t pos) {
    using T = fb::WirePermutationCheck;
    static constexpr Field kFields[] = {
        {T::VT_BUS_ID, Kind::String},
        {T::VT_SPEC, Kind::Table, &PermutationCheckSpec::verify},
    };
    return check_table(v, pos, kFields);
  }
};

struct WireExpanderEntry {
  static bool verify(FlatBufferVerifier& v, uint64_t pos) {
    using T = fb::WireExpanderEntry;
    static constexpr Field kFields[] = {
        {T::VT_KIND, Kind::U8},
        {T::VT_COUNT, Kind::U32},
        {T::VT_STORAGE, Kind::U8},
        {T::VT_PHY_COL_START, Kind::U32},
    };
    return check_table(v, pos, kFields);
  }
};

struct WireVirtualExpander {
  static bool verify(FlatBufferVerifier& v, uint64_t pos) {
    using T = fb::WireVirtualExpander;
    static constexpr Field kFields[] = {
        {T::VT_ENTRIES, Kind::TableVec, &WireExpanderEntry::verify},
    };
    return check_table(v, pos, kFields);
  }
};

struct WireInlineChipletKernel {
  static bool verify(FlatBufferVerifier& v, uint64_t pos) {
    using T = fb::WireInlineChipletKernel;
    static constexpr Field kFields[] = {
        {T::VT_CHIPLET_IDX, Kind::U32},
        {T::VT_ROOT_OFFSET, Kind::U32},
        {T::VT_COLUMN_OFFSET, Kind::U32},
    };
    return check_table(v, pos, kFields);
  }
};

// The root bundle is at depth 1, so a definition it lists is at depth 2 and one nested in that at
// depth 3. A definition at depth 64 passes only if it has no table below it, since entering depth
// 65 fails.
struct WireChipletDef {
  static bool verify(FlatBufferVerifier& v, uint64_t pos) {
    using T = fb::WireChipletDef;
    static constexpr Field kFields[] = {
        {T::VT_NAME, Kind::String},
        {T::VT_NUM_COLUMNS, Kind::U32},
        {T::VT_COLUMN_LAYOUT, Kind::U8Vec},
        {T::VT_VIRTUAL_COLUMN_LAYOUT, Kind::U8Vec},
        {T::VT_VIRTUAL_EXPANDER, Kind::Table, &WireVirtualExpander::verify},
        {T::VT_CONSTRAINT_AST, Kind::Table, &WireConstraintAst::verify},
        {T::VT_BOUNDARY_CONSTRAINTS, Kind::TableVec, &WireBoundaryConstraint::verify},
        {T::VT_FIXED_COLUMNS, Kind::TableVec, &WireFixedColumn::verify},
        {T::VT_PERMUTATION_CHECKS, Kind::TableVec, &WirePermutationCheck::verify},
        // Nested definitions recurse; the depth limit bounds the recursion.
        {T::VT_INLINE_CHIPLETS, Kind::TableVec, &WireChipletDef::verify},
        {T::VT_INLINE_CHIPLET_KERNELS, Kind::TableVec, &WireInlineChipletKernel::verify},
    };
    return check_table(v, pos, kFields);
  }
};

struct WireConfig {
  static bool verify(FlatBufferVerifier& v, uint64_t pos) {
    using T = fb::WireConfig;
    static constexpr Field kFields[] = {
        {T::VT_NUM_QUERIES, Kind::U32},     {T::VT_MIN_SECURITY_BITS, Kind::U32},
        {T::VT_OUTER_QUERIES, Kind::U32},   {T::VT_ZERO_KNOWLEDGE, Kind::Bool},
        {T::VT_LOG_INV_RATE, Kind::U32},    {T::VT_FOLD_ARITY_LOG, Kind::U32},
        {T::VT_EARLY_STOP_VARS, Kind::U32},
    };
    return check_table(v, pos, kFields);
  }
};

struct WireColumn {
  static bool verify(FlatBufferVerifier& v, uint64_t pos) {
    using T = fb::WireColumn;
    // The data is taken as raw bytes: its length is not compared with the column type or with the
    // trace's row count.
    static constexpr Field kFields[] = {
        {T::VT_COL_TYPE, Kind::U8},
        {T::VT_DATA, Kind::U8Vec},
    };
    return check_table(v, pos, kFields);
  }
};

struct WireTrace {
  static bool verify(FlatBufferVerifier& v, uint64_t pos) {
    using T = fb::WireTrace;
    static constexpr Field kFields[] = {
        {T::VT_COLUMNS, Kind::TableVec, &WireColumn::verify},
        {T::VT_NUM_ROWS, Kind::U64},
    };
    return check_table(v, pos, kFields);
  }
};

// Entry point of the walk. The version is checked only as four bytes in place, so a bundle of
// another version can pass and its number must still be compared after decoding starts.
struct Bundle {
  static bool verify(FlatBufferVerifier& v, uint64_t pos) {
    using T = fb::Bundle;
    static constexpr Field kFields[] = {
        {T::VT_VERSION, Kind::U32},
        {T::VT_NAME, Kind::String},
        {T::VT_NUM_COLUMNS, Kind::U32},
        {T::VT_NUM_PUBLIC_INPUTS, Kind::U32},
        {T::VT_COLUMN_LAYOUT, Kind::U8Vec},
        {T::VT_VIRTUAL_COLUMN_LAYOUT, Kind::U8Vec},
        {T::VT_VIRTUAL_EXPANDER, Kind::Table, &WireVirtualExpander::verify},
        {T::VT_CONSTRAINT_AST, Kind::Table, &WireConstraintAst::verify},
        {T::VT_BOUNDARY_CONSTRAINTS, Kind::TableVec, &WireBoundaryConstraint::verify},
        {T::VT_FIXED_COLUMNS, Kind::TableVec, &WireFixedColumn::verify},
        {T::VT_PERMUTATION_CHECKS, Kind::TableVec, &WirePermutationCheck::verify},
        {T::VT_CHIPLET_DEFS, Kind::TableVec, &WireChipletDef::verify},
        {T::VT_INLINE_CHIPLETS, Kind::TableVec, &WireChipletDef::verify},
        {T::VT_INLINE_CHIPLET_KERNELS, Kind::TableVec, &WireInlineChipletKernel::verify},
        {T::VT_NUM_ROWS, Kind::U64},
        {T::VT_PUBLIC_INPUTS, Kind::ElementVec},
        // verify_main_trace and verify_chiplet_traces.
        {T::VT_MAIN_TRACE, Kind::Table, &WireTrace::verify},
        {T::VT_CHIPLET_TRACES, Kind::TableVec, &WireTrace::verify},
        {T::VT_CONFIG, Kind::Table, &WireConfig::verify},
    };
    return check_table(v, pos, kFields);
  }
};

}  // namespace

Result<const fb::Bundle*> verify_bundle(std::span<const uint8_t> bytes) {
  // The limits grow with the input: a 1 MiB buffer may have 16 MiB visited, so 32 references to
  // one shared 512 KiB column already exceed it once the headers are added. Buffers up to 64 KiB
  // get the 1 MiB minimum.
  FlatBufferVerifier v(bytes, verifier_options(bytes.size()));
  uint64_t root = 0;
  // The order matters: root sets the position that the walk starts from, and the short circuit
  // skips the walk if that fails.
  if (!v.root(root) || !Bundle::verify(v, root)) return ProverError::protocol("wire", "invalid FlatBuffer");
  // GetRoot performs no checks and relies on the walk above. Alignment was tested relative to the
  // start of the buffer, so typed reads through this pointer are aligned only if the buffer itself
  // starts on an 8-byte boundary.
  return flatbuffers::GetRoot<fb::Bundle>(bytes.data());
}

}  // namespace morvat::wire
