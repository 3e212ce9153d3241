"""Host envelope decoding against orjson.loads of the same text.

Builds a corpus of start, resolve and host-control envelopes of about 1 KB, and resolve
envelopes carrying 1 MB tool results (plain text, and text that holds escaped JSON);
runs build/bench/host_input on it and prints, per corpus, the time of
WireEnvelope::from_json as a ratio to orjson.loads (lower is better) with its target.
Both sides measure process CPU time, which holds better than wall time on a busy machine.
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import time

import orjson
from _versus import versus_rates

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("KERNEL_BUILD_DIR", os.path.join(HERE, "..", "build"))
WORDS = "the kernel journal record effect signal tool model context digest budget scheduler checkpoint replay".split()


def text(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def envelope(i, inp):
    return {"operation_id": "op-1", "input_id": f"in-{i:06d}", "observed_at_ms": str(1700000000000 + i), "input": inp}


def start(rng, i):
    return envelope(i, {
        "kind": "start_operation",
        "entry": {"kind": "agent", "task": {"goal": text(rng, 30), "criteria": [text(rng, 6) for _ in range(3)],
                                            "metadata": {"priority": i % 5, "owner": "bench"}}},
        "initial_context": {
            "messages": [{"role": "system", "content": text(rng, 25)}, {"role": "user", "content": text(rng, 40)}],
            "knowledge": [{"content": text(rng, 10), "key": f"k{i}", "pinned": True}],
        },
    })


def tools(i, outputs):
    return envelope(i, {
        "kind": "resolve_effect",
        "effect_id": f"op-1:effect:{i}",
        "outcome": {"status": "succeeded", "result": {"kind": "tools", "results": [
            {"kind": "inline", "call_id": f"call-{k}", "result": {"output": out, "disposition": "recoverable"}}
            for k, out in enumerate(outputs)]}},
    })


def host_control(rng, i):
    return envelope(i, {"kind": "host_control", "command": {
        "kind": "update_task", "update": {"plan": [text(rng, 8) for _ in range(4)], "current_step": 2,
                                          "progress": text(rng, 40), "scratchpad": text(rng, 30),
                                          "directives": [text(rng, 5)]}}})


def write_corpus(directory):
    rng = random.Random(11)
    corpora = {
        "start_1KB": ([start(rng, i) for i in range(500)], 1.0),
        "resolve_1KB": ([tools(i, [text(rng, 40), text(rng, 50)]) for i in range(500)], 1.0),
        "host_control_1KB": ([host_control(rng, i) for i in range(500)], 1.0),
        "resolve_text_1MB": ([tools(i, [text(rng, 150000)]) for i in range(3)], 1.0),
        "resolve_json_1MB": ([tools(i, [json.dumps([{"id": k, "name": text(rng, 3), "tags": ["a", "b"], "note": "x\ny"}
                                                    for k in range(14000)])]) for i in range(3)], 1.5),
    }
    out = {}
    for name, (docs, target) in corpora.items():
        encoded = [json.dumps(d, ensure_ascii=False) for d in docs]
        path = os.path.join(directory, name + ".jsonl")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(encoded))
        out[name] = (path, [e.encode() for e in encoded], target)
    return out


def mb_per_s(docs, work):
    size = sum(len(d) for d in docs)
    best = 0.0
    for _ in range(3):
        n = 0
        start_time = time.process_time()
        while True:
            for d in docs:
                work(d)
            n += 1
            elapsed = time.process_time() - start_time
            if elapsed >= 0.2:
                break
        best = max(best, size * n / elapsed / 1e6)
    return best


def main():
    exe = os.path.join(BUILD, "bench", "host_input")
    if not os.path.exists(exe):
        print(f"missing {exe}: run `make bench`", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        corpus = write_corpus(tmp)
        args = [exe]
        for name, (path, _, _) in corpus.items():
            args += [name, path]
        kernel = {}
        for line in subprocess.run(args, check=True, capture_output=True, text=True).stdout.splitlines():
            row = json.loads(line)
            kernel[row["case"]] = row["mb_per_s"]
        print(f"{'envelope':<18} {'kernel MB/s':>12} {'orjson MB/s':>12}  kernel against orjson.loads")
        for name, (_, docs, target) in corpus.items():
            o = mb_per_s(docs, orjson.loads)
            k = kernel[name]
            print(f"{name:<18} {k:>12.1f} {o:>12.1f}  {versus_rates(k, o, 'orjson.loads')}"
                  f" (target: at most {target:.1f}x slower)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
