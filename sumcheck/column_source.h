#pragma once

// The sumcheck kernels' own form of one multilinear polynomial of a table's
// sumcheck: its values on rows 0 .. L - 1 (bit k of a row index belongs to
// variable k, lowest first), given by a borrowed trace buffer read in one of
// several ways, an owned vector of B256 values, or a closed form. Binding
// changes a source's variant in place: borrowed B256 slices and packed bits
// become lazily folded views read through the state's pending-challenge eq
// table, everything else that holds rows becomes an owned vector.
//
// Every value is a B256 in polynomial form. A Bit cell is one when its byte
// is non-zero (every reader, fold and final value alike); B8 .. B64 cells lift
// through their subfield embedding and B128 cells take a zero high half.
// Coordinate j of a packed cell is bit j of the tower form of its image.
//
// Every index a reader or the fold computes from a source's fields is checked:
// a broken range is an internal fault, never a read outside a buffer. The one
// exception by design is Strided, whose rows past its buffer read zero.

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "field/b256_vector_ops.h"
#include "field/binary_field.h"
#include "platform/wiping_vector.h"
#include "program/column_type.h"
#include "program/poly_variant.h"

namespace morvat {

// What binding hands every source's fold: the round challenge, the lazy-fold
// window, the pending-challenge eq table (2^pending entries, the earliest
// challenge on bit 0), and whether the fold may split its rows on the pool.
struct FoldContext {
  B256 r;
  uint64_t window = 2;
  std::span<const B256> pending_eq;
  bool parallel = false;
};

// The rows of an owned source: a vector of its own, or a run in one wiped
// block shared with the sources materialised beside it (one heap block for a
// packed group, not one a member). Copies are deep, so a fold never changes
// another source's rows; the block is wiped and freed with its last run.
class OwnedRows {
 public:
  OwnedRows() = default;
  OwnedRows(WipingVector<B256> values);  // NOLINT: a vector is a run of its own
  // Entries [offset, offset + len) of a shared block of `entries` B256
  // (checked); block owns them and wipes them when released.
  OwnedRows(std::shared_ptr<B256> block, size_t entries, size_t offset, size_t len);
  OwnedRows(const OwnedRows& other);
  OwnedRows& operator=(const OwnedRows& other);
  OwnedRows(OwnedRows&& other) noexcept;
  OwnedRows& operator=(OwnedRows&& other) noexcept;
  ~OwnedRows() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  B256* data() { return data_; }
  const B256* data() const { return data_; }
  B256& operator[](size_t i) { return data_[i]; }
  const B256& operator[](size_t i) const { return data_[i]; }
  B256* begin() { return data_; }
  B256* end() { return data_ + size_; }
  const B256* begin() const { return data_; }
  const B256* end() const { return data_ + size_; }
  // Shrinking keeps the storage; growing moves the rows into a vector of
  // their own, new entries zero.
  void resize(size_t n);

 private:
  std::shared_ptr<void> block_;
  B256* data_ = nullptr;
  size_t size_ = 0;
};

class ColumnSource {
 public:
  // data[i].
  struct ExtSlice {
    const B256* data;
    uint64_t len;
  };
  // data[(i + 1) & (len - 1)].
  struct ExtSliceNext {
    const B256* data;
    uint64_t len;
  };
  // values[i].
  struct ExtOwned {
    OwnedRows values;
  };
  // scale * prod_k (bit k of i ? p_k : 1 + p_k); 2^|point| rows.
  struct Eq {
    B256 scale;
    std::vector<B256> point;
  };
  // Coordinate `bit` of column[i]; column.type is B8 .. B64.
  struct PackedBit {
    uint32_t bit;
    ColumnSlice column;
  };
  // 1 on rows 0 .. len - 2, c on row len - 1.
  struct LastRowAffine {
    uint64_t len;
    B256 c;
  };
  // XOR over the Bit members of their cell at i; the first member's length.
  struct BitSum {
    std::vector<ColumnSlice> members;
  };
  // data[index[i]], `len` entries of index.
  struct Gathered {
    ColumnSlice data;
    const uint64_t* index;
    uint64_t len;
  };
  // buffer[offset + stride i], zero where that element is past the buffer.
  struct Strided {
    uint64_t offset;
    uint64_t stride;
    uint64_t len;
    ColumnSlice buffer;
  };
  // data[(i + offset) & (data.len - 1)].
  struct Rotated {
    uint64_t offset;
    ColumnSlice data;
  };
  // data[i].
  struct Column {
    ColumnSlice data;
  };
  // data[(i + 1) & (data.len - 1)].
  struct ColumnNext {
    ColumnSlice data;
  };
  // Coordinate `bit` of column[(i + 1) & (column.len - 1)].
  struct PackedBitNext {
    uint32_t bit;
    ColumnSlice column;
  };
  // sum_k E[k] * coordinate `bit` of column[(i 2^pending + next + k) & mask],
  // E the state's pending-challenge eq table; column.len is the unfolded length.
  struct PackedBitFolded {
    uint32_t bit;
    uint8_t next;
    uint64_t pending;
    uint64_t len;
    uint64_t mask;
    ColumnSlice column;
  };
  // sum_k E[k] * data[(i 2^pending + next + k) & mask].
  struct ExtSliceFolded {
    uint8_t next;
    uint64_t pending;
    uint64_t len;
    uint64_t mask;
    const B256* data;
    uint64_t data_len;
  };
  // sum_k coefficients[k] * sources[members[k]] at i. Members stand before
  // the combination in the same list; it has no rows of its own (length 0).
  struct Combination {
    std::vector<uint64_t> members;
    std::vector<B256> coefficients;
    // Every coefficient twice, for the two lanes of a two-pair step.
    std::vector<B256Pair> coefficient_pairs;
  };

  enum class Kind : uint8_t {
    ExtSlice,
    ExtSliceNext,
    ExtOwned,
    Eq,
    PackedBit,
    LastRowAffine,
    BitSum,
    Gathered,
    Strided,
    Rotated,
    Column,
    ColumnNext,
    PackedBitNext,
    PackedBitFolded,
    ExtSliceFolded,
    Combination,
  };

  using Payload = std::variant<ExtSlice, ExtSliceNext, ExtOwned, Eq, PackedBit, LastRowAffine, BitSum, Gathered,
                               Strided, Rotated, Column, ColumnNext, PackedBitNext, PackedBitFolded, ExtSliceFolded,
                               Combination>;

  template <class V>
    requires std::is_constructible_v<Payload, V>
  ColumnSource(V v) : payload_(std::move(v)) {}

  // A combination with its lane coefficients filled in.
  static ColumnSource combination(std::vector<uint64_t> members, std::vector<B256> coefficients);

  // The sumcheck form of a registry entry: every field copied, owned lists
  // copied into fresh storage (the entry is only read), LastRowAffine's last
  // row value c = v + 1, a LinearCombination as a Combination. Total.
  static ColumnSource from_poly_variant(const PolyVariant& entry);

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&payload_);
  }
  template <class V>
  V* get_if() {
    return std::get_if<V>(&payload_);
  }

  // The variant number, 0 .. 49: families of six run Bit .. B128, packed
  // families B8 .. B64.
  uint32_t tag() const;

  // Rows of the source: the length field, 2^|point| for Eq, the first
  // member's length for BitSum (0 without members), 0 for a Combination.
  uint64_t len() const;

  // The narrow families whose rows the round evaluator lifts in blocks:
  // Gathered, Strided, Rotated, Column and ColumnNext over B8 .. B64.
  bool is_small_field() const;

  // Values at rows r and r + 1 (r even); sources is the state's list (for the
  // members of a Combination), pending_eq its pending-challenge table (for the
  // folded views). A pure read.
  B256Pair read_pair(std::span<const ColumnSource> sources, std::span<const B256> pending_eq, uint64_t r) const;

  // Value at one row of the plain families (every kind but the folded views,
  // ExtOwned and Combination answer; those go through read_pair).
  B256 value_at(uint64_t row) const;

  // out[i] = value at row first + i for the families that become ExtOwned at
  // their first fold (BitSum, Gathered, Strided, Rotated, Column, ColumnNext),
  // narrow cells lifted in bulk. A ColumnNext range that wraps more than one
  // row past its column is the fault "sc05"; any other kind is "sc03".
  void lift_rows(uint64_t first, std::span<B256> out) const;

  // Binds the lowest variable to ctx.r: row i becomes (1 + r) v(2i) + r v(2i + 1)
  // of the old rows. A PackedBitFolded at the window whose group the state
  // materialises (grouped) and a Combination are left unchanged.
  void fold(const FoldContext& ctx, bool grouped);

  // The rows a fold lifts from borrowed cells into owned ones: half the
  // length for BitSum, Gathered, Strided, Rotated, Column and ColumnNext
  // (which become ExtOwned at their first fold), else 0.
  uint64_t lifted_fold_rows() const;

  // fold() of a lifted family into `run` (lifted_fold_rows() entries, every
  // one written), so that the state can give all of them one block. A run of
  // another length or another kind is an internal fault.
  void fold_lifted_into(const FoldContext& ctx, OwnedRows run);

 private:
  Payload payload_;
};

// Cell i of a borrowed column lifted into B256 (Bit: non-zero is one); i must
// be below the slice's length (the caller checks).
B256 lift_cell(const ColumnSlice& column, uint64_t i);

// The raw packed cell i (1 .. 8 bytes) of a B8 .. B64 column, zero-extended.
uint64_t packed_cell(const ColumnSlice& column, uint64_t i);

// A wiped block of n B256 for the runs of several sources, not initialised:
// the caller writes every entry it reads. Large blocks ask the OS for huge
// pages, so their first touches fault once every 2 MiB, not every 4 KiB.
std::shared_ptr<B256> shared_rows_block(size_t n);

// out[j] = sum_e ext[e] * u((offset + j |ext| + e) & mask) for j < out.size(),
// u the B256 cells of data (data_len of them): the materialised fold of a
// lazily folded B256 view. Rows split on the pool when parallel is set.
void materialise_ext_view(const B256* data, uint64_t data_len, uint64_t offset, uint64_t mask,
                          std::span<const B256> ext, std::span<B256> out, bool parallel);

// 2^(w + 1) entries from 2^w: e -> pending[e] (1 + r), 2^w + e -> pending[e] r.
std::vector<B256> extend_eq_table(std::span<const B256> pending, const B256& r);

}  // namespace morvat
