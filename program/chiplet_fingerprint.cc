/*
 * Hashes a table's constraint system into one digest, feeding a single hasher in a fixed order:
 * label, column types, constraint roots, then bus endpoints. Roots go in as digests of whole
 * expressions, computed bottom-up over the arena so that a shared node is hashed once. List
 * lengths and kind tags are written before the data they describe, which keeps neighbouring fields
 * apart. Any change to the order, the widths or the tag values changes every fingerprint. The
 * root-range form uses the same node digests for a slice of the roots, without label, types or
 * endpoints.
 */
#include "program/chiplet_fingerprint.h"

#include <span>
#include <string_view>
#include <vector>

#include "platform/internal_fault.h"

namespace morvat {

namespace {

// Least significant byte first, built by shifts so the result does not depend on the host's byte
// order: 0x0102 is hashed as 02 01 and six zero bytes.
void put_u64(Blake3Hasher& h, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  h.update(b, 8);
}

void put_u8(Blake3Hasher& h, uint8_t v) { h.update(&v, 1); }

// A B256's tower bytes without their trailing zeros, but never fewer than 16.
void put_trimmed(Blake3Hasher& h, const B256& v) {
  // If the last nonzero byte is at index 20, 21 bytes are hashed; a zero value gives 16. The
  // length is not written, but the rest of a Const or Scale node's input has a fixed size, so the
  // total length still shows how many bytes were kept.
  const std::array<uint8_t, 32> b = v.bytes();
  size_t n = 32;
  while (n > 16 && b[n - 1] == 0) --n;
  h.update(b.data(), n);
}

// Node digests of the nodes below some roots, each node hashed once.
class NodeDigests {
 public:
  // Works in two passes over the arena: backwards to mark what the roots reach, then forwards to
  // hash it. Unmarked nodes get no digest, so constraints outside the chosen roots cannot affect
  // the result.
  NodeDigests(const ConstraintAst& ast, std::span<const uint32_t> roots, uint64_t column_base)
      : nodes_(ast.nodes), digest_(ast.nodes.size()), has_(ast.nodes.size(), 0) {
    std::vector<uint8_t> wanted(nodes_.size(), 0);
    for (uint32_t r : roots) {
      check_index(r, wanted.size());
      wanted[r] = 1;
    }
    // Going from high to low index visits a node before its children, so one pass marks everything
    // reachable. This relies on each child having a smaller index than its parent, hence the fault
    // below.
    for (size_t i = nodes_.size(); i-- > 0;) {
      if (!wanted[i]) continue;
      nodes_[i].for_each_child([&](uint32_t c) {
        if (c >= i) internal_fault("chiplet fingerprint: a child does not precede its node");
        wanted[c] = 1;
      });
    }
    // Children precede their node, so one forward pass sees them first.
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (wanted[i]) hash_node(i, column_base);
  }

  const Digest* get(uint32_t node) const { return has_[node] ? &digest_[node] : nullptr; }

 private:
  void hash_node(size_t i, uint64_t base) {
    const AstNode& n = nodes_[i];
    Blake3Hasher h;
    bool ok = true;
    auto child = [&](uint32_t c) {
      // A child without a digest makes its parent end without one too, so a cell below the base is
      // felt all the way up to the root.
      if (!has_[c]) {
        ok = false;
        return;
      }
      h.update(digest_[c].data(), digest_[c].size());
    };
    if (const auto* c = n.get_if<AstNode::Cell>()) {
      if (c->column < base) return;  // no digest, nor for any node above
      put_u8(h, 0x00);
      // With base 64, the cell of column 70 is hashed as 6, just like column 6 of a stand-alone
      // circuit with base 0.
      const uint32_t rel = static_cast<uint32_t>(c->column - base);
      uint8_t b[4];
      for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(rel >> (8 * k));
      h.update(b, 4);
      put_u8(h, c->next_row ? 1 : 0);
    } else if (const auto* k = n.get_if<AstNode::Const>()) {
      put_u8(h, 0x01);
      put_trimmed(h, k->value);
    } else if (const auto* a = n.get_if<AstNode::Add>()) {
      put_u8(h, 0x02);
      child(a->a);
      child(a->b);
    } else if (const auto* m = n.get_if<AstNode::Mul>()) {
      put_u8(h, 0x03);
      child(m->a);
      child(m->b);
    } else if (const auto* s = n.get_if<AstNode::Scale>()) {
      put_u8(h, 0x04);
      put_trimmed(h, s->scalar);
      child(s->child);
    } else if (const auto* sum = n.get_if<AstNode::Sum>()) {
      put_u8(h, 0x05);
      // The count goes first because a Sum, unlike Add and Mul, has a variable number of children.
      // Their order matters to the digest.
      put_u64(h, sum->children.size());
      for (uint32_t c : sum->children) child(c);
    }
    if (!ok) return;
    digest_[i] = h.finalize();
    has_[i] = 1;
  }

  const std::vector<AstNode>& nodes_;
  std::vector<Digest> digest_;
  std::vector<uint8_t> has_;
};

// u64 count and the digests of the roots; false when one has none.
bool put_roots(Blake3Hasher& h, const ConstraintAst& ast, std::span<const uint32_t> roots, uint64_t column_base) {
  const NodeDigests digests(ast, roots, column_base);
  put_u64(h, roots.size());
  for (uint32_t r : roots) {
    const Digest* d = digests.get(r);
    if (d == nullptr) return false;
    h.update(d->data(), d->size());
  }
  return true;
}

void put_source(Blake3Hasher& h, const BusSource& s) {
  const SourceKind& k = s.kind;
  // The tag comes first and decides which of the branches below adds a payload; a kind that none
  // of them matches contributes its tag and label alone.
  put_u8(h, static_cast<uint8_t>(k.tag()));
  if (const auto* v = k.get_if<SourceKind::Column>()) put_u64(h, v->column);
  if (const auto* v = k.get_if<SourceKind::Columns>()) {
    put_u64(h, v->columns.size());
    for (uint64_t c : v->columns) put_u64(h, c);
  }
  if (const auto* v = k.get_if<SourceKind::RowIndexLeBytes>()) put_u64(h, v->bytes);
  if (const auto* v = k.get_if<SourceKind::Constant>()) {
    // The 128-bit value goes in as two u64 words, low half first.
    put_u64(h, static_cast<uint64_t>(v->value));
    put_u64(h, static_cast<uint64_t>(v->value >> 64));
  }
  if (const auto* v = k.get_if<SourceKind::RowIndexByte>()) put_u64(h, v->byte);
  if (const auto* v = k.get_if<SourceKind::PhaseColumn>()) put_u64(h, v->column);
  if (const auto* v = k.get_if<SourceKind::EmitRank>()) put_u8(h, static_cast<uint8_t>(v->side));
  put_u64(h, s.challenge_label.size());
  h.update(s.challenge_label.data(), s.challenge_label.size());
}

Digest fingerprint(std::span<const ColumnType> layout, const ConstraintAst& ast,
                   std::span<const PermutationCheck> endpoints) {
  // The label's 29 bytes and its terminating zero.
  static constexpr std::string_view kLabel{"morvat.chiplet.fingerprint.v2\0", 30};
  Blake3Hasher h;
  h.update(kLabel.data(), kLabel.size());
  put_u64(h, layout.size());
  for (ColumnType t : layout) put_u8(h, column_type_code(t));
  // With column base 0 every cell has a digest.
  if (!put_roots(h, ast, ast.roots, 0)) internal_fault("kf01");
  put_u64(h, endpoints.size());
  for (const PermutationCheck& e : endpoints) {
    put_u64(h, e.spec.sources.size());
    for (const BusSource& s : e.spec.sources) put_source(h, s);
    // The presence byte separates a missing selector from a selector on column 0.
    if (e.spec.selector) {
      put_u8(h, 0x01);
      put_u64(h, *e.spec.selector);
    } else {
      put_u8(h, 0x00);
    }
    put_u8(h, static_cast<uint8_t>(e.spec.kind));
  }
  return h.finalize();
}

}  // namespace

Digest chiplet_fingerprint(const ChipletDef& def) {
  return fingerprint(def.effective_virtual_layout(), def.constraint_ast, def.permutation_checks);
}

Digest chiplet_fingerprint(const Program& program) {
  return fingerprint(program.virtual_column_layout, program.constraint_ast, program.permutation_checks);
}

std::optional<Digest> root_range_digest(const ConstraintAst& ast, uint64_t first, uint64_t count,
                                        uint64_t column_base) {
  uint64_t end = 0;
  // With 10 roots, first 8 and count 3 end at 11 and give no digest. A count of 0 within range is
  // accepted and hashes just the count.
  if (__builtin_add_overflow(first, count, &end) || end > ast.roots.size()) return std::nullopt;
  const std::span<const uint32_t> roots(ast.roots.data() + first, static_cast<size_t>(count));
  Blake3Hasher h;
  if (!put_roots(h, ast, roots, column_base)) return std::nullopt;
  return h.finalize();
}

}  // namespace morvat
