/*
 * Writes labelled records into one running hash state and draws challenges from that same state,
 * so a digest depends on the records absorbed before it and on their order. The methods that
 * absorb or squeeze open their record with write_label, directly or through another method.
 * Integers and elements enter as their bytes in memory, which is why the asserts below pin the
 * byte order and the element size.
 */
#include "program/transcript.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "field/tower_basis.h"
#include "platform/result.h"

namespace morvat {

namespace {

static_assert(std::endian::native == std::endian::little, "elements are absorbed straight from memory");
static_assert(sizeof(B256) == 32);

constexpr uint8_t kZeros[8] = {};

// The outer remainder turns a pad of 8 into 0 for lengths already aligned: 20 bytes get 4 zeros,
// 16 get none.
size_t padding_of(size_t n) { return (8 - n % 8) % 8; }

// Tower-form conversions go through one stack buffer (16 KiB, 512 elements),
// so long lists cost no allocation.
constexpr size_t kStagedElements = 512;

}  // namespace

Transcript Transcript::create(std::span<const uint8_t> caller_label) {
  Transcript t;
  t.absorb_bytes(kProtocolLabel, caller_label);
  return t;
}

void Transcript::write_label(std::string_view label) {
  hasher_.update(label.data(), label.size());
  hasher_.update(kZeros, padding_of(label.size()));
}

void Transcript::absorb_bytes(std::string_view label, std::span<const uint8_t> data) {
  write_label(label);
  // Widened to 64 bits so that the length field takes eight bytes whatever the width of size_t.
  const uint64_t len = data.size();
  hasher_.update(&len, sizeof len);
  hasher_.update(data.data(), data.size());
  hasher_.update(kZeros, padding_of(data.size()));
}

void Transcript::absorb_u64(std::string_view label, uint64_t value) {
  write_label(label);
  hasher_.update(&value, sizeof value);
}

void Transcript::absorb_element(std::string_view label, const B256& element) {
  write_label(label);
  hasher_.update(&element, sizeof element);
}

void Transcript::absorb_element(std::string_view label, std::span<const uint8_t, 32> element) {
  write_label(label);
  hasher_.update(element.data(), element.size());
}

void Transcript::absorb_elements(std::string_view label, std::span<const B256> elements) {
  write_label(label);
  const uint64_t n = elements.size();
  hasher_.update(&n, sizeof n);
  hasher_.update(elements.data(), elements.size_bytes());
}

void Transcript::absorb_element_tower(std::string_view label, const B256& element) {
  const B256 tower = poly_to_tower(element);
  absorb_element(label, tower);
}

void Transcript::absorb_elements_tower(std::string_view label, std::span<const B256> elements) {
  write_label(label);
  const uint64_t n = elements.size();
  hasher_.update(&n, sizeof n);
  B256 staged[kStagedElements];
  // The count is written once, ahead of the blocks, so block boundaries leave no mark in the hash:
  // 513 elements go in as 512 and then 1.
  for (size_t at = 0; at < elements.size(); at += kStagedElements) {
    const size_t m = std::min(kStagedElements, elements.size() - at);
    poly_to_tower_batch(elements.data() + at, staged, m);
    hasher_.update(staged, m * sizeof(B256));
  }
}

std::array<uint8_t, 32> Transcript::squeeze(std::string_view label) {
  write_label(label);
  const std::array<uint8_t, 32> out = hasher_.finalize();
  // Absorbed before returning, so whatever is squeezed next also depends on this digest.
  hasher_.update(out.data(), out.size());
  return out;
}

B256 Transcript::squeeze_b256(std::string_view label) {
  const auto bytes = squeeze(label);
  B256 v;
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

B256 Transcript::squeeze_challenge(std::string_view label) { return tower_to_poly(squeeze_b256(label)); }

Result<std::vector<uint64_t>> Transcript::sample_indices(std::string_view label, size_t count, uint64_t bound) {
  // Tested before the first squeeze, which also keeps the remainder below from dividing by zero.
  if (bound == 0) return TranscriptError::empty_range();
  std::vector<uint64_t> out;
  out.reserve(count);
  while (out.size() < count) {
    const auto bytes = squeeze(label);
    // For a count of 6 the first squeeze yields four words and the second two; a count of 0
    // squeezes nothing.
    const size_t take = std::min<size_t>(4, count - out.size());
    for (size_t w = 0; w < take; ++w) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + 8 * w, sizeof word);
      out.push_back(word % bound);
    }
  }
  return out;
}

std::array<uint8_t, 32> derive_seed(std::span<const uint8_t, 32> key, std::string_view label, uint64_t index) {
  Blake3Hasher h;
  h.update(key).update(label.data(), label.size()).update(&index, sizeof index);
  const std::array<uint8_t, 32> out = h.finalize();
  // The hasher's chunk buffer holds the key.
  h.wipe();
  return out;
}

}  // namespace morvat
