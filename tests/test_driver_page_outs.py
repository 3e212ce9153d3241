"""History page-outs through `_CanonicalKernel.prepare`: the `archive_page_out` effect a
compaction publishes, the archive receipt checked against it, the paged-out handle it files
(and pages back in), and the failed or unsupported archive, after which the turn goes on."""
import hashlib
import json

import pytest

import _kernel_probe as probe
from test_driver_resolve import Loop, call, completed, failed, inline, only_effect, resolve, tools_result
from test_driver_tool_round import of_kind, offered_tools, tool

SUPPORTED = ["call_provider", "execute_tools", "load_payload", "archive_page_out"]
# A small context: the third tool round's results push the history over the collapse level.
SMALL = {"host_effect_support": {"supported": SUPPORTED}, "tool_catalog": [tool("search")],
         "feature_policy": {"stable_core_tool_ids": ["search"]}, "execution_policy": {"max_context_tokens": 1500}}


def paging(conf=SMALL):
    """Tool rounds with long results until a step publishes a page-out; that step."""
    loop = Loop(conf, probe._CanonicalKernel())
    provider = only_effect(loop.start())
    for n in range(6):
        tools = only_effect(loop.step(resolve(provider["effect_id"], completed(
            f"looking {n}", [call(f"c{n}", arguments={"q": n})]))))
        body = " ".join(f"word{n}-{i}" for i in range(120))
        step = loop.step(resolve(tools["effect_id"], tools_result(inline(f"c{n}", body))))
        [effect] = step["disposition"]["effects"]
        if effect["effect"]["kind"] != "call_provider" or of_kind(step, "page_out_archive_failed"):
            return loop, step
        provider = effect
    raise AssertionError("no compaction archived any history")


def next_turn(loop, provider):
    """One more tool round; the provider call after it."""
    tools = only_effect(loop.step(resolve(provider["effect_id"], completed("", [call("n1", arguments={"q": "n"})]))))
    provider = only_effect(loop.step(resolve(tools["effect_id"], tools_result(inline("n1", "short")))))
    assert provider["effect"]["kind"] == "call_provider"
    return provider


def archive(effect_id, handle, digest, size, ref="arch-1"):
    return resolve(effect_id, {"status": "succeeded", "result": {"kind": "page_out_archived", "receipt": {
        "handle_id": handle, "payload_ref": ref, "digest": digest, "original_size": str(size)}}})


def receipt_for(effect, ref="arch-1", **changes):
    payload = effect["effect"]["payload"]
    fields = dict(handle=effect["effect"]["handle_id"], digest=payload["digest"], size=payload["original_size"])
    fields.update(changes)
    return archive(effect["effect_id"], ref=ref, **fields)


def test_a_compaction_pages_its_archived_history_out():
    loop, step = paging()
    [compressed] = of_kind(step, "compressed")
    [effect] = step["disposition"]["effects"]
    assert effect["effect"]["kind"] == "archive_page_out"
    payload = effect["effect"]["payload"]
    # The handle carries the number of the effect that carries it.
    assert effect["effect"]["handle_id"] == effect["effect_id"].replace(":effect:", ":page-out:")
    content = payload["content"].encode()
    assert payload["digest"] == "sha256:" + hashlib.sha256(content).hexdigest()
    assert payload["original_size"] == str(len(content))
    archived = json.loads(payload["content"])
    assert len(archived) == compressed["archived_count"] > 0
    assert archived[0] == {"role": "user", "content": "Proceed with the task described in [TASK STATE]."}
    # With a summary the preview is the summary.
    assert payload["preview"] == compressed["summary"]


@pytest.mark.parametrize("change", [
    {"handle": "op:step:1:page-out:0"},
    {"digest": "sha256:" + "0" * 64},
    # The size is compared too, though the refusal names only the handle and the digest.
    {"size": 1},
])
def test_a_receipt_for_another_archive_is_refused(change):
    loop, step = paging()
    [effect] = step["disposition"]["effects"]
    published = (effect["effect"]["handle_id"], effect["effect"]["payload"]["digest"])
    named = (change.get("handle", published[0]), change.get("digest", published[1]))
    before = probe.kernel_copy(loop.kernel)
    assert loop.refused(receipt_for(effect, **change)) == {
        "code": "unexpected_effect_outcome",
        "message": f"the archive receipt for effect {effect['effect_id']} names handle {named[0]} / digest {named[1]}, "
                   f"but the kernel published handle {published[0]} / digest {published[1]}"}
    assert probe.kernel_state_equal(loop.kernel, before)


def test_an_archived_page_out_is_filed_paged_out_and_pages_back_in():
    loop, step = paging()
    [compressed] = of_kind(step, "compressed")
    [effect] = step["disposition"]["effects"]
    handle, payload = effect["effect"]["handle_id"], effect["effect"]["payload"]
    # The payload ref is not compared with anything.
    step = loop.step(receipt_for(effect, ref="archive/bucket-7"))
    turn = compressed["turn"]
    assert of_kind(step, "page_out_archived", "payload_residency_changed") == [
        {"kind": "page_out_archived", "turn": turn, "action": compressed["action"], "summary": compressed["summary"],
         "tier": "semantic", "message_count": compressed["archived_count"], "archive_ref": "archive/bucket-7"},
        # A handle that is new has no former residency.
        {"kind": "payload_residency_changed", "turn": turn, "handle_id": handle, "to": "paged_out",
         "payload_ref": "archive/bucket-7", "original_size": int(payload["original_size"])}]
    # The provider call the page-out held back goes out now; the turn after it may page in.
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    provider = next_turn(loop, provider)
    assert "read_result" in offered_tools(provider)

    step = loop.step(resolve(provider["effect_id"], completed("", [call("r1", "read_result", {"call_id": handle})])))
    load = only_effect(step)
    assert load["effect"] == {"kind": "load_payload", "handle_id": handle, "payload_ref": "archive/bucket-7"}
    # The body comes back checked against the digest the page-out recorded.
    step = loop.step(resolve(load["effect_id"], {"status": "succeeded", "result": {
        "kind": "payload_loaded", "handle_id": handle, "payload": {
            "content": payload["content"], "digest": payload["digest"], "original_size": payload["original_size"]}}}))
    [changed] = of_kind(step, "payload_residency_changed")
    assert (changed["handle_id"], changed["from"], changed["to"]) == (handle, "paged_out", "resident")


@pytest.mark.parametrize("kind, message, error", [
    ("storage_unavailable", "bucket full", "storage_unavailable: bucket full"),
    ("unknown", "", "unknown"),
])
def test_a_failed_archive_is_noted_and_the_held_call_goes_out(kind, message, error):
    loop, step = paging()
    [compressed] = of_kind(step, "compressed")
    [effect] = step["disposition"]["effects"]
    step = loop.step(resolve(effect["effect_id"], failed(kind, message)))
    assert of_kind(step, "page_out_archive_failed", "page_out_archived", "payload_residency_changed") == [
        {"kind": "page_out_archive_failed", "turn": compressed["turn"], "action": compressed["action"],
         "tier": "semantic", "message_count": compressed["archived_count"], "error": error}]
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    # Nothing was filed: no handle waits to be paged in.
    assert "read_result" not in offered_tools(next_turn(loop, provider))


def test_without_archive_support_the_page_out_fails_in_the_same_step():
    conf = dict(SMALL, host_effect_support={"supported": ["call_provider", "execute_tools", "load_payload"]})
    loop, step = paging(conf)
    [compressed] = of_kind(step, "compressed")
    assert of_kind(step, "page_out_archive_failed") == [
        {"kind": "page_out_archive_failed", "turn": compressed["turn"], "action": compressed["action"],
         "tier": "semantic", "message_count": compressed["archived_count"],
         "error": "this operation's host declares no archive_page_out support"}]
    assert only_effect(step)["effect"]["kind"] == "call_provider"
