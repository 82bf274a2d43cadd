"""Test support: stores to run a suite on, and a private PostgreSQL server.

Conftest files import the fixtures they use from here, for example::

    from qen_engine.testing import postgres_server, postgres_url, store_url  # noqa: F401

- `store_url` is parametrized over the stores: "memory", "sqlite" (a new file
  per test) and "postgresql" (a database of the session's private server,
  emptied before each test).
- `postgres_url`: the URL of a fresh database of that server, one per session.
- `postgres_server`: the running `PostgresCluster` itself (new databases,
  stop and start).

The server is initialised and started in a temporary folder, listening on a
free port of 127.0.0.1 and on a socket in that folder, and removed at the end
of the session (a watcher process does it if the test process dies first); it
never touches a system cluster. PostgreSQL refuses to run
as root, so as root the server runs as the `postgres` user (or `nobody`).

Where the PostgreSQL binaries are missing, the PostgreSQL cases are skipped,
except under CI (environment variable CI set), where they fail. The variable
QEN_TEST_STORES (for example "memory,sqlite") limits the stores a run uses.
"""

import atexit
import glob
import itertools
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

import pytest

STORES = ("memory", "sqlite", "postgresql")


class PostgresUnavailable(RuntimeError):
    """The PostgreSQL binaries are not installed."""


def find_bindir():
    """The folder of initdb, pg_ctl and postgres: Debian's newest version, else PATH."""
    def version(path):
        name = path.split("/")[-3]
        return tuple(int(p) for p in name.split(".") if p.isdigit())
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=version)
    if found:
        return os.path.dirname(found[-1])
    on_path = shutil.which("initdb")
    if on_path:
        # Debian's /usr/bin tools may be wrappers: use the real binaries' folder.
        return os.path.dirname(os.path.realpath(on_path))
    raise PostgresUnavailable("PostgreSQL is not installed (no initdb under /usr/lib/postgresql "
                              "or on PATH); on Debian: apt-get install postgresql")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# Run by the watcher: argv = (test process id, cluster folder).
_WATCHER = """
import os, shutil, signal, sys, time
parent, root = int(sys.argv[1]), sys.argv[2]
while os.path.isdir(root):
    try:
        os.kill(parent, 0)
    except ProcessLookupError:
        try:
            with open(os.path.join(root, "data", "postmaster.pid")) as pid_file:
                server = int(pid_file.readline())
            os.kill(server, signal.SIGINT)          # fast shutdown
            for _ in range(100):
                os.kill(server, 0)
                time.sleep(0.1)
        except (OSError, ValueError):
            pass
        shutil.rmtree(root, ignore_errors=True)
        break
    time.sleep(0.5)
"""


class PostgresCluster:
    """A throwaway PostgreSQL server in a temporary folder, with trust logins on loopback."""

    SUPERUSER = "qen"

    def __init__(self):
        self.bindir = find_bindir()
        self.root = tempfile.mkdtemp(prefix="qen-pg-")
        self.data = os.path.join(self.root, "data")
        self.log = os.path.join(self.root, "server.log")
        self.port = None
        self._run_as = self._unprivileged_user() if os.geteuid() == 0 else None
        self._names = itertools.count(1)
        if self._run_as:
            os.chown(self.root, self._run_as.pw_uid, self._run_as.pw_gid)
        self._run("initdb", "-D", self.data, "-U", self.SUPERUSER, "--auth=trust",
                  "-E", "UTF8", "--locale=C", "--no-sync")

    @staticmethod
    def _unprivileged_user():
        for name in ("postgres", "nobody"):
            try:
                return pwd.getpwnam(name)
            except KeyError:
                continue
        raise PostgresUnavailable("running as root and no unprivileged user (postgres, nobody) "
                                  "to run the PostgreSQL server as")

    def _run(self, tool, *args, check=True):
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PGDATA")}
        env.update(LC_ALL="C", LANG="C")
        extra = {}
        if self._run_as:
            extra = dict(user=self._run_as.pw_uid, group=self._run_as.pw_gid, extra_groups=[])
        done = subprocess.run([os.path.join(self.bindir, tool), *args], env=env, cwd=self.root,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, **extra)
        if check and done.returncode != 0:
            raise RuntimeError(f"{tool} failed ({done.returncode}): {done.stdout}{done.stderr}"
                               f"{self._log_tail()}")
        return done

    def _log_tail(self):
        try:
            with open(self.log) as log:
                return "\nserver log:\n" + "".join(log.readlines()[-20:])
        except OSError:
            return ""

    def start(self):
        """Start the server (on the port it had before, else a free one)."""
        for attempt in range(3):
            port = self.port or free_port()
            options = (f"-p {port} -k {self.root} -c listen_addresses=127.0.0.1 -c fsync=off "
                       "-c synchronous_commit=off -c full_page_writes=off")
            started = self._run("pg_ctl", "-D", self.data, "-l", self.log, "-o", options,
                                "-w", "-t", "60", "start", check=False)
            if started.returncode == 0:
                self.port = port
                self._watch()
                return self
            if self.port is not None or attempt == 2:
                raise RuntimeError(f"pg_ctl start failed: {started.stdout}{started.stderr}"
                                   f"{self._log_tail()}")

    def _watch(self):
        """Once: a small process that stops the server and removes its folder if this
        process dies without doing so (killed by a time limit, say)."""
        if getattr(self, "_watcher", None) is None:
            self._watcher = subprocess.Popen(
                [sys.executable, "-c", _WATCHER, str(os.getpid()), self.root],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)

    def stop(self):
        self._run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop", check=False)

    def remove(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)
        if getattr(self, "_watcher", None) is not None:
            self._watcher.wait(timeout=10)      # it sees the folder gone and ends
            self._watcher = None

    def url(self, database="postgres"):
        return f"postgresql://{self.SUPERUSER}@127.0.0.1:{self.port}/{database}"

    def empty(self, url):
        """Remove every document (and id counter) of the engine's tables at `url`."""
        import psycopg
        with psycopg.connect(url, autocommit=True) as conn:
            tables = conn.execute("SELECT to_regclass('qen_documents'), "
                                  "to_regclass('qen_counters')").fetchone()
            if all(tables):
                conn.execute("DELETE FROM qen_documents; DELETE FROM qen_counters")

    def new_database(self):
        """Create an empty database; returns its URL."""
        import psycopg
        name = f"qen_test_{os.getpid()}_{next(self._names)}"
        with psycopg.connect(self.url(), autocommit=True) as conn:
            conn.execute(f'CREATE DATABASE "{name}"')
        return self.url(name)


# One server per test process, shared by every conftest that imports these
# fixtures; the last user stops it.
_shared = {"cluster": None, "users": 0}
_shared_lock = threading.Lock()


def _acquire():
    with _shared_lock:
        if _shared["cluster"] is None:
            cluster = PostgresCluster()
            try:
                cluster.start()
            except BaseException:
                cluster.remove()
                raise
            _shared["cluster"] = cluster
            atexit.register(cluster.remove)
        _shared["users"] += 1
        return _shared["cluster"]


def _release():
    with _shared_lock:
        _shared["users"] -= 1
        cluster = _shared["cluster"]
        if _shared["users"] == 0 and cluster is not None:
            _shared["cluster"] = None
            atexit.unregister(cluster.remove)
            cluster.remove()


def stores_wanted():
    listed = os.environ.get("QEN_TEST_STORES")
    if not listed:
        return STORES
    return tuple(name.strip() for name in listed.split(",") if name.strip())


def _skip_or_fail(why):
    if os.environ.get("CI"):
        pytest.fail(f"PostgreSQL is required under CI: {why}", pytrace=False)
    pytest.skip(why)


@pytest.fixture(scope="session")
def postgres_server():
    """The session's private PostgreSQL server (a `PostgresCluster`)."""
    if "postgresql" not in stores_wanted():
        pytest.skip("PostgreSQL left out by QEN_TEST_STORES")
    try:
        cluster = _acquire()
    except PostgresUnavailable as missing:
        _skip_or_fail(str(missing))
    try:
        yield cluster
    finally:
        _release()


@pytest.fixture(scope="session")
def postgres_url(postgres_server):
    """The URL of a fresh database of the session's PostgreSQL server."""
    return postgres_server.new_database()


def scratch_folder():
    """A new folder for a test's SQLite file: in memory (/dev/shm) where there is one, as
    the suite tests what the store does, not how fast a disk syncs."""
    shm = "/dev/shm"
    in_memory = os.path.isdir(shm) and os.access(shm, os.W_OK)
    return tempfile.mkdtemp(prefix="qen-sqlite-", dir=shm if in_memory else None)


@pytest.fixture(params=STORES)
def store_url(request):
    """The URL of an empty store of each kind in turn."""
    kind = request.param
    if kind not in stores_wanted():
        pytest.skip(f"store {kind} left out by QEN_TEST_STORES")
    if kind == "memory":
        return "memory:"
    if kind == "sqlite":
        folder = scratch_folder()
        request.addfinalizer(lambda: shutil.rmtree(folder, ignore_errors=True))
        return f"sqlite:///{folder}/store.db"
    url = request.getfixturevalue("postgres_url")
    request.getfixturevalue("postgres_server").empty(url)
    return url
