/*
 * Checks the tables of a skip domain, d cosets of a 2^k-point subspace, against independent
 * sources. An external Python script supplies expected values in the B8 or B16 lane field, and the
 * B256 tables are then compared with the lane tables lifted entry by entry. Inverse denominators
 * are also recomputed from the points themselves. The remaining tests pin table sizes, the order
 * in which bad plans are refused, the byte tables and the offsets of the stacked extension buffer.
 * Running it needs python3 and the script under MORVAT_TEST_DATA_DIR.
 */
#include "skip/skip_domain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "field/subfield_embedding.h"
#include "skip/skip_basis.h"
#include "skip_reference.h"

namespace morvat {
namespace {

std::string message_of(const ProverError& e) { return e.message(); }

// The reference script's four tables for a plan.
std::vector<std::vector<uint64_t>> reference_tables(unsigned bits, uint64_t k, uint64_t d) {
  const std::string cmd = std::string("python3 ") + MORVAT_TEST_DATA_DIR + "/skip_domain_reference.py " +
                          std::to_string(bits) + " " + std::to_string(k) + " " + std::to_string(d);
  std::vector<std::vector<uint64_t>> tables;
  FILE* p = popen(cmd.c_str(), "r");
  // The empty result is caught by the caller, whose size assertion wants four tables.
  if (p == nullptr) return tables;
  std::string all;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  // Closing waits for the script and yields its exit status, so it comes after the pipe is read to
  // its end. A failure here is recorded but parsing goes on.
  EXPECT_EQ(pclose(p), 0) << "reference script failed: " << cmd;
  std::istringstream lines(all);
  // One table per line, as hexadecimal words split by whitespace: "0 1 1f" becomes {0, 1, 31}. An
  // empty line still adds an empty table, which keeps later tables at their index.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<uint64_t> table;
    for (std::string w; words >> w;) table.push_back(std::stoull(w, nullptr, 16));
    tables.push_back(table);
  }
  return tables;
}

template <class F>
std::vector<uint64_t> words_of(const std::vector<F>& v) {
  std::vector<uint64_t> out;
  for (F x : v) out.push_back(x.v);
  return out;
}

// The script prints points, coset offsets, inverse denominators and the inverse subspace product,
// in that order. The fatal size check comes first because the lines below index up to ref[3].
template <class F>
void expect_tables_match(const LaneSkipDomain<F>& lane, const SkipPlan& plan) {
  const auto ref = reference_tables(F::kBits, plan.k, plan.d);
  ASSERT_EQ(ref.size(), 4u);
  EXPECT_EQ(words_of(lane.points), ref[0]);
  EXPECT_EQ(words_of(lane.coset_offsets), ref[1]);
  EXPECT_EQ(words_of(lane.inv_denominators), ref[2]);
  EXPECT_EQ(std::vector<uint64_t>{lane.inv_subspace_product.v}, ref[3]);
}

// Overloaded on the lane type so that expect_lifted serves both lanes: the cell is embedded into
// B128, then widened to B256.
B256 lift(B8 v) { return B256::from_b128(embed_b8_cell(v.v)); }
B256 lift(B16 v) { return B256::from_b128(embed_b16_cell(v.v)); }

// The B256 domain is the lane domain lifted, table by table.
template <class F>
void expect_lifted(const LaneSkipDomain<F>& lane, const SkipDomain& domain) {
  ASSERT_EQ(domain.points.size(), lane.points.size());
  for (size_t i = 0; i < lane.points.size(); ++i) EXPECT_EQ(domain.points[i], lift(lane.points[i]));
  for (size_t i = 0; i < lane.coset_offsets.size(); ++i) EXPECT_EQ(domain.coset_offsets[i], lift(lane.coset_offsets[i]));
  for (size_t i = 0; i < lane.inv_denominators.size(); ++i)
    EXPECT_EQ(domain.inv_denominators[i], lift(lane.inv_denominators[i]));
  EXPECT_EQ(domain.inv_subspace_product, lift(lane.inv_subspace_product));
  EXPECT_EQ(domain.plan, lane.plan);
}

TEST(SkipDomain, TablesMatchTheReferenceScript) {
  // A plan needs a basis of dimension k + ceil(log2 d). These range from 5 for (4, 2) to 8 for (6,
  // 3) and (6, 4), the most B8 has room for.
  const SkipPlan b8_plans[] = {{4, 2, SkipLane::B8}, {6, 3, SkipLane::B8}, {6, 1, SkipLane::B8},
                               {4, 4, SkipLane::B8}, {5, 4, SkipLane::B8}, {6, 4, SkipLane::B8}};
  for (const SkipPlan& plan : b8_plans) {
    SCOPED_TRACE(::testing::Message() << "B8 k=" << plan.k << " d=" << plan.d);
    const LaneSkipDomain<B8> lane = skip_domain_in_lanes_b8(plan).value();
    expect_tables_match(lane, plan);
    expect_lifted(lane, SkipDomain::create(plan).value());
  }
  // Dimensions 5 to 13 here. (5, 5) needs 5 + 3 = 8, and (9, 13) needs 9 + 4 = 13.
  const SkipPlan b16_plans[] = {{4, 2, SkipLane::B16}, {5, 5, SkipLane::B16}, {7, 3, SkipLane::B16},
                                {6, 15, SkipLane::B16}, {7, 15, SkipLane::B16}, {9, 13, SkipLane::B16}};
  for (const SkipPlan& plan : b16_plans) {
    SCOPED_TRACE(::testing::Message() << "B16 k=" << plan.k << " d=" << plan.d);
    const LaneSkipDomain<B16> lane = skip_domain_in_lanes_b16(plan).value();
    expect_tables_match(lane, plan);
    expect_lifted(lane, SkipDomain::create(plan).value());
  }
}

TEST(SkipDomain, ShapesOfThePartsPlans) {
  const SkipDomain a = SkipDomain::create({4, 2, SkipLane::B8}).value();
  EXPECT_EQ(a.points.size(), 32u);
  EXPECT_EQ(a.coset_offsets.size(), 2u);
  EXPECT_EQ(a.inv_denominators.size(), 2u);
  const std::vector<B8> beta = skip_cantor_basis_b8(4, 2).value();
  // Coset 1 is shifted by the first basis element past the k = 4 that span the block, hence index
  // 4. Its points keep the order of coset 0, each with that offset added.
  EXPECT_EQ(a.coset_offsets[1], lift(beta[4]));
  for (size_t s = 0; s < 16; ++s) EXPECT_EQ(a.points[16 + s], a.points[s] + lift(beta[4]));

  const SkipDomain b = SkipDomain::create({6, 3, SkipLane::B8}).value();
  const std::vector<B8> beta8 = skip_cantor_basis_b8(6, 3).value();
  EXPECT_EQ(b.points.size(), 192u);
  ASSERT_EQ(b.coset_offsets.size(), 3u);
  EXPECT_EQ(b.coset_offsets[0], B256::zero());
  EXPECT_EQ(b.coset_offsets[1], lift(beta8[6]));
  // The bits of the coset number select basis elements from index k on: r = 1 takes beta8[6], r =
  // 2 (binary 10) takes beta8[7].
  EXPECT_EQ(b.coset_offsets[2], lift(beta8[7]));

  const SkipDomain c = SkipDomain::create({6, 1, SkipLane::B8}).value();
  // With a single coset, the differences between x and the other points run over the nonzero
  // elements of the subspace, so both inverses are of the same product.
  EXPECT_EQ(c.inv_denominators[0], c.inv_subspace_product);
}

// den[r] is the product of (x - y) over the other points, for every point x
// of coset r.
TEST(SkipDomain, DenominatorsAreProductsOfDifferences) {
  // Small plans, as the check is quadratic in the point count: 24, 64 and 20 points.
  for (const SkipPlan plan : {SkipPlan{3, 3, SkipLane::B8}, SkipPlan{4, 4, SkipLane::B16}, SkipPlan{2, 5, SkipLane::B16}}) {
    const SkipDomain domain = SkipDomain::create(plan).value();
    const uint64_t block = domain.block_size();
    for (size_t i = 0; i < domain.points.size(); ++i) {
      B256 product = B256::one();
      for (size_t j = 0; j < domain.points.size(); ++j)
        if (j != i) product *= domain.points[i] + domain.points[j];
      // Addition is subtraction in characteristic 2, so the product is over differences.
      // Multiplying by the stored inverse avoids inverting here. i / block finds the coset: with k
      // = 3, point 17 is in coset 2.
      EXPECT_EQ(product * domain.inv_denominators[i / block], B256::one()) << plan.k << " " << plan.d << " " << i;
    }
    B256 p = B256::one();
    // Starts at 1 because point 0 is the zero element and would make the product zero.
    for (uint64_t s = 1; s < block; ++s) p *= domain.points[s];
    EXPECT_EQ(p * domain.inv_subspace_product, B256::one());
  }
}

TEST(SkipDomain, ErrorsInTheirOrder) {
  const std::string no_basis = "Protocol error (skip): lane field has no Cantor basis of the skip's dimension";
  const std::string too_large = "Protocol error (skip): skip domain does not fit its lane field";
  const std::string needs_skip = "Invariant violation: skip domain needs a skip and a basis spanning it";
  struct Case {
    SkipPlan plan;
    std::string expected;
  };
  // The basis check comes first: (0, 0) and (0, 1) have dimension 0 and stop there, while (0, 2)
  // has dimension 1, passes and trips the k = 0 invariant. (6, 0) has a basis of dimension 6 and
  // fails on its size. For k = UINT64_MAX and d = 3 the dimension must saturate, since a wrapped
  // sum would be 1 and look valid.
  const Case cases[] = {
      {{0, 2, SkipLane::B8}, needs_skip},
      {{0, 2, SkipLane::B16}, needs_skip},
      {{0, 1, SkipLane::B8}, no_basis},
      {{0, 1, SkipLane::B16}, no_basis},
      {{6, 5, SkipLane::B8}, no_basis},
      {{6, 0, SkipLane::B8}, too_large},
      {{0, 0, SkipLane::B16}, no_basis},
      {{9, 1, SkipLane::B8}, no_basis},
      {{16, 1, SkipLane::B16}, "<ok>"},
      {{17, 1, SkipLane::B16}, no_basis},
      {{14, 5, SkipLane::B16}, no_basis},
      {{UINT64_MAX, 3, SkipLane::B8}, no_basis},
      {{7, 15, SkipLane::B16}, "<ok>"},
  };
  for (const Case& c : cases) {
    Result<SkipDomain> r = SkipDomain::create(c.plan);
    EXPECT_EQ(r.ok() ? "<ok>" : message_of(r.error()), c.expected) << c.plan.k << " " << c.plan.d;
  }
  // The lane forms refuse the other lane first.
  const std::string other = "Protocol error (skip): skip domain requested in a field other than its lanes";
  EXPECT_EQ(message_of(skip_domain_in_lanes_b16({4, 2, SkipLane::B8}).error()), other);
  // This plan would also lack a basis, so the message shows that the lane is compared before
  // anything else.
  EXPECT_EQ(message_of(skip_domain_in_lanes_b8({0, 0, SkipLane::B16}).error()), other);
  EXPECT_EQ(message_of(skip_domain_in_lanes_b8({6, 0, SkipLane::B8}).error()), too_large);
}

TEST(SkipDomain, ByteTables) {
  const SkipPlan plan{6, 4, SkipLane::B8};
  const LaneSkipDomain<B8> lane = skip_domain_in_lanes_b8(plan).value();
  // e counts the cosets to extend to. Coset 0 is the block itself, so d = 4 leaves at most three.
  for (uint64_t e : {0u, 1u, 3u}) {
    Result<ByteSkipTables> r = SkipDomain::new_b8(plan, e);
    ASSERT_TRUE(r.ok()) << e;
    const ByteSkipTables& t = r.value();
    // These sizes depend on k = 6 and not on e; the chains alone grow with it.
    EXPECT_EQ(t.block_cells.size(), 64u);
    EXPECT_EQ(t.work_cells.size(), 128u);
    EXPECT_EQ(t.extension.twiddles.size(), 32u);
    EXPECT_EQ(t.extension.dimension, 6u);
    EXPECT_EQ(t.extension.k, 6u);
    EXPECT_EQ(t.extension.n, e);
    ASSERT_EQ(t.extension.chains.size(), e * 6);
    for (uint64_t c = 0; c < e; ++c) {
      // Each extended coset owns six consecutive entries, starting at its offset and stepping by o
      // -> o * o + o. Coset c + 1 is used since coset 0 has no chain; its step i sits at c * 6 +
      // i, so c = 2, i = 1 is entry 13.
      B8 o = lane.coset_offsets[c + 1];
      for (uint64_t i = 0; i < 6; ++i) {
        EXPECT_EQ(t.extension.chains[c * 6 + i], o) << c << " " << i;
        o = o * o + o;
      }
    }
    for (const PackedLanes<B8>& cell : t.block_cells) EXPECT_EQ(cell, PackedLanes<B8>{});
  }
  EXPECT_EQ(message_of(SkipDomain::new_b8(plan, 4).error()), "Protocol error (skip): ss01");
  EXPECT_EQ(message_of(SkipDomain::new_b8({7, 3, SkipLane::B16}, 1).error()), "Protocol error (skip): ss01");
  // e = 1 is in range for d = 5, but 6 + 3 = 9 dimensions exceed B8, so the basis error is passed
  // through.
  EXPECT_EQ(message_of(SkipDomain::new_b8({6, 5, SkipLane::B8}, 1).error()),
            "Protocol error (skip): lane field has no Cantor basis of the skip's dimension");
}

TEST(SkipDomain, StackedLayout) {
  const SkipPlan plan{6, 4, SkipLane::B8};
  using R = std::pair<uint64_t, uint64_t>;
  // The main segment holds d - 1 = 3 blocks of 64, then degree b holds b - 1 blocks for b = 2 and
  // 3: 192 + 64 + 128 = 384.
  EXPECT_EQ(skip_extension_total(plan), 384u);
  EXPECT_EQ(skip_domain_offset_range({SkipSegment::kMain, 0}, plan), R(0, 192));
  EXPECT_EQ(skip_domain_offset_range({SkipSegment::kDegree, 2}, plan), R(192, 256));
  EXPECT_EQ(skip_domain_offset_range({SkipSegment::kDegree, 3}, plan), R(256, 384));
  // Degrees 0 and 1 need no extension and give an empty range at the start of the degree part.
  EXPECT_EQ(skip_domain_offset_range({SkipSegment::kDegree, 1}, plan), R(192, 192));
  EXPECT_EQ(skip_domain_offset_range({SkipSegment::kDegree, 0}, plan), R(192, 192));
  // A kind other than kDegree yields the main range, whatever its degree.
  EXPECT_EQ(skip_domain_offset_range({7, 3}, plan), R(0, 192));
  // Degree segments stop below d. Degree 4 equals d here, so it throws rather than return a range
  // past the buffer.
  EXPECT_THROW((void)skip_domain_offset_range({SkipSegment::kDegree, 4}, plan), InternalFault);
  // The segments tile the buffer for every degree.
  for (uint64_t d = 0; d <= 15; ++d) {
    const SkipPlan p{3, d, SkipLane::B16};
    // For d = 4 the ends go 24, 32, 48, and 48 is the total. For d up to 2 the loop does not run
    // and the main segment alone must fill the buffer.
    uint64_t end = skip_domain_offset_range({SkipSegment::kMain, 0}, p).second;
    for (uint64_t b = 2; b < d; ++b) {
      const R r = skip_domain_offset_range({SkipSegment::kDegree, b}, p);
      EXPECT_EQ(r.first, end);
      EXPECT_EQ(r.second - r.first, (b - 1) * 8);
      end = r.second;
    }
    EXPECT_EQ(end, skip_extension_total(p)) << d;
  }
  EXPECT_EQ(skip_extension_total({6, 1, SkipLane::B8}), 0u);
  // d = 0 must not underflow in d - 1.
  EXPECT_EQ(skip_extension_total({6, 0, SkipLane::B8}), 0u);
}

}  // namespace
}  // namespace morvat
