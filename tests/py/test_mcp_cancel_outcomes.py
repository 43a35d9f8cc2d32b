"""The outcome of a write over MCP is never lost: a cancelled mem_forget or
mem_remember_batch either did nothing or was answered (raw JSON-RPC lines,
cancellations at seeded random instants), an erasure stays verifiable as
erased through the official client and across a restart, and a request
nested past the reader's depth limit is refused under its own id."""

import json
import os
import queue
import random
import subprocess
import sys
import threading
import time

import anyio
import pytest

KEY = "correct horse"
META = {
    "io.modelcontextprotocol/protocolVersion": "2026-07-28",
    "io.modelcontextprotocol/clientCapabilities": {},
}
SEED = int(os.environ.get("DZ_SEED", "20261225"))


@pytest.fixture(scope="module")
def hooks_dir(hooks):
    return os.path.dirname(hooks.__file__)


def server_args(hooks_dir, db, region_mode="encrypted"):
    script = ("import sys; sys.path.insert(0, sys.argv[1]); import dadidazod, _testhooks; "
              "sys.exit(_testhooks.mcp_main_with_test_tools(sys.argv[2:]))")
    return [sys.executable, "-c", script, hooks_dir, "--db", db, "--embedder", "mock", "--region-mode", region_mode,
            "--tool-rate-limit", "4294967295"]


def wire(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True)


def call(id_, tool, args):
    return {"jsonrpc": "2.0", "id": id_, "method": "tools/call",
            "params": {"name": tool, "arguments": args, "_meta": META}}


def cancel(id_):
    return {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": id_}}


class Lines:
    """A server process spoken to in raw lines; answers are kept by id."""

    def __init__(self, hooks_dir, db):
        self.proc = subprocess.Popen(server_args(hooks_dir, db), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=dict(os.environ, VANTREL_KEY=KEY))
        self.answers = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        self.seen = {}

    def _pump(self):
        for line in iter(self.proc.stdout.readline, b""):
            self.answers.put(json.loads(line))
        self.answers.put(None)

    def send(self, *frames):
        self.proc.stdin.write(b"".join(wire(f).encode() + b"\n" for f in frames))
        self.proc.stdin.flush()

    def answer(self, id_):
        """The answer to `id_`, keeping those that come before it."""
        while id_ not in self.seen:
            got = self.answers.get(timeout=60)
            assert got is not None, "the server ended its output"
            self.seen[got["id"]] = got
        return self.seen.pop(id_)

    def ok(self, id_, tool, args):
        self.send(call(id_, tool, args))
        result = self.answer(id_)["result"]
        assert not result["isError"], result
        return result["structuredContent"]

    def finish(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0


def verdicts(s, id_, ids):
    return [a["verdict"] for a in s.ok(id_, "mem_verify", {"ids": ids})["attestations"]]


def test_cancelled_writes_are_undone_or_answered(hooks_dir, tmp_path):
    rng = random.Random(SEED)
    s = Lines(hooks_dir, str(tmp_path / "c.db"))
    next_id = iter(range(1, 1_000_000))
    for trial in range(40):
        where = f"seed {SEED} trial {trial}"
        ids = [r["id"] for r in s.ok(next(next_id), "mem_remember_batch",
                                     {"atoms": [{"text": f"t{trial} {x}", "idempotency_key": f"t{trial}.{x}"}
                                               for x in "ab"]})["results"]]
        # mem_forget, cancelled a random instant after it was sent.
        forget_id, verify_id = next(next_id), next(next_id)
        s.send(call(forget_id, "mem_forget", {"ids": ids}))
        time.sleep(rng.random() * 0.004)
        s.send(cancel(forget_id))
        after = verdicts(s, verify_id, ids)
        receipt = s.seen.pop(forget_id, None)
        if receipt is None:
            assert after == ["authentic", "authentic"], where
        else:
            assert receipt["result"]["structuredContent"]["erasedCount"] == 2, where
            assert after == ["key_erased", "key_erased"], where

        # mem_remember_batch, cancelled likewise; the same batch sent again
        # says whether the first stored anything.
        atoms = [{"text": f"batch {trial} {i}", "idempotency_key": f"k{trial}.{i}"} for i in range(3)]
        batch_id, again_id = next(next_id), next(next_id)
        s.send(call(batch_id, "mem_remember_batch", {"atoms": atoms}))
        time.sleep(rng.random() * 0.004)
        s.send(cancel(batch_id))
        again = s.ok(again_id, "mem_remember_batch", {"atoms": atoms})["results"]
        first = s.seen.pop(batch_id, None)
        if first is None:
            assert [r["inserted"] for r in again] == [True] * 3, where
        else:
            assert first["result"]["structuredContent"]["results"] == [dict(r, inserted=True) for r in again], where
            assert [r["inserted"] for r in again] == [False] * 3, where
    s.finish()


def test_erasure_stays_verifiable_through_the_client_and_a_restart(hooks_dir, tmp_path):
    from mcp import Client, StdioServerParameters
    from mcp.shared.exceptions import MCPError

    db = str(tmp_path / "v.db")
    rng = random.Random(SEED)
    params = StdioServerParameters(command=sys.executable, args=server_args(hooks_dir, db)[1:],
                                   env={"VANTREL_KEY": KEY, "PYTHONPATH": os.pathsep.join(sys.path)})
    forgotten = []

    async def session():
        async with Client(params) as client:
            async def verify(ids):
                out = (await client.call_tool("mem_verify", {"ids": ids})).structured_content
                return [a["verdict"] for a in out["attestations"]]

            for trial in range(25):
                made = (await client.call_tool("mem_remember", {"text": f"sdk {trial}"})).structured_content["id"]
                # A deadline a random instant after the call went out: the
                # client gives up and cancels it.
                with anyio.move_on_after(rng.random() * 0.004):
                    await client.call_tool("mem_forget", {"ids": [made]})
                verdict = (await verify([made]))[0]
                assert verdict in ("authentic", "key_erased"), (SEED, trial, verdict)
                if verdict == "authentic":
                    await client.call_tool("mem_forget", {"ids": [made]})
                forgotten.append(made)
                # A batch given up likewise: sent again, all of it is new
                # or none of it is.
                atoms = [{"text": f"sdk batch {trial} {i}", "idempotency_key": f"s{trial}.{i}"} for i in range(3)]
                with anyio.move_on_after(rng.random() * 0.004):
                    await client.call_tool("mem_remember_batch", {"atoms": atoms})
                again = (await client.call_tool("mem_remember_batch", {"atoms": atoms})).structured_content
                assert len({r["inserted"] for r in again["results"]}) == 1, (SEED, trial, again)
            assert await verify(forgotten + [777]) == ["key_erased"] * len(forgotten) + ["missing"]
            # Nested past the reader's limit: refused under the call's own
            # id, not left waiting.
            deep = 1
            for _ in range(150):
                deep = [deep]
            with anyio.fail_after(30):
                with pytest.raises(MCPError, match="nests deeper than 127 levels"):
                    await client.call_tool("mem_remember", {"text": "deep", "payload": {"v": deep}})

    anyio.run(session)
    s = Lines(hooks_dir, db)
    assert verdicts(s, 1, forgotten + [777]) == ["key_erased"] * len(forgotten) + ["missing"]
    s.finish()


def nested(depth, leaf="1"):
    return "[" * depth + leaf + "]" * depth


DEPTH_CASES = [
    # (frame text, the expected answer's id, code, message part)
    ('{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"mem_remember","arguments":{"text":"x",'
     '"payload":{"v":' + nested(150) + '}},"_meta":@META@}}', 7, -32600, "invalid request: JSON nests deeper than 127"),
    ('{"jsonrpc":"2.0","method":"tools/call","params":{"x":' + nested(150, '"a\\"]"') + '},"id":"s"}', "s", -32600,
     "invalid request: JSON nests deeper than 127"),
    ('{"jsonrpc":"2.0","id":{"a":1},"params":' + nested(150) + '}', None, -32600,
     "invalid request: JSON nests deeper than 127"),
    ('{"jsonrpc":"2.0","id":8,"params":' + nested(150)[:-1] + '}', None, -32700, "parse error: invalid JSON"),
    ('{"jsonrpc":"2.0","id":9,"params":' + nested(150) + ',}', None, -32700, "parse error: invalid JSON"),
    ('{"jsonrpc":"2.0","id":10,"params":' + nested(150, "tru") + '}', None, -32700, "parse error: invalid JSON"),
]


def test_nesting_past_the_limit_is_refused_under_the_requests_id(hooks_dir, tmp_path):
    s = Lines(hooks_dir, str(tmp_path / "d.db"))
    for frame, id_, code, message in DEPTH_CASES:
        s.proc.stdin.write(frame.replace("@META@", wire(META)).encode() + b"\n")
        s.proc.stdin.flush()
        got = s.answers.get(timeout=60)
        assert got["id"] == id_ and got["error"]["code"] == code and got["error"]["message"].startswith(message), \
            (frame[:80], got)
    # Within the limit the same call is stored.
    s.ok(11, "mem_remember", {"text": "x", "payload": {"v": json.loads(nested(120))}})
    s.finish()
