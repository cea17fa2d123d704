// Constant-time check of the ring kernels' lane-pair evaluation: the claimed
// cell values (witness-derived) are marked undefined, so under valgrind any
// branch or address that depends on them is reported. The alphas, points and
// the kernel's layout are public. Every level this CPU (or valgrind's) runs,
// and the AVX2 twin from the second build (split_kernels.cmake) wherever AVX2
// runs. The packed rounds are not checked here: their bucket accumulation
// visits the set bits of the witness words by design.

#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "chiplets/ring/ntt_chiplet.h"
#include "chiplets/ring/ntt_params.h"
#include "chiplets/ring/poly_arith_chiplet.h"
#include "chiplets/ring/ring_kernels.h"
#include "field/dispatch.h"
#include "platform/cpu_features.h"
#include "tests/field/kernel_levels.h"
#include "tests/support/kernel_reference.h"

namespace morvat::ring {
void evaluate_pairs_avx2_split(const PolyArithKernel& k, std::span<const ColumnPair> pairs,
                               std::span<const B256Pair> points, size_t n, std::span<B256Pair> out, size_t first,
                               InlineScratch& scratch);
void evaluate_pairs_avx2_split(const NttKernel& k, std::span<const ColumnPair> pairs, std::span<const B256Pair> points,
                               size_t n, std::span<B256Pair> out, size_t first, InlineScratch& scratch);
}  // namespace morvat::ring

namespace morvat {
namespace {

struct RingCase {
  std::string name;
  std::optional<ChipletDef> def;
  std::function<std::unique_ptr<InlineKernel>(const ColumnHashMap&, std::span<const B256>, std::span<const uint64_t>)>
      kernel;
};

// One entry of each shape: the FIPS 203 NTT (no registers, w = 12), a FIPS
// 204 NTT with registers (w = 23, the selector path), a PolyArith product.
std::vector<RingCase> ring_cases() {
  std::vector<RingCase> out;
  for (size_t i : {0u, 1u}) {
    const NttParams p = kNttCatalogParams[i];
    out.push_back({"ntt " + std::to_string(i), ntt_def_factory(p),
                   [p](const ColumnHashMap& c, std::span<const B256> a, std::span<const uint64_t> b) {
                     return ntt_kernel_factory(p, c, a, b);
                   }});
  }
  out.push_back({"poly_arith 2", poly_arith_def_factory(2, false),
                 [](const ColumnHashMap& c, std::span<const B256> a, std::span<const uint64_t> b) {
                   return poly_arith_kernel_factory(2, false, c, a, b);
                 }});
  return out;
}

void mark_secret(std::vector<ColumnPair>& pairs) {
  VALGRIND_MAKE_MEM_UNDEFINED(pairs.data(), pairs.size() * sizeof(ColumnPair));
}
void reveal(std::vector<B256Pair>& v) { VALGRIND_MAKE_MEM_DEFINED(v.data(), v.size() * sizeof(B256Pair)); }

constexpr size_t kPoints = 16;
constexpr size_t kCount = 5;  // points 0 and 1 from the rows, 2 .. 4 interpolated

TEST(ConstantTime, RingKernelEvaluationOnSecretClaims) {
  std::mt19937_64 g(21);
  const std::vector<B256Pair> points = test::interpolation_pairs(kPoints);
  for (RingCase& c : ring_cases()) {
    ASSERT_TRUE(c.def.has_value()) << c.name;
    const uint64_t n = c.def->constraint_ast.roots.size();
    const test::ClaimFixture f = test::claim_fixture(c.def->constraint_ast, g);
    std::vector<B256> alphas(n);
    for (B256& a : alphas) a = test::random_b256(g);
    std::vector<uint64_t> bounds(n + 1);
    std::iota(bounds.begin(), bounds.end(), uint64_t{0});
    const std::unique_ptr<InlineKernel> kernel = c.kernel(f.cells, alphas, bounds);
    ASSERT_NE(kernel, nullptr) << c.name;
    const std::vector<B256Pair> want = test::kernel_sums(*kernel, f, points, 0, kCount);

    testing::for_each_kernel_level([&] {
      std::vector<ColumnPair> pairs = f.pairs;
      mark_secret(pairs);
      std::vector<B256Pair> out(kPoints);
      const std::unique_ptr<InlineScratch> scratch = kernel->make_scratch();
      kernel->evaluate(pairs, points, kCount, out, 0, *scratch);
      reveal(out);
      EXPECT_EQ(out, want) << c.name << " " << kernel_level_name(kernel_level());
    });

    if (!cpu_features().avx2) continue;
    std::vector<ColumnPair> pairs = f.pairs;
    mark_secret(pairs);
    std::vector<B256Pair> out(kPoints);
    const std::unique_ptr<InlineScratch> scratch = kernel->make_scratch();
    if (const auto* k = dynamic_cast<const PolyArithKernel*>(kernel.get()))
      ring::evaluate_pairs_avx2_split(*k, pairs, points, kCount, out, 0, *scratch);
    else if (const auto* k = dynamic_cast<const NttKernel*>(kernel.get()))
      ring::evaluate_pairs_avx2_split(*k, pairs, points, kCount, out, 0, *scratch);
    else
      FAIL() << c.name;
    reveal(out);
    EXPECT_EQ(out, want) << c.name << " avx2 split";
  }
}

}  // namespace
}  // namespace morvat
