// The pipeline's own checks, on the decoded example program with one thing
// changed at a time.

#include "prover/prove_program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/worker_pool.h"
#include "tests/prover/example_fixture.h"
#include "wire/bundle_decoder.h"
#include "wire/witness_intake.h"

namespace morvat {
namespace {

// Each Example decodes its own bundle, so a test can change one field before run() without
// touching another case. The members must stay in this order: main is built from witness and
// bundle, which have to be initialised first. The chiplet list starts empty.
struct Example {
  wire::DecodedBundle bundle;
  testing::ExampleWitness witness;
  ColumnTrace main;
  std::vector<ColumnTrace> chiplets;

  explicit Example(unsigned log_rows)
      : bundle(wire::decode_bundle(testing::example_bundle(log_rows)).value()),
        witness(log_rows),
        main(wire::ingest_witness(witness.columns(), witness.size(), bundle.instance.num_rows).value()) {}

  // The pipeline's error, and whether the transcript moved before it.
  struct Outcome {
    // Empty when the proof succeeded.
    std::string message;
    bool transcript_moved;
  };
  // Proves with a copy of a fresh transcript inside the global pool. A second copy that the
  // pipeline never saw is then squeezed with the same label; the two results differ only if
  // prove_program changed its transcript.
  Outcome run(const std::atomic<uint8_t>* cancel = nullptr) {
    const Transcript start = Transcript::create({});
    Transcript t = start;
    const std::array<uint8_t, 32> seed = testing::test_seed();
    Result<Proof> proof = global_pool().install([&] {
      return prove_program(bundle.program, bundle.instance, WitnessSet{main, chiplets}, t, bundle.config, seed,
                           cancel);
    });
    Transcript a = start;
    Outcome out{proof.ok() ? "" : proof.error().message(), a.squeeze("x") != t.squeeze("x")};
    return out;
  }
};

TEST(ProveProgram, InstanceChecksComeBeforeTheTranscript) {
  {
    Example e(8);
    e.bundle.program.num_public_inputs = 2;
    const auto out = e.run();
    EXPECT_EQ(out.message, "Protocol error (prover): instance public input count does not match the program");
    EXPECT_FALSE(out.transcript_moved);
  }
  {
    Example e(8);
    // One trace is added while the program's chiplet definitions stay as decoded, so the two
    // counts no longer agree.
    e.chiplets.push_back(ColumnTrace::create(4).value());
    const auto out = e.run();
    EXPECT_EQ(out.message, "Protocol error (prover): chiplet_defs count must match chiplet_traces count");
    EXPECT_FALSE(out.transcript_moved);
  }
  {
    Example e(8);
    // One more than the 128 bits estimated for the digest, the smallest requirement that this
    // check refuses.
    e.bundle.config.min_security_bits = 129;
    const auto out = e.run();
    EXPECT_EQ(out.message, "Security too low (digest): estimated 128 bits, but 129 required");
    EXPECT_FALSE(out.transcript_moved);
  }
  {
    Example e(8);
    // Exactly at the limit. The test only asks that the digest check is not what fails, so another
    // error would still be accepted.
    e.bundle.config.min_security_bits = 128;
    EXPECT_EQ(e.run().message.find("(digest)"), std::string::npos);
  }
}

TEST(ProveProgram, TraceChecks) {
  {
    Example e(8);
    // The main trace was already ingested with the decoded row count, 2^8 = 256, so only the
    // instance now says 512.
    e.bundle.instance.num_rows = 512;
    EXPECT_EQ(e.run().message, "Protocol error (air): trace height mismatch");
  }
  {
    // A B8 column where the layout says B32 would be read past its end.
    Example e(8);
    // The descriptors are copied and a single type is changed; the fixture's own array stays as it
    // was.
    morvat_column columns[EXAMPLE_COLUMNS];
    for (size_t i = 0; i < EXAMPLE_COLUMNS; ++i) columns[i] = e.witness.columns()[i];
    columns[1].col_type = MORVAT_COL_B8;
    // The intake accepts the changed column, so it is left to prove_program to compare the types
    // with the layout.
    e.main = wire::ingest_witness(columns, EXAMPLE_COLUMNS, 256).value();
    const auto out = e.run();
    EXPECT_EQ(out.message, "Protocol error (air): trace column type does not match the column layout");
    EXPECT_FALSE(out.transcript_moved);
  }
}

TEST(ProveProgram, CancelledAtTheFirstCheckPoint) {
  Example e(8);
  // The flag is set before the run starts, so the first look at it already stops the pipeline.
  std::atomic<uint8_t> cancel{1};
  const auto out = e.run(&cancel);
  EXPECT_EQ(out.message,
            "Protocol error (ejaoxg#4t4p2b4k2y4v9m3g5w2b9i7c3c7z0n8z): ejaoxg#4t4p2b4k2y4v9m3g5w2b9i7c3c7z0n8z");
  EXPECT_FALSE(out.transcript_moved);
}

}  // namespace
}  // namespace morvat
