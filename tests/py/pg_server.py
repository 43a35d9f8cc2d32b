"""A throwaway PostgreSQL 15 server for differential tests.

It listens on 127.0.0.1 only, at a free port, with its data in a temporary
directory owned by the postgres user (the server refuses to run as root).
Durability is off: the oracle's data never outlives the test session.
"""
import os
import shutil
import socket
import subprocess
import tempfile

PGBIN = os.environ.get("PGBIN", "/usr/lib/postgresql/15/bin")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PostgresServer:
    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="dz-test-pg.")
        self.data = os.path.join(self.work, "data")
        self.port = _free_port()
        self._as = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        if self._as:
            shutil.chown(self.work, "postgres", "postgres")
        os.chmod(self.work, 0o755)

    def _run(self, *args):
        return subprocess.run(self._as + list(args), capture_output=True, text=True, timeout=120)

    def start(self):
        """Returns None when the server came up, else the reason it did not."""
        if not os.access(os.path.join(PGBIN, "pg_ctl"), os.X_OK):
            return "PostgreSQL 15 is not installed (Debian: postgresql-15)"
        r = self._run(os.path.join(PGBIN, "initdb"), "-D", self.data, "-U", "postgres",
                      "--auth=trust", "-E", "UTF8", "--locale=C")
        if r.returncode != 0:
            return "initdb failed: " + r.stderr[-500:]
        opts = (f"-c listen_addresses=127.0.0.1 -p {self.port} -c unix_socket_directories={self.work} "
                "-c fsync=off -c synchronous_commit=off -c full_page_writes=off -c jit=off")
        r = self._run(os.path.join(PGBIN, "pg_ctl"), "-D", self.data, "-l",
                      os.path.join(self.work, "server.log"), "-w", "-o", opts, "start")
        if r.returncode != 0:
            return "the server did not start: " + r.stderr[-500:]
        return None

    def dsn(self, dbname="postgres"):
        return f"host=127.0.0.1 port={self.port} user=postgres dbname={dbname}"

    def stop(self):
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            self._run(os.path.join(PGBIN, "pg_ctl"), "-D", self.data, "-m", "fast", "-w", "stop")
        shutil.rmtree(self.work, ignore_errors=True)
