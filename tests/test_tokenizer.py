"""The cl100k_base tokenizer against the reference tokenizer (tiktoken, built from the
committed vocabulary), through the `tokenize` tool of the build."""
import json
import os
import pathlib
import random
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
from cl100k_reference import encoding  # noqa: E402

TOOL = pathlib.Path(os.environ.get("KERNEL_BUILD_DIR", ROOT / "build")) / "tools" / "tokenize"
GOLDEN = json.loads((ROOT / "tests" / "data" / "tokenizer" / "golden.json").read_text(encoding="utf-8"))


def run_tool(data, *args):
    return subprocess.run([str(TOOL), *args], input=data, capture_output=True, check=False)


def tokenize_batch(texts):
    data = b"".join(b"%d\n%s" % (len(b), b) for b in (t.encode("utf-8") for t in texts))
    done = run_tool(data, "--batch")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.decode().split("\n")
    assert lines[-1] == "" and len(lines) == len(texts) + 1
    return [[int(x) for x in line.split()] for line in lines[:-1]]


def assert_like_reference(texts):
    ours = tokenize_batch(texts)
    enc = encoding()
    for text, ids in zip(texts, ours):
        assert ids == enc.encode_ordinary(text), repr(text)


@pytest.fixture(scope="module")
def golden_ids():
    return tokenize_batch([r["text"] for r in GOLDEN])


@pytest.mark.parametrize("index", range(len(GOLDEN)), ids=[r["name"] for r in GOLDEN])
def test_golden_corpus(golden_ids, index):
    assert golden_ids[index] == GOLDEN[index]["ids"]


def test_plain_mode_reads_the_whole_input():
    text = GOLDEN[0]["text"] + "\n" + GOLDEN[1]["text"]
    done = run_tool(text.encode())
    assert done.returncode == 0
    assert done.stdout.decode() == " ".join(map(str, encoding().encode_ordinary(text))) + "\n"
    assert run_tool(b"").stdout == b"\n"


@pytest.mark.parametrize("data, message", [
    (b"abc", "malformed batch record length"),
    (b"\nabc", "malformed batch record length"),
    (b"5\nabc", "batch record runs past the end of the input"),
    (b"99999999999999999999\n", "malformed batch record length"),
])
def test_batch_mode_refuses_malformed_input(data, message):
    done = run_tool(data, "--batch")
    assert done.returncode == 1
    assert message in done.stderr.decode()


def test_unknown_option():
    assert run_tool(b"", "--nope").returncode == 2


@pytest.mark.parametrize("unit", ["a", " ", ".", "\n", "\r\n", "7", "字", "👍", "ab", " x", "'s"])
def test_long_runs_of_one_unit(unit):
    assert_like_reference([unit * (100_000 // len(unit.encode()))])


def test_long_text_without_spaces():
    rng = random.Random(3)
    letters = "etaoinshrdlucmfwypvbgkqjxz" + "ETAOIN" + "éüß" + "的一是不了人我在有他这"
    assert_like_reference(["".join(rng.choice(letters) for _ in range(200_000))])


def test_code_points_have_the_reference_classes():
    # In "1" c "23" the reference keeps "23" whole unless c is a number; in c "'s" it
    # keeps "'s" whole unless c is punctuation-like: the two tell the classes apart.
    # Every code point of the planes with assigned characters, a sample of the rest.
    cps = [cp for cp in range(0x110000)
           if (cp >> 16 in (0, 1, 2, 3, 14) or cp % 97 == 0) and not 0xD800 <= cp < 0xE000]
    text = "\x00".join("1%s23\n\n%s's" % (chr(cp), chr(cp)) for cp in cps)
    done = run_tool(text.encode())
    assert done.returncode == 0
    ours = done.stdout.decode()
    reference = " ".join(map(str, encoding().encode_ordinary(text))) + "\n"
    if ours != reference:  # find the first code point that differs, for the message
        diverged = next(i for i, (a, b) in enumerate(zip(ours, reference)) if a != b)
        prefix = len(reference[:diverged].split())
        ids = encoding().encode_ordinary(text)[:prefix]
        at = len(encoding().decode_bytes(ids).decode("utf-8", "replace").split("\x00")) - 1
        pytest.fail("first difference near U+%04X" % cps[at])


SPECIALS = list(" \t\n\r\x0b\x0c'sStTrReEvVmMlLdDſ0123456789.,!?-_\"<|>\u00a0\u2028\u3000\u0301\u200d")
TEXTS = st.text(alphabet=st.one_of(st.characters(blacklist_categories=("Cs",)), st.sampled_from(SPECIALS),
                                   st.sampled_from(list("abc xyz 日本 👍🏽"))), max_size=60)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(TEXTS, min_size=1, max_size=40))
def test_generated_texts_match_reference(texts):
    assert_like_reference(texts)
