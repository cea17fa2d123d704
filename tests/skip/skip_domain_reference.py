#!/usr/bin/env python3
"""Skip domain tables computed from first principles, as a test reference.

Usage: skip_domain_reference.py LANE K D  (LANE 8 or 16)

Prints, one table a line in hex: the points, the coset offsets, the inverse
denominators and the inverse subspace product, all in the lane field's
polynomial form. The Cantor basis is found by brute force (of the two roots of
x^2 + x = beta_(i-1) the one whose tower coordinate 0 is zero), the tower
coordinates from the tower basis elements written in the lane field.
"""

import sys

MODULUS = {8: 0x11B, 16: 0x1002B}
# Tower basis element b in the lane field's polynomial form.
TOWER = {
    8: None,  # from the generator 0xe4: T_b = product of the tower generators
    16: [0x0001, 0xE02C, 0xD908, 0x7E8D, 0x50F3, 0xD8C3, 0x7FDB, 0x2887,
         0x2DD8, 0x8F3A, 0xE43A, 0x4254, 0x6BB8, 0xB969, 0xD8C8, 0x5E35],
}
B8_TOWER_MASKS = [0x0B, 0x0E, 0x34, 0x46, 0x2E, 0xD8, 0x54, 0x78]


def mul(a, b, bits):
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a >> bits:
            a ^= MODULUS[bits]
    return r


def inverse(a, bits):
    return pow_field(a, (1 << bits) - 2, bits)


def pow_field(a, e, bits):
    r = 1
    while e:
        if e & 1:
            r = mul(r, a, bits)
        a = mul(a, a, bits)
        e >>= 1
    return r


def tower_coordinate0(bits):
    """A function giving tower coordinate 0 of a lane element."""
    if bits == 8:
        return lambda x: bin(x & B8_TOWER_MASKS[0]).count("1") & 1
    # Solve x = sum c_b T_b over GF(2): Gauss-Jordan on the columns T_b.
    cols = TOWER[16]
    rows = []  # rows of the inverse matrix: coordinate j = parity(x & mask_j)
    # Build the matrix M with M[i][b] = bit i of T_b, invert it.
    n = 16
    m = [[(cols[b] >> i) & 1 for b in range(n)] + [1 if i == j else 0 for j in range(n)] for i in range(n)]
    for c in range(n):
        p = next(r for r in range(c, n) if m[r][c])
        m[c], m[p] = m[p], m[c]
        for r in range(n):
            if r != c and m[r][c]:
                m[r] = [x ^ y for x, y in zip(m[r], m[c])]
    for j in range(n):
        rows.append(sum(m[j][n + i] << i for i in range(n)))
    return lambda x: bin(x & rows[0]).count("1") & 1


def cantor_basis(m, bits):
    coord0 = tower_coordinate0(bits)
    roots = {}
    for x in range(1 << bits):
        roots.setdefault(mul(x, x, bits) ^ x, []).append(x)
    basis = [1]
    while len(basis) < m:
        candidates = [x for x in roots.get(basis[-1], []) if coord0(x) == 0]
        if not candidates:
            raise SystemExit("no Cantor basis")
        basis.append(candidates[0])
    return basis


def ceil_log2(x):
    return 0 if x <= 1 else (x - 1).bit_length()


def main():
    bits, k, d = (int(v) for v in sys.argv[1:4])
    m = k if d < 2 else k + ceil_log2(d)
    beta = cantor_basis(m, bits)
    block = 1 << k
    a = [0] * block
    for s in range(block):
        for j in range(k):
            if (s >> j) & 1:
                a[s] ^= beta[j]
    offsets = [0] * d
    for r in range(d):
        for j in range(m - k):
            if (r >> j) & 1:
                offsets[r] ^= beta[k + j]
    points = [offsets[r] ^ a[s] for r in range(d) for s in range(block)]
    p = 1
    for s in range(1, block):
        p = mul(p, a[s], bits)

    def vanishing(y):
        v = 1
        for s in range(block):
            v = mul(v, y ^ a[s], bits)
        return v

    inv_p = inverse(p, bits)
    inv_den = []
    for r in range(d):
        den = p
        for j in range(d):
            if j != r:
                den = mul(den, vanishing(offsets[r] ^ offsets[j]), bits)
        inv_den.append(inverse(den, bits))
    for table in (points, offsets, inv_den, [inv_p]):
        print(" ".join("%x" % v for v in table))


main()
