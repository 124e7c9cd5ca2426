"""Token counting against tiktoken's encode_ordinary, per encoding and per kind of text.

The module does not count tokens for Python, so our side is the count_tokens tool
(build/cpp/count_tokens, or WISP_COUNT_TOKENS): one process per round counts the same bytes
the peer encodes, REPEATS times, and reports the best of its own timed counts (start-up and
file reading not timed). The peer, in this process, encodes the str REPEATS times per round
and its best is taken the same way, so both sides get as many tries and a warm start. Every
count is checked against the peer's before timing. The first cases are how long a fresh
process takes to make its first counter and count one word, and then also a word beyond ASCII
(the first such word builds the map of whole characters).

"records" is the kind of text the crusher counts when it compares two renderings of an array.
Counts of pieces seen before are remembered, and the texts above repeat a few sentences: the
"mixed" kinds glue the start of one word to the end of another, so that few words repeat and
the figure is mostly merging. With WISP_COUNT_TOKENS_BEFORE naming the count_tokens of another
build, that build is the peer "before", so a change's effect is one ratio of one run.
"""

import json
import os
import pathlib
import random
import shutil
import subprocess
import tempfile
import time

from compare import Case, Elapsed

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOL = os.environ.get("WISP_COUNT_TOKENS", str(ROOT / "build/cpp/count_tokens"))
BEFORE = os.environ.get("WISP_COUNT_TOKENS_BEFORE")
CACHE_NAMES = {
    "o200k_base": "fb374d419588a4632f3f557e76b4b70aebbca790",
    "cl100k_base": "9b5ad71b2ce5302211f9c61530b329a4922fc6a4",
}

PROSE = [
    "The committee met on Tuesday to discuss the budget for next year, and it wasn't easy.",
    "Researchers have found that sleep improves memory consolidation in healthy adults.",
    "She said the results were \"promising, but far from conclusive\" and asked for more data.",
    "In 1998, the company moved its headquarters to a larger building near the river.",
    "Weather forecasts predict heavy rain and strong winds along the northern coast tonight.",
    "If you'd like to join us, we'll meet at the library at half past seven; don't be late!",
    "Most of the students preferred the second option, although nobody could explain why.",
    "The old bridge, built in the nineteenth century, was finally closed for repairs.",
]

CYRILLIC = [
    "Съешь же ещё этих мягких французских булок, да выпей чаю.",
    "Комитет собрался во вторник, чтобы обсудить бюджет на следующий год.",
    "Исследователи выяснили, что сон улучшает память у здоровых взрослых людей.",
    "Прогноз погоды обещает сильный дождь и ветер на северном побережье сегодня ночью.",
    "Старый мост, построенный в девятнадцатом веке, наконец закрыли на ремонт.",
    "Большинство студентов выбрали второй вариант, хотя никто не мог объяснить почему.",
    "Комітет зібрався у вівторок, щоб обговорити бюджет на наступний рік.",
    "Дослідники з'ясували, що сон покращує пам'ять у здорових дорослих людей.",
    "Старий міст, збудований у дев'ятнадцятому столітті, нарешті закрили на ремонт.",
    "Прогноз погоди обіцяє сильний дощ і вітер на північному узбережжі сьогодні вночі.",
]

LATIN_ACCENTS = [
    "Ça a été l'été où Noël et Zoë ont mangé des crêpes à Saint-Étienne.",
    "Le comité s'est réuni mardi pour discuter du budget de l'année prochaine.",
    "Les prévisions météorologiques annoncent de fortes pluies sur la côte ce soir.",
    "Der Ausschuss traf sich am Dienstag, um den Haushalt für das nächste Jahr zu besprechen.",
    "Die alte Brücke über den Fluss wurde im neunzehnten Jahrhundert gebaut und ist gesperrt.",
    "Größere Straßenbaumaßnahmen führen zu Verzögerungen im öffentlichen Nahverkehr.",
    "El comité se reunió el martes para discutir el presupuesto del próximo año.",
    "Los investigadores descubrieron que el sueño mejora la memoria de los adultos sanos.",
    "¿Dónde está la estación? Mañana habrá lluvias fuertes en el norte de España.",
    "A comissão reuniu-se na terça-feira para discutir o orçamento do próximo ano.",
]

CJK = [
    "我能吞下玻璃而不伤身体。",
    "委员会星期二开会讨论明年的预算，讨论并不容易。",
    "研究人员发现，睡眠可以改善健康成年人的记忆巩固。",
    "天气预报说今晚北部沿海地区将有大雨和强风。",
    "这座建于十九世纪的老桥终于因维修而关闭了。",
    "私はガラスを食べられます。それは私を傷つけません。",
    "委員会は火曜日に集まり、来年の予算について話し合いました。",
    "研究者たちは、睡眠が健康な大人の記憶の定着を助けることを発見しました。",
    "天気予報によると、今夜は北部の海岸で大雨と強風が予想されています。",
    "十九世紀に建てられた古い橋は、ついに修理のために閉鎖されました。",
]

ARABIC = [
    "أنا قادر على أكل الزجاج و هذا لا يؤلمني.",
    "اجتمعت اللجنة يوم الثلاثاء لمناقشة ميزانية العام المقبل.",
    "وجد الباحثون أن النوم يحسن الذاكرة لدى البالغين الأصحاء.",
    "تتوقع نشرات الطقس أمطارا غزيرة ورياحا قوية على الساحل الشمالي الليلة.",
    "أغلق الجسر القديم الذي بني في القرن التاسع عشر أخيرا للإصلاح.",
    "فضل معظم الطلاب الخيار الثاني، رغم أن أحدا لم يستطع تفسير السبب.",
    "قال المدير إن النتائج واعدة لكنها بعيدة عن أن تكون حاسمة.",
    "انتقلت الشركة في عام ١٩٩٨ إلى مبنى أكبر بالقرب من النهر.",
]

THAI = [
    "ฉันกินกระจกได้ แต่มันไม่ทำให้ฉันเจ็บ",
    "คณะกรรมการประชุมกันในวันอังคารเพื่อหารือเกี่ยวกับงบประมาณของปีหน้า",
    "นักวิจัยพบว่าการนอนหลับช่วยให้ความจำของผู้ใหญ่ที่มีสุขภาพดีดีขึ้น",
    "พยากรณ์อากาศคาดว่าจะมีฝนตกหนักและลมแรงตามชายฝั่งทางเหนือในคืนนี้",
    "สะพานเก่าที่สร้างขึ้นในศตวรรษที่สิบเก้าถูกปิดเพื่อซ่อมแซมในที่สุด",
    "นักเรียนส่วนใหญ่ชอบตัวเลือกที่สอง แม้ว่าจะไม่มีใครอธิบายได้ว่าทำไม",
    "ภาษาไทยไม่มีช่องว่างระหว่างคำ จึงต้องตัดคำก่อนประมวลผล",
]


def _grow(parts, size, seed, joiner=" "):
    rng = random.Random(seed)
    out, total = [], 0
    while total < size:
        piece = rng.choice(parts)
        out.append(piece)
        total += len(piece.encode()) + len(joiner)
    return joiner.join(out)


def _mixed(parts, size, seed):
    """Words made of the start of one word of the parts and the end of another."""
    rng = random.Random(seed)
    words = [w for part in parts for w in part.split(" ") if w]
    out, total = [], 0
    while total < size:
        a, b = rng.choice(words), rng.choice(words)
        word = a[:rng.randint(1, len(a))] + b[rng.randint(0, len(b) - 1):]
        out.append(word)
        total += len(word.encode()) + 1
    return " ".join(out)


def _code(size):
    files = sorted(p for pattern in ("core/src/**/*.cc", "core/src/**/*.h", "tools/*.py",
                                     "tests/*.py")
                   for p in ROOT.glob(pattern) if "unicode_tables" not in p.name)
    code = "\n".join(p.read_text(encoding="utf-8") for p in files)
    while len(code.encode()) < size:
        code += code
    return code.encode()[:size].decode("utf-8", "ignore")


def _json(size):
    rng = random.Random(5)
    rows, total, i = [], 0, 0
    while total < size:
        row = {"id": i, "name": rng.choice(["alpha", "beta", "gamma", "delta"]) + str(i),
               "email": f"user{i}@example.com", "score": round(rng.random() * 100, 3),
               "active": rng.random() < 0.5, "tags": rng.sample(["a", "b", "c", "d", "e"], 2),
               "created": f"2024-0{rng.randint(1, 9)}-1{rng.randint(0, 9)}T10:00:00Z"}
        rows.append(row)
        total += len(json.dumps(row, indent=1)) + 2
        i += 1
    return json.dumps(rows, indent=1)


def _records(size):
    """Rows as the crusher's compact tables render them and its token comparison counts them:
    digits, signed numbers, coordinates, uuids, timestamps and a few short words per row."""
    rng = random.Random(6)
    words = ["alpha", "beta", "gamma", "delta", "error", "timeout", "release", "check", "build",
             "naïve", "café", "Zürich", "東京", "🚀"]
    rows, total = ["{active:bool,count:int,geo:json,id:int,score:float,text:string,uuid:string}"], 0
    while total < size:
        row = ",".join([
            rng.choice(["true", "false", "="]), str(rng.randint(0, 9)), str(rng.randint(0, 99999)),
            f'"[{rng.uniform(-90, 90):.6f},{rng.uniform(-180, 180):.6f}]"',
            str(rng.randint(-10**8, 10**8)), f"{rng.random() * 100:.2f}",
            " ".join(rng.choice(words) for _ in range(rng.randint(1, 8))),
            f"2024-0{rng.randint(1, 9)}-{rng.randint(10, 28)}T{rng.randint(10, 23)}:{rng.randint(10, 59)}:00Z",
            "%08x-%04x-4%03x-a%03x-%012x" % tuple(rng.getrandbits(b) for b in (32, 16, 12, 12, 48)),
        ])
        rows.append(row)
        total += len(row.encode()) + 1
    return "\n".join(rows)


def texts(size):
    return {
        "code": _code(size),
        "prose": _grow(PROSE, size, 1),
        "json": _json(size),
        "records": _records(size),
        "cyrillic": _grow(CYRILLIC, size, 2),
        "latin_accents": _grow(LATIN_ACCENTS, size, 3),
        "cjk": _grow(CJK, size, 4, ""),
        "arabic": _grow(ARABIC, size, 5),
        "thai": _grow(THAI, size, 6),
        "cyrillic mixed": _mixed(CYRILLIC, size, 12),
        "latin_accents mixed": _mixed(LATIN_ACCENTS, size, 13),
        "cjk mixed": _mixed(CJK, size, 14),
        "arabic mixed": _mixed(ARABIC, size, 15),
        "thai mixed": _mixed(THAI, size, 16),
    }


def _reference():
    cache = pathlib.Path(tempfile.mkdtemp(prefix="side_tokens_cache_"))
    for name, sha1 in CACHE_NAMES.items():
        shutil.copyfile(ROOT / "data/encodings" / f"{name}.tiktoken", cache / sha1)
    os.environ["TIKTOKEN_CACHE_DIR"] = str(cache)
    import tiktoken  # after the cache folder is set
    return {name: tiktoken.get_encoding(name) for name in CACHE_NAMES}


REPEATS = 5


def _best_of(fn, repeats=REPEATS):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return Elapsed(best)


def _tool(encoding, path, rounds=REPEATS, tool=TOOL):
    out = subprocess.run([tool, "--time", str(rounds), encoding, str(path)], capture_output=True,
                         check=True).stdout.decode().splitlines()
    ready = [float(x) for x in out[0].split("\t")[1:]]
    count, seconds, _ = out[1].split("\t")
    return int(count), float(seconds), ready


def cases(scale):
    if not os.path.exists(TOOL):
        print(f"# tokens: no {TOOL} (build it: cmake --build build/cpp --target count_tokens)")
        return []
    reference = _reference()
    folder = pathlib.Path(tempfile.mkdtemp(prefix="side_tokens_"))
    size = max(int(1_000_000 * scale), 1000)
    out = []
    first = folder / "word.txt"
    first.write_text("hello")
    for encoding in CACHE_NAMES:
        out.append(Case("tokens", f"{encoding} first counter, ms", 0,
                        lambda e=encoding, p=first: Elapsed(_tool(e, p, 1)[2][0]), unit="ms"))
        out.append(Case("tokens", f"{encoding[:6]} ...+first non-ASCII, ms", 0,
                        lambda e=encoding, p=first: Elapsed(_tool(e, p, 1)[2][1]), unit="ms"))
    for encoding, ref in reference.items():
        for name, text in texts(size).items():
            data = text.encode()
            path = folder / f"{name.replace(' ', '_')}.txt"
            path.write_bytes(data)
            want = len(ref.encode_ordinary(text))
            got = _tool(encoding, path, 1)[0]
            if got != want:
                raise SystemExit(f"count mismatch on {encoding}/{name}: {got} != {want}")
            peers = {"tiktoken": lambda r=ref, t=text: _best_of(lambda: r.encode_ordinary(t))}
            if BEFORE:
                peers["before"] = lambda e=encoding, p=path: Elapsed(_tool(e, p, tool=BEFORE)[1])
            out.append(Case("tokens", f"{encoding[:6]} {name} {len(data) / 1e6:.2g}MB", len(data),
                            lambda e=encoding, p=path: Elapsed(_tool(e, p)[1]), peers))
    return out
