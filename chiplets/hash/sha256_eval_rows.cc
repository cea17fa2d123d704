// The SHA-256 kernel's field evaluations: eval_rows at one point, and the
// per-pair line sums of the baseline level.

#include "chiplets/hash/sha256_evaluate.h"
#include "chiplets/hash/sha256_kernel.h"
#include "chiplets/hash/sha256_round_roots.h"
#include "platform/internal_fault.h"

namespace morvat {

namespace {

// One value per lane; sums lane by lane.
struct V {
  B256 a, b;
};
// The shared root walk combines cells with ^, which here is field addition in each lane. V{}
// serves as its zero.
inline V operator^(const V& x, const V& y) { return {x.a + y.a, x.b + y.b}; }

// sum alpha_j C_j, C_j = L + X Y at the point.
struct PointSink {
  // One weight pair per root, looked up by root index; each lane has its own weight.
  std::span<const B256Pair> alphas;
  V acc;

  const B256Pair& alpha(uint64_t root) const {
    check_index(root, alphas.size());
    return alphas[root];
  }
  void quad(uint64_t root, const V& l, const V& x, const V& y) {
    const B256Pair& c = alpha(root);
    acc.a += c.first * (l.a + x.a * y.a);
    acc.b += c.second * (l.b + x.b * y.b);
  }
  // For roots without a product: the same result as quad with x or y zero, minus a multiplication
  // per lane.
  void linear(uint64_t root, const V& l) {
    const B256Pair& c = alpha(root);
    acc.a += c.first * l.a;
    acc.b += c.second * l.b;
  }
};

// A cell along the round variable, per lane: value v, slope s.
struct L {
  B256 va, vb, sa, sb;
};
// Lines add coefficient by coefficient, so values and slopes never mix here.
inline L operator^(const L& x, const L& y) { return {x.va + y.va, x.vb + y.vb, x.sa + y.sa, x.sb + y.sb}; }

// The sum of alpha_j C_j(t) = Q0 + t Q1 + t^2 Q2 per lane, every root being
// of degree at most 2 in t.
struct LineSink {
  std::span<const B256Pair> alphas;
  B256 q[3][2] = {};

  const B256Pair& alpha(uint64_t root) const {
    check_index(root, alphas.size());
    return alphas[root];
  }
  static void lane(const B256& c, const B256& lv, const B256& ls, const B256& xv, const B256& xs, const B256& yv,
                   const B256& ys, B256* q0, B256* q1, B256* q2) {
    // Expands (xv + t xs)(yv + t ys) with three products instead of four. In characteristic 2, pm
    // + p0 + p2 leaves xv ys + xs yv, the coefficient of t.
    const B256 p0 = xv * yv, p2 = xs * ys;
    const B256 pm = (xv + xs) * (yv + ys);
    *q0 += c * (lv + p0);
    *q1 += c * (ls + pm + p0 + p2);
    *q2 += c * p2;
  }
  void quad(uint64_t root, const L& l, const L& x, const L& y) {
    const B256Pair& c = alpha(root);
    lane(c.first, l.va, l.sa, x.va, x.sa, y.va, y.sa, &q[0][0], &q[1][0], &q[2][0]);
    lane(c.second, l.vb, l.sb, x.vb, x.sb, y.vb, y.sb, &q[0][1], &q[1][1], &q[2][1]);
  }
  void linear(uint64_t root, const L& l) {
    const B256Pair& c = alpha(root);
    // A linear root has no t^2 part, so q[2] is untouched.
    q[0][0] += c.first * l.va;
    q[1][0] += c.first * l.sa;
    q[0][1] += c.second * l.vb;
    q[1][1] += c.second * l.sb;
  }
};

}  // namespace

B256Pair Sha256Kernel::eval_rows(std::span<const B256Pair> values) const {
  auto cell = [&](uint32_t pos) -> V {
    check_index(pos, values.size());
    return {values[pos].first, values[pos].second};
  };
  // The accumulator begins at start_value, so the result already includes it, unlike the line sums
  // below.
  PointSink sink{alpha_pairs, {start_value.first, start_value.second}};
  for (size_t t = 0; t < blocks.size(); ++t) {
    const auto& words = blocks[t].words;
    // words[j][i] is the position of bit i of the round's word j, and 480 t is the index of the
    // round's first root.
    sha256_round_roots([&](unsigned j, unsigned i) { return cell(words[j][i]); }, V{}, 480 * t, sink);
  }
  sha256_transition_roots(*this, cell, V{}, sink);
  return {sink.acc.a, sink.acc.b};
}

namespace {

template <class Slot>
void line_sums(const Sha256Kernel& k, std::span<const ColumnPair> pairs, Slot&& slot, B256Pair (&q)[3]) {
  auto cell = [&](uint32_t pos) -> L {
    // Must precede slot, which in the baseline evaluation reads column_list at pos.
    check_index(pos, k.column_list.size());
    const uint64_t at = slot(pos);
    check_index(at, pairs.size());
    const ColumnPair& p = pairs[at];
    // The slope is y0 + y1 because subtraction equals addition here: t = 0 gives y0 and t = 1
    // gives y0 + y0 + y1 = y1.
    return {p.y0.first, p.y0.second, p.y0.first + p.y1.first, p.y0.second + p.y1.second};
  };
  LineSink sink{k.alpha_pairs};
  for (size_t t = 0; t < k.blocks.size(); ++t) {
    const auto& words = k.blocks[t].words;
    sha256_round_roots([&](unsigned j, unsigned i) { return cell(words[j][i]); }, L{}, 480 * t, sink);
  }
  sha256_transition_roots(k, cell, L{}, sink);
  for (unsigned c = 0; c < 3; ++c) q[c] = {sink.q[c][0], sink.q[c][1]};
}

}  // namespace

void sha256_evaluate_baseline(const Sha256Kernel& k, std::span<const ColumnPair> pairs,
                              std::span<const B256Pair> points, size_t n, std::span<B256Pair> out, size_t first) {
  B256Pair q[3];
  // Records are indexed by column number here, so positions go through column_list. The roots are
  // walked once, and each further point costs only two multiplications per lane.
  line_sums(k, pairs, [&](uint32_t pos) -> uint64_t { return k.column_list[pos]; }, q);
  sha256_add_at_points(k, q, points, n, out, first);
}

void sha256_line_sums_baseline(const Sha256Kernel& k, std::span<const ColumnPair> by_position, B256Pair (&q)[3]) {
  // Records already lie in position order, so the slot is the position itself. start_value is not
  // in q; sha256_add_at_points adds it at each point.
  line_sums(k, by_position, [](uint32_t pos) -> uint64_t { return pos; }, q);
}

}  // namespace morvat
