"""The shell's and `connect`'s open errors name the file that failed (the
database, its key file or its audit log), and a missing database comes with
the way to create it. The same table drives both."""

import os
import subprocess

import pytest

import dadidazod as dz
from dadidazod import _core

from conftest import FAST, K
from shell_helpers import SHELL, make_db

ENOENT = "No such file or directory (os error 2)"
ENOTDIR = "Not a directory (os error 20)"


def missing_database(tmp):
    p = str(tmp / "absent.db")
    return p, f"I/O error: database file {p}: {ENOENT}"


def missing_key_file(tmp):
    p = make_db(str(tmp / "k.db"))
    os.remove(p + ".vantrel-keys")
    return p, f"I/O error: key file {p}.vantrel-keys: {ENOENT}"


def database_in_a_missing_directory(tmp):
    p = str(tmp / "nodir" / "x.db")
    return p, f"I/O error: database file {p}: {ENOENT}"


def database_under_a_file(tmp):
    # Refused for root too, unlike a chmod.
    (tmp / "plain").write_text("not a directory")
    p = str(tmp / "plain" / "x.db")
    return p, f"I/O error: database file {p}: {ENOTDIR}"


def existing_database(tmp):
    p = make_db(str(tmp / "e.db"))
    return p, f"I/O error: database file {p}: File exists (os error 17)"


def audit_log_link_loop(tmp):
    p = make_db(str(tmp / "a.db"))
    audit = p + ".vantrel-audit"
    os.remove(audit)
    os.symlink(audit, audit)
    return p, f"I/O error: audit log {audit}: Too many levels of symbolic links (os error 40)"


# A read-only file system or an immutable audit log would need a mount or
# file attributes the tests cannot count on; they take the same path
# through the naming as the failures here.
CASES = [
    # setup, --create / create=True, whether the way to create it is shown
    (missing_database, False, True),
    (missing_key_file, False, False),
    (database_in_a_missing_directory, False, False),
    (database_in_a_missing_directory, True, False),
    (database_under_a_file, False, False),
    (database_under_a_file, True, False),
    (existing_database, True, False),
    (audit_log_link_loop, False, False),
]
IDS = [f"{setup.__name__}{' (create)' if create else ''}" for setup, create, _ in CASES]


def listing(tmp):
    return sorted(str(p.relative_to(tmp)) for p in tmp.rglob("*"))


@pytest.mark.parametrize("setup, create, tip", CASES, ids=IDS)
def test_shell_open_errors_name_the_file(tmp_path, setup, create, tip):
    path, said = setup(tmp_path)
    before = listing(tmp_path)
    args = (["--create"] if create else []) + ["--passphrase", K, path, "SELECT 1"]
    r = subprocess.run(SHELL + args, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    head = "Error creating database: " if create else "Error opening database: "
    way = "; use --create to create a new database" if tip else ""
    assert (r.returncode, r.stderr.decode()) == (1, head + said + way + "\n")
    assert listing(tmp_path) == before


@pytest.mark.parametrize("setup, create, tip", CASES, ids=IDS)
def test_connect_open_errors_name_the_file(tmp_path, setup, create, tip):
    path, said = setup(tmp_path)
    before = listing(tmp_path)
    way = "; connect with create=True to create a new database" if tip else ""
    with pytest.raises(dz.OperationalError) as e:
        dz.connect(path, key=K, options=FAST, create=create)
    assert str(e.value) == said + way
    assert listing(tmp_path) == before


def test_a_nul_in_the_path_is_refused_as_such(tmp_path, capfd):
    # The text before the NUL names an existing database: it must be neither
    # opened, reused nor reported as existing.
    p = make_db(str(tmp_path / "n.db"))
    held = dz.connect(p, key=K)
    try:
        before = listing(tmp_path)
        said = f"I/O error: path contains a NUL character: {p}\\0x"
        for create in (None, True, False):
            with pytest.raises(dz.OperationalError) as e:
                dz.connect(p + "\0x", key=K, options=FAST, create=create)
            assert str(e.value) == said
        for flags in ([], ["--create"]):
            capfd.readouterr()
            status = _core.cli_main(["dadidazod", *flags, "--passphrase", K, p + "\0x", "SELECT 1"])
            head = "Error creating database: " if flags else "Error opening database: "
            assert (status, capfd.readouterr().err) == (1, head + said + "\n")
        assert listing(tmp_path) == before
    finally:
        held.close()
