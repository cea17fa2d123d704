#pragma once

// The Fiat-Shamir transcript: one incremental BLAKE3 state (plain hashing
// mode) into which the prover writes labelled, length-framed records of what
// a verifier also sees, and from which it draws challenges by finalising a
// copy of the state. The framing is part of the proof format:
//
//   label         the label's bytes, then zero bytes up to a multiple of 8
//   absorb_bytes  label, |D| as u64, D, zero bytes up to a multiple of 8
//   absorb_u64    label, v
//   absorb_element(s)  label, [n as u64,] the 32-byte forms in order
//   squeeze       label; the 32-byte digest of everything so far is returned
//                 and then absorbed itself (the ratchet)
//
// Integers are u64 little-endian. Elements are written exactly as handed over
// (low half first); the transcript changes no basis, except in the *_tower
// helpers, which say so. Transcript operations run only on the proof's
// sequential control flow, never from parallel tasks: their order is the
// protocol.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "field/binary_field.h"
#include "platform/blake3_hasher.h"
#include "platform/prover_error.h"
#include "platform/result.h"

namespace morvat {

class Transcript {
 public:
  // The label of the first record, binding every proof to this protocol.
  static constexpr std::string_view kProtocolLabel = "morvat-transcript-v2";

  // A fresh transcript with the record (kProtocolLabel, caller_label) in it.
  static Transcript create(std::span<const uint8_t> caller_label);

  // A copy forks the state: squeezing from it leaves this one unchanged.
  Transcript(const Transcript&) = default;
  Transcript& operator=(const Transcript&) = default;

  void absorb_bytes(std::string_view label, std::span<const uint8_t> data);
  void absorb_u64(std::string_view label, uint64_t value);
  void absorb_element(std::string_view label, const B256& element);
  void absorb_element(std::string_view label, std::span<const uint8_t, 32> element);
  void absorb_elements(std::string_view label, std::span<const B256> elements);

  // Polynomial-form values absorbed in tower form (POLY_TO_TOWER per half),
  // the form in which field elements enter the transcript at most call sites.
  void absorb_element_tower(std::string_view label, const B256& element);
  void absorb_elements_tower(std::string_view label, std::span<const B256> elements);

  std::array<uint8_t, 32> squeeze(std::string_view label);
  // The squeezed bytes taken as a B256 unchanged.
  B256 squeeze_b256(std::string_view label);
  // The squeezed bytes read as tower form and returned in polynomial form
  // (TOWER_TO_POLY per half): a challenge.
  B256 squeeze_challenge(std::string_view label);

  // count integers below bound from ceil(count / 4) squeezes with the label:
  // each squeeze gives up to four u64 words (bytes 0-7, 8-15, 16-23, 24-31),
  // each taken modulo the bound; unused words of the last squeeze are dropped.
  // Bound 0 is the transcript error "index challenge over an empty range" and
  // leaves the transcript unchanged.
  Result<std::vector<uint64_t>> sample_indices(std::string_view label, size_t count, uint64_t bound);

 private:
  Transcript() = default;
  void write_label(std::string_view label);

  Blake3Hasher hasher_;
};

// 32 secret bytes from a 32-byte key, a label and an index: the plain BLAKE3
// hash of key || label (no length, no padding) || index (u64 little-endian).
// Stateless; its key is the hedged seed or derived from it, never transcript
// output.
std::array<uint8_t, 32> derive_seed(std::span<const uint8_t, 32> key, std::string_view label, uint64_t index);

}  // namespace morvat
