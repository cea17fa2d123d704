/*
 * Tests the interning of transcript labels: bytes go in, and a view of the cache's own copy comes
 * out, at the same address whenever the label is the same. Most tests use a cache of their own, so
 * the entry counts they check start from zero. The poisoning test works one level lower, on a
 * LabelTable, because it has to hold the lock itself. The last test goes through intern_label and
 * the process-wide cache from several threads.
 */
#include "prover/transcript_label_cache.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal_fault.h"
#include "prover/internal/label_table.h"
#include "tests/support/allocation_failures.h"

namespace morvat {

namespace {

// Borrows the string's memory. With a temporary argument the view is valid only until the end of
// the full expression, so intern must have made its copy by then.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string text_of(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(TranscriptLabelCache, OneLabelUsedManyTimesTakesOneEntry) {
  TranscriptLabelCache cache;
  std::string label = "my_app_v1";
  const auto first = cache.intern(bytes_of(label));
  ASSERT_TRUE(first.ok());
  EXPECT_NE(first.value().data(), reinterpret_cast<const uint8_t*>(label.data()));
  for (int k = 0; k < 10'000; ++k) {
    const std::string again = "my_app_v1";  // a fresh buffer every call
    const auto got = cache.intern(bytes_of(again));
    ASSERT_TRUE(got.ok());
    // Compares addresses, not text: a repeated label must return the stored entry and not an equal
    // second copy.
    ASSERT_EQ(got.value().data(), first.value().data());
  }
  EXPECT_EQ(cache.size(), 1u);
  // The copy outlives the caller's buffer.
  label.assign("overwritten");
  EXPECT_EQ(text_of(first.value()), "my_app_v1");
}

TEST(TranscriptLabelCache, APrefixIsADifferentLabel) {
  TranscriptLabelCache cache;
  const auto whole = cache.intern(bytes_of("trace_root"));
  // One byte shorter than the first label, so the lookup has to compare lengths as well as bytes.
  const auto prefix = cache.intern(bytes_of("trace_roo"));
  // The empty label is accepted and takes an entry of its own, the third; looking it up again
  // below adds none.
  const auto empty = cache.intern({});
  ASSERT_TRUE(whole.ok() && prefix.ok() && empty.ok());
  EXPECT_EQ(text_of(whole.value()), "trace_root");
  EXPECT_EQ(text_of(prefix.value()), "trace_roo");
  EXPECT_TRUE(empty.value().empty());
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.intern({}).value().size(), 0u);
  EXPECT_EQ(cache.size(), 3u);
}

TEST(TranscriptLabelCache, HoldsAtMost1024DistinctLabels) {
  TranscriptLabelCache cache;
  // The addresses are kept to show later that neither growth nor refusals moved an entry, since
  // callers hold views into the storage.
  std::vector<const uint8_t*> stored;
  for (int i = 0; i < 1024; ++i) {
    const auto got = cache.intern(bytes_of("label_" + std::to_string(i)));
    ASSERT_TRUE(got.ok()) << i;
    stored.push_back(got.value().data());
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Numbering starts at 0, so this is the 1025th distinct label. It is refused every time and
    // takes no entry.
    const auto refused = cache.intern(bytes_of("label_1024"));
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "transcript label cache exhausted (1024 distinct labels)");
  }
  // A full cache still finds the labels it holds, here the first, a middle and the last one.
  for (int i : {0, 511, 1023}) {
    const auto got = cache.intern(bytes_of("label_" + std::to_string(i)));
    ASSERT_TRUE(got.ok()) << i;
    EXPECT_EQ(got.value().data(), stored[i]);
  }
  EXPECT_EQ(cache.size(), 1024u);
}

TEST(TranscriptLabelCache, RefusesLabelsOver256Bytes) {
  TranscriptLabelCache cache;
  EXPECT_TRUE(cache.intern(bytes_of(std::string(256, 'a'))).ok());
  const auto refused = cache.intern(bytes_of(std::string(257, 'a')));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "transcript_label exceeds 256 bytes");
  EXPECT_EQ(cache.size(), 1u);
}

// No operation of the cache can leave its mutex marked, so the table is
// marked by hand.
TEST(TranscriptLabelCache, AFaultWhileLockedPoisonsEveryLaterLookup) {
  detail::LabelTable table;
  ASSERT_TRUE(detail::intern_in(table, bytes_of("before")).ok());
  // The exception unwinds through the live guard, and ending the lock in that way is what poisons
  // the table.
  EXPECT_THROW(
      {
        auto guard = table.labels.lock();
        internal_fault("fault inside the lock");
      },
      InternalFault);
  // The second pass shows that reporting the fault does not clear it. The label is already stored,
  // so even a plain hit is refused.
  for (int k = 0; k < 2; ++k) {
    try {
      (void)detail::intern_in(table, bytes_of("before"));
      FAIL() << "no fault";
    } catch (const InternalFault& f) {
      // With start position 0, rfind matches only at the beginning, so this tests for a prefix and
      // leaves the rest of the message open.
      EXPECT_EQ(f.message().rfind("label intern poisoned", 0), 0u) << f.message();
    }
  }
}

// An allocation failing anywhere in an intern leaves the cache working: it
// never happens with the mutex held.
TEST(TranscriptLabelCache, AnAllocationFailureDoesNotPoisonTheCache) {
  const std::string label(40, 'q');  // longer than any short-string buffer
  // Makes the first allocation fail, then the second, and so on. Once n exceeds the number of
  // allocations an intern makes, the call simply succeeds.
  for (long n = 1; n <= 8; ++n) {
    TranscriptLabelCache cache;
    ASSERT_TRUE(cache.intern(bytes_of("before")).ok());
    bool threw = false;
    test::fail_nth_allocation(n);
    try {
      (void)cache.intern(bytes_of(label));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    // Must be read before the next line disarms the failure. Still pending means that the intern
    // finished with fewer than n allocations.
    const bool missed = test::allocation_failure_pending();
    test::fail_nth_allocation(0);
    // Either the failure fired and came out as bad_alloc, or it never fired. A swallowed failure
    // would break this equality.
    EXPECT_EQ(threw, !missed) << n;
    const auto again = cache.intern(bytes_of(label));
    ASSERT_TRUE(again.ok()) << n;
    EXPECT_EQ(text_of(again.value()), label);
    EXPECT_TRUE(cache.intern(bytes_of("before")).ok()) << n;
    // Two entries whether the first attempt failed or not: a failed intern leaves nothing behind
    // and a successful one is found again.
    EXPECT_EQ(cache.size(), 2u) << n;
  }
}

TEST(TranscriptLabelCache, TheProcessTableIsSharedByAllThreads) {
  // Sized before the threads start, and each thread appends only to its own list, so no lock is
  // needed; the lists are read after the joins.
  std::vector<std::vector<const uint8_t*>> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const auto got = intern_label(bytes_of("shared_label_" + std::to_string(i)));
        // Leaves only this thread's lambda. Its list then stays short and the comparison after the
        // joins fails as well.
        ASSERT_TRUE(got.ok());
        seen[t].push_back(got.value().data());
      }
    });
  for (auto& t : threads) t.join();
  for (size_t t = 1; t < seen.size(); ++t) EXPECT_EQ(seen[t], seen[0]);
  EXPECT_EQ(&TranscriptLabelCache::global(), &TranscriptLabelCache::global());
  EXPECT_EQ(intern_label(bytes_of("shared_label_3")).value().data(), seen[0][3]);
}

}  // namespace
}  // namespace morvat
