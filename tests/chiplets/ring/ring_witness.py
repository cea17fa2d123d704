#!/usr/bin/env python3
# Honest traces of the polynomial-ring chiplets, an independent reference for
# their circuits: every column of every row (pins included) is computed here
# from the chiplets' row semantics with plain integer arithmetic, sharing
# nothing with the C++ code. The ring arithmetic follows FIPS 203 / FIPS 204
# (zetas from pow(zeta, bitrev(i), q)).
#
# Usage: ring_witness.py <out-file> <seed> poly_arith <K> <copy>
#        ring_witness.py <out-file> <seed> ntt_mac <q> <K>
#        ring_witness.py <out-file> <seed> ntt_schedule
#
# Output: "rows columns", then one line per physical column: its type (Bit,
# B16, B32) and its cells, each the integer whose bits are the cell's tower
# coordinates (the bits of an expanded column, or the integer a value column
# holds).

import random
import sys

Q_KEM, Q_DSA = 3329, 8380417
PARAMS = {Q_KEM: dict(log2_n=7, zeta=17), Q_DSA: dict(log2_n=8, zeta=1753)}


def bits(v, n):
    return [(v >> i) & 1 for i in range(n)]


def bitrev(i, n):
    return int(format(i, "0%db" % n)[::-1], 2)


def naf(c):
    out, p = [], 0
    while c:
        if c & 1:
            neg = c % 4 == 3
            out.append((p, neg))
            c = c + 1 if neg else c - 1
        c >>= 1
        p += 1
    return out[::-1]


def add_chain(a, b, width):
    """Sum bits and carries of a + b over width bits (the carry out of bit i)."""
    s, cs, c = [], [], 0
    for i in range(width):
        x, y = (a >> i) & 1, (b >> i) & 1
        s.append(x ^ y ^ c)
        c = (x & y) | (x & c) | (y & c)
        cs.append(c)
    return s, cs


def sub_chain(a, b, width):
    """Difference bits and borrows of a - b over width bits."""
    s, bs, c = [], [], 0
    for i in range(width):
        x, y = (a >> i) & 1, (b >> i) & 1
        s.append(x ^ y ^ c)
        c = ((1 - x) & (y | c)) | (y & c)
        bs.append(c)
    return s, bs


def to_int(bs):
    return sum(b << i for i, b in enumerate(bs))


class Bits:
    """The bit vector of one row's expanded columns."""

    def __init__(self, n):
        self.v = [0] * n

    def put(self, start, values):
        for i, b in enumerate(values):
            self.v[start + i] = b


def range_borrows(value, q, w):
    # Borrows of (q - 1) - value; the last one (not stored) is zero for value < q.
    _, bs = sub_chain(q - 1, value, w)
    assert bs[-1] == 0
    return bs[: w - 1]


class MulMod:
    """The bit block of x y mod q: pp0, sums, carries, product, quotient,
    remainder, mc_result, mc_results, mc_carries, add_carry, borrow."""

    def __init__(self, w, q, start):
        self.w, self.q = w, q
        self.digits = naf(q)
        assert len(self.digits) >= 2 and all(d[0] < 2 * w for d in self.digits)
        p = start
        self.pp0 = p
        p += w
        self.sums = []
        for s in range(1, w - 1):
            self.sums.append((p, w + s + 1))
            p += w + s + 1
        self.carries = []
        for s in range(1, w):
            self.carries.append((p, w + s + 1))
            p += w + s + 1
        self.product = p
        p += 2 * w
        self.quotient = p
        p += w
        self.remainder = p
        p += w
        self.mc_result = p
        p += 2 * w
        # Every mul_const chain of these moduli is 2w wide.
        self.mc_results = []
        for _ in range(len(self.digits) - 2):
            self.mc_results.append(p)
            p += 2 * w
        self.mc_carries = []
        for _ in range(len(self.digits) - 1):
            self.mc_carries.append(p)
            p += 2 * w
        self.add_carry = p
        p += 2 * w
        self.borrow = p
        p += w - 1
        self.end = p

    def fill(self, row, x, y):
        w, q = self.w, self.q
        row.put(self.pp0, [((x >> j) & 1) & (y & 1) for j in range(w)])
        acc = x * (y & 1)
        for s in range(1, w):
            width = w + s + 1
            part = x * ((y >> s) & 1) << s
            total, carries = add_chain(acc, part, width)
            row.put(self.carries[s - 1][0], carries)
            if s < w - 1:
                row.put(self.sums[s - 1][0], total)
            acc = to_int(total)
        assert acc == x * y
        row.put(self.product, bits(acc, 2 * w))
        k, r = divmod(x * y, q)
        row.put(self.quotient, bits(k, w))
        row.put(self.remainder, bits(r, w))
        value = k << self.digits[0][0]
        for u in range(1, len(self.digits)):
            pos, neg = self.digits[u]
            t = k << pos
            if neg:
                out, cs = sub_chain(value, t, 2 * w)
                value -= t
            else:
                out, cs = add_chain(value, t, 2 * w)
                value += t
            assert 0 <= value < 1 << (2 * w) and to_int(out) == value
            row.put(self.mc_carries[u - 1], cs)
            if u < len(self.digits) - 1:
                row.put(self.mc_results[u - 1], out)
        assert value == k * q
        row.put(self.mc_result, bits(value, 2 * w))
        total, carries = add_chain(value, r, 2 * w)
        assert to_int(total) == x * y and carries[-1] == 0
        row.put(self.add_carry, carries)
        row.put(self.borrow, range_borrows(r, q, w))
        return r


def mod_add_fill(row, start, limb, a, b, q, w):
    """result = (a + b) mod q at start; carry, borrow, flag and range borrows
    from limb on."""
    s, carries = add_chain(a, b, w)
    total = a + b
    flag = 1 if total >= q else 0
    low = to_int(s)
    diff, borrows = sub_chain(low, flag * q, w)
    result = total - flag * q
    assert to_int(diff) == result % (1 << w) and 0 <= result < q
    assert carries[-1] == borrows[-1]
    row.put(start, bits(result, w))
    row.put(limb, carries)
    row.put(limb + w, borrows)
    row.put(limb + 2 * w, [flag])
    row.put(limb + 2 * w + 1, range_borrows(result, q, w))
    return result


class Trace:
    def __init__(self, rows):
        self.rows = rows
        self.columns = []  # (type, name, values)

    def column(self, kind, name, count=1):
        out = []
        for i in range(count):
            self.columns.append((kind, name if count == 1 else "%s%d" % (name, i), [0] * self.rows))
            out.append(len(self.columns) - 1)
        return out if count > 1 or count == 0 else out[0]

    def set(self, col, row, v):
        self.columns[col][2][row] = v

    def write(self, path):
        with open(path, "w") as f:
            f.write("%d %d\n" % (self.rows, len(self.columns)))
            for kind, name, values in self.columns:
                f.write(kind + " " + " ".join("%x" % v for v in values) + "\n")


def expanded(trace, count):
    return [trace.column("B32", "expanded%d" % c) for c in range(count)]


def store_bits(trace, cols, row, bitvec):
    for c, col in enumerate(cols):
        trace.set(col, row, to_int(bitvec.v[32 * c: 32 * c + 32]))


def zetas(q):
    p = PARAMS[q]
    n = p["log2_n"]
    return [pow(p["zeta"], bitrev(i, n), q) for i in range(1 << n)]


def gammas():
    return [pow(17, 2 * bitrev(i, 7) + 1, Q_KEM) for i in range(128)]


def poly_arith(seed, k, copy):
    q, w = Q_KEM, 12
    rnd = random.Random(seed)
    used = 128 * k
    rows = 1
    while rows < used:
        rows *= 2
    t = Trace(rows)
    total = 7 * w + 5 * 633 + 16 * w
    cols = expanded(t, (total + 31) // 32)
    names = ["a0", "a1", "b0", "b1", "acc0_in", "acc1_in", "acc0_out", "acc1_out", "gamma"]
    val = {n: t.column("B32", n) for n in names}
    reg0 = [t.column("B32", "reg0_%d" % o) for o in range(k)]
    reg1 = [t.column("B32", "reg1_%d" % o) for o in range(k)]
    lab = {n: t.column("B16", n) for n in ["label_a", "label_b", "label_seed", "label_out", "pos_even", "pos_odd"]}
    sel = {n: t.column("Bit", n) for n in ["active", "b", "seed", "out", "hold_b", "step"]}
    reg_write = [t.column("Bit", "reg_write%d" % o) for o in range(k)]
    reg_read = [t.column("Bit", "reg_read%d" % o) for o in range(k)]
    if copy:
        copy_label, copy_sel = t.column("B16", "copy_label"), t.column("Bit", "copy_sel")

    m = [[rnd.randrange(q) for _ in range(256)] for _ in range(k)]
    term = [rnd.randrange(q) for _ in range(256)]
    gamma = gammas()
    products = [MulMod(w, q, 7 * w + 633 * i) for i in range(5)]
    assert all(m.end - m.pp0 == 633 for m in products)
    sums = [7 * w + 5 * 633 + 4 * w * i for i in range(4)]
    regs = [[0, 0] for _ in range(k)]
    outs = [[0] * 256 for _ in range(k)]
    for r in range(rows):
        row = Bits(32 * len(cols))
        for o in range(k):
            t.set(reg0[o], r, regs[o][0] if r < used else 0)
            t.set(reg1[o], r, regs[o][1] if r < used else 0)
        if r >= used:
            store_bits(t, cols, r, row)
            continue
        p, o = divmod(r, k)
        a0, a1 = m[o][2 * p], m[o][2 * p + 1]
        b0, b1 = term[2 * p], term[2 * p + 1]
        g = gamma[p]
        for start, v in zip(range(0, 7 * w, w), [a0, a1, b0, b1, 0, 0, g]):
            row.put(start, bits(v, w))
        m0 = products[0].fill(row, a0, b0)
        m1 = products[1].fill(row, a1, b1)
        m2 = products[2].fill(row, m1, g)
        m3 = products[3].fill(row, a0, b1)
        m4 = products[4].fill(row, a1, b0)
        mid0 = mod_add_fill(row, sums[0], sums[0] + w, 0, m0, q, w)
        out0 = mod_add_fill(row, sums[1], sums[1] + w, mid0, m2, q, w)
        mid1 = mod_add_fill(row, sums[2], sums[2] + w, 0, m3, q, w)
        out1 = mod_add_fill(row, sums[3], sums[3] + w, mid1, m4, q, w)
        # FIPS 203 base-case multiplication.
        assert out0 == (a0 * b0 + a1 * b1 * g) % q and out1 == (a0 * b1 + a1 * b0) % q
        outs[o][2 * p], outs[o][2 * p + 1] = out0, out1
        store_bits(t, cols, r, row)
        for n, v in zip(names, [a0, a1, b0, b1, 0, 0, out0, out1, g]):
            t.set(val[n], r, v)
        for n, v in zip(["label_a", "label_b", "label_seed", "label_out", "pos_even", "pos_odd"],
                        [o + 1, k + 1, 0, k + 2 + o, 2 * p, 2 * p + 1]):
            t.set(lab[n], r, v)
        for n, v in zip(["active", "b", "seed", "out", "hold_b", "step"],
                        [1, int(o == 0), 0, 1, int(o + 1 < k), int(r + 1 < used)]):
            t.set(sel[n], r, v)
        for o2 in range(k):
            t.set(reg_write[o2], r, int(o2 == o))
        if copy:
            t.set(copy_label, r, 2 * k + 2 if o == 0 else 0)
            t.set(copy_sel, r, int(o == 0))
        regs[o] = [out0, out1]
    return t


class NttRows:
    """The NTT chiplet's trace, filled row by row."""

    def __init__(self, q, k_max, rows):
        self.q, self.w, self.k = q, q.bit_length(), k_max
        w = self.w
        self.prod = MulMod(w, q, 14 * w - 1)
        total = self.prod.end
        self.t = Trace(rows)
        t = self.t
        self.cols = expanded(t, (total + 31) // 32)
        self.val = {n: t.column("B32", n) for n in ["a", "b", "out1", "out2", "twiddle"]}
        self.reg = [t.column("B32", "reg%d" % o) for o in range(k_max)]
        self.lab = {n: t.column("B16", n) for n in ["label_a", "label_b", "label_out", "pos_a", "pos_b"]}
        self.sel = {n: t.column("Bit", n) for n in ["inverse", "mac", "diff", "scale", "emit_a", "emit_b",
                                                   "emit_out1", "emit_out2", "hold_b", "step"]}
        self.reg_write = [t.column("Bit", "reg_write%d" % o) for o in range(k_max)]
        self.reg_read = [t.column("Bit", "reg_read%d" % o) for o in range(k_max)]
        self.regs = [0] * k_max
        self.row = 0

    def emit(self, a, b, c, labels, flags, reg_write=(), reg_read=()):
        """One row: inputs a, b, the pinned constant c, labels (label_a,
        label_b, label_out, pos_a, pos_b) and the selectors by name. Returns
        (out1, out2)."""
        q, w, t, r = self.q, self.w, self.t, self.row
        f = dict.fromkeys(self.sel, 0)
        f.update(flags)
        for o in range(self.k):
            t.set(self.reg[o], r, self.regs[o])
        acc = sum(self.regs[o] for o in reg_read)
        assert len(reg_read) <= 1
        v_a = acc if f["mac"] else a
        v_x = a if f["mac"] else c
        if f["mac"]:
            assert c == 0
        if f["scale"]:
            assert a == 0
        row = Bits(32 * len(self.cols))
        if f["inverse"]:
            v_addend = b
        else:
            v_y = b
            rem = v_x * v_y % q
            v_addend = rem
        v_sum = (v_a + v_addend) % q
        v_diff = (v_a - v_addend) % q
        if f["inverse"]:
            v_y = v_diff
        rem = self.prod.fill(row, v_x, v_y)
        assert rem == v_x * v_y % q
        if not f["inverse"]:
            assert rem == v_addend
        for start, v in zip(range(0, 5 * w + 1, w), [v_a, b, v_x, v_y, v_addend]):
            row.put(start, bits(v, w))
        row.put(9 * w, bits(v_diff, w))
        assert mod_add_fill(row, 5 * w, 6 * w, v_a, v_addend, q, w) == v_sum
        assert mod_add_fill(row, 0, 10 * w, v_diff, v_addend, q, w) == v_a
        row.put(13 * w, range_borrows(v_diff, q, w))
        out1 = v_diff if f["diff"] else v_sum
        out2 = rem if f["inverse"] else v_diff
        store_bits(t, self.cols, r, row)
        for n, v in zip(["a", "b", "out1", "out2", "twiddle"], [a, b, out1, out2, c]):
            t.set(self.val[n], r, v)
        for n, v in zip(["label_a", "label_b", "label_out", "pos_a", "pos_b"], labels):
            t.set(self.lab[n], r, v)
        for n, v in f.items():
            t.set(self.sel[n], r, v)
        for o in reg_write:
            t.set(self.reg_write[o], r, 1)
        for o in reg_read:
            t.set(self.reg_read[o], r, 1)
        if f["step"]:
            for o in reg_write:
                self.regs[o] = out1
        self.row += 1
        return out1, out2

    def idle(self):
        while self.row < self.t.rows:
            r = self.row
            # All zero: the pins, the inputs and every bit; registers too.
            store_bits(self.t, self.cols, r, Bits(32 * len(self.cols)))
            self.row += 1


def mac_rows(nt, polys, a, terms, signs, outputs):
    """A Mac step: rows k T K + j K + o."""
    q = nt.q
    nterms, nout = len(terms), len(outputs)
    n = nterms * nout
    out = [[0] * 256 for _ in outputs]
    last = 256 * n - 1
    for kk in range(256):
        for j in range(nterms):
            for o in range(nout):
                i = j * nout + o
                x, y = polys[a[o][j]][kk], polys[terms[j]][kk]
                flags = dict(mac=1, diff=signs[j] & 1, emit_a=1, emit_b=int(o == 0), emit_out1=int(j == nterms - 1),
                             hold_b=int(o + 1 < nout), step=int(kk * n + i != last))
                o1, _ = nt.emit(x, y, 0, (a[o][j], terms[j], outputs[o], kk, kk), flags, reg_write=[o],
                                reg_read=[o] if j >= 1 else [])
                out[o][kk] = o1
    for o, lab in enumerate(outputs):
        polys[lab] = out[o]
    # The reference: out[o] = sum_j +- a[o][j] terms[j].
    for o in range(nout):
        for kk in range(256):
            v = 0
            for j in range(nterms):
                p = polys[a[o][j]][kk] * polys[terms[j]][kk]
                v = v - p if signs[j] & 1 else v + p
            assert out[o][kk] == v % q


def ntt_mac(seed, q, k):
    rnd = random.Random(seed)
    used = 256 * k
    rows = 1
    while rows < max(used, 1):
        rows *= 2
    nt = NttRows(q, k, rows)
    if k:
        polys = {l: [rnd.randrange(q) for _ in range(256)] for l in range(1, k + 2)}
        mac_rows(nt, polys, [[o + 1] for o in range(k)], [k + 1], [0], [k + 2 + o for o in range(k)])
    nt.idle()
    return nt.t


def forward_ref(f, q):
    """FIPS 203 / 204 NTT (incomplete for q = 3329)."""
    f = list(f)
    z = zetas(q)
    n, length, k = PARAMS[q]["log2_n"], 128, 1
    for _ in range(n):
        for start in range(0, 256, 2 * length):
            zeta = z[k]
            k += 1
            for j in range(start, start + length):
                t = zeta * f[j + length] % q
                f[j + length] = (f[j] - t) % q
                f[j] = (f[j] + t) % q
        length //= 2
    return f


def ntt_schedule(seed):
    """q = 3329: forward 1 -> 2; inverse of 3 plus 4 -> 5; inverse of 6
    subtracted from nothing (scale rows only) -> 7; Add 8 + 9 -> 10; a Mac
    of two terms and two outputs with a subtracted term; intermediates from
    label 100 on."""
    q, n = Q_KEM, 7
    rnd = random.Random(seed)
    rows_used = 7 * 128 + 2 * (7 * 128 + 256) + 256 + 2 * 2 * 256
    rows = 1
    while rows < rows_used:
        rows *= 2
    nt = NttRows(q, 2, rows)
    polys = {l: [rnd.randrange(q) for _ in range(256)] for l in [1, 4, 3, 6, 8, 9, 11, 12, 13, 14]}
    counter = [100]

    def fresh():
        counter[0] += 1
        return counter[0] - 1

    z = zetas(q)
    n_inv = pow(128, -1, q)

    def transform(b_label, out_label, inverse, a_label=None, subtract=0):
        stages = n + inverse
        inter = [fresh() for _ in range(stages - 1)]
        cur = list(polys[b_label])
        length = 128 if not inverse else 2
        k = 1 if not inverse else 128
        for layer in range(n):
            lin = b_label if layer == 0 else inter[layer - 1]
            lout = inter[layer] if (layer < n - 1 or inverse) else out_label
            nxt = list(cur)
            for start in range(0, 256, 2 * length):
                if inverse:
                    k -= 1
                    c = (q - z[k]) % q
                else:
                    c = z[k]
                    k += 1
                for j in range(start, start + length):
                    flags = dict(inverse=inverse, emit_a=1, emit_b=1, emit_out1=1, emit_out2=1)
                    o1, o2 = nt.emit(cur[j], cur[j + length], c, (lin, lin, lout, j, j + length), flags)
                    nxt[j], nxt[j + length] = o1, o2
            cur = nxt
            polys[lout] = cur
            length = length // 2 if not inverse else length * 2
        if not inverse:
            assert cur == forward_ref(polys[b_label], q)
            return
        for i in range(256):
            a = polys[a_label][i] if a_label is not None else 0
            flags = dict(scale=int(a_label is None), diff=subtract, emit_a=int(a_label is not None), emit_b=1,
                         emit_out1=1)
            o1, _ = nt.emit(a, cur[i], n_inv, (a_label or 0, inter[-1], out_label, i, i), flags)
            cur[i] = o1
        polys[out_label] = cur

    transform(1, 2, 0)
    before = list(polys[4])
    transform(4, 5, 1, a_label=3)
    # The inverse undoes the forward transform: 5 = 3 + NTT^-1(4).
    back = forward_ref([(x - y) % q for x, y in zip(polys[5], polys[3])], q)
    assert back == before
    transform(6, 7, 1, subtract=1)
    for i in range(256):
        polys.setdefault(10, [0] * 256)
        o1, _ = nt.emit(polys[8][i], polys[9][i], 1, (8, 9, 10, i, i), dict(emit_a=1, emit_b=1, emit_out1=1))
        polys[10][i] = o1
        assert o1 == (polys[8][i] + polys[9][i]) % q
    mac_rows(nt, polys, [[11, 12], [13, 14]], [2, 10], [0, 1], [15, 16])
    assert nt.row == rows_used
    nt.idle()
    return nt.t


def main():
    path, seed, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if kind == "poly_arith":
        t = poly_arith(seed, int(sys.argv[4]), sys.argv[5] == "1")
    elif kind == "ntt_mac":
        t = ntt_mac(seed, int(sys.argv[4]), int(sys.argv[5]))
    else:
        t = ntt_schedule(seed)
    t.write(path)


if __name__ == "__main__":
    main()
