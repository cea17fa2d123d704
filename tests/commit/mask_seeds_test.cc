/*
 * Derives keys, unit seeds and mask streams from fixed inputs and compares them with independently
 * computed values or with error texts. Key derivation is checked by hashing the concatenated
 * inputs with b3sum. The stream tests lay out a small fold pool, build streams from it, and then
 * inspect their ciphers, cells and mask ids. In the zero-knowledge case the trace units come first
 * in the numbering and the evaluation units follow, so selecting an evaluation stream needs the
 * trace count as an offset. The last two tests cover noise column checks and claims masked with a
 * one-time pad, whose cursor carries over from call to call.
 */
#include "commit/mask_seeds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "field/subfield_embedding.h"
#include "field/tower_basis.h"
#include "tests/support/b3sum.h"
#include "tests/support/byte_stream_transcript.h"

namespace morvat {
namespace {

// Byte i is base + 7 * i modulo 256, so bytes32(9) begins 9, 16, 23 and each base gives a
// different array.
std::array<uint8_t, 32> bytes32(uint8_t base) {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(base + 7 * i);
  return b;
}

std::string b3(const std::vector<uint8_t>& v) { return test::b3sum_hex(v); }

// The spans borrow their bytes. A temporary passed as a part lives until the end of the calling
// expression, which is long enough because the bytes are copied here.
std::vector<uint8_t> cat(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// otp_key is BLAKE3(seed || label || the "otp_binding" squeeze of a copy):
// checked with b3sum over a transcript model, and the live transcript moves
// not at all.
TEST(MaskSeeds, OtpKeyAgainstB3sum) {
  const auto seed = bytes32(9);
  Transcript t = Transcript::create(bytes_of("caller"));
  testing::ByteStreamTranscript model("caller");
  t.absorb_u64("n", 5);
  model.u64("n", 5);
  // This copy must be taken after the absorb and before the first otp_key call, so that the
  // squeezes at the end start from the same state unless otp_key has moved t.
  Transcript untouched = t;
  // Squeezing a fork leaves the model as it was, which mirrors otp_key working on a copy of the
  // transcript.
  testing::ByteStreamTranscript fork = model;
  const std::array<uint8_t, 32> binding = fork.squeeze("otp_binding");
  for (std::string_view label : {kTraceKeyLabel, kPadKeyLabel, kPadFillerKeyLabel, kAuxFillerKeyLabel, kFoldMaskKeyLabel}) {
    const SecretKey key = otp_key(seed, t, label);
    EXPECT_EQ(test::hex(key.bytes), b3(cat({seed, bytes_of(label), binding}))) << label;
    // A repeated call gives the same key, which would fail if the first one had advanced t.
    EXPECT_EQ(otp_key(seed, t, label), key);
  }
  EXPECT_EQ(t.squeeze("after"), untouched.squeeze("after"));
}

TEST(MaskSeeds, TableKeysAndUnitSeeds) {
  const auto key = bytes32(3);
  const std::array<uint8_t, 32> piece = derive_seed(key, "trace_piece", 1);
  // The index is hashed as eight little-endian bytes, so 1 becomes 01 followed by seven zero
  // bytes.
  std::vector<uint8_t> index(8, 0);
  index[0] = 1;
  EXPECT_EQ(test::hex(piece), b3(cat({key, bytes_of("trace_piece"), index})));
}

// Lays out one table of six B32 columns with 2^10 rows each. The zk flag changes the query count
// and the plan's noise arguments together, so the two kinds of pool differ in both.
FoldPool worked_pool(bool zk) {
  ProofConfig c;
  c.fold_arity_log = 2;
  c.early_stop_vars = 3;
  c.log_inv_rate = 1;
  c.num_queries = zk ? 6 : 100;
  c.zero_knowledge = zk;
  c.outer_queries = 1;
  const std::vector<ColumnType> layout(6, ColumnType::B32);
  const std::vector<uint8_t> marks(6, 0);
  Result<RingSwitchPlan> plan = RingSwitchPlan::create(layout, std::nullopt, zk ? 1 : 0, zk ? 1 : 0, marks);
  EXPECT_TRUE(plan.ok());
  std::vector<FoldTableInput> tables;
  tables.push_back({std::move(plan).value(), 10});
  Result<FoldPool> pool = FoldPool::layout(std::move(tables), c);
  EXPECT_TRUE(pool.ok()) << (pool.ok() ? "" : pool.error().message());
  return std::move(pool).value();
}

// The columns point into the buffers held by data, so both have to be kept together for as long as
// a stream reads the trace.
struct Trace {
  std::vector<std::vector<uint8_t>> data;
  std::vector<TraceColumn> columns;
};

Trace trace_of(uint64_t columns, uint64_t rows, std::mt19937_64& g) {
  Trace t;
  // The outer vector gets its full size first. The inner buffers then stay in place while columns
  // take their addresses, and moving the Trace out keeps those buffers too.
  t.data.resize(columns);
  for (auto& d : t.data) {
    d.resize(4 * rows);
    for (auto& b : d) b = static_cast<uint8_t>(g());
    t.columns.push_back(TraceColumn::borrowed(ColumnType::B32, d.data(), rows));
  }
  return t;
}

// The worked layout's three trace units: the table key, then the further
// runs' derived seeds; each unit's columns are its packed columns.
TEST(MaskSeeds, TraceMasksOfASplitTable) {
  const FoldPool pool = worked_pool(false);
  ASSERT_EQ(pool.trace_runs.size(), 3u);
  std::mt19937_64 g(1);
  const Trace trace = trace_of(6, 1024, g);
  const std::span<const TraceColumn> cols[] = {trace.columns};
  const SecretKey keys[] = {SecretKey(bytes32(4))};
  Result<std::vector<MaskStream>> streams = build_trace_masks(pool, cols, keys);
  ASSERT_TRUE(streams) << streams.error().message();
  ASSERT_EQ(streams->size(), 3u);
  EXPECT_EQ((*streams)[0].cipher().round_keys, mask_cipher_from_seed(keys[0].span()).round_keys);
  // The index counts the further runs from 0: stream 1 is seeded with index 0 and stream 2 with
  // index 1, while stream 0 uses the table key directly.
  for (uint64_t k = 0; k < 2; ++k) {
    const std::array<uint8_t, 32> s = derive_seed(keys[0].span(), "trace_piece", k);
    EXPECT_EQ((*streams)[1 + k].cipher().round_keys, mask_cipher_from_seed(s).round_keys) << k;
  }
  // Unit 0 holds packed columns 0..3, each the trace column itself.
  const MaskStream& s0 = (*streams)[0];
  EXPECT_EQ(s0.log_rows(), 10u);
  EXPECT_EQ(s0.log_columns(), 2u);
  ASSERT_EQ(s0.columns().size(), 4u);
  std::vector<uint32_t> cells(1024);
  ASSERT_TRUE(s0.read_column_b32(3, 0, cells).ok());
  EXPECT_EQ(0, std::memcmp(cells.data(), trace.data[3].data(), 4096));
  // Six columns split as 4 + 1 + 1, so column 0 of the third unit is trace column 5.
  ASSERT_TRUE((*streams)[2].read_column_b32(0, 0, cells).ok());
  EXPECT_EQ(0, std::memcmp(cells.data(), trace.data[5].data(), 4096));
  // A table whose columns do not match its plan.
  const std::span<const TraceColumn> fewer[] = {std::span(trace.columns).first(5)};
  EXPECT_EQ(build_trace_masks(pool, fewer, keys).error().message(), "Invariant violation: lp10");
}

TEST(MaskSeeds, ZeroKnowledgeStreams) {
  const FoldPool pool = worked_pool(true);
  std::mt19937_64 g(2);
  const Trace trace = trace_of(6, 1024, g);
  const std::span<const TraceColumn> cols[] = {trace.columns};
  const SecretKey keys[] = {SecretKey(bytes32(5))};
  Result<std::vector<MaskStream>> streams = build_trace_masks(pool, cols, keys);
  ASSERT_TRUE(streams) << streams.error().message();
  ASSERT_EQ(streams->size(), pool.trace_runs.size());
  // The first unit: its added noise as masks !0, !1, ..., then the plan's
  // noise column (the first packed column, column Q) as mask 0.
  const uint64_t extra = pool.extra_noise[0];
  const auto first = (*streams)[0].columns();
  // Guards the reads below, which go up to index extra.
  ASSERT_GT(first.size(), extra);
  for (uint64_t i = 0; i < extra; ++i) {
    const auto* m = std::get_if<StreamColumn::Mask>(&first[i].source);
    ASSERT_NE(m, nullptr);
    // Added noise counts down from 2^64 - 1 (i = 0 gives all ones, i = 1 gives all ones but the
    // lowest bit), while the plan's noise starts at 0. The two sets of ids share one cipher, and
    // equal ids would repeat a mask.
    EXPECT_EQ(m->mask_id, ~i);
  }
  const auto* own = std::get_if<StreamColumn::Mask>(&first[extra].source);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->mask_id, 0u);
  // The helper unit and the two mask units of the kind-1 group.
  std::vector<B128> planes(1024);
  // One range, 0 to 1024, covers all the planes. The two-range case further down covers the same
  // rows but is refused.
  std::optional<HelperPlanes> hp[] = {HelperPlanes{planes, {{0, 1024}}}};
  const SecretKey helper_keys[] = {SecretKey(bytes32(6))};
  const SecretKey fold_mask(bytes32(7));
  Result<std::vector<MaskStream>> eval = build_eval_mask_streams(pool, hp, helper_keys, &fold_mask);
  ASSERT_TRUE(eval) << eval.error().message();
  ASSERT_EQ(eval->size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    ASSERT_EQ((*eval)[i].columns().size(), 1u);
    // Stream 1 carries mask 0 and stream 2 carries mask 1; std::get throws if the column is any
    // other kind of source.
    EXPECT_EQ(std::get<StreamColumn::Mask>((*eval)[i].columns()[0].source).mask_id, i - 1);
  }
  const FoldGroup* group1 = pool.find_group(1);
  ASSERT_NE(group1, nullptr);
  // The group numbers its units across the whole pool, so the offset is the number of trace units
  // that precede the first evaluation stream. The result points into eval, which must outlive it.
  Result<std::vector<const MaskStream*>> picked = select_mask_streams(*group1, *eval, pool.trace_runs.size());
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)[0], &(*eval)[0]);
  EXPECT_EQ(select_mask_streams(*group1, *eval, 0).error().message(), "Invariant violation: lp14");
  // Mask units need the fold_mask key; a table with a helper unit needs its planes.
  EXPECT_EQ(build_eval_mask_streams(pool, hp, helper_keys, nullptr).error().message(), "Invariant violation: lp15");
  std::optional<HelperPlanes> none[] = {std::nullopt};
  EXPECT_EQ(build_eval_mask_streams(pool, none, helper_keys, &fold_mask).error().message(),
            "Invariant violation: lp04");
  std::optional<HelperPlanes> two[] = {HelperPlanes{planes, {{0, 512}, {512, 1024}}}};
  EXPECT_EQ(build_eval_mask_streams(pool, two, helper_keys, &fold_mask).error().message(),
            "Invariant violation: lp12");
}

TEST(MaskSeeds, NoiseColumnChecks) {
  // A successful check leaves the mask ids it met in seen, in column order. With a count of 2 the
  // zero column in third place is not looked at.
  std::vector<uint64_t> seen;
  const std::vector<StreamColumn> cols = {StreamColumn::mask(~uint64_t{0}), StreamColumn::mask(0), StreamColumn::zero()};
  EXPECT_TRUE(check_noise_columns(cols, 2, seen).ok());
  EXPECT_EQ(seen, (std::vector<uint64_t>{~uint64_t{0}, 0}));
  // Four noise columns are asked of a list of three, which gives lp20 rather than the lp21 of the
  // cases below.
  EXPECT_EQ(check_noise_columns(cols, 4, seen).error().message(), "Invariant violation: lp20");
  std::vector<uint64_t> fresh;
  // A count of 3 reaches the zero column, which is not a mask. The list of ids starts empty, so a
  // repeated id cannot be the cause.
  EXPECT_EQ(check_noise_columns(cols, 3, fresh).error().message(), "Invariant violation: lp21");
  const std::vector<StreamColumn> twice = {StreamColumn::mask(1), StreamColumn::mask(1)};
  fresh.clear();
  // Both columns are masks, but they share id 1, and a repeated id is refused with the same error.
  EXPECT_EQ(check_noise_columns(twice, 2, fresh).error().message(), "Invariant violation: lp21");
}

TEST(MaskSeeds, MaskColumnsAndMaskedClaims) {
  const auto seed = bytes32(8);
  // Mask id 3 with 2^11 = 2048 rows; the loop below expects each narrow B32 cell to be embedded in
  // B128 and then lifted to B256.
  Result<WipingVector<B256>> col = next_mask_column(seed, kFieldB32, 3, 11);
  ASSERT_TRUE(col);
  ASSERT_EQ(col->size(), 2048u);
  const MaskCipher cipher = mask_cipher_from_seed(seed);
  std::vector<uint32_t> cells(2048);
  aes128_counter_cells_b32(cipher, 3, 0, cells.data(), cells.size());
  for (size_t r = 0; r < cells.size(); ++r) ASSERT_EQ((*col)[r], B256::from_b128(embed_b32_cell(cells[r]))) << r;
  // Claims masked by the pad's entries in polynomial form, then back in tower form.
  std::mt19937_64 g(3);
  std::vector<B256> claims(3);
  for (auto& c : claims) c = {{g(), g()}, {g(), g()}};
  // Four entries for three claims: the first masking takes entries 0 to 2 and leaves the cursor at
  // 3.
  OneTimePad pad = OneTimePad::expand(seed, 4);
  Result<std::vector<B256>> masked = mask_claims_with_pad(claims, &pad);
  ASSERT_TRUE(masked);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*masked)[i], poly_to_tower(tower_to_poly(claims[i]) + pad.entries()[i]));
  EXPECT_EQ(pad.cursor(), 3u);
  // Without a pad the claims come back unchanged.
  Result<std::vector<B256>> plain = mask_claims_with_pad(claims, nullptr);
  EXPECT_EQ(*plain, claims);
  // Three more claims would need entries 3 to 5, but just entry 3 is left, so the call fails.
  Result<std::vector<B256>> past = mask_claims_with_pad(claims, &pad);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "Protocol error (outer): one-time pad exhausted");
}

}  // namespace
}  // namespace morvat
