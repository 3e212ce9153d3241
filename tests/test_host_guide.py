"""The host guide and the README quickstart run as written: every fenced `python` block of
a document is executed in order, in one namespace per document, against the built module."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
FENCE = re.compile(r"^```python\n(.*?)^```\n", re.S | re.M)


def blocks(text):
    """The fenced python blocks of a markdown text with the line each starts on."""
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in FENCE.finditer(text)]


def test_blocks_are_found_with_their_lines():
    text = "intro\n```python\na = 1\n```\n```sh\nx\n```\n```python\nb = a\n```\n"
    assert blocks(text) == [(3, "a = 1\n"), (9, "b = a\n")]


@pytest.mark.parametrize("document", ["docs/host-guide.md", "README.md"])
def test_every_example_of_the_document_runs(document, capsys):
    path = ROOT / document
    found = blocks(path.read_text())
    assert found, "%s has no python example" % document
    namespace = {"__name__": "__guide__"}
    for line, code in found:
        # Compiled with blank lines before it, so a failure points at the document's own line.
        exec(compile("\n" * (line - 1) + code, str(path), "exec"), namespace)
