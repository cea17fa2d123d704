// The replay checker's own reading of a proof against the library's encoder:
// every member of a Proof comes back where the checker looks for it, absent
// optional members stay absent, and a buffer that is not a whole proof is
// refused with a message rather than read.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/prover/example_fixture.h"
#include "tests/support/replay_checker.h"
#include "tests/support/replay_checker_proof.h"
#include "wire/proof_encoder.h"

namespace morvat {
namespace {

// Byte i is n * 29 + i * 11 + (n >> 8) cut to eight bits, so element(1) starts 29, 40, 51. The
// last term keeps n and n + 256 apart, since 256 * 29 is zero modulo 256.
B256 element(uint32_t n) {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(n * 29 + i * 11 + (n >> 8));
  return *B256::from_bytes(b);
}

// Consecutive numbers make neighbouring entries differ: elements(60, 5) holds element(60) to
// element(64), so a reader that drops, repeats or reorders an entry is noticed. A count of zero
// gives an empty list.
std::vector<B256> elements(uint32_t first, size_t count) {
  std::vector<B256> v;
  for (size_t i = 0; i < count; ++i) v.push_back(element(first + static_cast<uint32_t>(i)));
  return v;
}

// Values step by 5 and wrap at 256, so bytes(9, 96) starts 9, 14, 19. As 5 is odd, nothing repeats
// within 256 bytes and a shifted read shows.
std::vector<uint8_t> bytes(uint8_t first, size_t count) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i < count; ++i) v.push_back(static_cast<uint8_t>(first + i * 5));
  return v;
}

// root(1) starts 1, 2, 7 and root(2) starts 2, 1, 4. Two roots built from different first bytes
// differ at each position, so roots that trade places cannot compare equal.
MerkleRoot root(uint8_t first) {
  MerkleRoot r;
  for (size_t i = 0; i < 32; ++i) r[i] = static_cast<uint8_t>(first ^ (i * 3));
  return r;
}

// Gives each part its own stretch of element numbers. Seed 120 with 3 rounds and 15 skip values
// takes 120 for the final value, 121 to 135 for the skip, and starts the rounds at 170, 187 and
// 204. The stretches stay apart up to 49 skip values and 17 values a round.
RoundProof round_proof(uint32_t seed, size_t rounds, size_t degree, size_t skip) {
  RoundProof p;
  p.final_val = element(seed);
  p.skip_poly = elements(seed + 1, skip);
  for (size_t r = 0; r < rounds; ++r)
    p.round_polys.push_back(elements(seed + 50 + static_cast<uint32_t>(r * 17), degree));
  return p;
}

// The second list starts 300 numbers after the first, so the halves share no element number while
// a is at most 300, and non-empty halves read in the wrong order are caught.
ValuePair pair(uint32_t seed, size_t a, size_t b) { return {elements(seed, a), elements(seed + 300, b)}; }

// The two byte lists differ in start and in length, 64 against 32, so a reader that exchanges them
// fails in expect_row_opening.
OuterOpening outer_opening(uint32_t seed) {
  return {{3, 9, 12}, elements(seed, 6), bytes(static_cast<uint8_t>(seed), 64), bytes(static_cast<uint8_t>(seed + 1), 32)};
}

// With zero knowledge, two chiplets (one with a skip) and a LogUp helper tree.
Proof full_proof() {
  Proof p;
  p.trace_root = root(1);
  p.logup_h_root = root(2);
  p.main_round_proof = round_proof(10, 4, 3, 0);
  p.main_logup_values = pair(20, 2, 3);
  p.main_claims = pair(30, 4, 7);
  p.eval_fold.eval_round_proof = round_proof(40, 6, 2, 0);
  p.eval_fold.eval_masters = elements(60, 5);
  p.eval_fold.eval_masks = elements(70, 2);
  p.eval_fold.fold_elements_a = elements(80, 8);
  p.eval_fold.fold_bytes = bytes(9, 96);
  p.eval_fold.fold_elements_b = elements(90, 4);
  // The second opening has an empty list in the middle: an empty vector nested in a list of
  // openings has to come back empty, without shifting what follows it.
  p.eval_fold.fold_openings = {{bytes(1, 40), bytes(2, 64), bytes(3, 32)}, {bytes(4, 8), {}, bytes(5, 32)}};
  // The chiplet lists all need the same length, two here, because expect_decoded walks three of
  // them with a single index.
  p.chiplet_row_counts = {1024, 16384};
  p.chiplet_round_proofs = {round_proof(100, 6, 4, 0), round_proof(120, 3, 2, 15)};
  p.chiplet_logup_values = {pair(140, 0, 0), pair(150, 1, 2)};
  p.chiplet_claims = {pair(160, 6, 2), pair(170, 4, 9)};
  p.outer_rows_root = root(3);
  // The second and third coefficient lists both hold eight elements, but from 210 and from 220, so
  // exchanging them is caught by value where the length would not tell.
  p.outer_proof = OuterProof{root(4), elements(200, 4), elements(210, 8), elements(220, 8), outer_opening(230),
                             outer_opening(240)};
  return p;
}

void expect_sumcheck(const testing::ProofSumcheck& got, const RoundProof& want) {
  EXPECT_EQ(got.final_value, want.final_val);
  EXPECT_EQ(got.skip_values, want.skip_poly);
  EXPECT_EQ(got.rounds, want.round_polys);
}

void expect_pair(const testing::ProofPair& got, const ValuePair& want) {
  EXPECT_EQ(got.first, want.first);
  EXPECT_EQ(got.second, want.second);
}

// The checker's neutral names meet the library's here: path_a has to be the siblings and path_b
// the cap. Both are byte lists, so the compiler would accept them the wrong way round.
void expect_row_opening(const testing::ProofRowOpening& got, const OuterOpening& want) {
  EXPECT_EQ(got.indices, want.indices);
  EXPECT_EQ(got.values, want.values);
  EXPECT_EQ(got.path_a, want.siblings);
  EXPECT_EQ(got.path_b, want.cap);
}

// The decoder hands roots back as byte vectors. Converting the library's fixed-size root lets the
// comparison cover the length as well as the contents.
std::vector<uint8_t> as_vector(const MerkleRoot& r) { return {r.begin(), r.end()}; }

// An ASSERT in this helper returns from the helper alone, so the calling test goes on to its next
// step after such a failure.
void expect_decoded(const testing::DecodedProof& d, const Proof& p) {
  EXPECT_EQ(d.version, 9u);
  EXPECT_EQ(d.trace_root, as_vector(p.trace_root));
  // Presence is compared before the value. Past this line both sides are set or both are empty,
  // which is what makes dereferencing the decoded optional valid; pad_root and outer follow the
  // same order.
  ASSERT_EQ(d.logup_h_root.has_value(), p.logup_h_root.has_value());
  if (p.logup_h_root) {
    EXPECT_EQ(*d.logup_h_root, as_vector(*p.logup_h_root));
  }
  expect_sumcheck(d.main_sumcheck, p.main_round_proof);
  expect_pair(d.main_logup, p.main_logup_values);
  expect_pair(d.main_claims, p.main_claims);
  expect_sumcheck(d.eval_sumcheck, p.eval_fold.eval_round_proof);
  EXPECT_EQ(d.eval_masters, p.eval_fold.eval_masters);
  EXPECT_EQ(d.eval_masks, p.eval_fold.eval_masks);
  EXPECT_EQ(d.fold_round_values, p.eval_fold.fold_elements_a);
  EXPECT_EQ(d.fold_round_roots, p.eval_fold.fold_bytes);
  EXPECT_EQ(d.fold_final_layer, p.eval_fold.fold_elements_b);
  // The loop below indexes both lists, so unequal sizes have to stop the helper first.
  ASSERT_EQ(d.fold_openings.size(), p.eval_fold.fold_openings.size());
  for (size_t i = 0; i < d.fold_openings.size(); ++i) {
    EXPECT_EQ(d.fold_openings[i].opened, p.eval_fold.fold_openings[i].values);
    EXPECT_EQ(d.fold_openings[i].path_a, p.eval_fold.fold_openings[i].siblings);
    EXPECT_EQ(d.fold_openings[i].path_b, p.eval_fold.fold_openings[i].cap);
  }
  EXPECT_EQ(d.chiplet_num_rows, p.chiplet_row_counts);
  ASSERT_EQ(d.chiplet_sumchecks.size(), p.chiplet_round_proofs.size());
  ASSERT_EQ(d.chiplet_logups.size(), p.chiplet_logup_values.size());
  ASSERT_EQ(d.chiplet_claims.size(), p.chiplet_claims.size());
  for (size_t i = 0; i < p.chiplet_round_proofs.size(); ++i) {
    expect_sumcheck(d.chiplet_sumchecks[i], p.chiplet_round_proofs[i]);
    expect_pair(d.chiplet_logups[i], p.chiplet_logup_values[i]);
    expect_pair(d.chiplet_claims[i], p.chiplet_claims[i]);
  }
  ASSERT_EQ(d.pad_root.has_value(), p.outer_rows_root.has_value());
  if (p.outer_rows_root) {
    EXPECT_EQ(*d.pad_root, as_vector(*p.outer_rows_root));
  }
  ASSERT_EQ(d.outer.has_value(), p.outer_proof.has_value());
  if (p.outer_proof) {
    const OuterProof& o = *p.outer_proof;
    EXPECT_EQ(d.outer->aux_root, as_vector(o.aux_root));
    EXPECT_EQ(d.outer->w, o.w_coeffs);
    EXPECT_EQ(d.outer->q, o.q_coeffs);
    EXPECT_EQ(d.outer->p0, o.p0_coeffs);
    expect_row_opening(d.outer->pad_opening, o.pad_opening);
    expect_row_opening(d.outer->aux_opening, o.aux_opening);
  }
}

TEST(ReplayDecode, ReadsEveryMemberTheEncoderWrites) {
  const Proof full = full_proof();
  Proof plain = full;  // no zero knowledge, no chiplets, no helper tree
  plain.logup_h_root.reset();
  plain.outer_rows_root.reset();
  plain.outer_proof.reset();
  // The masks are a plain list, not an optional, so their absence is expressed by an empty list.
  plain.eval_fold.eval_masks.clear();
  plain.chiplet_row_counts.clear();
  plain.chiplet_round_proofs.clear();
  plain.chiplet_logup_values.clear();
  plain.chiplet_claims.clear();
  // The list type is spelled out because &full and &plain differ in constness, and a bare braced
  // list could not deduce one element type. Pointers also avoid copying the proofs.
  for (const Proof* p : std::initializer_list<const Proof*>{&full, &plain}) {
    const wire::ProofBuffer buffer = wire::encode_proof_buffer(*p);
    testing::DecodeResult d = testing::decode_proof(buffer.bytes());
    ASSERT_TRUE(d.proof.has_value()) << d.failure;
    expect_decoded(*d.proof, *p);

    // The bytes need not be aligned where the caller holds them.
    std::vector<uint8_t> shifted(buffer.bytes().size() + 1);
    // The copy starts one byte into a fresh allocation, so any load that relies on the encoder's
    // alignment now meets an odd address.
    std::copy(buffer.bytes().begin(), buffer.bytes().end(), shifted.begin() + 1);
    testing::DecodeResult again = testing::decode_proof(std::span<const uint8_t>(shifted).subspan(1));
    ASSERT_TRUE(again.proof.has_value()) << again.failure;
    expect_decoded(*again.proof, *p);
  }
}

// A changed offset can move a vector of 8-byte aligned elements to an address
// the verifier's 4-byte check lets through; the reader must still load
// nothing misaligned (the sanitizer builds catch one).
TEST(ReplayDecode, ChangedBytesAreReadWithoutMisalignedLoads) {
  const wire::ProofBuffer buffer = wire::encode_proof_buffer(full_proof());
  const std::span<const uint8_t> whole = buffer.bytes();
  // Counts the changed buffers that still decode; each has_value() adds 0 or 1.
  size_t read = 0;
  for (size_t at = 0; at < whole.size(); ++at)
    for (uint8_t flip : {uint8_t{0x04}, uint8_t{0x0c}}) {
      // Starts again from the honest bytes, so each attempt carries a single change. With a low
      // offset byte of 0x10, the flip 0x04 gives 0x14, a move of 4, and 0x0c gives 0x1c, a move of
      // 12; both lose 8-byte alignment.
      std::vector<uint8_t> changed(whole.begin(), whole.end());
      changed[at] ^= flip;
      read += testing::decode_proof(changed).proof.has_value();
    }
  // If every changed buffer were refused up front, the loop would have exercised no reads at all,
  // so at least one has to get through.
  EXPECT_GT(read, 0u);
}

TEST(ReplayDecode, RefusesWhatIsNotAWholeProof) {
  const wire::ProofBuffer buffer = wire::encode_proof_buffer(full_proof());
  const std::span<const uint8_t> whole = buffer.bytes();
  EXPECT_FALSE(testing::decode_proof({}).proof.has_value());
  // Three bytes cannot even hold the four-byte root offset that opens a FlatBuffer.
  EXPECT_FALSE(testing::decode_proof(whole.first(3)).proof.has_value());
  for (size_t cut : {whole.size() / 3, whole.size() / 2, whole.size() - 1}) {
    const testing::DecodeResult d = testing::decode_proof(whole.first(cut));
    EXPECT_FALSE(d.proof.has_value()) << cut;
    EXPECT_FALSE(d.failure.empty());
  }
  // A root offset past the end of the buffer.
  std::vector<uint8_t> bad(whole.begin(), whole.end());
  // The root offset is little endian, so byte 3 is its top byte. Setting it to 0x7f makes the
  // offset at least 0x7f000000, over two billion, far beyond this buffer.
  bad[3] = 0x7f;
  EXPECT_FALSE(testing::decode_proof(bad).proof.has_value());

  // A proof without its evaluation and fold part is refused by name, not read.
  Proof p = full_proof();
  flatbuffers::FlatBufferBuilder b;
  // FlatBuffers does not allow a vector to be built while a table is open, so the root bytes are
  // written before the table builder starts.
  const auto trace = b.CreateVector(p.trace_root.data(), 32);
  wire::fb::WireProofBuilder rb(b);
  rb.add_trace_root(trace);
  rb.add_version(9);
  b.Finish(rb.Finish());
  const testing::DecodeResult d = testing::decode_proof({b.GetBufferPointer(), b.GetSize()});
  EXPECT_FALSE(d.proof.has_value());
  EXPECT_NE(d.failure.find("incomplete"), std::string::npos) << d.failure;
}

// Whole-proof replays of malformed proofs end in a refusal that names what is
// wrong, never a crash or a read past a list.
TEST(ReplayDecode, MalformedProofsOfTheExampleAreRefused) {
  const std::vector<uint8_t> bundle = testing::example_bundle(10);
  ASSERT_FALSE(bundle.empty());
  const std::span<const uint8_t> label = {reinterpret_cast<const uint8_t*>("x"), 1};
  // Encodes the proof and returns the checker's message, where an empty string means acceptance.
  // The buffer is a local that outlives the check, so the bytes stay valid while they are read.
  auto refusal = [&](const Proof& p) {
    const wire::ProofBuffer buffer = wire::encode_proof_buffer(p);
    return testing::replay_check(bundle, label, buffer.bytes()).failure;
  };
  Proof base = full_proof();  // its shapes fit no statement of the example
  base.chiplet_row_counts.clear();
  base.chiplet_round_proofs.clear();
  base.chiplet_logup_values.clear();
  base.chiplet_claims.clear();
  base.outer_rows_root.reset();
  base.logup_h_root.reset();
  // Both lists become empty, which leaves base without LogUp values as well as without a helper
  // root. The variants below copy base and each put one thing back or break one thing.
  base.main_logup_values = pair(20, 0, 0);
  base.outer_proof.reset();
  // Since base is already refused, a variant that has to show its own reason searches the message
  // for a word instead of only testing that there is one.
  EXPECT_NE(refusal(base), "");
  Proof chiplets = base;  // one chiplet list entry too many
  chiplets.chiplet_row_counts = {1024};
  chiplets.chiplet_round_proofs = {round_proof(1, 2, 2, 0)};
  chiplets.chiplet_logup_values = {pair(2, 0, 0)};
  chiplets.chiplet_claims = {pair(3, 2, 2)};
  EXPECT_NE(refusal(chiplets).find("chiplet"), std::string::npos) << refusal(chiplets);
  Proof zk = base;  // outer parts without zero knowledge
  zk.outer_rows_root = root(5);
  zk.outer_proof = full_proof().outer_proof;
  EXPECT_NE(refusal(zk).find("zero knowledge"), std::string::npos) << refusal(zk);
  Proof no_rounds = base;
  no_rounds.main_round_proof.round_polys.clear();
  EXPECT_NE(refusal(no_rounds), "");
  Proof uneven = base;
  // Round 1 now has four values while the other three rounds keep three.
  uneven.main_round_proof.round_polys[1].push_back(element(1));
  EXPECT_NE(refusal(uneven), "");
  Proof helper = base;  // a LogUp helper root where the pool has no helper group
  helper.logup_h_root = root(6);
  EXPECT_NE(refusal(helper), "");
  EXPECT_NE(testing::replay_check(bundle, label, {}).failure, "");
  // Read as a root offset, four of these bytes give 0x5a5a5a5a, far past the 4096 bytes supplied.
  const std::vector<uint8_t> noise(4096, 0x5a);
  EXPECT_NE(testing::replay_check(bundle, label, noise).failure, "");
  // The temporary buffer lives until the end of the full expression, so its bytes are still there
  // while the check runs.
  EXPECT_NE(testing::replay_check({}, label, wire::encode_proof_buffer(base).bytes()).failure.find("bundle"),
            std::string::npos);
}

}  // namespace
}  // namespace morvat
