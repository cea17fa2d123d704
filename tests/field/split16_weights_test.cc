/*
 * Checks the split-form weighting of 16-bit field values against plain B16 products, at the kernel
 * levels able to run it. Values are first laid out as index bytes and weights become tables of
 * linear maps; the weighting then adds the mapped values into byte accumulators, one row per map.
 * Those are turned back into 16-bit values and compared with sums built one product at a time. The
 * form for several blocks is compared with single-block calls on the same tables.
 */
#include "field/split16_weights.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "field/tower_basis.h"
#include "kernel_levels.h"

namespace morvat {
namespace {

class Split16Weights : public testing::KernelLevelTest {
 protected:
  // The base SetUp goes first because it may already skip the level; the split form is then asked
  // about only for a test that is still going to run.
  void SetUp() override {
    KernelLevelTest::SetUp();
    if (!IsSkipped() && !split16_available()) GTEST_SKIP() << "split form runs at the AVX2 level and above";
  }
};
INSTANTIATE_KERNEL_LEVELS(Split16Weights);

// Sums of weighted runs against one product at a time: plain products and
// products followed by the tower map, odd and even run counts, all-ones and
// zero weights and values, and accumulators that already hold sums.
TEST_P(Split16Weights, SumsOfMapsMatchProductByProduct) {
  std::mt19937_64 rng(29);
  for (bool tower : {false, true})
    for (size_t count : {1u, 2u, 3u, 8u})
      for (size_t maps : {1u, 5u, 16u}) {
        // With 3 units a map uses 96 bytes of its 160-byte stride, which leaves 64 bytes to show a
        // write past the units.
        const size_t units = 3, points = 16 * units, acc_stride = 32 * units + 64;
        std::vector<B16> values(count * points);
        for (B16& v : values) v = B16{static_cast<uint16_t>(rng())};
        values[1] = B16{0xffff};
        values[2] = B16{};
        std::vector<std::vector<SplitMulTable16>> tables(count);
        std::vector<std::vector<B16>> weights(count);
        for (size_t t = 0; t < count; ++t)
          for (size_t j = 0; j < maps; ++j) {
            // Map 0 gets the all-ones weight and map 1 the zero weight, so with maps == 1 just the
            // all-ones case runs.
            const B16 w{static_cast<uint16_t>(j == 0 ? 0xffff : j == 1 ? 0 : rng())};
            weights[t].push_back(w);
            // Multiplying by w, with or without the tower map after it, is linear over GF(2), so
            // the images of the 16 single-bit values define the whole table.
            std::array<uint16_t, 16> images;
            for (unsigned b = 0; b < 16; ++b) {
              const uint16_t p = (w * B16{static_cast<uint16_t>(1u << b)}).v;
              images[b] = tower ? b16_to_tower(p) : p;
            }
            tables[t].push_back(split_linear_table16(images));
          }
        const size_t stride = units * kSplit16IndexBytes + 32;
        std::vector<uint8_t> indices(count * stride);
        for (size_t t = 0; t < count; ++t) split16_weight_indices(values.data() + t * points, units, indices.data() + t * stride);
        // Random starting bytes make a result that overwrites the accumulators differ from one
        // that adds to them.
        std::vector<uint8_t> acc(maps * acc_stride);
        for (uint8_t& b : acc) b = static_cast<uint8_t>(rng());
        const std::vector<uint8_t> before = acc;
        // One pointer per run, so ptrs[t][j] is the table of run t and map j.
        std::vector<const SplitMulTable16*> ptrs;
        for (const auto& t : tables) ptrs.push_back(t.data());
        split16_weigh(acc.data(), acc_stride, maps, indices.data(), stride, ptrs.data(), count, units);
        for (size_t j = 0; j < maps; ++j) {
          std::vector<uint16_t> got(points), start(points);
          split16_units_to_values(acc.data() + j * acc_stride, units, got.data(), 1);
          split16_units_to_values(before.data() + j * acc_stride, units, start.data(), 1);
          // The bytes past the units are left alone.
          for (size_t b = 32 * units; b < acc_stride; ++b) ASSERT_EQ(acc[j * acc_stride + b], before[j * acc_stride + b]);
          for (size_t p = 0; p < points; ++p) {
            uint16_t expected = start[p];
            for (size_t t = 0; t < count; ++t) {
              const uint16_t prod = (weights[t][j] * values[t * points + p]).v;
              expected ^= tower ? b16_to_tower(prod) : prod;
            }
            ASSERT_EQ(got[p], expected) << tower << " " << count << " " << maps << " " << j << " " << p;
          }
        }
        // Two sets of runs at once, each with its own accumulators: each as
        // when weighted alone.
        const std::vector<B16> values2(values.rbegin(), values.rend());
        std::vector<uint8_t> indices2(count * stride);
        for (size_t t = 0; t < count; ++t)
          split16_weight_indices(values2.data() + t * points, units, indices2.data() + t * stride);
        std::vector<uint8_t> acc2(maps * acc_stride);
        for (uint8_t& b : acc2) b = static_cast<uint8_t>(rng());
        // The copies start from the same bytes as the single-block results they are compared with,
        // so the buffers must match byte for byte, padding included.
        std::vector<uint8_t> alone2 = acc2, first = before;
        split16_weigh(alone2.data(), acc_stride, maps, indices2.data(), stride, ptrs.data(), count, units);
        uint8_t* const accs[] = {first.data(), acc2.data()};
        const uint8_t* const idx[] = {indices.data(), indices2.data()};
        split16_weigh_blocks(accs, 2, acc_stride, maps, idx, stride, ptrs.data(), count, units);
        ASSERT_EQ(first, acc) << tower << " " << count << " " << maps;
        ASSERT_EQ(acc2, alone2) << tower << " " << count << " " << maps;
      }
}

// Units back to values in order, at a stride.
TEST_P(Split16Weights, UnitsToValuesInvertsTheIndicesLayout) {
  std::vector<B16> values(32);
  // The low byte is i and the high byte 0x80 + i, for example 0x8101 for i = 1 and 0x9f1f for i =
  // 31, so swapped halves or misplaced values show.
  for (size_t i = 0; i < values.size(); ++i) values[i] = B16{static_cast<uint16_t>(0x0101 * i + 0x8000)};
  // The identity map: each unit then holds its values in split form.
  std::array<uint16_t, 16> images;
  for (unsigned b = 0; b < 16; ++b) images[b] = static_cast<uint16_t>(1u << b);
  const SplitMulTable16 id = split_linear_table16(images);
  const SplitMulTable16* row = &id;
  // Two units take 64 accumulator bytes. They start at zero so that the identity map leaves the
  // values alone in them.
  std::vector<uint8_t> indices(2 * kSplit16IndexBytes), acc(64, 0);
  split16_weight_indices(values.data(), 2, indices.data());
  split16_weigh(acc.data(), 64, 1, indices.data(), 2 * kSplit16IndexBytes, &row, 1, 2);
  std::vector<uint16_t> out(3 * 32, 0);
  split16_units_to_values(acc.data(), 2, out.data(), 3);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(out[3 * i], values[i].v) << i;
}

}  // namespace
}  // namespace morvat
