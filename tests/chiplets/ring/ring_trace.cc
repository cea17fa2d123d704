/*
 * Runs a Python script that writes a ring trace as text to a temporary file, then parses it: a
 * line with the row and column counts, then a line per column with its type and hex values. The
 * view turns these columns into cells, builds the definition's virtual sources over them, and
 * feeds pairs of adjacent rows to the evaluator.
 */
#include "tests/chiplets/ring/ring_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "field/tower_basis.h"
#include "program/table_column_sources.h"

namespace morvat::test {

RingTrace python_ring_trace(const std::string& args, uint64_t seed) {
  char path[] = "/tmp/morvat_ring_witness_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  // Only the reserved name is needed, since the script gets the path.
  close(fd);
  const std::string cmd = "python3 " + std::string(MORVAT_TEST_DATA_DIR) + "/ring/ring_witness.py " + path + " " +
                          std::to_string(seed) + " " + args;
  if (std::system(cmd.c_str()) != 0) {
    std::remove(path);
    throw std::runtime_error("ring_witness.py failed: " + cmd);
  }
  std::ifstream in(path);
  RingTrace t;
  uint64_t columns = 0;
  in >> t.rows >> columns;
  std::string line;
  // Drops the rest of the counts line; otherwise the first column would parse as empty and the
  // others shift by one.
  std::getline(in, line);
  for (uint64_t c = 0; c < columns; ++c) {
    std::getline(in, line);
    std::istringstream ls(line);
    std::string type;
    ls >> type;
    t.types.push_back(type == "Bit" ? ColumnType::Bit : type == "B16" ? ColumnType::B16 : ColumnType::B32);
    std::vector<uint64_t> v(t.rows);
    for (uint64_t r = 0; r < t.rows; ++r) ls >> std::hex >> v[r];
    t.values.push_back(std::move(v));
  }
  // Removed before the stream check, so a throw leaves no file behind.
  std::remove(path);
  if (!in) throw std::runtime_error("ring witness: short file");
  return t;
}

RingTraceView::RingTraceView(const ChipletDef& def, const RingTrace& t)
    : rows_(t.rows), cells_(ring_cells(t)), evaluator_(std::move(AstEvaluator::create(def.constraint_ast)).value()) {
  const std::vector<PolyVariant> poly = table_column_sources(def, cells_.columns).value();
  for (const PolyVariant& p : poly) sources_.push_back(ColumnSource::from_poly_variant(p));
}

std::vector<B256> RingTraceView::roots_at(uint64_t row) const {
  std::vector<B256> cur(sources_.size()), next(sources_.size());
  for (size_t c = 0; c < sources_.size(); ++c) {
    cur[c] = sources_[c].value_at(row);
    // A one-row trace is its own next row: (0 + 1) % 1 = 0.
    next[c] = sources_[c].value_at((row + 1) % rows_);
  }
  return evaluator_.evaluate_roots({cur, next});
}

B256 RingTraceView::tower_cell(uint64_t column, uint64_t row) const {
  return poly_to_tower(sources_.at(column).value_at(row));
}

}  // namespace morvat::test
