// morvat_prove over a mutated bundle and mutated witness descriptors: any
// input ends in a proof or a status with its message, never a crash, a hang
// or a leak. The first four input bytes shape the witness, the rest is the
// bundle (the seeds are the example bundles).
//
// Built with -DMORVAT_FUZZ by scripts/fuzz.sh as a libFuzzer target; in the
// test build the same body runs a table of shapes over the example bundle.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "examples/example_witness.h"
#include "morvat_prover.h"
#include "wire/bundle_decoder.h"

namespace {

// Rows stay small so that a valid proof is quick.
constexpr unsigned kMaxLogRows = 10;
// A bundle may ask for any number of queries; the library then does that
// much work (and memory exhaustion ends the process, by design). Inputs that
// ask for more than a fuzz run can wait for are left out.
constexpr uint64_t kMaxQueries = 256;

bool within_budget(const std::vector<uint8_t>& bundle) {
  const morvat::Result<morvat::wire::DecodedBundle> d = morvat::wire::decode_bundle(bundle);
  if (!d.ok()) return true;
  const morvat::ProofConfig& c = d->config;
  return c.num_queries <= kMaxQueries && c.outer_queries <= kMaxQueries && c.fold_arity_log <= 8 &&
         c.early_stop_vars <= 32;
}

struct alignas(64) Cells {
  uint8_t bytes[(size_t{1} << kMaxLogRows) * 16 + 64];
};

// byte 0: main column count (bits 0-2), chiplet witness count (bits 3-4);
// byte 1: log2 of the row count; byte 2: the column (bits 0-2) that takes
// column type bits 3-5 (6 and 7 are not types); byte 3: one column misaligned
// (bit 0), one null data pointer (bit 1), one column a row short (bit 2), the
// cancel flag set (bit 3), a null seed (bit 4), null out pointers (bit 5).
int32_t prove_one(const uint8_t* data, size_t size) {
  if (size < 4) return -1;
  const uint8_t shape = data[0], log_rows = data[1] % (kMaxLogRows + 1), retype = data[2], flags = data[3];
  const std::vector<uint8_t> bundle(data + 4, data + size);
  if (!within_budget(bundle)) return -2;

  example_witness w{};
  const bool valid = example_witness_build(&w, log_rows, 1) == 0;
  static Cells zeros;  // never written
  std::vector<morvat_column> main;
  const size_t n_main = shape & 7;
  for (size_t i = 0; i < n_main; ++i) {
    if (valid && i < EXAMPLE_COLUMNS) {
      main.push_back(w.columns[i]);
    } else {
      morvat_column c{};
      c.col_type = MORVAT_COL_B128;
      c.num_rows = uint64_t{1} << log_rows;
      c.data = zeros.bytes;
      main.push_back(c);
    }
  }
  if (!main.empty()) {
    morvat_column& c = main[(retype & 7) % main.size()];
    // A retyped column reads the zero block, which holds the widest cells.
    if (retype & 0x40) {
      c.col_type = static_cast<uint8_t>((retype >> 3) & 7);
      c.data = zeros.bytes;
    }
    if (flags & 1) c.data = zeros.bytes + 1;
    if (flags & 2) c.data = nullptr;
    if ((flags & 4) && c.num_rows > 0) c.num_rows -= 1;
  }
  std::vector<morvat_chiplet_witness> chiplets;
  for (size_t i = 0; i < ((shape >> 3) & 3u); ++i) chiplets.push_back({main.data(), main.size(), uint64_t{1} << log_rows});

  morvat_cancel* cancel = morvat_cancel_new();
  if (flags & 8) morvat_cancel_request(cancel);
  static const uint8_t seed[32] = {7};
  static const char label[] = "fuzz";
  uint8_t* proof = nullptr;
  size_t proof_len = 0;
  morvat_error* error = nullptr;
  const bool null_out = (flags & 32) != 0;
  const int32_t status =
      morvat_prove(bundle.data(), bundle.size(), main.data(), main.size(), chiplets.data(), chiplets.size(),
                   reinterpret_cast<const uint8_t*>(label), sizeof label - 1, (flags & 16) ? nullptr : seed, cancel,
                   null_out ? nullptr : &proof, null_out ? nullptr : &proof_len, null_out ? nullptr : &error);
  if (status == MORVAT_OK) {
    if (!null_out && proof == nullptr) std::abort();
  } else {
    if (!null_out && (error == nullptr || morvat_error_message(error) == nullptr)) std::abort();
    if (proof != nullptr) std::abort();
  }
  morvat_free_proof(proof, proof_len);
  morvat_free_error(error);
  morvat_cancel_free(cancel);
  if (valid) example_witness_free(&w);
  return status;
}

}  // namespace

#ifdef MORVAT_FUZZ

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)prove_one(data, size);
  return 0;
}

#else

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::vector<uint8_t> with_shape(std::vector<uint8_t> shape, const std::vector<uint8_t>& bundle) {
  shape.insert(shape.end(), bundle.begin(), bundle.end());
  return shape;
}

TEST(ProveFuzzBody, ShapesOfWitnessAndBundle) {
  std::ifstream in(std::string(MORVAT_EXAMPLE_BUNDLE_DIR) + "/example_8.bin", std::ios::binary);
  const std::vector<uint8_t> bundle{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(bundle.empty());
  struct Case {
    std::vector<uint8_t> shape;
    int32_t status;
  };
  const std::vector<Case> cases = {
      {{4, 8, 0, 0}, MORVAT_OK},
      {{4, 8, 0, 32}, MORVAT_OK},                      // null out pointers
      {{4, 8, 0x40 | (6 << 3) | 1, 0}, MORVAT_ERR_COLUMN_TYPE},
      {{4, 8, 0, 1}, MORVAT_ERR_ALIGNMENT},
      {{4, 8, 0, 2}, MORVAT_ERR_ARGUMENT},
      {{4, 8, 0, 4}, MORVAT_ERR_ROW_COUNT},
      {{4, 8, 0, 8}, MORVAT_ERR_CANCELLED},
      {{4, 8, 0, 16}, MORVAT_ERR_ARGUMENT},
      {{4, 7, 0, 0}, MORVAT_ERR_ROW_COUNT},            // the bundle says 2^8 rows
      {{3, 8, 0, 0}, MORVAT_ERR_PROVER},
      {{4 | 8, 8, 0, 0}, MORVAT_ERR_PROVER},           // a chiplet witness the program lacks
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> input = with_shape(c.shape, bundle);
    EXPECT_EQ(prove_one(input.data(), input.size()), c.status) << int(c.shape[0]) << " " << int(c.shape[3]);
  }
  // A cut bundle and a bundle with bytes flipped.
  std::vector<uint8_t> cut = with_shape({4, 8, 0, 0}, bundle);
  cut.resize(cut.size() / 2);
  EXPECT_EQ(prove_one(cut.data(), cut.size()), MORVAT_ERR_BUNDLE);
  EXPECT_EQ(prove_one(cut.data(), 3), -1);
}

}  // namespace

#endif
