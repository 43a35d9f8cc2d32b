"""The tables the planned-form tests read, at a test's size: `t` (an index
on `a`), `e` (a composite key) and `u` (an index on `t_id`), filled from
one seed, and the entries EXPLAIN ANALYZE says a statement's read scanned."""
import random
import re


def fill_planned_tables(db, schema, n):
    """Runs `schema` on `db`, then gives t, e and u n rows each."""
    rng = random.Random(95)
    for s in schema:
        db.execute(s)
    db.execute("BEGIN")
    for i in range(n):
        db.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, i % 97, f"c{i}"])
        db.execute("INSERT INTO e VALUES ($1, $2, $3)", [i // 2, rng.randrange(n), f"k{i % 2}"])
        db.execute("INSERT INTO u VALUES ($1, $2, $3)", [i, rng.randrange(n), i % 1000])
    db.execute("COMMIT")


def scanned(analyzed):
    """The entries the first line of an EXPLAIN ANALYZE scanned (0 if it says none)."""
    found = re.search(r" scanned=(\d+) ", analyzed[0])
    return int(found.group(1)) if found else 0


def without_timing(lines):
    """EXPLAIN ANALYZE lines with their measured part cut, to compare with EXPLAIN."""
    return [re.sub(r" \(actual time=.*\)$", "", line) for line in lines]
