"""Helpers for whole-run tests of the corvane binary against the fake exchange.

  with FakeExchange({"market": {"seed": 7, "symbols": 5}}) as ex:
      rc, out, err = run_corvane(["-out", "sweep.jsonl"], ex, cwd=tmp)
      requests = [e for e in ex.log() if e["event"] == "request"]

Environment:
  CORVANE_BIN       path of the corvane binary (tests needing it are skipped
                    when it is unset)
  CORVANE_TESTDATA  directory holding fake_exchange.py (defaults to the
                    testdata directory next to this tree)
"""

import atexit
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
START_TIMEOUT_S = 30  # the first start also generates the certificates
PROXY_VARIABLES = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                   "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy")


def testdata_dir():
    return os.environ.get("CORVANE_TESTDATA") or os.path.normpath(
        os.path.join(HERE, "..", "..", "testdata"))


def fake_exchange_script():
    return os.path.join(testdata_dir(), "fake_exchange.py")


def corvane_bin():
    """The corvane binary; skips the calling test when it is not known."""
    path = os.environ.get("CORVANE_BIN")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("CORVANE_BIN does not name an executable")
    return path


_cert_dir = None  # one certificate directory per test process


def shared_cert_dir():
    """A certificate directory shared by every fake exchange of this process,
    removed when the process ends. The server fills it at its first start."""
    global _cert_dir
    if _cert_dir is None:
        _cert_dir = tempfile.mkdtemp(prefix="corvane-e2e-certs-")
        atexit.register(shutil.rmtree, _cert_dir, True)
    return _cert_dir


class FakeExchange:
    """Runs fake_exchange.py with a script for the length of a with block.

    script is the script as a Python value (routes and/or market); cert picks
    the certificate the server presents: "server", "other-host" or "rogue".
    Inside the block: base_url, port, ca_file, log_path, log().
    After the block log() still returns the events recorded.
    """

    def __init__(self, script, cert="server"):
        self.script = script
        self.cert = cert
        self.proc = None
        self.port = None
        self.base_url = None
        self.cert_dir = shared_cert_dir()
        self.ca_file = os.path.join(self.cert_dir, "ca.pem")
        self.dir = None
        self.log_path = None
        self._final_log = None

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-fake-exchange-")
        script_path = os.path.join(self.dir, "script.json")
        self.log_path = os.path.join(self.dir, "log.jsonl")
        with open(script_path, "w", encoding="utf-8") as f:
            json.dump(self.script, f)
        self.proc = subprocess.Popen(
            [sys.executable, fake_exchange_script(), "--script", script_path,
             "--log", self.log_path, "--certdir", self.cert_dir,
             "--cert", self.cert],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        try:
            self.port = self._read_port()
        except Exception:
            self._stop()
            shutil.rmtree(self.dir, True)
            raise
        self.base_url = "https://127.0.0.1:%d" % self.port
        return self

    def __exit__(self, *exc):
        self._stop()
        self._final_log = self.log()
        shutil.rmtree(self.dir, True)
        return False

    def _read_port(self):
        """Waits for the server's "PORT <n>" line."""
        deadline = time.monotonic() + START_TIMEOUT_S
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("fake exchange did not start in time")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                byte = os.read(self.proc.stdout.fileno(), 1)
                if not byte:
                    raise RuntimeError("fake exchange exited with status %s"
                                       % self.proc.wait())
                line += byte
        words = line.decode().split()
        if len(words) != 2 or words[0] != "PORT":
            raise RuntimeError("fake exchange said %r" % line)
        return int(words[1])

    def _stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc = None

    def log(self):
        """The events logged so far, as a list of dicts (a line still being
        written is left out)."""
        if self._final_log is not None:
            return list(self._final_log)
        events = []
        try:
            with open(self.log_path, encoding="utf-8") as f:
                for line in f:
                    try:
                        events.append(json.loads(line))
                    except ValueError:
                        pass
        except FileNotFoundError:
            pass
        return events

    def requests(self, path=None):
        """The logged requests, optionally only those for one path."""
        return [e for e in self.log() if e["event"] == "request" and
                (path is None or e["path"] == path)]


def corvane_env(exchange, env_extra=None):
    """The environment for a corvane run: pointed at the exchange, trusting
    its CA, and with no proxy settings."""
    env = dict(os.environ)
    for name in PROXY_VARIABLES:
        env.pop(name, None)
    if exchange is not None:
        env["CORVANE_API_BASE"] = exchange.base_url
        env["SSL_CERT_FILE"] = exchange.ca_file
    env.update(env_extra or {})
    return env


def run_corvane(args, exchange, cwd, env_extra=None, timeout=600):
    """Runs corvane with args in cwd against exchange (None: no exchange).
    Returns (returncode, stdout bytes, stderr bytes). A run that outlives
    timeout seconds is killed and subprocess.TimeoutExpired is raised."""
    proc = subprocess.run([corvane_bin()] + list(args), cwd=cwd,
                          env=corvane_env(exchange, env_extra),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr
