#!/usr/bin/env python3
"""Replays transcript operations with the framing written out by hand and
hashes with the b3sum tool, as an independent check of program/transcript.cc.

Input: one operation per line, byte strings in hex ('-' for empty):
  new <label>                      start a transcript bound to the caller label
  bytes <label> <data>             absorb_bytes
  u64 <label> <value>              absorb_u64 (decimal)
  element <label> <32 bytes>       absorb_element
  elements <label> <n*32 bytes>    absorb_elements
  squeeze <label>                  prints the 32 bytes in hex
  sample <label> <count> <bound>   prints the indices, or 'error' for bound 0
  seed <key> <label> <index>       prints derive_seed in hex
"""
import subprocess
import sys


def blake3(data: bytes) -> bytes:
    out = subprocess.run(["b3sum", "--no-names", "--raw"], input=data, check=True, capture_output=True).stdout
    assert len(out) == 32
    return out


def unhex(field: str) -> bytes:
    return b"" if field == "-" else bytes.fromhex(field)


def pad(n: int) -> bytes:
    return b"\0" * ((8 - n % 8) % 8)


def u64(v: int) -> bytes:
    return v.to_bytes(8, "little")


def main() -> None:
    state = b""
    out = []
    with open(sys.argv[1]) as f:
        for line in f:
            op, *args = line.split()
            if op == "new":
                label = b"morvat-transcript-v2"
                data = unhex(args[0])
                state = label + pad(len(label)) + u64(len(data)) + data + pad(len(data))
                continue
            if op == "seed":
                key, label, index = unhex(args[0]), unhex(args[1]), int(args[2])
                out.append(blake3(key + label + u64(index)).hex())
                continue
            label = unhex(args[0])
            framed = label + pad(len(label))
            if op == "bytes":
                data = unhex(args[1])
                state += framed + u64(len(data)) + data + pad(len(data))
            elif op == "u64":
                state += framed + u64(int(args[1]))
            elif op == "element":
                e = unhex(args[1])
                assert len(e) == 32
                state += framed + e
            elif op == "elements":
                es = unhex(args[1])
                assert len(es) % 32 == 0
                state += framed + u64(len(es) // 32) + es
            elif op == "squeeze":
                state += framed
                d = blake3(state)
                state += d
                out.append(d.hex())
            elif op == "sample":
                count, bound = int(args[1]), int(args[2])
                if bound == 0:
                    out.append("error")
                    continue
                idx = []
                while len(idx) < count:
                    state += framed
                    d = blake3(state)
                    state += d
                    for w in range(min(4, count - len(idx))):
                        idx.append(int.from_bytes(d[8 * w : 8 * w + 8], "little") % bound)
                out.append(" ".join(str(i) for i in idx) if idx else "-")
            else:
                raise SystemExit("unknown operation " + op)
    print("\n".join(out))


if __name__ == "__main__":
    main()
