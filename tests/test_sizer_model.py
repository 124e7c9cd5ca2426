"""The adaptive sizer's item budgets against an independent model of it (sizer_model.py); the
engine runs through the sizer_probe tool. Random item lists cover every branch of the
decision, and the exact cases spell out the knee by hand."""

import random
import subprocess

import pytest

from helpers import needs_tool, tool_path
from sizer_model import bigram_curve, count_unique, optimal_k, word_hash

TOOL = tool_path("WISP_SIZER_PROBE", "sizer_probe")

pytestmark = needs_tool(TOOL)


def engine(cases):
    """[(k, distinct)] of the engine for cases (items, min_k, max_k, bias)."""
    lines = []
    for items, min_k, max_k, bias in cases:
        lines.append(f"{len(items)} {min_k} {'-' if max_k is None else max_k} {bias!r}")
        lines.extend(t.encode().hex() for t in items)
    out = subprocess.run([TOOL], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert len(out) == len(cases)
    return [tuple(int(x) for x in line.split()) for line in out]


def test_word_hash_fixed_points():
    assert word_hash(b"") == 0xF456D26876D72D91
    # Word pairs of a one-word item and of a two-word item starting with that word differ.
    assert bigram_curve(["alpha", "alpha beta"]) == [1, 2]


# Exact cases, each derived by hand. Sentences of the cycles are long enough (over 200 bytes
# joined) that the compressibility check runs; the short ones keep it out.
S = ["the quick brown fox jumps over the lazy dog near the river bank",
     "a journey of a thousand miles begins with one small step forward",
     "all that glitters is not gold and all who wander are not lost",
     "to be or not to be that is the question whether tis nobler",
     "ask not what your country can do for you but what you can do"]
SHORT = ["ab", "cd", "ef", "gh", "ij", "kl", "mn", "op"]
LIFT = ["a b c d e f g h i j", "k l m n o p q r s t", "u v w x y z aa bb cc dd",
        "one", "two", "three", "four", "five", "six", "seven"]
KNEE_CASES = [
    # 5 sentences cycled over 20 items: u = 5, the curve rises for 5 items and then is flat,
    # so the knee is at index 4 and l = 5. Under max 10 the head of 5 items compresses far
    # worse than the repetitive whole, so 5 is raised by a fifth to 6; max 5 stops that.
    ("cycle-5-max-5", [S[i % 5] for i in range(20)], 3, 5, 1.0, 5),
    ("cycle-5-max-10", [S[i % 5] for i in range(20)], 3, 10, 1.0, 6),
    ("cycle-5-no-max", [S[i % 5] for i in range(20)], 3, None, 1.0, 6),
    # 6 two-letter words cycled over 12 items (joined under 200 bytes: no check): the knee is
    # at index 5, l = 6 (not the index 5 itself).
    ("short-cycle-6", [SHORT[i % 6] for i in range(12)], 0, None, 1.0, 6),
    # Bias scales the knee: 6 x 1.5 = 9; 6 x 0.4 = 2.4 -> 2, raised to min_k 3.
    ("short-cycle-6-bias", [SHORT[i % 6] for i in range(12)], 0, None, 1.5, 9),
    ("short-cycle-6-low-bias", [SHORT[i % 6] for i in range(12)], 3, None, 0.4, 3),
    # 4 distinct words over 12 items is enough for the knee (l = 4, x 2 = 8) ...
    ("four-distinct-bias-2", [SHORT[i % 4] for i in range(12)], 0, None, 2.0, 8),
    # ... 3 are not: u = 3 < 4 returns max(min_k, 3) and ignores the bias.
    ("three-distinct-bias-2", [SHORT[i % 3] for i in range(12)], 0, None, 2.0, 3),
    ("three-distinct-min-5", [SHORT[i % 3] for i in range(12)], 5, None, 2.0, 5),
    # 8 items: min(n, max) whatever min_k says.
    ("eight-items", SHORT, 10, None, 1.0, 8),
    # Three ten-word items (9 pairs each), then seven one-word items (one pair each): curve 9,
    # 18, 27, 28 .. 34, first 9, span 25. With two repeats at the end (n 12, u 10): d at index 2
    # = 18/25 - 2/11 = 0.538 is the largest, l = 3; but u / n = 0.833 > 0.7 lifts l to base_k
    # = 0.3 x 12 + 0.7 x 10 = 10.6 -> 10. With six repeats (n 16, u 10, ratio 0.625) l = 3
    # stands. Joined under 200 bytes: no compressibility check.
    ("lifted-by-ratio", LIFT + LIFT[3:5], 0, None, 1.0, 10),
    ("not-lifted", LIFT + LIFT[3:9], 0, None, 1.0, 3),
]

# A gentle knee: four three-word items (two new pairs each), then one-word items, each new one
# adding the pair (w, ""), with repeats that keep u at 8 of 12.
GENTLE = ["aa bb cc", "dd ee ff", "gg hh ii", "jj kk ll",
          "mm", "nn", "mm", "nn", "oo", "pp", "oo", "pp"]


@pytest.mark.parametrize("name, items, min_k, max_k, bias, expected",
                         KNEE_CASES, ids=[c[0] for c in KNEE_CASES])
def test_knee_cases(name, items, min_k, max_k, bias, expected):
    assert optimal_k(items, min_k, max_k, bias)[0] == expected
    assert engine([(items, min_k, max_k, bias)])[0][0] == expected


def test_gentle_knee_is_not_the_base():
    # Curve 2, 4, 6, 8, 9, 10, 10, 10, 11, 12, 12, 12; first 2, span 10. The largest d is at
    # index 5: 8/10 - 5/11 = 0.345 (index 3 gives 0.327), between 0.05 and 0.5, so l = 6;
    # u = 8 of 12 (ratio 0.667) leaves it there. Were 0.345 taken for a straight line, base_k
    # = 0.3 x 12 + 0.7 x 8 = 9.2 -> 9 would be the answer.
    assert bigram_curve(GENTLE) == [2, 4, 6, 8, 9, 10, 10, 10, 11, 12, 12, 12]
    assert count_unique(GENTLE) == 8
    assert optimal_k(GENTLE, 0, None, 1.0) == (6, "knee")
    assert engine([(GENTLE, 0, None, 1.0)]) == [(6, 8)]


# Random item lists -----------------------------------------------------------------------

VOCAB = ("alpha beta gamma delta error warning info debug request response timeout user id "
         "value status ok failed retry cache miss hit disk read write open close start stop "
         "server client queue job worker node pod token model file line path").split()
UNICODE_WORDS = ["naïve", "café", "Straße", "ΟΔΟΣ", "σοφία", "Москва", "данные", "東京",
                 "データ", "😀ok", "İstanbul", "Kelvin\u212a", "ǅemal", "ﬁle"]
SPACES = [" ", " ", " ", "  ", "   ", "\t", "\u00a0", "\u3000", "\u2003", "\x85", "\x1f"]


def sentence(rng, length):
    pool = VOCAB + UNICODE_WORDS if rng.random() < 0.3 else VOCAB
    out = ""
    for i in range(length):
        if i:
            out += rng.choice(SPACES)
        w = rng.choice(pool)
        out += w.upper() if rng.random() < 0.1 else w
    if rng.random() < 0.3:
        out += f" {rng.randrange(10**6)}"
    return out


def near_duplicate(rng, text):
    kind = rng.randrange(4)
    if not text:
        return "x"
    i = rng.randrange(len(text))
    if kind == 0:
        return text[:i] + rng.choice("abcxyz0123") + text[i + 1:]
    if kind == 1:
        return text + str(rng.randrange(100))
    if kind == 2:
        return text.upper()
    return text[:i] + text[i + 1:]


def random_items(rng):
    n = rng.choice([rng.randrange(0, 9), rng.randrange(9, 20), rng.randrange(9, 40),
                    rng.randrange(20, 80)])
    shape = rng.choice([0, 1, 2, 3, 4, 5, 6, 6, 7])
    length = rng.choice([1, 2, 3, rng.randrange(4, 12), rng.randrange(12, 40)])
    if shape == 0:  # sentences repeated in cycles
        pool = [sentence(rng, length) for _ in range(rng.randrange(1, 9))]
        items = [pool[i % len(pool)] for i in range(n)]
    elif shape == 1:  # a pool drawn at random
        pool = [sentence(rng, length) for _ in range(rng.randrange(1, 12))]
        items = [rng.choice(pool) for _ in range(n)]
    elif shape == 2:  # near-duplicates of a few sentences
        pool = [sentence(rng, length) for _ in range(rng.randrange(1, 5))]
        items = [near_duplicate(rng, rng.choice(pool)) if rng.random() < 0.7
                 else rng.choice(pool) for _ in range(n)]
    elif shape == 3:  # all distinct
        items = [sentence(rng, length) for _ in range(n)]
    elif shape == 4:  # a distinct head, then repeats of it
        head = [sentence(rng, length) for _ in range(rng.randrange(1, max(2, n)))]
        items = (head + [rng.choice(head) for _ in range(n)])[:n]
    elif shape == 5:  # a repetitive head, then distinct noise (the compressibility check)
        cut = rng.randrange(0, n + 1)
        line = sentence(rng, length)
        items = [line] * cut + [sentence(rng, length) for _ in range(n - cut)]
    elif shape == 6:  # one word sequence spaced and cased differently: the same word pairs
        words_of = sentence(rng, length).split()
        items = [rng.choice(SPACES).join(w.upper() if rng.random() < 0.2 else w
                                         for w in words_of) for _ in range(n)]
    else:  # short and odd items: empty texts, white space only, single characters
        items = [rng.choice(["", " ", "\t", "a", "B", "ab", "a b", "abc", "abcd", "xyz w",
                             "\u00a0", "é", "Σ"]) for _ in range(n)]
    return items


def random_case(rng):
    items = random_items(rng)
    n = len(items)
    min_k = rng.choice([0, 0, 3, 3, 5, 10, rng.randrange(0, n + 3)])
    max_k = rng.choice([None, None, rng.randrange(0, n + 5), rng.randrange(1, 20)])
    bias = rng.choice([1.0, 1.0, 1.0, 0.5, 1.5, 2.0, 0.0, 0.7, round(rng.uniform(0, 3), 3)])
    return items, min_k, max_k, bias


def test_random_lists_match_the_model():
    rng = random.Random(107)
    cases = [random_case(rng) for _ in range(2500)]
    got = engine(cases)
    branches = {}
    for case, (k, distinct) in zip(cases, got):
        items, min_k, max_k, bias = case
        expected, branch = optimal_k(*case)
        assert (k, distinct) == (expected, count_unique(items) if items else 0), case
        branches[branch] = branches.get(branch, 0) + 1
    # Every branch of the decision was taken often enough to matter.
    for branch in ["few", "distinct", "flat", "straight", "knee", "+raised"]:
        assert sum(v for b, v in branches.items() if branch in b) >= 30, branches
