"""Opening a database with some compiled roads switched off, so that the
compiled-statement tests can set one against the other."""

K = "correct horse"


def opened_with(monkeypatch, switches, open_db):
    """What `open_db()` opens, with the compiled roads named in `switches`
    off ("" leaves every one on): a database reads the switch when it
    opens."""
    monkeypatch.setenv("DADIDAZOD_DEBUG_NO_COMPILE", switches)
    try:
        return open_db()
    finally:
        monkeypatch.delenv("DADIDAZOD_DEBUG_NO_COMPILE")


def connect_with(hooks, monkeypatch, switches):
    """An in-memory database opened with the compiled roads named in
    `switches` off."""
    return opened_with(monkeypatch, switches, lambda: hooks.connect(None, key=K))
