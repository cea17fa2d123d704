/*
 * Checks the SHA-256 chiplet and the witness generator behind its tests. The generator's rounds
 * and digests are first compared with the output of Python subprocesses. The chiplet's definition
 * is then held to fixed counts, labels and bus positions for 1, 2, 4, 8 and 16 rounds per row, and
 * refused parameters to their exact messages. Last, the constraints are evaluated on a generated
 * trace, so that result leans on the generator checks at the top.
 */
#include "chiplets/hash/sha256_chiplet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "program/ast_evaluator.h"
#include "program/table_column_sources.h"
#include "tests/support/b3sum.h"  // hex
#include "tests/support/chiplet_rows.h"
#include "tests/support/sha256_witness.h"

namespace morvat {
namespace {

using test::Sha256Block;
using test::Sha256State;

std::string words_hex(std::span<const uint32_t> w) {
  std::string s;
  char buf[9];
  for (uint32_t x : w) {
    std::snprintf(buf, sizeof buf, "%08x", x);
    s += buf;
  }
  return s;
}

// Collects standard output only. A failed popen gives an empty string and the exit status is
// dropped, so callers see a failing command as missing or wrong text in their comparisons.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    pclose(p);
  }
  return out;
}

// The generator's state after 64 rounds (no feed-forward) is OpenSSL's
// SHA256_Transform minus the in-state, for arbitrary in-states.
TEST(Sha256Witness, RoundsMatchOpenSslTransform) {
  std::mt19937_64 g(9);
  std::vector<std::pair<Sha256State, Sha256Block>> cases(6);
  for (auto& [s, b] : cases) {
    for (auto& x : s) x = static_cast<uint32_t>(g());
    for (auto& x : b) x = static_cast<uint32_t>(g());
  }
  cases[0].first = test::kSha256Iv;
  const std::string in_path = std::string("/tmp/morvat_sha256_") + std::to_string(getpid());
  {
    // The stream has its own scope because its destructor flushes and closes the file, which must
    // happen before the script reads it.
    std::ofstream f(in_path);
    for (const auto& [s, b] : cases) f << words_hex(s) << " " << words_hex(b) << "\n";
  }
  const std::string out =
      run("python3 " + std::string(MORVAT_TEST_DATA_DIR) + "/hash/sha256_transform.py < " + in_path);
  std::remove(in_path.c_str());
  std::istringstream lines(out);
  for (const auto& [s, b] : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << out;
    const test::Sha256Rounds r = test::sha256_rounds(s, b);
    Sha256State expect;
    // The transform adds the in-state word by word modulo 2^32, and unsigned subtraction undoes
    // that across a wrap: an output of 00000001 with an in-state of ffffffff gives back 2.
    for (unsigned i = 0; i < 8; ++i) expect[i] = static_cast<uint32_t>(std::stoul(line.substr(8 * i, 8), nullptr, 16)) - s[i];
    EXPECT_EQ(r.state[64], expect);
  }
}

TEST(Sha256Witness, FipsVectors) {
  const std::string abc = "abc";
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // The second message is 56 bytes, and with the 0x80 byte and the eight-byte length it needs 65,
  // so it spills into a second block. The empty string is a block of padding alone.
  for (const std::string& m : {abc, two, std::string()}) {
    const std::vector<uint8_t> bytes(m.begin(), m.end());
    std::string py = run("python3 -c \"import hashlib; print(hashlib.sha256(bytes.fromhex('" + test::hex(bytes) +
                         "')).hexdigest())\"");
    while (!py.empty() && py.back() == '\n') py.pop_back();
    EXPECT_EQ(test::hex(test::sha256_digest(bytes)), py) << m;
  }
  EXPECT_EQ(test::hex(test::sha256_digest(std::vector<uint8_t>(abc.begin(), abc.end()))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The state after round 0 of "abc".
  Sha256Block blk{};
  blk[0] = 0x61626380;
  blk[15] = 24;
  const test::Sha256Rounds r = test::sha256_rounds(test::kSha256Iv, blk);
  // state[0] is the in-state, so the result of round 0 is at index 1. A round computes new first
  // and fifth words and shifts the others down one place, which is why 6a09e667, the first initial
  // word, now stands second.
  EXPECT_EQ(r.state[1], (Sha256State{0x5d6aebcd, 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xfa2a4622, 0x510e527f,
                                     0x9b05688c, 0x1f83d9ab}));
}

TEST(Sha256Chiplet, CountsForEveryRoundsPerRow) {
  for (uint64_t r : {1u, 2u, 4u, 8u, 16u}) {
    const Result<Sha256Chiplet> chip = Sha256Chiplet::create(64 / r, r);
    ASSERT_TRUE(chip.ok()) << chip.error().message();
    const ChipletDef& def = chip->circuit.definition;
    EXPECT_EQ(def.column_layout.size(), sha256_num_physical(r)) << r;
    EXPECT_EQ(def.column_layout, chip->column_types);
    EXPECT_EQ(def.effective_virtual_layout().size(), sha256_num_virtual(r)) << r;
    EXPECT_EQ(def.constraint_ast.roots.size(), sha256_num_roots(r)) << r;
    EXPECT_LE(def.constraint_ast.degree(), 2u);
    // Labels split the roots in two: the first 480 * r have none and the rest carry zero_when. At
    // r = 1 root 479 is the last without a label.
    const auto& labels = def.constraint_ast.labels;
    ASSERT_EQ(labels.size(), sha256_num_roots(r));
    for (size_t i = 0; i < labels.size(); ++i)
      ASSERT_EQ(labels[i], i >= 480 * r ? std::optional<std::string>("zero_when") : std::nullopt) << i;
    ASSERT_EQ(def.permutation_checks.size(), 1u);
    const auto& bus = def.permutation_checks[0];
    EXPECT_EQ(bus.bus_id, "sha256_rounds");
    // The sampled positions pin the order of the bus tuple: in words from 0, message words from 8,
    // out words ending at 31, and the emit rank last at 32.
    ASSERT_EQ(bus.spec.sources.size(), 33u);
    EXPECT_EQ(bus.spec.sources[0].challenge_label, "sha256_in_0");
    EXPECT_EQ(bus.spec.sources[8].challenge_label, "sha256_msg_0");
    EXPECT_EQ(bus.spec.sources[31].challenge_label, "sha256_out_7");
    EXPECT_EQ(bus.spec.sources[32].kind, SourceKind{SourceKind::EmitRank{EmitSide::Service}});
    EXPECT_EQ(bus.spec.selector, std::optional<uint64_t>(chip->layout.first));
    EXPECT_EQ(def.fixed_columns.size(), 3 + r);
    EXPECT_EQ(chip->group_starts[3], 32u);
    EXPECT_EQ(chip->group_starts[12], 34 + 16 * r);
    // The layout's positions in the virtual numbering.
    const Sha256Layout& L = chip->layout;
    EXPECT_EQ(L.in.start, 256u);
    EXPECT_EQ(L.msg_bits.bit_start, 264u);
    EXPECT_EQ(L.out.start, 792u);
    EXPECT_EQ(L.last, sha256_num_virtual(r) - 1);
    EXPECT_TRUE(sha256_def_factory(r).ok());
  }
  // Literal totals catch a change that moves a definition and its count helper together, which the
  // loop above would pass. The 291 is 35 + 16 * 16.
  EXPECT_EQ(Sha256Chiplet::create(64, 1)->circuit.definition.effective_virtual_layout().size(), 1319u);
  EXPECT_EQ(Sha256Chiplet::create(4, 16)->circuit.definition.column_layout.size(), 291u);
}

TEST(Sha256Chiplet, Refusals) {
  // 32 divides 64 but is over the limit of 16, while 3 and 5 do not divide it. The definition
  // factory must refuse the same values.
  for (uint64_t r : {0u, 3u, 5u, 32u}) {
    const auto made = Sha256Chiplet::create(64, r);
    ASSERT_FALSE(made.ok()) << r;
    EXPECT_EQ(made.error().message(),
              "Protocol error (sha256_chiplet): rounds_per_row must divide 64 and be at most 16");
    EXPECT_FALSE(sha256_def_factory(r).ok());
  }
  // At r = 1 a block takes 64 rows and at r = 16 it takes 4, so 32 and 2 rows leave room for no
  // block at all.
  EXPECT_EQ(Sha256Chiplet::create(32, 1).error().message(),
            "Protocol error (sha256_chiplet): num_blocks must be 1..=num_rows / rows_per_block");
  EXPECT_EQ(Sha256Chiplet::create(2, 16).error().message(),
            "Protocol error (sha256_chiplet): num_blocks must be 1..=num_rows / rows_per_block");
  // 96 rows do hold a block at r = 1, so this call gets past the block count and fails on the
  // power of two.
  EXPECT_EQ(Sha256Chiplet::create(96, 1).error().message(), "Protocol error (circuit): num_rows must be a power of two");
  // Two blocks' worth of rows builds; the fixed columns still describe one.
  const auto twice = Sha256Chiplet::create(128, 1);
  ASSERT_TRUE(twice.ok());
  const auto* c = twice->circuit.definition.fixed_columns[0].shape.get_if<FixedShapeKind::Cadence>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->stride, 64u);
  EXPECT_EQ(c->count, 1u);
}

// The remembered layout is the one the chiplet builds with, for every r, and
// none where the chiplet refuses r.
TEST(Sha256Chiplet, RememberedLayouts) {
  for (uint64_t r : {1u, 2u, 4u, 8u, 16u}) {
    const std::optional<Sha256Layout> first = sha256_chiplet_layout(r);
    ASSERT_TRUE(first.has_value()) << r;
    EXPECT_EQ(*first, Sha256Chiplet::create(64 / r, r)->layout) << r;
    EXPECT_EQ(sha256_chiplet_layout(r), first) << r;
  }
  for (uint64_t r : {0u, 3u, 5u, 32u}) EXPECT_FALSE(sha256_chiplet_layout(r).has_value()) << r;
}

// Every root vanishes on a valid trace with zero padding rows, for every r;
// one flipped carry bit, Ch bit or out_0 bit breaks a root.
TEST(Sha256Chiplet, RootsVanishOnValidTracesAndCatchFlips) {
  std::mt19937_64 g(17);
  for (uint64_t r : {1u, 2u, 4u, 8u, 16u}) {
    const uint64_t per = 64 / r;
    const Sha256Chiplet chip = Sha256Chiplet::create(per, r).value();
    const ChipletDef def = chip.circuit.into_chiplet_def().value();
    const AstEvaluator ev = AstEvaluator::create(def.constraint_ast).value();
    std::pair<Sha256State, Sha256Block> blk;
    for (auto& x : blk.first) x = static_cast<uint32_t>(g());
    for (auto& x : blk.second) x = static_cast<uint32_t>(g());
    // One block in twice the rows it needs: the second half is padding, so the block's last row
    // also has a row after it for constraints that read the next row.
    const test::Sha256Witness w = test::sha256_witness({&blk, 1}, r, 2 * per);
    auto all_zero = [&](const test::Sha256Witness& wit, uint64_t row, bool* broken) {
      const std::vector<TraceColumn> cols = wit.columns();
      const auto sources = table_column_sources(def, cols).value();
      const test::ChipletRows rows(sources, wit.num_rows);
      bool ok = true;
      for (uint64_t t = 0; t < wit.num_rows; ++t) {
        if (row != UINT64_MAX && t != row) continue;
        for (const B256& v : rows.roots_at(ev, t)) ok &= v.is_zero();
      }
      *broken = !ok;
    };
    bool broken = true;
    all_zero(w, UINT64_MAX, &broken);
    EXPECT_FALSE(broken) << "r = " << r;
    const uint64_t row = g() % per, t = g() % r, bit = g() % 32;
    struct Flip {
      uint64_t column;
      uint64_t row;
      uint64_t checked;
    };
    // out_0 is changed on the block's last row, which is row 15 at r = 4. The carry and Ch flips
    // land on a random row of the block and must show on that same row.
    const Flip flips[] = {
        {test::Sha256Witness::carry_column(r, t, g() % 10), row, row},
        {test::Sha256Witness::ch_column(r, t), row, row},
        {24, per - 1, per - 1},  // out_0 on the last row
    };
    for (const Flip& f : flips) {
      test::Sha256Witness bad = w;
      bad.words[f.column][f.row] = w.words[f.column][f.row] ^ test::sha256_word_cell(uint32_t{1} << bit);
      all_zero(bad, f.checked, &broken);
      EXPECT_TRUE(broken) << "r = " << r << " column " << f.column;
    }
  }
}

}  // namespace
}  // namespace morvat
