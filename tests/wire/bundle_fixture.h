#pragma once

// Bundle bytes for the wire tests: the JSON fixtures that flatc turned into
// binaries at build time, and small bundles built in code for the cases a
// fixture cannot show (shared offsets, deep nesting, patched bytes).

#include <flatbuffers/flatbuffers.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "wire/bundle_generated.h"

namespace morvat::wire::testing {

inline std::vector<uint8_t> read_fixture(const std::string& name) {
  const std::string path = std::string(MORVAT_WIRE_FIXTURE_DIR) + "/" + name + ".bin";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bundles from JSON texts, through flatc -b against our schema: one flatc run
// for the whole list.
inline std::vector<std::vector<uint8_t>> flatc_bundles(const std::vector<std::string>& jsons) {
  char dir_template[] = "/tmp/morvat_bundle_json_XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string dir = dir_template;
  std::string cmd = std::string(MORVAT_FLATC) + " -b -o " + dir + " " + MORVAT_SOURCE_DIR + "/wire/bundle.fbs";
  for (size_t i = 0; i < jsons.size(); ++i) {
    const std::string path = dir + "/b" + std::to_string(i) + ".json";
    std::ofstream(path) << jsons[i];
    cmd += " " + path;
  }
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("flatc failed: " + cmd);
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < jsons.size(); ++i) out.push_back(read_file(dir + "/b" + std::to_string(i) + ".bin"));
  (void)std::system(("rm -rf " + dir).c_str());
  return out;
}

// A WireField as JSON: the given leading bytes, then zeros.
inline std::string field_json(std::vector<int> bytes) {
  bytes.resize(32, 0);
  std::string s = "{\"bytes\":[";
  for (size_t i = 0; i < 32; ++i) {
    if (i != 0) s += ',';
    s += std::to_string(bytes[i]);
  }
  return s + "]}";
}

// The root fields of a small valid bundle as JSON texts by name; a case
// replaces or (with an empty text) removes fields, then joins them.
using JsonFields = std::map<std::string, std::string>;

inline JsonFields base_bundle_fields() {
  return {
      {"version", "9"},
      {"name", "\"case\""},
      {"num_rows", "4"},
      {"constraint_ast", R"({"nodes": [{"tag": 0}], "roots": [0]})"},
      {"main_trace", R"({"num_rows": 4, "columns": []})"},
      {"config", R"({"log_inv_rate": 1})"},
  };
}

inline std::string bundle_json(const std::vector<std::pair<std::string, std::string>>& changes) {
  JsonFields fields = base_bundle_fields();
  for (const auto& [key, value] : changes) {
    if (value.empty())
      fields.erase(key);
    else
      fields[key] = value;
  }
  std::string s = "{";
  for (const auto& [key, value] : fields) s += (s.size() > 1 ? ", \"" : "\"") + key + "\": " + value;
  return s + "}";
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
