"""Running the `dadidazod` shell from tests: through pipes (`sh`) and under a
pseudo-terminal (`spawn`), on databases made with the cheap KDF profile."""

import os
import subprocess
import sys

import pexpect

import dadidazod as dz

from conftest import FAST, K

SCRIPT = os.path.join(os.path.dirname(sys.executable), "dadidazod")
if os.path.exists(SCRIPT):
    SHELL = [SCRIPT]
else:  # the package is importable but its console script is elsewhere
    SHELL = [sys.executable, "-c", "import sys, dadidazod; sys.argv[0] = 'dadidazod'; "
             "sys.exit(dadidazod.cli_main(sys.argv))"]


def make_db(path, *statements):
    d = dz.connect(path, key=K, options=FAST, create=True)
    for s in statements:
        d.execute(s)
    d.close()
    return path


def sh(*args, stdin="", env=None, **kw):
    """Runs the shell; stdout and stderr decoded as UTF-8 with every CR kept."""
    e = dict(os.environ)
    e.pop("VANTREL_KEY", None)
    e.update(env or {})
    r = subprocess.run(SHELL + list(args), input=stdin.encode(), capture_output=True, env=e, timeout=60, **kw)
    r.stdout = r.stdout.decode()
    r.stderr = r.stderr.decode()
    return r


def spawn(args, tmp_path, env=None, dimensions=(24, 120)):
    e = {"PATH": os.environ.get("PATH", ""), "HOME": str(tmp_path / "home"), "TERM": "xterm",
         "XDG_CONFIG_HOME": str(tmp_path / "config")}
    e.update(env or {})
    cmd = SHELL + list(args)
    return pexpect.spawn(cmd[0], cmd[1:], env=e, encoding="utf-8", timeout=20, dimensions=dimensions)
