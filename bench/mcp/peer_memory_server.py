"""The memory benchmark's peer: a stdio MCP server written with the official
SDK over Python's sqlite3 (synchronous FULL, an FTS5 table), three tools:
remember (one row, one commit), remember_batch (one transaction) and recall
(MATCH, top 5).

    python bench/mcp/peer_memory_server.py DB_PATH
"""

import sqlite3
import sys
import threading

from mcp.server.mcpserver import MCPServer

db = sqlite3.connect(sys.argv[1], isolation_level=None, check_same_thread=False)
db.execute("PRAGMA journal_mode=WAL")
db.execute("PRAGMA synchronous=FULL")
db.execute("CREATE TABLE IF NOT EXISTS atoms (id INTEGER PRIMARY KEY, text TEXT NOT NULL)")
db.execute("CREATE VIRTUAL TABLE IF NOT EXISTS atoms_fts USING fts5(text, content='atoms', content_rowid='id')")

server = MCPServer("peer-memory")
# The SDK may run tool calls side by side; one connection serves them in turn.
lock = threading.Lock()


def insert(text):
    cur = db.execute("INSERT INTO atoms (text) VALUES (?)", (text,))
    db.execute("INSERT INTO atoms_fts (rowid, text) VALUES (?, ?)", (cur.lastrowid, text))
    return cur.lastrowid


@server.tool()
def remember(text: str) -> int:
    """Stores one text; returns its id."""
    with lock:
        db.execute("BEGIN")
        atom_id = insert(text)
        db.execute("COMMIT")
        return atom_id


@server.tool()
def remember_batch(texts: list[str]) -> list[int]:
    """Stores the texts in one transaction; returns their ids."""
    with lock:
        db.execute("BEGIN")
        ids = [insert(t) for t in texts]
        db.execute("COMMIT")
        return ids


@server.tool()
def recall(query: str) -> list[dict]:
    """The five best full-text matches."""
    with lock:
        rows = db.execute("SELECT atoms.id, atoms.text FROM atoms_fts JOIN atoms ON atoms.id = atoms_fts.rowid "
                          "WHERE atoms_fts MATCH ? ORDER BY rank LIMIT 5", (query,)).fetchall()
    return [{"id": i, "text": t} for i, t in rows]


if __name__ == "__main__":
    server.run("stdio")
