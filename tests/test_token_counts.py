"""Token counts of the engine against the reference tokenizer (tiktoken), on all four encodings.

tiktoken runs offline: its cache folder gets the vendored tables under the SHA-1 names of
their download addresses. The engine's counts come from the count_tokens test tool, fed many
texts per run (one file each). Every count must be equal.
"""

import json
import os
import random
import shutil
import subprocess

import pytest

from helpers import ROOT, import_required, needs_tool, tool_path

TOOL = tool_path("WISP_COUNT_TOKENS", "count_tokens")
TABLES = ROOT / "data" / "encodings"
CACHE_NAMES = {
    "o200k_base": "fb374d419588a4632f3f557e76b4b70aebbca790",
    "cl100k_base": "9b5ad71b2ce5302211f9c61530b329a4922fc6a4",
    "p50k_base": "ec7223a39ce59f226a68acc30dc1af2788490e15",
    "r50k_base": "0ea1e91bbb3a60f729a8dc8f777fd2fc07cd8df4",
}
ENCODINGS = list(CACHE_NAMES)

pytestmark = needs_tool(TOOL)


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    tiktoken = import_required("tiktoken")
    cache = tmp_path_factory.mktemp("tiktoken_cache")
    for name, sha1 in CACHE_NAMES.items():
        shutil.copyfile(TABLES / f"{name}.tiktoken", cache / sha1)
    old = os.environ.get("TIKTOKEN_CACHE_DIR")
    os.environ["TIKTOKEN_CACHE_DIR"] = str(cache)
    try:
        yield {name: tiktoken.get_encoding(name) for name in ENCODINGS}
    finally:
        if old is None:
            del os.environ["TIKTOKEN_CACHE_DIR"]
        else:
            os.environ["TIKTOKEN_CACHE_DIR"] = old


def engine_counts(encoding, texts, folder):
    """Counts of every text by count_tokens, one run for all of them."""
    folder.mkdir(exist_ok=True)
    paths = []
    for i, text in enumerate(texts):
        path = folder / f"{i:05d}.txt"
        path.write_bytes(text.encode("utf-8"))
        paths.append(str(path))
    out = subprocess.run([TOOL, encoding, *paths], capture_output=True, check=True).stdout
    lines = out.decode().splitlines()
    assert [line.split("\t")[1] for line in lines] == paths
    return [int(line.split("\t")[0]) for line in lines]


def assert_counts_equal(reference, texts, tmp_path):
    for encoding in ENCODINGS:
        got = engine_counts(encoding, texts, tmp_path / encoding)
        want = [len(reference[encoding].encode_ordinary(t)) for t in texts]
        bad = [(t, g, w) for t, g, w in zip(texts, got, want) if g != w]
        assert not bad, f"{encoding}: {len(bad)} of {len(texts)} differ, first: {bad[0]!r}"


# --- corpus ---------------------------------------------------------------------------------

def source_code():
    texts = []
    for pattern in ("core/src/tokenizer/*.cc", "core/src/util/*.h", "tools/*.py", "tests/*.py"):
        for path in sorted(ROOT.glob(pattern))[:6]:
            texts.append(path.read_text(encoding="utf-8"))
    texts.append(
        "def f(x):\n\treturn x**2  # square\n\nclass A:\n    pass\n"
        "for (int i = 0; i < n; ++i) { a[i] += b[i] >> 2; }\n"
        "fn main() -> Result<(), Box<dyn Error>> { println!(\"{:?}\", v); Ok(()) }\n"
        "SELECT id, name FROM users WHERE email LIKE '%@example.com' ORDER BY id DESC;\n"
        "const url = `https://example.com/api/v2/items?id=${id}&q=${encodeURIComponent(q)}`;\n"
        "#include <vector>\r\n#define MAX(a,b) ((a)>(b)?(a):(b))\r\n//comment///\n/*x*/\n")
    return texts


def json_texts():
    rng = random.Random(7)
    words = ["alpha", "Beta", "GAMMA", "δέλτα", "эпсилон", "ζήτα", "東京", "ไทย", "مرحبا", "😀"]
    rows = []
    for i in range(60):
        rows.append({
            "id": i, "uuid": "%08x-%04x-4%03x-a%03x-%012x" % tuple(rng.getrandbits(b) for b in
                                                               (32, 16, 12, 12, 48)),
            "name": rng.choice(words) + " " + rng.choice(words), "score": rng.random() * 1e3,
            "tags": rng.sample(words, 3), "ok": rng.random() < 0.5, "none": None,
            "nested": {"path": "/var/log/app-%d.log" % i, "n": [rng.randint(-9999, 99999)] * 3},
        })
    return [json.dumps(rows), json.dumps(rows, indent=2, ensure_ascii=False),
            json.dumps(rows[:5], indent="\t"), json.dumps({"a": [], "b": {}, "c": "\\\"\n"})]


def log_texts():
    rng = random.Random(11)
    levels = ["INFO", "WARN", "ERROR", "DEBUG", "error", "Fatal"]
    lines = []
    for i in range(300):
        lines.append(
            "2024-03-%02dT%02d:%02d:%02d.%03dZ [%s] pid=%d 10.0.%d.%d GET /api/v1/items/%d?x=%d "
            "took %dms user='bob''s' status=%d" % (
                rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59),
                rng.randint(0, 999), rng.choice(levels), rng.randint(1, 99999), rng.randint(0, 255),
                rng.randint(0, 255), i, rng.randint(0, 10**9), rng.randint(0, 5000),
                rng.choice([200, 404, 500])))
    text = "\n".join(lines)
    trace = ("Traceback (most recent call last):\n  File \"/usr/lib/python3.11/x.py\", line 12, in f\n"
             "    raise ValueError('bad')\nValueError: bad\n")
    return [text, text.replace("\n", "\r\n"), trace * 20]


PROSE = [
    "The quick brown fox jumps over the lazy dog. It's 5 o'clock; we'll see what THEY'VE done.",
    "Ça a été l'été où Noël et Zoë ont mangé des crêpes à Saint-Étienne. Größe, Straße, ÄÖÜ.",
    "Tiếng Việt có dấu: người, được, những, chữ Quốc ngữ.",
    "Съешь же ещё этих мягких французских булок, да выпей чаю. ПРИВЕТ, Мир!",
    "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία. ΑΥΤΌ ΕΊΝΑΙ ΚΕΦΑΛΑΊΑ· ς σ Σ.",
    "我能吞下玻璃而不伤身体。这是一个测试句子，包含中文标点符号！",
    "私はガラスを食べられます。それは私を傷つけません。カタカナとひらがな、漢字。",
    "나는 유리를 먹을 수 있어요. 그래도 아프지 않아요. 한국어 문장입니다.",
    "ฉันกินกระจกได้ แต่มันไม่ทำให้ฉันเจ็บ ภาษาไทยไม่มีช่องว่างระหว่างคำ",
    "أنا قادر على أكل الزجاج و هذا لا يؤلمني. النص العربي مع التشكيل: مُحَمَّد",
    "אני יכול לאכול זכוכית וזה לא מזיק לי.",
    "मैं काँच खा सकता हूँ और मुझे उससे कोई चोट नहीं पहुंचती. १२३४५ अंक",
    "Emoji: 😀😃😄 👩‍👩‍👧‍👦 👍🏽 🇯🇵🇫🇷 ❤️ 🏳️‍🌈 ✨🎉 — done! 1️⃣ #️⃣",
    "Mixed: HTTPServer parseJSONData iPhone McDonald's O'Neill ǅemal ǈubljana ᾈ ﬁne ﬀ",
]


def prose_texts():
    texts = list(PROSE)
    texts.append("\n\n".join(PROSE * 3))
    texts.append(" ".join(PROSE).upper())
    texts.append(" ".join(PROSE).lower())
    return texts


def space_texts():
    texts = []
    for n in (1, 2, 3, 17, 100, 5000):
        for ws in (" ", "\t", "\n", "\r\n", " \n", "\u00a0", "\u3000", "\u2028", " \t"):
            run = ws * n
            texts += [run, "a" + run, run + "a", "a" + run + "b", "1" + run + "2", "!" + run + "?",
                      "x" + run + "\n", run + "'s", "end" + run]
    texts.append("a" + " " * 70000 + "b")
    texts.append(" \n \n\t\t\n   \r\n  x  \n\n\n   \t")
    return texts


def repeated_texts():
    texts = []
    for ch in ("a", "A", "é", "ы", "漢", "!", ".", "-", "=", "1", "٣", "😀", "\u0301", "'", "/"):
        for n in (2, 3, 7, 8, 9, 64, 129, 1000, 20000):
            texts.append(ch * n)
    texts.append("ab" * 10000)
    texts.append("abc" * 7000)
    texts.append("".join(random.Random(3).choice("abcdefghij") for _ in range(30000)))
    texts.append("".join(random.Random(4).choice("漢字仮名交じり文") for _ in range(3000)))
    texts.append("".join(random.Random(5).choice("!@#$%^&*()[]{}<>") for _ in range(5000)))
    texts.append("ก" * 5000 + "ข" * 5000)
    return texts


def crlf_texts():
    base = "line one\r\nline two\r\n\r\n  indented\r\n\tTabbed\r\n!!\r\n// x\r\n123\r\n\r"
    return [base, base * 50, "\r" * 10 + "a", "\r\n" * 20, "a\r\rb\n\rc", "x /\r\n/\r\n", " \r\n "]


def contraction_texts():
    suffixes = []
    for s in ("s", "t", "re", "ve", "m", "ll", "d"):
        variants = {""}
        for ch in s:
            variants = {v + c for v in variants for c in (ch, ch.upper())}
        suffixes += sorted(variants)
    suffixes += ["\u017f", "\u017ft", "x", "", "\u212a"]  # long s, Kelvin sign
    texts = []
    for word in ("dog", "DOG", "Dog", "dOG", "I", "a", "漢字", "ǅx", "ʰ", "9", " ", "!", "\u0301",
                 "'", ""):
        texts.append(" ".join(word + "'" + s for s in suffixes))
        texts.append("".join(word + "'" + s + "x" for s in suffixes))
        texts.append("\n".join("'" + s + word for s in suffixes))
    return texts


ADVERSARIAL = (
    list("aAbBzZsSTtrRvVeEmMlLdDiI") + list("0123456789") + list("'''/ \t\n\r\r\n.,;:!?-_()\"") +
    ["\u0301", "\u0308", "\u0903", "\u20dd", "\u0e31", "\u064b",  # marks Mn, Mc, Me
     "\u0660", "\u0669", "\u0966", "\uff11", "\u00b2", "\u2163", "\u216b", "\u2460", "\U0001d7d8",  # numbers
     "\u017f", "\u0130", "\u0131", "\u212a", "\u01c5", "\u1f88", "\u02b0", "\u00aa", "\u3005",  # letters
     "\u00a0", "\u2028", "\u2029", "\u3000", "\u0085", "\u1680", "\u200b", "\u200d", "\ufeff",  # spaces etc
     "\x00", "\x01", "\x1c", "\x1f", "\x7f", "\x9f", "\x0b", "\x0c",  # controls
     "漢", "ไ", "ก", "ب", "ж", "Ж", "ω", "Ω", "😀", "🏽", "€", "©", "\ue000", "\U000e0001"]
)


def random_texts(count, seed):
    rng = random.Random(seed)
    texts = []
    for _ in range(count):
        n = rng.choice([1, 2, 3, 5, 8, 13, 40, 120, 400])
        texts.append("".join(rng.choice(ADVERSARIAL) for _ in range(n)))
    return texts


def multilingual_texts(count, seed):
    """Words glued from the start of one word and the end of another, across scripts, so that
    few of them repeat (merging, not remembered counts, decides), with the joints and cases
    that move piece boundaries."""
    rng = random.Random(seed)
    words = [w for line in PROSE for w in line.split(" ") if w]
    joints = [" ", " ", " ", "", "\n", ", ", ". ", "  ", "\t", "'s ", "'LL ", " 42 ", "\u00a0",
              "\r\n", "/", " \u2014 ", "\u3002"]
    texts = []
    for _ in range(count):
        out = []
        for _ in range(rng.choice([1, 2, 5, 20, 80, 300])):
            a, b = rng.choice(words), rng.choice(words)
            word = a[:rng.randint(1, len(a))] + b[rng.randint(0, len(b) - 1):]
            roll = rng.random()
            if roll < 0.1:
                word = word.upper()
            elif roll < 0.2:
                word = word.capitalize()
            out.append(word + rng.choice(joints))
        texts.append("".join(out))
    return texts


ACCENTED = ("aeiounrstlcdmpgbhfvkwyzq" "AEIOUNRSTLCDM" "éèêëàâäáãåçñüúùûöóòôõøœæßíìîïýÿ"
            "ÉÈÊÀÂÄÁÇÑÜÚÖÓØŒÆÍÎ" "ąćęłńśźżőűřšžčďťňůğışţăâ" "ẞễựḿẹ" "\u0301\u0300\u0308\u0327")


def accent_texts(count, seed):
    """Short words of Latin letters with accents (precomposed and combining, of two bytes and
    of three) in every mix with ASCII, upper and lower case: pieces that merging starts from
    whole characters and pairs of bytes, and that are seldom tokens themselves."""
    rng = random.Random(seed)
    joints = [" ", " ", " ", "'", "-", ", ", "\n", ""]
    texts = []
    for _ in range(count):
        words = []
        for _ in range(rng.choice([1, 3, 10, 40])):
            n = rng.choice([1, 2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24])
            ascii_share = rng.random()
            word = "".join(rng.choice(ACCENTED[:37]) if rng.random() < ascii_share
                           else rng.choice(ACCENTED[37:]) for _ in range(n))
            words.append(word + rng.choice(joints))
        texts.append("".join(words))
    return texts


# --- tests ----------------------------------------------------------------------------------

@pytest.mark.parametrize("corpus", [source_code, json_texts, log_texts, prose_texts, space_texts,
                                    repeated_texts, crlf_texts, contraction_texts])
def test_corpus_counts_equal(reference, tmp_path, corpus):
    assert_counts_equal(reference, corpus(), tmp_path)


def test_adversarial_random_counts_equal(reference, tmp_path):
    assert_counts_equal(reference, random_texts(3000, seed=2024), tmp_path)


def test_multilingual_random_counts_equal(reference, tmp_path):
    assert_counts_equal(reference, multilingual_texts(600, seed=77), tmp_path)


def test_accented_random_counts_equal(reference, tmp_path):
    assert_counts_equal(reference, accent_texts(1500, seed=2026), tmp_path)


def test_long_multilingual_text_counts_equal(reference, tmp_path):
    # Long texts also remember their own merged pieces: each glued word seen again far apart.
    text = "".join(multilingual_texts(300, seed=78))
    assert_counts_equal(reference, [text, text + text[::-1]], tmp_path)


def test_long_accented_text_counts_equal(reference, tmp_path):
    # A long text of rare words mostly of ASCII: its joins that form no token are not
    # remembered, and the texts counted after it (the same process) find the cache as it left it.
    text = "".join(accent_texts(2500, seed=2027))
    assert len(text.encode()) > 64 << 10
    assert_counts_equal(reference, [text, text[::-1]] + accent_texts(200, seed=2028), tmp_path)


def test_special_token_text_is_ordinary_text(reference, tmp_path):
    texts = ["<|endoftext|>", "a<|endoftext|>b <|fim_prefix|><|im_start|>user\nhi<|im_end|>"]
    assert_counts_equal(reference, texts, tmp_path)


def test_standard_input_and_empty_text(reference, tmp_path):
    for encoding in ENCODINGS:
        out = subprocess.run([TOOL, encoding], input=b"hello world", capture_output=True,
                             check=True).stdout
        assert out == b"%d\t-\n" % len(reference[encoding].encode_ordinary("hello world"))
    empty = tmp_path / "empty.txt"
    empty.write_bytes(b"")
    out = subprocess.run([TOOL, "o200k_base", str(empty)], capture_output=True, check=True).stdout
    assert out == f"0\t{empty}\n".encode()


def test_bad_usage():
    assert subprocess.run([TOOL], capture_output=True).returncode == 2
    assert subprocess.run([TOOL, "gpt2"], capture_output=True).returncode == 2
    assert subprocess.run([TOOL, "o200k_base", "/nonexistent/file"],
                          capture_output=True).returncode == 1
