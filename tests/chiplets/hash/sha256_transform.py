# OpenSSL's SHA256_Transform on arbitrary in-states, as an independent
# reference for the test witness: each input line is "state block" in hex
# (8 and 16 big-endian words), each output line the state after the
# transform (with OpenSSL's feed-forward).
import ctypes
import ctypes.util
import sys

lib = ctypes.CDLL(ctypes.util.find_library("crypto"))


class Ctx(ctypes.Structure):
    _fields_ = [("h", ctypes.c_uint32 * 8), ("nl", ctypes.c_uint32), ("nh", ctypes.c_uint32),
                ("data", ctypes.c_uint32 * 16), ("num", ctypes.c_uint32), ("md_len", ctypes.c_uint32)]


for line in sys.stdin:
    state_hex, block_hex = line.split()
    ctx = Ctx()
    lib.SHA256_Init(ctypes.byref(ctx))
    for i in range(8):
        ctx.h[i] = int(state_hex[8 * i:8 * i + 8], 16)
    lib.SHA256_Transform(ctypes.byref(ctx), bytes.fromhex(block_hex))
    print("".join("%08x" % ctx.h[i] for i in range(8)))
