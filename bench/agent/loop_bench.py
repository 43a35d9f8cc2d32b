"""The agent run loop beside plain Python, in one run.

Agent.run over an in-process scripted LLM that reports usage: a plan of
--tasks tasks (each depending on the one before), every task one tool call
(a Python tool) then one answer, so a run takes 5 steps a task plus 3
(plan, the last task pick, converge; the bench checks the count against the
step budget). Timed per step, median of --runs runs, each on a fresh region:
- ours: Agent.run, which records every LLM call, the goal, self-model,
  tasks, statuses, evidence and the hash-chained audit checks, and verifies
  the region's chain for the report;
- floor: a plain Python loop over the same LLM and tool, recording nothing;
- sqlite: that loop keeping the same records in Python's sqlite3, one commit
  per record, the audit checks chained with BLAKE3 (PyPI `blake3`), the
  run's chain rehashed at its end;
- sqlcipher: the same peer over SQLCipher (PyPI `sqlcipher3`, when installed), keyed, so that
  every page a commit writes is encrypted and authenticated (HMAC) as ours
  are, with a path index over the atoms' payloads (one key per JSON leaf, as
  our atom table's JSONB index keeps): the like-for-like peer, since plain
  sqlite seals nothing and indexes no payload. SQLCipher
  encrypts only what it writes to a file, so with --db memory its file lives
  on tmpfs (/dev/shm) with synchronous OFF: sealed, never flushed.
Beside each row, the time between consecutive model calls of ours (a
stretch holds the one to three steps between two calls): its median and
its slowest over the runs, so that one slow step (an index rebuilt inside a
recall) shows as such rather than only as a higher median.
Each at --audit history sizes: that many audit atoms already in the
database, in a region of their own (a run needs a fresh region), stored in
bulk and recalled once so that the shared atom table's ANN index is built
before the timed runs; the peer gets as many rows in its audit table. Both keep their
database in memory (--db memory, the default: the loop's own cost), or in a
file (--db file: ours with sync_mode --sync, sqlite in WAL with synchronous
--sync; note our "normal" flushes once per commit where SQLite's WAL NORMAL
flushes only at checkpoints, so "full" is the like-for-like choice there).
Target: ours ahead of sqlite.

Replay: `complete` calls per second of LLMClient.replay over the recorded
calls of a --tasks run (every call a hit), from 1 and 8 threads, vs a dict
keyed by BLAKE3 of json.dumps(request, sort_keys=True).

Peak RSS last.

    python bench/agent/loop_bench.py [--tasks 10,50] [--audit 0,10000,100000] [--runs 3]
                                     [--db memory|file] [--sync normal] [--replays 20000] [--threads 1,8]
"""
import argparse
import json
import os
import resource
import shutil
import sqlite3
import statistics
import tempfile
import threading
import time

import blake3

try:
    import sqlcipher3
except ImportError:  # the like-for-like column is left out
    sqlcipher3 = None

import dadidazod as dz

USAGE = {"input_tokens": 20, "output_tokens": 8}
FACTS = {f"k{i}": f"value {i}" for i in range(64)}


def script(n):
    tasks = [{"description": f"look up k{i}", **({"deps": [i - 1]} if i else {})} for i in range(n)]
    answers = [{"content": "", "finish_reason": "tool_use", "usage": USAGE, "tool_calls": [{
        "id": "plan", "name": "submit_plan", "arguments": {"goal": {"prompt": "collect the facts"}, "tasks": tasks}}]}]
    for i in range(n):
        answers.append({"content": "", "finish_reason": "tool_use", "usage": USAGE, "tool_calls": [{
            "id": f"c{i}", "name": "lookup", "arguments": {"key": f"k{i % 64}"}}]})
        answers.append({"content": f"k{i % 64} is value {i % 64}", "usage": USAGE})
    return answers


class ScriptedLlm:
    """Answers in script order; keeps the requests for the replay part."""
    model_id = "scripted"

    def __init__(self, answers):
        self.answers = answers
        self.next = 0
        self.requests = []
        self.called_at = []  # perf_counter_ns of each call

    def complete(self, request):
        self.called_at.append(time.perf_counter_ns())
        self.requests.append(request)
        answer = self.answers[self.next]
        self.next += 1
        return answer


class LookupTool:
    name = "lookup"
    description = "Look a fact up by key."
    input_schema = {"type": "object", "properties": {"key": {"type": "string"}}, "required": ["key"]}

    def call(self, args):
        return json.dumps({"key": args["key"], "value": FACTS.get(args["key"])})


TOOL = LookupTool()


def tools():
    registry = dz.ToolRegistry()
    registry.register(TOOL)
    return registry


# ---- ours -----------------------------------------------------------------

def open_ours(path, sync):
    options = dz.DatabaseOptions(argon2_profile="iot", sync_mode=sync) if path else \
        dz.DatabaseOptions(argon2_profile="iot")
    return dz.connect(path, key="k", options=options).memory()


def fill_history(mem, n):
    mem.create_region("history", dz.MockEmbedder(8))
    done = 0
    while done < n:
        batch = min(5000, n - done)
        mem.remember_batch("history", [{"kind": "audit", "text": "act", "immutable": True,
                                        "payload": {"prev_hash": "0" * 64, "this_hash": "1" * 64}}
                                       for _ in range(batch)])
        done += batch
    # The first recall over the table builds its ANN index (a minute at
    # 100,000 atoms); that belongs to storing the history, not to the steps
    # of the first timed run, which would otherwise carry it.
    if n:
        mem.recall("history", text="act", k=1)


def run_ours(mem, region, n, budget=None):
    mem.create_region(region, dz.MockEmbedder(8))
    llm = ScriptedLlm(script(n))
    # The default step cap (50) would stop the longer plans.
    agent = dz.Agent(mem, region, llm, tools=tools(), budget=budget or dz.AgentBudget(max_steps=1_000_000))
    t = time.perf_counter_ns()
    report = agent.run("collect the facts")
    end = time.perf_counter_ns()
    llm.stretches = [b - a for a, b in zip([t] + llm.called_at, llm.called_at + [end])]
    return end - t, report, agent, llm


# ---- peers ----------------------------------------------------------------

SYSTEM = "You work one task of a plan at a time."


def plain_loop(n, record=None):
    """The floor: the same LLM and tool driven by hand. `record(kind, **fields)`
    stores what the agent stores, when given."""
    llm = ScriptedLlm(script(n))
    spec = {"name": TOOL.name, "description": TOOL.description, "input_schema": TOOL.input_schema}

    def call(messages, tool_list, tool_choice="auto"):
        request = {"messages": messages, "tools": tool_list, "tool_choice": tool_choice, "seed": 1,
                   "temperature": 0.0}
        response = llm.complete(request)
        if record:
            record("trace", request=request, response=response)
        return response

    plan = call([{"role": "system", "content": SYSTEM}, {"role": "user", "content": "collect the facts"}],
                [{"name": "submit_plan", "description": "", "input_schema": {}}],
                {"type": "tool", "name": "submit_plan"})
    arguments = plan["tool_calls"][0]["arguments"]
    goal = arguments["goal"]["prompt"]
    if record:
        record("goal", text=goal)
        record("self_model", text="agent")
        for i, task in enumerate(arguments["tasks"]):
            record("task", index=i, text=task["description"], deps=task.get("deps", []))
    answers = []
    for i, task in enumerate(arguments["tasks"]):
        messages = [{"role": "system", "content": SYSTEM},
                    {"role": "user", "content": f"Goal: {goal}\nCurrent subtask: {task['description']}"}]
        if record:
            record("status", index=i, status="in_progress")
        response = call(messages, [spec])
        while response.get("tool_calls"):
            messages = messages + [{"role": "assistant", "content": response["content"],
                                    "tool_calls": response["tool_calls"]}]
            for c in response["tool_calls"]:
                output = TOOL.call(c["arguments"])
                messages.append({"role": "tool", "call_id": c["id"], "content": output})
                if record:
                    record("evidence", index=i, text=output)
            if record:
                record("check", index=i)
            response = call(messages, [spec])
        answers.append(response["content"])
        if record:
            record("evidence", index=i, text=response["content"])
            record("check", index=i)
            record("status", index=i, status="done")
    if record:
        record("check", index=-1)
        record("goal_status", status="achieved")
    return answers[-1]


def check_bytes(region, index, ts, prev):
    return json.dumps([region, "act", index, ts, True, True, 0, 5], separators=(",", ":")).encode() + prev.encode()


class SqlitePeer:
    def __init__(self, path, sync, cipher=False):
        if cipher:
            self.con = sqlcipher3.connect(path, isolation_level=None)
            # A raw key: the passphrase stretching happens once at open, not
            # in the steps.
            self.con.execute("PRAGMA key = \"x'" + "2b" * 32 + "'\"")
        else:
            self.con = sqlite3.connect(path, isolation_level=None)
        if path != ":memory:":
            self.con.execute("PRAGMA journal_mode=WAL")
            self.con.execute(f"PRAGMA synchronous={sync.upper()}")
        self.con.executescript("""
            CREATE TABLE atoms (id INTEGER PRIMARY KEY, region TEXT, kind TEXT, text TEXT, payload TEXT);
            CREATE INDEX atoms_region_kind ON atoms(region, kind, id);
            CREATE TABLE edges (src INTEGER, dst INTEGER, kind TEXT);
            CREATE TABLE audit (id INTEGER PRIMARY KEY, region TEXT, idx INTEGER, ts INTEGER, prev TEXT, hash TEXT);
            CREATE INDEX audit_region ON audit(region, id);
        """)
        if cipher:
            # Our atoms keep a path index over every payload (each leaf's path
            # and value a key, as a JSONB path index has them); the
            # like-for-like peer keeps one too, by triggers. A trace's request
            # is left out: ours keeps its hash, not the request.
            self.con.executescript("""
                CREATE TABLE payload_keys (k TEXT, atom INTEGER, PRIMARY KEY (k, atom)) WITHOUT ROWID;
                CREATE TRIGGER atoms_keys_in AFTER INSERT ON atoms BEGIN
                    INSERT OR IGNORE INTO payload_keys SELECT fullkey || '=' || quote(atom), NEW.id
                        FROM json_tree(NEW.payload) WHERE type NOT IN ('object', 'array') AND path NOT LIKE '$.request%';
                END;
                CREATE TRIGGER atoms_keys_up AFTER UPDATE OF payload ON atoms BEGIN
                    DELETE FROM payload_keys WHERE atom = OLD.id AND k IN (SELECT fullkey || '=' || quote(atom)
                        FROM json_tree(OLD.payload) WHERE type NOT IN ('object', 'array') AND path NOT LIKE '$.request%');
                    INSERT OR IGNORE INTO payload_keys SELECT fullkey || '=' || quote(atom), NEW.id
                        FROM json_tree(NEW.payload) WHERE type NOT IN ('object', 'array') AND path NOT LIKE '$.request%';
                END;
            """)

    def fill_history(self, n):
        self.con.execute("BEGIN")
        self.con.executemany("INSERT INTO audit (region, idx, ts, prev, hash) VALUES ('history', 0, 0, ?, ?)",
                             (("0" * 64, "1" * 64) for _ in range(n)))
        self.con.execute("COMMIT")

    def run(self, region, n):
        con = self.con
        ids = {}
        prev = [""]

        def atom(kind, text, payload):
            cur = con.execute("INSERT INTO atoms (region, kind, text, payload) VALUES (?, ?, ?, ?)",
                              (region, kind, text, json.dumps(payload)))
            return cur.lastrowid

        def record(kind, **f):
            if kind == "trace":
                key = blake3.blake3(json.dumps(f["request"], sort_keys=True).encode()).hexdigest()
                atom("llm_trace", key, {"request": f["request"], "response": f["response"], "model_id": "scripted"})
            elif kind in ("goal", "self_model"):
                ids[kind] = atom(kind, f["text"], {})
            elif kind == "task":
                ids[f["index"]] = atom("task", f["text"], {"status": "pending"})
                con.execute("BEGIN")
                for d in f["deps"]:
                    con.execute("INSERT INTO edges VALUES (?, ?, 'depends_on')", (ids[f["index"]], ids[d]))
                con.execute("INSERT INTO edges VALUES (?, ?, 'refines')", (ids[f["index"]], ids["goal"]))
                con.execute("COMMIT")
            elif kind == "status":
                con.execute("UPDATE atoms SET payload = ? WHERE id = ?",
                            (json.dumps({"status": f["status"]}), ids[f["index"]]))
            elif kind == "evidence":
                atom("evidence", f["text"], {"task": ids[f["index"]]})
            elif kind == "check":
                ts = time.time_ns() // 1000
                h = blake3.blake3(check_bytes(region, f["index"], ts, prev[0])).hexdigest()
                con.execute("INSERT INTO audit (region, idx, ts, prev, hash) VALUES (?, ?, ?, ?, ?)",
                            (region, f["index"], ts, prev[0], h))
                prev[0] = h
            elif kind == "goal_status":
                con.execute("UPDATE atoms SET payload = ? WHERE id = ?",
                            (json.dumps({"status": f["status"]}), ids["goal"]))

        t = time.perf_counter_ns()
        answer = plain_loop(n, record)
        expected, valid = "", True
        for idx, ts, p, h in con.execute("SELECT idx, ts, prev, hash FROM audit WHERE region = ? ORDER BY id",
                                         (region,)):
            valid = valid and p == expected and blake3.blake3(check_bytes(region, idx, ts, p)).hexdigest() == h
            expected = h
        done = con.execute("SELECT count(*) FROM atoms WHERE region = ? AND kind = 'task' AND payload LIKE "
                           "'%\"done\"%'", (region,)).fetchone()[0]
        elapsed = time.perf_counter_ns() - t
        assert valid and done == n and answer == script(n)[-1]["content"]
        return elapsed


# ---- the run --------------------------------------------------------------

def steps_of(n):
    return 5 * n + 3


def check_step_count(mem, n):
    """The step figure is only as good as the count it divides by. The step
    budget is checked before every step but the last (converge), so a run of
    T steps needs a budget of T - 1 and fails with T - 2."""
    _, report, _, _ = run_ours(mem, f"steps{n}", n, dz.AgentBudget(max_steps=steps_of(n) - 1))
    assert report.terminated_by == "success", report
    _, report, _, _ = run_ours(mem, f"steps{n}short", n, dz.AgentBudget(max_steps=steps_of(n) - 2))
    assert (report.terminated_by, report.budget_exceeded) == ("budget_exceeded", "steps"), report


def us_per_step(nanos, n):
    return statistics.median(nanos) / 1000.0 / steps_of(n)


def loop_section(args, d):
    print(f"Agent.run, us/step (median of {args.runs} runs, {args.db} databases"
          f"{', sync ' + args.sync if args.db == 'file' else ''}):", flush=True)
    recorded = {}
    for audit in args.audit:
        mem = open_ours(os.path.join(d, f"ours{audit}.db") if args.db == "file" else None, args.sync)
        fill_history(mem, audit)
        peer = SqlitePeer(os.path.join(d, f"peer{audit}.db") if args.db == "file" else ":memory:", args.sync)
        peer.fill_history(audit)
        # SQLCipher seals only what it writes to a file: tmpfs stands in for
        # memory, with no flush.
        shm = tempfile.mkdtemp(dir="/dev/shm") if args.db == "memory" else d
        cipher = None
        if sqlcipher3 is not None:
            cipher = SqlitePeer(os.path.join(shm, f"cipher{audit}.db"), "off" if args.db == "memory" else args.sync,
                                cipher=True)
            cipher.fill_history(audit)
        for n in args.tasks:
            if audit == args.audit[0]:
                check_step_count(mem, n)
            ours, floor, lite, sealed, stretches = [], [], [], [], []
            for r in range(args.runs):
                nanos, report, agent, llm = run_ours(mem, f"run{n}_{r}", n)
                assert report.terminated_by == "success" and report.tasks_done == n and report.chain_valid, report
                ours.append(nanos)
                stretches.extend((t, r) for t in llm.stretches)
                recorded[n] = (agent, llm)
                t = time.perf_counter_ns()
                plain_loop(n)
                floor.append(time.perf_counter_ns() - t)
                lite.append(peer.run(f"run{n}_{r}", n))
                if cipher:
                    sealed.append(cipher.run(f"run{n}_{r}", n))
            o, f, s = us_per_step(ours, n), us_per_step(floor, n), us_per_step(lite, n)
            c = f"sqlcipher {us_per_step(sealed, n):9.1f} | " if sealed else ""
            cr = f"  ours/sqlcipher {o / us_per_step(sealed, n):5.2f}x" if sealed else ""
            print(f"  {n:>3} tasks, {audit:>6} audit atoms: ours {o:9.1f} | floor {f:7.1f} | sqlite {s:9.1f} | {c}"
                  f"ours/floor {o / f:6.1f}x  ours/sqlite {o / s:5.2f}x{cr}", flush=True)
            slowest, run = max(stretches)
            typical = statistics.median(t for t, _ in stretches)
            print(f"      ours between model calls: median {typical / 1000:9.1f} us, slowest {slowest / 1000:11.1f} us "
                  f"(run {run}, {slowest / typical:7.1f}x the median)", flush=True)
        peer.con.close()
        if cipher:
            cipher.con.close()
        if shm != d:
            shutil.rmtree(shm)
    return recorded


def hammer(threads, calls, work):
    per = calls // threads
    barrier = threading.Barrier(threads + 1)

    def body():
        barrier.wait()
        work(per)

    pool = [threading.Thread(target=body) for _ in range(threads)]
    for th in pool:
        th.start()
    t = time.perf_counter()
    barrier.wait()
    for th in pool:
        th.join()
    return per * threads / (time.perf_counter() - t)


def replay_section(args, agent, llm):
    graph = agent.graph()
    rc = dz.LLMClient.replay(graph)
    requests = llm.requests
    table = {blake3.blake3(json.dumps(r, sort_keys=True).encode()).hexdigest(): a
             for r, a in zip(requests, llm.answers)}
    assert rc.complete(requests[1])["tool_calls"][0]["name"] == "lookup"

    def ours(count):
        for i in range(count):
            rc.complete(requests[i % len(requests)])

    def peer(count):
        for i in range(count):
            table[blake3.blake3(json.dumps(requests[i % len(requests)], sort_keys=True).encode()).hexdigest()]

    print(f"Replay complete/s over {len(requests)} recorded calls ({args.replays} calls):", flush=True)
    for threads in args.threads:
        o = hammer(threads, args.replays, ours)
        p = hammer(threads, args.replays, peer)
        print(f"  {threads} thread(s): ours {o:10.0f}/s | dict+blake3 {p:10.0f}/s | ratio {o / p:5.2f}x speed",
              flush=True)
    assert rc.replay_misses == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tasks", default="10,50")
    ap.add_argument("--audit", default="0,10000,100000")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--db", choices=["file", "memory"], default="memory")
    ap.add_argument("--sync", choices=["full", "normal", "off"], default="normal")
    ap.add_argument("--replays", type=int, default=20000, help="0 skips the replay section")
    ap.add_argument("--threads", default="1,8")
    args = ap.parse_args()
    args.tasks = [int(x) for x in args.tasks.split(",") if x]
    args.audit = [int(x) for x in args.audit.split(",") if x]
    args.threads = [int(x) for x in args.threads.split(",") if x]

    with tempfile.TemporaryDirectory() as d:
        recorded = loop_section(args, d)
        if args.replays > 0:
            agent, llm = recorded[max(args.tasks)]
            replay_section(args, agent, llm)
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.1f} MiB", flush=True)


if __name__ == "__main__":
    main()
