#include "platform/scratch_heap.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/internal/scratch_seam.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MORVAT_SCRATCH_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define MORVAT_SCRATCH_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define MORVAT_SCRATCH_POISON(p, n) ((void)(p), (void)(n))
#define MORVAT_SCRATCH_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace morvat {
namespace detail {
namespace {

constexpr size_t kPage = 4096;
// The heap grows by segments of 4 MiB, each on a 4 MiB boundary so that a
// block's segment is found from its address alone.
constexpr uint32_t kSegmentPages = 1024;
constexpr size_t kSegmentBytes = size_t{kSegmentPages} * kPage;
constexpr uint32_t kPageBits = 10;
static_assert(uint32_t{1} << kPageBits == kSegmentPages);
// 16 GiB of live blocks under 256 KiB is far past anything a proof holds;
// past it the heap reports exhaustion.
constexpr uint32_t kMaxSegments = 4096;
// Free runs of 1 to 64 pages have a list each (a block is at most 64 pages);
// longer ones share one.
constexpr uint32_t kExactBins = kScratchMapFrom / kPage;
constexpr uint32_t kLongBin = kExactBins + 1;
constexpr uint32_t kNone = UINT32_MAX;
// Free pages the heap keeps resident before a large block is mapped.
constexpr size_t kIdleSlack = size_t{512} << 10;
// What a thread keeps of the blocks it freed, for its next requests of the
// same size: most blocks are taken and dropped by one task after another on
// the same worker, and the shared lock, taken for each, was contended on 15
// threads (twice the futex waits of the whole proof).
constexpr uint32_t kCacheEntries = 8;
constexpr size_t kCacheBytes = size_t{256} << 10;
// Free runs a trim empties at once; the rest wait for the next.
constexpr size_t kTrimRuns = 128;

size_t pages_for(size_t bytes) { return bytes == 0 ? 1 : (bytes + kPage - 1) / kPage; }

// Runs of pages tile each segment. At the first and the last page of every
// run: its length and whether it is free; inner pages hold stale values that
// are never read. A free run's list links sit at its first page, as run ids
// (slot << kPageBits | page).
struct Segment {
  unsigned char* base = nullptr;
  uint16_t length[kSegmentPages] = {};
  bool free[kSegmentPages] = {};
  uint32_t next[kSegmentPages] = {};
  uint32_t prev[kSegmentPages] = {};
};

// A thread's freed blocks. The owner takes the mutex for every use; it is
// contended only when a trim or a release drains the cache from another
// thread.
struct ThreadCache {
  std::mutex mutex;
  uint32_t count = 0;
  size_t bytes = 0;
  struct Entry {
    void* p;
    uint32_t pages;
  } entries[kCacheEntries];
  ThreadCache* prev = nullptr;
  ThreadCache* next = nullptr;
};

class Heap {
 public:
  Heap() { std::fill(std::begin(heads_), std::end(heads_), kNone); }

  void* alloc(size_t pages, ThreadCache* cache) {
    if (cache != nullptr) {
      std::lock_guard<std::mutex> lock(cache->mutex);
      for (uint32_t i = cache->count; i-- > 0;) {
        if (cache->entries[i].pages != pages) continue;
        void* p = cache->entries[i].p;
        cache->entries[i] = cache->entries[--cache->count];
        cache->bytes -= pages * kPage;
        return p;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t bin = static_cast<uint32_t>(pages);
    while (bin <= kLongBin && heads_[bin] == kNone) ++bin;
    if (bin > kLongBin) {
      add_segment();
      bin = kLongBin;
    }
    // The run freed last comes first: its pages are the likeliest resident.
    const uint32_t id = heads_[bin];
    return take(id, pages);
  }

  // The first `pages` pages of free run `id`, the rest left free; the lock held.
  void* take(uint32_t id, size_t pages) noexcept {
    Segment& s = segment(id);
    const uint32_t page = id & (kSegmentPages - 1);
    const uint32_t length = s.length[page];
    unlink(id, length);
    const uint32_t taken = static_cast<uint32_t>(pages);
    mark(s, page, taken, false);
    if (length > taken) {
      mark(s, page + taken, length - taken, true);
      push(id + taken, length - taken);
    }
    used_ += pages * kPage;
    peak_ = std::max(peak_, used_);
    return s.base + size_t{page} * kPage;
  }

  // A block of more than a bin's pages from a free run already mapped, or
  // none: a large block takes pages a pass freed before a new mapping.
  void* alloc_in_place(size_t pages) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t id = heads_[kLongBin];
    while (id != kNone && segment(id).length[id & (kSegmentPages - 1)] < pages)
      id = segment(id).next[id & (kSegmentPages - 1)];
    if (id == kNone) return nullptr;
    return take(id, pages);
  }

  // Frees a large block if the heap holds it; false for one mapped on its own.
  bool free_in_place(void* p, size_t pages) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto at = reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{kSegmentBytes} - 1);
    const auto it = std::lower_bound(by_base_.begin(), by_base_.end(), std::pair{at, uint32_t{0}});
    if (it == by_base_.end() || it->first != at) return false;
    put_back(p, pages);
    used_ -= pages * kPage;
    return true;
  }

  void free(void* p, size_t pages, ThreadCache* cache) noexcept {
    if (cache != nullptr) {
      std::lock_guard<std::mutex> lock(cache->mutex);
      if (cache->count < kCacheEntries && cache->bytes + pages * kPage <= kCacheBytes) {
        cache->entries[cache->count++] = {p, static_cast<uint32_t>(pages)};
        cache->bytes += pages * kPage;
        return;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    put_back(p, pages);
    used_ -= pages * kPage;
  }

  ThreadCache* add_cache() {
    auto* c = new ThreadCache();
    std::lock_guard<std::mutex> lock(caches_mutex_);
    c->next = caches_;
    if (caches_ != nullptr) caches_->prev = c;
    caches_ = c;
    return c;
  }

  void drop_cache(ThreadCache* c) noexcept {
    {
      std::lock_guard<std::mutex> lock(caches_mutex_);
      drain(*c);
      if (c->prev != nullptr) c->prev->next = c->next;
      else caches_ = c->next;
      if (c->next != nullptr) c->next->prev = c->prev;
    }
    delete c;
  }

  // Pages freed since the busiest moment stay resident until they are taken
  // again; a large block mapped now would sit beside them. Past the slack
  // they are handed back first. The runs are taken out while they are
  // emptied, so that no thread waits on the lock through the system calls.
  void trim_idle() noexcept {
    drain_caches();
    struct Run {
      void* p;
      uint32_t pages;
    } runs[kTrimRuns];
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (peak_ - used_ < kIdleSlack) return;
      peak_ = used_;
      for (uint32_t slot = 0; slot < kMaxSegments && n < kTrimRuns; ++slot) {
        Segment* s = slots_[slot].get();
        if (s == nullptr) continue;
        for (uint32_t page = 0; page < kSegmentPages && n < kTrimRuns; page += s->length[page]) {
          if (!s->free[page]) continue;
          const uint32_t length = s->length[page];
          unlink(slot << kPageBits | page, length);
          mark(*s, page, length, false);
          runs[n++] = {s->base + size_t{page} * kPage, length};
        }
      }
    }
    for (size_t i = 0; i < n; ++i) (void)madvise(runs[i].p, size_t{runs[i].pages} * kPage, MADV_DONTNEED);
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < n; ++i) put_back(runs[i].p, runs[i].pages);
  }

  void release() noexcept {
    drain_caches();
    std::lock_guard<std::mutex> lock(mutex_);
    peak_ = used_;
    for (uint32_t slot = 0; slot < kMaxSegments; ++slot) {
      Segment* s = slots_[slot].get();
      if (s == nullptr) continue;
      if (s->free[0] && s->length[0] == kSegmentPages) {
        unlink(slot << kPageBits, kSegmentPages);
        MORVAT_SCRATCH_UNPOISON(s->base, kSegmentBytes);
        munmap(s->base, kSegmentBytes);
        by_base_.erase(std::find(by_base_.begin(), by_base_.end(),
                                 std::pair{reinterpret_cast<uintptr_t>(s->base), slot}));
        slots_[slot].reset();
        mapped_ -= kSegmentBytes;
        continue;
      }
      empty_free_runs(*s);
    }
  }

  ScratchStats stats() {
    drain_caches();
    std::lock_guard<std::mutex> lock(mutex_);
    return {mapped_, used_, runs_, peak_};
  }

 private:
  void drain_caches() noexcept {
    std::lock_guard<std::mutex> lock(caches_mutex_);
    for (ThreadCache* c = caches_; c != nullptr; c = c->next) drain(*c);
  }

  // Under caches_mutex_. Lock order: caches, a cache, the heap; an owner
  // never holds its cache while it takes the heap.
  void drain(ThreadCache& c) noexcept {
    std::lock_guard<std::mutex> own(c.mutex);
    if (c.count == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t i = 0; i < c.count; ++i) {
      put_back(c.entries[i].p, c.entries[i].pages);
      used_ -= size_t{c.entries[i].pages} * kPage;
    }
    c.count = 0;
    c.bytes = 0;
  }

  // Joins a block's pages to the free runs around them. Under mutex_.
  void put_back(void* p, size_t pages) noexcept {
    const auto at = reinterpret_cast<uintptr_t>(p);
    const uint32_t slot = slot_of(at & ~(uintptr_t{kSegmentBytes} - 1));
    Segment& s = *slots_[slot];
    uint32_t start = static_cast<uint32_t>((at - reinterpret_cast<uintptr_t>(s.base)) / kPage);
    uint32_t length = static_cast<uint32_t>(pages);
    const uint32_t end = start + length;
    if (start > 0 && s.free[start - 1]) {
      const uint32_t before = s.length[start - 1];
      start -= before;
      unlink(slot << kPageBits | start, before);
      length += before;
    }
    if (end < kSegmentPages && s.free[end]) {
      const uint32_t after = s.length[end];
      unlink(slot << kPageBits | end, after);
      length += after;
    }
    mark(s, start, length, true);
    push(slot << kPageBits | start, length);
  }

  Segment& segment(uint32_t id) { return *slots_[id >> kPageBits]; }

  static void mark(Segment& s, uint32_t page, uint32_t length, bool free) {
    s.length[page] = s.length[page + length - 1] = static_cast<uint16_t>(length);
    s.free[page] = s.free[page + length - 1] = free;
  }

  // Live blocks keep a segment; its free runs are emptied in place, and
  // fault back in as zero pages when they are taken again.
  static void empty_free_runs(Segment& s) noexcept {
    for (uint32_t page = 0; page < kSegmentPages; page += s.length[page])
      if (s.free[page]) (void)madvise(s.base + size_t{page} * kPage, size_t{s.length[page]} * kPage, MADV_DONTNEED);
  }

  static uint32_t bin_of(uint32_t length) { return length <= kExactBins ? length : kLongBin; }

  void push(uint32_t id, uint32_t length) {
    Segment& s = segment(id);
    const uint32_t page = id & (kSegmentPages - 1);
    uint32_t& head = heads_[bin_of(length)];
    s.next[page] = head;
    s.prev[page] = kNone;
    if (head != kNone) segment(head).prev[head & (kSegmentPages - 1)] = id;
    head = id;
    ++runs_;
  }

  void unlink(uint32_t id, uint32_t length) {
    Segment& s = segment(id);
    const uint32_t page = id & (kSegmentPages - 1);
    const uint32_t next = s.next[page];
    const uint32_t prev = s.prev[page];
    if (prev != kNone)
      segment(prev).next[prev & (kSegmentPages - 1)] = next;
    else
      heads_[bin_of(length)] = next;
    if (next != kNone) segment(next).prev[next & (kSegmentPages - 1)] = prev;
    --runs_;
  }

  uint32_t slot_of(uintptr_t base) const noexcept {
    const auto it = std::lower_bound(by_base_.begin(), by_base_.end(), std::pair{base, uint32_t{0}});
    return it->second;
  }

  void add_segment() {
    uint32_t slot = 0;
    while (slot < kMaxSegments && slots_[slot] != nullptr) ++slot;
    if (slot == kMaxSegments) throw std::bad_alloc();
    auto s = std::make_unique<Segment>();
    by_base_.reserve(by_base_.size() + 1);
    // Mapped at twice the size and cut down to the aligned segment.
    void* m = mmap(nullptr, 2 * kSegmentBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    const auto raw = reinterpret_cast<uintptr_t>(m);
    const uintptr_t base = (raw + kSegmentBytes - 1) & ~(uintptr_t{kSegmentBytes} - 1);
    if (base > raw) munmap(m, base - raw);
    if (const uintptr_t end = raw + 2 * kSegmentBytes; end > base + kSegmentBytes)
      munmap(reinterpret_cast<void*>(base + kSegmentBytes), end - base - kSegmentBytes);
    s->base = reinterpret_cast<unsigned char*>(base);
#if defined(MADV_NOHUGEPAGE)
    // Huge pages would make the resident set grow and shrink by 2 MiB at a
    // time, where it should follow the blocks in use.
    (void)madvise(s->base, kSegmentBytes, MADV_NOHUGEPAGE);
#endif
    by_base_.insert(std::lower_bound(by_base_.begin(), by_base_.end(), std::pair{base, slot}), std::pair{base, slot});
    slots_[slot] = std::move(s);
    mapped_ += kSegmentBytes;
    MORVAT_SCRATCH_POISON(slots_[slot]->base, kSegmentBytes);
    mark(*slots_[slot], 0, kSegmentPages, true);
    push(slot << kPageBits, kSegmentPages);
  }

  std::mutex caches_mutex_;
  ThreadCache* caches_ = nullptr;
  std::mutex mutex_;
  std::unique_ptr<Segment> slots_[kMaxSegments];
  std::vector<std::pair<uintptr_t, uint32_t>> by_base_;  // sorted by base
  uint32_t heads_[kLongBin + 1];
  size_t mapped_ = 0;
  size_t used_ = 0;
  size_t runs_ = 0;
  size_t peak_ = 0;  // the most used since the free pages were last emptied
};

// Never destroyed: a block may be freed while the process exits.
Heap& heap() {
  static Heap* const h = new Heap();
  return *h;
}

// The calling thread's cache, made on its first block; its blocks go back
// to the heap when the thread ends. Blocks freed after that (by later
// thread-local destructors) go straight to the heap.
thread_local ThreadCache* tls_cache = nullptr;
thread_local bool tls_cache_gone = false;

struct CacheOwner {
  ~CacheOwner() {
    if (tls_cache != nullptr) heap().drop_cache(tls_cache);
    tls_cache = nullptr;
    tls_cache_gone = true;
  }
};

ThreadCache* cache_for_alloc() {
  if (tls_cache != nullptr || tls_cache_gone) [[likely]]
    return tls_cache;
  thread_local CacheOwner owner;
  tls_cache = heap().add_cache();
  return tls_cache;
}

}  // namespace

namespace {

void* take_block(size_t bytes) {
  if (bytes >= kScratchMapFrom) {
    if (bytes > SIZE_MAX - kPage) throw std::bad_alloc();
    if (bytes < kSegmentBytes)
      if (void* p = heap().alloc_in_place(pages_for(bytes))) return p;
    heap().trim_idle();
    void* m = mmap(nullptr, pages_for(bytes) * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    return m;
  }
  return heap().alloc(pages_for(bytes), cache_for_alloc());
}

}  // namespace

void* scratch_alloc(size_t bytes) {
  if (scratch_taking != nullptr) scratch_taking(bytes);
  auto* p = static_cast<unsigned char*>(take_block(bytes));
  // Only the block's own bytes are live to the sanitizer; the rest of its
  // last page, and every free page, stay poisoned.
  MORVAT_SCRATCH_UNPOISON(p, bytes);
  MORVAT_SCRATCH_POISON(p + bytes, pages_for(bytes) * kPage - bytes);
  return p;
}

void scratch_free(void* p, size_t bytes) noexcept {
  if (scratch_freeing != nullptr) scratch_freeing(p, bytes);
  const size_t span = pages_for(bytes) * kPage;
  // Poisoned while it is still the caller's: once the heap holds it again,
  // another thread may take it.
  MORVAT_SCRATCH_POISON(p, span);
  if (bytes >= kScratchMapFrom) {
    if (bytes >= kSegmentBytes || !heap().free_in_place(p, pages_for(bytes))) {
      MORVAT_SCRATCH_UNPOISON(p, span);
      munmap(p, span);
    }
  } else {
    heap().free(p, pages_for(bytes), tls_cache);
  }
}

ScratchStats scratch_stats() { return heap().stats(); }

void scratch_trim_idle() noexcept { heap().trim_idle(); }

}  // namespace detail

void scratch_release() noexcept { detail::heap().release(); }

}  // namespace morvat
