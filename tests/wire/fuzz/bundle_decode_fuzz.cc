// Verification and decoding of arbitrary bytes: any input ends in a decoded
// bundle or an error, never a crash, and whatever our verifier accepts the
// stock FlatBuffers verifier accepts too (the generated readers rely on it).
//
// Built with -DMORVAT_FUZZ by scripts/fuzz.sh as a libFuzzer target; in the
// test build the same body replays the fixtures.

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "wire/bundle_decoder.h"
#include "wire/bundle_verifier.h"

namespace {

void decode_one(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (morvat::wire::verify_bundle(bytes).ok()) {
    flatbuffers::Verifier stock(data, size);
    if (!morvat::wire::fb::VerifyBundleBuffer(stock)) std::abort();
  }
  (void)morvat::wire::decode_bundle(bytes);
}

}  // namespace

#ifdef MORVAT_FUZZ

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decode_one(data, size);
  return 0;
}

#else

#include <gtest/gtest.h>

#include "tests/wire/bundle_fixture.h"

TEST(BundleDecodeFuzzHarness, FixturesRunThrough) {
  for (const char* name : {"minimal", "full"}) {
    const std::vector<uint8_t> buf = morvat::wire::testing::read_fixture(name);
    decode_one(buf.data(), buf.size());
    decode_one(buf.data(), buf.size() / 2);
  }
}

// Eleven bytes that hold a root table with an empty vtable: one byte short of
// the smallest buffer the stock verifier takes, so ours must refuse it too.
TEST(BundleDecodeFuzzHarness, BufferBelowTheFormatsMinimumIsRefused) {
  const uint8_t bytes[] = {4, 0, 0, 0, 4, 0, 0, 0, 0, 0x10, 0};
  EXPECT_FALSE(morvat::wire::verify_bundle(std::span<const uint8_t>(bytes, sizeof bytes)).ok());
  decode_one(bytes, sizeof bytes);
  uint8_t twelve[12] = {4, 0, 0, 0, 4, 0, 0, 0, 0, 0x10, 0, 0};
  flatbuffers::Verifier stock(twelve, sizeof twelve);
  EXPECT_EQ(morvat::wire::verify_bundle(std::span<const uint8_t>(twelve, sizeof twelve)).ok(),
            morvat::wire::fb::VerifyBundleBuffer(stock));
}

#endif
