#pragma once

// The chiplet fingerprint: a BLAKE3 digest (plain mode) of the parts of a
// table that fix its constraint system: its virtual column types, the
// structure of every constraint root, and its bus endpoints (sources,
// labels, selector, kind). Whoever compiles a bundle and whoever checks a
// proof compute the same 32 bytes; the fingerprints of the built-in chiplets
// key the ChipletCatalog.
//
// Roots are hashed by structure, node by node (a node digest covers the whole
// expression below it), with cells relative to a column base, so a circuit
// placed at a column offset inside a larger table hashes like the stand-alone
// circuit. Not covered: the name, num_columns, the physical layout, boundary
// constraints, fixed columns, the expander's entries, inline chiplets and
// hints, root labels, and of each endpoint its bus_id, recv_selector and
// clock waiver.

#include <cstdint>
#include <optional>

#include "platform/blake3_hasher.h"
#include "program/chiplet_def.h"
#include "program/constraint_ast.h"
#include "program/program.h"

namespace morvat {

// Over the effective virtual layout of the definition.
Digest chiplet_fingerprint(const ChipletDef& def);
// The main table's form, over the program's virtual_column_layout.
Digest chiplet_fingerprint(const Program& program);

// BLAKE3 of `count` as u64 and the node digests, with cells relative to
// column_base, of roots first .. first + count - 1. None when the range leaves
// the roots (or overflows) or a cell of those roots lies below column_base.
std::optional<Digest> root_range_digest(const ConstraintAst& ast, uint64_t first, uint64_t count,
                                        uint64_t column_base);

}  // namespace morvat
