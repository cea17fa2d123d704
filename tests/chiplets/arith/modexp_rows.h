#pragma once

// Rows of a Modexp trace from the independent script beside this file
// (modexp_reference.py, Python integers), as cell values by virtual column
// in polynomial form: bits as 0/1, limbs and words with their bits as tower
// coordinates, exponent forms as g^v through the chiplet's powers.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "chiplets/arith/modexp_chiplet.h"
#include "field/tower_basis.h"

namespace morvat::test {

using u128 = unsigned __int128;

struct ModexpRows {
  std::string result_hex;                     // base^65537 mod modulus
  std::map<uint64_t, std::vector<B256>> rows;  // row -> cell values
};

inline std::string hex_of_limbs(const std::vector<uint32_t>& limbs) {
  std::string s;
  char buf[16];
  for (size_t j = limbs.size(); j-- > 0;) {
    std::snprintf(buf, sizeof buf, "%08x", limbs[j]);
    s += buf;
  }
  return s;
}

// g^v from the powers g^(2^i).
inline B256 exp_form(const ModexpChiplet& c, u128 v) {
  B128 acc = B128::one();
  for (unsigned i = 0; i < 128; ++i)
    if ((v >> i) & 1) acc = acc * c.powers[i];
  return B256::from_b128(acc);
}

inline u128 parse_hex(const std::string& s) {
  u128 v = 0;
  for (char ch : s) v = (v << 4) | static_cast<u128>(ch <= '9' ? ch - '0' : ch - 'a' + 10);
  return v;
}

inline ModexpRows modexp_rows(const ModexpChiplet& c, const std::string& base_hex, const std::string& modulus_hex,
                              const std::vector<uint64_t>& rows, const std::string& options = "") {
  std::string cmd = std::string("python3 ") + MORVAT_TEST_DATA_DIR + "/arith/modexp_reference.py " + base_hex + " " +
                    modulus_hex + " " + options;
  for (uint64_t r : rows) {
    cmd += ' ';
    cmd += std::to_string(r);
  }
  ModexpRows out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  std::string text;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << "the reference script failed";
  const std::vector<ColumnType>& types = c.chiplet_circuit.definition.virtual_column_layout;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string tag;
    words >> tag;
    if (tag == "result") {
      words >> out.result_hex;
      continue;
    }
    uint64_t r = 0;
    words >> r;
    std::vector<B256> cells;
    cells.reserve(types.size());
    std::string w;
    for (size_t col = 0; col < types.size() && (words >> w); ++col) {
      const u128 v = parse_hex(w);
      switch (types[col]) {
        case ColumnType::Bit:
          cells.push_back(v ? B256::one() : B256::zero());
          break;
        case ColumnType::B128:
          cells.push_back(exp_form(c, v));
          break;
        default:
          cells.push_back(B256::from_b128(tower_to_poly(B128{static_cast<uint64_t>(v), 0})));
      }
    }
    EXPECT_EQ(cells.size(), types.size()) << "row " << r;
    out.rows[r] = std::move(cells);
  }
  return out;
}

// A random 2048-bit modulus with its top bit set (below 2^2047 when `half`)
// and a random base below it.
inline std::pair<std::string, std::string> random_operands(std::mt19937_64& rng, bool half = false) {
  std::vector<uint32_t> n(64), b(64);
  for (size_t j = 0; j < 64; ++j) {
    n[j] = static_cast<uint32_t>(rng());
    b[j] = static_cast<uint32_t>(rng());
  }
  n[63] |= 0x80000000u;
  if (half) n[63] = (n[63] & 0x7fffffffu) | 0x40000000u;
  b[63] = static_cast<uint32_t>(rng() % n[63]);
  return {hex_of_limbs(b), hex_of_limbs(n)};
}

}  // namespace morvat::test
