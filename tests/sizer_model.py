"""An independent model of the adaptive sizer's item budget (compute_optimal_k), written from
its description rather than from the engine's code: the near-duplicate count over simhash
fingerprints, the knee of the word-pair curve, bias, the clamps and the compressibility check.
The sizer tests compare it with the engine; the search compressor's model takes its budget."""

import functools
import zlib

M64 = (1 << 64) - 1
# The White_Space property (the split of a text into words).
WHITE_SPACE = frozenset(
    "\t\n\v\f\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000"
    + "".join(chr(c) for c in range(0x2000, 0x200B)))


def saturating(x):
    if x != x or x < 0:
        return 0
    if x >= 2.0**64:
        return M64
    return int(x)


def le(b, start, size):
    return int.from_bytes(b[start:start + size], "little")


def mix(a, c):
    p = a * c
    return (p & M64) ^ (p >> 64)


@functools.lru_cache(maxsize=None)
def word_hash(b):
    n = len(b)
    s0, s1 = 0x243F6A8885A308D3, 0x13198A2E03707344
    if n <= 16:
        if n >= 8:
            s0 ^= le(b, 0, 8)
            s1 ^= le(b, n - 8, 8)
        elif n >= 4:
            s0 ^= le(b, 0, 4)
            s1 ^= le(b, n - 4, 4)
        elif n > 0:
            s0 ^= b[0]
            s1 ^= (b[n - 1] << 8) | b[n // 2]
    else:
        off = 0
        while off < n - 16:
            t = mix(s0 ^ le(b, off, 8), 0xA4093822299F31D0 ^ le(b, off + 8, 8))
            s0, s1 = s1, t
            off += 16
        s0 ^= le(b, n - 16, 8)
        s1 ^= le(b, n - 8, 8)
    h = ((mix(s0, s1) ^ n) * 0xF1357AEA2E62A9C5) & M64
    return ((h << 26) | (h >> 38)) & M64


@functools.lru_cache(maxsize=None)
def simhash(text):
    chars = text.lower()
    if len(chars) >= 4:
        shingles = [chars[i:i + 4] for i in range(len(chars) - 3)]
    else:
        shingles = [chars]
    # Column b of the bit strings (most significant first) is bit 63 - b.
    bits = [format(word_hash(s.encode()), "064b") for s in shingles]
    fp = 0
    for b, column in enumerate(zip(*bits)):
        if 2 * column.count("1") > len(bits):
            fp |= 1 << (63 - b)
    return fp


def count_unique(items):
    accepted = []
    for fp in map(simhash, items):
        if all(bin(fp ^ a).count("1") > 3 for a in accepted):
            accepted.append(fp)
    return len(accepted)


def words(text):
    out, word = [], []
    for ch in text.lower():
        if ch in WHITE_SPACE:
            if word:
                out.append("".join(word))
                word = []
        else:
            word.append(ch)
    if word:
        out.append("".join(word))
    return out


def bigram_curve(items):
    pairs, curve = set(), []
    for item in items:
        w = [word_hash(x.encode()) for x in words(item)]
        if len(w) >= 2:
            pairs.update(zip(w, w[1:]))
        elif w:
            pairs.add((w[0], word_hash(b"")))
        else:
            pairs.add((word_hash(b""), word_hash(b"")))
        curve.append(len(pairs))
    return curve


def validate_by_compression(items, k, top):
    n = len(items)
    if k >= n or k >= top:
        return k, False
    full = "\n".join(items).encode()
    if len(full) < 200:
        return k, False
    head = "\n".join(items[:k]).encode()
    rf = len(zlib.compress(full, 1)) / len(full)
    rh = len(zlib.compress(head, 1)) / len(head) if head else 1.0
    if abs(rf - rh) > 0.15:
        return min(top, saturating(k * 1.2)), True
    return k, False


def optimal_k(items, min_k, max_k, bias):
    """(k, the branch that decided it); `max_k` None means the item count."""
    n = len(items)
    top = n if max_k is None else max_k
    if n < 9:
        return min(n, top), "few"
    u = count_unique(items)
    if u < 4:
        return min(top, max(min_k, u)), "distinct"
    curve = bigram_curve(items)
    ratio = u / n
    base_k = max(min_k, saturating((ratio * 0.7 + 0.3) * n))
    first, last = float(curve[0]), float(curve[-1])
    span = last - first
    if abs(span) < 2.220446049250313e-16:
        branch = "flat"
        l = max(1, base_k) if ratio > 0.7 else 1
    else:
        best, best_index = -1.0, 0
        for i, c in enumerate(curve):
            d = (c - first) / span - i / (n - 1)
            if d > best:
                best, best_index = d, i
        if best < 0.05:
            branch = "straight"
            l = base_k
        else:
            branch = "knee"
            l = best_index + 1
            if ratio > 0.7:
                l = max(l, base_k)
    k = min(max(min_k, saturating(bias * l)), top)
    k, raised = validate_by_compression(items, k, top)
    return max(min_k, min(k, top)), branch + ("+raised" if raised else "")
