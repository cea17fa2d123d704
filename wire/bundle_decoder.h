#pragma once

// Decoding of a verified bundle into the program model: the Program with its
// chiplet definitions, the Instance, the ProofConfig and owned copies of the
// bundle's traces. Every table has its own decoder; each refuses missing
// required fields and out-of-range codes, and the first error ends the whole
// decode. Errors are Protocol errors of component "wire" unless a model check
// raises its own (the arena rules, the clock rules, the chiplet-definition
// checks, the expander builder, ColumnTrace) or the code rate is refused (a
// ParamError).
//
// Wire codes are mapped explicitly where the model's order differs: AST tags
// 4 and 5 are the model's Sum and Scale, source kinds 3 and 4 the model's
// RowIndexByte and Constant.

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <span>
#include <vector>

#include "commit/proof_config.h"
#include "platform/result.h"
#include "program/boundary_constraint.h"
#include "program/chiplet_def.h"
#include "program/column_trace.h"
#include "program/column_type.h"
#include "program/constraint_ast.h"
#include "program/fixed_column.h"
#include "program/inline_kernel_hint.h"
#include "program/instance.h"
#include "program/permutation_check.h"
#include "program/program.h"
#include "program/virtual_expander.h"
#include "wire/bundle_generated.h"
#include "wire/label_table.h"

namespace morvat::wire {

inline constexpr uint32_t kBundleVersion = 9;
inline constexpr uint64_t kMaxClockWaiverBytes = 1024;

struct DecodedBundle {
  Program program;
  Instance instance;
  ProofConfig config;
  // Owned, validated copies; the proof is made over the caller's witnesses.
  ColumnTrace main_trace;
  std::vector<ColumnTrace> chiplet_traces;
};

// Verifies the bytes (Protocol ("wire", "invalid FlatBuffer") on any failure)
// and decodes them. The bytes are only read; a buffer whose start is not
// 8-byte aligned is decoded from an aligned copy, which is wiped afterwards.
Result<DecodedBundle> decode_bundle(std::span<const uint8_t> bytes);

// Decodes a verified root, in the order of its fields' rules.
Result<DecodedBundle> decode_bundle(const fb::Bundle& root);

template <class T>
using WireVector = flatbuffers::Vector<flatbuffers::Offset<T>>;
using WireFieldVector = flatbuffers::Vector<const fb::WireField*>;

// Absent reads as empty.
Result<std::vector<ColumnType>> decode_column_layout(const flatbuffers::Vector<uint8_t>* codes);
Result<ConstraintAst> decode_constraint_ast(const fb::WireConstraintAst& ast, LabelTable& labels);
Result<std::vector<BoundaryConstraint>> decode_boundary_constraints(const WireVector<fb::WireBoundaryConstraint>* list);
Result<PermutationCheck> decode_permutation_checks(const fb::WirePermutationCheck& check, LabelTable& labels);
Result<VirtualExpander> decode_virtual_expander(const fb::WireVirtualExpander& expander);
Result<std::vector<ChipletDef>> decode_chiplet_def(const WireVector<fb::WireChipletDef>* defs, LabelTable& labels);
std::vector<InlineKernelHint> decode_inline_chiplet_kernels(const WireVector<fb::WireInlineChipletKernel>* list);
// Absent fails: "fixed column missing field values".
Result<std::vector<B256>> decode_field_values(const WireFieldVector* values);
Result<std::vector<FixedColumn>> decode_fixed_columns(const WireVector<fb::WireFixedColumn>* list);
Result<ColumnTrace> decode_trace(const fb::WireTrace& trace);
Result<ProofConfig> decode_config(const fb::WireConfig& config);

}  // namespace morvat::wire
