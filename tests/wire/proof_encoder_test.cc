/*
 * Builds sample proofs from small integer seeds, encodes them and checks the bytes by two separate
 * routes. One reads the buffer back through the generated accessors into a Proof and compares it
 * with the source; the other has flatc turn the bytes into JSON from the schema and compares that
 * with JSON written here by hand. Further tests cover which slots are absent or empty, 8-byte
 * alignment, and the allocator under the builder: its block sizes, the bytes kept across a growth
 * and the refusal near 2 GiB. The accessors read without bounds checks, so the round-trip tests
 * run the stock verifier first.
 */
#include "wire/proof_encoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/internal_fault.h"

namespace morvat::wire {
namespace {

// Distinct elements: every byte depends on the element's number and position.
B256 element(uint32_t n) {
  // All arithmetic is taken modulo 256. Since n * 31 repeats after 256 numbers, n >> 8 is added to
  // tell those apart: element(0) starts with byte 0 and element(256) with byte 1.
  std::array<uint8_t, 32> bytes;
  for (size_t i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(n * 31 + i * 7 + (n >> 8));
  return *B256::from_bytes(bytes);
}

// Consecutive element numbers, so a list that is shifted, reordered or cut short no longer
// compares equal. A count of 0 gives an empty list.
std::vector<B256> elements(uint32_t first, size_t count) {
  std::vector<B256> v;
  for (size_t i = 0; i < count; ++i) v.push_back(element(first + static_cast<uint32_t>(i)));
  return v;
}

// Steps of 3 with wrap-around: bytes(7, 64) starts 7, 10, 13. As 3 is odd, the pattern repeats
// only after 256 bytes.
std::vector<uint8_t> bytes(uint8_t first, size_t count) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i < count; ++i) v.push_back(static_cast<uint8_t>(first + i * 3));
  return v;
}

// Consecutive bytes, so root(1) holds 1 to 32. Different first values keep the roots of one proof
// apart, and a swap of two roots shows up.
MerkleRoot root(uint8_t first) {
  MerkleRoot r;
  for (size_t i = 0; i < 32; ++i) r[i] = static_cast<uint8_t>(first + i);
  return r;
}

// Numbers the parts from one seed: the final value takes seed, the skip values start at seed + 1,
// and round r starts at seed + 100 + 20 r. With seed 300, 15 skip values use 301 to 315 and rounds
// 0 and 1 start at 400 and 420. Parts stay disjoint while skip is below 100 and degree at most 20.
RoundProof round_proof(uint32_t seed, size_t rounds, size_t degree, size_t skip) {
  RoundProof p;
  p.final_val = element(seed);
  p.skip_poly = elements(seed + 1, skip);
  for (size_t r = 0; r < rounds; ++r) p.round_polys.push_back(elements(seed + 100 + static_cast<uint32_t>(r * 20), degree));
  return p;
}

// The second list starts 500 numbers after the first, so swapped halves are noticed: pair(30, 3,
// 4) holds elements 30 to 32 and 530 to 533.
ValuePair pair(uint32_t seed, size_t a, size_t b) { return {elements(seed, a), elements(seed + 500, b)}; }

// A proof without zero knowledge, chiplets or a LogUp helper tree.
Proof plain_proof() {
  // The optional members stay unset and the chiplet lists empty. Sizes differ between neighbouring
  // lists, and the second fold opening has an empty middle list, so empty vectors are also covered
  // inside a nested table.
  Proof p;
  p.trace_root = root(1);
  p.main_round_proof = round_proof(10, 3, 2, 0);
  p.main_logup_values = pair(20, 0, 0);
  p.main_claims = pair(30, 3, 4);
  p.eval_fold.eval_round_proof = round_proof(40, 5, 2, 0);
  p.eval_fold.eval_masters = elements(50, 2);
  p.eval_fold.fold_elements_a = elements(60, 6);
  p.eval_fold.fold_bytes = bytes(7, 64);
  p.eval_fold.fold_elements_b = elements(70, 4);
  p.eval_fold.fold_openings = {{bytes(1, 40), bytes(2, 96), bytes(3, 32)}, {bytes(4, 8), {}, bytes(5, 64)}};
  return p;
}

// Zero knowledge, two chiplets, a LogUp helper tree and a skipped table.
Proof full_proof() {
  // Starts from the plain proof and replaces parts of it; the trace root and the fold data are
  // inherited. The chiplet lists run in parallel, one entry per chiplet: 1024 = 2^10 rows go with
  // 10 rounds, 16384 = 2^14 with 14. The last list of aux_opening is left empty on purpose of the
  // absent-or-empty test below.
  Proof p = plain_proof();
  p.logup_h_root = root(9);
  p.main_round_proof = round_proof(11, 4, 3, 7);
  p.main_logup_values = pair(21, 3, 2);
  p.main_claims = pair(31, 5, 6);
  p.eval_fold.eval_masks = elements(55, 3);
  p.chiplet_row_counts = {1024, 16384};
  p.chiplet_round_proofs = {round_proof(200, 10, 2, 0), round_proof(300, 14, 4, 15)};
  p.chiplet_logup_values = {pair(400, 1, 1), pair(410, 0, 0)};
  p.chiplet_claims = {pair(420, 10, 2), pair(430, 15, 3)};
  p.outer_rows_root = root(77);
  OuterProof o;
  o.aux_root = root(88);
  o.w_coeffs = elements(600, 4);
  o.q_coeffs = elements(610, 8);
  o.p0_coeffs = elements(620, 8);
  o.pad_opening = {{1, 5, 9}, elements(630, 6), bytes(11, 64), bytes(12, 32)};
  o.aux_opening = {{1, 5, 9}, elements(640, 9), bytes(13, 32), {}};
  p.outer_proof = o;
  return p;
}

// An independent reader: the generated accessors back into a Proof.
std::vector<B256> read(const flatbuffers::Vector<const fb::WireProofField*>* v) {
  // A missing vector reads as an empty one, so comparing whole proofs cannot tell the two apart.
  // AbsentAndEmptyFieldsDiffer checks that difference on the raw pointers.
  std::vector<B256> out;
  if (v == nullptr) return out;
  for (const fb::WireProofField* f : *v) out.push_back(*B256::from_bytes({f->bytes()->data(), 32}));
  return out;
}
std::vector<uint8_t> read(const flatbuffers::Vector<uint8_t>* v) {
  return v ? std::vector<uint8_t>(v->begin(), v->end()) : std::vector<uint8_t>{};
}
// Needs a vector that is present: read_back tests the pointer of an optional root before calling
// this.
MerkleRoot read_root(const flatbuffers::Vector<uint8_t>* v) {
  MerkleRoot r{};
  EXPECT_EQ(v->size(), 32u);
  std::copy(v->begin(), v->end(), r.begin());
  return r;
}
// The final value is a struct stored inline in the table and the rounds are a vector of tables;
// both are dereferenced directly, so the encoder has to write them even for a proof with no
// rounds.
RoundProof read(const fb::WireSumcheckProof* s) {
  RoundProof p;
  p.final_val = *B256::from_bytes({s->final_value()->bytes()->data(), 32});
  p.skip_poly = read(s->skip_values());
  for (const fb::WireRoundPoly* r : *s->rounds()) p.round_polys.push_back(read(r->values()));
  return p;
}
// Both table types map to the same ValuePair, so the order here fixes the meaning: h_evals and
// point become first, claim_sums and values become second. pair_json callers use the same order.
ValuePair read(const fb::WireLogUpValues* v) { return {read(v->h_evals()), read(v->claim_sums())}; }
ValuePair read(const fb::WireEvalClaims* v) { return {read(v->point()), read(v->values())}; }
// The braces fill OuterOpening by position: indices, values, then path_a as siblings and path_b as
// cap, matching opening_json.
OuterOpening read(const fb::WireRowOpening* o) {
  return {{o->indices()->begin(), o->indices()->end()}, read(o->values()), read(o->path()->path_a()),
          read(o->path()->path_b())};
}

// Sets an optional member only if its slot is present, so a slot written for an unset member makes
// the comparison fail. The chiplet lists and fold openings are dereferenced without a test, which
// relies on the encoder writing empty lists too.
Proof read_back(const fb::WireProof& w) {
  Proof p;
  p.trace_root = read_root(w.trace_root());
  if (w.logup_h_root()) p.logup_h_root = read_root(w.logup_h_root());
  p.main_round_proof = read(w.main_sumcheck());
  p.main_logup_values = read(w.main_logup());
  p.main_claims = read(w.main_claims());
  const fb::WirePcsProof& pcs = *w.pcs();
  p.eval_fold.eval_round_proof = read(pcs.eval_sumcheck());
  p.eval_fold.eval_masters = read(pcs.eval_masters());
  p.eval_fold.eval_masks = read(pcs.eval_masks());
  p.eval_fold.fold_elements_a = read(pcs.fold_round_values());
  p.eval_fold.fold_bytes = read(pcs.fold_round_roots());
  p.eval_fold.fold_elements_b = read(pcs.fold_final_layer());
  for (const fb::WireFoldOpening* o : *pcs.fold_openings())
    p.eval_fold.fold_openings.push_back({read(o->opened()), read(o->path()->path_a()), read(o->path()->path_b())});
  p.chiplet_row_counts.assign(w.chiplet_num_rows()->begin(), w.chiplet_num_rows()->end());
  for (const fb::WireSumcheckProof* s : *w.chiplet_sumchecks()) p.chiplet_round_proofs.push_back(read(s));
  for (const fb::WireLogUpValues* v : *w.chiplet_logups()) p.chiplet_logup_values.push_back(read(v));
  for (const fb::WireEvalClaims* v : *w.chiplet_claims()) p.chiplet_claims.push_back(read(v));
  if (w.pad_root()) p.outer_rows_root = read_root(w.pad_root());
  if (w.outer()) {
    OuterProof o;
    o.aux_root = read_root(w.outer()->aux_root());
    o.w_coeffs = read(w.outer()->outer_w());
    o.q_coeffs = read(w.outer()->outer_q());
    o.p0_coeffs = read(w.outer()->outer_p0());
    o.pad_opening = read(w.outer()->pad_opening());
    o.aux_opening = read(w.outer()->aux_opening());
    p.outer_proof = o;
  }
  return p;
}

// Copies the bytes out, because buf and the storage it holds end with this function.
std::vector<uint8_t> encode(const Proof& p) {
  ProofBuffer buf = encode_proof_buffer(p);
  return {buf.bytes().begin(), buf.bytes().end()};
}

// The reference points into buf, so the vector must outlive it and stay unmodified. Nothing is
// checked here; callers pass bytes that came straight from encode.
const fb::WireProof& root_of(const std::vector<uint8_t>& buf) { return *flatbuffers::GetRoot<fb::WireProof>(buf.data()); }

TEST(EncodeProof, EveryValueReadsBackThroughTheGeneratedAccessors) {
  // The default Proof is the extreme case: no optional members and all lists empty, yet it must
  // still give a buffer that verifies and reads back equal.
  for (const Proof& p : {plain_proof(), full_proof(), Proof{}}) {
    const std::vector<uint8_t> buf = encode(p);
    flatbuffers::Verifier v(buf.data(), buf.size());
    ASSERT_TRUE(fb::VerifyWireProofBuffer(v));
    EXPECT_EQ(root_of(buf).version(), 9u);
    EXPECT_EQ(read_back(root_of(buf)), p);
  }
}

TEST(EncodeProof, AbsentAndEmptyFieldsDiffer) {
  const std::vector<uint8_t> plain = encode(plain_proof());
  const fb::WireProof& w = root_of(plain);
  // Without zero knowledge and a helper tree the optional slots are empty.
  EXPECT_EQ(w.logup_h_root(), nullptr);
  EXPECT_EQ(w.pad_root(), nullptr);
  EXPECT_EQ(w.outer(), nullptr);
  // Lists that exist are written, empty or not.
  for (const void* present : {static_cast<const void*>(w.chiplet_num_rows()), static_cast<const void*>(w.chiplet_sumchecks()),
                              static_cast<const void*>(w.chiplet_logups()), static_cast<const void*>(w.chiplet_claims()),
                              static_cast<const void*>(w.main_logup()->h_evals()),
                              static_cast<const void*>(w.main_sumcheck()->skip_values()),
                              static_cast<const void*>(w.pcs()->eval_masks()),
                              static_cast<const void*>(w.pcs()->eval_sumcheck()->skip_values())})
    EXPECT_NE(present, nullptr);
  EXPECT_EQ(w.chiplet_num_rows()->size(), 0u);
  EXPECT_EQ(w.chiplet_sumchecks()->size(), 0u);
  EXPECT_EQ(w.main_sumcheck()->skip_values()->size(), 0u);

  const std::vector<uint8_t> zk = encode(full_proof());
  const fb::WireProof& z = root_of(zk);
  ASSERT_NE(z.logup_h_root(), nullptr);
  ASSERT_NE(z.pad_root(), nullptr);
  ASSERT_NE(z.outer(), nullptr);
  EXPECT_EQ(z.chiplet_num_rows()->Get(0), 1024u);
  EXPECT_EQ(z.chiplet_num_rows()->Get(1), 16384u);
  // An empty opening path is a present, empty vector.
  ASSERT_NE(z.outer()->aux_opening()->path()->path_b(), nullptr);
  EXPECT_EQ(z.outer()->aux_opening()->path()->path_b()->size(), 0u);
}

// Element arrays start 8-byte aligned, and so does the inline final value.
TEST(EncodeProof, ElementsAreEightByteAligned) {
  const std::vector<uint8_t> buf = encode(full_proof());
  const fb::WireProof& w = root_of(buf);
  // Positions are measured from the start of the buffer, not as memory addresses, so the result
  // does not depend on where the vector was allocated.
  auto offset = [&](const void* p) { return static_cast<size_t>(static_cast<const uint8_t*>(p) - buf.data()); };
  std::vector<const flatbuffers::Vector<const fb::WireProofField*>*> lists = {
      w.main_sumcheck()->skip_values(), w.main_claims()->point(),     w.main_claims()->values(),
      w.main_logup()->h_evals(),        w.pcs()->eval_masters(),      w.pcs()->eval_masks(),
      w.pcs()->fold_round_values(),     w.pcs()->fold_final_layer(),  w.outer()->outer_w(),
      w.outer()->outer_q(),             w.outer()->outer_p0(),        w.outer()->pad_opening()->values()};
  for (const fb::WireRoundPoly* r : *w.main_sumcheck()->rounds()) lists.push_back(r->values());
  for (const auto* l : lists) {
    // An empty vector has no element to align. For the others Data() lies just past the 4-byte
    // length, so an aligned first element means the length word sits at 4 mod 8.
    if (l->size() > 0) {
      EXPECT_EQ(offset(l->Data()) % 8, 0u);
    }
  }
  EXPECT_EQ(offset(w.main_sumcheck()->final_value()) % 8, 0u);
  for (const fb::WireSumcheckProof* s : *w.chiplet_sumchecks()) EXPECT_EQ(offset(s->final_value()) % 8, 0u);
  EXPECT_EQ(offset(w.chiplet_num_rows()->Data()) % 8, 0u);
}

// What flatc --json makes of the bytes, against the schema alone.
std::string element_json(const B256& e) {
  std::string s = "{\"bytes\":[";
  const std::array<uint8_t, 32> b = e.bytes();
  for (size_t i = 0; i < 32; ++i) {
    if (i != 0) s += ',';
    // to_string promotes the byte to int and gives its decimal number, whereas appending the byte
    // itself would add a character.
    s += std::to_string(b[i]);
  }
  return s + "]}";
}
// Joins the texts that f returns for the elements with commas; an empty vector gives "[]", which
// is how a present but empty list must appear.
template <class T, class F>
std::string list_json(const std::vector<T>& v, F&& f) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i != 0) s += ',';
    s += f(v[i]);
  }
  return s + "]";
}
std::string elements_json(const std::vector<B256>& v) { return list_json(v, element_json); }
template <class T>
std::string numbers_json(const std::vector<T>& v) {
  return list_json(v, [](T x) { return std::to_string(x); });
}
std::string root_json(const MerkleRoot& r) { return numbers_json(std::vector<uint8_t>(r.begin(), r.end())); }
// Each round is wrapped in an object with a "values" key because the schema stores a round as a
// table of its own, not as a nested list.
std::string round_json(const RoundProof& p) {
  return "{\"rounds\":" + list_json(p.round_polys, [](const std::vector<B256>& v) { return "{\"values\":" + elements_json(v) + "}"; }) +
         ",\"final_value\":" + element_json(p.final_val) + ",\"skip_values\":" + elements_json(p.skip_poly) + "}";
}
// The caller supplies the key names, since a ValuePair does not say whether it holds LogUp values
// or evaluation claims.
std::string pair_json(const ValuePair& p, const char* a, const char* b) {
  return std::string("{\"") + a + "\":" + elements_json(p.first) + ",\"" + b + "\":" + elements_json(p.second) + "}";
}
std::string path_json(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return "{\"path_a\":" + numbers_json(a) + ",\"path_b\":" + numbers_json(b) + "}";
}
std::string opening_json(const OuterOpening& o) {
  return "{\"indices\":" + numbers_json(o.indices) + ",\"values\":" + elements_json(o.values) +
         ",\"path\":" + path_json(o.siblings, o.cap) + "}";
}

// Unset optional members leave out their key, while empty lists are written as []. The comparison
// therefore also catches an encoder that drops an empty list or writes an unset root.
std::string expected_json(const Proof& p) {
  std::string s = "{\"version\":9,\"trace_root\":" + root_json(p.trace_root);
  if (p.logup_h_root) s += ",\"logup_h_root\":" + root_json(*p.logup_h_root);
  s += ",\"main_sumcheck\":" + round_json(p.main_round_proof);
  s += ",\"main_logup\":" + pair_json(p.main_logup_values, "h_evals", "claim_sums");
  s += ",\"main_claims\":" + pair_json(p.main_claims, "point", "values");
  const EvalFoldProof& e = p.eval_fold;
  s += ",\"pcs\":{\"eval_sumcheck\":" + round_json(e.eval_round_proof) + ",\"eval_masters\":" + elements_json(e.eval_masters) +
       ",\"eval_masks\":" + elements_json(e.eval_masks) + ",\"fold_round_values\":" + elements_json(e.fold_elements_a) +
       ",\"fold_round_roots\":" + numbers_json(e.fold_bytes) + ",\"fold_final_layer\":" + elements_json(e.fold_elements_b) +
       ",\"fold_openings\":" + list_json(e.fold_openings, [](const MerkleOpening& o) {
         return "{\"opened\":" + numbers_json(o.values) + ",\"path\":" + path_json(o.siblings, o.cap) + "}";
       }) + "}";
  s += ",\"chiplet_num_rows\":" + numbers_json(p.chiplet_row_counts);
  s += ",\"chiplet_sumchecks\":" + list_json(p.chiplet_round_proofs, round_json);
  s += ",\"chiplet_logups\":" + list_json(p.chiplet_logup_values, [](const ValuePair& v) { return pair_json(v, "h_evals", "claim_sums"); });
  s += ",\"chiplet_claims\":" + list_json(p.chiplet_claims, [](const ValuePair& v) { return pair_json(v, "point", "values"); });
  if (p.outer_rows_root) s += ",\"pad_root\":" + root_json(*p.outer_rows_root);
  if (p.outer_proof) {
    const OuterProof& o = *p.outer_proof;
    s += ",\"outer\":{\"aux_root\":" + root_json(MerkleRoot(o.aux_root)) + ",\"outer_w\":" + elements_json(o.w_coeffs) +
         ",\"outer_q\":" + elements_json(o.q_coeffs) + ",\"outer_p0\":" + elements_json(o.p0_coeffs) +
         ",\"pad_opening\":" + opening_json(o.pad_opening) + ",\"aux_opening\":" + opening_json(o.aux_opening) + "}";
  }
  return s + "}";
}

// The stream is flushed and closed when the function returns, so the commands started afterwards
// see the whole file.
void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

TEST(EncodeProof, FlatcReadsTheSameValuesFromTheSchema) {
  char dir_template[] = "/tmp/morvat_proof_json_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  ASSERT_NE(dir, nullptr);
  const std::string d(dir);
  int n = 0;
  for (const Proof& p : {plain_proof(), full_proof()}) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> buf = encode(p);
    const std::string name = "proof" + std::to_string(n++);
    write_file(d + "/" + name + ".bin", std::string(buf.begin(), buf.end()));
    write_file(d + "/" + name + ".expected.json", expected_json(p));
    // --strict-json puts quotes around the keys, which Python's parser requires. --raw-binary
    // accepts a buffer without a file identifier, and the bare -- separates the schema from the
    // binary input. The output lands in proof0.json, beside proof0.expected.json and not over it.
    const std::string flatc = std::string(MORVAT_FLATC) + " --json --strict-json --raw-binary -o " + d + " " +
                              MORVAT_SOURCE_DIR + "/wire/proof.fbs -- " + d + "/" + name + ".bin";
    ASSERT_EQ(std::system(flatc.c_str()), 0) << flatc;
    // Compared as JSON values, so layout and key order do not matter.
    const std::string compare = "python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); "
                                "b=json.load(open(sys.argv[2])); sys.exit(0 if a == b else 1)' " +
                                d + "/" + name + ".json " + d + "/" + name + ".expected.json";
    EXPECT_EQ(std::system(compare.c_str()), 0) << compare;
  }
  const std::string cleanup = "rm -rf " + d;
  EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

TEST(ProofBufferAllocator, StartsAtHalfAMebibyteAndDoubles) {
  // The builder fills its buffer from the back and keeps scratch data at the front, so a growth
  // must keep both ends in place relative to the new size. The bytes 0 to 99 make this visible:
  // the front holds 0 to 9 and the last 30 hold 70 to 99.
  ProofBufferAllocator a;
  uint8_t* p = a.allocate(100);
  EXPECT_EQ(a.block_bytes(), 524'288u);
  for (int i = 0; i < 100; ++i) p[i] = static_cast<uint8_t>(i);
  // Front 10 bytes (scratch) and back 30 bytes (the buffer) survive a growth.
  p = a.reallocate_downward(p, 100, 786'432, 30, 10);
  EXPECT_EQ(a.block_bytes(), 1'048'576u);
  auto check = [&](uint8_t* q, size_t size) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(q[i], i);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(q[size - 30 + i], 70 + i);
  };
  // 786,432 is one and a half times the first block of 524,288, so a single doubling to 1,048,576
  // is enough.
  check(p, 786'432);
  // A growth that fits the block keeps it.
  p = a.reallocate_downward(p, 786'432, 1'000'000, 30, 10);
  EXPECT_EQ(a.block_bytes(), 1'048'576u);
  // The block stays, but the logical size grew, so the back 30 bytes must have moved to end at
  // 1,000,000.
  check(p, 1'000'000);
  // One doubling gives 2,097,152, still below 3,000,000, so the block must double twice to
  // 4,194,304.
  p = a.reallocate_downward(p, 1'000'000, 3'000'000, 30, 10);
  EXPECT_EQ(a.block_bytes(), 4'194'304u);
  check(p, 3'000'000);
  a.deallocate(p, 3'000'000);
  EXPECT_EQ(a.block_bytes(), 0u);
}

// Returning normally is a failure, and so is a different message. An exception of another type is
// not caught here and fails the test through gtest.
void expect_too_large(auto&& f) {
  try {
    f();
    ADD_FAILURE() << "no fault";
  } catch (const InternalFault& e) {
    EXPECT_STREQ(e.what(), "cannot grow buffer beyond 2 gigabytes");
  }
}

TEST(ProofBufferAllocator, NothingBeyondTwoGigabytes) {
  ProofBufferAllocator a;
  expect_too_large([&] { (void)a.allocate(size_t{1} << 31); });
  // This is 2^31 - 1, one byte less than the request above, and it is refused as well.
  expect_too_large([&] { (void)a.allocate(FLATBUFFERS_MAX_BUFFER_SIZE); });
  uint8_t* p = a.allocate(64);
  expect_too_large([&] { (void)a.reallocate_downward(p, 64, size_t{1} << 31, 0, 0); });
  // The buffer is still held and intact after the refusal.
  EXPECT_EQ(a.block_bytes(), 524'288u);
  a.deallocate(p, 64);
}

// Through the builder: the fault comes before the builder's own limit and
// before a byte of the oversized vector is read.
TEST(EncodeProof, BuilderStopsBeforeTwoGigabytes) {
  // Declared before the builder so that it is destroyed after it: the builder hands its buffer
  // back to the allocator in its destructor.
  ProofBufferAllocator a;
  flatbuffers::FlatBufferBuilder b(kProofBuilderInitialBytes, &a);
  const std::vector<uint8_t> small(16);
  // Hidden from the optimiser, which would otherwise flag the oversized copy
  // that the fault prevents.
  const uint8_t* src = small.data();
  asm volatile("" : "+r"(src));
  expect_too_large([&] { (void)b.CreateVector(src, size_t{1} << 31); });
}

TEST(EncodeProof, LargeProofsGrowTheBuffer) {
  Proof p = plain_proof();
  // 3,000,000 bytes plus 40,000 elements of 32 bytes make 4,280,000 bytes of payload. That exceeds
  // 4,194,304, so the buffer has to outgrow several block sizes with its contents intact, and
  // tables and offsets push the total above the payload.
  p.eval_fold.fold_bytes = bytes(3, 3'000'000);
  p.eval_fold.fold_elements_b = elements(9, 40'000);
  const std::vector<uint8_t> buf = encode(p);
  EXPECT_GT(buf.size(), 4'280'000u);
  flatbuffers::Verifier v(buf.data(), buf.size());
  ASSERT_TRUE(fb::VerifyWireProofBuffer(v));
  EXPECT_EQ(read_back(root_of(buf)), p);
}

}  // namespace
}  // namespace morvat::wire
