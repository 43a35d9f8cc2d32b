"""Opening a database with some compiled roads switched off, so that the
compiled-statement tests can set one against the other."""

K = "correct horse"


def connect_with(hooks, monkeypatch, switches):
    """An in-memory database opened with the compiled roads named in
    `switches` off ("" leaves every one on)."""
    monkeypatch.setenv("DADIDAZOD_DEBUG_NO_COMPILE", switches)
    try:
        return hooks.connect(None, key=K)
    finally:
        monkeypatch.delenv("DADIDAZOD_DEBUG_NO_COMPILE")
