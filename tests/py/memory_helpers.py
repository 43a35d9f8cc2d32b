"""Shared pieces of the memory tests: connecting, embedders, a FNV-1a model,
the memory server spoken to in raw JSON-RPC lines."""
import json
import os
import queue
import subprocess
import sys
import threading
import time

import dadidazod as dz

FAST = dz.DatabaseOptions(argon2_profile="iot")
K = "correct horse"

# Unicode White_Space: the separators of the mock embedder's tokens.
WHITE_SPACE = [chr(c) for c in [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028,
                                0x2029, 0x202F, 0x205F, 0x3000]]
assert len(WHITE_SPACE) == 25


def connect(path, **kw):
    return dz.connect(path, key=K, region_keys=True, options=FAST, **kw)


def connect_after_exit(path, **kw):
    """`connect` right after the file's previous holder exited: on a loaded
    machine the kernel can release a dead multi-threaded process's lock a
    moment after the process is reaped, so a lock still held is waited out
    for up to two seconds."""
    deadline = time.monotonic() + 2.0
    while True:
        try:
            return connect(path, **kw)
        except dz.OperationalError as e:
            if "locked by another process" not in str(e) or time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def fnv1a_64(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def mock_vector(text: str, dim: int):
    """The mock embedder's vector, computed independently."""
    out = [0.0] * dim
    token = []
    for ch in text + " ":
        if ch in WHITE_SPACE:
            if token:
                out[fnv1a_64("".join(token).encode()) % dim] += 1.0
                token = []
        else:
            token.append(ch)
    return out


class PyE:
    """A Python embedder over the mock's vectors, with knobs for failures."""

    def __init__(self, dim=8, metric="cosine", model_id="py-e", fail=None):
        self.dim, self.metric, self.model_id = dim, metric, model_id
        self.fail = fail
        self.calls = 0

    def embed_with_cancel(self, texts, cancel_token):
        self.calls += 1
        if self.fail is not None:
            return self.fail(texts, cancel_token)
        return [mock_vector(t, self.dim) for t in texts]


META = {
    "io.modelcontextprotocol/protocolVersion": "2026-07-28",
    "io.modelcontextprotocol/clientCapabilities": {},
}


def server_args(hooks_dir, extra):
    script = ("import sys; sys.path.insert(0, sys.argv[1]); import dadidazod, _testhooks; "
              "sys.exit(_testhooks.mcp_main_with_test_tools(sys.argv[2:]))")
    return [sys.executable, "-c", script, hooks_dir, *extra]


def wire(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


class Server:
    """A server process spoken to in modern requests, one at a time."""

    def __init__(self, hooks_dir, db, *extra):
        args = ["--db", db, "--embedder", "mock", "--tool-rate-limit", "4294967295", *extra]
        env = dict(os.environ, VANTREL_KEY=K)
        self.proc = subprocess.Popen(server_args(hooks_dir, args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.errs = queue.Queue()
        threading.Thread(target=self._pump_errors, daemon=True).start()
        self.next_id = 1
        while True:  # the start-up lines
            line = self.errs.get(timeout=60)
            if line is None or "serving region" in line:
                break

    def _pump_errors(self):
        for line in iter(self.proc.stderr.readline, b""):
            self.errs.put(line.decode().rstrip("\n"))
        self.errs.put(None)

    def request(self, method, params):
        self.next_id += 1
        frame = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": {**params, "_meta": META}}
        self.proc.stdin.write(wire(frame).encode() + b"\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line.endswith(b"\n"), "the server ended its output"
        answer = json.loads(line)
        assert answer["id"] == self.next_id
        return answer

    def call_text(self, tool, args_text):
        """A tools/call whose arguments are given as JSON text (json.dumps cannot write 1e400); the raw answer."""
        self.next_id += 1
        frame = wire({"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                      "params": {"name": tool, "arguments": "@ARGS@", "_meta": META}})
        self.proc.stdin.write(frame.replace('"@ARGS@"', args_text).encode() + b"\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line.endswith(b"\n"), "the server ended its output"
        return line.decode()

    def call(self, tool, args):
        answer = self.request("tools/call", {"name": tool, "arguments": args})
        assert "result" in answer, answer
        return answer["result"]

    def refused(self, tool, args):
        result = self.call(tool, args)
        assert result["isError"] and "structuredContent" not in result, result
        return result["content"][0]["text"]

    def ok(self, tool, args):
        result = self.call(tool, args)
        assert not result["isError"], result
        return result["structuredContent"]

    def finish(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0
        errs = []
        while (line := self.errs.get(timeout=60)) is not None:
            errs.append(line)
        return errs
