#pragma once

// The prove driver behind morvat_prove: the caller's bytes become the objects
// the pipeline proves over (the decoded bundle, the interned label, the
// witnesses as borrowed traces), the pipeline runs as one job on the worker
// pool, and its outcome becomes the encoded proof or a status and message.
// The C interface has checked the arguments' limits and null pointers and
// derived the hedged seed; it catches the internal faults raised here.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "morvat_prover.h"
#include "platform/result.h"

namespace morvat {

// A status of the C interface and its message.
struct DriverError {
  int32_t status;
  std::string message;
  friend bool operator==(const DriverError&, const DriverError&) = default;
};

// The encoded proof in a heap buffer of exactly its length (malloc), handed
// to the caller as it is; no buffer for an empty proof.
class ProofBytes {
 public:
  static ProofBytes copy_of(std::span<const uint8_t> bytes);
  ProofBytes(ProofBytes&&) noexcept = default;
  ProofBytes& operator=(ProofBytes&&) noexcept = default;

  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }
  // Gives up the buffer; the caller frees it with std::free.
  uint8_t* release() { return data_.release(); }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  ProofBytes() = default;
  std::unique_ptr<uint8_t, Free> data_;
  size_t size_ = 0;
};

using DriverOutcome = Result<ProofBytes, DriverError>;

// The caller's arguments as morvat_prove has checked them.
struct ProveArguments {
  std::span<const uint8_t> bundle;
  std::span<const morvat_column> main_witness;
  std::span<const morvat_chiplet_witness> chiplet_witnesses;
  std::span<const uint8_t> label;
  const std::atomic<uint8_t>* cancel = nullptr;
};

// In order: bundle verification and decoding (8), the label's length and
// interning (1), the main witness and then each chiplet witness (1 to 4),
// the pool, the pipeline on the pool (6 when cancelled, else 9), encoding.
// Everything it builds is released before it returns.
DriverOutcome prove_bundle(const ProveArguments& args, std::span<const uint8_t, 32> hedged_seed);

// f() inside the fault catch: an internal fault, on this thread or carried
// back from the pool, becomes status 7 with its message ("panic in prover"
// when it has none). Memory exhaustion ends the process.
DriverOutcome with_fault_catch(const std::function<DriverOutcome()>& f);

}  // namespace morvat
