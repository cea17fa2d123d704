/*
 * Encodes one coset of a unit's codeword with an additive NTT over the unit's own field. start()
 * makes the checks, then either encodes a small unit whole in the buffer or runs the first group
 * of layers and keeps the table, offsets and cell span. finish() runs the remaining layers in
 * place, so each range has to go through it exactly once. When the coset is taken by parts,
 * start() writes no cells, and start_part() must fill the buffer before finish() works on it.
 * Twiddles follow a cell's place in the coset, not in the buffer; part_first_ links the two.
 */
#include "commit/unit_coset.h"

#include <algorithm>
#include <bit>
#include <type_traits>

#include "field/lane_ntt_butterfly.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/secure_wipe.h"

namespace morvat {
namespace {

template <class F>
Result<CantorBasis<F>, CantorError> cantor_basis_of(uint64_t dim) {
  if constexpr (std::is_same_v<F, B32>)
    return cantor_basis_b32(dim);
  else if constexpr (std::is_same_v<F, B64>)
    return cantor_basis_b64(dim);
  else
    return cantor_basis_b128(dim);
}

// The stream fills 32 and 64 bit cells as plain integers of the same size, hence the casts; B128
// spans pass as they are.
template <class F>
Status fill_cells(const MaskStream& stream, std::span<F> cells) {
  if constexpr (std::is_same_v<F, B32>)
    return stream.fill_b32({reinterpret_cast<uint32_t*>(cells.data()), cells.size()});
  else if constexpr (std::is_same_v<F, B64>)
    return stream.fill_b64({reinterpret_cast<uint64_t*>(cells.data()), cells.size()});
  else
    return stream.fill_b128(cells);
}

template <class F>
Status read_cells(const MaskStream& stream, uint64_t column, uint64_t row, F* out, size_t n) {
  if constexpr (std::is_same_v<F, B32>)
    return stream.read_column_b32(column, row, {reinterpret_cast<uint32_t*>(out), n});
  else if constexpr (std::is_same_v<F, B64>)
    return stream.read_column_b64(column, row, {reinterpret_cast<uint64_t*>(out), n});
  else
    return stream.read_column_b128(column, row, {out, n});
}

template <class F>
constexpr uint8_t field_code() {
  return std::is_same_v<F, B32> ? kFieldB32 : std::is_same_v<F, B64> ? kFieldB64 : kFieldB128;
}

// The errors of a fill, found before anything is written: each one belongs
// to a column, so one cell of every column shows it, in column order as the
// fill reports it.
template <class F>
Status check_fill(const MaskStream& stream, size_t cells) {
  // The count compared is that of the whole unit even where the buffer holds one part: a part of
  // 2^20 cells with parts_log 2 arrives here as 2^22.
  if (stream.field() != field_code<F>() || cells != stream.num_cells()) return ProverError::invariant("ms02");
  for (uint64_t c = 0; c < stream.columns().size(); ++c) {
    F cell{};
    Status s = read_cells(stream, c, 0, &cell, 1);
    // The probed cell may be mask material, so it is wiped before the status is looked at, on
    // failure as on success.
    secure_wipe(&cell, sizeof cell);
    if (!s.ok()) return s;
  }
  return {};
}

// Cells [first, first + n) of the unit, column piece by column piece.
template <class F>
void read_stream_cells(const void* ctx, uint64_t first, F* out, size_t n) {
  const MaskStream& stream = *static_cast<const MaskStream*>(ctx);
  const uint64_t rows = uint64_t{1} << stream.log_rows();
  // A request may cross column ends: with 8 rows a column, 5 cells from cell 6 are rows 6 and 7 of
  // column 0, then rows 0 to 2 of column 1.
  while (n > 0) {
    const uint64_t row = first & (rows - 1);
    const size_t len = static_cast<size_t>(std::min<uint64_t>(n, rows - row));
    // This reader has no status to return, so check_fill must have passed on the same stream
    // before it runs.
    if (!read_cells(stream, first >> stream.log_rows(), row, out, len).ok())
      internal_fault("encode_unit_coset: a cell read failed after its columns were checked");
    first += len;
    out += len;
    n -= len;
  }
}

// The largest block whose lower groups of layers finish() runs.
constexpr size_t kDeferredGroupBytes = size_t{1} << 20;

// Transforms of at least this many cells (one MiB) run on the pool.
template <class F>
constexpr uint64_t kParallelCells = (uint64_t{1} << 20) / sizeof(F);

}  // namespace

template <class F>
Result<UnitCosetEncoding> UnitCosetEncoding::start(const MaskStream& stream, uint64_t a, uint64_t b,
                                                   std::span<F> cells, uint64_t low, uint64_t parts_log) {
  const uint64_t s = stream.num_vars();
  // A breach of either limit is the caller's mistake and stops as an internal fault. A parts_log
  // above zero also implies the parallel path below, since max_parts_log is 0 for smaller units.
  if (low > s || low > 4) internal_fault("UnitCosetEncoding: more layers left out than the transform has");
  if (parts_log > max_parts_log(field_code<F>(), s))
    internal_fault("UnitCosetEncoding: more parts than the first group of layers has");
  constexpr uint64_t kMaxS = F::kBits == 32 ? 32 : 63;
  // The codeword domain, and the coset inside it.
  Result<CantorBasis<F>, CantorError> domain = cantor_basis_of<F>(s + a);
  if (!domain.ok()) return ProverError::invariant("fo16");
  // With a = 2, cosets 0 to 3 pass and coset 4 is refused. The sum is tested first, which keeps
  // the shift amount below 64.
  if (s + a < 64 && (b >> a) != 0) return ProverError::invariant("fo16");  // b << S at or past the domain
  if (Status st = check_fill<F>(stream, cells.size() << parts_log); !st.ok()) return std::move(st).error();
  UnitCosetEncoding out;
  const bool parallel = stream.num_cells() >= kParallelCells<F>;
  if (s == 0 || !parallel) {
    if (Status st = fill_cells(stream, cells); !st.ok()) return std::move(st).error();
  }
  if (s == 0) return out;  // one cell: the constant codeword
  // A unit this large is past the parallel threshold, so the fill above was skipped and the buffer
  // is still untouched when this error returns.
  if (s > kMaxS) return ProverError::invariant("fo01");
  // The transform keeps a span of the caller's buffer and a pointer to the stream, so both must
  // outlive the encoding.
  Transform<F> t{lane_twiddle_table(domain.value(), s), domain.value(), {}, cells, &stream};
  // The coset's shift enters only through these per-layer offsets; the twiddle table depends on
  // the basis and s alone. For b = 3 and s = 20 the shift is beta_20 + beta_21.
  t.offsets = lane_layer_offsets(lane_basis_sum(t.basis, b, s), s);
  const LaneNttDomain<F> ntt{t.table.data(), t.table.size(), t.basis};
  if (!parallel) {
    // Layers run from the largest blocks down: s = 10 with low = 2 takes i from 9 to 2, and layer
    // i pairs cells 2^i apart.
    for (uint64_t i = s; i-- > low;) ntt_layer(ntt, cells, 0, t.offsets[i], uint64_t{1} << i);
    return out;
  }
  const uint64_t d = lane_chunk_log<F>(s), below = lane_first_group_bottom<F>(s);
  // The groups under the first are left to finish() while their blocks are
  // small enough to stay in cache with the chunks under them: one sweep over
  // memory less.
  const bool defer = below > d && (sizeof(F) << below) <= kDeferredGroupBytes;
  if (parts_log == 0) {
    // The first group reads its cells through this source, which is why a large unit is never
    // filled into the buffer beforehand.
    const LaneSource<F> source{&read_stream_cells<F>, &stream};
    ntt_group_layers(cells, 0, ntt, std::span<const F>(t.offsets), s, s, defer ? below : d, &source);
  }
  out.chunk_log_ = d;
  // finish() needs whole blocks of the highest layer left to it: 2^below cells when the lower
  // groups are deferred, one chunk otherwise.
  out.range_log_ = defer ? below : d;
  out.pending_ = true;
  out.low_ = low;
  out.parts_log_ = parts_log;
  out.deferred_ = defer;
  out.transform_ = std::move(t);
  return out;
}

template <class F>
void UnitCosetEncoding::start_part_of(Transform<F>& t, uint64_t part) {
  // The span holds one part only, so the variables of the whole unit are its log2 plus parts_log_.
  const uint64_t s = static_cast<uint64_t>(std::countr_zero(t.cells.size())) + parts_log_;
  const uint64_t k = parts_log_, below = lane_first_group_bottom<F>(s);
  if ((part >> k) != 0) internal_fault("UnitCosetEncoding::start_part: a part past the coset");
  // The first group's layers [below, s): the top k kept to the part, the
  // rest in full on its rows; twiddles by the basis rule, which the table
  // rule equals.
  UnitPartLayers<F> layers;
  layers.path = k;
  // The forward butterfly turns (u, v) into u + t v and u + (t + 1) v, hence the extra one for an
  // upper half. Part 2 of 4 takes block 0 with the one at level 0, then block 1 without it at
  // level 1.
  for (uint64_t l = 0; l < k; ++l) {
    const uint64_t i = s - 1 - l;
    layers.factors[l] = t.offsets[i] + lane_basis_sum(t.basis, part >> (k - l), 1);
    if ((part >> (k - 1 - l)) & 1) layers.factors[l] = layers.factors[l] + F::one();
  }
  layers.more = s - below - k;
  for (uint64_t l = 0; l < layers.more; ++l) {
    // Level l cuts the part into 2^l blocks, which are blocks (part << l) + j of the whole layer:
    // part 3 at level 2 has blocks 12 to 15, in slots 3 to 6.
    const uint64_t i = s - 1 - k - l, blocks = uint64_t{1} << l;
    for (uint64_t j = 0; j < blocks; ++j)
      layers.slots[blocks - 1 + j] = t.offsets[i] + lane_basis_sum(t.basis, (part << l) + j, 1);
  }
  if (!unit_part_from_stream(*t.stream, layers, t.cells).ok())
    internal_fault("UnitCosetEncoding::start_part: a cell read failed after its columns were checked");
  part_first_ = part << (s - k);
  const uint64_t d = chunk_log_;
  // Groups that were not deferred have to run now, because finish() will start at the chunks.
  if (!deferred_ && below > d) {
    const LaneNttDomain<F> ntt{t.table.data(), t.table.size(), t.basis};
    ntt_group_layers<F>(t.cells, part_first_, ntt, std::span<const F>(t.offsets), s, below, d, nullptr);
  }
}

void UnitCosetEncoding::start_part(uint64_t part) {
  if (parts_log_ == 0) internal_fault("UnitCosetEncoding::start_part: an encoding of the whole coset");
  std::visit(
      [&](auto& t) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(t)>, std::monostate>) start_part_of(t, part);
      },
      transform_);
}

uint64_t UnitCosetEncoding::max_parts_log(uint8_t field, uint64_t vars) {
  auto of = [&]<class F>() -> uint64_t {
    // Below the threshold start() fills and encodes the whole unit, which a buffer of one part
    // could not hold.
    if (vars == 0 || vars >= 63 || (uint64_t{1} << vars) < kParallelCells<F>) return 0;
    return vars - lane_first_group_bottom<F>(vars);
  };
  if (field == kFieldB32) return of.template operator()<B32>();
  if (field == kFieldB64) return of.template operator()<B64>();
  return of.template operator()<B128>();
}

uint64_t unit_coset_parts_log(uint8_t field, uint64_t vars) {
  const uint64_t most = UnitCosetEncoding::max_parts_log(field, vars);
  const uint64_t cell = field == kFieldB32 ? 4 : field == kFieldB64 ? 8 : 16;
  // A B32 unit of 22 variables has 16 MiB, so k stops at 1 if its first group has a layer to give.
  // Where `most` is 0 the shift is not evaluated.
  uint64_t k = 0;
  while (k < most && (cell << (vars - k)) > kUnitPartBytes) ++k;
  return k;
}

template <class F>
Status unit_part_from_stream(const MaskStream& stream, const UnitPartLayers<F>& layers, std::span<F> out) {
  const uint64_t g = layers.path + layers.more;
  if (layers.path == 0 || g > 5 || g > stream.num_vars() || out.size() != (stream.num_cells() >> layers.path))
    internal_fault("unit_part_from_stream: layers or a part that do not fit the unit");
  if (Status st = check_fill<F>(stream, stream.num_cells()); !st.ok()) return st;
  // Each part reads the whole stream, so the reads are runs of 2 KiB a row
  // (runs of 512 bytes, as the whole coset's first pass takes, made two
  // parts 6% slower); the rows the path layers merge take no room beside the
  // part's own.
  constexpr size_t kRun = 2048 / sizeof(F);
  constexpr size_t kTile = (size_t{36} << 10) / sizeof(F);
  const size_t kept = size_t{1} << layers.more, ways = size_t{1} << layers.path;
  const uint64_t row_len = stream.num_cells() >> g;
  // Path 1 with 4 more layers needs 16 + 2 rows, and 18 runs of 2 KiB fill the 36 KiB tile
  // exactly; path 5 needs 1 + 32 rows, so w is halved once. Both w and row_len are powers of two,
  // so the tiles cover a row without remainder.
  size_t w = static_cast<size_t>(std::min<uint64_t>(row_len, kRun));
  while ((kept + ways) * w > kTile) w /= 2;
  par::on_pool([&] {
    par::for_each_index(row_len / w, [&](size_t c) {
      alignas(64) F tile[kTile];
      F* const merged = tile + kept * w;
      const uint64_t col = uint64_t{c} * w;
      // Row r of the part merges rows r + m kept of the first group, m < 2^path:
      // every path layer halves them, towards the part's.
      for (size_t r = 0; r < kept; ++r) {
        // With path 2 and kept 2, row 1 of the part gathers rows 1, 3, 5 and 7. The first merge
        // adds row 5 to row 1 and row 7 to row 3, each times factor 0.
        for (size_t m = 0; m < ways; ++m)
          read_stream_cells<F>(&stream, (r + m * kept) * row_len + col, merged + m * w, w);
        for (uint64_t l = 0; l + 1 < layers.path; ++l) {
          const size_t half = (ways >> (l + 1)) * w;
          lane_mul_add(merged, merged, merged + half, half, layers.factors[l]);
        }
        // The last merge writes straight into the part's row of the tile, leaving `merged` free
        // for the next r.
        lane_mul_add(tile + r * w, merged, merged + w, w, layers.factors[layers.path - 1]);
      }
      for (uint64_t l = 0; l < layers.more; ++l) {
        const size_t blocks = size_t{1} << l;
        lane_forward_run(LaneRun<F>{tile, blocks, w << (layers.more - 1 - l), layers.slots.data() + blocks - 1, F{}});
      }
      // Tiles own disjoint column ranges of the output, so the pool's workers never write the same
      // cell.
      for (size_t r = 0; r < kept; ++r) std::copy_n(tile + r * w, w, out.data() + r * row_len + col);
      // Mask and trace material.
      secure_wipe(tile, (kept + ways) * w * sizeof(F));
    });
  });
  return {};
}

template Status unit_part_from_stream(const MaskStream&, const UnitPartLayers<B32>&, std::span<B32>);
template Status unit_part_from_stream(const MaskStream&, const UnitPartLayers<B64>&, std::span<B64>);
template Status unit_part_from_stream(const MaskStream&, const UnitPartLayers<B128>&, std::span<B128>);

// The buffer's type picks the field here; a stream of another field is then refused by check_fill
// with "ms02".
Result<UnitCosetEncoding> UnitCosetEncoding::begin(const MaskStream& stream, uint64_t log_inv_rate, uint64_t coset,
                                                   UnitBuffer& buffer, uint64_t low, uint64_t parts_log) {
  switch (buffer.type()) {
    case ColumnType::B32:
      return start<B32>(stream, log_inv_rate, coset, buffer.cells<B32>(), low, parts_log);
    case ColumnType::B64:
      return start<B64>(stream, log_inv_rate, coset, buffer.cells<B64>(), low, parts_log);
    case ColumnType::B128:
      return start<B128>(stream, log_inv_rate, coset, buffer.cells<B128>(), low, parts_log);
    default:
      return ProverError::invariant("fo15");
  }
}

void UnitCosetEncoding::finish(uint64_t first, uint64_t count) const {
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (!std::is_same_v<T, std::monostate>) {
          const uint64_t range = uint64_t{1} << range_log_;
          // The test against part_first_ comes before the subtractions, which are unsigned and
          // would wrap for a range ahead of the part.
          if (first % range != 0 || count % range != 0 || first < part_first_ ||
              first - part_first_ > t.cells.size() || count > t.cells.size() - (first - part_first_))
            internal_fault("UnitCosetEncoding::finish: not whole ranges of the part held");
          using F = typename decltype(t.cells)::value_type;
          const LaneNttDomain<F> ntt{t.table.data(), t.table.size(), t.basis};
          const std::span<F> piece = t.cells.subspan(first - part_first_, count);
          const std::span<const F> offsets(t.offsets);
          const uint64_t s = static_cast<uint64_t>(std::countr_zero(t.cells.size())) + parts_log_;
          par::on_pool([&] {
            if (range_log_ > chunk_log_)
              ntt_group_layers<F>(piece, first, ntt, offsets, s, range_log_, chunk_log_, nullptr);
            // The chunks' layers down to the lowest left out, chunk by chunk.
            const size_t chunk = size_t{1} << chunk_log_;
            par::for_each_index(piece.size() >> chunk_log_, [&](size_t c) {
              const std::span<F> part = piece.subspan(c * chunk, chunk);
              // The chunk's number counts from the start of the coset. Layer i has blocks of
              // 2^(i+1) cells, so with chunks of 2^12 cells chunk 3 starts at block 6 of layer 10.
              const uint64_t at = (first >> chunk_log_) + c;
              for (uint64_t i = chunk_log_; i-- > low_;)
                ntt_layer(ntt, part, at << (chunk_log_ - 1 - i), offsets[i], uint64_t{1} << i);
            });
          });
        }
      },
      transform_);
}

Status encode_unit_coset(const MaskStream& stream, uint64_t log_inv_rate, uint64_t coset, UnitBuffer& buffer) {
  Result<UnitCosetEncoding> e = UnitCosetEncoding::begin(stream, log_inv_rate, coset, buffer);
  if (!e.ok()) return std::move(e).error();
  // A unit small enough to be encoded by begin() is not pending, and finish() must not be asked
  // for it.
  if (e->pending()) e->finish(0, buffer.size());
  return {};
}

}  // namespace morvat
