/*
 * Generates the cells of a committed unit on demand instead of storing them. A read picks the
 * column, branches on the kind of its source, and at compile time on the lane type, to reach the
 * matching trace, packing or keystream routine. Whole-unit fills, the inner product with a table
 * and the lift into B256 all cut their work into items that stay inside one column, and each item
 * goes through that same column read. A stream is not changed by reading, so the workers share it
 * without locks and write to separate outputs. Stack buffers that may hold mask cells are wiped
 * before their function returns, on the error paths too.
 */
#include "commit/mask_stream.h"

#include <algorithm>
#include <optional>
#include <type_traits>

#include "field/subfield_embedding.h"
#include "platform/internal_fault.h"
#include "platform/secure_wipe.h"
#include "platform/parallel.h"

namespace morvat {
namespace {

constexpr uint64_t kFillChunk = 4096;  // cells of one fill work item (inside one column)
constexpr uint64_t kReadChunk = 1024;  // cells of one lifted read or evaluation item

// Depends on the template argument, so the static_assert in read_column fires when a new source
// kind has no branch, and not on every build.
template <class>
constexpr bool kAlwaysFalse = false;

// The two narrow readers can fail and their status is passed on; the B128 embedding reports
// nothing, so that branch returns success itself.
template <class Lane>
Status read_trace(const ColumnCells& c, uint64_t first_row, std::span<Lane> out) {
  if constexpr (std::is_same_v<Lane, uint32_t>) {
    return read_rows_b32(c, first_row, out);
  } else if constexpr (std::is_same_v<Lane, uint64_t>) {
    return read_rows_b64(c, first_row, out);
  } else {
    embed_column_into_b128(c, first_row, out);
    return {};
  }
}

template <class Lane>
Status read_packed(std::span<const LaneTerm> terms, uint64_t first_row, std::span<Lane> out) {
  if constexpr (std::is_same_v<Lane, uint32_t>) {
    return pack_lane_terms_b32(terms, first_row, out);
  } else if constexpr (std::is_same_v<Lane, uint64_t>) {
    return pack_lane_terms_b64(terms, first_row, out);
  } else {
    return pack_lane_terms_b128(terms, first_row, out);
  }
}

// The row number is part of the cipher input, so a column may be read in pieces of any size and
// order and still give the same cells.
template <class Lane>
void read_mask(const MaskCipher& cipher, uint64_t id, uint64_t first_row, std::span<Lane> out) {
  if constexpr (std::is_same_v<Lane, uint32_t>) {
    aes128_counter_cells_b32(cipher, id, first_row, out.data(), out.size());
  } else if constexpr (std::is_same_v<Lane, uint64_t>) {
    aes128_counter_cells_b64(cipher, id, first_row, out.data(), out.size());
  } else {
    aes128_counter_cells_b128(cipher, id, first_row, out.data(), out.size());
  }
}

// The single point where a column source is turned into cells. The unit fills, the lifted reads
// and the evaluation all end here, so a new source kind needs a branch in this function alone.
template <class Lane>
Status read_column(const MaskStream& stream, uint64_t column, uint64_t first_row, std::span<Lane> out) {
  const auto columns = stream.columns();
  // The unit has 2^log_columns slots but the list may be shorter; the remaining slots are padding
  // and must overwrite whatever the caller's buffer held.
  if (column >= columns.size()) {
    std::fill(out.begin(), out.end(), Lane{});
    return {};
  }
  return std::visit(
      [&](const auto& src) -> Status {
        using S = std::decay_t<decltype(src)>;
        if constexpr (std::is_same_v<S, StreamColumn::Zero>) {
          std::fill(out.begin(), out.end(), Lane{});
          return {};
        } else if constexpr (std::is_same_v<S, StreamColumn::Mask>) {
          read_mask(stream.cipher(), src.mask_id, first_row, out);
          return {};
        } else if constexpr (std::is_same_v<S, StreamColumn::Column>) {
          return read_trace(src.cells, first_row, out);
        } else if constexpr (std::is_same_v<S, StreamColumn::Slice>) {
          // The branch is settled per lane type: a B128 value does not fit a narrower lane, so
          // those reads report an error and leave the output untouched.
          if constexpr (!std::is_same_v<Lane, B128>) {
            return ProverError::invariant("ms03");
          } else {
            // The first comparison catches a sum that wraps around 64 bits, which would otherwise
            // look like a small row number and pass the second.
            if (first_row + out.size() < first_row || first_row + out.size() > src.values.size())
              internal_fault("MaskStream: rows past a B128 slice");
            std::copy_n(src.values.begin() + first_row, out.size(), out.begin());
            return {};
          }
        } else if constexpr (std::is_same_v<S, StreamColumn::Packed>) {
          return read_packed<Lane>(src.terms, first_row, out);
        } else {
          static_assert(kAlwaysFalse<S>);
        }
      },
      columns[column].source);
}

// One item of a lifted read: cells of the stream's lane width, embedded.
template <class Lane>
Status read_lifted(const MaskStream& stream, uint64_t column, uint64_t first_row, std::span<B128> out) {
  alignas(64) Lane scratch[kReadChunk];
  Status status;
  for (uint64_t lo = 0; lo < out.size() && status.ok(); lo += kReadChunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadChunk, out.size() - lo));
    status = read_column<Lane>(stream, column, first_row + lo, {scratch, n});
    // Leaves the loop instead of the function, so that the wipe below also runs after a failed
    // read.
    if (!status.ok()) break;
    if constexpr (std::is_same_v<Lane, uint32_t>)
      embed_b32_into_b128({reinterpret_cast<const B32*>(scratch), n}, out.subspan(lo, n));
    else
      embed_b64_into_b128({reinterpret_cast<const B64*>(scratch), n}, out.subspan(lo, n));
  }
  // Mask cells are as secret as the seed they come from.
  secure_wipe(scratch, sizeof scratch);
  return status;
}

template <class Lane>
constexpr uint8_t field_of() {
  return std::is_same_v<Lane, uint32_t> ? kFieldB32 : std::is_same_v<Lane, uint64_t> ? kFieldB64 : kFieldB128;
}

}  // namespace

Result<MaskStream> MaskStream::create(uint8_t field, uint64_t log_rows, uint64_t log_columns,
                                      std::span<const uint8_t, 32> seed, std::vector<StreamColumn> columns) {
  // Each exponent is tested before the sum, because a huge value could wrap the sum to something
  // small. Past this point num_cells() and the shifts by either exponent are well defined, and the
  // methods rely on that without testing again.
  if (log_rows >= 64 || log_columns >= 64 || log_rows + log_columns >= 64)
    internal_fault("MaskStream: a unit of 2^64 cells or more");
  if (field > kFieldB128) internal_fault("MaskStream: codeword field code above 2");
  if (columns.size() > (uint64_t{1} << log_columns)) return ProverError::invariant("ms01");
  return MaskStream(mask_cipher_from_seed(seed), log_rows, log_columns, std::move(columns), field);
}

Status MaskStream::read_column_b32(uint64_t column, uint64_t first_row, std::span<uint32_t> out) const {
  return read_column<uint32_t>(*this, column, first_row, out);
}
Status MaskStream::read_column_b64(uint64_t column, uint64_t first_row, std::span<uint64_t> out) const {
  return read_column<uint64_t>(*this, column, first_row, out);
}
Status MaskStream::read_column_b128(uint64_t column, uint64_t first_row, std::span<B128> out) const {
  return read_column<B128>(*this, column, first_row, out);
}

template <class Lane>
Status MaskStream::fill(std::span<Lane> out, uint8_t field) const {
  if (field_ != field || out.size() != num_cells()) return ProverError::invariant("ms02");
  // Both sizes are powers of two, so the chunk divides the column and no item crosses into the
  // next one. With log_rows 13 and log_columns 1 there are 16384 cells in 4 items; item 3 starts
  // at cell 12288, which is column 1, row 4096.
  const uint64_t chunk = std::min<uint64_t>(uint64_t{1} << log_rows_, kFillChunk);
  const uint64_t rows_mask = (uint64_t{1} << log_rows_) - 1;
  return par::try_for_each_index(num_cells() / chunk, [&](size_t k) {
    const uint64_t off = k * chunk;
    return read_column<Lane>(*this, off >> log_rows_, off & rows_mask, out.subspan(off, chunk));
  });
}

Status MaskStream::fill_b32(std::span<uint32_t> out) const { return fill(out, kFieldB32); }
Status MaskStream::fill_b64(std::span<uint64_t> out) const { return fill(out, kFieldB64); }
Status MaskStream::fill_b128(std::span<B128> out) const { return fill(out, kFieldB128); }

Status MaskStream::read_unit_rows_b128(uint64_t column, uint64_t first_row, std::span<B128> out) const {
  switch (field_) {
    case kFieldB32:
      return read_lifted<uint32_t>(*this, column, first_row, out);
    case kFieldB64:
      return read_lifted<uint64_t>(*this, column, first_row, out);
    // create refuses field codes above 2, so B128 is the one code left here and the cells need no
    // embedding.
    default:
      return read_column_b128(column, first_row, out);
  }
}

Result<B256> MaskStream::evaluate(std::span<const B256> table) const {
  if (table.size() != num_cells()) return ProverError::invariant("fo10");
  // The cap at kReadChunk is also the size of the stack buffer below; a larger item would overrun
  // it.
  const uint64_t chunk = std::min<uint64_t>(uint64_t{1} << log_rows_, kReadChunk);
  const uint64_t items = table.size() / chunk;
  const uint64_t rows_mask = (uint64_t{1} << log_rows_) - 1;
  // One slot per item, written by that item alone, so the workers need no lock. Skipped items keep
  // their zero.
  std::vector<B256> partial(items);
  Status status = par::try_for_each_index(items, [&](size_t i) -> Status {
    const uint64_t h = i * chunk;
    const uint64_t column = h >> log_rows_;
    // Padding and Zero columns add nothing to the sum, so their items end before any cell is read.
    if (column >= columns_.size() || std::holds_alternative<StreamColumn::Zero>(columns_[column].source)) return {};
    alignas(64) B128 lanes[kReadChunk];
    Status s = read_unit_rows_b128(column, h & rows_mask, {lanes, chunk});
    if (!s.ok()) {
      secure_wipe(lanes, sizeof lanes);
      return s;
    }
    B256 acc{};
    for (uint64_t k = 0; k < chunk; ++k) {
      acc.c0 += table[h + k].c0 * lanes[k];
      acc.c1 += table[h + k].c1 * lanes[k];
    }
    secure_wipe(lanes, sizeof lanes);
    partial[i] = acc;
    return {};
  });
  if (!status.ok()) return std::move(status).error();
  // Sums of characteristic 2: the order of the partials changes nothing.
  B256 sum{};
  for (const B256& p : partial) sum += p;
  return sum;
}

Status pack_columns_parallel(std::span<B256> cells, const MaskStream& stream) {
  // The item count is rounded up so that a short tail gets its own item: 2500 cells give 3 items,
  // the last of 452. An empty output gives none.
  return par::try_for_each_index((cells.size() + kReadChunk - 1) / kReadChunk, [&](size_t c) -> Status {
    const uint64_t r0 = c * kReadChunk;
    const size_t m = static_cast<size_t>(std::min<uint64_t>(kReadChunk, cells.size() - r0));
    alignas(64) B128 lanes[kReadChunk];
    Status s = stream.read_unit_rows_b128(0, r0, {lanes, m});
    if (s.ok()) embed_b128_into_b256({lanes, m}, cells.subspan(r0, m));
    secure_wipe(lanes, sizeof lanes);
    return s;
  });
}

}  // namespace morvat
