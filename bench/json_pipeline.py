"""JSON layer throughput against Python: orjson (+ hashlib) and the standard json module.

Builds a fixed corpus (small ~1 KB envelopes, large ~1 MB tool results), runs
build/bench/json_pipeline on it, times the same three stages in Python, and prints
MB/s with the ratio of the kernel to each Python pipeline.

Python's stages: parse = loads; canonical write = dumps with sorted keys and no
whitespace; pipeline = loads + dumps + sha256.
"""
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import time

import orjson
from _versus import versus_rates

try:  # benchmark-only peer: a SIMD parser (tape only); skipped when not installed
    import simdjson
except ImportError:
    simdjson = None

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("KERNEL_BUILD_DIR", os.path.join(HERE, "..", "build"))


def envelope(rng, i):
    return {
        "operation_id": f"op-{i:06d}",
        "input_id": f"in-{rng.randrange(10**9):09d}",
        "observed_at_ms": str(1700000000000 + i),
        "input": {
            "kind": "resolve_effect",
            "effect_id": f"op-{i}:effect:{rng.randrange(1000)}",
            "outcome": {
                "status": "succeeded",
                "result": {
                    "kind": "provider",
                    "message": {
                        "role": "assistant",
                        "content": " ".join(rng.choice(WORDS) for _ in range(60)),
                        "tool_calls": [
                            {"call_id": f"call-{k}", "name": rng.choice(WORDS), "arguments": {"path": f"/tmp/{k}", "limit": k * 10, "ratio": k / 7}}
                            for k in range(3)
                        ],
                    },
                    "usage": {"input_tokens": rng.randrange(10**5), "output_tokens": rng.randrange(10**4)},
                },
            },
        },
    }


def tool_result(rng, size):
    rows = []
    total = 0
    while total < size:
        row = {
            "id": rng.randrange(10**12),
            "name": " ".join(rng.choice(WORDS) for _ in range(4)),
            "score": rng.random() * 100,
            "tags": [rng.choice(WORDS) for _ in range(3)],
            "active": rng.random() < 0.5,
            "note": "caf\u00e9 \u65e5\u672c \"quoted\" \\ line\nbreak" if rng.random() < 0.1 else None,
        }
        rows.append(row)
        total += 140
    return {"kind": "tool_output", "call_id": "call-1", "output": {"rows": rows, "count": len(rows)}}


WORDS = "the kernel journal record effect signal tool model context digest budget scheduler checkpoint replay".split()


def write_corpus(directory):
    rng = random.Random(7)
    small = [json.dumps(envelope(rng, i), ensure_ascii=False) for i in range(1000)]
    large = [json.dumps(tool_result(rng, 1 << 20), ensure_ascii=False) for _ in range(4)]
    paths = {}
    for name, docs in (("envelopes_1KB", small), ("tool_results_1MB", large)):
        path = os.path.join(directory, name + ".jsonl")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(docs))
        paths[name] = (path, [d.encode() for d in docs])
    return paths


def rate(docs, work):
    size = sum(len(d) for d in docs)
    best = 0.0
    for _ in range(3):
        n = 0
        start = time.perf_counter()
        while True:
            for d in docs:
                work(d)
            n += 1
            elapsed = time.perf_counter() - start
            if elapsed >= 0.3:
                break
        best = max(best, size * n / elapsed / 1e6)
    return best


def python_stages(docs):
    trees = [orjson.loads(d) for d in docs]
    it = iter(range(1 << 62))
    out = {}
    out["orjson"] = {
        "parse": rate(docs, orjson.loads),
        "canonical_write": rate(docs, lambda d, t=trees: orjson.dumps(t[next(it) % len(t)], option=orjson.OPT_SORT_KEYS)),
        "pipeline": rate(docs, lambda d: hashlib.sha256(orjson.dumps(orjson.loads(d), option=orjson.OPT_SORT_KEYS)).digest()),
    }
    dump = lambda v: json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    out["json"] = {
        "parse": rate(docs, json.loads),
        "canonical_write": rate(docs, lambda d, t=trees: dump(t[next(it) % len(t)])),
        "pipeline": rate(docs, lambda d: hashlib.sha256(dump(json.loads(d))).digest()),
    }
    return out


def main():
    exe = os.path.join(BUILD, "bench", "json_pipeline")
    if not os.path.exists(exe):
        print(f"missing {exe}: run `make bench`", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        corpus = write_corpus(tmp)
        args = [exe]
        for name, (path, _) in corpus.items():
            args += [name, path]
        kernel = {}
        for line in subprocess.run(args, check=True, capture_output=True, text=True).stdout.splitlines():
            row = json.loads(line)
            kernel[(row["case"], row["stage"])] = row["mb_per_s"]
        print(f"{'corpus':<18} {'stage':<16} {'kernel MB/s':>12} {'orjson MB/s':>12} {'json MB/s':>10}  kernel against each")
        for name, (_, docs) in corpus.items():
            py = python_stages(docs)
            for stage in ("parse", "canonical_write", "pipeline"):
                k = kernel[(name, stage)]
                o = py["orjson"][stage]
                j = py["json"][stage]
                print(f"{name:<18} {stage:<16} {k:>12.1f} {o:>12.1f} {j:>10.1f}  {versus_rates(k, o, 'orjson')},"
                      f" {versus_rates(k, j, 'json')}")
            if simdjson is not None:
                parser = simdjson.Parser()
                s = rate(docs, lambda d: parser.parse(d))
                k = kernel[(name, "parse")]
                print(f"{name:<18} {'parse (simdjson)':<16} {k:>12.1f} {s:>12.1f} {'':>10}  "
                      f"{versus_rates(k, s, 'pysimdjson Parser.parse')}")
        if simdjson is None:
            print("pysimdjson not installed: its parse row is skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
