#pragma once

// The declaration tool of the built-in chiplet circuits. A chiplet
// construction
//
//   1. creates a builder with a name and a power-of-two row count;
//   2. declares its columns in order: plain columns (`add_columns`), packed
//      columns seen bit by bit (`add_expanded`, `add_expanded_b32`), and
//      further views of columns already declared (`alias_columns`); each call
//      returns the virtual columns it created, numbered in declaration order;
//   3. builds constraint expressions as `Expr` handles into the builder's
//      arena (`ast()`, directly or through the limb gadgets) and pushes roots;
//   4. appends its bus endpoints, fixed columns, boundary constraints, inline
//      chiplets and member tables to the builder's lists;
//   5. calls `finish`, which runs every static check and seals a
//      ChipletCircuit, and `ChipletCircuit::into_chiplet_def` for the
//      ChipletDef.
//
//   Result<CircuitBuilder> made = CircuitBuilder::create("Toy", 1024);
//   if (!made.ok()) return made.error();
//   CircuitBuilder b = std::move(made).value();
//   const ColRange x = b.add_columns(2, ColumnType::Bit);
//   const Packed w = b.add_expanded_b32(1);
//   AstCell& ast = b.ast();
//   ast.push_root(ast.cell(x.at(0)) * ast.cell(x.at(1)), "and");
//   bit_packing(ast, ast.cell(w.bits(0).at(3)), Expr::cells(ast, x));
//   Result<ChipletCircuit> circuit = std::move(b).finish();
//
// Virtual column numbers: plain columns appear once, an expanded column as
// its bits_per_column Bit columns (bit 0 first), an alias again at its new
// position. Consecutive add_columns calls of one type merge into one expander
// entry; every other declaration ends the pending run first.
//
// Errors: builder steps never fail on their own; the expander records the
// first error (for example an alias outside the declared columns) and
// `finish` returns it, before its own checks. Misuse that only a programming
// error can cause (ColRange::at or Packed::bits out of range, more than 64
// bits to bit_packing, Exprs of two builders mixed, a nested borrow of the
// arena) is an internal fault.
//
// Node order: every Expr operation appends its node when it is called. C++
// does not fix the order in which the two operands of one expression are
// evaluated, so `ast.cell(i) * ast.one()` may append its two leaves in either
// order. Nothing observable depends on it (fingerprints hash structure, cells
// are interned), but a construction that wants fixed node indices writes one
// node per statement.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "field/binary_field.h"
#include "field/lane_packing.h"
#include "platform/result.h"
#include "program/boundary_constraint.h"
#include "program/chiplet_circuit.h"
#include "program/chiplet_def.h"
#include "program/column_type.h"
#include "program/constraint_ast.h"
#include "program/fixed_column.h"
#include "program/inline_kernel_hint.h"
#include "program/permutation_check.h"
#include "program/virtual_expander.h"

namespace morvat {

class AstCell;

// ColRange (a range of virtual columns) and Packed (a group of expanded
// columns: `count` packed physical columns from `first_column`, seen as
// `bit_count` = count x bits_per_column virtual Bit columns from `bit_start`,
// with Packed::bits(i) the bits of its column i) come from field/lane_packing.h.

// A handle on one node of a builder's arena; 16 bytes, copied freely, valid
// as long as the builder (and, after finish, nothing: the arena moves into
// the circuit).
class Expr {
 public:
  Expr(AstCell& ast, uint32_t node) : ast_(&ast), node_(node) {}

  uint32_t node() const { return node_; }
  AstCell& ast() const { return *ast_; }

  // Add(a, b) and Mul(a, b): a binary field's sum (for bits, exclusive or)
  // and product (for bits, and).
  friend Expr operator+(Expr a, Expr b);
  friend Expr operator*(Expr a, Expr b);
  // Scale(this, scalar), the scalar in tower form.
  Expr scale(const B256& tower_scalar) const;

  // The interned current-row cells of columns [first, end), in order (empty
  // when end <= first).
  static std::vector<Expr> cells(AstCell& ast, uint64_t first, uint64_t end);
  static std::vector<Expr> cells(AstCell& ast, ColRange range);

  friend bool operator==(const Expr& a, const Expr& b) { return a.ast_ == b.ast_ && a.node_ == b.node_; }

 private:
  AstCell* ast_;
  uint32_t node_;
};

// The builder's constraint arena behind an exclusive-borrow cell: every node
// is appended under a short borrow, and a borrow taken while another is live
// is an internal fault ("already borrowed").
class AstCell {
 public:
  AstCell() = default;
  AstCell(const AstCell&) = delete;
  AstCell& operator=(const AstCell&) = delete;

  // The one Cell node of (column, next_row), appended on first use.
  Expr cell(uint64_t column, bool next_row = false);
  // Fresh Const nodes (never shared), values in tower form.
  Expr constant(const B256& tower_value);
  Expr one() { return constant(B256::one()); }
  Expr zero() { return constant(B256::zero()); }
  Expr add(Expr a, Expr b);
  Expr mul(Expr a, Expr b);
  Expr scale(Expr child, const B256& tower_scalar);
  Expr sum(std::span<const Expr> children);

  // A constraint: the node must vanish on every row.
  void push_root(Expr root, std::optional<std::string> label = std::nullopt);

  uint64_t num_nodes() const;
  uint64_t num_roots() const;

  // f(ConstraintAst&) under one exclusive borrow, for reading the arena or
  // for edits the methods above do not offer; f must not use the cell.
  template <class F>
  decltype(auto) with(F&& f) {
    Borrow b(*this);
    return f(ast_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    Borrow b(*this);
    return f(static_cast<const ConstraintAst&>(ast_));
  }

 private:
  friend class CircuitBuilder;

  class Borrow {
   public:
    explicit Borrow(const AstCell& cell);
    ~Borrow() { cell_.borrowed_ = false; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

   private:
    const AstCell& cell_;
  };

  uint32_t push(AstNode node);
  void check_own(Expr e) const;

  ConstraintAst ast_;
  mutable bool borrowed_ = false;
};

// Adds the root target + sum_i bits_i w_i, w_i the constant whose only set bit
// is bit i (the i-th tower basis element): the target's tower coordinates are
// the bits. Appends Const(0), then per bit Const(w_i), Mul(bit, w_i) and the
// running Add, then Add(target, sum). More than 64 bits is an internal fault.
void bit_packing(AstCell& ast, Expr target, std::span<const Expr> bits);

// The packed value sum_i bits_i w_i as bit_packing forms it, without a root;
// up to 128 bits (an internal fault above). No bits give the Const(0) node.
Expr pack_bits(AstCell& ast, std::span<const Expr> bits);

// Member tables whose bus ids begin with "<name>::" must lie in
// [first_member, end_member).
struct BusNamespace {
  std::string name;
  uint64_t first_member = 0;
  uint64_t end_member = 0;
};

class CircuitBuilder {
 public:
  // num_rows must be a power of two (0 is not): else ("circuit", "num_rows
  // must be a power of two").
  static Result<CircuitBuilder> create(std::string name, uint64_t num_rows);

  CircuitBuilder(CircuitBuilder&&) = default;
  CircuitBuilder& operator=(CircuitBuilder&&) = default;

  // count physical columns of one type, seen as count virtual columns of
  // that type. Consecutive calls of one type share one expander entry
  // (ControlBits for Bit, else PassThrough).
  ColRange add_columns(uint64_t count, ColumnType type);
  // count physical columns of a packed type (B8 .. B64), each seen as its
  // bits: returns (virtual start, count x bits, physical start, count, bits).
  // Another type records the expander's error, which finish returns.
  Packed add_expanded(uint64_t count, ColumnType type);
  Packed add_expanded_b32(uint64_t count) { return add_expanded(count, ColumnType::B32); }
  // count further virtual columns that read the declared physical columns
  // [physical_start, physical_start + count) again, whole, with their own
  // types; the range must lie in one earlier fresh declaration.
  ColRange alias_columns(uint64_t physical_start, uint64_t count);
  // Appends the endpoint {"coef", spec}, the polynomial-ring chiplets'
  // coefficient bus.
  void add_coef_bus(PermutationCheckSpec sends);
  // Appends an inline chiplet and its hint (chiplet_idx = its index).
  void add_inline_chiplet(ChipletDef def, uint64_t root_offset, uint64_t column_offset);

  AstCell& ast() { return *ast_; }
  Expr cell(uint64_t column, bool next_row = false) { return ast_->cell(column, next_row); }

  // The lists a construction appends to; finish checks them all.
  std::vector<FixedColumn>& fixed_columns() { return fixed_columns_; }
  std::vector<BoundaryConstraint>& boundary_constraints() { return boundary_constraints_; }
  std::vector<PermutationCheck>& permutation_checks() { return permutation_checks_; }
  std::vector<ChipletDef>& inline_chiplets() { return inline_chiplets_; }
  std::vector<InlineKernelHint>& inline_chiplet_kernels() { return inline_chiplet_kernels_; }
  // Definitions of other tables whose buses are checked with this circuit's.
  std::vector<ChipletDef>& member_defs() { return member_defs_; }
  std::vector<BusNamespace>& namespaces() { return namespaces_; }
  // Public input slots that boundary constraints may name.
  void set_num_public_inputs(uint64_t n) { num_public_inputs_ = n; }

  const std::string& name() const { return name_; }
  uint64_t num_rows() const { return num_rows_; }
  uint64_t num_vars() const;
  // Virtual and physical columns declared so far.
  uint64_t num_virtual_columns() const { return next_virtual_; }
  uint64_t num_physical_columns() const { return column_layout_.size(); }
  std::span<const ColumnType> column_layout() const { return column_layout_; }

  // Seals the circuit, first failure returned, the builder consumed:
  //  1. ends the pending run; the expander's recorded error;
  //  2. the declared virtual width W against the expander's ("circuit",
  //     "expander virtual width diverged from declared columns");
  //  3. per endpoint check_clock_waiver, then check_bus_source_columns of each
  //     source against W;
  //  4. check_bus_selectors;
  //  5. boundary constraints inside W columns and num_rows rows ("circuit",
  //     "boundary constraint outside the trace");
  //  6. validate_fixed_columns on the virtual layout with the height;
  //  7. public-input boundary targets below the slot count ("circuit",
  //     "boundary public input slot out of range");
  //  8. no bus id outside a namespace's member range (nor of the circuit's
  //     own endpoints) begins with its "<name>::" ("circuit", "bus outside a
  //     namespace carries its prefix");
  //  9. check_bus_ids, then check_bus_tags, over the member tables' endpoints
  //     and then the circuit's;
  // 10. check_ordered_bus_balance over the circuit (its height) and the
  //     member tables (unknown heights).
  // The circuit keeps the expander only when some virtual column is not a
  // physical one.
  Result<ChipletCircuit> finish() &&;

 private:
  CircuitBuilder(std::string name, uint64_t num_rows);
  void flush_run();

  VirtualExpander expander_;
  std::string name_;
  std::vector<ColumnType> column_layout_;
  std::vector<FixedColumn> fixed_columns_;
  std::vector<BoundaryConstraint> boundary_constraints_;
  std::vector<PermutationCheck> permutation_checks_;
  std::vector<ChipletDef> inline_chiplets_;
  std::vector<InlineKernelHint> inline_chiplet_kernels_;
  std::vector<ChipletDef> member_defs_;
  std::vector<BusNamespace> namespaces_;
  std::optional<ColumnType> run_type_;
  uint64_t run_count_ = 0;
  uint64_t num_rows_ = 0;
  // On the heap so that Exprs stay valid when the builder moves.
  std::unique_ptr<AstCell> ast_;
  uint64_t next_virtual_ = 0;
  uint64_t num_public_inputs_ = 0;
};

}  // namespace morvat
