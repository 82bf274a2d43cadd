"""The service as users run it: `python -m qen_service` in a process of its own, on a
free port of 127.0.0.1, stopped by a signal."""

import os
import signal
import subprocess
import sys
import threading
import time

import requests

START_SECONDS = 30
STOP_SECONDS = 20


class ServiceProcess:
    """A running `qen-service`; `base_url` is its API root, `root` its address.

    `ignore_sigint` starts it as a shell's `&` does: with SIGINT ignored.
    """

    def __init__(self, *options, ignore_sigint=False, env=None):
        def ignore():
            signal.signal(signal.SIGINT, signal.SIG_IGN)

        self.process = subprocess.Popen(
            [sys.executable, *(["-X", "dev"] if sys.flags.dev_mode else []), "-m",
             "qen_service", "--port", "0", *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env={**os.environ, **(env or {})}, preexec_fn=ignore if ignore_sigint else None)
        self.log = []                     # the service's standard error, line by line
        self._readers = [threading.Thread(target=self._keep_log, daemon=True)]
        self._readers[0].start()
        self.root = self._address()
        self.base_url = self.root + "/api/v1"
        self.wait_healthy()

    def _keep_log(self):
        for line in self.process.stderr:
            self.log.append(line)

    def _address(self):
        """From the banner: "qen-service on http://HOST:PORT/api/v1 ..."."""
        timer = threading.Timer(START_SECONDS, self.process.kill)
        timer.start()
        try:
            banner = self.process.stdout.readline()
        finally:
            timer.cancel()
        if not banner.startswith("qen-service on "):
            self.process.kill()
            self.process.wait()
            self._close_pipes()
            raise RuntimeError(f"service did not start: {banner!r}\n{''.join(self.log)}")
        self._readers.append(threading.Thread(target=self.process.stdout.read, daemon=True))
        self._readers[-1].start()
        return banner.split()[2].removesuffix("/api/v1")

    def wait_healthy(self, seconds=START_SECONDS):
        deadline = time.monotonic() + seconds
        while True:
            try:
                if requests.get(self.root + "/healthz", timeout=2).status_code == 200:
                    return
            except requests.RequestException:
                pass
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("service not healthy:\n" + "".join(self.log))
            time.sleep(0.1)

    def stop(self, signum=signal.SIGTERM):
        """Send `signum`; the exit code."""
        self.process.send_signal(signum)
        try:
            return self.process.wait(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        finally:
            self._close_pipes()

    def _close_pipes(self):
        for reader in self._readers:          # they end at the pipes' end of file
            reader.join(timeout=5)
        self.process.stdout.close()
        self.process.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.stop()
