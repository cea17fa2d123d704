#pragma once

// A table's constraints: an arena of expression nodes whose children precede
// them, and one root per constraint polynomial that must vanish on every row.
// Constants and scalars are B256 values held as the bundle gives them, in
// tower form; they reach arithmetic form only when the constraints are lowered
// or evaluated.
//
// The utilities below (degree, reachability, mask) assume a checked arena:
// `ConstraintAst::check_arena` (run by `TableShape::compute`) comes first, and
// an index it would have refused is an internal fault here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "field/binary_field.h"
#include "platform/prover_error.h"
#include "platform/result.h"
#include "platform/tagged_variant.h"

namespace morvat {

// A (virtual column, next-row) cell address: the key of the arena's cell map
// and of the lowering's leaf cache.
struct CellKey {
  uint64_t column = 0;
  bool next_row = false;
  friend bool operator==(const CellKey&, const CellKey&) = default;
};

struct CellKeyHash {
  size_t operator()(const CellKey& k) const noexcept {
    // Fibonacci hashing of the column with the flag in the low bit: cheap and
    // spreads consecutive columns over the buckets.
    const uint64_t x = (k.column << 1) | (k.next_row ? 1u : 0u);
    return static_cast<size_t>((x * 0x9e3779b97f4a7c15ull) ^ (x >> 29));
  }
};

struct AstNodeCases {
  struct Cell {
    uint64_t column = 0;  // virtual column
    bool next_row = false;
    friend bool operator==(const Cell&, const Cell&) = default;
  };
  struct Const {
    B256 value;  // tower form
    friend bool operator==(const Const&, const Const&) = default;
  };
  struct Add {
    uint32_t a = 0;
    uint32_t b = 0;
    friend bool operator==(const Add&, const Add&) = default;
  };
  struct Mul {
    uint32_t a = 0;
    uint32_t b = 0;
    friend bool operator==(const Mul&, const Mul&) = default;
  };
  struct Scale {
    uint32_t child = 0;
    B256 scalar;  // tower form
    friend bool operator==(const Scale&, const Scale&) = default;
  };
  struct Sum {
    std::vector<uint32_t> children;
    friend bool operator==(const Sum&, const Sum&) = default;
  };

  // The wire tags; the variant's index is the tag.
  enum class Tag : uint32_t { Cell = 0, Const = 1, Add = 2, Mul = 3, Scale = 4, Sum = 5 };
};

struct AstNode : AstNodeCases,
                 TaggedVariant<AstNodeCases::Tag, AstNodeCases::Cell, AstNodeCases::Const, AstNodeCases::Add,
                               AstNodeCases::Mul, AstNodeCases::Scale, AstNodeCases::Sum> {
  using TaggedVariant::TaggedVariant;

  static AstNode cell(uint64_t column, bool next_row) { return {Cell{column, next_row}}; }
  static AstNode constant(const B256& tower_value) { return {Const{tower_value}}; }
  static AstNode add(uint32_t a, uint32_t b) { return {Add{a, b}}; }
  static AstNode mul(uint32_t a, uint32_t b) { return {Mul{a, b}}; }
  static AstNode scale(uint32_t child, const B256& tower_scalar) { return {Scale{child, tower_scalar}}; }
  static AstNode sum(std::vector<uint32_t> children) { return {Sum{std::move(children)}}; }

  Tag tag() const { return kind(); }

  // Calls f(child index) for each child in order (Add, Mul: a then b; Scale:
  // its child; Sum: every child; Cell, Const: none).
  template <class F>
  void for_each_child(F&& f) const {
    switch (tag()) {
      case Tag::Add: {
        const auto& n = get<Add>();
        f(n.a);
        f(n.b);
        break;
      }
      case Tag::Mul: {
        const auto& n = get<Mul>();
        f(n.a);
        f(n.b);
        break;
      }
      case Tag::Scale:
        f(get<Scale>().child);
        break;
      case Tag::Sum:
        for (uint32_t c : get<Sum>().children) f(c);
        break;
      case Tag::Cell:
      case Tag::Const:
        break;
    }
  }

};

struct ConstraintAst {
  std::vector<AstNode> nodes;
  // Lets a builder reuse one Cell node per (column, next_row); decoded
  // programs may leave it empty.
  std::unordered_map<CellKey, uint32_t, CellKeyHash> cell_map;
  std::vector<uint32_t> roots;  // one per constraint
  // In root order; a decoded arena carries the bundle's labels, whose number
  // need not match the root count.
  std::vector<std::optional<std::string>> labels;

  // Appends a node and returns its index. An arena of 2^32 nodes is an
  // internal fault (indices are u32).
  uint32_t push(AstNode node);
  // The Cell node of (column, next_row) through the cell map, appended on
  // first use.
  uint32_t intern_cell(uint64_t column, bool next_row);
  void add_root(uint32_t node, std::optional<std::string> label = std::nullopt);

  // Children precede their node, then roots lie inside the arena; the first
  // failure in that order: Protocol ("constraint_ast", "child does not
  // precede its node") or ("constraint_ast", "root outside the arena").
  Status check_arena() const;

  // Largest degree among the roots (Cell 1, Const 0, Add/Sum the largest of
  // their children, Mul the sum, Scale its child's); 0 without roots. Sums
  // saturate at 2^64 - 1.
  uint64_t degree() const;

  friend bool operator==(const ConstraintAst&, const ConstraintAst&) = default;
};

// One byte per node, 1 for the nodes reachable from the roots.
std::vector<uint8_t> ast_used_node_mask(const ConstraintAst& ast);

// The number of reachable Mul nodes.
uint64_t count_mul_nodes(const ConstraintAst& ast);

// True when bytes 1 to 31 of the tower-form value are zero: the value lies in
// the B8 subfield.
bool fits_in_byte(const B256& tower_value);

// One byte per virtual column of `width`: 1 for the columns some Cell reads
// at the next row. A Cell at or beyond `width` fails with Protocol ("air",
// "AST cell outside the virtual columns").
Result<std::vector<uint8_t>> mark_ast_cells(std::span<const AstNode> nodes, uint64_t width);

}  // namespace morvat
