// The exported C functions. No exception leaves them: the driver call is
// wrapped in the fault catch, and anything else that could throw is either
// an allocation (memory exhaustion ends the process) or cannot happen.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "morvat_prover.h"
#include "platform/internal_fault.h"
#include "prover/c_error.h"
#include "prover/hedged_seed.h"
#include "prover/os_random.h"
#include "prover/prove_driver.h"
#include "prover/prove_lock.h"
#include "prover/version.h"

// The cancel token that C callers hold. morvat_prove passes the address of flag down to the
// pipeline, so another thread may set it while a proof runs.
struct morvat_cancel {
  std::atomic<uint8_t> flag;
};
// One lock-free byte: a request from another thread never waits on a hidden lock.
static_assert(sizeof(morvat_cancel) == 1 && std::atomic<uint8_t>::is_always_lock_free);

namespace morvat {
namespace {

// Limits count elements, not bytes: records for the two witness lists, bytes for the bundle (256
// MiB) and the label. A length equal to its limit passes, so a 256-byte label is accepted and 257
// is refused.
constexpr size_t kMaxBundleBytes = 268'435'456;
constexpr size_t kMaxMainWitness = 65'536;
constexpr size_t kMaxChipletWitnesses = 1'024;
constexpr size_t kMaxLabelBytes = 256;

// Returns the status even when the caller passed no out_error; only the message is then lost. An
// error object stored here belongs to the caller, who frees it with morvat_free_error.
int32_t hand_out_error(const DriverError& e, morvat_error** out_error) {
  if (out_error != nullptr) *out_error = make_c_error(e.status, e.message);
  return e.status;
}

// The raw-slice check: the length first, so an over-long null argument
// reports its length.
std::optional<DriverError> check_slice(const char* name, const void* pointer, size_t len, size_t max) {
  if (len > max)
    return DriverError{MORVAT_ERR_ARGUMENT, std::string(name) + ": len " + std::to_string(len) +
                                                " exceeds maximum " + std::to_string(max)};
  // A null pointer with length 0 is a valid empty slice.
  if (pointer == nullptr && len != 0)
    return DriverError{MORVAT_ERR_ARGUMENT, std::string(name) + ": pointer is null but len is " + std::to_string(len)};
  return std::nullopt;
}

template <class T>
std::span<const T> slice(const T* pointer, size_t len) {
  // Only for arguments that passed check_slice: a null pointer then has length 0, so dropping len
  // loses nothing.
  return pointer == nullptr ? std::span<const T>() : std::span<const T>(pointer, len);
}

DriverOutcome checked_prove(const uint8_t* bundle_bytes, size_t bundle_len, const morvat_column* main_witness,
                            size_t main_witness_len, const morvat_chiplet_witness* chiplet_witnesses,
                            size_t chiplet_witnesses_len, const uint8_t* transcript_label,
                            size_t transcript_label_len, const uint8_t* seed, const morvat_cancel* cancel) {
  // The first failing check decides the error. With both an oversized bundle and a null seed, the
  // caller hears about the bundle.
  if (auto e = check_slice("bundle_bytes", bundle_bytes, bundle_len, kMaxBundleBytes)) return std::move(*e);
  if (auto e = check_slice("main_witness", main_witness, main_witness_len, kMaxMainWitness)) return std::move(*e);
  if (auto e = check_slice("chiplet_witnesses", chiplet_witnesses, chiplet_witnesses_len, kMaxChipletWitnesses))
    return std::move(*e);
  if (auto e = check_slice("transcript_label", transcript_label, transcript_label_len, kMaxLabelBytes))
    return std::move(*e);
  if (seed == nullptr) return DriverError{MORVAT_ERR_ARGUMENT, "seed pointer is null"};

  // Randomness is drawn only once every argument has passed. hedged stays alive until the driver
  // returns, since the driver borrows its 32 bytes, and is wiped on the way out.
  HedgedSeedResult hedged = hedge_caller_seed(seed);
  if (!hedged.seed) return DriverError{MORVAT_ERR_RNG, "OS RNG unavailable: " + hedged.failure};

  // Views of the caller's memory, not copies: the caller must keep all the inputs unchanged until
  // the call returns.
  const ProveArguments args{slice(bundle_bytes, bundle_len), slice(main_witness, main_witness_len),
                            slice(chiplet_witnesses, chiplet_witnesses_len),
                            slice(transcript_label, transcript_label_len), cancel ? &cancel->flag : nullptr};
  return with_fault_catch([&] { return prove_bundle(args, hedged.seed->span()); });
}

// Never read: the pointer handed out for an empty proof.
uint8_t empty_proof_placeholder;

}  // namespace
}  // namespace morvat

using namespace morvat;

extern "C" {

MORVAT_API int32_t morvat_prove(const uint8_t* bundle_bytes, size_t bundle_len, const morvat_column* main_witness,
                                size_t main_witness_len, const morvat_chiplet_witness* chiplet_witnesses,
                                size_t chiplet_witnesses_len, const uint8_t* transcript_label,
                                size_t transcript_label_len, const uint8_t* seed, const morvat_cancel* cancel,
                                uint8_t** out_proof, size_t* out_proof_len, morvat_error** out_error) noexcept {
  // Cleared before anything can fail, so a null *out_error after the call means there is no error
  // to free.
  if (out_error != nullptr) *out_error = nullptr;
  // Must come before the session: a nested call gets a status here instead of waiting for a lock
  // its own thread holds.
  if (in_prove_on_this_thread())
    return hand_out_error({MORVAT_ERR_REENTRANT, "morvat_prove_* called recursively on the same thread"}, out_error);

  // Lives to the end of the function, so the hand-out of the proof or error also happens inside
  // the session.
  const ProveSession session;
  prove_session_entered();
  DriverOutcome outcome =
      checked_prove(bundle_bytes, bundle_len, main_witness, main_witness_len, chiplet_witnesses,
                    chiplet_witnesses_len, transcript_label, transcript_label_len, seed, cancel);
  // On failure out_proof and out_proof_len are left untouched; callers must look at the status
  // first.
  if (!outcome.ok()) return hand_out_error(outcome.error(), out_error);

  ProofBytes& proof = *outcome;
  if (out_proof == nullptr) return MORVAT_OK;  // the buffer is released with the outcome
  const size_t len = proof.size();
  // An empty proof has no heap buffer, so the caller gets a non-null static address with length 0.
  // morvat_free_proof skips length 0 and never passes that address to free.
  if (len == 0) {
    *out_proof = &empty_proof_placeholder;
  } else {
    *out_proof = proof.release();
  }
  if (out_proof_len != nullptr) *out_proof_len = len;
  return MORVAT_OK;
}

MORVAT_API morvat_cancel* morvat_cancel_new(void) noexcept {
  // malloc pairs with the free in morvat_cancel_free; the placement new starts the atomic's
  // lifetime with the flag at 0.
  auto* c = static_cast<morvat_cancel*>(std::malloc(sizeof(morvat_cancel)));
  if (c == nullptr) std::abort();
  new (c) morvat_cancel{{0}};
  return c;
}

MORVAT_API void morvat_cancel_request(morvat_cancel* cancel) noexcept {
  // Relaxed is enough because the flag publishes no other data. No function here sets it back to
  // 0, so a token stays cancelled once requested.
  if (cancel != nullptr) cancel->flag.store(1, std::memory_order_relaxed);
}

// Call only when no running proof still uses the token, since the pipeline keeps a pointer into
// it.
MORVAT_API void morvat_cancel_free(morvat_cancel* cancel) noexcept {
  if (cancel == nullptr) return;
  cancel->~morvat_cancel();
  std::free(cancel);
}

// The message is borrowed from the error object and ends with morvat_free_error.
MORVAT_API const char* morvat_error_message(const morvat_error* error) noexcept {
  return error == nullptr ? nullptr : error->message;
}

MORVAT_API void morvat_free_error(morvat_error* error) noexcept {
  if (error == nullptr) return;
  // With message_size 0 the message is neither written nor freed; only the error object itself is
  // released.
  if (error->message_size != 0) {
    error->message[0] = '\0';
    std::free(error->message);
  }
  std::free(error);
}

// Pass the length that morvat_prove reported: it is what tells a heap buffer from the static
// address of an empty proof.
MORVAT_API void morvat_free_proof(uint8_t* proof, size_t proof_len) noexcept {
  if (proof == nullptr || proof_len == 0) return;
  std::free(proof);
}

MORVAT_API const char* morvat_version(void) noexcept { return kMorvatVersion; }

// Concurrent first calls still make one copy, because a local static is initialised once. It lives
// as long as the process, so callers must not free it.
MORVAT_API const char* morvat_build_id(void) noexcept {
  // A heap copy made once; a different pointer from morvat_version's.
  static const char* const id = [] {
    char* p = static_cast<char*>(std::malloc(sizeof kMorvatVersion));
    if (p == nullptr) std::abort();
    std::memcpy(p, kMorvatVersion, sizeof kMorvatVersion);
    return p;
  }();
  return id;
}

MORVAT_API void morvat_init_tracing(void) noexcept {}

}  // extern "C"
