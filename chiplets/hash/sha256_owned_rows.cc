#include "chiplets/hash/sha256_owned_rows.h"

#include <algorithm>
#include <array>
#include <vector>

#include "chiplets/hash/sha256_evaluate.h"
#include "field/dispatch.h"
#include "platform/cpu_features.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/wiping_vector.h"

namespace morvat {

namespace {

constexpr size_t kMaxPoints = 16;

const ColumnSource& slot_source(const Sha256Kernel& k, std::span<const ColumnSource> sources, size_t pos) {
  check_index(pos, k.column_list.size());
  check_index(k.column_list[pos], sources.size());
  return sources[k.column_list[pos]];
}

struct OwnedEnv {
  const Sha256Kernel* kernel = nullptr;
  uint64_t pair_count = 0;
  B256 eq_scale;
  std::span<const B256> eq_point;
  std::vector<std::span<const B256>> owned;  // per position
  bool wide = false;
};

// The Eq weight of pair m, as chunk_pair_weights gives it for m's chunk:
// scale times the factor of coordinate i (p_i on bit i - 1 of m set, else
// 1 + p_i) for i >= 1; zero for an empty point. A range of a few steps
// needs a few weights, not its chunk's 64.
B256 pair_weight(const B256& scale, std::span<const B256> p, uint64_t m) {
  if (p.empty()) return B256::zero();
  B256 w = scale;
  for (size_t i = 1; i < p.size(); ++i) {
    const bool set = i - 1 < 64 && ((m >> (i - 1)) & 1);
    w *= set ? p[i] : B256::one() + p[i];
  }
  return w;
}

// sum_p W_p (start + Q_c(p)) over the pairs of steps [begin, end), c = 0, 1,
// 2; step s holds pairs 2s and 2s + 1.
std::array<B256, 3> owned_range(const OwnedEnv& env, uint64_t begin, uint64_t end) {
  const Sha256Kernel& k = *env.kernel;
  const size_t count = k.column_list.size();
  WipingVector<ColumnPair> records(env.wide ? 0 : count);
  KernelScratch work(k.column_list);
  std::array<B256, 3> total = {B256::zero(), B256::zero(), B256::zero()};
  for (uint64_t s = begin; s < end; ++s) {
    const uint64_t p = 2 * s;
    if (p >= env.pair_count) break;
    // Lane B is the next pair, or the same one again (unweighted) past the end.
    const bool second = p + 1 < env.pair_count;
    const uint64_t pb = second ? p + 1 : p;
    // Each cell is a vector of its own: the next step's rows are fetched
    // while this step is evaluated.
    const bool more = s + 1 < end;
    B256Pair q[3];
    if (env.wide) {
      sha256_line_sums_owned_avx2(k, env.owned, p, pb, more, work.values(), work.slopes(), q);
    } else {
      for (size_t pos = 0; pos < count; ++pos) {
        const std::span<const B256> v = env.owned[pos];
        check_index(2 * pb + 1, v.size());
        records[pos] = {{v[2 * p], v[2 * pb]}, {v[2 * p + 1], v[2 * pb + 1]}};
      }
      sha256_line_sums_baseline(k, records, q);
    }
    q[0].first += k.start_value.first;
    q[0].second += k.start_value.second;
    const B256 wa = pair_weight(env.eq_scale, env.eq_point, p);
    const B256 wb = second ? pair_weight(env.eq_scale, env.eq_point, p + 1) : B256::zero();
    for (unsigned i = 0; i < 3; ++i) {
      total[i] += wa * q[i].first;
      if (second) total[i] += wb * q[i].second;
    }
  }
  return total;
}

}  // namespace

bool sha256_owned_supported(const Sha256Kernel& k, uint64_t bound, std::span<const ColumnSource> sources) {
  if (bound == 0) return false;
  for (size_t pos = 0; pos < k.column_list.size(); ++pos)
    if (slot_source(k, sources, pos).kind() != ColumnSource::Kind::ExtOwned) return false;
  return true;
}

void sha256_evaluate_owned(const Sha256Kernel& k, const PackedRoundArgs& a) {
  const std::span<const ColumnSource> sources{a.sources, a.source_count};
  if (!sha256_owned_supported(k, a.bound, sources)) internal_fault("sha256 kernel: owned round without owned sources");
  if (a.points.size() > kMaxPoints) internal_fault("sha256 kernel: more than 16 points");
  if (!a.points.empty()) check_index(a.points.size(), a.output.size());
  OwnedEnv env;
  env.kernel = &k;
  env.pair_count = a.pair_count;
  env.eq_scale = a.eq_scale;
  env.eq_point = a.eq_point;
  env.wide = kernel_level() >= KernelLevel::Avx2 && cpu_features().has_avx2_kernels();
  env.owned.resize(k.column_list.size());
  for (size_t pos = 0; pos < k.column_list.size(); ++pos) {
    const auto& v = slot_source(k, sources, pos).get_if<ColumnSource::ExtOwned>()->values;
    env.owned[pos] = {v.data(), v.size()};
  }
  // A step (two pairs) costs about as much as the per-pair path's step, so
  // the pool gets ranges of a few steps, not chunks, to share (a range
  // makes its own working arrays).
  const uint64_t steps = a.pair_count / 2 + (a.pair_count % 2);
  std::vector<std::array<B256, 3>> parts;
  if (a.threads < 2 || steps < 8) {
    parts.push_back(owned_range(env, 0, steps));
  } else {
    const uint64_t ranges = std::min<uint64_t>(steps / 4, 4 * a.threads);
    parts = par::collect(ranges, [&](size_t r) { return owned_range(env, steps * r / ranges, steps * (r + 1) / ranges); });
  }
  std::array<B256, 3> q = {B256::zero(), B256::zero(), B256::zero()};
  for (const auto& part : parts)
    for (unsigned i = 0; i < 3; ++i) q[i] += part[i];
  for (size_t i = 0; i < a.points.size(); ++i) {
    const B256& z = a.points[i];
    a.output[1 + i] += q[0] + z * (q[1] + z * q[2]);
  }
}

}  // namespace morvat
