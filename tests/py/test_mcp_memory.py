"""The memory tools over stdio: the official client calling every tool in an
encrypted and a plaintext region (schemas, structured results, resource links,
the atom resource, a cancelled queued write), raw frames for refusals that
must leave standard error silent, and seeded decoder fuzz against a model of
the decoding order."""

import json
import os
import random
import re
import sys

import anyio
import jsonschema
import pytest

import dadidazod as dz

from memory_helpers import K, Server, server_args, wire

ORDER = ["mem_recall", "mem_fetch", "mem_get", "mem_edges", "mem_profile", "mem_summarize", "mem_verify",
         "mem_remember", "mem_remember_batch", "mem_update", "mem_link", "mem_unlink", "mem_evolve", "mem_evict",
         "mem_forget"]
LINKED = {"mem_get", "mem_fetch", "mem_recall", "mem_profile"}
# A write refused because no request could read the atom back, and a read
# refused by the per-item limit.
TOO_BIG = (r"atom would take \d+ bytes to read back \({charge} of them kind, text and payload\), more than the "
           r"per-item read limit of 5242880 bytes")
OVER_LIMIT = r"memory read limit exceeded: item is \d+ bytes, per-item limit is 5242880 bytes, \d+ bytes remain"


@pytest.fixture(scope="module")
def hooks_dir(hooks):
    return os.path.dirname(hooks.__file__)


# ---------------------------------------------------------------- the official client

def valid_calls(tools, ids):
    """One valid call per listed tool, in the order they can run."""
    a, b, c = ids
    calls = [
        ("mem_remember_batch", {"atoms": [{"text": "batch one", "idempotency_key": "b1"},
                                          {"text": "batch two", "kind": "note", "idempotency_key": "b2"}]}),
        ("mem_get", {"ids": [a, 999999, b]}),
        ("mem_fetch", {"limit": 2}),
        ("mem_fetch", {"newest": True, "kind": "fact"}),
        ("mem_link", {"src": a, "dst": b, "kind": "causes", "weight": 0.5}),
        ("mem_link", {"src": c, "dst": a, "kind": "depends_on"}),
        ("mem_edges", {"limit": 1}),
        ("mem_update", {"id": b, "payload": {"n": 0.1}}),
        ("mem_unlink", {"src": a, "dst": b, "kind": "causes"}),
        ("mem_verify", {"ids": [a, b]}),
        ("mem_summarize", {}),
        ("mem_recall", {"query": "alpha"}),
        ("mem_profile", {"query": "alpha"}),
        ("mem_evolve", {"atom_id": a, "max_distance": 2}),
        ("mem_evict", {"policy": "expired"}),
        ("mem_forget", {"ids": [c]}),
    ]
    return [(name, args) for name, args in calls if name in tools]


@pytest.mark.parametrize("region_mode", ["encrypted", "plaintext"])
@pytest.mark.parametrize("mode", ["legacy", "auto"])
def test_official_client_calls_every_tool(hooks_dir, tmp_path, mode, region_mode):
    from mcp import Client, StdioServerParameters
    started = str(tmp_path / "started")
    params = StdioServerParameters(
        command=sys.executable,
        args=server_args(hooks_dir, ["--db", str(tmp_path / "t.db"), "--embedder", "mock", "--region-mode",
                                     region_mode, "--tool-rate-limit", "4294967295"])[1:],
        env={"VANTREL_KEY": K, "PYTHONPATH": os.pathsep.join(sys.path)})

    async def session():
        async with Client(params, mode=mode) as client:
            listed = (await client.list_tools()).tools
            names = [t.name for t in listed if t.name.startswith("mem_")]
            assert names == [n for n in ORDER if n in names]
            assert {"mem_fetch", "mem_get", "mem_edges", "mem_summarize", "mem_verify", "mem_remember",
                    "mem_remember_batch", "mem_update", "mem_link", "mem_unlink", "mem_forget"} <= set(names)
            tools = {t.name: t for t in listed if t.name.startswith("mem_")}
            assert len(tools["mem_fetch"].description) == 269
            assert len(tools["mem_recall"].description) == 558
            for t in tools.values():
                jsonschema.Draft202012Validator.check_schema(t.input_schema)
                jsonschema.Draft202012Validator.check_schema(t.output_schema)

            async def checked(name, args):
                jsonschema.validate(args, tools[name].input_schema)
                result = await client.call_tool(name, args)
                assert not result.is_error, (name, result.content)
                text = result.content[0].text
                assert json.loads(text) == result.structured_content
                jsonschema.validate(result.structured_content, tools[name].output_schema)
                links = [c for c in result.content[1:] if c.type == "resource_link"]
                assert len(links) == len(result.content) - 1
                if name not in LINKED:
                    assert links == [], name
                return result.structured_content, links

            ids = []
            for text in ["alpha one", "alpha two", "gamma"]:
                out, _ = await checked("mem_remember", {"text": text, "payload": {"t": text}, "importance": 0.1})
                ids.append(out["id"])
            for name, args in valid_calls(tools, ids):
                out, links = await checked(name, args)
                if name == "mem_get":
                    assert [e["found"] for e in out["results"]] == [True, False, True]
                    assert [str(link.uri) for link in links] == [f"memory://atom/{ids[0]}", f"memory://atom/{ids[1]}"]
                if name == "mem_fetch":
                    assert len(links) == len(out["atoms"])

            fetched, _ = await checked("mem_fetch", {"limit": 500})
            assert fetched["atoms"]
            for atom in fetched["atoms"]:
                read = await client.read_resource(f"memory://atom/{atom['id']}")
                assert json.loads(read.contents[0].text) == atom

            # A mem_remember queued behind a running call and cancelled
            # while it waits stores nothing; the running call is released
            # only after that cancellation went out.
            async with anyio.create_task_group() as outer:
                outer.start_soon(client.call_tool, "test_block", {"started_file": started})
                while not os.path.exists(started):
                    await anyio.sleep(0.001)
                async with anyio.create_task_group() as queued:
                    queued.start_soon(client.call_tool, "mem_remember", {"text": "never stored"})
                    await anyio.sleep(0.2)
                    queued.cancel_scope.cancel()
                await anyio.sleep(0.1)
                outer.cancel_scope.cancel()
            after, _ = await checked("mem_fetch", {"limit": 500})
            assert "never stored" not in [a["text"] for a in after["atoms"]]

    anyio.run(session)


# ---------------------------------------------------------------- raw frames

def test_refusals_and_budgets_leave_stderr_silent(hooks_dir, tmp_path):
    s = Server(hooks_dir, str(tmp_path / "e.db"))
    a = s.ok("mem_remember", {"text": "a"})["id"]
    b = s.ok("mem_remember", {"text": "b"})["id"]
    refusal = "edge evidence is not accepted in encrypted region 'default' (edges are stored unsealed)"
    assert s.refused("mem_link", {"src": a, "dst": b, "kind": "causes", "evidence": {"why": 1}}) == refusal
    assert s.refused("mem_remember", {"text": "c", "sources": [a], "evidence": "x"}) == refusal
    assert s.ok("mem_edges", {}) == {"edges": [], "next_after": None}
    assert s.refused("mem_remember", {"text": "x", "importance": 1e39}) == "importance must be finite"
    assert s.ok("mem_remember", {"text": "t", "expires_at": 2e6})["inserted"] is True
    overflow = "recall fusion weights exceed the finite score range"
    for weights in ({"semantic": 3e38, "keyword": 3e38, "recency": 0, "importance": 0},
                    {"semantic": -3e38, "keyword": -3e38, "recency": 0, "importance": 0}):
        assert s.refused("mem_recall", {"query": "a", "weights": weights}) == overflow
    s.ok("mem_recall", {"query": "a", "weights": {"semantic": 3e38, "keyword": -3e38, "recency": 0, "importance": 0}})
    assert re.fullmatch(TOO_BIG.format(charge=4 + 3 + 16 + 6000000),
                        s.refused("mem_remember", {"text": "big", "payload": "x" * 6000000}))
    missing = s.request("resources/read", {"uri": "memory://atom/007"})
    assert missing["error"] == {"code": -32602, "message": "no atom with id 7", "data": {"uri": "memory://atom/007"}}
    for uri in ("memory://atom/0", "memory://atom/-1"):
        refused = s.request("resources/read", {"uri": uri})
        assert refused["error"] == {"code": -32602, "message": f"invalid atom id in uri: {uri}", "data": {"uri": uri}}
    assert s.finish() == []


def test_engine_refuses_what_the_stored_form_cannot_hold(hooks_dir, tmp_path):
    s = Server(hooks_dir, str(tmp_path / "p.db"), "--region-mode", "plaintext")
    a = s.ok("mem_remember", {"text": "a"})["id"]
    b = s.ok("mem_remember", {"text": "b"})["id"]
    s.ok("mem_link", {"src": a, "dst": b, "kind": "causes", "evidence": {"why": -0}})
    assert s.ok("mem_edges", {})["edges"][0]["evidence"] == {"why": 0}
    got = s.ok("mem_get", {"ids": [s.ok("mem_remember", {"text": "w", "expires_at": 2e15})["id"]]})
    assert got["results"][0]["atom"]["expires_at"] == 2000000000000000
    assert s.finish() == []


@pytest.mark.parametrize("region_mode", ["encrypted", "plaintext"])
def test_oversized_atoms_stored_by_other_means_can_be_repaired(hooks_dir, tmp_path, region_mode):
    """Atoms over the per-item read limit, stored through the Python API
    (which opens no limits): every read of the region fails, and the tools
    that return no atom content remove them."""
    path = str(tmp_path / "big.db")
    db = dz.connect(path, key=K, region_keys=True, options=dz.DatabaseOptions(argon2_profile="iot"))
    memory = db.memory()
    if region_mode == "encrypted":
        memory.create_encrypted_region("default", dz.MockEmbedder(256))
    else:
        memory.create_region("default", dz.MockEmbedder(256))
    small = memory.remember("default", {"kind": "fact", "text": "small note"})
    big = memory.remember("default", {"kind": "fact", "text": "big " + "x" * 6000000})
    memory.remember("default", {"kind": "fact", "text": "stale", "payload": "s" * 6000000, "expires_at": 1})
    memory.remember("default", {"kind": "fact", "text": "frozen " + "f" * 6000000, "immutable": True})
    del memory
    db.close()

    s = Server(hooks_dir, path, "--region-mode", region_mode, "--allow-protected-memory-erasure")
    for tool, args in [("mem_recall", {"query": "note"}), ("mem_fetch", {}), ("mem_summarize", {}),
                       ("mem_get", {"ids": [big]})]:
        assert re.fullmatch(OVER_LIMIT, s.refused(tool, args)), tool
    answer = s.request("resources/read", {"uri": f"memory://atom/{big}"})
    assert answer["error"]["code"] == -32603 and re.fullmatch(OVER_LIMIT, answer["error"]["message"])

    verdicts = s.ok("mem_verify", {"ids": [small, big]})["attestations"]
    assert [v["verdict"] for v in verdicts] == ["authentic" if region_mode == "encrypted" else "plaintext_unattested"] * 2
    assert s.ok("mem_forget", {"ids": [big]})["rowsDeleted"] == 1
    assert s.ok("mem_evict", {"policy": "expired"}) == {"removed": 1}
    assert re.fullmatch(OVER_LIMIT, s.refused("mem_fetch", {})), "the immutable one is left"
    assert s.ok("mem_evict", {"policy": "purge_region", "confirm_region": "default"}) == {"removed": 2}
    assert s.ok("mem_fetch", {}) == {"atoms": [], "next_after_id": None}
    assert s.ok("mem_recall", {"query": "note"})["hits"] == []
    assert s.finish() == []


DIGITS50 = "12345678901234567890123456789012345678901234567890"


@pytest.mark.parametrize("region_mode", ["encrypted", "plaintext"])
def test_payload_numbers_on_the_wire(hooks_dir, tmp_path, region_mode):
    s = Server(hooks_dir, str(tmp_path / "n.db"), "--region-mode", region_mode)
    sent = '{"b":' + DIGITS50 + ',"h":1e400,"m":-1e400,"t":0.000001,"z":-0}'
    answer = s.call_text("mem_remember", '{"text":"n","payload":' + sent + '}')
    if region_mode == "plaintext":
        # The JSONB column holds finite doubles: the client's number is
        # refused like a bad argument (the first, in document order), and
        # nothing is stored.
        result = json.loads(answer)["result"]
        assert result["isError"] and result["content"][0]["text"] == "unsupported number: 1e400", answer
        assert s.ok("mem_fetch", {})["atoms"] == []
        sent = '{"b":' + DIGITS50 + ',"t":0.000001,"z":-0}'
        answer = s.call_text("mem_remember", '{"text":"n","payload":' + sent + '}')
        stored = '{"b":1.2345678901234567e+49,"t":1e-6,"z":0}'
    else:
        stored = '{"b":' + DIGITS50 + ',"h":1e400,"m":-1e400,"t":1e-6,"z":0}'
    atom = json.loads(answer)["result"]["structuredContent"]["id"]
    for tool, args in [("mem_get", {"ids": [atom]}), ("mem_fetch", {})]:
        raw = s.call_text(tool, wire(args))
        structured = raw[raw.index('"structuredContent"'):]
        assert '"payload":' + stored in structured, (tool, raw)
    assert s.finish() == []


# ---------------------------------------------------------------- decoder fuzz against a model

U32 = 4294967295
SAFE = 9007199254740991


def found_aside(message):
    return re.sub(r"^invalid type: .*, expected ", "invalid type: _, expected ", message)


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def safe_integer(v):
    """The safe-integer rule on a Python number; None when it fails."""
    if isinstance(v, int):
        return v if -SAFE <= v <= SAFE else None
    if v != v or v in (float("inf"), float("-inf")) or abs(v) > SAFE or v != int(v):
        return None
    return int(v)


class Failure(Exception):
    pass


def conv(kind, v):
    if kind in ("ids",):
        if not isinstance(v, list):
            raise Failure("invalid type: _, expected a sequence")
        for e in v:
            if not is_number(e):
                raise Failure("invalid type: _, expected a JSON number")
            if safe_integer(e) is None:
                raise Failure("expected an integer")
    elif kind in ("int", "u32"):
        if not is_number(v):
            raise Failure("invalid type: _, expected a JSON number")
        i = safe_integer(v)
        if i is None:
            raise Failure("expected an integer")
        if kind == "u32" and not 0 <= i <= U32:
            raise Failure("integer is out of u32 range")
    elif kind == "opt_int":
        if v is None:
            return
        if not is_number(v):
            raise Failure("invalid type: _, expected a JSON number")
        if safe_integer(v) is None:
            raise Failure("expected an integer or null")
    elif kind == "bool":
        if not isinstance(v, bool):
            raise Failure("invalid type: _, expected a boolean")
    elif kind in ("str", "opt_str"):
        if not isinstance(v, str) and not (kind == "opt_str" and v is None):
            raise Failure("invalid type: _, expected a string")
    elif kind == "f32":
        if not is_number(v):
            raise Failure("invalid type: _, expected f32")
    elif kind == "opt_cursor":
        if v is None:
            return
        if not isinstance(v, dict):
            raise Failure("invalid type: _, expected struct EdgeCursorArgs")
        inner = model(CURSOR, v)
        if inner is not None:
            raise Failure(inner)
    elif kind == "opt_map":
        if v is not None and not isinstance(v, dict):
            raise Failure("invalid type: _, expected a map")


def expectation(names):
    quoted = [f"`{n}`" for n in names]
    if len(quoted) == 1:
        return quoted[0]
    if len(quoted) == 2:
        return " or ".join(quoted)
    return "one of " + ", ".join(quoted)


CURSOR = [("src", "int", True), ("dst", "int", True), ("kind", "str", True)]

# Each record: (tool, [(field, kind, required)]).
RECORDS = [
    ("mem_get", [("ids", "ids", True)]),
    ("mem_verify", [("ids", "ids", True)]),
    ("mem_edges", [("src", "opt_int", False), ("dst", "opt_int", False), ("kind", "opt_str", False),
                   ("after", "opt_cursor", False), ("limit", "u32", False)]),
    ("mem_fetch", [("kind", "opt_str", False), ("payload_filter", "opt_map", False), ("after_id", "opt_int", False),
                   ("created_from", "opt_int", False), ("created_before", "opt_int", False), ("limit", "u32", False),
                   ("newest", "bool", False)]),
    ("mem_link", [("src", "int", True), ("dst", "int", True), ("kind", "str", True), ("weight", "f32", False),
                  ("evidence", "any", False)]),
    ("mem_unlink", [("src", "int", True), ("dst", "int", True), ("kind", "str", True)]),
    ("mem_update", [("id", "int", True), ("payload", "any", True)]),
    ("mem_summarize", [("since_micros", "int", False), ("after_kind", "opt_str", False), ("limit", "u32", False)]),
    ("mem_forget", [("ids", "ids", True), ("force", "bool", False), ("cascade_dependents", "bool", False),
                    ("confirm_region", "opt_str", False)]),
]


def model(fields, args):
    """The decoder's message for `args`, or None when the record decodes."""
    names = [f for f, _, _ in fields]
    kinds = {f: k for f, k, _ in fields}
    try:
        for key in sorted(args, key=lambda k: k.encode()):
            if key not in kinds:
                raise Failure(f"unknown field `{key}`, expected {expectation(names)}")
            conv(kinds[key], args[key])
        for f, _, required in fields:
            if required and f not in args:
                raise Failure(f"missing field `{f}`")
    except Failure as e:
        return str(e)
    return None


def random_value(rng):
    return rng.choice([
        None, True, False, 0, 1, -1, 7, 2.5, 2.0, -0.0, 1e16, 1e300, SAFE, SAFE + 1, -SAFE - 1, U32, U32 + 1,
        "x", "", "causes", [], [1, 2], [1, "2"], [2.5], [SAFE + 1], {}, {"a": 1}, 3.0e38, 1e39,
        {"src": 1, "dst": 2, "kind": "causes"}, {"src": 1.5, "kind": 3}, {"dst": 1, "src": "1"},
    ])


DECODER_TEXTS = ("unknown field", "invalid type", "missing field", "expected an integer", "integer is out of u32 range")


def test_decoder_order_matches_a_model(hooks_dir, tmp_path):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    s = Server(hooks_dir, str(tmp_path / "f.db"))
    for tool, fields in RECORDS:
        names = [f for f, _, _ in fields]
        for _ in range(5000):
            keys = rng.sample(names, rng.randint(0, len(names)))
            if rng.random() < 0.2:
                keys.append(rng.choice(["a", "zz", "Kind", "limit_", "x"]))
            args = {k: random_value(rng) for k in keys}
            want = model(fields, args)
            answer = s.call(tool, args)
            got = answer["content"][0]["text"] if answer.get("isError") else None
            ctx = f"seed {seed} {tool} {wire(args)}"
            if want is None:
                assert got is None or not got.startswith(DECODER_TEXTS), ctx + f": {got}"
            else:
                assert got is not None and found_aside(got) == want, ctx + f": {got}"
    assert s.finish() == []
