"""SQLite as the oracle of the randomized SQL tests: the same statements
with our `$n` parameters, and the same tables filled on every connection."""
import sqlite3


class SqliteOracle:
    def __init__(self):
        self.conn = sqlite3.connect(":memory:")

    def execute(self, sql, params=()):
        # Highest first, so that $1 does not eat the start of $10.
        for i in range(9, 0, -1):
            sql = sql.replace(f"${i}", f"?{i}")
        return self.conn.execute(sql, params).fetchall()


def create_and_fill(conns, schema, rows):
    """Runs `schema` on every connection, then inserts `rows` (table name to
    a list of value tuples) into each."""
    for sql in schema:
        for c in conns:
            c.execute(sql)
    for c in conns:
        for table, values in rows.items():
            marks = ", ".join(f"${i + 1}" for i in range(len(values[0])))
            for v in values:
                c.execute(f"INSERT INTO {table} VALUES ({marks})", list(v))
