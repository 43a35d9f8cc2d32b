"""The README's Python code and the example programs run as written."""
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def readme_python_blocks():
    """The README's indented code blocks that are Python (they import the package)."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks, current, previous = [], None, ""
    for line in lines + [""]:
        if current is None:
            if line.startswith("    ") and previous == "":
                current = [line]
        elif line.startswith("    ") or line == "":
            current.append(line)
        else:
            blocks.append(current)
            current = None
        previous = line
    if current is not None:
        blocks.append(current)
    texts = [textwrap.dedent("\n".join(b)).strip() + "\n" for b in blocks]
    return [t for t in texts if t.startswith("import dadidazod")]


def run_python(args, cwd):
    out = subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_readme_python_blocks_run(tmp_path):
    blocks = readme_python_blocks()
    # The SQL quickstart and the agent run over a scripted model.
    assert len(blocks) >= 2
    outputs = []
    for i, text in enumerate(blocks):
        script = tmp_path / f"block{i}.py"
        script.write_text(text)
        outputs.append(run_python([str(script)], tmp_path))
    assert any(o.startswith("AgentReport(terminated_by=success, tasks_done=1, chain_valid=true) hello\n")
               for o in outputs)


@pytest.mark.parametrize("name", sorted(f for f in os.listdir(os.path.join(ROOT, "examples")) if f.endswith(".py")))
def test_example_runs(tmp_path, name):
    run_python([os.path.join(ROOT, "examples", name)], tmp_path)


def test_agent_example_output(tmp_path):
    out = run_python([os.path.join(ROOT, "examples", "agent_quickstart.py")], tmp_path)
    assert out.splitlines() == [
        "AgentReport(terminated_by=success, tasks_done=1, chain_valid=true) hello",
        "['done']",
        "2 LLM calls recorded",
    ]
