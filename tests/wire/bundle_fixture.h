#pragma once

// Bundle bytes for the wire tests: the JSON fixtures that flatc turned into
// binaries at build time, and small bundles built in code for the cases a
// fixture cannot show (shared offsets, deep nesting, patched bytes).

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "wire/bundle_generated.h"

namespace morvat::wire::testing {

inline std::vector<uint8_t> read_fixture(const std::string& name) {
  const std::string path = std::string(MORVAT_WIRE_FIXTURE_DIR) + "/" + name + ".bin";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> finished(flatbuffers::FlatBufferBuilder& b) {
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The smallest bundle that decodes: one Cell root, an empty main trace of
// `rows` rows and code rate 1/2. Extra root fields are set by `extra` on the
// bundle builder after the required ones; their children must be built first
// with the same builder.
template <class Extra>
std::vector<uint8_t> build_bundle(flatbuffers::FlatBufferBuilder& b, Extra&& extra, uint64_t rows = 4) {
  auto name = b.CreateString("built");
  auto node = fb::CreateWireAstNode(b);
  auto nodes = b.CreateVector(std::vector<flatbuffers::Offset<fb::WireAstNode>>{node});
  auto roots = b.CreateVector(std::vector<uint32_t>{0});
  auto ast = fb::CreateWireConstraintAst(b, nodes, roots);
  auto columns = b.CreateVector(std::vector<flatbuffers::Offset<fb::WireColumn>>{});
  auto trace = fb::CreateWireTrace(b, columns, rows);
  auto config = fb::CreateWireConfig(b, 0, 0, 0, false, 1);
  fb::BundleBuilder bb(b);
  bb.add_version(9);
  bb.add_name(name);
  bb.add_constraint_ast(ast);
  bb.add_num_rows(rows);
  bb.add_main_trace(trace);
  bb.add_config(config);
  extra(bb);
  b.Finish(bb.Finish());
  return finished(b);
}

inline std::vector<uint8_t> build_bundle(flatbuffers::FlatBufferBuilder& b) {
  return build_bundle(b, [](fb::BundleBuilder&) {});
}

// Byte position of p inside buf.
inline size_t position(const std::vector<uint8_t>& buf, const void* p) {
  return static_cast<size_t>(static_cast<const uint8_t*>(p) - buf.data());
}

inline uint32_t read_u32(const std::vector<uint8_t>& buf, size_t pos) {
  uint32_t v;
  std::memcpy(&v, buf.data() + pos, 4);
  return v;
}
inline void write_u32(std::vector<uint8_t>& buf, size_t pos, uint32_t v) { std::memcpy(buf.data() + pos, &v, 4); }
inline uint16_t read_u16(const std::vector<uint8_t>& buf, size_t pos) {
  uint16_t v;
  std::memcpy(&v, buf.data() + pos, 2);
  return v;
}
inline void write_u16(std::vector<uint8_t>& buf, size_t pos, uint16_t v) { std::memcpy(buf.data() + pos, &v, 2); }

// Position of the vtable entry for `slot` of the table at table_pos.
inline size_t vtable_entry(const std::vector<uint8_t>& buf, size_t table_pos, uint16_t slot) {
  int32_t soffset;
  std::memcpy(&soffset, buf.data() + table_pos, 4);
  return static_cast<size_t>(static_cast<int64_t>(table_pos) - soffset) + slot;
}

}  // namespace morvat::wire::testing
