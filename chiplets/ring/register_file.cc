/*
 * Builds shared circuit constraints over a binary field, where a sum of two cells is zero exactly
 * when they are equal; register_reads returns an expression for the caller to use, while the push
 * functions add roots themselves.
 */
#include "chiplets/ring/register_file.h"

namespace morvat {

std::vector<uint64_t> column_indices(ColRange columns) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < columns.len; ++i) out.push_back(columns.start + i);
  return out;
}

Expr register_reads(AstCell& ast, std::span<const uint64_t> reg_read, std::span<const uint64_t> regs) {
  Expr s = ast.zero();
  for (size_t o = 0; o < regs.size(); ++o) {
    const Expr read = ast.mul(ast.cell(reg_read[o]), ast.cell(regs[o]));
    s = ast.add(s, read);
  }
  return s;
}

void push_register_step(AstCell& ast, uint64_t reg, uint64_t out, uint64_t write, uint64_t sel_step,
                        const char* name) {
  // With write = 1 the two reg terms cancel, leaving reg' + out; with write = 0 only reg' + reg
  // remains.
  const Expr step = ast.add(ast.cell(reg, true), ast.cell(reg));
  const Expr written = ast.add(ast.cell(out), ast.cell(reg));
  const Expr loaded = ast.mul(ast.cell(write), written);
  const Expr body = ast.add(step, loaded);
  ast.push_root(ast.mul(ast.cell(sel_step), body), name);
}

void push_held(AstCell& ast, uint64_t column, uint64_t sel_hold, const char* name) {
  const Expr change = ast.add(ast.cell(column, true), ast.cell(column));
  ast.push_root(ast.mul(ast.cell(sel_hold), change), name);
}

void push_unused_bits(AstCell& ast, uint64_t total_bits, uint64_t expanded_columns) {
  // For example, total_bits = 70 with 3 columns gives v = 70 to 95, 26 roots.
  for (uint64_t v = total_bits; v < 32 * expanded_columns; ++v) ast.push_root(ast.cell(v));
}

}  // namespace morvat
