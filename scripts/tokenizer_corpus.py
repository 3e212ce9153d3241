"""A deterministic mixed corpus for the tokenizer benchmark: English technical prose,
source code, JSON and CJK text, about 6 MB, the same bytes on every run."""
import json
import pathlib
import random

ROOT = pathlib.Path(__file__).resolve().parent.parent

WORDS = """the of and to a in is that for it as with be on by this are or from an at which not
can when each its all but if one has was more than only must into also any other may these
their will no so we there after before then where while through between until without
kernel task context token budget prompt message history tool call result input output state
record journal checkpoint replay scheduler workflow node graph policy governance authority
signal effect provider model counter vocabulary text byte piece merge rank encoder request
response error value field list table map index order digest hash version process thread
memory cache file buffer stream queue heap stack frame pointer reference object class type
function method parameter argument return default configuration option limit threshold
pressure compaction summary partition window turn step transition commit abort prepare
run build test bench measure count truncate split join parse decode encode write read load
store keep drop add remove update insert replace check verify refuse accept reject allow
deny grant lease expire renew restore resume pause wait wake spawn launch join close open
fast slow large small long short first last next previous every same different exact
deterministic immutable shared local global public private internal external optional
required valid invalid empty full new old current stable""".split()
CAPS = ["The", "A", "Each", "When", "If", "This", "Every", "No", "Only", "After"]


def prose(rng, size):
    out, n = [], 0
    while n < size:
        sentences = []
        for _ in range(rng.randint(3, 7)):
            words = [rng.choice(CAPS)] + [rng.choice(WORDS) for _ in range(rng.randint(6, 22))]
            if rng.random() < 0.3:
                words.insert(rng.randint(2, len(words) - 1), str(rng.choice([2, 8, 16, 64, 100, 1024, 4096])))
            if rng.random() < 0.25:
                words.insert(rng.randint(2, len(words) - 1), "(" + rng.choice(WORDS) + ")")
            text = " ".join(words)
            if rng.random() < 0.3:
                text = text.replace(" ", ", ", 1)
            sentences.append(text + rng.choice([".", ".", ".", ";", ":", "?", "!"]))
        para = " ".join(sentences).replace(" it is ", " it's ").replace(" is not ", " isn't ")
        out.append(para + "\n\n")
        n += len(para) + 2
    return "".join(out)


def code(size):
    # The tokenizer's own sources: real C++ and Python that change only with it.
    sources = sorted(p for pattern in ("src/tokenizer/*.cpp", "src/tokenizer/*.hpp", "tools/tokenize.cpp",
                                       "bench/tokenizer*", "scripts/*.py", "tests/test_tokenizer*.py")
                     for p in ROOT.glob(pattern) if "unicode_classes" not in p.name)
    texts = [p.read_text(encoding="utf-8") for p in sources]
    out, n, i = [], 0, 0
    while n < size:
        out.append(texts[i % len(texts)])
        n += len(out[-1])
        i += 1
    return "".join(out)


def json_text(rng, size):
    out, n, i = [], 0, 0
    while n < size:
        record = {
            "id": "evt_%08x" % rng.getrandbits(32), "seq": i, "kind": rng.choice(["tool_call", "message", "signal"]),
            "payload": {"name": rng.choice(WORDS), "args": [rng.randint(-10**6, 10**6) for _ in range(rng.randint(0, 5))],
                        "ratio": round(rng.random(), 6), "ok": rng.random() < 0.8, "note": None if rng.random() < 0.5
                        else " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 9)))},
        }
        line = json.dumps(record, indent=2 if i % 3 == 0 else None)
        out.append(line + "\n")
        n += len(line) + 1
        i += 1
    return "".join(out)


HAN = ("的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过家学对可里后小么心多天"
       "而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本见经头面公同三已老从动两长知民样现分将外但身"
       "些与高意进把法此实回二理美点月明其种声全工己话儿者向情部正名定女问力机给等几很业最间新什打便位因重被走电四第门")
KANA = "あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらりるれろわをんアイウエオカキクケコ"


def cjk(rng, size):
    out, n = [], 0
    while n < size:
        sentence = "".join(rng.choice(HAN if rng.random() < 0.8 else KANA) for _ in range(rng.randint(8, 30)))
        sentence += rng.choice("。、！？") + ("\n" if rng.random() < 0.2 else "")
        out.append(sentence)
        n += len(sentence.encode())
    return "".join(out)


def corpus():
    """The corpus as text, and the share of each kind in bytes."""
    rng = random.Random(20261214)
    parts = {"prose": prose(rng, 2_500_000), "code": code(1_500_000), "json": json_text(rng, 1_200_000),
             "cjk": cjk(rng, 900_000)}
    blocks = {k: [v[i:i + 65536] for i in range(0, len(v), 65536)] for k, v in parts.items()}
    # Interleave 64 KB blocks of each kind, so every part of the run sees a mix.
    mixed = []
    for i in range(max(len(b) for b in blocks.values())):
        for k in blocks:
            if i < len(blocks[k]):
                mixed.append(blocks[k][i])
    return "".join(mixed), {k: len(v.encode()) for k, v in parts.items()}
