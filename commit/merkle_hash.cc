#include "commit/merkle_hash.h"

#include <algorithm>
#include <cstring>

#include "commit/hash_many.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"

namespace morvat {
namespace {

// Inputs framed per batch: enough for every lane kernel to run whole groups.
constexpr size_t kBatch = 64;

template <size_t W>
void copy_rows_of(uint8_t* dst, size_t stride, const uint8_t* src, size_t n) {
  for (size_t j = 0; j < n; ++j) std::memcpy(dst + j * stride, src + j * W, W);
}

// n rows of `width` bytes, packed at src, to dst at `stride` apart; the
// widths of cells and small leaves as fixed-size moves.
void copy_rows(uint8_t* dst, size_t stride, const uint8_t* src, size_t width, size_t n) {
  switch (width) {
    case 4:
      return copy_rows_of<4>(dst, stride, src, n);
    case 8:
      return copy_rows_of<8>(dst, stride, src, n);
    case 16:
      return copy_rows_of<16>(dst, stride, src, n);
    case 32:
      return copy_rows_of<32>(dst, stride, src, n);
    case 64:
      return copy_rows_of<64>(dst, stride, src, n);
    default:
      for (size_t j = 0; j < n; ++j) std::memcpy(dst + j * stride, src + j * width, width);
  }
}

}  // namespace

void hash_node_pairs(std::span<const Digest> children, std::span<Digest> parents) {
  const size_t m = children.size() / 2;
  if (parents.size() < m) internal_fault("hash_node_pairs: parent slots fewer than the child pairs");
  // Two adjacent children are the 64 bytes of the node's first block.
  const uint8_t* ptrs[kBatch];
  for (size_t b = 0; b < m; b += kBatch) {
    const size_t n = std::min(kBatch, m - b);
    for (size_t j = 0; j < n; ++j) ptrs[j] = children[2 * (b + j)].data();
    hash_many_with_suffix(ptrs, n, 64, {&kMerkleNodeTag, 1}, parents[b].data());
  }
}

void hash_leaf_rows(std::span<const RowSource> sources, uint8_t tag, uint64_t first_row, std::span<Digest> out,
                    std::vector<uint8_t>& scratch) {
  const uint64_t count = out.size();
  if (count == 0) return;
  uint64_t frame = 1;
  for (const RowSource& s : sources) {
    if (s.width != 0 && (first_row + count > s.len / s.width || s.data == nullptr))
      internal_fault("hash_leaf_rows: a source is shorter than the rows asked for");
    frame += s.width;
  }
  if (sources.size() == 1 && sources[0].width != 0) {
    // One source: its rows are hashed where they lie.
    const RowSource& s = sources[0];
    const uint8_t* ptrs[kBatch];
    for (uint64_t b = 0; b < count; b += kBatch) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, count - b));
      for (size_t j = 0; j < n; ++j) ptrs[j] = s.data + (first_row + b + j) * s.width;
      hash_many_with_suffix(ptrs, n, s.width, {&tag, 1}, out[b].data());
    }
    return;
  }
  // Several sources: the rows are framed side by side, each frame zero-padded
  // to whole blocks so that the lane kernels read it where it lies.
  const size_t stride = frame <= kBlake3ChunkLen ? (frame + 63) / 64 * 64 : frame;
  const size_t batch = static_cast<size_t>(std::min<uint64_t>(kBatch, count));
  if (scratch.size() < batch * stride) scratch.resize(batch * stride);
  for (uint64_t b = 0; b < count; b += kBatch) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, count - b));
    // A frame's padding lies in its last block: zeroed whole, then the rows
    // and the tag written over its start.
    if (stride != frame)
      for (size_t j = 0; j < n; ++j) std::memset(scratch.data() + (j + 1) * stride - 64, 0, 64);
    size_t at = 0;
    for (const RowSource& s : sources) {
      if (s.width == 0) continue;
      copy_rows(scratch.data() + at, stride, s.data + (first_row + b) * s.width, s.width, n);
      at += s.width;
    }
    for (size_t j = 0; j < n; ++j) scratch[j * stride + at] = tag;
    if (frame <= kBlake3ChunkLen)
      hash_many_padded(scratch.data(), n, frame, stride, out[b].data());
    else
      hash_many_single_chunk(scratch.data(), n, frame, out[b].data());
  }
}

void hash_element_leaves(std::span<Digest> out, uint64_t start, std::span<const std::span<const B256>> rows) {
  const uint64_t count = out.size();
  for (const auto& r : rows)
    if (r.size() < start + count) internal_fault("hash_element_leaves: a row is shorter than the leaves");
  const size_t m = rows.size();
  const size_t frame = 32 * m + 1;
  if (frame <= kBlake3ChunkLen) {
    // Short columns: 64 leaves framed side by side and hashed in lanes.
    par::for_each_chunk(count, kBatch, [&](size_t lo, size_t hi) {
      alignas(64) uint8_t frames[kBatch * kBlake3ChunkLen];
      alignas(32) B256 column[kBatch];
      for (size_t r = 0; r < m; ++r) {
        poly_to_tower_batch(rows[r].data() + start + lo, column, hi - lo);
        for (size_t j = 0; j < hi - lo; ++j) std::memcpy(frames + j * frame + 32 * r, &column[j], 32);
      }
      for (size_t j = 0; j < hi - lo; ++j) frames[j * frame + 32 * m] = kRowLeafTag;
      hash_many_single_chunk(frames, hi - lo, frame, out[lo].data());
    });
    return;
  }
  // Tall columns: one hasher per leaf, the tower forms staged 16 KiB at a time.
  par::for_each_index(count, [&](size_t j) {
    constexpr size_t kStage = 16384 / 32;
    alignas(32) B256 stage[kStage];
    Blake3Hasher h;
    size_t used = 0;
    for (size_t r = 0; r < m; ++r) {
      stage[used++] = poly_to_tower(rows[r][start + j]);
      if (used == kStage) {
        h.update(stage, sizeof stage);
        used = 0;
      }
    }
    h.update(stage, used * 32);
    h.update(&kRowLeafTag, 1);
    out[j] = h.finalize();
  });
}

}  // namespace morvat
