// Sha256Kernel::eval_rows: the chiplet's roots at one point, both lanes.

#include "chiplets/hash/sha256_kernel.h"
#include "platform/internal_fault.h"

namespace morvat {

namespace {

// One value per lane; sums and products lane by lane.
struct V {
  B256 a, b;
};
inline V operator+(const V& x, const V& y) { return {x.a + y.a, x.b + y.b}; }
inline V operator*(const V& x, const V& y) { return {x.a * y.a, x.b * y.b}; }
inline V& operator+=(V& x, const V& y) {
  x.a += y.a;
  x.b += y.b;
  return x;
}

using Word = V[32];

// The majority as the circuit writes it: (x + z)(y + z) + z.
inline V maj(const V& x, const V& y, const V& z) { return (x + z) * (y + z) + z; }

class RootSum {
 public:
  RootSum(std::span<const B256Pair> alphas, const B256Pair& start) : alphas_(alphas), acc_{start.first, start.second} {}
  void add(const V& root) {
    check_index(next_, alphas_.size());
    const B256Pair& c = alphas_[next_++];
    acc_.a += c.first * root.a;
    acc_.b += c.second * root.b;
  }
  B256Pair result() const { return {acc_.a, acc_.b}; }

 private:
  std::span<const B256Pair> alphas_;
  V acc_;
  size_t next_ = 0;
};

}  // namespace

B256Pair Sha256Kernel::eval_rows(std::span<const B256Pair> values) const {
  auto cell = [&](uint32_t pos) -> V {
    check_index(pos, values.size());
    return {values[pos].first, values[pos].second};
  };
  auto gather = [&](const std::array<uint32_t, 32>& slots, Word& out) {
    for (unsigned i = 0; i < 32; ++i) out[i] = cell(slots[i]);
  };
  RootSum sum(alpha_pairs, start_value);
  for (const Sha256RoundWiring& rw : blocks) {
    Word a, b, c, d, e, f, g, h, w2, w7, w15, w16, k, ch, mj, an, en, w, wn;
    gather(rw.words[0], a);
    gather(rw.words[1], b);
    gather(rw.words[2], c);
    gather(rw.words[3], d);
    gather(rw.words[4], e);
    gather(rw.words[5], f);
    gather(rw.words[6], g);
    gather(rw.words[7], h);
    gather(rw.words[8], w2);
    gather(rw.words[9], w7);
    gather(rw.words[10], w15);
    gather(rw.words[11], w16);
    gather(rw.words[22], k);
    gather(rw.words[23], ch);
    gather(rw.words[24], mj);
    gather(rw.words[25], an);
    gather(rw.words[26], en);
    gather(rw.words[27], w);
    gather(rw.words[28], wn);
    auto carry = [&](unsigned j, int i) -> V { return i < 0 ? V{} : cell(rw.words[12 + j][static_cast<unsigned>(i)]); };

    Word sig1, sig0, ssig1, ssig0, s1, s2, s3, t1, t2, u1, u2;
    for (unsigned i = 0; i < 32; ++i) {
      sig1[i] = e[(i + 6) % 32] + e[(i + 11) % 32] + e[(i + 25) % 32];
      sig0[i] = a[(i + 2) % 32] + a[(i + 13) % 32] + a[(i + 22) % 32];
      ssig1[i] = w2[(i + 17) % 32] + w2[(i + 19) % 32];
      if (i + 10 < 32) ssig1[i] += w2[i + 10];
      ssig0[i] = w15[(i + 7) % 32] + w15[(i + 18) % 32];
      if (i + 3 < 32) ssig0[i] += w15[i + 3];
    }
    for (int i = 0; i < 32; ++i) {
      s1[i] = sig1[i] + h[i] + carry(0, i - 1);
      s2[i] = s1[i] + ch[i] + carry(1, i - 1);
      s3[i] = s2[i] + k[i] + carry(2, i - 1);
      t1[i] = s3[i] + w[i] + carry(3, i - 1);
      t2[i] = sig0[i] + mj[i] + carry(4, i - 1);
      u1[i] = ssig1[i] + w7[i] + carry(7, i - 1);
      u2[i] = u1[i] + ssig0[i] + carry(8, i - 1);
    }
    for (int i = 0; i < 32; ++i) sum.add(ch[i] + e[i] * (f[i] + g[i]) + g[i]);
    for (int i = 0; i < 32; ++i) sum.add(mj[i] + maj(a[i], c[i], b[i]));
    for (int i = 0; i < 32; ++i) sum.add(carry(0, i) + maj(sig1[i], h[i], carry(0, i - 1)));
    for (int i = 0; i < 32; ++i) sum.add(carry(1, i) + maj(s1[i], ch[i], carry(1, i - 1)));
    for (int i = 0; i < 32; ++i) sum.add(carry(2, i) + maj(s2[i], k[i], carry(2, i - 1)));
    for (int i = 0; i < 32; ++i) sum.add(carry(3, i) + maj(s3[i], w[i], carry(3, i - 1)));
    for (int i = 0; i < 32; ++i) sum.add(carry(4, i) + maj(sig0[i], mj[i], carry(4, i - 1)));
    for (int i = 0; i < 32; ++i) sum.add(carry(5, i) + maj(d[i], t1[i], carry(5, i - 1)));
    for (int i = 0; i < 32; ++i) sum.add(carry(6, i) + maj(t1[i], t2[i], carry(6, i - 1)));
    for (int i = 0; i < 32; ++i) sum.add(en[i] + d[i] + t1[i] + carry(5, i - 1));
    for (int i = 0; i < 32; ++i) sum.add(an[i] + t1[i] + t2[i] + carry(6, i - 1));
    for (int i = 0; i < 32; ++i) sum.add(carry(7, i) + maj(ssig1[i], w7[i], carry(7, i - 1)));
    for (int i = 0; i < 32; ++i) sum.add(carry(8, i) + maj(u1[i], ssig0[i], carry(8, i - 1)));
    for (int i = 0; i < 32; ++i) sum.add(carry(9, i) + maj(u2[i], w16[i], carry(9, i - 1)));
    for (int i = 0; i < 32; ++i) sum.add(wn[i] + u2[i] + w16[i] + carry(9, i - 1));
  }
  const V s = cell(not_last), l = cell(is_last);
  for (unsigned q = 0; q < 8; ++q) {
    sum.add(s * (cell(in_next[q]) + cell(fin[q])));
    sum.add(s * (cell(out[q]) + cell(out_next[q])));
    sum.add(l * (cell(out[q]) + cell(fin[q])));
  }
  for (unsigned i = 0; i < 16; ++i) sum.add(s * (cell(msg_next[i]) + cell(msg_src[i])));
  return sum.result();
}

}  // namespace morvat
