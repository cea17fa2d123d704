/*
 * Checks gather_claim_refs, which turns index records into pointer triples: the head of one list,
 * an indexed entry of another, and a number passed through unchanged.
 */
#include "program/claim_refs.h"

#include <gtest/gtest.h>

#include <vector>

#include "field/binary_field.h"

namespace morvat {
namespace {

TEST(GatherClaimRefs, ResolvesTriples) {
  const B256 e[4] = {B256::zero(), B256::one(), B256::t(), B256::one() + B256::t()};
  ClaimRefRecord<B256> record;
  record.element_lists = {{&e[0], &e[1]}, {&e[2], &e[3], &e[1]}};
  // For {0, 1, 2, 7}, the head of list 0 is &e[0] and entry 2 of list 1 is &e[1].
  record.refs = {{0, 1, 2, 7}, {1, 0, 1, 9}, {1, 1, 0, 0}};
  std::vector<ClaimRefTriple<B256>> got = gather_claim_refs(record);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (ClaimRefTriple<B256>{&e[0], &e[1], 7}));
  EXPECT_EQ(got[1], (ClaimRefTriple<B256>{&e[2], &e[1], 9}));
  EXPECT_EQ(got[2], (ClaimRefTriple<B256>{&e[2], &e[2], 0}));
  EXPECT_TRUE(gather_claim_refs(ClaimRefRecord<B256>{}).empty());
}

TEST(GatherClaimRefs, OutOfRangeIsAFault) {
  const B256 x = B256::one();
  ClaimRefRecord<B256> base;
  base.element_lists = {{&x}, {}};
  // The last two refs name the empty list, which has neither a head nor an entry 0.
  const ClaimRef bad[] = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 1, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}};
  for (const ClaimRef& r : bad) {
    ClaimRefRecord<B256> record = base;
    record.refs = {r};
    EXPECT_THROW(gather_claim_refs(record), InternalFault);
  }
}

}  // namespace
}  // namespace morvat
