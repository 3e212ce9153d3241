"""Token counter speed on a mixed corpus (prose, code, JSON, CJK; about 6 MB) against
the reference tokenizer (tiktoken's single-threaded encode_ordinary) in the same run, then
each kind of text alone (and a long mixed Markdown document) against the reference and the
exact cl100k peers that are installed, each on one thread, best of several counts of the same
text; against the fastest exact peer also its first count of the text in a new process, since
a peer may keep what it counted across calls (the counter keeps nothing between counts). A
peer whose count differs from the reference's is named and left out of the comparison."""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
from cl100k_reference import encoding  # noqa: E402
import tokenizer_corpus  # noqa: E402
from tokenizer_corpus import corpus  # noqa: E402
from _versus import versus  # noqa: E402


def peers(enc):
    """The installed benchmark-only peers, exact cl100k counters, as name -> count(text)."""
    found = {}
    try:  # C++
        import quicktok
        q = quicktok.get_encoding("cl100k_base")
        found["quicktok-v1"] = q.count
    except Exception:  # noqa: BLE001 - a peer that does not load is skipped
        pass
    try:  # Rust, vocabulary compiled in; one thread, as the others
        import toktok
        found["toktok-rs"] = lambda text: toktok.batch_count([text], "cl100k_base", threads=1)[0]
    except Exception:  # noqa: BLE001
        pass
    try:  # Rust, on the reference's vocabulary and pattern
        import riptoken
        r = riptoken._build_encoding(enc)
        found["riptoken"] = lambda text: len(r.encode_ordinary(text))
    except Exception:  # noqa: BLE001
        pass
    try:  # Rust, its own compressed vocabulary
        import bpe_openai
        b = bpe_openai.get_encoding("cl100k_base")
        found["bpe-openai"] = lambda text: len(b.encode_ordinary(text))
    except Exception:  # noqa: BLE001
        pass
    return found


RUNS = 5


def build_dir():
    if "KERNEL_BUILD_DIR" in os.environ:
        return pathlib.Path(os.environ["KERNEL_BUILD_DIR"])
    for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        if entry.endswith("python") and pathlib.Path(entry, "..", "bench").is_dir():
            return pathlib.Path(entry).parent
    return ROOT / "build"


def main():
    text, shares = corpus()
    data = text.encode("utf-8")
    mb = len(data) / 1e6
    print("corpus: %.2f MB (%s)" % (mb, ", ".join("%s %.2f MB" % (k, v / 1e6) for k, v in shares.items())))

    tool = build_dir() / "bench" / "tokenizer"
    with tempfile.NamedTemporaryFile(suffix=".txt") as f:
        f.write(data)
        f.flush()
        out = subprocess.run([str(tool), f.name, str(RUNS)], capture_output=True, text=True, check=True).stdout.split()
    ours_tokens, ours_s = int(out[1]), float(out[5])

    enc = encoding()
    enc.encode_ordinary("warm up")
    ref_s = float("inf")
    for _ in range(RUNS):
        t = time.perf_counter()
        ref_tokens = len(enc.encode_ordinary(text))
        ref_s = min(ref_s, time.perf_counter() - t)
    if ref_tokens != ours_tokens:
        sys.exit("token counts differ: counter %d, reference %d" % (ours_tokens, ref_tokens))

    print("%-26s %10.2f Mtok/s %8.2f MB/s" % ("counter (count)", ours_tokens / ours_s / 1e6, mb / ours_s))
    print("%-26s %10.2f Mtok/s %8.2f MB/s" % ("reference encode_ordinary", ref_tokens / ref_s / 1e6, mb / ref_s))
    print("tokens %d, best of %d runs each; the counter is %s" % (ours_tokens, RUNS, versus(ours_s, ref_s, "the reference")))
    by_kind(tool, enc)


def best_seconds(work, runs=RUNS):
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - t)
    return best


FIRST_COUNT = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import tokenizer_bench
from cl100k_reference import encoding
count = tokenizer_bench.peers(encoding())[sys.argv[3]]
text = open(sys.argv[4], encoding="utf-8").read()
count("warm up")
start = time.perf_counter()
count(text)
print(time.perf_counter() - start)
"""


def first_count_seconds(peer, path, runs=2):
    """A peer's first count of a text in a new process (after counting a few words): a peer
    that keeps what it has counted across calls is then measured as the counter always
    runs, with nothing carried over from the last count."""
    best = float("inf")
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", FIRST_COUNT, str(ROOT / "bench"), str(ROOT / "scripts"), peer, path],
                             capture_output=True, text=True, check=True).stdout
        best = min(best, float(out))
    return best


def markdown_document():
    """A long mixed Markdown text: the project's own documents (prose, tables, lists, code
    and JSON in fences) one after another."""
    paths = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
    return "\n\n".join(p.read_text(encoding="utf-8") for p in paths)


def by_kind(tool, enc):
    """Each kind of text alone: the counter, the reference and the installed peers."""
    import random
    rng = random.Random(20261214)
    kinds = {"prose": tokenizer_corpus.prose(rng, 2_500_000), "code": tokenizer_corpus.code(1_500_000),
             "json": tokenizer_corpus.json_text(rng, 1_200_000), "cjk": tokenizer_corpus.cjk(rng, 900_000),
             "markdown": markdown_document()}
    kinds["mixed"] = corpus()[0]
    found = peers(enc)
    names = list(found)
    print("%-9s %9s %9s %s  %s" % ("kind", "ours MB/s", "ref MB/s", " ".join("%12s" % n for n in names),
                                   "the counter against the reference and the fastest exact peer"))
    inexact = set()
    for name, text in kinds.items():
        data = text.encode("utf-8")
        mb = len(data) / 1e6
        runs = max(RUNS, int(5e6 / len(data)))  # short texts run more often
        with tempfile.NamedTemporaryFile(suffix=".txt") as f:
            f.write(data)
            f.flush()
            out = subprocess.run([str(tool), f.name, str(runs)], capture_output=True, text=True, check=True).stdout.split()
        ours_tokens, ours_s = int(out[1]), float(out[5])
        ref_tokens = len(enc.encode_ordinary(text))
        if ref_tokens != ours_tokens:
            sys.exit("%s: token counts differ: counter %d, reference %d" % (name, ours_tokens, ref_tokens))
        ref_s = best_seconds(lambda: enc.encode_ordinary(text), runs)
        cells, fastest = [], None
        for peer in names:
            count = found[peer]
            try:
                peer_tokens = count(text)
            except Exception:  # noqa: BLE001 - a peer may refuse a long text
                cells.append("%12s" % "refuses")
                continue
            if peer_tokens != ref_tokens:
                inexact.add(peer)
                cells.append("%12s" % "inexact")
                continue
            peer_s = best_seconds(lambda: count(text), runs)
            cells.append("%12.1f" % (mb / peer_s))
            if fastest is None or peer_s < fastest[1]:
                fastest = (peer, peer_s)
        against = versus(ours_s, ref_s, "the reference")
        if fastest is not None:
            against += ", " + versus(ours_s, fastest[1], fastest[0])
            with tempfile.NamedTemporaryFile(suffix=".txt") as f:
                f.write(data)
                f.flush()
                first_s = first_count_seconds(fastest[0], f.name)
            against += " (its first count in a process: %s)" % versus(ours_s, first_s, fastest[0])
        print("%-9s %9.1f %9.1f %s  %s" % (name, mb / ours_s, mb / ref_s, " ".join(cells), against))
    for peer in sorted(inexact):
        print("%s: a count differs from the reference's; left out of the comparison" % peer)
    if not names:
        print("no peer installed (%s): the peer columns are skipped" % "quicktok-v1, toktok-rs, riptoken, bpe-openai")


if __name__ == "__main__":
    main()
