/*
 * Turns the constraint roots of a table into a flat list of product terms over numbered sources.
 * lower_constraints has the arena checked and its terms counted, puts the Eq source in slot 0,
 * then lowers the roots in order through one Lowerer. That class walks the arena on its own stack,
 * hands each finished node's result to the frame below and appends sources as it meets them, so
 * the walk decides the numbering. lowered_term_count mirrors the walk with counts alone, so a
 * change to how terms fold or are shared has to be made in both.
 */
#include "program/lowering.h"

#include <bit>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/result.h"

namespace morvat {

namespace {

using Terms = std::vector<CompositionTerm>;
// (source index, coefficient) of a linear form over sources.
using Items = std::vector<std::pair<uint64_t, B256>>;

constexpr uint64_t kMaxFactors = uint64_t{1} << 60;

uint64_t child_count(const AstNode& n) {
  switch (n.tag()) {
    case AstNode::Tag::Add:
    case AstNode::Tag::Mul:
      return 2;
    case AstNode::Tag::Scale:
      return 1;
    case AstNode::Tag::Sum:
      return n.get<AstNode::Sum>().children.size();
    case AstNode::Tag::Cell:
    case AstNode::Tag::Const:
      return 0;
  }
  return 0;
}

uint32_t child_at(const AstNode& n, size_t i) {
  switch (n.tag()) {
    case AstNode::Tag::Add: {
      const auto& a = n.get<AstNode::Add>();
      return i == 0 ? a.a : a.b;
    }
    case AstNode::Tag::Mul: {
      const auto& m = n.get<AstNode::Mul>();
      return i == 0 ? m.a : m.b;
    }
    case AstNode::Tag::Scale:
      return n.get<AstNode::Scale>().child;
    case AstNode::Tag::Sum:
      return n.get<AstNode::Sum>().children[i];
    case AstNode::Tag::Cell:
    case AstNode::Tag::Const:
      break;
  }
  internal_fault("lower_constraints: node has no such child");
}

// The working state of one table's lowering. Every cache lives for the whole
// table, so a cell or shared node met under a later root reuses the source
// made for an earlier one.
//
// lower_node and linear_form are mutually recursive over the arena; they run
// on an explicit stack so that a deep arena cannot exhaust the thread's stack.
// The frames replay the recursive order exactly (children in order, a shared
// sum's linear attempt before its terms), which fixes the source numbering.
class Lowerer {
 public:
  Lowerer(const ConstraintAst& ast, std::span<const PolyVariant> column_sources)
      : ast_(ast), column_sources_(column_sources), uses_(ast.nodes.size(), 0), shared_(ast.nodes.size()) {
    // A root counts as a use like a parent does, so a node that is one root and also one node's
    // child is shared.
    for (uint32_t r : ast.roots) uses_[r] += 1;
    for (const AstNode& n : ast.nodes) n.for_each_child([&](uint32_t c) { uses_[c] += 1; });
  }

  std::vector<PolyVariant>& sources() { return sources_; }
  ColumnHashMap& leaf_cache() { return leaf_cache_; }

  Result<Terms> lower_node(uint32_t root);

 private:
  enum class Mode : uint8_t { Lower, Linear };
  // stage says where a frame resumes once its child has finished. Scale goes 0, 1 and Mul 0, 1, 2.
  // Add and Sum switch between 2 (take the next child) and 3 (collect its result), and use 1 just
  // in Lower mode, to wait for the linear attempt.
  struct Frame {
    Frame(Mode m, uint32_t id) : mode(m), node(id) {}
    Mode mode;
    uint32_t node;
    uint8_t stage = 0;
    size_t next_child = 0;
    Terms acc;    // Lower: concatenated children (Add, Sum) or the left factor (Mul)
    Items items;  // Linear: concatenated children (Add, Sum)
  };

  bool shared(uint32_t node) const { return uses_[node] > 1; }

  Result<uint64_t> resolve_leaf(uint64_t column, bool next_row);
  uint64_t push_combination(const Items& items);
  Terms collapse_linear(Terms t);

  const ConstraintAst& ast_;
  std::span<const PolyVariant> column_sources_;
  std::vector<uint64_t> uses_;
  // Stays empty until a linear attempt on the node succeeds, so after a failed one a later visit
  // tries again. With s = a + b shared and lowered as the first root, Eq is source 0, a is 1, b is
  // 2, the linear frame makes 3 = a + b and the Lower frame makes 4 = one x 3. Terms of later uses
  // name 4.
  std::vector<std::optional<uint64_t>> shared_;  // node -> source of a shared linear Add/Sum
  ColumnHashMap leaf_cache_;
  std::vector<PolyVariant> sources_;
  std::vector<Frame> stack_;
};

// Gives the cell its source index, making the source on first use. The key holds next_row too, so
// the current and next row of one column are two sources. A source with no next-row form returns
// an error before anything is pushed or cached.
Result<uint64_t> Lowerer::resolve_leaf(uint64_t column, bool next_row) {
  const CellKey key{column, next_row};
  if (auto hit = leaf_cache_.find(key)) return *hit;
  check_index(column, column_sources_.size());
  const PolyVariant& src = column_sources_[column];
  if (!next_row) {
    sources_.push_back(src);
  } else if (const auto* s = src.get_if<PolyVariant::ExtSlice>()) {
    sources_.push_back(PolyVariant::ExtSliceNext{s->cells, s->len});
  } else if (const auto* p = src.get_if<PolyVariant::PackedBit>()) {
    sources_.push_back(PolyVariant::PackedBitNext{p->bit, p->column});
  } else if (const auto* c = src.get_if<PolyVariant::Column>()) {
    sources_.push_back(PolyVariant::ColumnNext{c->column});
  } else {
    return ProverError::protocol("air", "unsupported shift variant");
  }
  const uint64_t index = sources_.size() - 1;
  leaf_cache_.insert(key, index);
  return index;
}

uint64_t Lowerer::push_combination(const Items& items) {
  std::vector<uint64_t> indices;
  std::vector<B256> coefficients;
  indices.reserve(items.size());
  coefficients.reserve(items.size());
  for (const auto& [index, coefficient] : items) {
    indices.push_back(index);
    coefficients.push_back(coefficient);
  }
  sources_.push_back(PolyVariant::linear_combination(std::move(indices), std::move(coefficients)));
  return sources_.size() - 1;
}

// Folds the single-factor terms of a sum into one LinearCombination source
// before the sum is multiplied, so a product of sums stays one term.
Terms Lowerer::collapse_linear(Terms t) {
  if (t.size() < 2) return t;
  Terms singles;
  Terms rest;
  // Constants have no factors and so go to rest, unfolded. For pa + qb + k + cd, with p, q and k
  // as coefficients, the singles become the source L = pa + qb and the result is one x L, k, cd.
  for (CompositionTerm& term : t) (term.factors.size() == 1 ? singles : rest).push_back(std::move(term));
  if (singles.size() >= 2) {
    Items items;
    items.reserve(singles.size());
    for (const CompositionTerm& s : singles) items.emplace_back(s.factors[0], s.coefficient);
    Terms out;
    out.reserve(rest.size() + 1);
    out.push_back({B256::one(), {push_combination(items)}});
    for (CompositionTerm& r : rest) out.push_back(std::move(r));
    return out;
  }
  // A lone single needs no new source; it moves behind the other terms, which changes their order
  // but not the sum.
  if (singles.size() == 1) rest.push_back(std::move(singles[0]));
  return rest;
}

Result<Terms> Lowerer::lower_node(uint32_t root) {
  // An error return leaves its frames on the stack, so each call starts by dropping them.
  stack_.clear();
  stack_.emplace_back(Mode::Lower, root);
  // Return registers of the frame that finished last.
  Terms ret_terms;
  // Holds no value when the finished linear frame met a Const or a Mul. An empty list is
  // different: it is the linear form of a Sum with no children.
  std::optional<Items> ret_items;

  while (!stack_.empty()) {
    // This reference can dangle once emplace_back grows the stack, so each branch writes stage and
    // next_child before it pushes a child and does not touch f after that.
    Frame& f = stack_.back();
    const uint32_t id = f.node;
    const AstNode& n = ast_.nodes[id];
    const AstNode::Tag tag = n.tag();

    if (f.mode == Mode::Lower) {
      switch (tag) {
        case AstNode::Tag::Cell: {
          const auto& c = n.get<AstNode::Cell>();
          Result<uint64_t> leaf = resolve_leaf(c.column, c.next_row);
          if (!leaf.ok()) return leaf.error();
          ret_terms.clear();
          ret_terms.push_back({B256::one(), {leaf.value()}});
          stack_.pop_back();
          break;
        }
        case AstNode::Tag::Const:
          ret_terms.clear();
          ret_terms.push_back({tower_to_poly(n.get<AstNode::Const>().value), {}});
          stack_.pop_back();
          break;
        case AstNode::Tag::Scale:
          if (f.stage == 0) {
            f.stage = 1;
            stack_.emplace_back(Mode::Lower, child_at(n, 0));
          } else {
            const B256 scalar = tower_to_poly(n.get<AstNode::Scale>().scalar);
            for (CompositionTerm& t : ret_terms) t.coefficient *= scalar;
            stack_.pop_back();
          }
          break;
        case AstNode::Tag::Mul:
          if (f.stage == 0) {
            f.stage = 1;
            stack_.emplace_back(Mode::Lower, child_at(n, 0));
          } else if (f.stage == 1) {
            // The left factor has to be saved in the frame before the right child runs, since that
            // child overwrites ret_terms. Folding it now also numbers its combination source ahead
            // of the sources first met in the right child.
            f.acc = collapse_linear(std::move(ret_terms));
            f.stage = 2;
            stack_.emplace_back(Mode::Lower, child_at(n, 1));
          } else {
            const Terms b = collapse_linear(std::move(ret_terms));
            Terms product;
            product.reserve(f.acc.size() * b.size());
            // The terms multiply out pairwise and their factor lists are joined, repeats included:
            // a x a lists the source of a twice. For (a + b + k) x c, a and b have folded into L,
            // so two terms come out, L c and k c.
            for (const CompositionTerm& ta : f.acc) {
              for (const CompositionTerm& tb : b) {
                const uint64_t count = uint64_t{ta.factors.size()} + tb.factors.size();
                if (count >= kMaxFactors) internal_fault("lower_constraints: term factor count overflows");
                CompositionTerm t{ta.coefficient * tb.coefficient, {}};
                t.factors.reserve(static_cast<size_t>(count));
                t.factors.insert(t.factors.end(), ta.factors.begin(), ta.factors.end());
                t.factors.insert(t.factors.end(), tb.factors.begin(), tb.factors.end());
                product.push_back(std::move(t));
              }
            }
            ret_terms = std::move(product);
            stack_.pop_back();
          }
          break;
        case AstNode::Tag::Add:
        case AstNode::Tag::Sum:
          if (f.stage == 0) {
            if (shared(id)) {
              if (shared_[id]) {
                ret_terms.clear();
                ret_terms.push_back({B256::one(), {*shared_[id]}});
                stack_.pop_back();
                break;
              }
              f.stage = 1;
              stack_.emplace_back(Mode::Linear, id);
              break;
            }
            f.stage = 2;
          } else if (f.stage == 1) {
            if (ret_items) {
              // linear_form has made the node's own source L1 and returned
              // (L1, one); the node's terms refer to L2 = one x L1, which
              // replaces L1 in the shared cache.
              const uint64_t index = push_combination(*ret_items);
              shared_[id] = index;
              ret_terms.clear();
              ret_terms.push_back({B256::one(), {index}});
              stack_.pop_back();
              break;
            }
            // The node holds a Const or a Mul, so its terms are made child by child. Sources made
            // by the failed attempt stay in the list and in the caches, and lowering the children
            // reuses them.
            f.stage = 2;
          } else if (f.stage == 3) {
            // Moving the first child's list whole keeps long chains linear.
            if (f.acc.empty()) {
              f.acc = std::move(ret_terms);
            } else {
              for (CompositionTerm& t : ret_terms) f.acc.push_back(std::move(t));
            }
            f.stage = 2;
          }
          // Stage 2: lower the next child, or hand back the concatenation.
          if (f.next_child < child_count(n)) {
            const uint32_t c = child_at(n, f.next_child++);
            f.stage = 3;
            stack_.emplace_back(Mode::Lower, c);
          } else {
            ret_terms = std::move(f.acc);
            stack_.pop_back();
          }
          break;
      }
      continue;
    }

    // linear_form: the node as (source, coefficient) items, or none when it
    // holds a Const or a Mul.
    switch (tag) {
      case AstNode::Tag::Cell: {
        const auto& c = n.get<AstNode::Cell>();
        Result<uint64_t> leaf = resolve_leaf(c.column, c.next_row);
        if (!leaf.ok()) return leaf.error();
        ret_items = Items{{leaf.value(), B256::one()}};
        stack_.pop_back();
        break;
      }
      case AstNode::Tag::Const:
      case AstNode::Tag::Mul:
        ret_items.reset();
        stack_.pop_back();
        break;
      case AstNode::Tag::Scale:
        if (f.stage == 0) {
          f.stage = 1;
          stack_.emplace_back(Mode::Linear, child_at(n, 0));
        } else {
          if (ret_items) {
            const B256 scalar = tower_to_poly(n.get<AstNode::Scale>().scalar);
            for (auto& item : *ret_items) item.second *= scalar;
          }
          stack_.pop_back();
        }
        break;
      case AstNode::Tag::Add:
      case AstNode::Tag::Sum:
        if (f.stage == 0) {
          if (shared(id) && shared_[id]) {
            ret_items = Items{{*shared_[id], B256::one()}};
            stack_.pop_back();
            break;
          }
          f.stage = 2;
        } else if (f.stage == 3) {
          if (!ret_items) {  // a child is not linear: neither is the node
            // ret_items stays without a value for the parent, and children not yet visited are
            // skipped, so this attempt makes no sources for them.
            stack_.pop_back();
            break;
          }
          if (f.items.empty()) {
            f.items = std::move(*ret_items);
          } else {
            f.items.insert(f.items.end(), ret_items->begin(), ret_items->end());
          }
          f.stage = 2;
        }
        if (f.next_child < child_count(n)) {
          const uint32_t c = child_at(n, f.next_child++);
          f.stage = 3;
          stack_.emplace_back(Mode::Linear, c);
        } else if (shared(id)) {
          // A shared sum gets its own source here even when a larger linear form asked for it; the
          // larger form then refers to it by index.
          const uint64_t index = push_combination(f.items);
          shared_[id] = index;
          ret_items = Items{{index, B256::one()}};
          stack_.pop_back();
        } else {
          ret_items = std::move(f.items);
          stack_.pop_back();
        }
        break;
    }
  }
  return ret_terms;
}

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }

// A node's lowered terms by factor count: none (a constant), one, more. A
// product's terms are single exactly when a single meets a constant.
struct TermCount {
  uint64_t none = 0;
  uint64_t one = 0;
  uint64_t more = 0;
  uint64_t total() const { return sat_add(sat_add(none, one), more); }
  TermCount& operator+=(const TermCount& o) {
    none = sat_add(none, o.none);
    one = sat_add(one, o.one);
    more = sat_add(more, o.more);
    return *this;
  }
};

}  // namespace

// Follows the Lowerer node by node: a shared linear sum is one source, and a
// factor's single-factor terms fold into one before it is multiplied.
uint64_t lowered_term_count(const ConstraintAst& ast) {
  const size_t n = ast.nodes.size();
  std::vector<uint64_t> uses(n, 0);
  for (uint32_t r : ast.roots) {
    check_index(r, n);
    uses[r] += 1;
  }
  for (size_t i = 0; i < n; ++i)
    ast.nodes[i].for_each_child([&](uint32_t c) {
      // Children must come before their parents, since the single forward pass below reads a
      // child's count and linear flag when it reaches the parent.
      if (c >= i) internal_fault("lowered_term_count: unchecked arena");
      uses[c] += 1;
    });
  std::vector<TermCount> count(n);
  std::vector<uint8_t> linear(n, 0);  // no Const or Mul below
  for (size_t i = 0; i < n; ++i) {
    const AstNode& node = ast.nodes[i];
    TermCount& c = count[i];
    switch (node.tag()) {
      case AstNode::Tag::Cell:
        c.one = 1;
        linear[i] = 1;
        break;
      case AstNode::Tag::Const:
        c.none = 1;
        break;
      case AstNode::Tag::Scale: {
        const uint32_t child = node.get<AstNode::Scale>().child;
        c = count[child];
        linear[i] = linear[child];
        break;
      }
      case AstNode::Tag::Add:
      case AstNode::Tag::Sum: {
        bool all_linear = true;
        node.for_each_child([&](uint32_t ch) {
          c += count[ch];
          all_linear = all_linear && linear[ch] != 0;
        });
        linear[i] = all_linear ? 1 : 0;
        // Lowering gives such a node one term that names its combination source, however many
        // cells lie below it.
        if (all_linear && uses[i] > 1) c = TermCount{0, 1, 0};
        break;
      }
      case AstNode::Tag::Mul: {
        const auto& m = node.get<AstNode::Mul>();
        TermCount a = count[m.a];
        TermCount b = count[m.b];
        // Mirrors collapse_linear: two or more singles become one, while zero and one stay. For (a
        // + b + k) x c the left side has none 1 and one 2, cut to 1, and the right side has one 1.
        // Then all = 2 x 1 = 2, c.none = 0, c.one = 1 x 1 = 1 and c.more = 2 - 1 = 1.
        a.one = std::min<uint64_t>(a.one, 1);
        b.one = std::min<uint64_t>(b.one, 1);
        c.none = sat_mul(a.none, b.none);
        c.one = sat_add(sat_mul(a.none, b.one), sat_mul(a.one, b.none));
        const uint64_t all = sat_mul(a.total(), b.total());
        const uint64_t low = sat_add(c.none, c.one);
        // When all is below UINT64_MAX, c.none and c.one are exact and part of it, so the
        // subtraction cannot wrap. A saturated all has no exact remainder and stays saturated.
        c.more = all == UINT64_MAX ? UINT64_MAX : all - low;
        break;
      }
    }
  }
  uint64_t total = 0;
  for (uint32_t r : ast.roots) total = sat_add(total, count[r].total());
  return total;
}

Result<SumcheckInput> lower_constraints(const ConstraintAst& ast, std::span<const PolyVariant> column_sources,
                                        const PolyVariant::Eq& eq, const B256& alpha) {
  if (Status s = ast.check_arena(); !s.ok())
    internal_fault("lower_constraints: unchecked arena: " + s.error().message());
  // The count comes before any term is made, so an arena whose sums multiply out too far stops
  // here without using the memory.
  if (lowered_term_count(ast) > kMaxLoweredTerms) internal_fault("lower_constraints: unchecked term budget");

  SumcheckInput out;
  out.eq_source = 0;
  if (!column_sources.empty()) {
    const PolyVariant& first = column_sources[0];
    // countr_zero is the base-two logarithm just for a power of two: a first column of length 8
    // gives num_vars 3. With no columns, or another kind of first source, num_vars keeps its
    // initial value.
    const PolyVariant::Kind k = first.kind();
    if (k == PolyVariant::Kind::ExtSlice || k == PolyVariant::Kind::PackedBit || k == PolyVariant::Kind::Column)
      out.num_vars = static_cast<uint64_t>(std::countr_zero(first.len()));
  }

  Lowerer lowerer(ast, column_sources);
  // Eq has to go in before a root is lowered, because eq_source and the factor 0 put on each term
  // below name it by position.
  lowerer.sources().push_back(eq);

  B256 scalar = B256::one();
  out.root_groups.reserve(ast.roots.size());
  for (uint32_t root : ast.roots) {
    Result<Terms> lowered = lowerer.lower_node(root);
    if (!lowered.ok()) return lowered.error();
    const uint64_t start = out.terms.size();
    for (CompositionTerm& t : lowered.value()) {
      t.coefficient *= scalar;
      // Added once lowering is done, because collapse_linear sorts terms by factor count and an
      // extra factor would stop singles from folding. Constants get it too.
      t.factors.push_back(0);
      out.terms.push_back(std::move(t));
    }
    out.root_groups.push_back({scalar, start, out.terms.size()});
    // Runs for a root with no terms as well, which keeps root k at alpha^k.
    scalar *= alpha;
  }

  out.root_scalars.reserve(out.root_groups.size());
  out.root_bounds.reserve(out.root_groups.size() + 1);
  for (const RootGroup& g : out.root_groups) {
    out.root_scalars.push_back(g.scalar);
    out.root_bounds.push_back(g.start);
  }
  // Closes the last group: roots with 3 and 2 terms give the bounds 0, 3, 5. With no roots the
  // list is just 0.
  out.root_bounds.push_back(out.terms.size());
  out.sources = std::move(lowerer.sources());
  out.leaf_cache = std::move(lowerer.leaf_cache());
  return out;
}

}  // namespace morvat
