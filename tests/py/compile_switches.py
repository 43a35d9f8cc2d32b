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


def both_roads_and_sqlite(hooks, schema, tables):
    """In-memory databases with every compiled road on and with every one
    off, and SQLite, each given `schema` and then `tables` (name -> rows)."""
    import sqlite3

    import pytest

    ours = []
    for switches in ("", "all"):
        with pytest.MonkeyPatch.context() as monkeypatch:
            ours.append(connect_with(hooks, monkeypatch, switches))
    lite = sqlite3.connect(":memory:")
    for d in ours + [lite]:
        for sql in schema:
            d.execute(sql)
    tables = {name: rows for name, rows in tables.items() if rows}
    for name, rows in tables.items():
        width = len(rows[0])
        lite.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * width)})", rows)
    for d in ours:
        d.execute("BEGIN")
        for name, rows in tables.items():
            marks = ", ".join(f"${i + 1}" for i in range(len(rows[0])))
            for row in rows:
                d.execute(f"INSERT INTO {name} VALUES ({marks})", list(row))
        d.execute("COMMIT")
    return ours, lite
