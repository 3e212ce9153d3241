"""Token counter speed on a mixed corpus (prose, code, JSON, CJK; about 6 MB) against
the reference tokenizer (tiktoken's single-threaded encode_ordinary) in the same run."""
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

try:  # benchmark-only peer: an exact cl100k counter in C++; skipped when not installed
    import quicktok
except ImportError:
    quicktok = None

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


def best_seconds(work):
    best = float("inf")
    for _ in range(RUNS):
        t = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - t)
    return best


def by_kind(tool, enc):
    """Each kind of text alone: the counter, the reference and (when installed) the peer."""
    import random
    rng = random.Random(20261214)
    kinds = {"prose": tokenizer_corpus.prose(rng, 2_500_000), "code": tokenizer_corpus.code(1_500_000),
             "json": tokenizer_corpus.json_text(rng, 1_200_000), "cjk": tokenizer_corpus.cjk(rng, 900_000)}
    kinds["mixed"] = corpus()[0]
    peer = quicktok.get_encoding("cl100k_base") if quicktok is not None else None
    print("%-8s %12s %12s %12s  %s" % ("kind", "counter MB/s", "ref MB/s", "peer MB/s", "the counter against each"))
    for name, text in kinds.items():
        data = text.encode("utf-8")
        mb = len(data) / 1e6
        with tempfile.NamedTemporaryFile(suffix=".txt") as f:
            f.write(data)
            f.flush()
            out = subprocess.run([str(tool), f.name, str(RUNS)], capture_output=True, text=True, check=True).stdout.split()
        ours_tokens, ours_s = int(out[1]), float(out[5])
        ref_tokens = len(enc.encode_ordinary(text))
        if ref_tokens != ours_tokens:
            sys.exit("%s: token counts differ: counter %d, reference %d" % (name, ours_tokens, ref_tokens))
        ref_s = best_seconds(lambda: enc.encode_ordinary(text))
        if peer is not None:
            peer_s = best_seconds(lambda: peer.count(text))
            print("%-8s %12.1f %12.1f %12.1f  %s, %s" % (name, mb / ours_s, mb / ref_s, mb / peer_s,
                                                       versus(ours_s, ref_s, "the reference"), versus(ours_s, peer_s, "the peer")))
        else:
            print("%-8s %12.1f %12.1f %12s  %s" % (name, mb / ours_s, mb / ref_s, "-", versus(ours_s, ref_s, "the reference")))
    if peer is None:
        print("quicktok-v1 not installed: the peer column is skipped")


if __name__ == "__main__":
    main()
