import json
import random

import pytest

import _kernel as k

DOC = ("\u00a722.13 memory authority for a host with no live operation: write admission and the recall\n"
       "lifecycle, answered by the same kernel functions the in-operation paths use.")
PREFIX = "invalid memory authority request: "


def test_function_face():
    f = k.memory_authority_json
    assert f.__text_signature__ == "(request)"
    assert f.__doc__ == DOC
    assert f(request='{"op":"check_write","name":"a","content_bytes":1}') == '{"admitted":true}'
    fns = [n for n in k.__all__ if callable(getattr(k, n)) and not isinstance(getattr(k, n), type)]
    later = {"context_prepare_json", "context_verify_json"}
    assert [n for n in fns if n not in later][-1] == "memory_authority_json"


@pytest.mark.parametrize("request_, answer", [
    ({"op": "check_write", "name": "notes", "content_bytes": 10}, {"admitted": True}),
    ({"op": "check_write", "name": " ", "content_bytes": 10},
     {"admitted": False, "error": "memory name must not be empty"}),
    ({"op": "check_write", "name": "n", "content_bytes": 20000},
     {"admitted": False, "error": "memory content exceeds 10000 bytes"}),
    ({"op": "check_write", "name": "n", "content_bytes": 20000, "policy": {"validation_enabled": False}},
     {"admitted": True}),
    ({"content_bytes": 3, "name": " a ", "policy": {"max_name_length": 2}, "op": "check_write"},
     {"admitted": False, "error": "memory name exceeds 2 characters"}),
    ({"op": "check_write", "name": "\u00e9" * 100, "content_bytes": 4294967295, "policy": {"max_content_bytes": 4294967295}},
     {"admitted": True}),
    ({"op": "check_write", "name": "n", "content_bytes": 1, "policy": None}, {"admitted": True}),
    ({"op": "derive_recall", "recalls": [], "recalled_at": 5}, {"recalls": [], "promotions": []}),
    ({"op": "derive_recall", "policy": {"promotion_recall_threshold": "3"},
      "recalls": [{"record_id": "r1", "recall_count": 2}], "recalled_at": 9},
     {"recalls": [{"record_id": "r1", "recall_count": 3, "last_recalled_at": 9}],
      "promotions": [{"record_id": "r1", "recall_count": 3}]}),
    ({"op": "derive_recall", "policy": {"promotion_recall_threshold": "3"},
      "recalls": [["r1", 2, False], ["r1", 7, True], ["r2"], {"record_id": "r3", "pinned": True, "recall_count": 2}],
      "recalled_at": 18446744073709551615},
     {"recalls": [{"record_id": "r1", "recall_count": 3, "last_recalled_at": 18446744073709551615},
                  {"record_id": "r2", "recall_count": 1, "last_recalled_at": 18446744073709551615},
                  {"record_id": "r3", "recall_count": 3, "last_recalled_at": 18446744073709551615}],
      "promotions": [{"record_id": "r1", "recall_count": 3}]}),
    ({"op": "derive_recall", "recalls": [["x\"\n\u00e9", 18446744073709551615, False]], "recalled_at": 0},
     {"recalls": [{"record_id": "x\"\n\u00e9", "recall_count": 18446744073709551615, "last_recalled_at": 0}],
      "promotions": []}),
])
def test_answers(request_, answer):
    text = k.memory_authority_json(json.dumps(request_))
    assert json.loads(text) == answer
    # Compact, members in the stated order (not sorted).
    assert text == json.dumps(answer, separators=(",", ":"), ensure_ascii=False)


def test_answers_keep_member_order():
    assert k.memory_authority_json('{"op":"check_write","name":"","content_bytes":0}') == \
        '{"admitted":false,"error":"memory name must not be empty"}'
    assert k.memory_authority_json(' {"op":"derive_recall","recalls":[["a"]],"recalled_at":1}\r\n\t ') == \
        '{"recalls":[{"record_id":"a","recall_count":1,"last_recalled_at":1}],"promotions":[]}'


@pytest.mark.parametrize("text, message", [
    ('{"op":"check_write","name":"x"}', PREFIX + "missing field `content_bytes` at line 1 column 31"),
    ('{"op":"check_write","content_bytes":1}', PREFIX + "missing field `name` at line 1 column 38"),
    ('{"op":"derive_recall","recalled_at":1}', PREFIX + "missing field `recalls` at line 1 column 38"),
    ('{"name":"x"}', PREFIX + "missing field `op` at line 1 column 12"),
    ('{"op":"check_write","op":"derive_recall"}', PREFIX + "duplicate field `op` at line 1 column 24"),
    ('{"op":"check_write","name":"a","name":"b","content_bytes":1}', PREFIX + "duplicate field `name` at line 1 column 60"),
    ('{"op":"CHECK_WRITE"}', PREFIX + "unknown variant `CHECK_WRITE`, expected `check_write` or `derive_recall` at line 1 column 19"),
    ('{"op":1}', PREFIX + "invalid type: integer `1`, expected variant identifier at line 1 column 7"),
    ('{"op":"check_write","name":"x","content_bytes":1,"extra":0}',
     PREFIX + "unknown field `extra`, expected one of `policy`, `name`, `content_bytes` at line 1 column 59"),
    ('{"op":"derive_recall","recalls":[],"recalled_at":1,"name":"x"}',
     PREFIX + "unknown field `name`, expected one of `policy`, `recalls`, `recalled_at` at line 1 column 62"),
    ('{"op":"derive_recall","recalls":[{"id":"a"}],"recalled_at":1}',
     PREFIX + "unknown field `id`, expected one of `record_id`, `recall_count`, `pinned` at line 1 column 61"),
    ('{"op":"derive_recall","recalls":[{}],"recalled_at":1}', PREFIX + "missing field `record_id` at line 1 column 53"),
    ('{"op":"check_write","name":"x","content_bytes":4294967296}',
     PREFIX + "invalid value: integer `4294967296`, expected u32 at line 1 column 58"),
    ('{"op":"check_write","name":"x","content_bytes":-1}', PREFIX + "invalid value: integer `-1`, expected u32 at line 1 column 50"),
    ('{"op":"check_write","name":"x","content_bytes":1.0}',
     PREFIX + "invalid type: floating point `1.0`, expected u32 at line 1 column 51"),
    ('{"op":"derive_recall","policy":{"promotion_recall_threshold":3},"recalls":[],"recalled_at":5}',
     PREFIX + "wire scalar rejected: u64 must be a decimal string, got the JSON number 3 at line 1 column 93"),
    ('{"op":"check_write","name":"x","content_bytes":1} {}', PREFIX + "trailing characters at line 1 column 51"),
    ('', PREFIX + "EOF while parsing a value at line 1 column 0"),
    ('{"op":"check_write","policy":{"retrieval_top_k":0},"name":"x","content_bytes":1}',
     "memory_policy.retrieval_top_k must be positive"),
    ('{"op":"check_write","policy":{"max_name_length":0},"name":"x","content_bytes":1}',
     "memory_policy validation is enabled but max_content_bytes / max_name_length is zero, which rejects every write"),
    ('{"op":"derive_recall","policy":{"promotion_recall_threshold":"0"},"recalls":[],"recalled_at":1}',
     "memory_policy.promotion_recall_threshold must be positive; omit it to disable promotion suggestions"),
])
def test_refusals(text, message):
    with pytest.raises(ValueError) as e:
        k.memory_authority_json(text)
    assert str(e.value) == message


def test_zero_limits_without_validation_resolve():
    text = '{"op":"check_write","policy":{"max_name_length":0,"validation_enabled":false},"name":"x","content_bytes":9}'
    assert k.memory_authority_json(text) == '{"admitted":true}'


@pytest.mark.parametrize("arg, exc, message", [
    (b"{}", TypeError, "argument 'request': 'bytes' object cannot be converted to 'PyString'"),
    (None, TypeError, "argument 'request': 'NoneType' object cannot be converted to 'PyString'"),
    ("\ud800", UnicodeEncodeError, None),
])
def test_argument_conversion(arg, exc, message):
    with pytest.raises(exc) as e:
        k.memory_authority_json(arg)
    if message:
        assert str(e.value) == message


def test_hostile_requests_answer_or_refuse():
    bases = [
        '{"op":"derive_recall","policy":{"promotion_recall_threshold":"3","max_name_length":5},'
        '"recalls":[["r1",2,false],{"record_id":"r\\u00e9","recall_count":1,"pinned":true}],"recalled_at":9}',
        '{"op":"check_write","policy":null,"name":"notes \\ud83d\\ude00","content_bytes":10}',
    ]
    rng = random.Random(11)
    texts = []
    for b in bases:
        texts += [b[:i] for i in range(len(b))]
        for _ in range(400):
            s = list(b)
            for _ in range(rng.randint(1, 4)):
                i = rng.randrange(len(s))
                op = rng.randrange(3)
                if op == 0:
                    del s[i]
                elif op == 1:
                    s.insert(i, rng.choice('{}[]",:0-9e.\\u\x00\x1f \tnulltrue'))
                else:
                    s[i] = rng.choice('{}[]",:7')
            texts.append("".join(s))
    texts += ["[" * 100_000, '{"op":"check_write","policy":' + "[" * 100_000, '{"a":' * 100_000,
              '{"op":"derive_recall","recalls":' + "[" * 200 + "]" * 200 + ',"recalled_at":1}',
              '{"op":"check_write","name":"\\ud800","content_bytes":1}', '{"op":"check_write","name":"\x01","content_bytes":1}']
    for t in texts:
        try:
            out = k.memory_authority_json(t)
        except ValueError as e:
            assert str(e)
            continue
        assert isinstance(json.loads(out), dict)
