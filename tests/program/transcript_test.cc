/*
 * Checks the Fiat-Shamir transcript and the seed derivation, both against an independent Python
 * script and against properties such as ratcheting and forking. Recorder applies each operation to
 * a real Transcript and logs it as a line of text; the script then replays the log, and its output
 * must equal the recorded results. The remaining tests need no script: they drive two transcripts
 * in different ways and compare later squeezes, which agree only if the states do.
 */
#include "program/transcript.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "field/tower_basis.h"

namespace morvat {
namespace {

std::string hex(std::span<const uint8_t> b) {
  // The log is split at spaces, so an empty field needs a visible placeholder to keep the fields
  // after it in position.
  if (b.empty()) return "-";
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}
std::string hex(std::string_view s) { return hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Braced initializers are evaluated from left to right, so a given seed yields the same element
// each time.
B256 random_b256(std::mt19937_64& g) { return {{g(), g()}, {g(), g()}}; }

// Runs each operation on a Transcript and writes it down for the reference
// script, which frames and hashes it on its own (with b3sum).
class Recorder {
 public:
  // The caller label is the first log line, because the script has to start from the same initial
  // state.
  explicit Recorder(std::string_view caller_label) : t_(Transcript::create(bytes_of(caller_label))) {
    ops_ << "new " << hex(caller_label) << "\n";
  }
  void bytes(std::string_view label, std::span<const uint8_t> data) {
    t_.absorb_bytes(label, data);
    ops_ << "bytes " << hex(label) << " " << hex(data) << "\n";
  }
  void u64(std::string_view label, uint64_t v) {
    t_.absorb_u64(label, v);
    ops_ << "u64 " << hex(label) << " " << v << "\n";
  }
  void element(std::string_view label, const B256& e) {
    t_.absorb_element(label, e);
    ops_ << "element " << hex(label) << " " << hex(as_bytes(e)) << "\n";
  }
  // Logs the elements as one run of raw memory, 32 bytes each, with no separators. An empty span
  // is logged as "-".
  void elements(std::string_view label, std::span<const B256> es) {
    t_.absorb_elements(label, es);
    ops_ << "elements " << hex(label) << " "
         << hex({reinterpret_cast<const uint8_t*>(es.data()), es.size_bytes()}) << "\n";
  }
  // Of the transcript operations, only squeezes and samples add to got_, one entry per call;
  // seed() does so as well. Absorbs are logged without a result, so got_ lines up with the
  // script's output lines.
  void squeeze(std::string_view label) {
    const auto out = t_.squeeze(label);
    got_.push_back(hex(out));
    ops_ << "squeeze " << hex(label) << "\n";
  }
  // A failure is recorded as "error" and an empty success as "-", so the two cannot be confused.
  // The operation is logged in both cases, and the script has to reproduce the failure as well.
  void sample(std::string_view label, size_t count, uint64_t bound) {
    auto r = t_.sample_indices(label, count, bound);
    if (!r.ok()) {
      got_.push_back("error");
    } else {
      std::string line;
      for (uint64_t v : r.value()) {
        if (!line.empty()) line += ' ';
        line += std::to_string(v);
      }
      got_.push_back(line.empty() ? "-" : line);
    }
    ops_ << "sample " << hex(label) << " " << count << " " << bound << "\n";
  }
  // derive_seed does not involve t_, so a seed between two squeezes leaves the transcript as it
  // was.
  void seed(const std::array<uint8_t, 32>& key, std::string_view label, uint64_t index) {
    got_.push_back(hex(derive_seed(key, label, index)));
    ops_ << "seed " << hex(key) << " " << hex(label) << " " << index << "\n";
  }

  // The script's lines for the same operations.
  std::vector<std::string> reference() const {
    // Must be a writable array, because mkstemp replaces the X characters in place with the name
    // it picked.
    char path[] = "/tmp/morvat_transcript_ops_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(path) << ops_.str();
    const std::string cmd = std::string("python3 ") + MORVAT_TEST_DATA_DIR + "/transcript_reference.py " + path;
    std::vector<std::string> lines;
    // If the process cannot be started, the result stays empty and the comparison in the calling
    // test fails.
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      // Output is collected whole before it is split, since a line may straddle two reads of the
      // 4096-byte buffer.
      std::string all;
      while (size_t n = fread(buf, 1, sizeof buf, p)) all.append(buf, n);
      // pclose waits for the script and returns its exit status, so a crash is reported as such
      // and not just as a mismatch in the lines.
      EXPECT_EQ(pclose(p), 0) << "reference script failed";
      std::istringstream in(all);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    std::remove(path);
    return lines;
  }
  const std::vector<std::string>& got() const { return got_; }
  Transcript& transcript() { return t_; }

 private:
  static std::span<const uint8_t> as_bytes(const B256& e) { return {reinterpret_cast<const uint8_t*>(&e), 32}; }
  Transcript t_;
  std::ostringstream ops_;
  std::vector<std::string> got_;
};

TEST(Transcript, FramingMatchesTheReferenceByteForByte) {
  std::mt19937_64 g(42);
  Recorder r("caller_label_of_some_app");
  r.squeeze("first");
  // Labels of every length mod 8, an empty one and a 16-byte one (no padding).
  for (std::string_view label : {"", "a", "ab", "abc", "abcd", "abcde", "abcdef", "abcdefg", "abcdefgh",
                                 "chiplet_bnd_kind", "trace_root"}) {
    // All eight bytes of this value differ, so a wrong byte order would show up in the next
    // squeeze.
    r.u64(label, 0x0123456789abcdefull);
    r.squeeze(label);
  }
  // Data of every length mod 8, empty included.
  std::vector<uint8_t> data(40);
  for (auto& b : data) b = static_cast<uint8_t>(g());
  // Lengths 0 to 17 cross two multiples of 8, which covers data that needs padding as well as data
  // that ends on a boundary.
  for (size_t n = 0; n <= 17; ++n) r.bytes("public_input", std::span<const uint8_t>(data.data(), n));
  r.bytes("program_id", {});
  r.element("claimed_val", random_b256(g));
  // 700 elements make a single absorb of 22,400 bytes.
  std::vector<B256> es(700);
  for (auto& e : es) e = random_b256(g);
  r.elements("round_poly", es);
  r.elements("empty_list", {});
  r.u64("lookup_bus_count", 0);
  r.u64("lookup_bus_id", UINT64_MAX);
  r.squeeze("bus_gamma");
  r.squeeze("bus_gamma");  // same label again: the ratchet makes it differ
  r.squeeze("");
  // A squeeze yields four indices, so these calls need 2, 1, 3 and 0 squeezes. The last two use
  // the smallest valid bound and then the invalid bound 0. The squeeze after them would differ
  // from the script if any call had used up the wrong amount.
  r.sample("fold_query", 5, 1000);
  r.sample("fold_query", 4, 7);
  r.sample("fold_query", 9, UINT64_MAX);
  r.sample("fold_query", 0, 10);
  r.sample("fold_query", 3, 1);
  r.sample("fold_query", 3, 0);
  r.squeeze("after_sampling");
  std::array<uint8_t, 32> key;
  for (auto& b : key) b = static_cast<uint8_t>(g());
  r.seed(key, "chiplet", 0);
  r.seed(key, "trace_piece", 12345);
  r.seed(key, "", UINT64_MAX);
  r.squeeze("last");
  EXPECT_EQ(r.got(), r.reference());
}

TEST(Transcript, EmptyAndLongCallerLabels) {
  // Lengths 0, 1, 8 and 256 cover an empty label, one that does not fill a word, and whole
  // multiples of 8.
  for (const std::string& caller : {std::string(), std::string("x"), std::string(8, 'q'), std::string(256, 'z')}) {
    Recorder r(caller);
    r.squeeze("trace_root");
    EXPECT_EQ(r.got(), r.reference()) << "caller label of " << caller.size() << " bytes";
  }
}

TEST(Transcript, SqueezesRatchetAndCopiesFork) {
  Transcript t = Transcript::create(bytes_of("app"));
  // A Transcript is copied by value, so the two evolve separately from here on.
  Transcript fork = t;
  const auto a = t.squeeze("alpha");
  const auto b = t.squeeze("alpha");
  EXPECT_NE(a, b);
  // Squeezing the copy, with any label, leaves the original's next challenges.
  (void)fork.squeeze("otp_binding");
  // Starting again from the same caller label must give the first challenge again, which shows
  // that the state depends on nothing but its inputs.
  Transcript replay = Transcript::create(bytes_of("app"));
  EXPECT_EQ(replay.squeeze("alpha"), a);
  Transcript live = Transcript::create(bytes_of("app"));
  Transcript side = live;
  (void)side.squeeze("otp_binding");
  (void)side.squeeze("anything");
  EXPECT_EQ(live.squeeze("alpha"), a);
  EXPECT_EQ(live.squeeze("alpha"), b);
}

TEST(Transcript, SampleIndicesUsesWholeSqueezesInWordOrder) {
  Transcript t = Transcript::create(bytes_of("app"));
  Transcript manual = t;
  // Each 32-byte squeeze holds four 8-byte words, and an index is one word modulo the bound. Five
  // indices need a second squeeze, of which only the first word is used; the other three are
  // dropped and not kept for a later call.
  auto got = t.sample_indices("fold_query", 5, 1'000'003);
  ASSERT_TRUE(got.ok());
  const auto s1 = manual.squeeze("fold_query");
  const auto s2 = manual.squeeze("fold_query");
  std::vector<uint64_t> want;
  for (int w = 0; w < 4; ++w) {
    uint64_t v;
    std::memcpy(&v, s1.data() + 8 * w, 8);
    want.push_back(v % 1'000'003);
  }
  uint64_t v;
  std::memcpy(&v, s2.data(), 8);
  want.push_back(v % 1'000'003);
  EXPECT_EQ(got.value(), want);
  // Both took two squeezes.
  EXPECT_EQ(t.squeeze("next"), manual.squeeze("next"));

  // Four take one squeeze, none take none.
  Transcript four = Transcript::create(bytes_of("app"));
  Transcript one = four;
  ASSERT_TRUE(four.sample_indices("q", 4, 10).ok());
  (void)one.squeeze("q");
  EXPECT_EQ(four.squeeze("next"), one.squeeze("next"));
  Transcript zero = Transcript::create(bytes_of("app"));
  Transcript untouched = zero;
  auto empty = zero.sample_indices("q", 0, 10);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
  EXPECT_EQ(zero.squeeze("next"), untouched.squeeze("next"));

  // Bound 1 gives zeros; bound 0 fails and changes nothing.
  Transcript ones = Transcript::create(bytes_of("app"));
  EXPECT_EQ(ones.sample_indices("q", 6, 1).value(), std::vector<uint64_t>(6, 0));
  Transcript bad = Transcript::create(bytes_of("app"));
  // The copy taken before the failing call shows that the bound is rejected before the state
  // moves.
  Transcript same = bad;
  auto err = bad.sample_indices("q", 3, 0);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "index challenge over an empty range");
  EXPECT_TRUE(err.error().is<TranscriptError>());
  EXPECT_EQ(bad.squeeze("next"), same.squeeze("next"));
}

TEST(Transcript, TowerHelpersConvertEachHalf) {
  std::mt19937_64 g(7);
  std::vector<B256> poly(1300);  // past two staging buffers
  for (auto& e : poly) e = random_b256(g);
  Transcript a = Transcript::create(bytes_of("app"));
  Transcript b = a;
  a.absorb_elements_tower("eval_masters", poly);
  a.absorb_element_tower("claimed_val", poly[3]);
  std::vector<B256> tower(poly.size());
  // The reference side converts c0 and c1 separately with poly_to_tower and absorbs the result
  // through the plain calls, so both transcripts should take in the same bytes.
  for (size_t i = 0; i < poly.size(); ++i) tower[i] = B256{poly_to_tower(poly[i].c0), poly_to_tower(poly[i].c1)};
  b.absorb_elements("eval_masters", tower);
  b.absorb_element("claimed_val", tower[3]);
  // Squeezing advances a and b, so the challenge checks below need copies of the state from before
  // it.
  Transcript a2 = a, b2 = b;
  EXPECT_EQ(a.squeeze("r"), b.squeeze("r"));

  // A challenge is the squeeze read as tower form.
  const B256 raw = b2.squeeze_b256("r");
  // Absorbing goes from polynomial to tower form and a challenge goes back, so the expected value
  // applies tower_to_poly to each half of the raw squeeze.
  const B256 challenge = a2.squeeze_challenge("r");
  EXPECT_EQ(challenge, (B256{tower_to_poly(raw.c0), tower_to_poly(raw.c1)}));
  EXPECT_EQ(a2.squeeze("s"), b2.squeeze("s"));

  // The span form of one element writes the same bytes as the B256 form.
  Transcript c = Transcript::create(bytes_of("app"));
  Transcript d = c;
  const B256 e = random_b256(g);
  std::array<uint8_t, 32> eb;
  std::memcpy(eb.data(), &e, 32);
  c.absorb_element("x", e);
  d.absorb_element("x", std::span<const uint8_t, 32>(eb));
  EXPECT_EQ(c.squeeze("y"), d.squeeze("y"));
}

TEST(DeriveSeed, IsAFixedFunctionOfKeyLabelAndIndex) {
  std::array<uint8_t, 32> key{};
  // Gives 1, 8, 15 and so on up to 218, so the 32 key bytes all differ without overflowing a byte.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  const auto a = derive_seed(key, "chiplet", 3);
  EXPECT_EQ(derive_seed(key, "chiplet", 3), a);
  EXPECT_NE(derive_seed(key, "chiplet", 4), a);
  EXPECT_NE(derive_seed(key, "logup_h", 3), a);
  auto other = key;
  // Flips one bit in the last key byte, which would go unnoticed if the key were cut short.
  other[31] ^= 1;
  EXPECT_NE(derive_seed(other, "chiplet", 3), a);
  // It is a plain hash of key, label and index: no framing.
  Blake3Hasher h;
  // The hashed input is 32 key bytes, 7 label bytes without the terminating zero, and the 8 bytes
  // of the index as they lie in memory: 47 in all.
  h.update(key.data(), key.size()).update("chiplet", 7);
  const uint64_t index = 3;
  h.update(&index, 8);
  EXPECT_EQ(h.finalize(), a);
}

}  // namespace
}  // namespace morvat
