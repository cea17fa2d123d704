#include "program/bus_key_slots.h"

#include <gtest/gtest.h>

namespace morvat {
namespace {

TEST(BusKeySlots, ColumnsTakeOneSlotEachAndPermutationsOneMore) {
  const BusSource column{SourceKind{SourceKind::Column{0}}, ""};
  const BusSource three{SourceKind{SourceKind::Columns{{1, 2, 3}}}, ""};
  const BusSource none{SourceKind{SourceKind::Columns{{}}}, ""};
  const BusSource constant{SourceKind{SourceKind::Constant{7}}, ""};
  PermutationCheckSpec spec;
  spec.sources = {column, three, constant};
  spec.kind = BusKind::Lookup;
  EXPECT_EQ(bus_key_slot_count(spec), 5u);
  spec.kind = BusKind::Permutation;
  EXPECT_EQ(bus_key_slot_count(spec), 6u);
  spec.sources.clear();
  EXPECT_EQ(bus_key_slot_count(spec), 1u);
  spec.sources = {none};
  EXPECT_EQ(bus_key_slot_count(spec), 1u);
}

}  // namespace
}  // namespace morvat
