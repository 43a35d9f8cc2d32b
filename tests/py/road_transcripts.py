"""Transcripts of seeded statement runs for the read-road goldens: each
statement's outcome (rows with their types, or the error's class and
text), recorded through a small page pool so that reads miss it, and told
again with the compiled roads switched off."""

import hashlib
import os
import random
import re
import sqlite3

import dadidazod as dz
from compile_switches import K, opened_with


def outcome(run):
    try:
        r = run()
    except Exception as e:  # the class and text are part of the record
        return ("error", type(e).__name__, str(e))
    return ("rows", tuple(r.columns), [tuple((type(v).__name__, repr(v)) for v in row) for row in r.rows])


def changes(d, sql, params):
    """The rows a write changed, or its error's class and text."""
    try:
        return ("changed", d.execute(sql, params))
    except Exception as e:  # the class and text are part of the record
        return ("error", type(e).__name__, str(e))


def settled(sql, told):
    """Rows without an ORDER BY come in the order of the road that reads
    them, which a bound read off an index rather than a scan changes: they
    are recorded sorted."""
    if told[0] != "rows" or "ORDER BY" in sql:
        return told
    return (told[0], told[1], sorted(told[2]))


def as_returned(sql, told):
    return told


def drawn_read(rng, reads, param, odd):
    """A read drawn by `rng` from `reads` ((sql, parameter count, ...) each)
    and its parameters from `param(rng, n, odd)`."""
    sql, n, _ = rng.choice(reads)
    return sql, param(rng, n, odd)


def read_line(d, sql, params, tell=as_returned):
    """The transcript line of one run of a read, its outcome passed through
    `tell(sql, outcome)`."""
    return (sql, repr(params), tell(sql, outcome(lambda: d.query(sql, params))))


def read_twice(d, sql, params, tell=as_returned):
    # The second run may be answered by the compiled caches.
    return [read_line(d, sql, params, tell) for _ in range(2)]


def reads_between_write_transactions(d, rng, steps, reads, param, writes, write_params, tell=as_returned):
    """`steps` reads drawn by `rng` from `reads`, each recorded on two runs,
    where every 25th step instead runs three writes drawn from `writes`
    ((sql, parameter count) each, parameters from `write_params(rng, n)`)
    in a transaction, reads its own rows once, and commits or rolls back."""
    out = []
    for step in range(steps):
        if step % 25 == 24:
            d.execute("BEGIN")
            for _ in range(3):
                sql, n = rng.choice(writes)
                more = write_params(rng, n)
                out.append((sql, repr(more), changes(d, sql, more)))
            out.append(read_line(d, *drawn_read(rng, reads, param, False), tell))
            d.execute("COMMIT" if rng.random() < 0.5 else "ROLLBACK")
            continue
        out += read_twice(d, *drawn_read(rng, reads, param, True), tell)
    return out

def transcript_with(monkeypatch, path, switches, transcript):
    """`transcript` of a fresh file-backed database at `path` with a 16-page
    pool and the compiled roads named in `switches` off ("" leaves every one
    on)."""
    options = dz.DatabaseOptions(argon2_profile="iot", cache_size=16)
    d = opened_with(monkeypatch, switches, lambda: dz.connect(str(path), key=K, create=True, options=options))
    try:
        return transcript(d)
    finally:
        d.close()


def assert_recorded(got, golden):
    """The transcript hashes to `golden`; DADIDAZOD_GOLDEN_DUMP names a file
    to write it to, line by line, for reading a difference."""
    if os.environ.get("DADIDAZOD_GOLDEN_DUMP"):
        with open(os.environ["DADIDAZOD_GOLDEN_DUMP"], "w") as f:
            for line in got:
                f.write(repr(line) + "\n")
    assert hashlib.sha256(repr(got).encode()).hexdigest() == golden


def assert_same_story(compiled, general):
    for i, (a, b) in enumerate(zip(compiled, general)):
        assert a == b, i
    assert len(compiled) == len(general)


def assert_reads_answer_as_sqlite(ours, oracle, rng, seed_value, steps, reads, param):
    """`steps` reads drawn by `rng` from `reads` ((sql, parameter count,
    whether the two engines agree on it) each; those they do not are
    skipped), with parameters from `param(rng, n, False)`, give `oracle`'s
    rows on both runs (the second may be answered by the compiled caches);
    rows without an ORDER BY compare sorted."""
    for step in range(steps):
        sql, n, alike = rng.choice(reads)
        if not alike:
            continue
        params = param(rng, n, False)
        lite = sql
        for i in range(9, 0, -1):  # highest first, so that $1 does not eat the start of $10
            lite = lite.replace(f"${i}", f"?{i}")
        want = oracle.execute(lite, params).fetchall()
        for _ in range(2):
            got = ours.query(sql, params).rows
            if "ORDER BY" not in sql:
                got, want = sorted(got, key=repr), sorted(want, key=repr)
            assert got == want, (seed_value, step, sql, params)


def assert_seeded_reads_answer_as_sqlite(seed, default_seed, steps, reads, param):
    """`seed(d, rng, oracle)` fills an in-memory database and SQLite alike,
    with `rng` seeded by DZ_SEED or `default_seed`; then the reads of
    `assert_reads_answer_as_sqlite` give SQLite's rows."""
    seed_value = int(os.environ.get("DZ_SEED", default_seed))
    rng = random.Random(seed_value)
    ours = dz.connect(None, key=K)
    oracle = sqlite3.connect(":memory:")
    seed(ours, rng, oracle)
    assert_reads_answer_as_sqlite(ours, oracle, rng, seed_value, steps, reads, param)
    ours.close()


def mirrored_schema(d, schema, oracle=None):
    """Creates `schema` in `d` and, when given, in the SQLite `oracle`, and
    returns `both(sql, params)`, which runs one statement written with $N
    parameters on each, so that the two hold the same rows."""
    def both(sql, params):
        d.execute(sql, params)
        if oracle is not None:
            oracle.execute(re.sub(r"\$(\d+)", r"?\1", sql), params)

    for s in schema:
        both(s, [])
    return both


def in_order(rows, ordered):
    """`rows` as they came where the statement fixes their order, else sorted."""
    return rows if ordered else sorted(rows, key=repr)


def recorded_outcome(d, sql, params, ordered, comparable=lambda v: v):
    """The outcome to record (columns and each value's repr, or the error's
    class and text) and the rows to set beside SQLite's (None on an error),
    each value passed through `comparable`."""
    try:
        r = d.query(sql, params)
    except Exception as e:  # the class and text are part of the record
        return ["error", type(e).__name__, str(e)], None
    return (["rows", list(r.columns), in_order([[repr(v) for v in row] for row in r.rows], ordered)],
            in_order([tuple(comparable(v) for v in row) for row in r.rows], ordered))
