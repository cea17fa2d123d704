#!/usr/bin/env python3
"""Independent check of exponent-form generator candidates.

Each argument is a B128 element in the polynomial basis, as 32 hex digits
(bit i = coefficient of x^i, modulus x^128 + x^7 + x^2 + x + 1). Prints, per
candidate, "<index> primitive" when its multiplicative order is 2^128 - 1 and
"<index> rejected" otherwise. The prime factors of 2^128 - 1 are derived here
by trial division of the Fermat numbers, not taken from the library.
"""
import sys

MOD = (1 << 128) | 0x87


def mul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a >> 128:
            a ^= MOD
    return r


def power(a, e):
    r = 1
    while e:
        if e & 1:
            r = mul(r, a)
        a = mul(a, a)
        e >>= 1
    return r


def factor(n):
    out, d = [], 2
    while d * d <= n:
        while n % d == 0:
            out.append(d)
            n //= d
        d += 1 if d == 2 else 2
    if n > 1:
        out.append(n)
    return out


def primes():
    # 2^128 - 1 = F0 F1 ... F6 (Fermat numbers); F5 and F6 split further.
    ps = []
    for k in range(7):
        f = (1 << (1 << k)) + 1
        ps += [3, 5, 17, 257, 65537][k:k + 1] if k < 5 else factor_fermat(f)
    return ps


def factor_fermat(f):
    # Factors of Fermat numbers have the form m 2^(k+2) + 1; a short search
    # finds the small one, the cofactor is then checked for primality.
    k = f.bit_length() - 2
    step = 1 << (k.bit_length() + 1)
    p = step + 1
    while f % p:
        p += step
    q = f // p
    assert pow(2, q - 1, q) == 1 and pow(3, q - 1, q) == 1
    return [p, q]


def main():
    order = (1 << 128) - 1
    ps = primes()
    prod = 1
    for p in ps:
        prod *= p
    assert prod == order, ps
    for i, h in enumerate(sys.argv[1:]):
        c = int(h, 16)
        ok = power(c, order) == 1 and all(power(c, order // p) != 1 for p in ps)
        print(i, "primitive" if ok else "rejected")


if __name__ == "__main__":
    main()
