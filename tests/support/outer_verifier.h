#pragma once

// A test verifier of the outer (Ligero-style) proof, written from the
// protocol's checks: it replays the proof's transcript operations on the
// byte-stream model, checks both openings against their roots with the
// stand-alone Merkle verifier, and at every opened column the proximity,
// linear and quadratic polynomials against the opened rows; then the linear
// test's sum over the message domain against the batched constant and the
// quadratic test's zeros on the data positions. The vanishing polynomial is
// evaluated point by point from its subspace-polynomial form.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "commit/outer/linear_batch.h"
#include "commit/outer/outer_proof.h"
#include "commit/row_commit.h"
#include "platform/blake3_hasher.h"
#include "tests/support/byte_stream_transcript.h"

namespace morvat::testing {

struct OuterVerifierInput {
  const OuterLayout* layout = nullptr;
  Digest pad_root{};
  uint64_t affine_rows = 0;
  // The linear batch for the "outer_r_lin" challenges (polynomial form).
  std::function<LinearBatchOutput(std::span<const B256>)> batch;
};

// The challenges the replay drew, for tests that look closer.
struct OuterReplay {
  std::vector<B256> r, r_lin, r_quad;  // polynomial form
  std::vector<uint64_t> positions;
};

// Empty when the proof holds, else the first check that failed. The model
// must hold the stream up to the outer proof; it is left after "outer_idx".
std::string verify_outer_proof(ByteStreamTranscript& model, const OuterVerifierInput& in, const OuterProof& proof,
                               OuterReplay* replay = nullptr);

}  // namespace morvat::testing
