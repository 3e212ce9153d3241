"""The reference cl100k_base tokenizer (PyPI `tiktoken`), built offline from the
vocabulary committed under data/. Used by the tests, the bench and the scripts
that produce golden data; never by the module."""
import base64
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
VOCAB = ROOT / "data" / "cl100k_base.tiktoken"

PATTERN = (r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|"""
           r""" ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""")
SPECIAL_TOKENS = {"<|endoftext|>": 100257, "<|fim_prefix|>": 100258, "<|fim_middle|>": 100259,
                  "<|fim_suffix|>": 100260, "<|endofprompt|>": 100276}

_encoding = None


def encoding():
    """The reference encoding, built once per process."""
    global _encoding
    if _encoding is None:
        import tiktoken
        ranks = {}
        with open(VOCAB, "rb") as f:
            for line in f:
                if line.strip():
                    tok, rank = line.split()
                    ranks[base64.b64decode(tok)] = int(rank)
        _encoding = tiktoken.Encoding(name="cl100k_base", pat_str=PATTERN, mergeable_ranks=ranks,
                                      special_tokens=SPECIAL_TOKENS)
    return _encoding
