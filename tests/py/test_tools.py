"""ToolRegistry: building the agent's tools from Python, their specs and
declared permissions, and Python tools as the agent calls them."""

import json
import os
import pathlib

import pytest

import dadidazod as dz

ToolRegistry = dz._core.ToolRegistry


class EchoTool:
    name = "echo"
    description = "echoes"
    input_schema = {"type": "object", "properties": {"x": {"type": "integer"}}}

    def __init__(self, result=None, error=None):
        self.result = result
        self.error = error
        self.seen = []

    def call(self, args):
        self.seen.append(args)
        if self.error is not None:
            raise self.error
        return self.result


def test_python_tools_register_by_name_and_replace():
    r = ToolRegistry()
    first, second = EchoTool("1"), EchoTool("2")
    second.description = "second"
    r.register(first)
    r.register(tool=second)
    assert r.names() == ["echo"]
    assert r.contains("echo") and not r.contains("Echo")
    assert r.specs() == [{"name": "echo", "description": "second", "input_schema": EchoTool.input_schema}]
    assert list(r.specs()[0]) == ["name", "description", "input_schema"]
    assert r.permissions("echo") == {"network": None, "filesystem": None, "exec": None}
    assert r.permissions("nope") is None


@pytest.mark.parametrize("schema", ["missing", None])
def test_missing_or_none_schema_is_an_empty_object(schema):
    class T:
        name = "t"
        description = "d"

        def call(self, args):
            return ""

    tool = T()
    if schema is None:
        tool.input_schema = None
    r = ToolRegistry()
    r.register(tool)
    assert r.specs()[0]["input_schema"] == {}


def test_register_refuses_bad_attributes_and_changes_nothing():
    class NoName:
        description = "d"

    class NumberName:
        name = 3
        description = "d"

    class BadSchema:
        name = "b"
        description = "d"
        input_schema = {"x": object()}

    r = ToolRegistry()
    with pytest.raises(AttributeError):
        r.register(NoName())
    with pytest.raises(TypeError):
        r.register(NumberName())
    with pytest.raises(TypeError):
        r.register(BadSchema())
    assert r.names() == []


def test_filesystem_tools_resolve_roots_at_build_time(tmp_path):
    link = tmp_path / "link"
    link.symlink_to(tmp_path)
    r = ToolRegistry()
    r.add_file_read([link, str(tmp_path)])
    r.add_file_write(allowed=(str(tmp_path),))
    r.add_list_dir([])
    real = os.path.realpath(tmp_path)
    assert r.names() == ["file_read", "file_write", "list_dir"]
    assert r.permissions("file_read") == {"network": None, "filesystem": {"read": [real, real], "write": []},
                                          "exec": None}
    assert r.permissions("file_write")["filesystem"] == {"read": [], "write": [real]}
    assert r.permissions("list_dir")["filesystem"] == {"read": [], "write": []}
    assert [s["name"] for s in r.specs()] == r.names()
    assert r.specs()[0]["input_schema"]["required"] == ["path"]

    with pytest.raises(dz.OperationalError) as e:
        r.add_file_read(["/nonexistent"])
    assert str(e.value) == ("tool file_read failed: allowed root /nonexistent is not resolvable: "
                            "No such file or directory (os error 2)")
    with pytest.raises(TypeError):
        r.add_file_read(str(tmp_path))
    with pytest.raises(TypeError):
        r.add_list_dir([3])
    assert r.permissions("file_read")["filesystem"]["read"] == [real, real]


def test_run_command_builder(tmp_path):
    r = ToolRegistry()
    r.add_run_command(["ls", "ls", "cat"], tmp_path, 1500)
    assert r.permissions("run_command")["exec"] == {
        "programs": ["ls", "cat"], "working_dir": os.path.realpath(tmp_path), "timeout_ms": 1500}
    assert list(r.permissions("run_command")["exec"]) == ["programs", "working_dir", "timeout_ms"]
    with pytest.raises(dz.OperationalError) as e:
        r.add_run_command(["/bin/ls"], tmp_path, 1)
    assert str(e.value) == 'tool run_command failed: allowed program "/bin/ls" must be a bare basename'
    with pytest.raises(dz.OperationalError) as e:
        r.add_run_command(["ls"], tmp_path / "missing", 1)
    assert "working dir" in str(e.value) and "(os error 2)" in str(e.value)
    with pytest.raises(OverflowError):
        r.add_run_command(["ls"], tmp_path, 2**64)
    with pytest.raises(OverflowError):
        r.add_run_command(["ls"], tmp_path, -1)
    r.add_run_command(["ls"], tmp_path, 2**64 - 1)
    assert r.permissions("run_command")["exec"]["timeout_ms"] == 2**64 - 1


@pytest.mark.parametrize("result,error,expected", [
    ("plain text", None, "ok: plain text"),
    ({"b": [1, 2.5], "a": None}, None, 'ok: {"a":null,"b":[1,2.5]}'),
    (None, None, "ok: null"),
    (7, None, "ok: 7"),
    (None, ValueError("bad"), "tool echo failed: ValueError: bad"),
    (object(), None, "tool echo failed: TypeError: "),
])
def test_python_tool_calls_as_the_agent_sees_them(hooks, result, error, expected):
    tool = EchoTool(result, error)
    r = ToolRegistry()
    r.register(tool)
    out = hooks.run_registry_tool(r, "echo", '{"x": 1}')
    assert out.startswith(expected)
    assert tool.seen == [{"x": 1}]
    # The agent took the tools: the registry stays usable and empty.
    assert r.names() == []


def test_built_in_tools_through_the_registry(hooks, tmp_path):
    (tmp_path / "f.txt").write_text("hello")
    r = ToolRegistry()
    r.add_file_read([tmp_path])
    assert hooks.run_registry_tool(r, "file_read", '{"path":"f.txt"}') == "ok: hello"
    r.add_run_command(["sleep"], tmp_path, 200)
    assert json.loads(hooks.run_registry_tool(r, "run_command", '{"program":"sleep","args":["5"]}')[4:]) == {
        "exit_code": None, "stderr": "", "stdout": "", "timed_out": True, "truncated": False}
    r.add_run_command(["ls"], tmp_path, 1000)
    assert hooks.run_registry_tool(r, "run_command", '{"program":"cat"}') == (
        'tool run_command failed: program "cat" not in allowlist; allowed programs: ["ls"]')
    assert hooks.run_registry_tool(r, "nope", "{}") == "unknown tool: nope"


def test_roots_accept_path_like_objects(tmp_path):
    r = ToolRegistry()
    r.add_list_dir([pathlib.PurePath(tmp_path)])
    assert r.names() == ["list_dir"]


def test_registry_refuses_reentrant_access_while_registering():
    r = ToolRegistry()

    class Sneaky:
        description = "d"

        @property
        def name(self):
            r.names()
            return "sneaky"

    with pytest.raises(RuntimeError):
        r.register(Sneaky())
    assert r.names() == []
