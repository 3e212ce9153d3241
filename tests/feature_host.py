"""A randomized host that reaches every feature the protocol offers: agent, workflow and
dynamic roots; every configuration section; hosts lacking any effect support but the
provider's; verification contracts; skills; memory read and write; quotas that admit
nothing; every syscall a model can call and every parent request a child can carry, with
arguments that reach their success paths (handles the operation holds, objects the caller
shared, channels it subscribes to); every host command; signals of every urgency to every
target, critical ones while a launch is out or an end is held, their ids short random names
(so that their byte order is not their delivery order), now and then several observed at
one time, with a dedupe key of a small set or an escalation deadline, or sent again (the
same signal id under a new delivery id, or as the delivery's next attempt), or reusing a
held signal's id with a key of its own; clocks that start at 0; signal policies whose time
to live expires held signals, configured or patched in live, patches timed shortly after a
held signal's ttl ran out (some shrinking the queue, some dropping the ttl), or tightening
as the queue shrinks (a ttl shorter than a held signal's age, or deadline escalation
turned on just after a held signal's deadline passed), or shortening the ttl as the queue
grows; agents steered to an end held from the final answer, with signals of every urgency
held there before a critical one reopens it (or two low ones of one id, each with a key of
its own, in a queue a patch made small, displaced together by a high one, then one with a
key they held) and more while its call is out; approvals that name other ids; deadlines;
every effect answered with success and failure, launches and preemptions failing as a
whole; launch and preemption answers that leave a task out or name one twice, which must be
refused with nothing changed; stragglers beside later runs. After every committed input it checks the
loop's rules:

- no provider call goes out while an effect holding the turn's continuation is out (a
  launch, a page-out that holds the call) or while the agent's nested run is open;
- every tool call in a prompt is followed directly by its results, every result follows
  its call;
- no operation stays `running` with nothing pending and no input that could move it;
- a workflow terminal's status agrees with its nodes, and a run's end lists a node skipped
  for a failed upstream only when one of its nodes failed or a preemption took it out;
- a re-sent input is answered from the journal, never refused;
- a critical signal at a held end gets what it gets elsewhere: at a workflow root's ended
  run it preempts only children the end still waits for, and it reopens an agent's end
  held from the model's final answer;
- a held signal expires only under a time to live, once it ran out, never leaves for the
  prompt after, and every expiry pass expires it; a signal-policy patch has the policy
  before it, then its own, run their passes at its time before its queue keeps the first
  signals in queue order; the kernel remembers exactly the dedupe keys the model expects (a
  displacement forgets every displaced entry's), and ignores a key exactly while it
  remembers it; a prompt shows each delivery once and never one expired, displaced or
  dropped, and the next call shows every signal taken out of the queue; signals of one
  urgency are first shown in delivery order; what an agent's end held is shown in the first
  call after a critical signal reopens it (`SignalLog`);

and a kernel restored from the checkpoint before every input answers it as the live kernel
does (the same record, or a refusal too); while an ended run still waits, the live record
replays onto that checkpoint to the live state. A run counts what the kernel accepted
(`Coverage`), syscalls and parent requests by what it answered, so a long run can print
what it covered."""
import collections
import itertools
import hashlib
import json
import random

import _kernel_probe as probe

# Draws come from a generator seeded by the test's one drawn seed: choices spread evenly
# over long operations, and a failure names the seed that shows it.
def integers(low, high):
    return lambda rng: rng.randint(low, high)


def sampled_from(values):
    values = list(values)
    return lambda rng: values[rng.randrange(len(values))]


def booleans():
    return lambda rng: rng.random() < 0.5


class Draws:
    def __init__(self, seed):
        self.seed = seed
        self.rng = random.Random(seed)
        # Names (signal and delivery ids) come from a stream of their own, so that drawing
        # them moves no other draw; so do the signals' extras (dedupe keys, escalation, a
        # delivery sent again), the times of signal-policy patches and a clock starting at 0.
        self.names = random.Random("names:%d" % seed)
        self.signal_rng = random.Random("signals:%d" % seed)

    def pick(self, n):
        """An integer below `n` from the signals' own stream."""
        return self.signal_rng.randrange(n)

    def draw(self, choice):
        return choice(self.rng)


TOOLS = ["lookup", "write", "fetch", "publish"]
CATALOG = TOOLS + ["start_workflow", "submit_workflow_nodes", "send_message", "publish_channel", "receive_mailbox",
                   "receive_channel", "read_object", "update_plan"]
SYSCALLS = ["skill", "memory", "read_object", "read_result", "update_plan", "send_message", "start_workflow",
            "publish_channel", "receive_mailbox", "receive_channel", "submit_workflow_nodes"]
EFFECTS = ["call_provider", "execute_tools", "request_approval", "spawn_tasks", "preempt_tasks", "persist_memory",
           "query_memory", "archive_page_out", "load_payload", "evaluate_milestone"]
PARENT_REQUESTS = ["submit_workflow", "append_workflow_nodes", "activate_skill", "update_task", "request_memory_write",
                   "request_memory_query", "send_message", "publish_channel", "receive_mailbox", "receive_channel",
                   "read_object", "page_in"]
COMMANDS = ["cancel", "force_compact", "update_task", "append_workflow_nodes", "record_dynamic_workflow_replay",
            "complete_dynamic_workflow", "apply_capability_patch", "apply_knowledge_mutation", "seed_knowledge",
            "apply_skill_activation", "apply_policy_patch", "update_deadline", "admit_memory_write"]
# The configuration sections (and settings within them) a run may draw; counted when the
# kernel accepted the configuration that holds them.
CONFIG_SECTIONS = ["verification_contract", "skills", "memory", "memory_policy", "quota", "quota_admits_nothing",
                   "spawn_depth", "workflow_nodes_cap", "memory_write_rate", "ask_user", "deny", "default_action",
                   "vetoed_tools", "rate_limits", "param_constraints", "hide_denied_tools", "small_window",
                   "repeat_fuse", "token_budget", "wall_budget", "entropy_watch", "criteria_gate",
                   "provider_recovery_off", "tail_bounds", "signal_policy", "context_policy", "scheduler_policy",
                   "budget_grant", "knowledge", "plan_tool"]
# The protocol's corners a run reaches; each counted when the kernel accepted the input that
# reached it.
PATTERNS = ["preempt_while_launch_out:preempted", "preempt_while_launch_out:already_finished",
            "preempt_while_launch_out:failed", "launch_failed_whole", "preempt_failed_whole",
            "launch_answered_after_takeout", "straggler_beside_later_run", "straggler_completed",
            "mailbox_delivered", "channel_delivered", "ended_run_waits", "resent_input_replayed",
            "page_out_holds_the_turn", "completed_before_its_launch_answer", "preempt_beside_page_out",
            "already_finished_child_completed", "later_run_meets_stragglers_at_the_cap",
            "straggler_report_launches_waiting_node", "node_waits_for_the_launch_answer",
            "critical_signal_ends_waiting_run", "workflow_end_held_for_effects_out",
            "agent_end_held_for_effects_out", "critical_signal_at_ended_run", "critical_signal_reopens_agent_end",
            "signal_expired_under_ttl", "signals_expired_in_one_step", "held_signals_shown_in_delivery_order",
            "held_signals_of_one_time_shown_in_delivery_order", "held_signal_displaced",
            "signal_expired_under_a_patched_ttl", "signal_expired_before_a_patch", "signal_dropped_by_a_patch",
            "signal_delivered_at_zero_expired", "signals_held_at_a_reopened_end_shown",
            "held_signals_of_every_urgency_shown_at_a_reopened_end", "signal_of_a_remembered_key_ignored",
            "signal_held_twice", "held_signals_of_one_id_displaced_together", "held_signal_escalated",
            "signal_expired_under_the_new_ttl_at_a_patch", "held_signal_escalated_at_a_patch",
            "tightening_patch_cuts_the_queue_after_its_own_pass", "patch_shortening_the_ttl_grows_the_queue",
            "held_signals_of_one_id_with_their_own_keys_displaced", "key_of_a_signal_displaced_with_its_id_new",
            "signals_taken_from_the_queue_shown_in_the_next_call"]
# The times to live a signal policy may set (None: none). The host's clock moves 7 ms an
# input, so a held signal outlives a ttl of 10 ms by one input and one of 150 ms by some
# twenty; the kernel holds a normal signal while the agent's turn is out (a workflow root's
# until the operation ends) and the model's next prompt takes it in, mostly a few inputs on.
SIGNAL_TTLS = [None, 10, 20, 50, 150]
# Patterns too rare for the seeds CI plays, which only `make soak` reaches: none at present
# (agents that steer toward an end held from the final answer reopen one in about one
# operation of fifty).
SOAK_PATTERNS = []
# The ways a launch or preemption answer can fail to give one outcome for each task its
# effect named; the kernel refuses each, and a host sends one now and then before its real
# answer.
MALFORMED_TASK_ANSWERS = ["none", "left_out", "twice", "twice_for_other"]
# The effects that hold the turn's continuation whoever published them (a child's memory
# query or payload load does not; see `Run.turn_held`).
TURN_KINDS = {"execute_tools", "request_approval", "evaluate_milestone", "spawn_tasks"}
CONTRACT = {"contract_id": "c1", "phases": [{"phase_id": "draft", "unlocks": ["publish"]}, {"phase_id": "review"}]}
SKILLS = [{"name": "tidy", "description": "tidy up", "allowed_tools": ["publish"]},
          {"name": "power", "description": "more", "capability_grants": [
              {"id": "cap-x", "kind": "tool", "resource": "x", "actions": ["run"], "constraints": [],
               "delegatable": False, "issuer": "host"}]}]


class Coverage:
    """What runs reached, by kind: counts per name of what the kernel accepted (of what it
    refused, for "refused"), and the names each kind can reach. Syscalls and parent requests
    count what the kernel answered, success and error apart; a straggler's parent requests,
    which the kernel records without acting on them, are counted apart again."""

    KINDS = {
        "root": ["agent", "workflow", "dynamic"],
        "input": ["configure_operation", "start_operation", "resolve_effect", "deliver_external_event",
                  "host_control"],
        "effect": EFFECTS,
        "outcome": ["%s:%s" % (e, s) for e in EFFECTS for s in ("succeeded", "failed")],
        "command": COMMANDS,
        "signal": ["%s:%s" % (u, t) for u in ("low", "normal", "high", "critical") for t in ("none", "operation", "task")],
        "config": CONFIG_SECTIONS,
        "missing_support": [e for e in EFFECTS if e != "call_provider"],
        "pattern": PATTERNS,
        "refused": ["%s_answer:%s" % (answer, shape) for answer in ("launch", "preemption")
                    for shape in MALFORMED_TASK_ANSWERS],
        "terminal": ["agent:completed", "agent:max_turns", "agent:token_budget", "agent:deadline",
                     # (the agent's milestone_exceeded termination has no path that writes it)
                     "agent:context_overflow", "agent:no_progress", "workflow:completed",
                     "workflow:failed", "workflow:cancelled", "cancelled", "failed"],
    }
    ANSWERED = {"syscall": SYSCALLS, "parent_request": PARENT_REQUESTS}
    # How a request was answered: done, refused, or recorded without being acted on.
    SIDES = ("ok", "error", "not_acted_on")

    def __init__(self):
        self.seen = {k: collections.Counter() for k in self.KINDS}
        self.answers = {k: {side: collections.Counter() for side in self.SIDES} for k in self.ANSWERED}
        self.operations = 0
        self.records = 0
        self.restores = 0  # kernels restored from a checkpoint or a journal

    def add(self, kind, name):
        self.seen[kind][name] += 1

    def answered(self, kind, name, side):
        self.answers[kind][side][name] += 1

    def unreached(self, skip=()):
        """The names not reached (for syscalls and parent requests: not answered with success),
        as "kind name", but those in `skip`."""
        missing = ["%s %s" % (k, n) for k, names in self.KINDS.items() for n in names if not self.seen[k][n]]
        missing += ["%s %s" % (k, n) for k, names in self.ANSWERED.items() for n in names
                    if not self.answers[k]["ok"][n]]
        return [m for m in missing if m not in skip]

    def table(self):
        lines = ["operations %d, records %d, restores %d" % (self.operations, self.records, self.restores)]
        for kind, names in self.KINDS.items():
            missing = [n for n in names if not self.seen[kind][n]]
            lines.append("%-15s %3d/%-3d reached%s" % (kind, len(names) - len(missing), len(names),
                                                       "; not: " + " ".join(missing) if missing else ""))
        for kind, names in self.ANSWERED.items():
            for n in names:
                # (a syscall is the model's, never a straggler's)
                sides = self.SIDES if kind == "parent_request" else self.SIDES[:2]
                lines.append(" ".join([kind, n] + ["%s %d" % (side, self.answers[kind][side][n]) for side in sides]))
        return "\n".join(lines)


COVERAGE = Coverage()


class Violation(AssertionError):
    pass


NAME_LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789"


def fresh_name(name, taken):
    """`name`, or when the operation used it already, `name` with letters added until it is
    new; it joins `taken`. Drawn at random, such names come in an order their bytes do not
    follow."""
    while name in taken:
        name += NAME_LETTERS[len(name) * 7 % len(NAME_LETTERS)]
    taken.add(name)
    return name


def next_clock(host, step):
    """Moves a host's clock to its next input's observed time and answers it: the drawn
    later time when one is set (`host.next_at`, a patch timed after a held signal's ttl ran
    out), else the same time while the clock stands still (`host.still` inputs more, a clock
    that starts at 0), else `step` later."""
    if host.next_at is not None:
        host.clock = max(host.clock, host.next_at)
        host.next_at = None
    elif host.still:
        host.still -= 1
    else:
        host.clock += step
    return host.clock


def random_name(rng):
    """A short random name: one to three letters or digits."""
    return "".join(rng.choice(NAME_LETTERS) for _ in range(rng.randint(1, 3)))


SIGNAL_LINE = "[SIGNAL] look "
# The dedupe keys a signal may carry: few, so that repeats come (a repeat of a key the kernel
# remembers is ignored).
DEDUPE_KEYS = ["k1", "k2", "k3"]
# The escalate_after_ms a signal may carry: 0 escalates it on arrival, the others once later
# inputs pass its deadline (under `signal_policy.deadline_escalation`).
ESCALATE_AFTER_MS = ["0", "5", "30"]
# The urgencies in the order an escalation raises them.
URGENCIES = ["low", "normal", "high", "critical"]
# The queue a signal policy that names none holds.
DEFAULT_QUEUE_MAX = 64


class Delivery:
    """One accepted deliver_signal input and what became of it. `state` is one of:

    - held: the kernel's signal queue holds it (`held_as` names its entry there);
    - pending: passed on at once (observe, interrupt, run), or taken out of the queue into
      the prompts, and not shown yet;
    - shown: in a provider call's prompt whose answer has not come (a retried call shows it
      again); seen: the model answered a call that showed it;
    - gone: expired, displaced, or dropped by a signal-policy patch (`why` says which);
    - interrupt (passed on as an interrupt, which the prompt shows apart), ignored (a
      repeat of a remembered dedupe key), dropped (a full queue).

    A delivery may also stand for a signal a restored checkpoint held, which the host never
    delivered to this kernel (`SignalLog.from_checkpoint`)."""

    def __init__(self, no, signal, delivery_id, attempt, at):
        self.no = no  # the delivery's place among the operation's deliveries
        self.signal = signal
        self.signal_id = signal["signal_id"]
        self.delivery_id, self.attempt = delivery_id, attempt
        self.urgency = signal.get("urgency", "normal")
        self.at = at
        # What its prompt line names: "look <signal id> <delivery id>" (a checkpoint of the
        # last version may hold "look <name>", or a payload no line is recognized by).
        words = signal["payload"].split(" ") + ["", ""]
        self.tag = (words[1], words[2])
        self.named_by_a_line = signal["payload"].startswith("look ")
        self.dedupe_key = signal.get("dedupe_key")
        self.keys = [self.dedupe_key] if self.dedupe_key is not None else []  # the keys its entry answers for
        self.escalates = "escalate_after_ms" in signal
        self.disposition = None
        self.state = "sent"
        self.queued = False  # the kernel held it at some point
        self.held_as = None  # the key of its queue entry (see `entry_keys`)
        self.first_shown = None  # (call number, line) where a prompt showed it first
        self.why = ""
        # Its queue entry as the last checkpoint holds it: its urgency (an escalation raises
        # it), whether an escalation marked it, its escalation deadline, arrival and
        # arrival_seq.
        self.level = self.urgency
        self.escalated = False
        self.deadline = at + int(signal["escalate_after_ms"]) if self.escalates else None
        self.ts, self.seq = at, 0
        # A checkpoint of the last version holds its signals at arrival 0 with no arrival_seq:
        # they never expire, and those of one id and urgency keep the order it lists them in
        # (`place`, 1 the first; 0 for a signal delivered in live).
        self.expires = True
        self.place = 0
        # A delivery that sends again a signal a restored checkpoint held: a prompt line may
        # name either, and the one restored is outside the delivery-order rule.
        self.again_of_restored = False

    def ordered(self):
        """Whether the delivery-order rule covers it: delivered in live without an escalation
        deadline, and not sending again a signal a restored checkpoint held."""
        return not self.escalates and not self.place and not self.again_of_restored

    def __repr__(self):
        return "%s (delivery %d, %s, at %d, %s)" % (self.signal_id, self.no, self.urgency, self.at,
                                                   "restored at place %d" % self.place if self.place else
                                                   self.disposition)


def entry_keys(entries):
    """A key for each queue entry of a checkpoint: (signal id, arrival, arrival_seq, summary, n),
    n counting the entries before it equal in the rest (a checkpoint of the last version may
    hold several entries of one signal id at arrival 0, even with one payload)."""
    seen = collections.Counter()
    keys = []
    for e in entries:
        key = (e["signal_id"], int(e["timestamp_ms"]), int(e.get("arrival_seq", "0")), e["summary"])
        keys.append(key + (seen[key],))
        seen[key] += 1
    return keys


class _GreaterFirst:
    """Sorts bytes the greater first (a proper prefix is smaller)."""

    def __init__(self, b):
        self.b = b

    def __lt__(self, other):
        return self.b > other.b

    def __eq__(self, other):
        return self.b == other.b


class _Held:
    """A held signal as a signal-policy patch meets it: its delivery and its queue entry's
    ordering fields, which the patch's passes change."""

    def __init__(self, d):
        self.d = d
        self.level = URGENCIES.index(d.level)
        self.escalated = d.escalated

    def order(self):
        """Queue order: higher urgency first, then earlier arrival, then earlier input, then
        greater id byte-wise, then the order a restored checkpoint listed them in."""
        d = self.d
        return (-self.level, d.ts, d.seq, _GreaterFirst(d.signal_id.encode()), d.place)

    def __repr__(self):
        return "%r now %s" % (self.d, URGENCIES[self.level])


class SignalLog:
    """The signals a host delivered and what the kernel did with them. Each delivery is
    followed apart (a signal id may be delivered again: under a new delivery id, or as the
    same delivery's next attempt, or reused by a new signal), and after every step the
    kernel's queue, as its checkpoint holds it, tells which deliveries it still holds. The
    rules:

    - a held signal expires only under a time to live (`signal_policy.ttl_ms`, as configured
      or as a live patch last set it), once the observed time reached its delivery's plus
      the ttl, also when it was delivered at observed time 0; nothing expires without one; a
      signal expires only while it is held; an expiry pass (every delivery runs one) leaves
      no signal held whose ttl ran out, and a signal leaves the queue for the prompt only
      while its ttl has not run out; a signal a checkpoint of the last version held never
      expires;
    - a signal-policy patch at observed time T lets the policy in force until then have its
      pass at T (expiry, and escalation when that policy escalates; its expiries noted before
      `live_policy_changed`), then the new policy its own over every held signal (its ttl
      expires those whose ttl ran out by T, its escalation raises those whose deadline
      passed by T), and only then keeps the first signals in queue order that its
      `queue_max` holds (higher urgency, earlier arrival, earlier input, greater id, the
      order a restored checkpoint listed them in): the expiries of the new policy's pass,
      then the signals cut, in queue order, are noted `signal_expired` after the change,
      each with the depth the new queue holds; the key memory then holds the keys of the
      signals kept, no other;
    - a displacement takes out every held entry of the displaced id, and the kernel forgets
      the dedupe keys of each;
    - the kernel remembers exactly the dedupe keys of the signals it queued or passed on,
      less those of the entries that expired or were displaced since (a renewal of the
      context forgets all), and a delivery is ignored exactly when its key is one it
      remembers once the expiry pass of its step ran;
    - a prompt shows a signal only once it was passed on or taken out of the queue, never
      one expired, displaced, dropped or ignored, each delivery at most once per prompt and
      never again once the model answered a call that showed it; every signal taken out of
      the queue into the prompts is shown by the next provider call;
    - signals of one urgency are first shown in the order they were delivered (also those
      delivered at one observed time). The rule covers the signals the host delivered with
      that urgency and without `escalate_after_ms`, held or passed on at once, and compares
      where each is first shown (its call, then its line). Signals an escalation may raise
      are outside it, and so would be merged ones (the hosts set no coalesce key);
    - signals of one id and urgency that a checkpoint of the last version held stay in the
      queue in the order it listed them, through any escalation and patch;
    - when a critical signal reopens an agent's end held from the model's final answer,
      every signal held there (in the queue or waiting for the prompt) is shown in the
      first provider call at or after that step.

    Each payload is "look <signal id> <delivery id>" (and a note after a space), so a prompt
    line names its delivery; deliveries sent again carry the same payload, and a line goes
    to the earliest delivery it can be."""

    def __init__(self, policy=None):
        self.ttl = None  # the live ttl_ms, None for none
        self.escalation = False  # the live deadline_escalation
        self.queue_max = DEFAULT_QUEUE_MAX  # the live queue_max
        self.set_policy(policy)
        self.ttl_patched = False  # the live ttl_ms came from a signal-policy patch
        self.deliveries = []  # every accepted delivery, in order
        self.by_tag = collections.defaultdict(list)  # (signal id, delivery id) a line names: deliveries
        self.signal_ids = set()
        self.held = {}  # queue entry key (see `entry_keys`): the delivery it holds
        self.order = []  # the held deliveries in queue order, as the last checkpoint lists them
        self.taken = set()  # the signal and delivery ids the operation used
        self.attempts = {}  # delivery id: the last attempt sent
        self.revision = 0  # the live policy's revision, as the last patch noted it
        self.keys = set()  # the dedupe keys the kernel remembers (of those the host's signals carry)
        self.host_keys = set()  # the dedupe keys the host's signals carry
        self.freed = set()  # keys a displacement of several entries of one id forgot, not sent since
        self.calls = {}  # provider call effect id: the deliveries its prompt showed
        self.call_no = 0
        self.end_held = False  # an agent's end held from the model's final answer
        self.owed = None  # after a reopen: (its observed time, the deliveries the next call shows)
        self.taken_out = []  # (observed time, delivery): taken out of the queue, owed to the next provider call
        self.after_reopen = 0  # provider calls until the host stops crowding a reopened turn with signals

    def set_policy(self, policy, patch=False):
        """Follows a signal policy as configured (None: none) or as a patch replaced it (a
        patch that names no deadline_escalation keeps the live one)."""
        policy = policy or {}
        ttl = policy.get("ttl_ms")
        self.ttl = None if ttl is None else int(ttl)
        self.escalation = policy.get("deadline_escalation", self.escalation if patch else False)
        if self.escalation is None:
            self.escalation = False
        self.queue_max = int(policy.get("queue_max") or DEFAULT_QUEUE_MAX)

    @classmethod
    def from_checkpoint(cls, state):
        """The log of a host that restored a checkpoint it did not write (`state` its logical
        state): the signals its queue holds are deliveries known from there, at their places
        in its list; the live policy, its revision and the key memory are the checkpoint's.
        The checkpoint's prompts wait for no signal."""
        syscall = state.get("syscall", {})
        log = cls(syscall.get("live_config", {}).get("signal_policy"))
        log.revision = int(syscall.get("policy_revision", "0"))
        scheduler = state.get("scheduler", {})
        entries = scheduler.get("queued_signals", [])
        for place, (key, e) in enumerate(zip(entry_keys(entries), entries), 1):
            signal = {"signal_id": e["signal_id"], "payload": e["summary"], "urgency": e["urgency"]}
            if e.get("dedupe_key") is not None:
                signal["dedupe_key"] = e["dedupe_key"]
            d = Delivery(len(log.deliveries), signal, None, 0, int(e["timestamp_ms"]))
            d.keys = list(e.get("dedupe_keys", []))
            log.host_keys.update(d.keys)
            d.escalates = e.get("deadline_ms") is not None
            d.seq = int(e.get("arrival_seq", "0"))
            d.expires = d.ts != 0 or d.seq != 0
            d.place = place
            d.state, d.queued, d.held_as = "held", True, key
            log.refresh(d, e)
            log.deliveries.append(d)
            log.by_tag[d.tag].append(d)
            log.signal_ids.add(d.signal_id)
            log.taken.update([d.signal_id] + [w for w in d.tag if w])
            log.held[key] = d
            log.order.append(d)
        log.host_keys.update(scheduler.get("signal_dedupe_keys", []))
        log.keys = set(log.host_keys)
        end = scheduler.get("agent_end")
        log.end_held = (end is not None and end["terminal"]["result"]["termination"] == "completed" and
                        not end.get("paced"))
        return log

    # ---- drawing ----

    def extras(self, pick):
        """Now and then an earlier delivery sent again (the same signal: under a new delivery
        id, or as the same delivery's next attempt) or a held signal's id reused by a new
        signal with a key of its own, else now and then a dedupe key of a small set (one a
        displacement forgot, half the time there is one) and an escalation deadline;
        `pick(n)` draws an integer below n."""
        if self.deliveries and pick(6) == 0:
            way = pick(3)
            if way == 2:
                # (entries of one id, each with its own key: a displacement forgets them all)
                return self.same_id(pick) or {}
            # (half the time one the kernel still holds, so that entries of one id are held together)
            return (way and self.again(pick)) or {"again": self.deliveries[pick(len(self.deliveries))],
                                                  "same_delivery": pick(2) == 0}
        extras = {}
        if self.freed and pick(2) == 0:
            extras["dedupe_key"] = sorted(self.freed)[pick(len(self.freed))]
        elif pick(5) == 0:
            extras["dedupe_key"] = DEDUPE_KEYS[pick(len(DEDUPE_KEYS))]
        if pick(8) == 0:
            extras["escalate_after_ms"] = ESCALATE_AFTER_MS[pick(len(ESCALATE_AFTER_MS))]
        return extras

    def again(self, pick, latest=False):
        """The extras that send again a delivery the kernel holds (the latest delivered when
        `latest`; under a new delivery id, or as the same delivery's next attempt); None when
        it holds none."""
        held = sorted(self.held.values(), key=lambda d: d.no)
        if not held:
            return None
        return {"again": held[-1] if latest else held[pick(len(held))], "same_delivery": pick(2) == 0}

    def same_id(self, pick, latest=False):
        """The extras of a new signal that reuses the id of a signal the kernel holds (the
        latest delivered when `latest`), with a dedupe key the kernel does not remember; None
        when it holds none or remembers every key."""
        held = sorted(self.held.values(), key=lambda d: d.no)
        keys = [k for k in DEDUPE_KEYS if k not in self.keys]
        if not held or not keys:
            return None
        return {"same_id": held[-1] if latest else held[pick(len(held))], "dedupe_key": keys[pick(len(keys))]}

    def signal(self, signal_name, delivery_name, urgency, target=None, note="", extras=None):
        """A deliver_signal input whose signal and delivery ids are the drawn names, made new
        to the operation (drawn apart, so that their orders disagree too), with the `extras`
        drawn: an earlier delivery sent again, an earlier signal's id reused, a dedupe key, an
        escalation deadline. The kernel would take the same input delivered again for a
        re-delivery and answer it from the journal; a delivery sent again is a new input."""
        extras = extras or {}
        again = extras.get("again")
        if again is not None:
            s = dict(again.signal)
            if s.get("target", {}).get("kind") == "task":
                del s["target"]  # the task may be over; the queue is the operation's either way
            delivery_id = again.delivery_id if extras.get("same_delivery") else fresh_name("d" + delivery_name,
                                                                                            self.taken)
        else:
            reused = extras.get("same_id")
            signal_id = reused.signal_id if reused is not None else fresh_name(signal_name, self.taken)
            delivery_id = fresh_name("d" + delivery_name, self.taken)
            text = "look %s %s" % (signal_id, delivery_id)
            if note:
                text += " " + note.replace("\n", " ")
            s = {"signal_id": signal_id, "payload": text, "urgency": urgency}
            if target is not None:
                s["target"] = target
            for name in ("dedupe_key", "escalate_after_ms"):
                if name in extras:
                    s[name] = extras[name]
        attempt = self.attempts.get(delivery_id, 0) + 1
        self.attempts[delivery_id] = attempt
        return {"kind": "deliver_external_event", "event": {
            "kind": "deliver_signal", "delivery_id": delivery_id, "attempt": attempt, "signal": s}}

    def patch(self, next_time, pick, ttls):
        """A signal-policy patch for a time when signals are held, and that time (not before
        `next_time`): (time, policy), or None when none is held. Drawn among:

        - after a held signal's ttl ran out under the live policy: a queue that holds fewer
          than are held (the ttl kept or dropped), no ttl, or a drawn one;
        - tightening while the queue shrinks: a ttl shorter than a held signal's age, just
          after it ran out for that signal, the queue holding fewer than outlive it; or
          deadline escalation turned on, just after a held signal's deadline passed (unless
          the live policy raised it already), the queue holding fewer than are held;
        - the control: a ttl shorter than a held signal's age, the queue growing."""
        held = sorted(self.held.values(), key=lambda d: d.no)
        if not held:
            return None
        way = pick(4)
        expiring = [d for d in held if d.expires]
        if way == 0 and self.ttl is not None and expiring:
            d = expiring[pick(len(expiring))]
            return max(next_time, d.at + self.ttl + pick(3)), self.patch_policy(pick, ttls)
        fewer = max(1, len(held) - 1 - pick(2))
        overdue = [d for d in held if d.deadline is not None and not d.escalated]
        if way == 1 and overdue:
            d = overdue[pick(len(overdue))]
            policy = {"queue_max": fewer, "deadline_escalation": True}
            ttl = self.ttl if pick(2) else ttls[pick(len(ttls))]
            if ttl is not None:
                policy["ttl_ms"] = str(ttl)
            return max(next_time, d.deadline + pick(3)), policy
        if not expiring:
            return None
        # (one held before the latest, so that some outlive the new ttl: the queue then holds
        # fewer than those, and the signals whose new ttl ran out, which come first in queue
        # order among their urgency, would take their places were they not expired first)
        expiring.sort(key=lambda d: (d.ts, d.seq))
        d = expiring[pick(max(1, len(expiring) - 1))]
        ttl = max(1, next_time - d.ts - pick(3))
        if self.ttl is not None and ttl >= self.ttl:
            ttl = max(1, self.ttl - 1 - pick(2))
        at = max(next_time, d.ts + ttl)
        live = [x for x in held if not x.expires or at - x.ts < ttl]
        policy = {"queue_max": len(held) + 1 + pick(4) if way == 3 else max(1, len(live) - pick(2)),
                  "ttl_ms": str(ttl)}
        if pick(3) == 0:
            policy["deadline_escalation"] = True
        return at, policy

    def patch_policy(self, pick, ttls):
        """A signal policy for a patch sent while signals are held: one whose queue holds fewer
        than are held (the ttl kept or dropped), one without a ttl, or one with a drawn ttl."""
        way = pick(3)
        policy = {"queue_max": 8}
        ttl = ttls[pick(len(ttls))]
        if way == 0:
            policy["queue_max"] = max(1, len(self.held) - 1 - pick(2))
            ttl = self.ttl if pick(2) else None
        elif way == 1:
            ttl = None
        if ttl is not None:
            policy["ttl_ms"] = str(ttl)
        if pick(3) == 0:
            policy["deadline_escalation"] = pick(2) == 0
        return policy

    # ---- checking ----

    def step(self, payload, step, at, state):
        """Notes what `step`, the accepted answer to `payload` observed at `at`, did with the
        signals, `state` being the logical state of the checkpoint after it; the names of the
        patterns it reached. Raises `Violation`."""
        reached = []
        payload = payload or {}
        scheduler = state.get("scheduler", {})
        event = payload.get("event", {}) if payload.get("kind") == "deliver_external_event" else {}
        delivery = None
        if event.get("kind") == "deliver_signal":
            delivery = Delivery(len(self.deliveries), event["signal"], event["delivery_id"], event["attempt"], at)
            delivery.again_of_restored = any(d.place for d in self.by_tag[delivery.tag])
            self.deliveries.append(delivery)
            self.by_tag[delivery.tag].append(delivery)
            self.signal_ids.add(delivery.signal_id)
        if payload.get("kind") == "resolve_effect" and payload.get("effect_id") in self.calls:
            shown = self.calls.pop(payload["effect_id"])
            outcome = payload["outcome"]
            if (outcome.get("status") == "succeeded" and
                    outcome.get("result", {}).get("outcome", {}).get("kind") == "completed"):
                for d in shown:
                    if d.state == "shown":
                        d.state = "seen"
        command = payload.get("command", {}) if payload.get("kind") == "host_control" else {}
        patch = command.get("patch", {}) if command.get("kind") == "apply_policy_patch" else {}
        signal_patch = patch.get("kind") == "replace_signal_policy"

        changed = renewed = False
        expired, after_change, displaced = [], [], []
        for o in step.get("observations", []):
            kind = o["kind"]
            if kind == "live_policy_changed":
                changed = True
                self.revision = int(o["revision"])
            elif kind == "renewed":
                renewed = True
            elif kind == "signal_expired" and o["signal_id"] in self.signal_ids:
                (after_change if signal_patch and changed else expired).append(o)
            elif kind == "signal_displaced" and o["displaced_signal_id"] in self.signal_ids:
                displaced.append(o["displaced_signal_id"])
            elif (kind == "signal_delivery_disposed" and delivery is not None and
                  (o["delivery_id"], o["attempt"], o["signal_id"]) ==
                  (delivery.delivery_id, delivery.attempt, delivery.signal_id)):
                delivery.disposition = o["disposition"]
        if delivery is not None and delivery.disposition is None:
            raise Violation("no disposition noted for delivery %s" % delivery)
        if delivery is not None:
            self.host_keys.update(delivery.keys)

        before = [_Held(d) for d in self.order]  # the queue as the step met it
        left = self.reconcile(scheduler, delivery, at)
        if signal_patch:
            reached += self.patched(patch["policy"], before, left, expired, after_change, displaced, at)
        else:
            reached += self.leave(left, [o["signal_id"] for o in expired], displaced, at)
        remembered = set(self.keys)
        for d in left:
            if d.why == "expired":
                remembered -= set(d.keys)
        if delivery is not None:
            reached += self.disposed(delivery, remembered)
            if delivery.disposition not in ("ignore", "dropped"):
                remembered |= set(delivery.keys)
        gone = [d for d in left if d.why == "displaced"]
        for d in gone:
            remembered -= set(d.keys)
        if signal_patch:
            remembered = {k for d in self.held.values() for k in d.keys}
        if renewed:
            remembered = set()
        # (the kernel's own signals, an entropy alert's, carry keys of their own)
        kernel = set(scheduler.get("signal_dedupe_keys", [])) & self.host_keys
        if kernel != remembered:
            raise Violation("the kernel remembers the dedupe keys %s, not %s%s" % (
                sorted(kernel), sorted(remembered), "; displaced: %s" % gone if gone else ""))
        self.keys = remembered
        self.freed -= remembered
        if signal_patch:
            self.set_policy(patch["policy"], patch=True)
            self.ttl_patched = self.ttl is not None
        elif delivery is not None and self.ttl is not None:
            # Every delivery runs an expiry pass at its observed time.
            for d in self.held.values():
                if d.expires and at - d.at >= self.ttl:
                    raise Violation("signal %s is still held at %d after the expiry pass of a delivery, though its "
                                    "time to live of %d ran out at %d" % (d, at, self.ttl, d.at + self.ttl))
        if len({d.signal_id for d in self.held.values()}) < len(self.held):
            reached.append("signal_held_twice")
        if any(d.escalated for d in self.held.values()):
            reached.append("held_signal_escalated")

        # A critical signal that reopens an agent's end held from the final answer: the
        # signals held there are owed to the next provider call.
        end = scheduler.get("agent_end")
        if (self.end_held and end is None and delivery is not None and
                step["disposition"]["kind"] != "terminal"):
            owed = [d for d in self.deliveries if d.state in ("held", "pending", "shown") and d is not delivery]
            self.owed = (at, owed)
            self.after_reopen = 2
        self.end_held = (end is not None and end["terminal"]["result"]["termination"] == "completed" and
                         not end.get("paced"))
        for e in step["disposition"].get("effects", []):
            if e["effect"]["kind"] == "call_provider":
                reached += self.prompt(e)
        return reached

    def refresh(self, d, e):
        """Takes a held delivery's entry fields from its queue entry `e`."""
        d.level, d.escalated = e["urgency"], e["deadline_escalated"]
        d.deadline = None if e.get("deadline_ms") is None else int(e["deadline_ms"])
        d.ts, d.seq = int(e["timestamp_ms"]), int(e.get("arrival_seq", "0"))

    def reconcile(self, scheduler, delivery, at):
        """Matches the kernel's queue after the step with the held deliveries: the delivery
        of the step when it was queued joins them; the deliveries that left the queue are
        returned, in delivery order. Checks that restored signals of one id and urgency keep
        their places' order."""
        entries = [e for e in scheduler.get("queued_signals", []) if e["signal_id"] in self.signal_ids]
        keys = entry_keys(entries)
        after = set(keys)
        new = after - set(self.held)
        if delivery is not None and delivery.disposition == "queue":
            mine = [i for i in new if i[:2] == (delivery.signal_id, at)]
            if len(mine) != 1:
                raise Violation("signal %s was queued, and the kernel holds %d entries for it" % (delivery, len(mine)))
            new.discard(mine[0])
            delivery.held_as = mine[0]
            delivery.state = "held"
            delivery.queued = True
            self.held[mine[0]] = delivery
        if new:
            raise Violation("the kernel holds signals no delivery queued: %s" % sorted(new))
        left = sorted((d for i, d in self.held.items() if i not in after), key=lambda d: d.no)
        for d in left:
            del self.held[d.held_as]
        self.order = []
        places = {}
        for key, e in zip(keys, entries):
            d = self.held[key]
            self.refresh(d, e)
            self.order.append(d)
            if d.place:
                last = places.get((d.signal_id, d.level))
                if last is not None and last.place > d.place:
                    raise Violation("signals %s and %s, of one id and urgency, which a checkpoint of the last version "
                                    "listed in this order, are held in the other: %s" % (
                                        d, last, [x for x in self.order if x.signal_id == d.signal_id]))
                places[(d.signal_id, d.level)] = d
        return left

    def leave(self, left, expired, displaced, at):
        """Gives each delivery that left the queue in a step that is no signal-policy patch
        its way out (`expired` names the expiries noted, `displaced` the displaced ids) and
        checks it; those no note names were taken into the prompts, owed to the next
        provider call."""
        reached = []

        def one_of(signal_id):
            # Entries of one id expire by their arrival: the earliest whose ttl ran out.
            found = [d for d in left if d.signal_id == signal_id and not d.why]
            if not found:
                raise Violation("signal %s expired though it was not held: %s" % (signal_id,
                                                                                  self.whereabouts(signal_id)))
            due = [d for d in found if self.ttl is not None and d.expires and at - d.at >= self.ttl]
            return (due or found)[0]

        for signal_id in expired:
            d = one_of(signal_id)
            d.why = "expired"
            if self.ttl is None:
                raise Violation("signal %s expired at %d with no time to live in force" % (d, at))
            if not d.expires:
                raise Violation("signal %s, which a checkpoint of the last version held, expired at %d" % (d, at))
            if at - d.at < self.ttl:
                raise Violation("signal %s expired at %d, before its time to live of %d ran out" % (d, at, self.ttl))
            reached.append("signal_expired_under_ttl")
            if self.ttl_patched:
                reached.append("signal_expired_under_a_patched_ttl")
            if d.at == 0:
                reached.append("signal_delivered_at_zero_expired")
        if len(expired) > 1:
            reached.append("signals_expired_in_one_step")
        for signal_id in displaced:
            gone = [d for d in left if d.signal_id == signal_id and not d.why]
            if not gone:
                raise Violation("signal %s was displaced though it was not held: %s" % (
                    signal_id, self.whereabouts(signal_id)))
            for d in gone:
                d.why = "displaced"
            reached.append("held_signal_displaced")
            if len(gone) > 1:
                reached.append("held_signals_of_one_id_displaced_together")
                keyed = [k for d in gone for k in d.keys]
                if len(keyed) > 1:
                    reached.append("held_signals_of_one_id_with_their_own_keys_displaced")
                    self.freed.update(keyed)
        for d in left:
            if d.why:
                d.state = "gone"
                continue
            if self.ttl is not None and d.expires and at - d.at >= self.ttl:
                raise Violation("signal %s left the queue for the prompt at %d, though its time to live of %d ran out "
                                "at %d" % (d, at, self.ttl, d.at + self.ttl))
            d.state = "pending"
            self.taken_out.append((at, d))
        return reached

    def patched(self, policy, before, left, expired, after_change, displaced, at):
        """Checks what a signal-policy patch at `at` did with the signals `before` held (in
        queue order): the old policy's pass, noted before the change (`expired`), then the
        new policy's pass and the cut of its queue, noted after it (`after_change`); gives each
        delivery that left its way out."""
        reached = []
        if displaced:
            raise Violation("a signal-policy patch at %d displaced %s" % (at, displaced))
        new_ttl = None if policy.get("ttl_ms") is None else int(policy["ttl_ms"])
        new_escalation = policy.get("deadline_escalation", self.escalation)
        new_max = int(policy.get("queue_max") or DEFAULT_QUEUE_MAX)

        def run_out(held, ttl):
            return [h for h in held if ttl is not None and h.d.expires and at - h.d.ts >= ttl]

        def raise_overdue(held, escalation):
            raised = []
            for h in held:
                if escalation and not h.escalated and h.d.deadline is not None and h.d.deadline <= at:
                    h.escalated = True
                    if h.level < 3:
                        h.level += 1
                        raised.append(h)
            return raised

        old_gone = run_out(before, self.ttl)
        rest = [h for h in before if h not in old_gone]
        raise_overdue(rest, self.escalation)
        # (the queue the patch would keep had the new policy no pass of its own at it)
        without_pass = [h.d for h in sorted(rest, key=_Held.order)[:new_max]]
        levels = {h: h.level for h in rest}
        new_gone = run_out(rest, new_ttl)
        rest = [h for h in rest if h not in new_gone]
        raised = raise_overdue(rest, new_escalation)
        rest.sort(key=_Held.order)
        kept, cut = rest[:new_max], rest[new_max:]

        noted = [o["signal_id"] for o in after_change]
        wrong = []
        if sorted(o["signal_id"] for o in expired) != sorted(h.d.signal_id for h in old_gone):
            wrong.append("before the change %s expired, not %s" % (
                [o["signal_id"] for o in expired], old_gone))
        if sorted(noted[:len(new_gone)]) != sorted(h.d.signal_id for h in new_gone):
            wrong.append("after the change %s, not %s, expired under the new policy" % (
                noted[:len(new_gone)], new_gone))
        if noted[len(new_gone):] != [h.d.signal_id for h in cut]:
            wrong.append("after the change %s, not %s, were cut from the new queue in queue order" % (
                noted[len(new_gone):], cut))
        depths = sorted({o["queue_depth"] for o in after_change})
        if depths and depths != [len(kept)]:
            wrong.append("the notes after the change give the depth %s, not %d" % (depths, len(kept)))
        if set(left) != {h.d for h in old_gone + new_gone + cut}:
            wrong.append("it took out %s" % left)
        if wrong:
            raise Violation("a signal-policy patch at %d to %s, the old policy {ttl %s, escalation %s}, over %s "
                            "(levels after the old pass %s), keeping %s: %s" % (
                                at, policy, self.ttl, self.escalation, before,
                                [URGENCIES[v] for v in levels.values()], kept, "; ".join(wrong)))
        for h in old_gone:
            h.d.why = "expired"
        for h in new_gone:
            h.d.why = "expired under the new policy"
        for h in cut:
            h.d.why = "dropped by a signal-policy patch"
        for d in left:
            d.state = "gone"
        if old_gone:
            reached += ["signal_expired_under_ttl", "signal_expired_before_a_patch"]
            if self.ttl_patched:
                reached.append("signal_expired_under_a_patched_ttl")
            if any(h.d.at == 0 for h in old_gone):
                reached.append("signal_delivered_at_zero_expired")
        if len(old_gone) > 1:
            reached.append("signals_expired_in_one_step")
        if cut:
            reached.append("signal_dropped_by_a_patch")
        if new_gone:
            reached.append("signal_expired_under_the_new_ttl_at_a_patch")
            if not cut and new_max >= len(before):
                reached.append("patch_shortening_the_ttl_grows_the_queue")
        if raised:
            reached.append("held_signal_escalated_at_a_patch")
        if len(levels) > new_max and {h.d for h in kept} - set(without_pass):
            # The new policy's pass kept a signal that a cut before it would have taken out
            # (for one whose new ttl ran out, or one less urgent before its escalation).
            reached.append("tightening_patch_cuts_the_queue_after_its_own_pass")
        return reached

    def disposed(self, delivery, remembered):
        """Checks the dedupe rule for the step's delivery (`remembered`: the keys the kernel
        remembers once the step's expiry pass ran) and notes where it went."""
        reached = []
        ignored = delivery.disposition == "ignore"
        if ignored != (delivery.dedupe_key in remembered):
            raise Violation("signal %s with dedupe key %s was disposed %s; the kernel remembered %s" % (
                delivery, delivery.dedupe_key, delivery.disposition, sorted(remembered)))
        if ignored:
            reached.append("signal_of_a_remembered_key_ignored")
        elif delivery.dedupe_key in self.freed:
            reached.append("key_of_a_signal_displaced_with_its_id_new")
        if delivery.disposition in ("observe", "interrupt", "run"):
            delivery.state = "pending"
        elif delivery.disposition == "interrupt_now":
            delivery.state = "interrupt"
        elif delivery.disposition in ("ignore", "dropped"):
            delivery.state = {"ignore": "ignored", "dropped": "dropped"}[delivery.disposition]
        return reached

    def whereabouts(self, signal_id):
        return ", ".join("%r %s%s" % (d, d.state, " (%s)" % d.why if d.why else "")
                         for d in self.deliveries if d.signal_id == signal_id) or "never delivered"

    def prompt(self, effect):
        """Checks the signals a provider call's prompt shows (in its state turn)."""
        self.call_no += 1
        state = effect["effect"]["context"].get("state_turn") or {}
        content = state.get("content")
        lines = content.split("\n") if isinstance(content, str) else []
        shown = []
        named = collections.Counter()  # the tags the prompt's lines name
        for line in lines:
            if not line.startswith(SIGNAL_LINE):
                continue
            words = line[len(SIGNAL_LINE):].split(" ") + [""]
            tag = (words[0], words[1])
            named[tag] += 1
            candidates = [d for d in self.by_tag.get(tag, []) if d not in shown]
            d = next((d for d in candidates if d.state in ("pending", "shown")), None)
            if d is None:
                raise Violation("a prompt shows signal %s %s, though %s; the prompt shows %s" % (
                    tag[0], tag[1], ", ".join("%r is %s%s" % (c, c.state, " (%s)" % c.why if c.why else "")
                                              for c in self.by_tag.get(tag, [])) or "no delivery sent it",
                    shown))
            if d.first_shown is None:
                d.first_shown = (self.call_no, len(shown))
            d.state = "shown"
            shown.append(d)
        self.calls[effect["effect_id"]] = shown
        reached = []
        for a in shown:
            if a.first_shown[0] != self.call_no or not a.ordered():
                continue
            for b in self.deliveries[a.no + 1:]:
                if (b.urgency == a.urgency and b.ordered() and b.first_shown is not None and
                        b.first_shown < a.first_shown):
                    raise Violation("%s signals shown out of delivery order: %r is first shown (call %d, line %d) "
                                    "after %r (call %d, line %d); this prompt shows %s" % (
                                        a.urgency, a, a.first_shown[0], a.first_shown[1], b, b.first_shown[0],
                                        b.first_shown[1], shown))
                if (b.urgency == a.urgency and b.ordered() and a.queued and b.queued and
                        b.first_shown is not None and b.first_shown[0] == self.call_no):
                    reached.append("held_signals_shown_in_delivery_order")
                    if a.at == b.at:
                        reached.append("held_signals_of_one_time_shown_in_delivery_order")
        if self.taken_out:
            taken, self.taken_out = self.taken_out, []
            owed = collections.Counter(d.tag for _, d in taken if d.named_by_a_line)
            missing = [(at, d) for at, d in taken if d.named_by_a_line and owed[d.tag] > named[d.tag]]
            if missing:
                raise Violation("signals taken out of the queue into the prompts are not shown in the next provider "
                                "call: %s; it shows %s" % (
                                    ", ".join("%r (taken at %d)" % (d, at) for at, d in missing), shown))
            if owed:
                reached.append("signals_taken_from_the_queue_shown_in_the_next_call")
        if self.owed is not None:
            at, owed = self.owed
            self.owed = None
            missing = [d for d in owed if d not in shown]
            if missing:
                raise Violation("signals held at the agent's end that a critical signal reopened at %d are not shown "
                                "in the first provider call after it: %s; it shows %s" % (at, missing, shown))
            if owed:
                reached.append("signals_held_at_a_reopened_end_shown")
            if {"low", "normal", "high"} <= {d.urgency for d in owed}:
                reached.append("held_signals_of_every_urgency_shown_at_a_reopened_end")
        self.after_reopen = max(0, self.after_reopen - 1)
        return sorted(set(reached))


def violation(run, text):
    return Violation("seed %s (%s root): %s" % (getattr(run, "seed", None), run.root, text))


class Run:
    def __init__(self, root):
        self.kernel = probe._CanonicalKernel()
        self.root = root
        self.n = 0
        self.clock = 10
        self.committed = []  # (input text, record bytes)
        self.reported_finished = set()  # children whose preemption was answered already_finished
        self.checkpoint = None  # the checkpoint after the last commit
        self.turn_held = set()  # effect ids that hold the turn's continuation
        self.launched_nodes = set()  # node ids of the root workflow sent in a spawn batch
        self.node_no = 0
        self.calls = 0
        self.last_text = None
        self.deadline = None
        self.last_calls = None
        self.overflowed = False
        self.state = {}  # the logical state of the last checkpoint
        self.last_status = None
        self.last_fault = None  # the fault of the last input refused
        self.sent_messages = 0
        self.published = {}  # caller: the channel it last published to
        self.cap = None  # the configured max_concurrent_subagents
        self.signals = SignalLog()  # the signals delivered and what became of them
        self.still = 0  # inputs to come observed at the clock's time (a clock that starts at 0)
        self.next_at = None  # the next input's observed time, when drawn (a patch timed after an expiry)
        self.end_hunt = False  # steers toward an agent's end held from the final answer, and its reopening
        self.quiet_at_end = 0  # signals below critical sent at the end held now
        self.quiet_plan = []  # the urgencies drawn for them ("again": the last sent again; see `next_input`)
        self.fills = 0  # normal signals sent at the end held now to fill the queue
        self.pair_at = 0  # 1 + the step of `KEYED_PAIR` next at an agent's end (not steered to); 0 before

    # ---- sending ----

    def envelope(self, payload, same_time=False):
        """The envelope of the next input: observed 7 ms after the last one, at the same time
        (the kernel refuses only an earlier one), or at a drawn later time."""
        self.n += 1
        return json.dumps({"operation_id": "op", "input_id": "in-%d" % self.n,
                           "observed_at_ms": str(next_clock(self, 0 if same_time else 7)), "input": payload})

    def send(self, payload, text=None, same_time=False):
        """Prepares and commits one input (observed at the last input's time when
        `same_time`); the planned step, or None when the kernel refused or replayed it (which
        must change nothing). Before every input a kernel restored from the last checkpoint
        must answer it as the live kernel does."""
        text = text or self.envelope(payload, same_time)
        before = probe.kernel_copy(self.kernel)
        pending_before = {e["effect_id"]: e for e in self.pending()}
        p = self.kernel.prepare(text)
        self.last_status = p.status
        shadow = None
        if self.checkpoint is not None:
            shadow = probe._CanonicalKernel()
            shadow.restore(self.checkpoint, [])
            COVERAGE.restores += 1
        if p.status != "prepared":
            assert probe.kernel_state_equal(self.kernel, before), (p.status, p.fault_json)
            if p.status == "rejected":
                fault = self.last_fault = json.loads(p.fault_json)
                if shadow is not None and shadow.prepare(text).status == "prepared":
                    raise violation(self, "a kernel restored from the last checkpoint accepts an input the live kernel "
                                    "refused: %s" % fault)
            return None
        if shadow is not None:
            q = shadow.prepare(text)
            if q.status != "prepared" or q.record_bytes != p.record_bytes:
                raise violation(self, "a kernel restored from the last checkpoint answers the input otherwise: "
                                "%s %s" % (q.status, q.fault_json if q.status == "rejected" else ""))
        previous_state = self.state
        waiting = any(previous_state.get("scheduler", {}).get(end) is not None for end in ("workflow_end", "agent_end"))
        previous = self.checkpoint
        self.kernel.commit(p.prepare_token, p.record_digest)
        self.committed.append((text, p.record_bytes))
        self.last_text = text
        COVERAGE.records += 1
        COVERAGE.add("input", json.loads(text)["input"]["kind"])
        self.checkpoint = self.kernel.checkpoint_candidate().checkpoint_bytes
        self.state = json.loads(self.checkpoint)["logical_state"]
        if waiting or any(self.state["scheduler"].get(end) is not None for end in ("workflow_end", "agent_end")):
            # While an ended run still waits, the live record replays onto the checkpoint before it.
            COVERAGE.add("pattern", "ended_run_waits")
            fresh = probe._CanonicalKernel()
            try:
                fresh.restore(previous, [p.record_bytes])
            except ValueError as e:
                raise violation(self, "the live record does not replay onto the checkpoint before it: %s" % e) from None
            COVERAGE.restores += 1
            replayed = fresh.checkpoint_candidate().checkpoint_bytes
            if replayed != self.checkpoint:
                raise violation(self, "the live record replayed onto the checkpoint before it gives another state")
        step = json.loads(p.planned_step_json)
        try:
            reached = self.signals.step(payload, step, int(json.loads(text)["observed_at_ms"]), self.state)
        except Violation as v:
            raise violation(self, str(v)) from None
        for name in reached:
            COVERAGE.add("pattern", name)
        self.after(payload, step, pending_before, previous_state)
        return step

    def resend(self, text):
        """Sends an accepted input again: it is answered from the journal, never refused."""
        if self.send(None, text) is not None or self.last_status != "replayed":
            raise violation(self, "a re-sent input was answered %s, not replayed" % self.last_status)
        COVERAGE.add("pattern", "resent_input_replayed")

    def refuse(self, payload, code, name, message=None):
        """Sends an input the kernel must refuse with `code` (and `message`, when given),
        leaving its pending effects and its checkpoint as they were; counts the refusal as
        `name`."""
        before = (self.kernel.pending_effects_json(), self.kernel.checkpoint_candidate().checkpoint_bytes)
        if (self.send(payload) is not None or self.last_status != "rejected" or self.last_fault["code"] != code or
                message is not None and self.last_fault["message"] != message):
            raise violation(self, "%s was answered %s %s, not refused %s %s" % (
                name, self.last_status, self.last_fault if self.last_status == "rejected" else "", code,
                message or ""))
        if (self.kernel.pending_effects_json(), self.kernel.checkpoint_candidate().checkpoint_bytes) != before:
            raise violation(self, "the refusal of %s changed the pending effects or the checkpoint" % name)
        COVERAGE.add("refused", name)

    def pending(self):
        return json.loads(self.kernel.pending_effects_json())

    def attempts(self):
        return [(a["task_id"], a["attempt_id"]) for a in self.state.get("scheduler", {}).get("attempts", [])]

    def nested_run_open(self):
        """An agent root's nested workflow run is loaded (a run a preemption took out is not,
        though a child it failed to stop may still run)."""
        return self.state.get("scheduler", {}).get("workflow") is not None

    def ready_nodes(self):
        """The node ids of the loaded workflow run that are ready to launch."""
        run = self.state.get("scheduler", {}).get("workflow") or {}
        return [n["node_id"] for n in run.get("nodes", []) if n["status"] == "ready"]

    def run_tasks(self):
        """The task ids the loaded workflow run's nodes run as."""
        run = self.state.get("scheduler", {}).get("workflow") or {}
        return {n["active_agent_id"] for n in run.get("nodes", []) if n.get("active_agent_id")}

    def handles(self):
        """The context handles: (source, id, residency)."""
        return [(h["source"], h["handle_id"], h.get("residency")) for h in
                self.state.get("context_vm", {}).get("handles", []) if h.get("source")]

    # ---- the rules after every commit ----

    def after(self, payload, step, pending_before, previous_state):
        published = step["disposition"].get("effects", [])
        pending = self.pending()
        pending_ids = {e["effect_id"] for e in pending}
        resolved = pending_before.get(payload.get("effect_id")) if payload.get("kind") == "resolve_effect" else None
        from_turn = resolved is not None and (resolved["effect"]["kind"] in TURN_KINDS | {"call_provider"}
                                              or resolved["effect_id"] in self.turn_held)
        for e in published:
            kind = e["effect"]["kind"]
            COVERAGE.add("effect", kind)
            if kind in TURN_KINDS or (kind in ("query_memory", "load_payload") and from_turn):
                self.turn_held.add(e["effect_id"])
            if kind == "archive_page_out" and not any(p["effect"]["kind"] == "call_provider" for p in published):
                # A page-out that holds the turn's continuation: the provider call waits for it.
                continuation = self.state.get("scheduler", {}).get("host_effect_continuation")
                if continuation is not None and "call_provider" in json.dumps(continuation):
                    self.turn_held.add(e["effect_id"])
                    COVERAGE.add("pattern", "page_out_holds_the_turn")
            if kind == "spawn_tasks":
                for t in e["effect"]["tasks"]:
                    if self.root == "workflow" and t["task_id"].startswith("wf-"):
                        self.launched_nodes.add(t["node_id"])
        self.turn_held &= pending_ids
        for e in published:
            if e["effect"]["kind"] != "call_provider":
                continue
            held = [p["effect"]["kind"] for p in pending if p["effect_id"] in self.turn_held]
            if held:
                raise violation(self, "a provider call went out while %s held the turn" % held)
            if self.nested_run_open():
                raise violation(self, "a provider call went out while the agent's nested run is open")
            try:
                check_prompt(e)
            except Violation as v:
                raise violation(self, str(v)) from None
        providers = [p for p in pending if p["effect"]["kind"] == "call_provider"]
        if len(providers) > 1:
            raise violation(self, "two provider calls are out at once")
        lifecycle = self.kernel.lifecycle()
        if (self.deadline is not None and self.clock >= self.deadline and lifecycle == "running" and
                (self.root != "agent" or self.nested_run_open() or "agent_end" in self.state["scheduler"])):
            raise violation(self, "an input past the deadline left a workflow running or an end held")
        if lifecycle == "running" and not pending and not self.attempts() and self.root != "dynamic":
            raise violation(self, "running with nothing pending and nothing that could move it")
        launching = {t["task_id"] for e in pending if e["effect"]["kind"] == "spawn_tasks"
                     for t in e["effect"]["tasks"]}
        starting = [t["task_id"] for t in self.state["scheduler"].get("tasks", [])
                    if t.get("lifecycle") == "starting" and t["task_id"] not in launching]
        if starting:
            raise violation(self, "tasks %s are starting with no launch out" % starting)
        self.check_run_ends(step, previous_state)
        held = self.state.get("scheduler", {})
        if (held.get("workflow_end") or {}).get("effects"):
            COVERAGE.add("pattern", "workflow_end_held_for_effects_out")
        if held.get("agent_end"):
            COVERAGE.add("pattern", "agent_end_held_for_effects_out")
        if step["disposition"]["kind"] == "terminal":
            self.check_nothing_left_out(step["disposition"]["terminal"], payload, pending_before)
            self.terminal(step["disposition"]["terminal"])
            if self.attempts():
                raise violation(self, "the operation ended with a child still running: %s" % self.attempts())

    def check_nothing_left_out(self, t, payload, pending_before):
        """A workflow or agent terminal (the deadline's aside) is written only once nothing the
        operation published is out but the effect the input answers."""
        if t["kind"] not in ("workflow", "agent") or t.get("result", {}).get("termination") == "deadline":
            return
        answered = payload.get("effect_id") if payload.get("kind") == "resolve_effect" else None
        out = sorted(e["effect"]["kind"] for i, e in pending_before.items() if i != answered)
        if out:
            raise violation(self, "a %s terminal was written while %s were still out" % (t["kind"], out))

    def check_run_ends(self, step, previous_state):
        """A run's end lists a node skipped for a failed upstream only when one of its nodes
        failed or a preemption took the run out (a cancel and a deadline note no run end). A
        run an agent starts while stragglers of an earlier one hold every place the cap allows
        waits for their reports; it is counted as a pattern."""
        ends = [o["node_outcomes"] for o in step.get("observations", []) if o["kind"] == "workflow_completed"]
        taken_out = any((state.get("scheduler", {}).get("workflow_end") or {}).get("cancelled")
                        for state in (previous_state, self.state))
        for outcomes in ends:
            statuses = {n["status"] for n in outcomes}
            if "skipped_upstream_failed" in statuses and "failed" not in statuses and not taken_out:
                raise violation(self, "a run ended with nodes skipped though none failed: %s" % outcomes)
        before = previous_state.get("scheduler", {})
        if (self.root == "agent" and self.cap and before.get("workflow") is None and
                len(before.get("attempts", [])) >= self.cap and (ends or self.nested_run_open())):
            COVERAGE.add("pattern", "later_run_meets_stragglers_at_the_cap")

    def terminal(self, t):
        if t["kind"] == "agent":
            COVERAGE.add("terminal", "agent:" + t["result"]["termination"])
        elif t["kind"] == "workflow":
            outcome = t.get("outcome", t.get("result", t))
            status = outcome["status"]
            COVERAGE.add("terminal", "workflow:" + status)
            done, failed = set(outcome.get("completed_nodes", [])), set(outcome.get("failed_nodes", []))
            if done & failed:
                raise violation(self, "nodes both completed and failed: %s" % sorted(done & failed))
            if status == "completed" and (failed or not self.launched_nodes <= done):
                raise violation(self, "a completed workflow whose nodes did not all complete: launched %s, completed %s, "
                                "failed %s" % (sorted(self.launched_nodes), sorted(done), sorted(failed)))
            if status == "failed" and not failed:
                raise violation(self, "a failed workflow with no failed node")
            if self.attempts():
                raise violation(self, "a workflow terminal with a child still running: %s" % self.attempts())
        else:
            COVERAGE.add("terminal", t["kind"])


def check_prompt(effect):
    """An assistant message with tool calls is followed directly by the results of all its
    calls; no result stands anywhere else."""
    turns = effect["effect"]["context"].get("turns", [])
    shape = [(t["role"], [c["call_id"] + ":" + c["name"] for c in t.get("tool_calls", [])] or t.get("tool_call_id") or
              t.get("content", "")[:24]) for t in turns]
    i = 0
    while i < len(turns):
        t = turns[i]
        calls = [c["call_id"] for c in t.get("tool_calls", [])] if t["role"] == "assistant" else []
        i += 1
        if t.get("tool_call_id"):
            raise Violation("a tool result with no call directly before it: %s in %s" % (t["tool_call_id"], shape))
        if not calls:
            continue
        answered = []
        while i < len(turns) and turns[i].get("tool_call_id") and len(answered) < len(calls):
            answered.append(turns[i]["tool_call_id"])
            i += 1
        if sorted(answered) != sorted(calls):
            raise Violation("calls %s are followed by results %s in %s" % (calls, answered, shape))


# ---- drawing ----

def tool(name):
    return {"name": name, "description": name, "parameters": {"type": "object"}}


def configuration(data, root):
    """A drawn configuration and the names of what it holds (`CONFIG_SECTIONS`, and the effect
    kinds its host lacks as "no_<kind>")."""
    names = CATALOG
    held = []
    config = {"tool_catalog": [tool(t) for t in names],
              "feature_policy": {"stable_core_tool_ids": names},
              "payload_policy": {"inline_threshold_bytes": 256, "preview_bytes": 48},
              "execution_policy": {"max_turns": data.draw(sampled_from([3, 8, 25]))}}
    execution = config["execution_policy"]
    window = data.draw(sampled_from([128000, 128000, 3000, 1500]))
    if window < 128000:
        execution["max_context_tokens"] = window
        held.append("small_window")
    if data.draw(integers(0, 5)) == 0:
        execution["max_total_tokens"] = str(data.draw(sampled_from([50, 400])))
        held.append("token_budget")
    if data.draw(integers(0, 5)) == 0:
        execution["repeat_fuse"] = {"enabled": True, "deny_after": 2, "terminate_after": 3}
        held.append("repeat_fuse")
    if data.draw(integers(0, 7)) == 0:
        # The clock moves 7 ms per input: a wall budget ends the operation after some inputs.
        execution["max_wall_ms"] = str(data.draw(sampled_from([60, 300])))
        held.append("wall_budget")
    if data.draw(integers(0, 4)) == 0:
        execution["entropy_watch"] = {"enabled": True, "threshold_ppm": data.draw(sampled_from([1, 200000])),
                                      "hysteresis_ppm": 0, "cooldown_turns": data.draw(integers(0, 2)),
                                      "notify_model": data.draw(booleans())}
        held.append("entropy_watch")
    if data.draw(integers(0, 5)) == 0:
        execution["criteria_gate_enabled"] = True
        held.append("criteria_gate")
    governance = {}
    rules = []
    if data.draw(booleans()):
        rules.append({"tool_pattern": "write", "action": "ask_user"})
        held.append("ask_user")
    if data.draw(booleans()):
        rules.append({"tool_pattern": "fetch", "action": "deny"})
        held.append("deny")
    if rules:
        governance["rules"] = rules
    if data.draw(integers(0, 5)) == 0:
        governance["default_action"] = data.draw(sampled_from(["allow", "deny"]))
        held.append("default_action")
    if data.draw(integers(0, 4)) == 0:
        governance["vetoed_tools"] = [data.draw(sampled_from(["publish", "lookup"]))]
        held.append("vetoed_tools")
    if data.draw(integers(0, 3)) == 0:
        governance["rate_limits"] = [{"tool": "lookup", "max_calls": data.draw(integers(1, 2)),
                                      "window_ms": str(data.draw(sampled_from([10, 1000])))}]
        held.append("rate_limits")
    if data.draw(integers(0, 5)) == 0:
        governance["constraints"] = [{"kind": "required", "tool": "lookup", "param_path": "q"}]
        held.append("param_constraints")
    if data.draw(integers(0, 5)) == 0:
        governance["hide_denied_tools"] = True
        held.append("hide_denied_tools")
    if governance:
        config["governance_policy"] = governance
    if data.draw(integers(0, 3)):
        config["memory_access"] = {"binding_id": "mem", "capabilities": {"read": True, "write": data.draw(booleans())}}
        config["feature_policy"]["memory_enabled"] = True
        config["memory_policy"] = {"retrieval_top_k": 3}
        held.append("memory")
        if data.draw(integers(0, 3)) == 0:
            config["memory_policy"].update(max_content_bytes=data.draw(sampled_from([4, 4096])),
                                           validation_enabled=True, promotion_recall_threshold="1")
            held.append("memory_policy")
    if data.draw(integers(0, 3)) == 0:
        config["feature_policy"]["knowledge_enabled"] = True
        held.append("knowledge")
    if data.draw(integers(0, 3)) == 0:
        config["feature_policy"]["plan_tool_enabled"] = True
        held.append("plan_tool")
    if data.draw(booleans()):
        config["skill_catalog"] = SKILLS
        held.append("skills")
    if root == "agent" and data.draw(integers(0, 2)) == 0:
        config["verification_contracts"] = [CONTRACT]
        held.append("verification_contract")
    quota = {}
    if data.draw(booleans()):
        quota["max_concurrent_subagents"] = data.draw(integers(1, 3))
    # An agent root's total quota runs out at a nested workflow's start, sooner or later.
    if data.draw(integers(0, 3)) == 0:
        quota["max_total_subagents"] = data.draw(integers(0 if root == "agent" else 1, 4))
        if quota.get("max_concurrent_subagents", 0) > quota["max_total_subagents"]:
            del quota["max_concurrent_subagents"]
        if quota["max_total_subagents"] == 0:
            held.append("quota_admits_nothing")
    if data.draw(integers(0, 6)) == 0:
        quota["max_spawn_depth"] = data.draw(integers(1, 2))
        held.append("spawn_depth")
    if data.draw(integers(0, 6)) == 0:
        quota["max_workflow_nodes"] = data.draw(integers(2, 6))
        held.append("workflow_nodes_cap")
    if "memory_access" in config and data.draw(integers(0, 3)) == 0:
        quota["memory_writes_per_window"] = {"max_events": 1, "window_ms": str(data.draw(sampled_from([20, 10000])))}
        held.append("memory_write_rate")
    if quota:
        config["resource_quota"] = quota
        held.append("quota")
    if data.draw(integers(0, 4)) == 0:
        grant = {"reservation_id": "g1", "tokens": str(data.draw(sampled_from([300, 100000])))}
        if data.draw(booleans()):
            grant["subagents"] = data.draw(integers(1, 4))
        if data.draw(booleans()):
            grant["rounds"] = data.draw(integers(1, 4))
        config["budget_grant"] = grant
        held.append("budget_grant")
    recovery = {}
    if root == "agent" and data.draw(integers(0, 5)) == 0:
        # A context overflow with no recovery left ends the operation.
        recovery["provider_recovery_attempts"] = 0
        held.append("provider_recovery_off")
    if data.draw(integers(0, 6)) == 0:
        # A small tail advises checkpoints often.
        recovery["tail_bounds"] = {"soft_records": "4", "hard_records": "100000"}
        held.append("tail_bounds")
    if recovery:
        config["recovery_policy"] = recovery
    if data.draw(integers(0, 4)) == 0:
        config["signal_policy"] = {"queue_max": data.draw(sampled_from([1, 2, 3, 8])),
                                   "deadline_escalation": data.draw(booleans())}
        ttl = data.draw(sampled_from(SIGNAL_TTLS))
        if ttl is not None:
            config["signal_policy"]["ttl_ms"] = str(ttl)
        held.append("signal_policy")
    if data.draw(integers(0, 4)) == 0:
        config["context_policy"] = {"preserve_recent_turns": data.draw(integers(1, 3)),
                                    "collapse_old_assistant_narration": data.draw(booleans()),
                                    "idle_micro_compact_minutes": 1, "knowledge_budget_ppm": 50000}
        held.append("context_policy")
    if data.draw(integers(0, 4)) == 0:
        config["scheduler_policy"] = {"critical_path_weight": data.draw(integers(0, 5)),
                                      "fanout_weight": data.draw(integers(0, 5)),
                                      "age_weight": data.draw(integers(0, 5)), "deadline_weight": 3}
        held.append("scheduler_policy")
    support = list(EFFECTS)
    # A host may lack any support but the provider's; a configuration that needs one the host
    # lacks is refused, and the run configures again with every support.
    for kind in EFFECTS[1:]:
        if data.draw(integers(0, 9)) == 0:
            support.remove(kind)
    if "execute_tools" not in support or "load_payload" not in support:
        # A host that runs no tools, or cannot load a payload back, gets no tool catalog.
        config["tool_catalog"] = []
        config["feature_policy"]["stable_core_tool_ids"] = []
    config["host_effect_support"] = {"supported": support}
    return config, held + ["no_" + k for k in EFFECTS if k not in support]


def configure(data, run, root):
    """Configures the run; the configuration the kernel accepted."""
    config, held = configuration(data, root)
    if run.still and "signal_policy" not in config and data.pick(2) == 0:
        # A clock that starts at 0 runs under a ttl more often: signals delivered at 0 expire.
        config["signal_policy"] = {"queue_max": 8, "ttl_ms": str([10, 20, 50][data.pick(3)])}
        held.append("signal_policy")
    if run.end_hunt and "signal_policy" not in config and data.pick(3) == 0:
        # A small queue at the end: signals held there displace each other.
        config["signal_policy"] = {"queue_max": [1, 2, 3][data.pick(3)]}
        held.append("signal_policy")
    if run.end_hunt:
        # Children's memory writes, which a final answer may come beside.
        config["memory_access"] = {"binding_id": "mem", "capabilities": {"read": True, "write": True}}
        config["feature_policy"]["memory_enabled"] = True
        config.setdefault("memory_policy", {"retrieval_top_k": 3})
        held += [] if "memory" in held else ["memory"]
    if run.send({"kind": "configure_operation", "config": config}) is None:
        config = dict(config, host_effect_support={"supported": list(EFFECTS)}, tool_catalog=[tool(t) for t in CATALOG])
        config["feature_policy"] = dict(config["feature_policy"], stable_core_tool_ids=CATALOG)
        held = [h for h in held if not h.startswith("no_")]
        assert run.send({"kind": "configure_operation", "config": config}), "a configuration with every support refused"
    for name in held:
        if name.startswith("no_"):
            COVERAGE.add("missing_support", name[3:])
        else:
            COVERAGE.add("config", name)
    run.cap = config.get("resource_quota", {}).get("max_concurrent_subagents")
    run.signals.set_policy(config.get("signal_policy"))
    return config


def dag(data, run, size=None):
    ids, nodes = [], []
    for _ in range(size or data.draw(integers(1, 3))):
        run.node_no += 1
        node_id = "n%d" % run.node_no
        node = {"node_id": node_id, "task": {"goal": "goal of " + node_id}}
        deps = [d for d in ids if data.draw(integers(0, 2)) == 0]
        if deps:
            node["depends_on"] = deps
        ids.append(node_id)
        nodes.append(node)
    return nodes


def start(data, run, config):
    if run.root == "workflow":
        entry = {"kind": "workflow", "spec": {"name": "w", "nodes": dag(data, run, data.draw(integers(1, 4)))}}
    elif run.root == "dynamic":
        entry = {"kind": "dynamic_workflow"}
    else:
        entry = {"kind": "agent", "task": {"goal": "g"}}
        if "verification_contracts" in config:
            entry["run_spec"] = {"goal": "g", "verification_contract_id": "c1"}
    return run.send({"kind": "start_operation", "entry": entry, "initial_context": {}})


def live_tasks(run):
    return [t["task_id"] for t in run.state.get("scheduler", {}).get("tasks", []) if t.get("lifecycle") == "running"]


def handle_source(data, run, paged=False, caller="root"):
    """A handle the operation holds (one whose body the payload store holds when `paged`; for
    a child, one no other task registered as an object), or now and then one it does not."""
    theirs = {o["id"] for o in run.state.get("scheduler", {}).get("objects", []) if o.get("owner") != caller}
    held = [(s, i) for s, i, r in run.handles() if (not paged or r in ("external", "paged_out")) and i not in theirs]
    if held and data.draw(integers(0, 5)):
        return data.draw(sampled_from(held))
    return "c0-9", 999


def syscall_arguments(data, run, name, caller="root", shared=None):
    """Arguments for a syscall tool or parent request of `name` made by `caller`: mostly ones
    that reach the success path (handles the operation holds, objects the caller registered,
    channels it subscribes to), now and then ones refused."""
    shared = shared if shared is not None else []
    scheduler = run.state.get("scheduler", {})
    if name == "skill":
        return {"name": data.draw(sampled_from(["tidy", "tidy", "power", "missing"]))}
    if name == "memory":
        return {"query": "q"}
    if name == "read_object":
        mine = shared + [o["id"] for o in scheduler.get("objects", []) if o.get("owner") == caller]
        if mine and data.draw(integers(0, 4)):
            return {"object_id": data.draw(sampled_from(mine))}
        return {"object_id": data.draw(integers(0, 3))}
    if name == "read_result":
        return {"call_id": handle_source(data, run, paged=True)[0]}
    if name == "update_plan":
        return {"progress": "p%d" % run.calls}
    if name in ("send_message", "publish_channel"):
        run.sent_messages += 1
        source, handle_id = handle_source(data, run, caller=caller)
        shared.append(handle_id)
        args = {"message_id": "m%d" % run.sent_messages, "message_kind": "k", "payload_handle": source}
        others = [t for t in live_tasks(run) if t != caller]
        if name == "send_message":
            return dict(args, to=data.draw(sampled_from([caller, "root"] + others + ["nobody"])))
        subscribers = {caller} | {t for t in others if data.draw(booleans())}
        channel = data.draw(sampled_from(["ch", "ch2"]))
        run.published[caller] = channel
        return dict(args, channel_id=channel, subscribers=sorted(subscribers))
    if name == "receive_mailbox":
        return {"limit": data.draw(integers(1, 4))}
    if name == "receive_channel":
        mine = [c["channel_id"] for c in scheduler.get("channels", []) if caller in c["channel"].get("subscribers", [])]
        mine += [run.published[caller]] * 2 if caller in run.published else []
        return {"channel_id": data.draw(sampled_from(mine)) if mine and data.draw(integers(0, 4)) else "ch"}
    if name == "start_workflow":
        return {"name": "w%d" % run.calls, "nodes": dag(data, run)}
    if name == "submit_workflow_nodes":
        return {"nodes": dag(data, run)}
    return {"q": data.draw(sampled_from([0, 0, 0, 1]))}  # repeated calls trip a repeat fuse


def reading(data, run, name, caller, shared):
    """The syscalls or requests to draw for one of `name` by `caller`: a read_object with
    nothing shared before it reads what a send_message before it shares; a receive_channel
    on no channel the caller published to is, half the time, preceded by a publish_channel
    to the channel it then receives from."""
    if name == "read_object" and not shared:
        return ["send_message", name]
    if name == "receive_channel" and caller not in run.published and data.draw(booleans()):
        return ["publish_channel", name]
    return [name]


# The operations a refused syscall or parent request is noted under, by its name.
REFUSED_AS = {
    "skill": {"skill", "capability"}, "activate_skill": {"skill", "capability"},
    "memory": {"query_memory", "memory"}, "request_memory_query": {"query_memory", "memory"},
    "request_memory_write": {"write_memory", "memory"},
    "read_object": {"read_object"}, "read_result": {"read_result"}, "page_in": {"read_result"},
    "update_plan": {"update_plan"}, "update_task": set(),
    "send_message": {"send_message", "local_ipc", "ipc"}, "publish_channel": {"publish_channel", "local_ipc", "ipc"},
    "receive_mailbox": {"receive_mailbox", "local_ipc"}, "receive_channel": {"receive_channel", "local_ipc"},
    "start_workflow": {"start_workflow", "workflow"}, "submit_workflow": {"start_workflow", "workflow"},
    "submit_workflow_nodes": {"submit_workflow_nodes", "workflow"},
    "append_workflow_nodes": {"submit_workflow_nodes", "workflow"},
}


def count_parent_requests(run, step, task_id, requests):
    """Counts each of a completion's requests as answered with success, refused, or not acted
    on (a straggler's), from the refusals the step noted for the child, in request order. A
    refusal fits a request whose kind it can be noted under; requests the refusals fit more
    than one way are not counted."""
    refusals = [o for o in step.get("observations", []) if o["kind"] == "control_request_rejected"
                and o.get("subject") == task_id]
    ignored = {i for i in range(len(requests)) for o in refusals
               if o["operation"] == "parent_request" and o["reason"].startswith("request %d not acted on" % i)}
    for i in sorted(ignored):
        COVERAGE.answered("parent_request", requests[i]["kind"], "not_acted_on")
    if ignored:
        if len(ignored) != len(requests):
            raise violation(run, "the kernel acted on some of a straggler's requests, not on others")
        return

    def fits(i, o):
        return o["operation"] in REFUSED_AS.get(requests[i]["kind"], ()) or (
            o["operation"] == "parent_request" and o["reason"].startswith("request %d refused" % i))

    refusals = [o for o in refusals if any(fits(i, o) for i in range(len(requests)))]
    ways = [chosen for chosen in itertools.combinations(range(len(requests)), len(refusals))
            if all(fits(i, o) for i, o in zip(chosen, refusals))]
    if not ways:
        return
    for i, r in enumerate(requests):
        refused = {i in chosen for chosen in ways}
        if len(refused) == 1:
            COVERAGE.answered("parent_request", r["kind"], "error" if refused.pop() else "ok")


def call_results(run, ids):
    """The results the kernel gave calls `ids` of the last model message: {id: (is_error, text)}."""
    found = {}

    def walk(x):
        if isinstance(x, dict):
            if isinstance(x.get("call_id"), str) and x["call_id"] in ids and "is_error" in x:
                texts = [b.get("text", "") for b in x.get("blocks", []) if isinstance(b, dict)]
                found[x["call_id"]] = (x["is_error"], "".join(texts) or x.get("output", x.get("text", "")))
            for v in x.values():
                walk(v)
        elif isinstance(x, list):
            if len(x) == 3 and isinstance(x[0], str) and x[0] in ids and isinstance(x[2], bool):
                found[x[0]] = (x[2], x[1])
            for v in x:
                walk(v)

    walk(run.state.get("scheduler", {}).get("held_tool_results"))
    walk(run.state.get("context_vm", {}).get("messages", [])[-(len(ids) * 3 + 12):])
    return found


def count_syscalls(run, calls):
    syscalls = {c["call_id"]: c["name"] for c in calls if c["name"] in SYSCALLS}
    for call_id, (is_error, text) in call_results(run, set(syscalls)).items():
        name = syscalls[call_id]
        COVERAGE.answered("syscall", name, "error" if is_error else "ok")
        if not is_error and name in ("receive_mailbox", "receive_channel") and text.strip() not in ("", "[]"):
            COVERAGE.add("pattern", "mailbox_delivered" if name == "receive_mailbox" else "channel_delivered")


def provider_answer(data, run):
    run.calls += 1
    kind = data.draw(sampled_from(["calls"] * 14 + ["final", "final", "overflow", "overflow", "failed", "max_tokens"]))
    if run.end_hunt and len(run.pending()) > 1 and data.pick(3):
        kind = "final"  # the final answer while another effect is out: the agent's end is held
    if run.overflowed and data.draw(booleans()):
        kind = "overflow"  # a window that stays too small runs out of recovery
    run.overflowed = kind == "overflow"
    if kind == "failed":
        return {"status": "failed", "failure": {"kind": "transport_exhausted", "message": "down"}}
    if kind == "overflow":
        overflow = {"kind": "context_overflow"}
        if data.draw(booleans()):
            overflow["observed_input_tokens"] = data.draw(integers(1000, 200000))
        return {"status": "succeeded", "result": {"kind": "provider", "outcome": overflow}}
    message = {"role": "assistant", "content": data.draw(sampled_from(["", "ok", "thinking " * 30]))}
    outcome = {"kind": "completed", "stop_reason": "max_tokens" if kind == "max_tokens" else "end_turn"}
    if kind == "calls":
        calls = []
        shared = []  # the handle ids the calls before share, which a read_object after may name
        # Under a cap an agent starts runs more often; while children of a run a preemption
        # took out still run, a later run starts beside them.
        between_runs = run.root == "agent" and not run.nested_run_open()
        starts_run = between_runs and (run.attempts() or run.cap and data.draw(integers(0, 3)) == 0)
        for i in range(data.draw(integers(1, 3))):
            name = data.draw(sampled_from(TOOLS + TOOLS + SYSCALLS + ["nope"]))
            if i == 0 and starts_run:
                name = "start_workflow"
            for n in reading(data, run, name, "root", shared):
                calls.append({"call_id": "c%d-%d" % (run.calls, len(calls)), "name": n,
                              "arguments": syscall_arguments(data, run, n, shared=shared)})
        starts = [i for i, c in enumerate(calls) if c["name"] == "start_workflow"]
        if starts and data.draw(booleans()):
            # Nodes submitted after a start in the same answer join the run it started.
            calls.insert(starts[0] + 1, {"call_id": "c%d-%d" % (run.calls, len(calls)), "name": "submit_workflow_nodes",
                                         "arguments": syscall_arguments(data, run, "submit_workflow_nodes")})
        if run.last_calls and data.draw(integers(0, 2)) == 0:
            # The model repeats itself: a repeat fuse counts the same calls.
            calls = [dict(c, call_id="c%d-%d" % (run.calls, i)) for i, c in enumerate(run.last_calls)]
        run.last_calls = calls
        if len(calls) > 1 and data.draw(integers(0, 19)) == 0:
            calls[1] = dict(calls[1], call_id=calls[0]["call_id"])
        message["tool_calls"] = calls
        outcome["stop_reason"] = "tool_use"
    outcome["message"] = message
    if data.draw(booleans()):
        outcome["observed_input_tokens"] = data.draw(integers(0, 4000))
    return {"status": "succeeded", "result": {"kind": "provider", "outcome": outcome}}


BODIES = {}


def tool_results(data, calls):
    results = []
    for c in calls:
        if data.draw(integers(0, 3)) == 0:
            body = "x" * data.draw(integers(300, 1200))
            results.append({"kind": "external", "call_id": c["call_id"], "payload_ref": "store://" + c["call_id"],
                            "digest": "sha256:" + hashlib.sha256(body.encode()).hexdigest(),
                            "original_size": str(len(body)), "preview": "preview", "is_error": False,
                            "disposition": "recoverable"})
            BODIES[c["call_id"]] = body
        else:
            results.append({"kind": "inline", "call_id": c["call_id"], "result": {
                "output": "out" + " w" * data.draw(integers(0, 300)), "is_error": data.draw(booleans()),
                "disposition": data.draw(sampled_from(["recoverable"] * 9 + ["fatal"]))}})
    return {"status": "succeeded", "result": {"kind": "tools", "results": results}}


def approval(data, requests):
    ids = [r["call_id"] for r in requests]
    approved = [i for i in ids if data.draw(booleans())]
    # A call neither list names stays denied.
    denied = [i for i in ids if i not in approved and data.draw(integers(0, 4))]
    odd = None
    if data.draw(integers(0, 4)) == 0:
        odd = data.draw(sampled_from(["other", "both", "twice"]))
        if odd == "other":
            approved.append("typo")
        elif odd == "both" and ids:
            approved.append(ids[0])
            denied.append(ids[0])
        elif ids:
            denied += [ids[0], ids[0]]
    named = approved + denied
    odd = len(set(named)) != len(named) or not set(named) <= set(ids)
    return {"status": "succeeded", "result": {"kind": "approval", "approved_call_ids": approved,
                                              "denied_call_ids": denied}}, odd


def malformed_task_answer(data, attempts):
    """A drawn shape of `MALFORMED_TASK_ANSWERS` (those an effect naming as many tasks as
    `attempts` allows), the attempts of `attempts` an answer of that shape gives, and the
    task its refusal names, as ("twice", task) or ("missing", task). None when `attempts` is
    empty: the empty answer is then the only one, and well-formed."""
    if not attempts:
        return None
    shapes = MALFORMED_TASK_ANSWERS if len(attempts) > 1 else ["none", "twice"]
    shape = data.draw(sampled_from(shapes))
    i = data.draw(integers(0, len(attempts) - 1))
    task = attempts[i]["task_id"]
    if shape == "none":
        return shape, [], ("missing", attempts[0]["task_id"])
    if shape == "left_out":
        return shape, attempts[:i] + attempts[i + 1:], ("missing", task)
    if shape == "twice":
        return shape, attempts + [attempts[i]], ("twice", task)
    # Task i's outcome stands again where the next task's would: the task named twice is
    # what the refusal names, not the one left out.
    other = (i + 1) % len(attempts)
    return shape, [attempts[i] if j == other else a for j, a in enumerate(attempts)], ("twice", task)


def send_malformed_task_answer(data, run, effect, attempts, answer, verb, result_kind):
    """Now and then, before the real answer `attempts` to a launch or preemption, an answer
    that does not give one outcome for each task the effect named: it must be refused with
    the message that names the task, and change nothing. An effect naming several tasks,
    rarer and open to more shapes, gets one more often."""
    if data.draw(integers(0, 5 if len(attempts) < 2 else 1)) != 0:
        return
    drawn = malformed_task_answer(data, attempts)
    if drawn is None:
        return
    shape, malformed, (what, task) = drawn
    said = ("names task %s twice" % task if what == "twice" else
            "has no outcome for task %s, which that effect %s" % (task, verb))
    run.refuse({"kind": "resolve_effect", "effect_id": effect["effect_id"], "outcome": {
        "status": "succeeded", "result": {"kind": result_kind, "attempts": malformed}}},
        "malformed_envelope", "%s_answer:%s" % (answer, shape),
        "the %s outcome of effect %s %s; a %s answer gives one outcome for each task it %s" % (
            answer, effect["effect_id"], said, answer, verb))


def answer(data, run, effect):
    e = effect["effect"]
    kind = e["kind"]
    # A memory write is persisted only for a child's admitted request, about twenty times in
    # a thousand operations: its persistence fails more often, so that its failure is drawn.
    fail = data.draw(integers(0, 2 if kind == "persist_memory" else 11)) == 0
    odd = False
    if kind == "call_provider":
        outcome = provider_answer(data, run)
    elif fail:
        outcome = {"status": "failed", "failure": {"kind": "unknown", "message": "host failed"}}
    elif kind == "execute_tools":
        outcome = tool_results(data, e["calls"])
    elif kind == "request_approval":
        outcome, odd = approval(data, e["requests"])
    elif kind == "query_memory":
        recalls = [{"record_ref": "r%d" % i, "name": "n", "kind": "project", "content": "recalled %d" % i,
                    "recall_count": "0", "pinned": False} for i in range(data.draw(integers(0, 2)))]
        outcome = {"status": "succeeded", "result": {"kind": "memory_queried", "recalls": recalls}}
    elif kind == "persist_memory":
        outcome = {"status": "succeeded", "result": {"kind": "memory_persisted", "receipt": {
            "binding_id": "mem", "record_ref": "rec-%d" % run.n, "digest": "sha256:" + "c" * 64}}}
    elif kind == "archive_page_out":
        p = e["payload"]
        outcome = {"status": "succeeded", "result": {"kind": "page_out_archived", "receipt": {
            "handle_id": e["handle_id"], "payload_ref": "store://" + e["handle_id"], "digest": p["digest"],
            "original_size": p["original_size"]}}}
    elif kind == "load_payload":
        body = BODIES.get(e["handle_id"])
        outcome = {"status": "failed", "failure": {"kind": "unknown", "message": "no body"}} if body is None else {
            "status": "succeeded", "result": {"kind": "payload_loaded", "handle_id": e["handle_id"], "payload": {
                "content": body, "digest": "sha256:" + hashlib.sha256(body.encode()).hexdigest(),
                "original_size": str(len(body))}}}
    elif kind == "evaluate_milestone":
        request = e["request"]
        outcome = {"status": "succeeded", "result": {"kind": "milestone_evaluated", "result": {
            "phase_id": request["phase_id"], "passed": data.draw(booleans())}}}
    elif kind == "spawn_tasks":
        attempts = [{"task_id": t["task_id"], "attempt_id": t["attempt_id"],
                     "outcome": {"status": "started"} if data.draw(integers(0, 9)) else {
                         "status": "failed", "failure": {"kind": "resource_exhausted", "message": "no"}}}
                    for t in e["tasks"]]
        send_malformed_task_answer(data, run, effect, attempts, "launch", "launched", "tasks_spawned")
        outcome = {"status": "succeeded", "result": {"kind": "tasks_spawned", "attempts": attempts}}
    elif kind == "preempt_tasks":
        statuses = [{"status": "preempted"}, {"status": "already_finished"},
                    {"status": "failed", "failure": {"kind": "unknown", "message": "stuck"}}]
        if any(p["effect"]["kind"] == "spawn_tasks" for p in run.pending()):
            # Rarer otherwise: a child finishing as its run is taken out.
            statuses.append({"status": "already_finished"})
        attempts = [{"task_id": a["task_id"], "attempt_id": a["attempt_id"], "outcome": data.draw(sampled_from(statuses))}
                    for a in e["attempts"]]
        send_malformed_task_answer(data, run, effect, attempts, "preemption", "named", "tasks_preempted")
        outcome = {"status": "succeeded", "result": {"kind": "tasks_preempted", "attempts": attempts}}
    else:
        outcome = {"status": "failed", "failure": {"kind": "unknown", "message": "unknown effect"}}
    launch_out = any(e["effect"]["kind"] == "spawn_tasks" for e in run.pending())
    page_out_out = any(e["effect"]["kind"] == "archive_page_out" for e in run.pending())
    # The launch of a run a preemption took out: an agent's run is unloaded, a workflow root's
    # end waits.
    taken_out = (run.root == "agent" and not run.nested_run_open() or
                 run.state.get("scheduler", {}).get("workflow_end") is not None)
    step = run.send({"kind": "resolve_effect", "effect_id": effect["effect_id"], "outcome": outcome})
    if step is not None:
        COVERAGE.add("outcome", "%s:%s" % (kind, outcome["status"]))
        if kind in ("spawn_tasks", "preempt_tasks") and outcome["status"] == "failed":
            COVERAGE.add("pattern", "launch_failed_whole" if kind == "spawn_tasks" else "preempt_failed_whole")
        if kind == "spawn_tasks" and taken_out:
            COVERAGE.add("pattern", "launch_answered_after_takeout")
        if kind == "preempt_tasks" and launch_out and outcome["status"] == "succeeded":
            for a in outcome["result"]["attempts"]:
                COVERAGE.add("pattern", "preempt_while_launch_out:" + a["outcome"]["status"])
        if kind == "preempt_tasks" and page_out_out:
            COVERAGE.add("pattern", "preempt_beside_page_out")
        if kind == "preempt_tasks" and outcome["status"] == "succeeded":
            run.reported_finished.update(a["task_id"] for a in outcome["result"]["attempts"]
                                         if a["outcome"]["status"] == "already_finished")
        if kind == "call_provider" and outcome["status"] == "succeeded":
            count_syscalls(run, outcome["result"]["outcome"].get("message", {}).get("tool_calls", []))
        if odd:
            raise violation(run, "an approval naming a call it did not ask about, or one twice, was accepted")
    return step


def parent_request(data, run, name, caller, shared):
    if name == "submit_workflow":
        return {"kind": name, "spec": {"name": "sub%d" % run.n, "nodes": dag(data, run)}}
    if name == "append_workflow_nodes":
        return {"kind": name, "nodes": dag(data, run, 1)}
    if name == "activate_skill":
        return {"kind": name, "name": "tidy"}
    if name == "update_task":
        return {"kind": name, "update": {"progress": "p"}}
    if name == "request_memory_write":
        return {"kind": name, "proposal": {"name": "deploy", "kind": "project", "content": "blue-green"}}
    if name == "request_memory_query":
        return {"kind": name, "query": {"text": "q"}}
    if name == "page_in":
        return {"kind": name, "handle_id": handle_source(data, run, paged=True)[0]}
    args = syscall_arguments(data, run, name, caller, shared)
    return dict(args, kind=name)


def completion(data, run, task_id, attempt_id):
    status = data.draw(sampled_from(["completed", "completed", "failed", "cancelled"]))
    result = {"status": status, "score": 0, "output": "output of " + task_id}
    if data.draw(booleans()):
        result["usage"] = {"total_tokens": str(data.draw(integers(0, 500))), "turns": data.draw(integers(0, 3))}
    requests = []
    shared = []  # the handle ids the requests before share, which a read_object after may name
    # A child pages in more often while the operation holds a body paged out (at about one
    # completion in ten).
    paged = any(r in ("external", "paged_out") for _, _, r in run.handles())
    kinds = PARENT_REQUESTS + ["page_in"] * 3 if paged else PARENT_REQUESTS
    for _ in range(data.draw(sampled_from([0, 0, 1, 1, 2, 3]))):
        name = data.draw(sampled_from(kinds))
        requests += [parent_request(data, run, n, task_id, shared) for n in reading(data, run, name, task_id, shared)]
    if run.end_hunt and data.pick(2) == 0:
        # A memory write the model's final answer may come beside, which holds the agent's end.
        requests.append(parent_request(data, run, "request_memory_write", task_id, shared))
    return {"kind": "deliver_external_event", "event": {
        "kind": "child_completed", "task_id": task_id, "attempt_id": attempt_id, "result": result,
        "parent_requests": requests}}


def signal(data, run, urgency=None, plain=False, extras=None):
    """A drawn signal (its ids short random names, new to the operation; unless `plain`, now
    and then with a dedupe key or an escalation deadline, or an earlier delivery sent again;
    `extras` when given) and its coverage name."""
    urgency = urgency or data.draw(sampled_from(["low", "normal", "high", "critical"]))
    attempts = run.attempts()
    target = data.draw(sampled_from(["none", "operation", "task"]))
    addressed = None
    if (plain or extras) and target == "task":
        target = "none"  # (the task may be over, and the signal refused)
    if target == "operation":
        addressed = {"kind": "operation"}
    elif target == "task":
        addressed = {"kind": "task", "task_id": data.draw(sampled_from([t for t, _ in attempts] + ["root"]))}
    payload = run.signals.signal(random_name(data.names), random_name(data.names), urgency, addressed,
                                 extras=None if plain else extras or run.signals.extras(data.pick))
    s = payload["event"]["signal"]
    target = s.get("target", {"kind": "none"})["kind"]
    return "%s:%s" % (s["urgency"], target), payload


def send_signal(data, run, urgency=None, same_time=False, plain=False, extras=None):
    """Sends a drawn signal; the step, or None when the kernel refused it."""
    name, payload = signal(data, run, urgency, plain, extras)
    step = run.send(payload, same_time=same_time)
    if step is not None:
        COVERAGE.add("signal", name)
    return step


def more_signals(data, run):
    """Now and then, after a signal, one or two more observed at the same time, mostly of
    normal urgency (which the kernel holds while the agent's turn is out); more often under
    a time to live, so that held signals expire together."""
    if data.draw(integers(0, 1 if run.signals.ttl else 4)):
        return
    for _ in range(data.draw(integers(1, 2))):
        if run.kernel.lifecycle() != "running":
            return
        send_signal(data, run, data.draw(sampled_from(["normal"] * 4 + ["low", "high"])), same_time=True)


def check_critical_signal_at_held_end(run, step, ended_run, agent_end):
    """A critical signal that reaches a held end gets what it would get elsewhere: at a
    workflow root's ended run it preempts only children the end still waits for (nothing
    when none is left); an agent's end held from the model's final answer is reopened, so
    the interrupt reaches the model."""
    published = step["disposition"].get("effects", [])
    if ended_run is not None:
        for e in published:
            if e["effect"]["kind"] != "preempt_tasks":
                continue
            named = {a["task_id"] for a in e["effect"]["attempts"]}
            if not named or not named <= set(ended_run.get("children", [])):
                raise violation(run, "a critical signal at an ended run preempts %s, not a child it waits for" %
                                sorted(named))
        COVERAGE.add("pattern", "critical_signal_at_ended_run")
    if (agent_end is not None and agent_end["terminal"]["result"]["termination"] == "completed" and
            not agent_end.get("paced") and run.kernel.lifecycle() == "running" and
            (run.deadline is None or run.clock < run.deadline)):
        if run.state["scheduler"].get("agent_end") is not None:
            raise violation(run, "a critical signal left the end held from the model's final answer")
        COVERAGE.add("pattern", "critical_signal_reopens_agent_end")


# The urgencies below critical.
QUIET = ["low", "normal", "high"]


def signal_policy_patch(data, run):
    """An apply_policy_patch command replacing the signal policy, mostly at the live revision:
    the held signals move to its queue, and a ttl it sets (or drops) holds for them too. Half
    the time while signals are held, the patch is timed after something ran out for them
    (the next input's time is drawn; see `SignalLog.patch`): an old ttl, a new shorter one,
    an escalation deadline."""
    drawn = run.signals.patch(run.clock + 7, data.pick, SIGNAL_TTLS)
    if drawn is not None and data.pick(2) == 0:
        run.next_at, policy = drawn
    else:
        policy = {"queue_max": data.draw(sampled_from([1, 2, 8]))}
        ttl = data.draw(sampled_from(SIGNAL_TTLS))
        if ttl is not None:
            policy["ttl_ms"] = str(ttl)
        if data.draw(booleans()):
            policy["deadline_escalation"] = data.draw(booleans())
    revision = run.signals.revision + (data.draw(integers(0, 5)) == 0)
    return {"kind": "apply_policy_patch", "expected_revision": str(revision),
            "patch": {"kind": "replace_signal_policy", "policy": policy}}


def command(data, run, name):
    if name == "cancel":
        return {"kind": name, "reason": "user", "pending_call_ids": []}
    if name == "update_task":
        return {"kind": name, "update": {"progress": "half"}}
    if name == "append_workflow_nodes":
        return {"kind": name, "nodes": dag(data, run)}
    if name == "record_dynamic_workflow_replay":
        return {"kind": name, "run_id": "r", "sequence": 1, "node_id": "n1", "prompt_fingerprint": "f",
                "status": "completed", "replay": "reused", "result_digest": "d"}
    if name == "apply_capability_patch":
        return {"kind": name, "patch": {"mount": [{"kind": "tool", "id": "publish"}], "unmount": []}}
    if name == "apply_knowledge_mutation":
        return {"kind": name, "mutation": {"upsert": [{"key": "k1", "content": "fact"}], "remove": []}}
    if name == "seed_knowledge":
        return {"kind": name, "entries": [{"key": "k%d" % run.n, "content": "fact"}]}
    if name == "apply_skill_activation":
        return {"kind": name, "activate": [{"name": "tidy", "lease_turns": 2}], "deactivate": []}
    if name == "apply_policy_patch":
        patch = data.draw(sampled_from([{"kind": "replace_recovery_policy", "policy": {}},
                                        {"kind": "tighten_resource_quota", "max_total_subagents": 2},
                                        {"kind": "replace_signal_policy"}, {"kind": "replace_signal_policy"}]))
        if patch["kind"] != "replace_signal_policy":
            return {"kind": name, "expected_revision": str(data.draw(integers(0, 1))), "patch": patch}
        return signal_policy_patch(data, run)
    if name == "update_deadline":
        run.deadline = run.clock + data.draw(sampled_from([1, 20, 100]))
        return {"kind": name, "deadline_ms": str(run.deadline)}
    if name == "admit_memory_write":
        return {"kind": name, "record_id": "r%d" % run.n, "name": "n", "content_bytes": 4}
    return {"kind": name}


# Signals held at an agent's end, where every urgency is held: a patch to a queue that holds
# three more than are held, two low ones of one id each with a dedupe key of its own, normal
# ones while the queue has room, a high one that displaces both, then a low one with a key
# they held (which the kernel forgot with them).
KEYED_PAIR = ["small_queue", "keyed", "same_id", "fill", "high", "freed"]


def planned_signal(data, run, plan, at):
    """Sends signal `at` of `plan` (urgencies, or the names in `next_input` and `KEYED_PAIR`);
    the index of the next one and the step (None when the kernel refused it, or for a queue
    full already)."""
    urgency = plan[at]
    if urgency == "fill" and len(run.signals.held) < run.signals.queue_max and run.fills < 4:
        run.fills += 1
        return at, send_signal(data, run, "normal", plain=True)
    at += 1
    if urgency == "small_queue":
        size = len(run.signals.held) + 3
        if run.signals.queue_max == size:
            return at, None
        step = run.send({"kind": "host_control", "command": {
            "kind": "apply_policy_patch", "expected_revision": str(run.signals.revision),
            "patch": {"kind": "replace_signal_policy", "policy": {"queue_max": size}}}})
        if step is not None:
            COVERAGE.add("command", "apply_policy_patch")
        return at, step
    if urgency == "again":
        return at, send_signal(data, run, extras=run.signals.again(data.pick, latest=True))
    if urgency == "keyed":
        free = [k for k in DEDUPE_KEYS if k not in run.signals.keys]
        return at, send_signal(data, run, "low", extras={"dedupe_key": free[data.pick(len(free))]} if free else {})
    if urgency == "same_id":
        return at, send_signal(data, run, "low", extras=run.signals.same_id(data.pick, latest=True))
    if urgency == "freed":
        freed = sorted(run.signals.freed)
        return at, send_signal(data, run, "low", extras={"dedupe_key": freed[data.pick(len(freed))]}
                               if freed else {})
    if urgency == "fill":
        return at, None
    return at, send_signal(data, run, urgency, plain=True)


def next_input(data, run):
    """One drawn input for the running operation; None when the host has nothing to send."""
    pending = run.pending()
    attempts = run.attempts()
    # A critical signal while an agent's run is open under a cap leaves stragglers beside a
    # later run more often; one while a page-out is out preempts beside it more often, and
    # one while an agent's run waits with none of its children out ends the run more often.
    # One while an end is held meets that end more often.
    waiting = run.root == "agent" and run.nested_run_open() and not run.run_tasks()
    page_out = any(e["effect"]["kind"] == "archive_page_out" for e in pending)
    scheduler = run.state.get("scheduler", {})
    ended_run, agent_end = scheduler.get("workflow_end"), scheduler.get("agent_end")
    critical = (6 if waiting or ended_run or agent_end else 0 if not attempts else
                3 if run.cap and run.nested_run_open() or page_out else 1)
    # A compaction while an agent's children run pages out beside them more often.
    compact = 2 if run.root == "agent" and attempts and not page_out else 0
    held_final = (agent_end is not None and agent_end["terminal"]["result"]["termination"] == "completed" and
                  not agent_end.get("paced"))
    calling = any(e["effect"]["kind"] == "call_provider" for e in pending)
    choice = None
    if run.still and data.pick(2) == 0:
        choice = "zero_signal"  # the clock still at 0: a signal delivered at 0
    elif run.end_hunt and held_final:
        # Signals of every urgency held at an agent's end from the final answer (one of each
        # first, in a drawn turn; or a low one twice, then a normal and a high one, which a
        # small queue displaces both for; or `KEYED_PAIR`), then a critical one reopens it.
        if run.quiet_at_end == 0:
            turn, way = data.pick(3), data.pick(6)
            run.quiet_plan = [QUIET[(turn + i) % 3] for i in range(3)] if way > 2 else [
                "low", "again", "normal", "high"] if way == 2 else KEYED_PAIR
            run.fills = 0
        if run.quiet_at_end < len(run.quiet_plan):
            run.quiet_at_end, step = planned_signal(data, run, run.quiet_plan, run.quiet_at_end)
            return step
        way = data.pick(4)
        choice = "quiet_signal" if way == 0 else "critical" if way < 3 else None
    elif run.end_hunt and run.signals.after_reopen and calling:
        # More of every urgency while the reopened turn's call is out.
        choice = "quiet_signal" if data.pick(3) else None
    elif run.end_hunt and calling and len(pending) > 1 and data.pick(3):
        # The model answers while another effect is out (its final answer holds the end).
        return answer(data, run, next(e for e in pending if e["effect"]["kind"] == "call_provider"))
    elif (ended_run or agent_end) and data.pick(3) == 0:
        choice = "quiet_signal"  # an ended root holds signals of every urgency: a full queue displaces
        if agent_end and run.pair_at == 0 and data.pick(2) == 0:
            run.pair_at, run.fills = 1, 0  # (once an operation) the keyed pair's displacement
        if agent_end and 0 < run.pair_at <= len(KEYED_PAIR):
            at, step = planned_signal(data, run, KEYED_PAIR, run.pair_at - 1)
            run.pair_at = at + 1
            return step
    elif run.signals.held and data.pick(8) == 0:
        choice = "patch"  # signals held: a signal-policy patch, maybe timed after something ran out for them
    if choice is None:
        choice = data.draw(sampled_from(["answer"] * 8 + ["complete"] * (4 if attempts else 0) +
                                        ["critical"] * critical + ["compact"] * compact +
                                        ["signal", "command", "duplicate", "stale"]))
    if not held_final:
        run.quiet_at_end = 0
    if choice == "quiet_signal" and data.pick(3) == 0 and run.signals.held:
        # A held signal sent again, or its id reused with a key of its own: entries of one id
        # held together, displaced together.
        extras = data.pick(2) and run.signals.same_id(data.pick)
        if extras:
            return send_signal(data, run, extras["same_id"].urgency, extras=extras)
        return send_signal(data, run, extras=run.signals.again(data.pick))
    if choice in ("zero_signal", "quiet_signal"):
        return send_signal(data, run, "normal" if choice == "zero_signal" else QUIET[data.pick(3)])
    if choice == "patch":
        step = run.send({"kind": "host_control", "command": signal_policy_patch(data, run)})
        if step is not None:
            COVERAGE.add("command", "apply_policy_patch")
        return step
    kinds = {e["effect"]["kind"] for e in pending}
    preempts = [e for e in pending if e["effect"]["kind"] == "preempt_tasks"]
    if choice == "answer" and preempts and "spawn_tasks" in kinds and data.draw(integers(0, 3)):
        return answer(data, run, preempts[0])  # the preemption answered while the launch is still out
    if choice == "answer" and pending:
        # (a run steering toward a held end keeps its memory writes out while it can)
        kept = [e for e in pending if e["effect"]["kind"] != "persist_memory"] if run.end_hunt else pending
        return answer(data, run, data.draw(sampled_from(kept or pending)))
    if choice == "complete" and attempts:
        task_id, attempt_id = data.draw(sampled_from(attempts))
        tasks_before = run.run_tasks()
        straggler = run.root == "agent" and run.nested_run_open() and task_id not in tasks_before
        payload = completion(data, run, task_id, attempt_id)
        launches = [e for e in run.pending() if e["effect"]["kind"] == "spawn_tasks"]
        launching = any(t["task_id"] == task_id for e in launches for t in e["effect"]["tasks"])
        step = run.send(payload)
        if step is not None:
            count_parent_requests(run, step, task_id, payload["event"]["parent_requests"])
            if launching:
                COVERAGE.add("pattern", "completed_before_its_launch_answer")
            if launches and run.ready_nodes():
                # The run's launch is out: a node the report made ready waits for its answer.
                COVERAGE.add("pattern", "node_waits_for_the_launch_answer")
            if task_id in run.reported_finished:
                COVERAGE.add("pattern", "already_finished_child_completed")
            if straggler:
                COVERAGE.add("pattern", "straggler_beside_later_run")
                # The place the straggler held is free: the later run launches the node that waited.
                if any(e["effect"]["kind"] == "spawn_tasks" for e in step["disposition"].get("effects", [])):
                    COVERAGE.add("pattern", "straggler_report_launches_waiting_node")
            if run.root == "agent" and task_id not in tasks_before:
                COVERAGE.add("pattern", "straggler_completed")
        if step is None and not run.pending() and run.root == "workflow":
            raise violation(run, "the last running child's completion was refused")
        return step
    if choice in ("signal", "critical") or (choice == "answer" and "spawn_tasks" in kinds and
                                            "preempt_tasks" not in kinds and data.draw(booleans())):
        # A critical signal while children run (and while a launch is out) preempts them.
        name, payload = signal(data, run, None if choice == "signal" else "critical")
        step = run.send(payload)
        # (a repeat of a remembered dedupe key is ignored, whatever its urgency)
        routed = step is not None and not any(o["kind"] == "signal_delivery_disposed" and o["disposition"] == "ignore"
                                              for o in step.get("observations", []))
        if step is not None:
            COVERAGE.add("signal", name)
        if routed:
            if name.startswith("critical:"):
                check_critical_signal_at_held_end(run, step, ended_run, agent_end)
            if waiting and name in ("critical:none", "critical:operation"):
                # An agent's run with none of its children out to stop ends at the signal.
                if run.nested_run_open():
                    raise violation(run, "a critical signal left open a run with none of its children out")
                COVERAGE.add("pattern", "critical_signal_ends_waiting_run")
        if choice == "signal":
            more_signals(data, run)
        return step
    if choice in ("command", "compact"):
        name = "force_compact" if choice == "compact" else data.draw(sampled_from(COMMANDS[1:] * 3 + ["cancel"]))
        step = run.send({"kind": "host_control", "command": command(data, run, name)})
        if step is not None:
            COVERAGE.add("command", name)
        return step
    if choice == "duplicate" and run.committed:
        run.resend(data.draw(sampled_from(run.committed[-3:]))[0])
        return None
    if choice == "stale":
        assert run.send({"kind": "resolve_effect", "effect_id": "op:step:999:effect:0", "outcome": {
            "status": "failed", "failure": {"kind": "unknown", "message": "late"}}}) is None
    return None


def play(seed, root, steps):
    """One operation of the given root kind, drawn from `seed`, `steps` inputs at most; the run."""
    data = Draws(seed)
    BODIES.clear()
    run = Run(root)
    run.seed = seed
    COVERAGE.operations += 1
    if data.pick(6) == 0:
        # The clock starts at 0 and stays there for the first inputs.
        run.clock, run.still = 0, 3 + data.pick(6)
    # One agent in two steers toward an end held from the final answer and reopens it.
    run.end_hunt = root == "agent" and data.pick(2) == 0
    config = configure(data, run, root)
    if start(data, run, config) is None:
        # A workflow root whose quota admits none of its nodes is refused at the start.
        assert run.kernel.lifecycle() == "configured"
        return run
    COVERAGE.add("root", root)
    for _ in range(steps):
        if run.kernel.lifecycle() != "running":
            break
        next_input(data, run)
    return run


def must_reach():
    """What a long enough run of the hosts must reach: every syscall and parent request
    answered with success, every configuration section, every support a host may lack, every
    pattern (but those only a soak reaches) and every refusal a host provokes."""
    kinds = ("config", "missing_support", "pattern", "refused")
    return [k + " " + n for k in kinds for n in Coverage.KINDS[k] if n not in SOAK_PATTERNS] + [
        "%s %s" % (k, n) for k, names in Coverage.ANSWERED.items() for n in names]


def merge(into, coverage):
    into.operations += coverage.operations
    into.records += coverage.records
    into.restores += coverage.restores
    for k in into.seen:
        into.seen[k].update(coverage.seen[k])
    for k in into.answers:
        for side in Coverage.SIDES:
            into.answers[k][side].update(coverage.answers[k][side])


def check_replay(run):
    """A strict replay of the whole journal gives the live kernel's checkpoint."""
    fresh = probe._CanonicalKernel()
    fresh.restore(None, [r for _, r in run.committed])
    COVERAGE.restores += 1
    assert fresh.checkpoint_candidate().checkpoint_bytes == run.kernel.checkpoint_candidate().checkpoint_bytes
    assert fresh.pending_effects_json() == run.kernel.pending_effects_json()
