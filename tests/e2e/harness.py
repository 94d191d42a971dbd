"""Helpers for whole-run tests of the corvane binary against the fake exchange.

  with FakeExchange({"market": {"seed": 7, "symbols": 5}}) as ex:
      rc, out, err = run_corvane(["-out", "sweep.jsonl"], ex, cwd=tmp)
      requests = [e for e in ex.log() if e["event"] == "request"]

  with FakeExchange(script) as ex, NghttpxFront(ex) as front:
      rc, out, err = run_corvane(["-out", "sweep.jsonl"], front, cwd=tmp)
      front.accepted_connections(), front.access_log()

Environment:
  CORVANE_BIN       path of the corvane binary (tests needing it are skipped
                    when it is unset)
  CORVANE_TESTDATA  directory holding fake_exchange.py (defaults to the
                    fixtures directory beside this one)
"""

import atexit
import json
import os
import re
import select
import shutil
import socket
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
        os.path.join(HERE, "..", "fixtures"))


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



# ru_maxrss survives exec: a child forked straight from a test or script
# reports that process's resident size whenever it is the larger. REAPER, run
# as `python3 -c REAPER USAGE_FILE BINARY ARGS...` from a fresh interpreter,
# forks the binary instead, reaps it with wait4, writes "maxrss_kib utime
# stime" to USAGE_FILE and exits with the binary's status.
REAPER = """
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write("%d %r %r" % (usage.ru_maxrss, usage.ru_utime, usage.ru_stime))
sys.exit(os.waitstatus_to_exitcode(status) & 0xFF)
"""


def read_reaped_usage(path):
    """The (peak RSS in KiB, user s, system s) that REAPER wrote to path."""
    with open(path) as f:
        maxrss, utime, stime = f.read().split()
    return int(maxrss), float(utime), float(stime)

def stop_process(proc):
    """Stops a process this harness started: SIGTERM, then SIGKILL after 10 s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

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
        stop_process(self.proc)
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


NGHTTPX = "nghttpx"  # Debian's nghttp2-proxy
NGHTTPX_ACCESS_FORMAT = "$remote_port $alpn $tls_session_reused $status $method $path"


def free_port():
    """A TCP port on 127.0.0.1 that nobody listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NghttpxFront:
    """Runs Debian's nghttpx as a TLS frontend on 127.0.0.1 in front of a
    running FakeExchange, for the length of a with block: it offers HTTP/2
    (and HTTP/1.1) to clients with the exchange's own certificate, and
    forwards every request to the exchange over TLS, verifying it against
    the test CA.

    Inside the block: base_url, port, ca_file (so it can stand in for the
    exchange in run_corvane), pid, access_log() and, when count_connections
    is set (which logs at INFO level), accepted_connections().
    """

    def __init__(self, exchange, count_connections=True):
        self.exchange = exchange
        self.count_connections = count_connections
        self.ca_file = exchange.ca_file
        self.proc = None
        self.pid = None
        self.port = None
        self.base_url = None
        self.dir = None

    def __enter__(self):
        if shutil.which(NGHTTPX) is None and not os.path.exists("/usr/sbin/nghttpx"):
            raise unittest.SkipTest("nghttpx is not installed (scripts/setup.sh --test)")
        self.dir = tempfile.mkdtemp(prefix="corvane-nghttpx-")
        for _ in range(5):  # another process may take the port first
            if self._start(free_port()):
                return self
        self._stop()
        shutil.rmtree(self.dir, True)
        raise RuntimeError("nghttpx did not start: %s" % self._error_log()[-2000:])

    def __exit__(self, *exc):
        self._stop()
        self._final = (self.access_log(), self._error_log())
        shutil.rmtree(self.dir, True)
        return False

    def _command(self, port):
        binary = shutil.which(NGHTTPX) or "/usr/sbin/nghttpx"
        cert_dir = self.exchange.cert_dir
        return [binary, "--conf=/dev/null", "--single-process", "--workers=1",
                "--frontend=127.0.0.1,%d" % port,
                "--backend=127.0.0.1,%d;;tls;sni=localhost" % self.exchange.port,
                "--cacert=" + self.exchange.ca_file, "--no-ocsp",
                "--log-level=" + ("INFO" if self.count_connections else "NOTICE"),
                "--errorlog-file=" + os.path.join(self.dir, "error.log"),
                "--accesslog-file=" + os.path.join(self.dir, "access.log"),
                "--accesslog-format=" + NGHTTPX_ACCESS_FORMAT,
                os.path.join(cert_dir, "server.key"), os.path.join(cert_dir, "server.pem")]

    def _start(self, port):
        """Starts nghttpx on port; True once it accepts connections."""
        self.proc = subprocess.Popen(self._command(port), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    pass
            except OSError:
                time.sleep(0.05)
                continue
            # That probe was a connection too; later counts leave it out.
            self._probes = self._count_accepts_when_logged(1)
            self.port = port
            self.base_url = "https://127.0.0.1:%d" % port
            return True
        self._stop()
        return False

    def _count_accepts_when_logged(self, want):
        if not self.count_connections:
            return 0
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and self._accepts() < want:
            time.sleep(0.02)
        return self._accepts()

    def _stop(self):
        if self.proc is None:
            return
        stop_process(self.proc)
        self.proc = None

    def _error_log(self):
        if getattr(self, "_final", None) is not None:
            return self._final[1]
        try:
            with open(os.path.join(self.dir, "error.log"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def _accepts(self):
        return self._error_log().count("Accepted connection from ")

    def accepted_connections(self):
        """TCP connections accepted from clients, the start-up probe left
        out (needs count_connections)."""
        return self._accepts() - self._probes

    def access_log(self):
        """One dict per request answered: remote_port, alpn, session_reused,
        status, method, path."""
        if getattr(self, "_final", None) is not None:
            return list(self._final[0])
        entries = []
        try:
            with open(os.path.join(self.dir, "access.log"), encoding="utf-8") as f:
                for line in f:
                    words = line.rstrip("\n").split(" ", 5)
                    if len(words) != 6:
                        continue
                    entries.append({"remote_port": int(words[0]), "alpn": words[1],
                                    "session_reused": words[2] == "r",
                                    "status": int(words[3]), "method": words[4],
                                    "path": words[5]})
        except FileNotFoundError:
            pass
        return entries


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


RUN_STAMP = re.compile(rb'"run_at": ?"[^"]*"')


def sweep_bytes(exchange, cwd, tag, env_extra=None, timeout=600):
    """Runs a whole sweep with a trades file against exchange (a FakeExchange
    or anything standing in for it) and returns (results, trades, summary):
    the bytes of the two files and of standard output, with the run stamp
    and the file names taken out so that runs compare byte for byte. Fails
    with AssertionError unless the run exits 0 with nothing on stderr."""
    results, trades = "results-%s.jsonl" % tag, "trades-%s.jsonl" % tag
    rc, out, err = run_corvane(["-out", results, "-trades-out", trades], exchange,
                               cwd=cwd, env_extra=env_extra, timeout=timeout)
    if rc != 0 or err:
        raise AssertionError("corvane exited %d: %r" % (rc, err))
    with open(os.path.join(cwd, results), "rb") as f:
        r = f.read()
    with open(os.path.join(cwd, trades), "rb") as f:
        t = f.read()
    return (RUN_STAMP.sub(b"", r), RUN_STAMP.sub(b"", t),
            RUN_STAMP.sub(b"", out).replace(results.encode(), b""))
