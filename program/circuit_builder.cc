/*
 * Turns a sequence of column, constraint and bus declarations into one sealed circuit. Column
 * calls advance a virtual counter and a physical layout while feeding the same declarations to an
 * expander, and expression handles append nodes to an arena that the builder keeps on the heap.
 * Sealing ends the pending column run, compares the two virtual widths, runs the static checks and
 * only then moves the collected lists out. Declarations must therefore be complete before sealing,
 * which leaves the builder spent.
 */
#include "program/circuit_builder.h"

#include <string>
#include <string_view>
#include <utility>

#include "platform/internal_fault.h"
#include "program/bus_rules.h"
#include "program/bus_tag.h"
#include "program/ordered_buses.h"

namespace morvat {

// The left operand's arena receives the node, and add then checks both operands, so mixing two
// builders faults whichever side is foreign.
Expr operator+(Expr a, Expr b) { return a.ast().add(a, b); }
Expr operator*(Expr a, Expr b) { return a.ast().mul(a, b); }
Expr Expr::scale(const B256& tower_scalar) const { return ast_->scale(*this, tower_scalar); }

std::vector<Expr> Expr::cells(AstCell& ast, uint64_t first, uint64_t end) {
  std::vector<Expr> out;
  // Returning early also keeps end - first from wrapping below zero in the reserve.
  if (end <= first) return out;
  out.reserve(static_cast<size_t>(end - first));
  for (uint64_t c = first; c < end; ++c) out.push_back(ast.cell(c));
  return out;
}

std::vector<Expr> Expr::cells(AstCell& ast, ColRange range) { return cells(ast, range.start, range.end()); }

// The flag is mutable, so const readers such as num_nodes take the borrow as well. Calling them,
// or any node-building method, from inside a with callback therefore faults.
AstCell::Borrow::Borrow(const AstCell& cell) : cell_(cell) {
  if (cell.borrowed_) internal_fault("already borrowed");
  cell.borrowed_ = true;
}

uint32_t AstCell::push(AstNode node) {
  // Held for this one append and released on return, so nested expressions such as a * b + c take
  // their borrows one after another.
  Borrow b(*this);
  return ast_.push(std::move(node));
}

// A handle is just an index plus its arena; used in another arena, the same index would silently
// name an unrelated node.
void AstCell::check_own(Expr e) const {
  if (&e.ast() != this) internal_fault("Expr of another circuit's arena");
}

Expr AstCell::cell(uint64_t column, bool next_row) {
  Borrow b(*this);
  return {*this, ast_.intern_cell(column, next_row)};
}

Expr AstCell::constant(const B256& tower_value) { return {*this, push(AstNode::constant(tower_value))}; }

Expr AstCell::add(Expr a, Expr b) {
  check_own(a);
  check_own(b);
  return {*this, push(AstNode::add(a.node(), b.node()))};
}

Expr AstCell::mul(Expr a, Expr b) {
  check_own(a);
  check_own(b);
  return {*this, push(AstNode::mul(a.node(), b.node()))};
}

Expr AstCell::scale(Expr child, const B256& tower_scalar) {
  check_own(child);
  return {*this, push(AstNode::scale(child.node(), tower_scalar))};
}

Expr AstCell::sum(std::span<const Expr> children) {
  std::vector<uint32_t> nodes;
  nodes.reserve(children.size());
  for (Expr c : children) {
    check_own(c);
    nodes.push_back(c.node());
  }
  // The node keeps the children in the order given, and an empty span still appends a Sum node.
  return {*this, push(AstNode::sum(std::move(nodes)))};
}

void AstCell::push_root(Expr root, std::optional<std::string> label) {
  check_own(root);
  Borrow b(*this);
  ast_.add_root(root.node(), std::move(label));
}

uint64_t AstCell::num_nodes() const {
  Borrow b(*this);
  return ast_.nodes.size();
}

uint64_t AstCell::num_roots() const {
  Borrow b(*this);
  return ast_.roots.size();
}

namespace {

// The constant whose only set bit is bit i of its low half.
B256 bit_weight(size_t i) {
  // Bit 3 gives c0.lo = 8 and bit 70 gives c0.hi = 64. The index must be below 128, since a larger
  // one would shift by 64 or more; the callers' length limits ensure this.
  B256 w;
  if (i < 64)
    w.c0.lo = uint64_t{1} << i;
  else
    w.c0.hi = uint64_t{1} << (i - 64);
  return w;
}

Expr packed_sum(AstCell& ast, std::span<const Expr> bits) {
  // Starting from a zero constant gives a valid handle even for no bits. Two bits append seven
  // nodes: the zero, then a constant, a product and a running sum for each bit.
  Expr acc = ast.zero();
  for (size_t i = 0; i < bits.size(); ++i) {
    // One node per statement keeps the node order fixed, whatever order the operands of an
    // expression are evaluated in.
    const Expr w = ast.constant(bit_weight(i));
    const Expr term = bits[i] * w;
    acc = acc + term;
  }
  return acc;
}

}  // namespace

void bit_packing(AstCell& ast, Expr target, std::span<const Expr> bits) {
  if (bits.size() > 64)
    internal_fault("bit_packing: bits length " + std::to_string(bits.size()) + " exceeds 64-bit limit");
  const Expr sum = packed_sum(ast, bits);
  // Addition is exclusive or, so the root vanishes exactly when target equals the sum. For bits 1,
  // 0, 1 the sum has c0.lo = 5, and target must be that same value.
  ast.push_root(target + sum);
}

Expr pack_bits(AstCell& ast, std::span<const Expr> bits) {
  if (bits.size() > 128) internal_fault("pack_bits: more than 128 bits");
  return packed_sum(ast, bits);
}

CircuitBuilder::CircuitBuilder(std::string name, uint64_t num_rows)
    : name_(std::move(name)), num_rows_(num_rows), ast_(std::make_unique<AstCell>()) {}

Result<CircuitBuilder> CircuitBuilder::create(std::string name, uint64_t num_rows) {
  // A power of two has a single set bit, which n & (n - 1) clears: 1024 gives 0 and passes, 12 &
  // 11 gives 8 and fails. Zero would pass that test too, so it is excluded separately.
  if (num_rows == 0 || (num_rows & (num_rows - 1)) != 0)
    return ProverError::protocol("circuit", "num_rows must be a power of two");
  return CircuitBuilder(std::move(name), num_rows);
}

// The base-2 logarithm, 10 for 1024 rows. The intrinsic is undefined for 0, which create has ruled
// out.
uint64_t CircuitBuilder::num_vars() const { return static_cast<uint64_t>(__builtin_ctzll(num_rows_)); }

void CircuitBuilder::flush_run() {
  // With no run pending this does nothing, so callers may flush unconditionally.
  if (!run_type_) return;
  expander_ = *run_type_ == ColumnType::Bit ? std::move(expander_).control_bits(run_count_)
                                            : std::move(expander_).pass_through(run_count_, *run_type_);
  run_type_.reset();
  run_count_ = 0;
}

ColRange CircuitBuilder::add_columns(uint64_t count, ColumnType type) {
  const ColRange range{next_virtual_, count};
  column_layout_.insert(column_layout_.end(), static_cast<size_t>(count), type);
  next_virtual_ += count;
  // Two Bit columns, then three more, then one B32 return ranges starting at 0, 2 and 5. The
  // expander gets a single entry of five control bits when the B32 call flushes the run; the B32
  // run itself stays pending.
  if (run_type_ == type) {
    run_count_ += count;
  } else {
    flush_run();
    run_type_ = type;
    run_count_ = count;
  }
  return range;
}

Packed CircuitBuilder::add_expanded(uint64_t count, ColumnType type) {
  // The pending run was declared earlier, so it must reach the expander first; otherwise the
  // expander's virtual numbering would differ from the ranges already returned.
  flush_run();
  const uint64_t bits = packed_bits(type);
  // After four plain columns, two B32 columns give virtual start 4 with 64 bits and physical start
  // 4 with count 2. The next virtual column is then 68, but the next physical one is 6.
  const Packed packed{next_virtual_, count * bits, column_layout_.size(), count, bits};
  column_layout_.insert(column_layout_.end(), static_cast<size_t>(count), type);
  expander_ = std::move(expander_).expand_bits(count, type);
  next_virtual_ += count * bits;
  return packed;
}

ColRange CircuitBuilder::alias_columns(uint64_t physical_start, uint64_t count) {
  // The aliased columns may still be in the pending run, and the expander must know them before it
  // can reuse them. The start is a physical index, and column_layout_ does not grow because
  // nothing new is stored.
  flush_run();
  const ColRange range{next_virtual_, count};
  expander_ = std::move(expander_).reuse_pass_through(physical_start, count);
  next_virtual_ += count;
  return range;
}

void CircuitBuilder::add_coef_bus(PermutationCheckSpec sends) {
  permutation_checks_.push_back({"coef", std::move(sends)});
}

void CircuitBuilder::add_inline_chiplet(ChipletDef def, uint64_t root_offset, uint64_t column_offset) {
  // The hint must be added before the chiplet, while the list size still equals the new chiplet's
  // index. The offsets are not tested here or in finish, but in into_chiplet_def.
  inline_chiplet_kernels_.push_back({inline_chiplets_.size(), root_offset, column_offset});
  inline_chiplets_.push_back(std::move(def));
}

Result<ChipletCircuit> CircuitBuilder::finish() && {
  flush_run();
  Result<VirtualExpander> finished = std::move(expander_).finish();
  if (!finished.ok()) return std::move(finished).error();
  VirtualExpander expander = std::move(finished).value();

  if (next_virtual_ != expander.num_virtual)
    return ProverError::protocol("circuit", "expander virtual width diverged from declared columns");
  const uint64_t width = next_virtual_;

  // Endpoint columns are virtual numbers, so they are checked against the expanded width, not the
  // physical column count.
  for (const PermutationCheck& e : permutation_checks_) {
    if (Status s = check_clock_waiver(e.spec); !s.ok()) return std::move(s).error();
    for (const BusSource& src : e.spec.sources)
      if (Status s = check_bus_source_columns(src, width); !s.ok()) return std::move(s).error();
  }
  if (Status s = check_bus_selectors(permutation_checks_, fixed_columns_); !s.ok()) return std::move(s).error();
  // Row bounds are tested here because the builder knows the row count; the check of a plain
  // definition covers just the column.
  for (const BoundaryConstraint& b : boundary_constraints_)
    if (b.col_idx >= width || b.row_idx >= num_rows_)
      return ProverError::protocol("circuit", "boundary constraint outside the trace");
  if (Status s = validate_fixed_columns(fixed_columns_, expander.virtual_layout, true, num_vars()); !s.ok())
    return std::move(s).error();
  for (const BoundaryConstraint& b : boundary_constraints_) {
    const auto* pi = b.target.get_if<BoundaryTarget::PublicInput>();
    // With the default slot count of 0, every public-input target fails here.
    if (pi && pi->index >= num_public_inputs_)
      return ProverError::protocol("circuit", "boundary public input slot out of range");
  }

  // Member endpoints go in first, so an index below member_endpoints has an entry in member_of and
  // later indices are the circuit's own. The pointers refer into the lists, which must not change
  // until the bus checks are done.
  std::vector<const PermutationCheck*> all;
  std::vector<size_t> member_of;  // per member endpoint: its member index
  for (size_t m = 0; m < member_defs_.size(); ++m)
    for (const PermutationCheck& e : member_defs_[m].permutation_checks) {
      all.push_back(&e);
      member_of.push_back(m);
    }
  const size_t member_endpoints = all.size();
  for (const PermutationCheck& e : permutation_checks_) all.push_back(&e);

  for (const BusNamespace& ns : namespaces_) {
    const std::string prefix = ns.name + "::";
    for (size_t i = 0; i < all.size(); ++i) {
      // The length test comes first because member_of has no entry for the circuit's own
      // endpoints. For a namespace "ring" over members 1 to 2, a bus "ring::x" in member 0 or in
      // the circuit itself is refused, while "ring2::x" does not match the prefix.
      const bool inside = i < member_endpoints && member_of[i] >= ns.first_member && member_of[i] < ns.end_member;
      if (!inside && std::string_view(all[i]->bus_id).starts_with(prefix))
        return ProverError::protocol("circuit", "bus outside a namespace carries its prefix");
    }
  }
  if (Status s = check_bus_ids(all); !s.ok()) return std::move(s).error();
  if (Status s = check_bus_tags(all); !s.ok()) return std::move(s).error();

  std::vector<OrderedBusTable> tables;
  tables.reserve(1 + member_defs_.size());
  // The circuit's table goes first, and it is the one whose height is known here.
  tables.push_back({TableHeight::main(num_vars()), permutation_checks_, fixed_columns_});
  for (const ChipletDef& m : member_defs_)
    tables.push_back({TableHeight::unknown(), m.permutation_checks, m.fixed_columns});
  if (Status s = check_ordered_bus_balance(tables); !s.ok()) return std::move(s).error();

  // Moving starts only after the last check, since the checks above read these same lists.
  ChipletCircuit circuit;
  ChipletDef& d = circuit.definition;
  d.name = std::move(name_);
  d.num_columns = width;
  d.constraint_ast = std::move(ast_->ast_);
  d.column_layout = std::move(column_layout_);
  // Copied, not moved, because the expander may be stored whole below and needs its own layout.
  // When it is dropped, this copy is what effective_virtual_layout returns.
  d.virtual_column_layout = expander.virtual_layout;
  d.boundary_constraints = std::move(boundary_constraints_);
  d.fixed_columns = std::move(fixed_columns_);
  d.permutation_checks = std::move(permutation_checks_);
  // Every virtual column is a physical one exactly when the widths agree:
  // each fresh entry gives at least one virtual column per physical column.
  if (width != expander.num_physical) d.virtual_expander = std::move(expander);
  circuit.inline_chiplets = std::move(inline_chiplets_);
  circuit.inline_chiplet_kernels = std::move(inline_chiplet_kernels_);
  circuit.member_defs = std::move(member_defs_);
  circuit.num_public_inputs = num_public_inputs_;
  return circuit;
}

}  // namespace morvat
