#!/usr/bin/env python3
"""Write tests/data/tokenizer/golden.json: a small corpus and the token ids the
reference tokenizer gives each text (its ordinary encoding). Run from the repo
root with the .venv python: .venv/bin/python scripts/gen_tokenizer_golden.py"""
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from cl100k_reference import ROOT, encoding  # noqa: E402

OUT = ROOT / "tests" / "data" / "tokenizer" / "golden.json"

CORPUS = {
    "english prose": (
        "The scheduler keeps every task in a table ordered by priority. When a task waits on I/O, "
        "it yields; the kernel records why, and resumes it once the result arrives. Nothing here "
        "reads a clock: time comes only from inputs, so a replay reproduces the run bit for bit.\n\n"
        "Compaction starts at 80% pressure (roughly 102,400 of 128,000 tokens) and aims for 65%."),
    "source code": (
        "#include <vector>\n\nint sum(const std::vector<int>& xs) {\n  int total = 0;\n"
        "  for (int x : xs) total += x;  // no overflow check\n  return total;\n}\n\n"
        "def fib(n: int) -> int:\n    a, b = 0, 1\n    for _ in range(n):\n        a, b = b, a + b\n"
        "    return a\n\nif __name__ == \"__main__\":\n\tprint(fib(30))\r\n"),
    "json": json.dumps({"id": "call_01HX", "type": "function", "arguments": {"path": "/tmp/a b.txt",
                       "lines": [1, 2, 300, -4.5e-7], "flags": {"dry_run": True, "mode": None}},
                       "note": "quote \" and backslash \\ and tab \t"}, indent=2),
    "chinese and japanese": "自然语言处理是人工智能的一个分支。東京の天気は晴れです。カタカナとひらがな、漢字。",
    "korean": "안녕하세요, 세계! 토큰 수를 셉니다.",
    "emoji and combining marks": "👍🏽 👨‍👩‍👧‍👦 🏳️‍🌈 e\u0301 n\u0303 a\u030a\u0301 Z\u0351\u0352\u0353algo ✅✔︎",
    "mixed scripts": "Привет мир, γειά σου κόσμε, مرحبا بالعالم, שלום עולם, नमस्ते दुनिया, hello!",
    "white space runs": "a" + " " * 17 + "b\t\t\t c\n\n\n\n d \r\n\r\n\r\n   \n\t \n" + " " * 9 + "\u3000\u00a0x   ",
    "newline runs": "\n" * 40 + "end" + "\r\n" * 7 + "  ",
    "digits": "0 12 345 6789 1234567890 3.14159 2026-12-14 1,000,000 ¹²³ ٣٤٥ ⅠⅡⅢ",
    "contractions in capitals": "I'M SURE YOU'RE RIGHT; WE'LL SEE, THEY'VE SAID IT'S DONE AND HE'D GO. 'S 'T 'Ll 'rE",
    "special token markers": "<|endoftext|> before <|fim_prefix|><|fim_middle|><|fim_suffix|> and <|endofprompt|>.",
    "punctuation": "!!! ??? ... --- *** ((())) [[]] {{}} <<>> ~~ `code` 'quoted' \"double\" »fr« ¿qué?",
    "url and path": "https://example.org/a/b?c=1&d=%20#frag C:\\Users\\x\\file.txt ~/.config/app.toml",
    "long word": "Pneumonoultramicroscopicsilicovolcanoconiosis" * 3 + " " + "x" * 70,
}


def main():
    enc = encoding()
    records = [{"name": name, "text": text, "ids": enc.encode_ordinary(text)} for name, text in CORPUS.items()]
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text(json.dumps(records, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
    print(f"{OUT}: {len(records)} texts")


if __name__ == "__main__":
    main()
