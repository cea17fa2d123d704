/*
 * Gives one row-reading interface over differently stored sources and folds them one variable at a
 * time, lifting narrow cells into B256. from_poly_variant picks the payload, value_at, read_pair
 * and lift_rows read it, and fold replaces or updates it. Extension slices and packed bits first
 * turn into folded views that postpone the arithmetic and need the caller's pending eq table to be
 * read; past the window they are written out as owned rows. Other columns are lifted and folded
 * into owned rows at once, while eq and last-row sources fold by formula. Wrapping reads use
 * length - 1 as a mask and so need power-of-two lengths.
 */
#include "sumcheck/column_source.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "field/mul_batch.h"
#include "field/subfield_embedding.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/secure_wipe.h"
#include "platform/worker_pool.h"
#include "sumcheck/packed_bit_kernel.h"
#include "sumcheck/packed_bits.h"

namespace morvat {

namespace {

uint32_t type_code(const ColumnSlice& c) { return column_type_code(c.type); }
uint32_t packed_code(const ColumnSlice& c) {
  if (!is_packed_type(c.type)) [[unlikely]]
    internal_fault("packed-bit source over a column that is not B8 .. B64");
  return packed_width_code(c.type);
}

void check_bit(uint32_t bit, const ColumnSlice& c) {
  const uint64_t width = packed_bits(c.type);
  if (bit >= width) [[unlikely]]
    check_index(bit, width);
}

// Index 0 of a list of length 0 is out of range, which is how the fault is raised. Callers need
// this before using len - 1 as a mask, since a length of 0 would turn it into all ones.
void check_nonempty(uint64_t len) {
  if (len == 0) [[unlikely]]
    check_index(0, 0);
}

B256 bit_value(unsigned b) { return b ? B256::one() : B256::zero(); }

unsigned packed_coordinate(const ColumnSlice& c, uint64_t i, uint32_t bit) {
  return tower_coordinate(packed_width_code(c.type), packed_cell(c, i), bit);
}

// Element offset + stride row, or none when it overflows or lies past the
// buffer: a huge offset never wraps onto an element in range.
bool strided_element(const ColumnSource::Strided& s, uint64_t row, uint64_t& e) {
  uint64_t step;
  // Both the product and the sum are checked. With offset 5 and stride 4, row 3 gives element 17;
  // if the buffer has 17 elements the result is false, and the readers then return zero.
  if (__builtin_mul_overflow(s.stride, row, &step) || __builtin_add_overflow(s.offset, step, &e)) return false;
  return e < s.buffer.len;
}

// Bit k of the row chooses p or p + 1 for coordinate k, where p + 1 equals 1 - p in characteristic
// two. For the point (a, b), row 2 gives scale (a + 1) b.
B256 eq_value(const ColumnSource::Eq& eq, uint64_t row) {
  B256 acc = eq.scale;
  for (size_t k = 0; k < eq.point.size(); ++k) {
    const B256& p = eq.point[k];
    acc = acc * (((row >> k) & 1) ? p : p + B256::one());
  }
  return acc;
}

// Folded-view helpers: the view's rows s, s + 1 summed over 2^pending unfolded
// rows each. The table and the index mask are checked once per read.
void check_view(uint64_t pending, uint64_t mask, uint64_t unfolded, size_t table) {
  // A shift by 64 or more is undefined, so that case is sorted out first. The index handed to
  // check_index is chosen to lie outside the table, which makes the call fault in both cases.
  if (pending >= 64 || table < (uint64_t{1} << pending)) [[unlikely]]
    check_index(pending >= 64 ? table : (uint64_t{1} << pending) - 1, table);
  // No masked index exceeds mask, so this one comparison bounds the reads of the loops that
  // follow.
  if (mask >= unfolded) [[unlikely]]
    check_index(mask, unfolded);
}

// With pending = 2, next = 1 and s = 3 the row covers unfolded rows 13 to 16; under a mask of 15
// the last one wraps to row 0. The shift is applied before the fold weights, so a next view stays
// one unfolded row ahead, not one folded row.
B256 folded_ext_row(const ColumnSource::ExtSliceFolded& v, std::span<const B256> e, uint64_t s) {
  const uint64_t width = uint64_t{1} << v.pending;
  const uint64_t base = (s << v.pending) + v.next;
  B256 acc = B256::zero();
  for (uint64_t k = 0; k < width; ++k) acc += e[k] * v.data[(base + k) & v.mask];
  return acc;
}

B256 folded_bit_row(const ColumnSource::PackedBitFolded& v, std::span<const B256> e, uint64_t s) {
  const uint64_t width = uint64_t{1} << v.pending;
  const uint64_t base = (s << v.pending) + v.next;
  B256 acc = B256::zero();
  // A bit is zero or one, so weighting it by e[k] is an addition or nothing, and no multiplication
  // is needed.
  for (uint64_t k = 0; k < width; ++k)
    if (packed_coordinate(v.column, (base + k) & v.mask, v.bit)) acc += e[k];
  return acc;
}

// Staged bulk lift of narrow cells: get(i) yields the raw cell of output i.
template <class F, class Get>
void lift_staged(std::span<B256> out, Get&& get) {
  // Cells are collected 128 at a time because the embedding routines work on contiguous runs,
  // while get may jump around in memory. The last run can be shorter.
  F stage[128];
  for (size_t base = 0; base < out.size(); base += 128) {
    const size_t n = std::min<size_t>(out.size() - base, 128);
    for (size_t i = 0; i < n; ++i) stage[i].v = static_cast<decltype(F{}.v)>(get(base + i));
    const std::span<const F> in(stage, n);
    const std::span<B256> to = out.subspan(base, n);
    if constexpr (std::is_same_v<F, B8>) embed_b8_into_b256(in, to);
    if constexpr (std::is_same_v<F, B16>) embed_b16_into_b256(in, to);
    if constexpr (std::is_same_v<F, B32>) embed_b32_into_b256(in, to);
    if constexpr (std::is_same_v<F, B64>) embed_b64_into_b256(in, to);
  }
}

// Lifts the cells produced by cell(i) (their raw bits, zero-extended) of a
// column of type t into out; Bit cells read as non-zero.
template <class Get>
void lift_cells(ColumnType t, std::span<B256> out, Get&& cell) {
  switch (t) {
    case ColumnType::Bit:
      for (size_t i = 0; i < out.size(); ++i) out[i] = bit_value(cell(i).lo != 0);
      return;
    case ColumnType::B8:
      return lift_staged<B8>(out, [&](size_t i) { return cell(i).lo; });
    case ColumnType::B16:
      return lift_staged<B16>(out, [&](size_t i) { return cell(i).lo; });
    case ColumnType::B32:
      return lift_staged<B32>(out, [&](size_t i) { return cell(i).lo; });
    case ColumnType::B64:
      return lift_staged<B64>(out, [&](size_t i) { return cell(i).lo; });
    case ColumnType::B128:
      for (size_t i = 0; i < out.size(); ++i) out[i] = B256::from_b128(cell(i));
      return;
  }
}

// Returns the cell's bits without checking the index, so callers check or mask it first. The
// memcpy reads do not require the column's memory to be aligned for the cell type. Bit cells come
// back as their whole byte, and it is left to the lifting code to treat non-zero as one.
B128 raw_cell(const ColumnSlice& c, uint64_t i) {
  const uint8_t* p = static_cast<const uint8_t*>(c.data);
  switch (c.type) {
    case ColumnType::Bit:
    case ColumnType::B8:
      return {p[i], 0};
    case ColumnType::B16: {
      uint16_t v;
      std::memcpy(&v, p + 2 * i, 2);
      return {v, 0};
    }
    case ColumnType::B32: {
      uint32_t v;
      std::memcpy(&v, p + 4 * i, 4);
      return {v, 0};
    }
    case ColumnType::B64: {
      uint64_t v;
      std::memcpy(&v, p + 8 * i, 8);
      return {v, 0};
    }
    case ColumnType::B128: {
      B128 v;
      std::memcpy(&v, p + 16 * i, 16);
      return v;
    }
  }
  return {};
}

// Cells first .. first + out.size() - 1 of a column (in range, checked by
// the caller) lifted straight from memory.
void lift_contiguous(const ColumnSlice& c, uint64_t first, std::span<B256> out) {
  const uint8_t* p = static_cast<const uint8_t*>(c.data) + first * cell_bytes(c.type);
  const size_t n = out.size();
  switch (c.type) {
    case ColumnType::Bit:
      for (size_t i = 0; i < n; ++i) out[i] = bit_value(p[i] != 0);
      return;
    case ColumnType::B128:
      for (size_t i = 0; i < n; ++i) {
        B128 v;
        std::memcpy(&v, p + 16 * i, 16);
        out[i] = B256::from_b128(v);
      }
      return;
    // The remaining types, B8 to B64, go through the staged copy below.
    default:
      break;
  }
  auto staged = [&](auto cell) {
    using F = decltype(cell);
    F stage[128];
    for (size_t base = 0; base < n; base += 128) {
      const size_t len = std::min<size_t>(n - base, 128);
      // The cells already lie side by side, so a whole run is copied at once instead of calling
      // raw_cell for each one.
      std::memcpy(stage, p + base * sizeof(F), len * sizeof(F));
      const std::span<const F> in(stage, len);
      const std::span<B256> to = out.subspan(base, len);
      if constexpr (std::is_same_v<F, B8>) embed_b8_into_b256(in, to);
      if constexpr (std::is_same_v<F, B16>) embed_b16_into_b256(in, to);
      if constexpr (std::is_same_v<F, B32>) embed_b32_into_b256(in, to);
      if constexpr (std::is_same_v<F, B64>) embed_b64_into_b256(in, to);
    }
  };
  switch (c.type) {
    case ColumnType::B8:
      return staged(B8{});
    case ColumnType::B16:
      return staged(B16{});
    case ColumnType::B32:
      return staged(B32{});
    default:
      return staged(B64{});
  }
}

// Output rows of a fold split on the pool above this many.
constexpr uint64_t kParallelFoldRows = uint64_t{1} << 14;
// Outputs of one lifted fold block (two input rows each).
constexpr uint64_t kFoldBlock = 64;

// out[i] = v[2i] + r (v[2i + 1] + v[2i]) over one run of pairs, in place
// or into a disjoint run: one pass of the fold kernel with r held fixed.
void fold_pairs(const B256* in, size_t pairs, const B256& r, B256* out) { fold_b256_pairs(in, r, out, pairs); }

// Runs body(begin, end) over [0, n) in blocks of `block`, on the pool when
// parallel is set and n is large.
template <class Body>
void for_blocks(uint64_t n, uint64_t block, bool parallel, Body&& body) {
  if (parallel && n >= kParallelFoldRows) {
    // The grain is at least 16384 / 16 = 1024 rows, so a body can be given more than `block` rows
    // here. A body with fixed buffers therefore has to cut its range into blocks itself.
    par::for_each_chunk(n, std::max<uint64_t>(block, kParallelFoldRows / 16), body);
    return;
  }
  for (uint64_t b = 0; b < n; b += block) body(b, std::min(n, b + block));
}

// v[i] = v[2i] + r (v[2i + 1] + v[2i]) for i < h, in place. Output i reads
// inputs 2i and 2i + 1 and is read only by output i / 2, so outputs run in
// waves [c 2^(j-1), c 2^j): a wave's writes are read by the wave before it
// (finished) and its reads are written by the wave after it (not started), so
// the chunks of one wave run in parallel on one buffer.
void fold_in_place(B256* v, uint64_t h, const B256& r, bool parallel) {
  if (!parallel || h < kParallelFoldRows) {
    // Sequentially a block reads its inputs before writing outputs that lie
    // at or below them.
    fold_pairs(v, h, r, v);
    return;
  }
  const uint64_t first = kParallelFoldRows / 4;
  // The first 4096 outputs read inputs 0 to 8191 and are done serially. After that the wave [4096,
  // 8192) may overwrite its outputs, because their old values have been consumed, while it reads
  // 8192 to 16383, which no chunk of the same wave writes.
  fold_pairs(v, first, r, v);
  for (uint64_t begin = first; begin < h; begin *= 2) {
    // The last wave is cut at h when h is not a power of two times the first wave.
    const uint64_t end = std::min(h, 2 * begin);
    par::for_each_chunk(end - begin, 1024, [&](uint64_t b, uint64_t e) {
      fold_pairs(v + 2 * (begin + b), e - b, r, v + begin + b);
    });
  }
}

}  // namespace

OwnedRows::OwnedRows(WipingVector<B256> values) {
  // The vector is moved into shared storage before its address is taken, so data_ points at the
  // elements that block_ keeps alive.
  auto v = std::make_shared<WipingVector<B256>>(std::move(values));
  data_ = v->data();
  size_ = v->size();
  block_ = std::move(v);
}

OwnedRows::OwnedRows(std::shared_ptr<B256> block, size_t entries, size_t offset, size_t len) {
  // Testing offset first keeps entries - offset from wrapping below zero. A null block is refused
  // even for a run of length zero.
  if (!block || offset > entries || len > entries - offset) [[unlikely]]
    check_index(offset + len, block ? entries : 0);
  // The run may be a part of a larger block; sharing ownership keeps the whole block alive as long
  // as one run of it exists.
  data_ = block.get() + offset;
  size_ = len;
  block_ = std::move(block);
}

std::shared_ptr<B256> shared_rows_block(size_t n) {
  // Blocks of 4 MiB and more are aligned to the 2 MiB huge page.
  constexpr size_t kHuge = size_t{2} << 20;
  // Beyond this the byte count would overflow and a buffer far too small would be allocated.
  if (n > std::numeric_limits<size_t>::max() / sizeof(B256)) [[unlikely]]
    throw std::bad_array_new_length();
  // At least one entry is allocated, so n = 0 also gives a non-null block. The memory is not
  // initialised, so rows have to be written before they are read.
  const size_t bytes = std::max<size_t>(n, 1) * sizeof(B256);
  const std::align_val_t align{bytes >= 2 * kHuge ? kHuge : alignof(B256)};
  void* p = ::operator new(bytes, align);
  // The length is rounded down to whole huge pages, for example 5 MiB to 4 MiB. The call is only
  // advice to the kernel, so its result is ignored and a refusal costs nothing but speed.
  if (bytes >= 2 * kHuge) (void)madvise(p, bytes & ~(kHuge - 1), MADV_HUGEPAGE);
  // The deleter carries the size and alignment because aligned memory has to be released with the
  // alignment it was allocated with, and the wipe needs the length.
  return std::shared_ptr<B256>(static_cast<B256*>(p), [bytes, align](B256* q) { free_wiped(q, bytes, align); });
}

OwnedRows::OwnedRows(const OwnedRows& other) {
  // Copies the rows into a new block instead of sharing the old one. Folding writes in place, so
  // two copies on one block would change each other.
  if (other.block_) *this = OwnedRows(WipingVector<B256>(other.begin(), other.end()));
}

OwnedRows& OwnedRows::operator=(const OwnedRows& other) {
  // The copy is complete before the move touches this object, so a failing allocation leaves the
  // old rows intact.
  if (this != &other) *this = OwnedRows(other);
  return *this;
}

// The source is left with a null pointer and length zero, in step with the block it gave up.
OwnedRows::OwnedRows(OwnedRows&& other) noexcept
    : block_(std::move(other.block_)), data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

OwnedRows& OwnedRows::operator=(OwnedRows&& other) noexcept {
  block_ = std::move(other.block_);
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

void OwnedRows::resize(size_t n) {
  // Shrinking changes the length alone and keeps the block, which lets an in-place fold halve its
  // rows without allocating. The rows past the new end remain in the block until it is released.
  if (n <= size_) {
    size_ = n;
    return;
  }
  WipingVector<B256> grown(n);
  std::copy(begin(), end(), grown.begin());
  *this = OwnedRows(std::move(grown));
}

// Single-cell counterpart of the bulk lifts; both have to give the same element for the same cell,
// since value_at and read_pair use this one and lift_rows uses the others. The index is the
// caller's to check.
B256 lift_cell(const ColumnSlice& c, uint64_t i) {
  const B128 raw = raw_cell(c, i);
  switch (c.type) {
    case ColumnType::Bit:
      return bit_value(raw.lo != 0);
    case ColumnType::B8:
      return B256::from_b128(embed_b8_cell(static_cast<uint8_t>(raw.lo)));
    case ColumnType::B16:
      return B256::from_b128(embed_b16_cell(static_cast<uint16_t>(raw.lo)));
    case ColumnType::B32:
      return B256::from_b128(embed_b32_cell(static_cast<uint32_t>(raw.lo)));
    case ColumnType::B64:
      return B256::from_b128(embed_b64_cell(raw.lo));
    case ColumnType::B128:
      return B256::from_b128(raw);
  }
  return {};
}

// The low word holds the whole cell for types up to 64 bits; a B128 cell would lose its upper
// half.
uint64_t packed_cell(const ColumnSlice& c, uint64_t i) { return raw_cell(c, i).lo; }

std::vector<B256> extend_eq_table(std::span<const B256> pending, const B256& r) {
  std::vector<B256> ext(2 * pending.size());
  const size_t g = pending.size();
  for (size_t e = 0; e < g; ++e) {
    const B256 hi = pending[e] * r;
    // The new variable becomes the top index bit: the upper half is pending times r, and the lower
    // half is pending times 1 + r, obtained by an addition. From {1 + a, a} the result is {(1 +
    // a)(1 + r), a (1 + r), (1 + a) r, a r}.
    ext[g + e] = hi;
    ext[e] = pending[e] + hi;
  }
  return ext;
}

void materialise_ext_view(const B256* data, uint64_t data_len, uint64_t offset, uint64_t mask,
                          std::span<const B256> ext, std::span<B256> out, bool parallel) {
  if (mask >= data_len) [[unlikely]]
    check_index(mask, data_len);
  // One output sums as many unfolded rows as ext has entries. With width 16 and offset 1, output 2
  // covers rows 33 to 48 before masking.
  const uint64_t width = ext.size();
  for_blocks(out.size(), 256, parallel, [&](uint64_t begin, uint64_t end) {
    B256 cells[256], prods[256];
    for (uint64_t j = begin; j < end; ++j) {
      B256 acc = B256::zero();
      const uint64_t base = offset + j * width;
      // Wide tables are taken in runs of 256 so that the cell and product buffers stay on the
      // stack and the products go through the batch multiply.
      for (uint64_t e0 = 0; e0 < width; e0 += 256) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(256, width - e0));
        for (size_t e = 0; e < n; ++e) cells[e] = data[(base + e0 + e) & mask];
        mul_b256_batch(cells, ext.data() + e0, prods, n);
        for (size_t e = 0; e < n; ++e) acc += prods[e];
      }
      out[j] = acc;
    }
  });
}

ColumnSource ColumnSource::combination(std::vector<uint64_t> members, std::vector<B256> coefficients) {
  std::vector<B256Pair> pairs;
  pairs.reserve(coefficients.size());
  // Each coefficient is also kept doubled as a pair. This has to happen before the return
  // statement moves the coefficients away.
  for (const B256& c : coefficients) pairs.emplace_back(c, c);
  return Combination{std::move(members), std::move(coefficients), std::move(pairs)};
}

// Copies the entry's lists, such as eq points, bit-sum members and combination coefficients, but
// the cells stay behind pointers. The column memory therefore has to outlive the source until a
// fold has replaced the payload with owned rows.
ColumnSource ColumnSource::from_poly_variant(const PolyVariant& entry) {
  using P = PolyVariant;
  switch (entry.kind()) {
    case P::Kind::ExtSlice: {
      const auto& v = *entry.get_if<P::ExtSlice>();
      return ExtSlice{v.cells, v.len};
    }
    case P::Kind::ExtSliceNext: {
      const auto& v = *entry.get_if<P::ExtSliceNext>();
      return ExtSliceNext{v.cells, v.len};
    }
    case P::Kind::Eq: {
      const auto& v = *entry.get_if<P::Eq>();
      return Eq{v.scale, std::vector<B256>(v.point.begin(), v.point.end())};
    }
    case P::Kind::PackedBit: {
      const auto& v = *entry.get_if<P::PackedBit>();
      return PackedBit{v.bit, v.column};
    }
    case P::Kind::BitSum: {
      const auto& v = *entry.get_if<P::BitSum>();
      return BitSum{std::vector<ColumnSlice>(v.columns.begin(), v.columns.end())};
    }
    case P::Kind::LastRowAffine: {
      const auto& v = *entry.get_if<P::LastRowAffine>();
      // v + 1 is the value on the last row, with one on the others: v = 1 gives zero there, and v
      // = 0 gives a constant one.
      return LastRowAffine{PolyVariant::domain_rows(v.num_vars), v.v + B256::one()};
    }
    case P::Kind::Gathered: {
      const auto& v = *entry.get_if<P::Gathered>();
      return Gathered{v.data, v.index, v.index_len};
    }
    case P::Kind::Strided: {
      const auto& v = *entry.get_if<P::Strided>();
      return Strided{v.offset, v.stride, v.rows, v.data};
    }
    case P::Kind::Rotated: {
      const auto& v = *entry.get_if<P::Rotated>();
      return Rotated{v.offset, v.data};
    }
    case P::Kind::Column:
      return Column{entry.get_if<P::Column>()->column};
    case P::Kind::ColumnNext:
      return ColumnNext{entry.get_if<P::ColumnNext>()->column};
    case P::Kind::PackedBitNext: {
      const auto& v = *entry.get_if<P::PackedBitNext>();
      return PackedBitNext{v.bit, v.column};
    }
    case P::Kind::LinearCombination: {
      const auto& v = *entry.get_if<P::LinearCombination>();
      return combination(std::vector<uint64_t>(v.indices.begin(), v.indices.end()),
                         std::vector<B256>(v.coefficients.begin(), v.coefficients.end()));
    }
  }
  internal_fault("ColumnSource: unknown registry entry");
}

// The tag joins the kind with the cell type. Typed columns are spaced six apart, as Gathered at 10
// and Strided at 16, and packed bits four apart for B8 to B64. A type code outside its span would
// collide with the tags of the next kind, so a new type means renumbering.
uint32_t ColumnSource::tag() const {
  switch (kind()) {
    case Kind::ExtSlice:
      return 0;
    case Kind::ExtSliceNext:
      return 1;
    case Kind::ExtOwned:
      return 2;
    case Kind::Eq:
      return 3;
    case Kind::PackedBit:
      return 4 + packed_code(get_if<PackedBit>()->column);
    case Kind::LastRowAffine:
      return 8;
    case Kind::BitSum:
      return 9;
    case Kind::Gathered:
      return 10 + type_code(get_if<Gathered>()->data);
    case Kind::Strided:
      return 16 + type_code(get_if<Strided>()->buffer);
    case Kind::Rotated:
      return 22 + type_code(get_if<Rotated>()->data);
    case Kind::Column:
      return 28 + type_code(get_if<Column>()->data);
    case Kind::ColumnNext:
      return 34 + type_code(get_if<ColumnNext>()->data);
    case Kind::PackedBitNext:
      return 40 + packed_code(get_if<PackedBitNext>()->column);
    case Kind::PackedBitFolded:
      return 44 + packed_code(get_if<PackedBitFolded>()->column);
    case Kind::ExtSliceFolded:
      return 48;
    case Kind::Combination:
      return 49;
  }
  return 49;
}

uint64_t ColumnSource::len() const {
  switch (kind()) {
    case Kind::ExtSlice:
      return get_if<ExtSlice>()->len;
    case Kind::ExtSliceNext:
      return get_if<ExtSliceNext>()->len;
    case Kind::ExtOwned:
      return get_if<ExtOwned>()->values.size();
    case Kind::Eq:
      return PolyVariant::domain_rows(get_if<Eq>()->point.size());
    case Kind::PackedBit:
      return get_if<PackedBit>()->column.len;
    case Kind::LastRowAffine:
      return get_if<LastRowAffine>()->len;
    case Kind::BitSum: {
      const auto& m = get_if<BitSum>()->members;
      // The first member stands for the rest; the readers still check the row against each member.
      return m.empty() ? 0 : m[0].len;
    }
    case Kind::Gathered:
      return get_if<Gathered>()->len;
    case Kind::Strided:
      return get_if<Strided>()->len;
    case Kind::Rotated:
      return get_if<Rotated>()->data.len;
    case Kind::Column:
      return get_if<Column>()->data.len;
    case Kind::ColumnNext:
      return get_if<ColumnNext>()->data.len;
    case Kind::PackedBitNext:
      return get_if<PackedBitNext>()->column.len;
    case Kind::PackedBitFolded:
      return get_if<PackedBitFolded>()->len;
    case Kind::ExtSliceFolded:
      return get_if<ExtSliceFolded>()->len;
    case Kind::Combination:
      // A combination has no rows of its own: its values come from its members at the time of
      // reading.
      return 0;
  }
  return 0;
}

bool ColumnSource::is_small_field() const {
  const ColumnSlice* c = nullptr;
  switch (kind()) {
    case Kind::Gathered:
      c = &get_if<Gathered>()->data;
      break;
    case Kind::Strided:
      c = &get_if<Strided>()->buffer;
      break;
    case Kind::Rotated:
      c = &get_if<Rotated>()->data;
      break;
    case Kind::Column:
      c = &get_if<Column>()->data;
      break;
    case Kind::ColumnNext:
      c = &get_if<ColumnNext>()->data;
      break;
    default:
      return false;
  }
  // True for B8 to B64 cells; Bit and B128 columns give false, as do the kinds that left through
  // the default case.
  return is_packed_type(c->type);
}

B256 ColumnSource::value_at(uint64_t row) const {
  switch (kind()) {
    case Kind::ExtSlice: {
      const auto& s = *get_if<ExtSlice>();
      check_index(row, s.len);
      return s.data[row];
    }
    case Kind::ExtSliceNext: {
      const auto& s = *get_if<ExtSliceNext>();
      check_nonempty(s.len);
      return s.data[(row + 1) & (s.len - 1)];
    }
    case Kind::Eq:
      return eq_value(*get_if<Eq>(), row);
    case Kind::PackedBit: {
      const auto& s = *get_if<PackedBit>();
      check_index(row, s.column.len);
      check_bit(s.bit, s.column);
      return bit_value(packed_coordinate(s.column, row, s.bit));
    }
    case Kind::PackedBitNext: {
      const auto& s = *get_if<PackedBitNext>();
      check_nonempty(s.column.len);
      check_bit(s.bit, s.column);
      return bit_value(packed_coordinate(s.column, (row + 1) & (s.column.len - 1), s.bit));
    }
    case Kind::LastRowAffine: {
      const auto& s = *get_if<LastRowAffine>();
      // The comparison uses the current length, so it still finds the last row after folds have
      // halved it.
      return row + 1 == s.len ? s.c : B256::one();
    }
    case Kind::BitSum: {
      unsigned acc = 0;
      for (const ColumnSlice& m : get_if<BitSum>()->members) {
        check_index(row, m.len);
        // Addition in characteristic two is exclusive or, so two set members cancel to zero.
        acc ^= static_cast<const uint8_t*>(m.data)[row] != 0;
      }
      return bit_value(acc);
    }
    case Kind::Gathered: {
      const auto& s = *get_if<Gathered>();
      check_index(row, s.len);
      const uint64_t at = s.index[row];
      // The index list is data and may point anywhere, so its entry is checked separately from the
      // row.
      check_index(at, s.data.len);
      return lift_cell(s.data, at);
    }
    case Kind::Strided: {
      const auto& s = *get_if<Strided>();
      uint64_t e;
      return strided_element(s, row, e) ? lift_cell(s.buffer, e) : B256::zero();
    }
    case Kind::Rotated: {
      const auto& s = *get_if<Rotated>();
      check_nonempty(s.data.len);
      return lift_cell(s.data, (row + s.offset) & (s.data.len - 1));
    }
    case Kind::Column: {
      const auto& s = *get_if<Column>();
      check_index(row, s.data.len);
      return lift_cell(s.data, row);
    }
    case Kind::ColumnNext: {
      const auto& s = *get_if<ColumnNext>();
      check_nonempty(s.data.len);
      return lift_cell(s.data, (row + 1) & (s.data.len - 1));
    }
    default:
      // Owned rows, folded views and combinations end here; read_pair handles them itself because
      // it has the pending table and the source list.
      internal_fault("internal error: entered unreachable code: sc03");
  }
}

B256Pair ColumnSource::read_pair(std::span<const ColumnSource> sources, std::span<const B256> pending_eq,
                                 uint64_t r) const {
  switch (kind()) {
    case Kind::ExtSlice: {
      const auto& s = *get_if<ExtSlice>();
      check_index(r + 1, s.len);
      return {s.data[r], s.data[r + 1]};
    }
    case Kind::ExtOwned: {
      const auto& v = get_if<ExtOwned>()->values;
      check_index(r + 1, v.size());
      return {v[r], v[r + 1]};
    }
    case Kind::Eq: {
      const auto& eq = *get_if<Eq>();
      // An eq source with no coordinates left is the constant scale.
      if (eq.point.empty()) return {eq.scale, eq.scale};
      B256 acc = eq.scale;
      for (size_t k = 1; k < eq.point.size(); ++k) {
        const B256& p = eq.point[k];
        acc = acc * (((r >> k) & 1) ? p : p + B256::one());
      }
      // Rows r and r + 1 differ only in bit 0, which holds when r is even, so the product over the
      // other coordinates is shared. The odd row is acc p and the even row acc (p + 1) = acc p +
      // acc, which saves a second pass over the point.
      const B256 odd = acc * eq.point[0];
      return {acc + odd, odd};
    }
    case Kind::PackedBit: {
      const auto& s = *get_if<PackedBit>();
      check_index(r + 1, s.column.len);
      check_bit(s.bit, s.column);
      return {bit_value(packed_coordinate(s.column, r, s.bit)), bit_value(packed_coordinate(s.column, r + 1, s.bit))};
    }
    case Kind::PackedBitFolded: {
      const auto& v = *get_if<PackedBitFolded>();
      check_bit(v.bit, v.column);
      // A view is summed against the caller's table, so pending_eq has to hold at least 2^pending
      // weights for the challenges already bound.
      check_view(v.pending, v.mask, v.column.len, pending_eq.size());
      return {folded_bit_row(v, pending_eq, r), folded_bit_row(v, pending_eq, r + 1)};
    }
    case Kind::ExtSliceFolded: {
      const auto& v = *get_if<ExtSliceFolded>();
      check_view(v.pending, v.mask, v.data_len, pending_eq.size());
      return {folded_ext_row(v, pending_eq, r), folded_ext_row(v, pending_eq, r + 1)};
    }
    case Kind::Combination: {
      const auto& c = *get_if<Combination>();
      B256 first = B256::zero(), second = B256::zero();
      for (size_t k = 0; k < c.members.size(); ++k) {
        check_index(c.members[k], sources.size());
        check_index(k, c.coefficients.size());
        // Members are read recursively from the same list with the same pending table, so a member
        // may itself be a folded view or another combination. A combination that reached itself
        // would not terminate.
        const B256Pair m = sources[c.members[k]].read_pair(sources, pending_eq, r);
        first += c.coefficients[k] * m.first;
        second += c.coefficients[k] * m.second;
      }
      return {first, second};
    }
    case Kind::Column: {
      const auto& s = *get_if<Column>();
      check_index(r + 1, s.data.len);
      return {lift_cell(s.data, r), lift_cell(s.data, r + 1)};
    }
    default:
      return {value_at(r), value_at(r + 1)};
  }
}

void ColumnSource::lift_rows(uint64_t first, std::span<B256> out) const {
  const uint64_t n = out.size();
  // Leaving early keeps first + n - 1 below from wrapping when there is nothing to lift.
  if (n == 0) return;
  switch (kind()) {
    case Kind::BitSum: {
      const auto& members = get_if<BitSum>()->members;
      // The rows are consecutive, so checking the last one covers the whole run and the loop needs
      // no checks.
      for (const ColumnSlice& m : members) check_index(first + n - 1, m.len);
      for (uint64_t i = 0; i < n; ++i) {
        unsigned acc = 0;
        for (const ColumnSlice& m : members) acc ^= static_cast<const uint8_t*>(m.data)[first + i] != 0;
        out[i] = bit_value(acc);
      }
      return;
    }
    case Kind::Gathered: {
      const auto& s = *get_if<Gathered>();
      check_index(first + n - 1, s.len);
      lift_cells(s.data.type, out, [&](size_t i) {
        const uint64_t at = s.index[first + i];
        check_index(at, s.data.len);
        return raw_cell(s.data, at);
      });
      return;
    }
    case Kind::Strided: {
      const auto& s = *get_if<Strided>();
      lift_cells(s.buffer.type, out, [&](size_t i) {
        uint64_t e;
        // An element outside the buffer lifts as zero, in agreement with value_at.
        return strided_element(s, first + i, e) ? raw_cell(s.buffer, e) : B128{};
      });
      return;
    }
    case Kind::Rotated: {
      const auto& s = *get_if<Rotated>();
      check_nonempty(s.data.len);
      const uint64_t mask = s.data.len - 1;
      lift_cells(s.data.type, out, [&](size_t i) { return raw_cell(s.data, (first + i + s.offset) & mask); });
      return;
    }
    case Kind::Column: {
      const auto& s = *get_if<Column>();
      check_index(first + n - 1, s.data.len);
      lift_contiguous(s.data, first, out);
      return;
    }
    case Kind::ColumnNext: {
      const auto& s = *get_if<ColumnNext>();
      check_nonempty(s.data.len);
      // Cells first + 1 .. first + n; only the very last may wrap to row 0.
      if (first + n > s.data.len) [[unlikely]]
        internal_fault("sc05");
      const uint64_t len = s.data.len;
      lift_cells(s.data.type, out, [&](size_t i) {
        const uint64_t at = first + i + 1;
        return raw_cell(s.data, at == len ? 0 : at);
      });
      return;
    }
    default:
      internal_fault("internal error: entered unreachable code: sc03");
  }
}

void ColumnSource::fold(const FoldContext& ctx, bool grouped) {
  const B256& r = ctx.r;
  switch (kind()) {
    case Kind::ExtSlice: {
      // Copied, not referenced, because assigning payload_ destroys the alternative it came from.
      // No arithmetic takes place: the view records one pending challenge, and r reaches the
      // values through the eq table passed to later reads.
      const auto s = *get_if<ExtSlice>();
      payload_ = ExtSliceFolded{0, 1, s.len / 2, s.len - 1, s.data, s.len};
      return;
    }
    case Kind::ExtSliceNext: {
      const auto s = *get_if<ExtSliceNext>();
      payload_ = ExtSliceFolded{1, 1, s.len / 2, s.len - 1, s.data, s.len};
      return;
    }
    case Kind::PackedBit: {
      const auto s = *get_if<PackedBit>();
      payload_ = PackedBitFolded{s.bit, 0, 1, s.column.len / 2, s.column.len - 1, s.column};
      return;
    }
    case Kind::PackedBitNext: {
      const auto s = *get_if<PackedBitNext>();
      payload_ = PackedBitFolded{s.bit, 1, 1, s.column.len / 2, s.column.len - 1, s.column};
      return;
    }
    case Kind::ExtOwned: {
      auto& v = get_if<ExtOwned>()->values;
      const uint64_t h = v.size() / 2;
      // Reuses the buffer: the folded rows land in the lower half, and resize then drops the upper
      // half from the length.
      fold_in_place(v.data(), h, r, ctx.parallel);
      v.resize(h);
      return;
    }
    case Kind::Eq: {
      auto& eq = *get_if<Eq>();
      if (eq.point.empty()) return;
      // Binding the first variable multiplies by p r + (1 + p)(1 + r); the two p r terms cancel
      // and 1 + p + r remains. Erasing the coordinate makes the next one the lowest bit of the
      // row.
      eq.scale = eq.scale * (B256::one() + eq.point[0] + r);
      eq.point.erase(eq.point.begin());
      return;
    }
    case Kind::LastRowAffine: {
      auto& s = *get_if<LastRowAffine>();
      // Pairs before the last are (1, 1) and fold to one. The last pair is (1, c) and folds to 1 +
      // r (c + 1); with c = 0 that is 1 + r.
      s.c = B256::one() + r * (s.c + B256::one());
      s.len /= 2;
      return;
    }
    case Kind::BitSum:
    case Kind::Gathered:
    case Kind::Strided:
    case Kind::Rotated:
    case Kind::Column:
    case Kind::ColumnNext:
      fold_lifted_into(ctx, OwnedRows(WipingVector<B256>(len() / 2)));
      return;
    case Kind::PackedBitFolded: {
      auto& v = *get_if<PackedBitFolded>();
      // While the window allows it, a fold only counts one more pending challenge. With window 3,
      // a column of 1024 rows has view lengths 512, 256 and 128, and the fourth fold writes 64
      // owned rows, each summed over 16 cells.
      if (v.pending < ctx.window) {
        ++v.pending;
        v.len /= 2;
        return;
      }
      // With grouped set and the window used up, the view keeps its old pending count and length:
      // this call has not applied r to it.
      if (grouped) return;
      check_bit(v.bit, v.column);
      // ctx.pending_eq covers the challenges bound before this one, so it is extended by r to
      // match the 2^(pending + 1) unfolded rows behind each output.
      const std::vector<B256> ext = extend_eq_table(ctx.pending_eq, r);
      WipingVector<B256> out(v.len / 2);
      PackedBitJob job{packed_width_code(v.column.type), v.column, v.next, v.mask};
      const uint8_t bit = static_cast<uint8_t>(v.bit);
      std::vector<std::span<B256>> outs{std::span<B256>(out)};
      // Has to finish before out is moved into the payload, since outs refers to its rows.
      materialise_packed_bits(job, std::span<const uint8_t>(&bit, 1), ext, outs, ctx.parallel);
      payload_ = ExtOwned{std::move(out)};
      return;
    }
    case Kind::ExtSliceFolded: {
      auto& v = *get_if<ExtSliceFolded>();
      if (v.pending < ctx.window) {
        ++v.pending;
        v.len /= 2;
        return;
      }
      const std::vector<B256> ext = extend_eq_table(ctx.pending_eq, r);
      WipingVector<B256> out(v.len / 2);
      materialise_ext_view(v.data, v.data_len, v.next, v.mask, ext, out, ctx.parallel);
      payload_ = ExtOwned{std::move(out)};
      return;
    }
    case Kind::Combination:
      // Its members are sources of their own and are folded as such, so nothing is left to do
      // here.
      return;
  }
}

uint64_t ColumnSource::lifted_fold_rows() const {
  switch (kind()) {
    case Kind::BitSum:
    case Kind::Gathered:
    case Kind::Strided:
    case Kind::Rotated:
    case Kind::Column:
    case Kind::ColumnNext:
      // Agrees with the kinds lift_rows can read. For these kinds a length of 0 or 1 also gives
      // zero, which fold_lifted_into refuses.
      return len() / 2;
    default:
      return 0;
  }
}

// Takes ownership of run, which has to be exactly the folded length and may be a part of a larger
// shared block. Its old contents are overwritten and not read.
void ColumnSource::fold_lifted_into(const FoldContext& ctx, OwnedRows run) {
  const uint64_t h = lifted_fold_rows();
  if (h == 0 || run.size() != h) [[unlikely]]
    internal_fault("internal error: entered unreachable code: sc13");
  B256* out = run.data();
  for_blocks(h, kFoldBlock, ctx.parallel, [&](uint64_t b, uint64_t e) {
    // Lifted witness cells: written before read, wiped after the block.
    alignas(B256) unsigned char storage[2 * kFoldBlock * sizeof(B256)];
    B256* rows = reinterpret_cast<B256*>(storage);
    uint64_t used = 0;
    // On the pool the range b to e can be longer than the storage, so it is worked through in
    // steps of 64 outputs. Output i needs input rows 2i and 2i + 1, hence the lift from 2i.
    for (uint64_t i = b; i < e; i += kFoldBlock) {
      const uint64_t n = std::min(kFoldBlock, e - i);
      lift_rows(2 * i, std::span<B256>(rows, 2 * n));
      fold_pairs(rows, n, ctx.r, out + i);
      used = std::max(used, 2 * n);
    }
    // The same storage serves each step of the range, so wiping up to the largest extent used
    // clears what the earlier steps left as well.
    secure_wipe(storage, used * sizeof(B256));
  });
  // Replaced only after the loop, because lift_rows reads the original column through the current
  // payload.
  payload_ = ExtOwned{std::move(run)};
}

}  // namespace morvat
