#!/usr/bin/env python3
"""Compiles the published BPE token tables into lookup blobs that the library embeds.

Run by the build (cmake/generated.cmake); by hand:

    python3 tools/gen_bpe_tables.py --data data/encodings --out build/generated/tokenizer

For each table in data/encodings it checks the file's SHA-256 against data/encodings/SHA256SUMS
(a mismatch fails the build), then writes <name>.bpe, a little-endian blob that the counter uses
as it lies in memory, and finally bpe_blobs.cc, which puts the blobs into the library's
read-only data (with the assembler's .incbin on ELF targets, as string literals elsewhere).

Blob layout (every section starts on a 64-byte boundary):
  header     16 x u32: magic "WBPE", version, rank count (highest rank + 1), token count,
             slot bits, longest token, then byte offsets of the slots, token starts, pair ranks,
             byte ranks and token bytes, the token bytes' length and the blob's size
  slots      12 bytes each, 1 << slot bits of them, open addressing with linear probing, filled
             in rank order: the token's first 8 bytes (zero-padded), then a u32
             fingerprint << 28 | token length << 20 | rank; a slot of length 0 is empty
  starts     u32[rank count + 1]: start of each rank's bytes in the token bytes (an absent rank
             has length 0)
  pairs      u32[65536]: rank of each two-byte token, 0xFFFFFFFF where the pair is no token
  bytes      u32[256]: rank of each single byte
  tokens     every token's bytes in rank order, then 16 zero bytes of padding

The hash must stay identical to bpe_hash() in core/src/tokenizer/bpe_table.h, and the layout
constants to those beside it: bpe_blobs.cc static_asserts both (the hash over probe strings of
every length class), so a disagreement fails the build.
"""

import argparse
import base64
import hashlib
import os
import struct
import sys

NAMES = ["o200k_base", "cl100k_base", "p50k_base", "r50k_base"]
MAGIC = 0x45504257  # "WBPE"
VERSION = 2
NO_RANK = 0xFFFFFFFF
RANK_BITS = 20
LEN_BITS = 8
FP_BITS = 32 - RANK_BITS - LEN_BITS

M64 = (1 << 64) - 1
P0 = 0xA0761D6478BD642F
P1 = 0xE7037ED1A0B428DB


def _mum(a, b):
    r = a * b
    return (r ^ (r >> 64)) & M64


def _r32(b, i):
    return int.from_bytes(b[i:i + 4], "little")


def _r64(b, i):
    return int.from_bytes(b[i:i + 8], "little")


def bpe_hash(b):
    n = len(b)
    seed = P0
    if n <= 16:
        if n >= 4:
            q = (n >> 3) << 2
            a = (_r32(b, 0) << 32) | _r32(b, q)
            c = (_r32(b, n - 4) << 32) | _r32(b, n - 4 - q)
        else:
            a = (b[0] << 16) | (b[n >> 1] << 8) | b[n - 1]
            c = 0
    else:
        i = 0
        while n - i > 16:
            seed = _mum(_r64(b, i) ^ P1, _r64(b, i + 8) ^ seed)
            i += 16
        a = _r64(b, n - 16)
        c = _r64(b, n - 8)
    return _mum(P1 ^ n, _mum(a ^ P1, c ^ seed))


def read_sums(path):
    sums = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            if line.strip():
                digest, name = line.split()
                sums[name.lstrip("*")] = digest
    return sums


def read_table(path):
    ranks = {}
    with open(path, "rb") as f:
        for number, line in enumerate(f, 1):
            parts = line.split()
            if len(parts) != 2:
                raise ValueError(f"{path}:{number}: expected '<base64> <rank>'")
            token = base64.b64decode(parts[0], validate=True)
            rank = int(parts[1])
            if not token or token in ranks or rank < 0:
                raise ValueError(f"{path}:{number}: empty, repeated or negative entry")
            ranks[token] = rank
    return ranks


def align(buf):
    buf.extend(b"\0" * (-len(buf) % 64))


def build_blob(ranks):
    rank_count = max(ranks.values()) + 1
    if rank_count > (1 << RANK_BITS):
        raise ValueError("too many ranks")
    by_rank = [None] * rank_count
    for token, rank in ranks.items():
        if by_rank[rank] is not None:
            raise ValueError(f"rank {rank} given twice")
        by_rank[rank] = token
    longest = max(len(t) for t in ranks)
    if longest >= (1 << LEN_BITS):
        raise ValueError("token too long")
    for b in range(256):
        if bytes([b]) not in ranks:
            raise ValueError(f"byte {b} is no token")

    # Load factor under 0.42 keeps linear probing short, misses included.
    slot_bits = 10
    while (1 << slot_bits) < 2.4 * len(ranks):
        slot_bits += 1
    size = 1 << slot_bits
    mask = size - 1
    slots = [None] * size
    fp_mask = (1 << FP_BITS) - 1
    for rank, token in enumerate(by_rank):
        if token is None:
            continue
        h = bpe_hash(token)
        i = h >> (64 - slot_bits)
        while slots[i] is not None:
            i = (i + 1) & mask
        meta = ((h & fp_mask) << (RANK_BITS + LEN_BITS)) | (len(token) << RANK_BITS) | rank
        slots[i] = token[:8].ljust(8, b"\0") + struct.pack("<I", meta)
    slot_bytes = b"".join(slot if slot is not None else b"\0" * 12 for slot in slots)

    starts = []
    tokens = bytearray()
    for token in by_rank:
        starts.append(len(tokens))
        if token is not None:
            tokens.extend(token)
    starts.append(len(tokens))
    token_bytes = len(tokens)
    tokens.extend(b"\0" * 16)

    pairs = [NO_RANK] * 65536
    for token, rank in ranks.items():
        if len(token) == 2:
            pairs[token[0] << 8 | token[1]] = rank
    singles = [ranks[bytes([b])] for b in range(256)]

    blob = bytearray(64)
    offsets = []
    for section in (slot_bytes, struct.pack(f"<{len(starts)}I", *starts),
                    struct.pack("<65536I", *pairs), struct.pack("<256I", *singles), tokens):
        align(blob)
        offsets.append(len(blob))
        blob.extend(section)
    align(blob)
    header = struct.pack("<16I", MAGIC, VERSION, rank_count, len(ranks), slot_bits, longest,
                         *offsets, token_bytes, len(blob), 0, 0, 0)
    blob[0:64] = header
    return bytes(blob)


# Probe strings for the build's check of the C++ hash: prefixes of one byte string, at
# lengths that reach every branch of bpe_hash (1-3, 4-16, longer, whole and partial blocks).
HASH_PROBE = bytes((i * 167 + 13) & 0xFF for i in range(100))
HASH_PROBE_LENGTHS = [1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 31, 32, 33, 48, 100]


def layout_checks():
    """static_asserts that the C++ side lays out and hashes tokens as this script does."""
    probe = ", ".join(str(b) for b in HASH_PROBE)
    out = [f"constexpr unsigned char kHashProbe[] = {{{probe}}};", "",
           "static_assert(internal::kBlobMagic == " + hex(MAGIC) +
           " && internal::kBlobVersion == " + str(VERSION) +
           " && internal::kBlobRankBits == " + str(RANK_BITS) +
           " && internal::kBlobLenBits == " + str(LEN_BITS) + ",",
           '              "tools/gen_bpe_tables.py writes another blob layout than '
           'tokenizer/bpe_table.h reads");']
    for n in HASH_PROBE_LENGTHS:
        out += [f"static_assert(bpe_hash(kHashProbe, {n}) == 0x{bpe_hash(HASH_PROBE[:n]):016X}ull,",
                '              "bpe_hash() in tokenizer/bpe_table.h differs from the hash '
                'tools/gen_bpe_tables.py placed the tokens by");']
    return out


def c_string_lines(data):
    lines = []
    for start in range(0, len(data), 96):
        chunk = data[start:start + 96]
        out = []
        for byte in chunk:
            ch = chr(byte)
            if 0x20 <= byte < 0x7F and ch not in '"\\?':
                out.append(ch)
            else:
                out.append("\\%03o" % byte)
        lines.append('    "' + "".join(out) + '"')
    return "\n".join(lines)


def write_file(path, data):
    if isinstance(data, str):
        data = data.encode()
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data", required=True, help="folder with the .tiktoken files and SHA256SUMS")
    parser.add_argument("--out", required=True, help="output folder")
    parser.add_argument("--mode", choices=["incbin", "literal"], default="incbin")
    args = parser.parse_args()

    sums = read_sums(os.path.join(args.data, "SHA256SUMS"))
    os.makedirs(args.out, exist_ok=True)
    sizes = {}
    for name in NAMES:
        file_name = name + ".tiktoken"
        path = os.path.join(args.data, file_name)
        with open(path, "rb") as f:
            raw = f.read()
        digest = hashlib.sha256(raw).hexdigest()
        if sums.get(file_name) != digest:
            sys.exit(f"gen_bpe_tables: {path}: SHA-256 {digest} does not match SHA256SUMS")
        blob = build_blob(read_table(path))
        sizes[name] = len(blob)
        write_file(os.path.join(args.out, name + ".bpe"), blob)

    out = ["// Generated by tools/gen_bpe_tables.py from data/encodings: do not edit.",
           '#include "tokenizer/bpe_table.h"', ""]
    if args.mode == "incbin":
        for name in NAMES:
            blob_path = os.path.abspath(os.path.join(args.out, name + ".bpe"))
            blob_path = blob_path.replace("\\", "\\\\").replace('"', '\\"')
            out += [
                "__asm__(",
                '    ".section .rodata\\n"',
                f'    ".balign 64\\n"',
                f'    ".globl wisp_bpe_blob_{name}\\n"',
                f'    ".hidden wisp_bpe_blob_{name}\\n"',
                f'    ".type wisp_bpe_blob_{name}, @object\\n"',
                f'    ".size wisp_bpe_blob_{name}, {sizes[name]}\\n"',
                f'    "wisp_bpe_blob_{name}:\\n"',
                f'    ".incbin \\"{blob_path}\\"\\n"',
                '    ".previous\\n");',
                f'extern "C" __attribute__((visibility("hidden"))) const unsigned char '
                f"wisp_bpe_blob_{name}[{sizes[name]}];",
                "",
            ]
    else:
        for name in NAMES:
            with open(os.path.join(args.out, name + ".bpe"), "rb") as f:
                data = f.read()
            out += [f"alignas(64) static const unsigned char wisp_bpe_blob_{name}[{len(data) + 1}] =",
                    c_string_lines(data) + ";", ""]
    out += ["namespace wisp::bpe {", ""] + layout_checks() + ["", "namespace internal {", "",
            "std::span<const unsigned char> builtin_blob(EncodingId id) {",
            "  switch (id) {"]
    for name in NAMES:
        out.append(f"    case EncodingId::k{name.split('_')[0].capitalize()}: "
                   f"return {{wisp_bpe_blob_{name}, {sizes[name]}}};")
    out += ["  }", "  return {};", "}", "", "}  // namespace internal", "",
            "}  // namespace wisp::bpe", ""]
    write_file(os.path.join(args.out, "bpe_blobs.cc"), "\n".join(out))


if __name__ == "__main__":
    main()
