/*
 * Stores one copy of each distinct label in a hash set behind a mutex and returns spans into that
 * set. intern_label goes through the global cache to intern_in, which prepares a node first and
 * takes the lock only to look up and link it. Lookups hash with a key fixed for the life of the
 * process, since another key would make stored labels unfindable.
 */
#include "prover/transcript_label_cache.h"

#include <sys/random.h>

#include <array>
#include <cstring>

#include "platform/blake3_hasher.h"
#include "platform/internal_fault.h"

namespace morvat {

namespace {

const std::array<uint8_t, BLAKE3_KEY_LEN>& hash_key() {
  static const std::array<uint8_t, BLAKE3_KEY_LEN> key = [] {
    std::array<uint8_t, BLAKE3_KEY_LEN> k{};
    size_t filled = 0;
    while (filled < k.size()) {
      // getrandom may deliver less than asked, so the next call continues at filled: after 20 of
      // 32 bytes it asks for 12.
      const ssize_t got = getrandom(k.data() + filled, k.size() - filled, 0);
      if (got <= 0) break;
      filled += static_cast<size_t>(got);
    }
    if (filled < k.size()) {
      // Without the system's randomness the key still differs between
      // processes through address-space layout; it only guards the table's
      // balance, never a secret.
      const uintptr_t here = reinterpret_cast<uintptr_t>(&k);
      const uintptr_t code = reinterpret_cast<uintptr_t>(&hash_key);
      std::memcpy(k.data(), &here, sizeof here);
      std::memcpy(k.data() + 8, &code, sizeof code);
    }
    return k;
  }();
  return key;
}

}  // namespace

namespace detail {

size_t LabelTable::KeyHash::operator()(std::string_view key) const {
  uint64_t out;
  Blake3Hasher::keyed(hash_key()).update(key.data(), key.size()).finalize_xof(reinterpret_cast<uint8_t*>(&out),
                                                                               sizeof out);
  return static_cast<size_t>(out);
}

LabelTable::LabelTable() { labels.lock()->reserve(kMaxLabels); }

InternedLabel intern_in(LabelTable& table, std::span<const uint8_t> label) {
  constexpr size_t kMaxLabels = LabelTable::kMaxLabels, kMaxLabelBytes = LabelTable::kMaxLabelBytes;
  if (label.size() > kMaxLabelBytes)
    return LabelRefused{"transcript_label exceeds " + std::to_string(kMaxLabelBytes) + " bytes"};
  const std::string_view key(reinterpret_cast<const char*>(label.data()), label.size());
  // The entry of a new label, built outside the lock: an allocation failure
  // here leaves the table as it was instead of poisoning it.
  LabelTable::Set staging;
  // Extracting the node from a scratch set lets it be linked into the real table later without
  // another allocation.
  LabelTable::Set::node_type entry = staging.extract(staging.emplace(key).first);
  std::string refusal = "transcript label cache exhausted (" + std::to_string(kMaxLabels) + " distinct labels)";

  auto guard = table.labels.lock();
  if (guard.poisoned()) internal_fault("label intern poisoned");
  LabelTable::Set& t = *guard;
  // The lookup precedes the limit check, so a known label still succeeds when the table is full.
  // Its spare node was declared before the guard and is therefore freed after the lock is
  // released.
  auto it = t.find(key);
  if (it == t.end()) {
    if (t.size() >= kMaxLabels) {
      guard.unlock();
      return LabelRefused{std::move(refusal)};
    }
    it = t.insert(std::move(entry)).position;
  }
  // The span views the stored string, not the caller's bytes, and stays valid because nothing here
  // erases entries.
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(it->data()), it->size());
}

}  // namespace detail

InternedLabel TranscriptLabelCache::intern(std::span<const uint8_t> label) { return detail::intern_in(table_, label); }

size_t TranscriptLabelCache::size() {
  auto guard = table_.labels.lock();
  return guard->size();
}

TranscriptLabelCache& TranscriptLabelCache::global() {
  // Held by pointer so that no destructor runs at exit and spans already handed out stay readable.
  static TranscriptLabelCache* const cache = new TranscriptLabelCache();
  return *cache;
}

InternedLabel intern_label(std::span<const uint8_t> label) { return TranscriptLabelCache::global().intern(label); }

}  // namespace morvat
