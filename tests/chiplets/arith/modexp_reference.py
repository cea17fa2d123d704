#!/usr/bin/env python3
"""Rows of a Modexp chiplet trace, computed with Python integers.

Usage: modexp_reference.py BASE_HEX MODULUS_HEX [--unreduced B] [--skew B] ROW...

Prints "result <hex>" (base^65537 mod modulus, by Python's pow), then one line
per requested row: "row <r>" followed by the 8,553 virtual column values in
hex. Bit, B32 and B64 columns hold their integer (whose bits are the column's
bits); every B128 column is an exponent form g^v and holds the exponent v.

--unreduced B  block B claims out + modulus (quotient one less): every
               product still holds, only out < modulus does not.
--skew B       side 1 of block B takes the quotient plus one (the digit
               columns hold side 0's digits): the two sides disagree.
"""
import sys

LIMBS, ROWS, BLOCK = 64, 1024, 32
M32, M64 = (1 << 32) - 1, (1 << 64) - 1


def limb(x, j):
    return (x >> (32 * j)) & M32


def word(x, m):
    return (x >> (64 * m)) & M64


# Virtual column numbers, from the chiplet's declaration order.
WORD_BITS = [0, 64]
BASE, ACC, MUL_BITS, MOD_BITS = 128, 192, 256, 2304
OUT, GAP, SEL_BITS, DIGIT_BITS, CARRY_LO_BITS, CARRY_HI_BITS = 4352, 4416, 4480, 4672, 4800, 5312
WORDS_VIEW, MUL, MOD, SEL = 5376, 5378, 5442, 5506
GAP_CIN, GAP_CMID, INIT, BLOCK_END, BLOCK_LINK, MUL_SWITCH, EMIT, PHASE = range(5512, 5520)
B128_START = 5551


def b128_groups():
    g, c = {}, B128_START
    for name, n in [("word_exp0", 32), ("word_exp1", 32), ("word_sq0", 31), ("word_sq1", 31),
                    ("prod0", 1024), ("prod1", 1024), ("colsum0", 64), ("colsum1", 64),
                    ("colsum_high0", 64), ("colsum_high1", 64)]:
        g[name] = c
        c += n
    for name in ["carry_in_lo", "carry_in_hi", "carry_mid_lo", "carry_out_lo", "carry_mid_hi", "carry_out_hi"]:
        for k in range(2):
            g[name + str(k)] = c
            c += 1
    for name, n, count in [("digit_exp", 16, 4), ("carry_exp", 34, 8), ("carry_shift", 16, 8), ("sel_exp", 16, 6)]:
        for i in range(count):
            g[name + str(i)] = c
            c += n
    assert c == 8553
    return g


G = b128_groups()


def chain(v, n):
    """The partial exponents of an exponent chain: v mod 2^(2i+2)."""
    return [v & ((1 << (2 * i + 2)) - 1) for i in range(n)]


class Trace:
    def __init__(self, base, modulus, unreduced=None, skew=None):
        assert 0 <= base < modulus < (1 << 2048)
        self.base, self.n = base, modulus
        acc, mul = base, base
        self.blocks = []
        for b in range(32):
            prod = acc * mul
            q, out = divmod(prod, modulus)
            if b == unreduced:
                assert q >= 1 and out + modulus < (1 << 2048)
                q, out = q - 1, out + modulus
            gap = (modulus - out - 1) % (1 << 2048)
            self.blocks.append(self.block(acc, mul, q + 1 if b == skew else q, out, gap))
            acc = out
            mul = base if b == 15 else out
        self.result = pow(base, 65537, modulus)

    def block(self, acc, mul, q, out, gap):
        n = self.n
        blk = {"acc": acc, "mul": mul, "q": q, "out": out, "gap": gap}
        sides = []
        for k, (x, y) in enumerate([(acc, mul), (q, n)]):
            cs = [0] * 128
            for m in range(32):
                for j in range(64):
                    cs[2 * m + j] += word(x, m) * limb(y, j)
            carries, digits, c = [], [], 0
            for p in range(128):
                v = cs[p] + (limb(out, p) if k == 1 and p < 64 else 0) + c
                digits.append(v & M32)
                c = v >> 32
                carries.append(c)
                assert c < (1 << 70)
            sides.append({"x": x, "y": y, "cs": cs, "carries": carries, "digits": digits})
        blk["sides"] = sides
        blk["digits"] = sides[0]["digits"]
        # Carries into each limb of out + gap + 1.
        into, c = [], 1
        for j in range(64):
            into.append(c)
            c = (limb(out, j) + limb(gap, j) + c) >> 32
        blk["gap_into"] = into + [c]
        return blk

    def row(self, r):
        b, m = divmod(r, BLOCK)
        blk, prev = self.blocks[b], self.blocks[(b - 1) % 32]
        v = [0] * 8553

        def bits(start, value, count):
            for i in range(count):
                v[start + i] = (value >> i) & 1

        words = [word(blk["acc"], m), word(blk["q"], m)]
        for k in range(2):
            bits(WORD_BITS[k], words[k], 64)
        for j in range(64):
            v[BASE + j] = limb(self.base, j)
            v[ACC + j] = limb(blk["acc"], j)
            v[OUT + j] = limb(blk["out"], j)
            v[GAP + j] = limb(blk["gap"], j)
            v[MUL + j] = limb(blk["mul"], j)
            v[MOD + j] = limb(self.n, j)
            bits(MUL_BITS + 32 * j, limb(blk["mul"], j), 32)
            bits(MOD_BITS + 32 * j, limb(self.n, j), 32)
        sel = [limb(blk["out"], 2 * m), limb(blk["out"], 2 * m + 1), limb(blk["gap"], 2 * m),
               limb(blk["gap"], 2 * m + 1), limb(self.n, 2 * m), limb(self.n, 2 * m + 1)]
        for t in range(6):
            v[SEL + t] = sel[t]
            bits(SEL_BITS + 32 * t, sel[t], 32)
        digits = [blk["digits"][2 * m], blk["digits"][2 * m + 1], prev["digits"][64 + 2 * m],
                  prev["digits"][65 + 2 * m]]
        for d in range(4):
            bits(DIGIT_BITS + 32 * d, digits[d], 32)
        # The carries c0 .. c7: side k owns c(2k), c(2k+1), c(4+2k), c(5+2k).
        carry = [0] * 8
        for k in range(2):
            own, old = blk["sides"][k]["carries"], prev["sides"][k]["carries"]
            carry[2 * k], carry[2 * k + 1] = own[2 * m], own[2 * m + 1]
            carry[4 + 2 * k], carry[5 + 2 * k] = old[64 + 2 * m], old[65 + 2 * m]
        hi = 0
        for c in range(8):
            bits(CARRY_LO_BITS + 64 * c, carry[c] & M64, 64)
            hi |= (carry[c] >> 64) << (6 * c)
        bits(CARRY_HI_BITS, hi, 64)
        v[WORDS_VIEW], v[WORDS_VIEW + 1] = words
        v[GAP_CIN], v[GAP_CMID] = blk["gap_into"][2 * m], blk["gap_into"][2 * m + 1]
        v[INIT] = int(r == 0)
        v[BLOCK_END] = int(m == 31)
        v[BLOCK_LINK] = int(m == 31 and b < 31)
        v[MUL_SWITCH] = int(r == 511)
        v[EMIT] = int(r == 543)
        for p in range(32):
            v[PHASE + p] = int(p == m)

        for k in range(2):
            side, old = blk["sides"][k], prev["sides"][k]
            w, y = words[k], side["y"]
            for i, e in enumerate(chain(w, 32)):
                v[G["word_exp%d" % k] + i] = e
            for i in range(31):
                v[G["word_sq%d" % k] + i] = w << (i + 1)
            for j in range(64):
                for t, e in enumerate(chain(limb(y, j), 16)):
                    v[G["prod%d" % k] + 16 * j + t] = w * e
            for i in range(64):
                s = 0
                for mm in range(m + 1):
                    j = 2 * m + i - 2 * mm
                    if 0 <= j < 64:
                        s += word(side["x"], mm) * limb(y, j)
                v[G["colsum%d" % k] + i] = s
                v[G["colsum_high%d" % k] + i] = old["cs"][64 + 2 * m + i] if 2 * m + i < 62 else 0
            own = side["carries"]
            v[G["carry_in_lo%d" % k]] = own[2 * m - 1] if m > 0 else 0
            v[G["carry_in_hi%d" % k]] = old["carries"][63 + 2 * m]
            v[G["carry_mid_lo%d" % k]] = carry[2 * k]
            v[G["carry_out_lo%d" % k]] = carry[2 * k + 1]
            v[G["carry_mid_hi%d" % k]] = carry[4 + 2 * k]
            v[G["carry_out_hi%d" % k]] = carry[5 + 2 * k]
        for d in range(4):
            for i, e in enumerate(chain(digits[d], 16)):
                v[G["digit_exp%d" % d] + i] = e
        for c in range(8):
            for i, e in enumerate(chain(carry[c], 34)):
                v[G["carry_exp%d" % c] + i] = e
            for j in range(16):
                v[G["carry_shift%d" % c] + j] = carry[c] << (2 * (j + 1))
        for t in range(6):
            for i, e in enumerate(chain(sel[t], 16)):
                v[G["sel_exp%d" % t] + i] = e
        return v


def main():
    args = sys.argv[1:]
    base, modulus = int(args[0], 16), int(args[1], 16)
    opts, rows, i = {}, [], 2
    while i < len(args):
        if args[i].startswith("--"):
            opts[args[i][2:]] = int(args[i + 1])
            i += 2
        else:
            rows.append(int(args[i]))
            i += 1
    t = Trace(base, modulus, opts.get("unreduced"), opts.get("skew"))
    assert t.blocks[16]["out"] == t.result or "unreduced" in opts or "skew" in opts
    out = ["result %x" % t.result]
    for r in rows:
        out.append("row %d %s" % (r, " ".join("%x" % x for x in t.row(r))))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
