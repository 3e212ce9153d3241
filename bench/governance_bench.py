"""Governance.evaluate from Python against json.loads of the same argument text.

The policy: 20 permission rules (none matches the called tool), 10 constraints on the
called tool, 50 vetoed names, per-tool limits; arguments of about 300 bytes. Prints
microseconds per call and the ratio evaluate / json.loads, measured in the same run.
"""
import json
import time

import _kernel
from _versus import versus

ARGS = json.dumps({
    "path": "/srv/data/reports/2026/q4/summary.csv", "mode": "read", "encoding": "utf-8",
    "limits": {"max_bytes": 65536, "timeout_ms": 2500, "retries": 2},
    "filters": [{"column": "region", "equals": "emea"}, {"column": "revenue", "above": 1000.5}],
    "options": {"header": True, "delimiter": ",", "quote": "\"", "skip_rows": 0},
    "request_id": "req-0001-aaaa-bbbb", "note": "quarterly numbers",
}, separators=(",", ":"))


def policy():
    g = _kernel.Governance()
    for i in range(20):
        pattern = [f"net_{i}*", f"*_admin{i}", f"shell{i}"][i % 3]
        g.add_permission_rule(pattern, "deny" if i % 2 else "ask_user")
    g.require_param("read_file", "path")
    g.allow_param_values("read_file", "mode", ["read", "stat", "list"])
    g.allow_param_values("read_file", "encoding", ["utf-8", "latin-1", "ascii"])
    g.limit_param_range("read_file", "limits.max_bytes", 1, 1048576)
    g.limit_param_range("read_file", "limits.timeout_ms", 0, 60000)
    g.limit_param_range("read_file", "limits.retries", 0, 5)
    g.require_param("read_file", "filters.0.column")
    g.limit_param_range("read_file", "filters.1.above", 0)
    g.allow_param_values("read_file", "options.delimiter", [",", ";", "\t"])
    g.require_param("read_file", "request_id")
    for i in range(50):
        g.block_tool(f"vetoed_tool_{i}")
    for i in range(19):
        g.set_rate_limit(f"tool_{i}", 100, 60000)
    g.set_rate_limit("read_file", 1_000_000_000, 1000)
    return g


def per_call(fn, n):
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - start) / n)
    return best * 1e6


def main():
    g = policy()
    n = 20000
    ev = per_call(lambda: g.evaluate("read_file", ARGS), n)
    loads = per_call(lambda: json.loads(ARGS), n)
    print(f"Governance.evaluate from Python ({len(ARGS)}-byte arguments)")
    print(f"  evaluate:    {ev:7.2f} us")
    print(f"  json.loads:  {loads:7.2f} us")
    print(f"  evaluate: {versus(ev, loads, 'json.loads')}")


if __name__ == "__main__":
    main()
