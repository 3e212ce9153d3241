"""Operation configuration through the kernel object: the genesis record's resolved
configuration and how configuration refusals reach the host."""
import base64
import json

import _kernel as k

ALL_LIMITS = ["tool_catalog", "skill_catalog", "knowledge_entries", "initial_messages", "capability_grants",
              "governance_rules"]

# The baseline resolved with the smallest support list, as the genesis record freezes it.
BASELINE = {
    "execution_policy": {"max_context_tokens": 128000, "max_turns": 25, "max_total_tokens": "1000000",
                         "max_wall_ms": None, "criteria_gate_enabled": True,
                         "repeat_fuse": {"enabled": True, "deny_after": 5, "terminate_after": 8},
                         "entropy_watch": {"enabled": False, "threshold_ppm": 650000, "hysteresis_ppm": 100000,
                                           "cooldown_turns": 4, "notify_model": False}},
    "governance_policy": {"default_action": "allow", "rules": [], "vetoed_tools": [], "rate_limits": [],
                          "constraints": []},
    "scheduler_policy": {"critical_path_weight": 1000000, "fanout_weight": 10000, "age_weight": 1000,
                         "token_cost_weight": 1, "deadline_weight": 0, "process_priority_weight": 0,
                         "resource_pressure_weight": 0, "budget_pressure_weight": 0},
    "resource_quota": {},
    "budget_grant": None,
    "signal_policy": {"queue_max": 64, "ttl_ms": None, "deadline_escalation": False},
    "context_policy": {"pressure_thresholds_ppm": {"snip": 700000, "micro": 800000, "collapse": 900000,
                                                   "auto": 950000, "renewal": 980000},
                       "target_after_compress_ppm": 650000, "preserve_recent_turns": 2,
                       "renewal_carryover_ppm": 50000, "collapse_old_assistant_narration": True,
                       "idle_micro_compact_minutes": 60, "knowledge_budget_ppm": 250000,
                       "prompt_budget": {"prompt_overhead_tokens": 0, "output_reserve_tokens": 0,
                                         "safety_margin_tokens": 0}},
    "recovery_policy": {"provider_recovery_attempts": 1, "output_recovery_attempts": 1,
                        "tail_bounds": {"soft_records": "512", "hard_records": "2048", "soft_bytes": "4194304",
                                        "hard_bytes": "16777216"}},
    "payload_policy": {"inline_threshold_bytes": 51200, "preview_bytes": 2048},
    "kernel_limits": {"max_input_bytes": 16777216, "max_json_depth": 64, "max_collection_entries": 65536,
                      "collection_limits": {name: 65536 for name in ALL_LIMITS}},
    "memory_access": None,
    "memory_policy": {"stale_warning_days": 2, "retrieval_top_k": 5, "validation_enabled": True,
                      "max_content_bytes": 10000, "max_name_length": 100, "promotion_recall_threshold": None},
    "tool_catalog": [], "skill_catalog": [], "verification_contracts": [],
    "feature_policy": {"memory_enabled": False, "knowledge_enabled": False, "plan_tool_enabled": False,
                       "stable_core_tool_ids": []},
    "host_effect_support": {"supported": ["call_provider"]},
}


def canon(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def envelope(config):
    return json.dumps({"operation_id": "op", "input_id": "i1", "observed_at_ms": "5",
                       "input": {"kind": "configure_operation", "config": config}})


def prepare(config):
    return k._CanonicalKernel().prepare(envelope(config))


def test_genesis_carries_the_resolved_baseline_byte_for_byte():
    p = prepare({"host_effect_support": {"supported": ["call_provider"]}})
    assert p.status == "prepared", p.fault_json
    record = json.loads(p.record_bytes)
    canonical_input = base64.b64decode(record["canonical_input"]["data"])
    config = json.loads(canonical_input)["input"]["config"]
    assert canon(config) == canon(BASELINE)
    assert b'"config":' + canon(BASELINE) in canonical_input


def test_decode_refusal_is_malformed_with_the_position_after_the_input():
    text = envelope({"execution_policy": 5, "host_effect_support": {"supported": []}})
    p = k._CanonicalKernel().prepare(text)
    f = json.loads(p.fault_json)
    assert f == {"code": "malformed_envelope",
                 "message": "invalid type: integer `5`, expected struct ExecutionPolicy at line 1 column "
                            f"{len(text) - 1}"}


def test_resolution_refusals_by_kind():
    invalid = json.loads(prepare({"execution_policy": {"max_turns": 0},
                                  "host_effect_support": {"supported": ["call_provider"]}}).fault_json)
    assert invalid == {"code": "invalid_config", "message": "execution_policy.max_turns must be positive"}
    bound = json.loads(prepare({"kernel_limits": {"collection_limits": {"tool_catalog": 1}},
                                "tool_catalog": [{"name": "a"}, {"name": "b"}],
                                "host_effect_support": {"supported": ["call_provider"]}}).fault_json)
    assert bound == {"code": "malformed_envelope", "message": "tool_catalog declares 2 tools; the resolved bound is 1"}
