#include "wire/bundle_verifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/wire/bundle_fixture.h"
#include "wire/flatbuffer_verifier.h"

namespace morvat::wire {
namespace {

using testing::build_bundle;
using testing::position;
using testing::read_fixture;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB2 = uint64_t{1} << 31;

bool accepted(const std::vector<uint8_t>& buf) { return verify_bundle(buf).ok(); }

bool stock_accepts(const std::vector<uint8_t>& buf) {
  flatbuffers::Verifier v(buf.data(), buf.size());
  return fb::VerifyBundleBuffer(v);
}

void expect_invalid(const std::vector<uint8_t>& buf) {
  Result<const fb::Bundle*> r = verify_bundle(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ProverError::protocol("wire", "invalid FlatBuffer"));
  EXPECT_EQ(r.error().message(), "Protocol error (wire): invalid FlatBuffer");
}

TEST(VerifierOptions, ApparentSizeIsSixteenTimesTheLengthWithinOneMiBAndTwoGiB) {
  struct Case {
    uint64_t n;
    uint64_t apparent;
  };
  const Case cases[] = {
      {0, kMiB},
      {1, kMiB},
      {65536, kMiB},
      {65537, 16 * 65537},
      {uint64_t{1} << 27, kGiB2},
      {(uint64_t{1} << 27) - 1, kGiB2 - 16},
      {268'435'456, kGiB2},
      // 16 n would wrap: it saturates instead.
      {uint64_t{1} << 60, kGiB2},
      {~uint64_t{0}, kGiB2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const VerifierOptions o = verifier_options(c.n);
    EXPECT_EQ(o.max_apparent_size, c.apparent);
    EXPECT_EQ(o.max_depth, 64u);
    EXPECT_EQ(o.max_tables, 1'000'000u);
    EXPECT_FALSE(o.ignore_missing_null_terminator);
  }
}

TEST(VerifyBundle, FixturesPassAndBorrowTheBuffer) {
  for (const char* name : {"minimal", "full"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> buf = read_fixture(name);
    Result<const fb::Bundle*> r = verify_bundle(buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(static_cast<const void*>(*r), static_cast<const void*>(flatbuffers::GetRoot<fb::Bundle>(buf.data())));
    EXPECT_EQ((*r)->version(), 9u);
    EXPECT_TRUE(stock_accepts(buf));
  }
}

TEST(VerifyBundle, BuffersShorterThanFourBytesFail) {
  expect_invalid({});
  for (size_t n = 1; n < 4; ++n) {
    SCOPED_TRACE(n);
    expect_invalid(std::vector<uint8_t>(n, 0));
  }
  EXPECT_FALSE(verify_bundle(std::span<const uint8_t>()).ok());
}

// Every truncation and single-byte corruption of a full bundle: whatever we
// accept, the stock verifier accepts too (the generated accessors rely on
// its checks), and nothing crashes.
TEST(VerifyBundle, NeverLooserThanTheStockVerifier) {
  const std::vector<uint8_t> base = read_fixture("full");
  size_t ours = 0;
  for (size_t n = 0; n < base.size(); ++n) {
    std::vector<uint8_t> cut(base.begin(), base.begin() + static_cast<ptrdiff_t>(n));
    if (accepted(cut)) {
      ++ours;
      EXPECT_TRUE(stock_accepts(cut)) << "prefix " << n;
    }
  }
  for (size_t i = 0; i < base.size(); ++i) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      std::vector<uint8_t> bad = base;
      bad[i] ^= flip;
      if (accepted(bad)) {
        ++ours;
        EXPECT_TRUE(stock_accepts(bad)) << "byte " << i << " ^ " << int{flip};
      }
    }
  }
  // Most flips land in payload bytes and stay valid; the property is what counts.
  EXPECT_GT(ours, 0u);
}

struct StringSite {
  const char* what;
  const flatbuffers::String* (*find)(const fb::Bundle&);
};

const StringSite kStringSites[] = {
    {"name", [](const fb::Bundle& b) { return b.name(); }},
    {"AST label", [](const fb::Bundle& b) { return b.constraint_ast()->labels()->Get(0); }},
    {"bus id", [](const fb::Bundle& b) { return b.permutation_checks()->Get(0)->bus_id(); }},
    {"challenge label",
     [](const fb::Bundle& b) { return b.permutation_checks()->Get(0)->spec()->sources()->Get(0)->challenge_label(); }},
    {"chiplet AST label",
     [](const fb::Bundle& b) { return b.chiplet_defs()->Get(0)->constraint_ast()->labels()->Get(0); }},
    {"nested chiplet name", [](const fb::Bundle& b) { return b.chiplet_defs()->Get(0)->inline_chiplets()->Get(0)->name(); }},
};

TEST(VerifyBundle, EveryStringNeedsItsTerminator) {
  const std::vector<uint8_t> base = read_fixture("full");
  for (const StringSite& site : kStringSites) {
    SCOPED_TRACE(site.what);
    std::vector<uint8_t> bad = base;
    const flatbuffers::String* s = site.find(*flatbuffers::GetRoot<fb::Bundle>(bad.data()));
    ASSERT_NE(s, nullptr);
    const size_t end = position(bad, s) + 4 + s->size();
    ASSERT_EQ(bad[end], 0);
    bad[end] = 'x';
    expect_invalid(bad);
  }
}

TEST(VerifyBundle, EveryStringMustBeUtf8) {
  const std::vector<uint8_t> base = read_fixture("full");
  for (const StringSite& site : kStringSites) {
    SCOPED_TRACE(site.what);
    std::vector<uint8_t> bad = base;
    const flatbuffers::String* s = site.find(*flatbuffers::GetRoot<fb::Bundle>(bad.data()));
    ASSERT_GT(s->size(), 0u);
    bad[position(bad, s) + 4] = 0xFF;
    expect_invalid(bad);
    // A valid two-byte sequence in the same place passes.
    if (s->size() >= 2) {
      std::vector<uint8_t> good = base;
      good[position(good, s) + 4] = 0xC3;
      good[position(good, s) + 5] = 0xA9;
      EXPECT_TRUE(accepted(good));
    }
  }
}

TEST(Utf8, WellFormedSequencesOnly) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool valid;
  };
  const Case cases[] = {
      {{}, true},
      {{'a', 'b', 0, 'c'}, true},  // an interior NUL is valid UTF-8
      {{0x7F}, true},
      {{0x80}, false},                    // lone continuation
      {{0xC0, 0xAF}, false},              // overlong '/'
      {{0xC1, 0xBF}, false},              // overlong
      {{0xC2, 0x80}, true},               // U+0080
      {{0xC3, 0xA9}, true},               // e acute
      {{0xC3}, false},                    // truncated
      {{0xC3, 0x41}, false},              // bad continuation
      {{0xE0, 0x80, 0x80}, false},        // overlong three-byte
      {{0xE0, 0xA0, 0x80}, true},         // U+0800
      {{0xED, 0x9F, 0xBF}, true},         // U+D7FF
      {{0xED, 0xA0, 0x80}, false},        // surrogate U+D800
      {{0xEF, 0xBF, 0xBF}, true},         // U+FFFF
      {{0xF0, 0x8F, 0xBF, 0xBF}, false},  // overlong four-byte
      {{0xF0, 0x9D, 0x84, 0x9E}, true},   // U+1D11E
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},   // U+10FFFF
      {{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
      {{0xF5, 0x80, 0x80, 0x80}, false},
      {{0xFF}, false},
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0x80}, false},  // after an ASCII word
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 0xC3, 0xA9, 'j'}, true},
  };
  for (const Case& c : cases) {
    std::string hex;
    for (uint8_t b : c.bytes) hex += std::to_string(b) + " ";
    SCOPED_TRACE(hex);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

struct U64Site {
  const char* what;
  const flatbuffers::Table* (*table)(const fb::Bundle&);
  uint16_t slot;
};

TEST(VerifyBundle, EightByteFieldsMustBeEightByteAligned) {
  const U64Site sites[] = {
      {"num_rows", [](const fb::Bundle& b) { return reinterpret_cast<const flatbuffers::Table*>(&b); },
       fb::Bundle::VT_NUM_ROWS},
      {"row_idx",
       [](const fb::Bundle& b) {
         return reinterpret_cast<const flatbuffers::Table*>(b.boundary_constraints()->Get(1));
       },
       fb::WireBoundaryConstraint::VT_ROW_IDX},
      {"stride", [](const fb::Bundle& b) { return reinterpret_cast<const flatbuffers::Table*>(b.fixed_columns()->Get(6)); },
       fb::WireFixedColumn::VT_STRIDE},
      {"count", [](const fb::Bundle& b) { return reinterpret_cast<const flatbuffers::Table*>(b.fixed_columns()->Get(6)); },
       fb::WireFixedColumn::VT_COUNT},
      {"origin", [](const fb::Bundle& b) { return reinterpret_cast<const flatbuffers::Table*>(b.fixed_columns()->Get(6)); },
       fb::WireFixedColumn::VT_ORIGIN},
      {"segment stride",
       [](const fb::Bundle& b) {
         return reinterpret_cast<const flatbuffers::Table*>(b.fixed_columns()->Get(7)->segments()->Get(1));
       },
       fb::WireSegment::VT_STRIDE},
      {"trace num_rows",
       [](const fb::Bundle& b) { return reinterpret_cast<const flatbuffers::Table*>(b.main_trace()); },
       fb::WireTrace::VT_NUM_ROWS},
  };
  const std::vector<uint8_t> base = read_fixture("full");
  for (const U64Site& site : sites) {
    SCOPED_TRACE(site.what);
    std::vector<uint8_t> bad = base;
    const size_t table = position(bad, site.table(*flatbuffers::GetRoot<fb::Bundle>(bad.data())));
    const size_t entry = testing::vtable_entry(bad, table, site.slot);
    const uint16_t fo = testing::read_u16(bad, entry);
    ASSERT_NE(fo, 0);
    ASSERT_EQ((table + fo) % 8, 0u);
    testing::write_u16(bad, entry, static_cast<uint16_t>(fo + 4));
    expect_invalid(bad);
  }
}

// The elements of a u64 vector must be 8-byte aligned, not only its length
// word; the stock verifier checks only the latter.
TEST(VerifyBundle, SparseRowsElementsMustBeEightByteAligned) {
  std::vector<uint8_t> bad = read_fixture("full");
  const fb::WireFixedColumn* sparse = flatbuffers::GetRoot<fb::Bundle>(bad.data())->fixed_columns()->Get(4);
  ASSERT_EQ(sparse->kind(), 4);
  ASSERT_EQ(sparse->sparse_rows()->Get(0), 1u);
  const size_t table = position(bad, sparse);
  const size_t field = table + testing::read_u16(bad, testing::vtable_entry(bad, table, fb::WireFixedColumn::VT_SPARSE_ROWS));
  // Moving the target 4 bytes on reads the low word of row 0 (1) as the
  // length and puts the single element at 4 mod 8.
  testing::write_u32(bad, field, testing::read_u32(bad, field) + 4);
  expect_invalid(bad);
}

// An empty u64 vector has no element to align: the stock builder writes it
// with its length 4-byte aligned only, and a Sparse fixed column without rows
// (which built-in chiplet definitions have) must still pass.
TEST(VerifyBundle, EmptySparseRowsNeedNoElementAlignment) {
  for (uint32_t pad = 0; pad < 4; ++pad) {
    flatbuffers::FlatBufferBuilder b;
    std::vector<flatbuffers::Offset<fb::WireFixedColumn>> columns;
    // A u32 vector of `pad` elements first moves the empty vector's position
    // by 4 (pad + 1) bytes: half of the cases land at 4 mod 8.
    b.CreateVector(std::vector<uint32_t>(pad, 7));
    auto rows = b.CreateVector(std::vector<uint64_t>{});
    auto values = b.CreateVectorOfStructs(std::vector<fb::WireField>{});
    columns.push_back(fb::CreateWireFixedColumn(b, 0, 4, 0, 0, 0, rows, values));
    auto fixed = b.CreateVector(columns);
    const std::vector<uint8_t> bytes = build_bundle(b, [&](fb::BundleBuilder& bb) { bb.add_fixed_columns(fixed); });
    EXPECT_TRUE(stock_accepts(bytes)) << pad;
    EXPECT_TRUE(accepted(bytes)) << pad;
  }
}

// Chiplet definitions nested `levels` deep under the root: the root's depth
// plus one per definition.
std::vector<uint8_t> nested_chiplets(int levels) {
  flatbuffers::FlatBufferBuilder b;
  auto def = fb::CreateWireChipletDef(b, b.CreateString("leaf"));
  for (int i = 1; i < levels; ++i) {
    auto inner = b.CreateVector(std::vector<flatbuffers::Offset<fb::WireChipletDef>>{def});
    def = fb::CreateWireChipletDef(b, b.CreateString("level"), 0, 0, 0, 0, 0, 0, 0, 0, inner);
  }
  auto defs = b.CreateVector(std::vector<flatbuffers::Offset<fb::WireChipletDef>>{def});
  return build_bundle(b, [&](fb::BundleBuilder& bb) { bb.add_chiplet_defs(defs); });
}

TEST(VerifyBundle, TableNestingStopsAtSixtyFour) {
  EXPECT_TRUE(accepted(nested_chiplets(63)));  // depth 64
  expect_invalid(nested_chiplets(64));         // depth 65
  expect_invalid(nested_chiplets(69));         // 70 deep
}

// The root, its four required sub-tables (AST, its node, trace, config), and
// `kernels` references to one shared kernel table.
std::vector<uint8_t> shared_kernels(size_t kernels) {
  flatbuffers::FlatBufferBuilder b;
  auto kernel = fb::CreateWireInlineChipletKernel(b, 1, 2, 3);
  std::vector<flatbuffers::Offset<fb::WireInlineChipletKernel>> refs(kernels, kernel);
  auto vec = b.CreateVector(refs);
  return build_bundle(b, [&](fb::BundleBuilder& bb) { bb.add_inline_chiplet_kernels(vec); });
}

TEST(VerifyBundle, AtMostAMillionTables) {
  constexpr size_t kOthers = 5;
  EXPECT_TRUE(accepted(shared_kernels(1'000'000 - kOthers)));
  expect_invalid(shared_kernels(1'000'000 - kOthers + 1));
}

// A trace whose `refs` columns all point at one column table holding `bytes`
// bytes of data: each visit counts the data again.
std::vector<uint8_t> shared_column_data(size_t refs, size_t bytes) {
  flatbuffers::FlatBufferBuilder b;
  auto data = b.CreateVector(std::vector<uint8_t>(bytes, 1));
  auto column = fb::CreateWireColumn(b, 1, data);
  auto columns = b.CreateVector(std::vector<flatbuffers::Offset<fb::WireColumn>>(refs, column));
  auto trace = fb::CreateWireTrace(b, columns, bytes);
  auto traces = b.CreateVector(std::vector<flatbuffers::Offset<fb::WireTrace>>{trace});
  return build_bundle(b, [&](fb::BundleBuilder& bb) { bb.add_chiplet_traces(traces); });
}

TEST(VerifyBundle, ApparentSizeCountsSharedOffsetsEveryTime) {
  constexpr size_t kData = 1 << 17;  // limit: 16 x about 128 KiB = about 2 MiB
  const std::vector<uint8_t> ok = shared_column_data(15, kData);
  EXPECT_TRUE(accepted(ok));
  const std::vector<uint8_t> big = shared_column_data(17, kData);
  EXPECT_LT(big.size(), kData + 1024);
  expect_invalid(big);
  // The same bundle is fine for the stock verifier: the limit is ours.
  EXPECT_TRUE(stock_accepts(big));
}

}  // namespace
}  // namespace morvat::wire
