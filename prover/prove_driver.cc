/*
 * Carries one proof from raw arguments to encoded bytes. prove_bundle decodes and checks the
 * inputs on the calling thread, runs the pipeline as a pool job, then encodes its result; each
 * stage returns early with a DriverError. with_fault_catch wraps such a run and turns exceptions
 * into statuses.
 */
#include "prover/prove_driver.h"

#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/internal_fault.h"
#include "platform/worker_pool.h"
#include "program/transcript.h"
#include "prover/hedged_seed.h"
#include "prover/prove_program.h"
#include "prover/transcript_label_cache.h"
#include "wire/bundle_decoder.h"
#include "wire/proof_encoder.h"
#include "wire/witness_intake.h"

namespace morvat {

ProofBytes ProofBytes::copy_of(std::span<const uint8_t> bytes) {
  ProofBytes out;
  if (bytes.empty()) return out;
  void* p = std::malloc(bytes.size());
  // Under with_fault_catch this ends the process rather than becoming a status.
  if (p == nullptr) throw std::bad_alloc();
  // Owned from here on. It must be malloc memory, because release hands it to a caller who frees
  // it with std::free.
  out.data_.reset(static_cast<uint8_t*>(p));
  std::memcpy(p, bytes.data(), bytes.size());
  out.size_ = bytes.size();
  return out;
}

DriverOutcome with_fault_catch(const std::function<DriverOutcome()>& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    // This handler must stay ahead of the std::exception one, which would also match bad_alloc and
    // report it as a panic.
    std::abort();
  } catch (const InternalFault& fault) {
    return DriverError{MORVAT_ERR_PANIC, fault.message().empty() ? "panic in prover" : fault.message()};
  } catch (const std::exception& e) {
    const char* what = e.what();
    return DriverError{MORVAT_ERR_PANIC, what == nullptr || *what == '\0' ? "panic in prover" : what};
  } catch (...) {
    return DriverError{MORVAT_ERR_PANIC, "panic in prover"};
  }
}

namespace {

DriverError intake_error(wire::IntakeError e) { return {static_cast<int32_t>(e.status), std::move(e.message)}; }

}  // namespace

DriverOutcome prove_bundle(const ProveArguments& args, std::span<const uint8_t, 32> hedged_seed) {
  Result<wire::DecodedBundle> decoded = wire::decode_bundle(args.bundle);
  if (!decoded.ok()) return DriverError{MORVAT_ERR_BUNDLE, decoded.error().message()};
  wire::DecodedBundle& bundle = *decoded;

  InternedLabel label = intern_label(args.label);
  if (!label.ok()) return DriverError{MORVAT_ERR_ARGUMENT, label.error().message};

  wire::IntakeResult<ColumnTrace> main =
      wire::ingest_witness(args.main_witness.data(), args.main_witness.size(), bundle.instance.num_rows);
  if (!main.ok()) return intake_error(std::move(main).error());
  wire::IntakeResult<std::vector<ColumnTrace>> chiplets = wire::ingest_chiplet_witnesses(args.chiplet_witnesses);
  if (!chiplets.ok()) return intake_error(std::move(chiplets).error());

  WorkerPool& pool = global_pool();
  // A view of the interned copy, which lasts as long as the process, not of the caller's bytes.
  const std::span<const uint8_t> label_bytes = *label;
  // install returns the job's own result, so the locals captured by reference outlive the job.
  Result<Proof> proof = pool.install([&]() -> Result<Proof> {
    Transcript transcript = Transcript::create(label_bytes);
    // The job works from its own copy of the seed, which wipes itself when the job ends.
    HedgedSeed seed;
    std::memcpy(seed.bytes.data(), hedged_seed.data(), seed.bytes.size());
    const WitnessSet witnesses{*main, *chiplets};
    return prove_program(bundle.program, bundle.instance, witnesses, transcript, bundle.config, seed.span(),
                         args.cancel);
  });
  if (!proof.ok()) {
    const ProverError& e = proof.error();
    return DriverError{e.is_cancellation() ? MORVAT_ERR_CANCELLED : MORVAT_ERR_PROVER, e.message()};
  }
  // The encoder's buffer is its own type, so the bytes are copied once more into memory that the C
  // caller can free.
  const wire::ProofBuffer encoded = wire::encode_proof_buffer(*proof);
  return ProofBytes::copy_of(encoded.bytes());
}

}  // namespace morvat
