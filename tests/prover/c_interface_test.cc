// The C interface through its seams: the random source, re-entry, the lock,
// the fault rule and the error object. The status table of the argument
// checks is the C client's (tests/capi).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "morvat_prover.h"
#include "platform/internal_fault.h"
#include "platform/scratch_heap.h"
#include "platform/worker_pool.h"
#include "prover/c_error.h"
#include "prover/hedged_seed.h"
#include "prover/prove_driver.h"
#include "prover/version.h"
#include "tests/prover/example_fixture.h"
#include "tests/support/b3sum.h"
#include "tests/support/prover_seams.h"

namespace morvat {
namespace {

using testing::ExampleWitness;
using testing::example_bundle;
using testing::prove_c;
using testing::test_seed;

// Exercises the C interface and the C++ pieces beneath it: version strings, error objects, cancel
// flags, fault catching, seed hedging, re-entry, locking and the order in which errors are
// reported. Apart from a few direct calls, proofs go through prove_c, which copies morvat_prove's
// status, message and proof into a value and frees the C objects. Injected OS bytes, random-source
// failures and the prove hook act on the library from outside the call, so a test holds them in a
// scope or resets them before it ends. Messages are compared in full, so rewording one in the
// library breaks tests here.
constexpr const char* kCancelText =
    "Protocol error (ejaoxg#4t4p2b4k2y4v9m3g5w2b9i7c3c7z0n8z): ejaoxg#4t4p2b4k2y4v9m3g5w2b9i7c3c7z0n8z";

TEST(CInterface, VersionAndBuildId) {
  EXPECT_STREQ(morvat_version(), "0.17.0");
  EXPECT_STREQ(morvat_version(), MORVAT_PROJECT_VERSION);
  const char* id = morvat_build_id();
  EXPECT_STREQ(id, "0.17.0");
  // The texts are equal, so this compares addresses: the build id is a string of its own, not the
  // version pointer handed back.
  EXPECT_NE(id, morvat_version());
  const char* seen[4];
  std::thread threads[4];
  // Each thread writes its own slot of seen, so no lock is needed, and the joins come before the
  // slots are read. i is captured by value because the loop goes on changing it.
  for (int i = 0; i < 4; ++i) threads[i] = std::thread([&, i] { seen[i] = morvat_build_id(); });
  for (auto& t : threads) t.join();
  // The same address on all four threads means callers share one string; an id built per call or
  // per thread would fail here.
  for (const char* p : seen) EXPECT_EQ(p, id);
  // Initialising twice in a row must be harmless.
  morvat_init_tracing();
  morvat_init_tracing();
}

TEST(CInterface, ErrorObjectReplacesNulBytes) {
  // The explicit length keeps the NUL bytes; without it the string would stop at the first one and
  // hold just "a".
  const std::string text("a\0b\0", 4);
  morvat_error* e = make_c_error(9, text);
  EXPECT_EQ(e->status, 9);
  // The size counts the closing NUL: four characters, "a?b?", plus one.
  EXPECT_EQ(e->message_size, 5u);
  EXPECT_STREQ(morvat_error_message(e), "a?b?");
  morvat_free_error(e);
  EXPECT_EQ(morvat_error_message(nullptr), nullptr);
  morvat_free_error(nullptr);
  morvat_free_proof(nullptr, 0);
  morvat_free_proof(nullptr, 10);
  uint8_t not_heap = 0;
  morvat_free_proof(&not_heap, 0);  // length 0: nothing is freed
}

TEST(CInterface, CancelFlag) {
  morvat_cancel* c = morvat_cancel_new();
  ASSERT_NE(c, nullptr);
  // The flag is read straight through the handle, so the test relies on it being the object's
  // first byte: 0 when new, 1 once requested.
  EXPECT_EQ(*reinterpret_cast<const uint8_t*>(c), 0);
  morvat_cancel_request(c);
  EXPECT_EQ(*reinterpret_cast<const uint8_t*>(c), 1);
  morvat_cancel_request(nullptr);
  morvat_cancel_free(c);
  morvat_cancel_free(nullptr);
}

// The fault rule: a message travels unchanged, none becomes "panic in
// prover"; nothing escapes.
TEST(CInterface, FaultRule) {
  // Two cases reach the fallback text by different routes: an InternalFault with an empty message,
  // and a thrown int, which has no message at all. The other two keep their own text, one from
  // internal_fault and one from a standard exception.
  struct Case {
    std::function<DriverOutcome()> f;
    std::string expected;
  } cases[] = {
      {[]() -> DriverOutcome { internal_fault("Invariant violation: xx01"); }, "Invariant violation: xx01"},
      {[]() -> DriverOutcome { throw InternalFault(""); }, "panic in prover"},
      {[]() -> DriverOutcome { throw std::length_error("vector::reserve"); }, "vector::reserve"},
      {[]() -> DriverOutcome { throw 42; }, "panic in prover"},
  };
  for (const Case& c : cases) {
    DriverOutcome out = with_fault_catch(c.f);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().status, MORVAT_ERR_PANIC);
    EXPECT_EQ(out.error().message, c.expected);
  }
  // A fault raised on a pool worker comes back the same way.
  DriverOutcome pooled = with_fault_catch([]() -> DriverOutcome {
    // An exception does not cross threads by itself, so install has to bring the failure back to
    // the calling thread, where with_fault_catch turns it into an outcome.
    return global_pool().install([]() -> DriverOutcome { internal_fault("raised on a worker"); });
  });
  ASSERT_FALSE(pooled.ok());
  EXPECT_EQ(pooled.error().message, "raised on a worker");
}

// The hedged seed is BLAKE3(seed || label || OS bytes), checked with b3sum,
// and the OS bytes are what the random source gave.
TEST(HedgedSeed, MixesTheCallerSeedTheLabelAndTheOsBytes) {
  // The seeds are the byte runs 1 to 32 and 100 to 131. They differ, so mixing them in the wrong
  // order would change the digest.
  const std::array<uint8_t, 32> seed = test_seed(1), os = test_seed(100);
  const HedgedSeed h = derive_hedged_seed(seed, os);
  // Without the b3sum tool this independent check is left out, and the comparisons below still
  // run.
  if (test::have_b3sum()) {
    std::vector<uint8_t> input(32 + kHedgedSeedLabel.size() + 32);
    std::memcpy(input.data(), seed.data(), 32);
    std::memcpy(input.data() + 32, kHedgedSeedLabel.data(), kHedgedSeedLabel.size());
    std::memcpy(input.data() + 32 + kHedgedSeedLabel.size(), os.data(), 32);
    EXPECT_EQ(test::hex(h.bytes), test::b3sum_hex(input));
  }
  {
    // The inner scope ends the injection, so the last two calls of this test draw real OS bytes.
    const testing::ScopedOsBytes injected(os);
    const HedgedSeedResult r = hedge_caller_seed(seed.data());
    ASSERT_TRUE(r.seed.has_value());
    EXPECT_EQ(r.seed->bytes, h.bytes);
  }
  std::array<uint8_t, 32> other = os;
  // Flips the lowest bit of the last byte, 131 to 130: even the final OS byte has to reach the
  // hash.
  other[31] ^= 1;
  EXPECT_NE(derive_hedged_seed(seed, other).bytes, h.bytes);
  // Real OS bytes differ from call to call.
  const HedgedSeedResult a = hedge_caller_seed(seed.data()), b = hedge_caller_seed(seed.data());
  ASSERT_TRUE(a.seed && b.seed);
  EXPECT_NE(a.seed->bytes, b.seed->bytes);
}

TEST(CInterface, RandomSourceFailureIsStatus11) {
  const std::vector<uint8_t> bundle = example_bundle(8);
  ExampleWitness w(8);
  ASSERT_TRUE(w.ok());
  const std::array<uint8_t, 32> seed = test_seed();
  // The failure stays set until it is cleared below. No ASSERT stands in between, because an early
  // return would leave the random source failing for later tests in this process.
  testing::set_os_random_failure("getrandom: Function not implemented (errno 38)");
  const auto out = prove_c(bundle, w.columns(), w.size(), nullptr, 0, "driver", seed.data());
  // The seed check comes first.
  const auto null_seed = prove_c(bundle, w.columns(), w.size(), nullptr, 0, "driver", nullptr);
  testing::set_os_random_failure(std::nullopt);
  EXPECT_EQ(out.status, MORVAT_ERR_RNG);
  EXPECT_EQ(out.message, "OS RNG unavailable: getrandom: Function not implemented (errno 38)");
  EXPECT_TRUE(out.proof.empty());
  EXPECT_EQ(null_seed.status, MORVAT_ERR_ARGUMENT);
  EXPECT_EQ(null_seed.message, "seed pointer is null");
}

TEST(CInterface, ReentryIsRefusedWithoutWaiting) {
  const std::vector<uint8_t> bundle = example_bundle(8);
  ExampleWitness w(8);
  const std::array<uint8_t, 32> seed = test_seed();
  std::vector<testing::ProveOutcome> inner;
  int32_t inner_without_error = -1;
  {
    const testing::ScopedProveHook hook([&] {
      // The hook acts once. Its own prove_c call would otherwise be repeated if the hook ran
      // again, and the size check below then proves that it ran at all.
      if (!inner.empty()) return;
      inner.push_back(prove_c(bundle, w.columns(), w.size(), nullptr, 0, "driver", seed.data()));
      // With null out pointers the refusal still comes back as the status, which is all such a
      // caller gets.
      inner_without_error = morvat_prove(bundle.data(), bundle.size(), w.columns(), w.size(), nullptr, 0, nullptr, 0,
                                         seed.data(), nullptr, nullptr, nullptr, nullptr);
    });
    const auto outer = prove_c(bundle, w.columns(), w.size(), nullptr, 0, "driver", seed.data());
    // The refused inner calls must not mark the outer call, which is still running, as the
    // re-entrant one.
    EXPECT_NE(outer.status, MORVAT_ERR_REENTRANT);
  }
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].status, MORVAT_ERR_REENTRANT);
  EXPECT_EQ(inner[0].message, "morvat_prove_* called recursively on the same thread");
  EXPECT_EQ(inner_without_error, MORVAT_ERR_REENTRANT);
  // The flag is cleared on the way out.
  const auto after = prove_c({1, 2, 3}, nullptr, 0, nullptr, 0, "driver", seed.data());
  EXPECT_EQ(after.status, MORVAT_ERR_BUNDLE);
}

// Two threads prove at once: the lock makes the second wait; both finish
// with the same outcome.
TEST(CInterface, ConcurrentProofsDoNotOverlap) {
  const std::vector<uint8_t> bundle = example_bundle(8);
  ExampleWitness w(8);
  const std::array<uint8_t, 32> seed = test_seed();
  // inside counts the threads now in the hook, most keeps its highest value and entered counts the
  // visits. Proofs one after the other give most 1 and entered 2; an overlap would take most to 2.
  std::atomic<int> inside{0}, most{0}, entered{0};
  testing::ProveOutcome outs[2];
  {
    const testing::ScopedProveHook hook([&] {
      const int now = ++inside;
      most = std::max(most.load(), now);
      ++entered;
      // Holding the first proof here gives the second thread time to arrive, so a missing lock
      // would show up as an overlap.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      --inside;
    });
    std::thread a([&] { outs[0] = prove_c(bundle, w.columns(), w.size(), nullptr, 0, "driver", seed.data()); });
    std::thread b([&] { outs[1] = prove_c(bundle, w.columns(), w.size(), nullptr, 0, "driver", seed.data()); });
    a.join();
    b.join();
  }
  EXPECT_EQ(entered.load(), 2);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(outs[0].status, outs[1].status);
  EXPECT_EQ(outs[0].message, outs[1].message);
}

// Every proof hands the scratch heap's pages back, whichever thread made it:
// nothing is left mapped after one, and the next, on another thread, makes
// the same bytes from the same inputs.
TEST(CInterface, ProofsLeaveNoScratchBehind) {
  const std::vector<uint8_t> bundle = example_bundle(12);
  ExampleWitness w(12);
  const std::array<uint8_t, 32> seed = test_seed();
  // The OS bytes are mixed into the seed, so two proofs can be compared byte for byte only while
  // these are fixed. The injection lasts to the end of the test and covers both threads.
  const testing::ScopedOsBytes os(test_seed(101));
  const auto first = prove_c(bundle, w.columns(), w.size(), nullptr, 0, "driver", seed.data());
  ASSERT_EQ(first.status, MORVAT_OK) << first.message;
  EXPECT_EQ(detail::scratch_stats().mapped_bytes, 0u);
  testing::ProveOutcome second;
  std::thread other([&] { second = prove_c(bundle, w.columns(), w.size(), nullptr, 0, "driver", seed.data()); });
  other.join();
  ASSERT_EQ(second.status, MORVAT_OK) << second.message;
  EXPECT_EQ(second.proof, first.proof);
  EXPECT_EQ(detail::scratch_stats().mapped_bytes, 0u);
  morvat_cancel* c = morvat_cancel_new();
  morvat_cancel_request(c);
  // The cancelled path must give its scratch pages back as well, which the last check confirms.
  EXPECT_EQ(prove_c(bundle, w.columns(), w.size(), nullptr, 0, "driver", seed.data(), c).status,
            MORVAT_ERR_CANCELLED);
  morvat_cancel_free(c);
  EXPECT_EQ(detail::scratch_stats().mapped_bytes, 0u);
}

TEST(CInterface, CancelledBeforeTheCall) {
  const std::vector<uint8_t> bundle = example_bundle(8);
  ExampleWitness w(8);
  const std::array<uint8_t, 32> seed = test_seed();
  morvat_cancel* c = morvat_cancel_new();
  morvat_cancel_request(c);
  const auto out = prove_c(bundle, w.columns(), w.size(), nullptr, 0, "driver", seed.data(), c);
  EXPECT_EQ(out.status, MORVAT_ERR_CANCELLED);
  EXPECT_EQ(out.message, kCancelText);
  EXPECT_TRUE(out.proof.empty());
  // A bad bundle is still reported as such.
  const auto bad = prove_c({1, 2, 3}, w.columns(), w.size(), nullptr, 0, "driver", seed.data(), c);
  EXPECT_EQ(bad.status, MORVAT_ERR_BUNDLE);
  morvat_cancel_free(c);
}

// The out-pointers: a failure clears *out_error's old value and leaves the
// proof pointers alone; a null out_error only loses the message.
TEST(CInterface, OutputRules) {
  const std::array<uint8_t, 32> seed = test_seed();
  const uint8_t bundle[3] = {1, 2, 3};
  uint8_t sentinel = 0;
  // The pointer and the length start at recognisable values, so any write on the failure path
  // shows, even one that stores null or 0.
  uint8_t* proof = &sentinel;
  size_t proof_len = 77;
  morvat_error* error = nullptr;
  EXPECT_EQ(morvat_prove(bundle, 3, nullptr, 0, nullptr, 0, nullptr, 0, seed.data(), nullptr, &proof, &proof_len,
                         &error),
            MORVAT_ERR_BUNDLE);
  EXPECT_EQ(proof, &sentinel);
  EXPECT_EQ(proof_len, 77u);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(morvat_error_message(error), "Protocol error (wire): invalid FlatBuffer");
  morvat_free_error(error);
  EXPECT_EQ(morvat_prove(bundle, 3, nullptr, 0, nullptr, 0, nullptr, 0, seed.data(), nullptr, nullptr, nullptr,
                         nullptr),
            MORVAT_ERR_BUNDLE);
}

// The driver's order: a bad bundle before a bad label or witness, the main
// witness before the chiplet witnesses.
TEST(ProveDriver, ReportsInItsOrder) {
  ExampleWitness w(8);
  const std::array<uint8_t, 32> seed = test_seed();
  // Each variant changes one field of the example: an older version number, then row counts of 0
  // and 6, the two ways to miss "a non-zero power of two".
  const std::vector<uint8_t> v8 = testing::example_variant({{"\"version\": 9", "\"version\": 8"}});
  const std::vector<uint8_t> rows0 = testing::example_variant({{"\"num_rows\": 1024", "\"num_rows\": 0"}});
  const std::vector<uint8_t> rows6 = testing::example_variant({{"\"num_rows\": 1024", "\"num_rows\": 6"}});
  const std::vector<uint8_t> good = example_bundle(8);
  morvat_column bad_column = w.columns()[0];
  bad_column.col_type = 6;
  // A count of 3 without a pointer is refused, while the next witness, with count 0 and no
  // pointer, is a valid empty trace.
  const morvat_chiplet_witness null_columns{nullptr, 3, 256};
  const morvat_chiplet_witness empty{nullptr, 0, 256};
  // The first case is wrong in three places, version, column type and chiplet pointer, and only
  // the version is reported. The fourth mends the bundle and the column error appears; the fifth
  // mends the column and the chiplet error appears.
  struct Case {
    const std::vector<uint8_t>* bundle;
    const morvat_column* main;
    size_t main_len;
    const morvat_chiplet_witness* chiplets;
    size_t chiplets_len;
    int32_t status;
    std::string message;
  } cases[] = {
      {&v8, &bad_column, 1, &null_columns, 1, 8, "Protocol error (wire): wire format version mismatch"},
      {&rows0, w.columns(), 4, nullptr, 0, 8, "Protocol error (wire): num_rows must be a non-zero power of two"},
      {&rows6, w.columns(), 4, nullptr, 0, 8, "Protocol error (wire): num_rows must be a non-zero power of two"},
      {&good, &bad_column, 1, &null_columns, 1, 4, "column 0: unknown col_type 6"},
      {&good, w.columns(), 4, &null_columns, 1, 1, "chiplet_witness[0]: columns pointer is null"},
      // An empty chiplet trace is taken in; the pipeline then counts the chiplets.
      {&good, w.columns(), 4, &empty, 1, 9,
       "Protocol error (prover): chiplet_defs count must match chiplet_traces count"},
  };
  for (const Case& c : cases) {
    const auto out = prove_c(*c.bundle, c.main, c.main_len, c.chiplets, c.chiplets_len, "driver", seed.data());
    EXPECT_EQ(out.status, c.status) << c.message;
    EXPECT_EQ(out.message, c.message);
  }
}

}  // namespace
}  // namespace morvat
