"""Archive and replay: a run recorded against a misbehaving exchange replays
offline to the same bytes, damaged archives fail clearly, a failing archive
never changes the results, and recording changes no byte of a run.
"""

import base64
import gzip
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from e2e.harness import (FakeExchange, corvane_bin, corvane_env, run_corvane, sweep_bytes,
                         testdata_dir)
from e2e.test_rate import RATE, require_rate_mode

sys.path.insert(0, testdata_dir())
import fake_exchange  # noqa: E402

CANDLES = "/api/v5/market/candles"
MARKET = {"seed": 31, "symbols": 3, "extra_instruments": False, "candles": 300}
BAR_CODES = {"1m": "1m", "3m": "3m", "5m": "5m", "15m": "15m", "30m": "30m",
             "1h": "1H", "2h": "2H"}
INTERVALS = list(BAR_CODES)
ARGS = ["-out", "sweep.jsonl", "-trades-out", "trades.jsonl"]


def symbols():
    return sorted(i["instId"] for i in fake_exchange.Market(MARKET).instruments)


def good_answer(symbol, bar, rows=None):
    data = list(reversed(fake_exchange.Market(MARKET).candle_rows(symbol, bar)))
    return {"json": {"code": "0", "msg": "", "data": data[:rows] if rows else data}}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sha256(path):
    return hashlib.sha256(read(path)).hexdigest()


def closed_port_env():
    """An exchange address and proxy that nothing may reach: a socket that
    listens but is never accepted from. Returns (socket, env)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    s.setblocking(False)
    addr = "127.0.0.1:%d" % s.getsockname()[1]
    return s, {"CORVANE_API_BASE": "https://" + addr, "HTTPS_PROXY": "http://" + addr}


def nobody_connected(s):
    try:
        conn, _ = s.accept()
    except BlockingIOError:
        return True
    conn.close()
    return False


def replay(archive, cwd, args=ARGS, env_extra=None):
    s, env = closed_port_env()
    env["CORVANE_REPLAY"] = archive
    env.update(env_extra or {})
    try:
        start = time.monotonic()
        rc, out, err = run_corvane(args, None, cwd=cwd, env_extra=env, timeout=120)
        elapsed = time.monotonic() - start
        return rc, out, err, elapsed, nobody_connected(s)
    finally:
        s.close()


def without_stamp(data):
    """The JSON lines of data (or one indented JSON text) with run_at blanked."""
    try:
        return [dict(json.loads(data), run_at="")]
    except ValueError:
        return [dict(json.loads(l), run_at="") for l in data.splitlines()]


def series_file(archive, symbol, interval):
    """The archived file of a series: (path, "body" or "error")."""
    for ext, kind in ((".json.gz", "body"), (".error", "error")):
        path = os.path.join(archive, "series", "%s.%s%s" % (symbol, interval, ext))
        if os.path.exists(path):
            return path, kind
    return None, None


def fault_script():
    """The first symbol meets a different fault on most intervals and the
    second recovers on a retry. Returns (failing intervals of the first
    symbol, the second's 1h answer that is kept, routes)."""
    a, b, _ = symbols()
    target = "{base}" + CANDLES + "?instId=%s&bar=%s&limit=300"
    failing = {
        "1m": [{"reset": True}],
        "3m": [{"status": 200, "body": "<html><body>502 Bad Gateway</body></html>"}],
        "30m": [dict(good_answer(a, "30m"), gzip=True, gzip_truncate=2000)],
        "1h": [{"body_b64": base64.b64encode(bytes(range(256)) * 8).decode()}],
        "5m": [{"redirect": target % (a, "5m")}],
        "15m": [{"json": {"code": "50011", "msg": "Too Many Requests", "data": []}}],
        "2h": [good_answer(a, "2H", rows=79)],  # too few, not retried
    }
    routes = [{"path": CANDLES, "query": {"instId": a, "bar": BAR_CODES[i]},
               "responses": r} for i, r in failing.items()]
    # A failed first attempt, then the answer that is decoded and kept.
    recovered = good_answer(b, "1H")
    routes.append({"path": CANDLES, "query": {"instId": b, "bar": "1H"},
                   "responses": [{"json": {"code": "50011", "msg": "busy", "data": []}},
                                 recovered]})
    return failing, recovered, routes


def archive_files(archive):
    """Every file of an archive by its name, with the bytes that do not
    depend on the run stamp: run.json, the summary and the digests over
    them are left out."""
    stamped = {"run.json", "summary.json", "SHA256SUMS", "manifest.json"}
    files = {}
    for top, _, names in os.walk(archive):
        for name in names:
            rel = os.path.relpath(os.path.join(top, name), archive)
            if rel not in stamped:
                files[rel] = read(os.path.join(top, name))
    return files


class RecordAndReplayTest(unittest.TestCase):
    """The first symbol meets a different fault on most intervals, the second
    recovers on a retry, and the third is served normally; the run is
    recorded, the exchange stopped, and the archive replayed."""

    @classmethod
    def setUpClass(cls):
        cls.a, cls.b, cls.c = symbols()
        cls.failing, cls.recovered, routes = fault_script()
        cls.tmp = tempfile.mkdtemp(prefix="corvane-archive-")
        cls.archive = os.path.join(cls.tmp, "archive", "run-1")  # parents created
        cls.rec = os.path.join(cls.tmp, "rec")
        cls.rep = os.path.join(cls.tmp, "rep")
        os.makedirs(cls.rec)
        os.makedirs(cls.rep)
        with FakeExchange({"market": MARKET, "routes": routes}) as ex:
            cls.rec_rc, cls.rec_out, cls.rec_err = run_corvane(
                ARGS, ex, cwd=cls.rec, env_extra={"CORVANE_ARCHIVE": cls.archive})
        cls.rep_rc, cls.rep_out, cls.rep_err, cls.rep_s, cls.rep_quiet = replay(cls.archive, cls.rep)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def test_recording_run_is_an_ordinary_run(self):
        self.assertEqual(self.rec_rc, 0, self.rec_err)
        self.assertEqual(self.rec_err, b"")
        self.assertEqual(json.loads(self.rec_out)["failed"], len(self.failing))

    def test_replay_writes_the_same_bytes_without_network_or_pauses(self):
        self.assertEqual(self.rep_rc, 0, self.rep_err)
        self.assertEqual(self.rep_err, b"")
        for name in ("sweep.jsonl", "trades.jsonl"):
            self.assertEqual(read(os.path.join(self.rep, name)), read(os.path.join(self.rec, name)), name)
        self.assertEqual(self.rep_out, self.rec_out)
        self.assertTrue(self.rep_quiet, "the replay connected to the network")
        good = 3 * 7 - len(self.failing)
        self.assertLess(self.rep_s, good * 0.080, "the replay paused after its series")

    def test_manifest_holds_the_digests_of_the_outputs_and_files(self):
        with open(os.path.join(self.archive, "manifest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        self.assertEqual(manifest["results"]["path"], "sweep.jsonl")
        self.assertEqual(manifest["results"]["sha256"], sha256(os.path.join(self.rep, "sweep.jsonl")))
        self.assertEqual(manifest["trades"]["sha256"], sha256(os.path.join(self.rep, "trades.jsonl")))
        for name, digest in manifest["files"].items():
            self.assertEqual(sha256(os.path.join(self.archive, name)), digest, name)
        check = subprocess.run(["sha256sum", "-c", "--quiet", "SHA256SUMS"], cwd=self.archive,
                               capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(read(os.path.join(self.archive, "summary.json")), self.rec_out)

    def test_run_file(self):
        with open(os.path.join(self.archive, "run.json"), encoding="utf-8") as f:
            run = json.load(f)
        first = json.loads(self.rec_out)
        self.assertEqual(run["format"], 1)
        self.assertEqual(run["program_version"], "1.0")
        self.assertEqual((run["run_at"], run["host"]), (first["run_at"], first["host"]))
        self.assertEqual(run["options"], {"shard": 0, "shards": 1, "max_symbols": 0,
                                          "out": "sweep.jsonl", "trades_out": "trades.jsonl"})
        self.assertTrue(run["api_base"].startswith("https://127.0.0.1:"))

    def test_every_series_has_one_file_with_what_was_decoded(self):
        names = set(os.listdir(os.path.join(self.archive, "series")))
        self.assertEqual(len(names), 3 * 7, sorted(names))
        errors = {}
        with open(os.path.join(self.rec, "sweep.jsonl"), encoding="utf-8") as f:
            for line in f:
                row = json.loads(line)
                if "error" in row:
                    errors[(row["inst_id"], row["interval"])] = row["error"]
        for symbol in (self.a, self.b, self.c):
            for interval in INTERVALS:
                path, kind = series_file(self.archive, symbol, interval)
                self.assertIsNotNone(path, (symbol, interval))
                if kind == "error":
                    self.assertEqual(read(path).decode(), errors[(symbol, interval)])
                elif (symbol, interval) not in errors:
                    # the too-few answer may be kept as its body; any other
                    # body is that of a series that has lines
                    self.assertEqual(json.loads(gzip.decompress(read(path)))["code"], "0")
        path, kind = series_file(self.archive, self.b, "1h")
        self.assertEqual(kind, "body")
        self.assertEqual(json.loads(gzip.decompress(read(path))), self.recovered["json"])


class RecordedArchive(unittest.TestCase):
    """A clean recording of MARKET_SCRIPT in a directory of the class, and a
    fresh work directory per test holding a copy of it as "archive"."""

    MARKET_SCRIPT = MARKET

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="corvane-archive-")
        cls.clean = os.path.join(cls.tmp, "clean")
        cls.rec = os.path.join(cls.tmp, "rec")
        os.makedirs(cls.rec)
        with FakeExchange({"market": cls.MARKET_SCRIPT}) as ex:
            rc, cls.rec_out, err = run_corvane(ARGS, ex, cwd=cls.rec,
                                               env_extra={"CORVANE_ARCHIVE": cls.clean})
        assert rc == 0, err

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.tmp)
        self.archive = os.path.join(self.work, "archive")
        shutil.copytree(self.clean, self.archive)


class DamagedArchiveTest(RecordedArchive):
    """A clean recording, then one kind of damage per test."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.symbol = symbols()[0]

    def setUp(self):
        super().setUp()
        self.cwd = os.path.join(self.work, "out")
        os.makedirs(self.cwd)
        for name in ("sweep.jsonl", "trades.jsonl"):
            with open(os.path.join(self.cwd, name), "w") as f:
                f.write("keep\n")

    def assert_refused(self, file_named, args=ARGS, archive=None):
        rc, out, err, _, quiet = replay(archive or self.archive, self.cwd, args)
        self.assertEqual(rc, 2, err)
        self.assertEqual(out, b"")
        self.assertIn(file_named.encode(), err)
        self.assertEqual(err.count(b"\n"), 1, err)
        self.assertTrue(quiet)
        for name in ("sweep.jsonl", "trades.jsonl"):
            self.assertEqual(read(os.path.join(self.cwd, name)), b"keep\n", name)
        return err

    def assert_series_fails(self, interval, reason, path=None):
        path = path or series_file(self.archive, self.symbol, interval)[0]
        rc, out, err, _, quiet = replay(self.archive, self.cwd)
        self.assertEqual(rc, 1, err)
        self.assertEqual(err.decode(), "archive %s: 1 series could not be read; each has an error "
                         "line naming its file\n" % self.archive)
        self.assertTrue(quiet)
        self.assertEqual(json.loads(out)["failed"], 1)
        rows = [json.loads(l) for l in read(os.path.join(self.cwd, "sweep.jsonl")).splitlines()]
        failed = [r for r in rows if "error" in r]
        self.assertEqual(len(failed), 1)
        self.assertEqual((failed[0]["inst_id"], failed[0]["interval"]), (self.symbol, interval))
        self.assertEqual(failed[0]["error"], "archive %s: %s" % (path, reason))
        clean = [l for l in read(os.path.join(self.rec, "sweep.jsonl")).splitlines()
                 if json.loads(l)["interval"] != interval or json.loads(l)["inst_id"] != self.symbol]
        kept = [l for l in read(os.path.join(self.cwd, "sweep.jsonl")).splitlines() if b'"error"' not in l]
        self.assertEqual(kept, clean)

    def test_series_file_deleted(self):
        path, _ = series_file(self.archive, self.symbol, "5m")
        os.remove(path)
        self.assert_series_fails("5m", "no such file or directory", path)

    def test_series_file_truncated(self):
        path, _ = series_file(self.archive, self.symbol, "1h")
        data = read(path)
        with open(path, "wb") as f:
            f.write(data[:len(data) // 2])
        self.assert_series_fails("1h", "truncated gzip data")

    def test_manifest_missing(self):
        os.remove(os.path.join(self.archive, "manifest.json"))
        self.assert_refused("manifest.json")

    def test_run_file_missing(self):
        os.remove(os.path.join(self.archive, "run.json"))
        self.assert_refused("run.json")

    def test_instrument_answer_corrupt(self):
        path = os.path.join(self.archive, "instruments.json.gz")
        data = bytearray(read(path))
        data[-6] ^= 0x01  # in the CRC
        with open(path, "wb") as f:
            f.write(bytes(data))
        self.assert_refused("instruments.json.gz")

    def test_foreign_directory(self):
        foreign = os.path.join(self.work, "foreign")
        os.makedirs(foreign)
        with open(os.path.join(foreign, "notes.txt"), "w") as f:
            f.write("mine\n")
        self.assert_refused("run.json", archive=foreign)

    def test_future_format(self):
        path = os.path.join(self.archive, "run.json")
        with open(path, encoding="utf-8") as f:
            run = json.load(f)
        run["format"] = 2
        with open(path, "w", encoding="utf-8") as f:
            f.write(json.dumps(run) + "\n")
        err = self.assert_refused("run.json")
        self.assertIn(b"format 2", err)

    def test_sharding_options_must_match(self):
        err = self.assert_refused("", args=ARGS + ["-shards", "2"])
        self.assertIn(b"-shards", err)
        err = self.assert_refused("", args=ARGS + ["-max-symbols", "2"])
        self.assertIn(b"-max-symbols 2 does not match the archived run's -max-symbols 0", err)
        # A cap that selects what the archived one selects (all 3 symbols)
        # gives the same bytes.
        for given in ([], ["-shard", "0", "-shards", "1"], ["-max-symbols", "3"],
                      ["-max-symbols", "1000"], ["-max-symbols", "-1"]):
            with self.subTest(given=given):
                rc, out, err, _, _ = replay(self.archive, self.cwd, ARGS + given)
                self.assertEqual(rc, 0, err)
                self.assertEqual(out, self.rec_out)
                for name in ("sweep.jsonl", "trades.jsonl"):
                    self.assertEqual(read(os.path.join(self.cwd, name)),
                                     read(os.path.join(self.rec, name)), name)

    def test_lock_file_is_no_part_of_the_archive(self):
        """The file a recording run locks is in neither SHA256SUMS nor the
        manifest, and a copy without it replays the same."""
        self.assertTrue(os.path.isfile(os.path.join(self.archive, ".lock")))
        with open(os.path.join(self.archive, "manifest.json"), encoding="utf-8") as f:
            self.assertNotIn(".lock", json.load(f)["files"])
        self.assertNotIn(b".lock", read(os.path.join(self.archive, "SHA256SUMS")))
        os.remove(os.path.join(self.archive, ".lock"))
        rc, out, err, _, _ = replay(self.archive, self.cwd)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out, self.rec_out)


def read_only(path, argv):
    """argv run with path bound read-only over itself, in a mount namespace
    of its own; None when the namespace cannot be had here."""
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount --bind '%s' '%s'" % (path, path)],
                           capture_output=True)
    if probe.returncode != 0:
        return None
    return ["unshare", "-m", "sh", "-c",
            'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"', path] + argv


class ReadOnlyMediaTest(RecordedArchive):
    """An archive on read-only media replays as anywhere else; recording
    there cannot take the lock, which stops the run before any request."""

    def test_replay_and_recording_on_read_only_media(self):
        cwd = os.path.join(self.work, "out")
        os.makedirs(cwd)
        argv = read_only(self.archive, [corvane_bin()] + ARGS)
        if argv is None:
            self.skipTest("no mount namespace here")
        s, env = closed_port_env()
        try:
            proc = subprocess.run(argv, cwd=cwd, env=dict(env, CORVANE_REPLAY=self.archive),
                                  capture_output=True, timeout=120)
            quiet = nobody_connected(s)
        finally:
            s.close()
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertTrue(quiet)
        self.assertEqual(proc.stdout, self.rec_out)
        for name in ("sweep.jsonl", "trades.jsonl"):
            self.assertEqual(read(os.path.join(cwd, name)), read(os.path.join(self.rec, name)), name)

        empty = os.path.join(self.work, "empty")
        os.makedirs(empty)
        with FakeExchange({"market": MARKET}) as ex:
            proc = subprocess.run(read_only(empty, [corvane_bin()] + ARGS), cwd=cwd,
                                  env=corvane_env(ex, {"CORVANE_ARCHIVE": empty}),
                                  capture_output=True, timeout=120)
            self.assertEqual(ex.requests(), [])
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertEqual(proc.stderr.decode(), "archive %s: cannot take the lock %s/.lock: "
                         "read-only file system\n" % (empty, empty))
        self.assertEqual(os.listdir(empty), [])


STRACE_CALL = re.compile(r'^\d+\s+(mkdir|mkdirat|fsync|rename|renameat|renameat2)\((.*)\)\s+= 0$')


def traced_events(trace):
    """The directories made, the directories synced and the names renamed
    into place, in order, from an strace -f -y log: (call, path)."""
    events = []
    for line in trace.splitlines():
        m = STRACE_CALL.match(line)
        if m is None:
            continue
        call, args = m.groups()
        if call == "fsync":
            events.append(("fsync", re.search(r"<([^>]*)>", args).group(1)))
        elif call.startswith("mkdir"):
            events.append(("mkdir", re.findall(r'"([^"]*)"', args)[0]))
        else:
            events.append(("rename", re.findall(r'"([^"]*)"', args)[-1]))
    return events


class DurabilityTest(unittest.TestCase):
    """After a power loss an archive is absent or resumable: each directory
    made is synced in its parent, and run.json's name and series/ are synced
    before any other file of the archive is renamed into place. Shown by the
    system calls of a run (strace)."""

    def test_names_are_synced_before_they_are_needed(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (scripts/setup.sh --test)")
        tmp = tempfile.mkdtemp(prefix="corvane-archive-sync-")
        self.addCleanup(shutil.rmtree, tmp, True)
        top = os.path.join(tmp, "new")
        archive = os.path.join(top, "archive")
        log = os.path.join(tmp, "trace")
        with FakeExchange({"market": MARKET}) as ex:
            proc = subprocess.run(
                ["strace", "-f", "-y", "-o", log,
                 "-e", "trace=mkdir,mkdirat,fsync,rename,renameat,renameat2",
                 corvane_bin(), "-max-symbols", "1"] + ARGS,
                # The leak checker of a sanitizer build cannot run under
                # ptrace; the other checks still do.
                cwd=tmp, env=corvane_env(ex, {"CORVANE_ARCHIVE": archive,
                                              "ASAN_OPTIONS": "detect_leaks=0"}),
                capture_output=True, timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        events = traced_events(read(log).decode())
        renames = [i for i, (call, _) in enumerate(events) if call == "rename"]
        first_rename = renames[0]
        for made, parent in ((top, tmp), (archive, top)):
            i = events.index(("mkdir", made))
            self.assertIn(("fsync", parent), events[i + 1:first_rename], made)
        run_file = events.index(("rename", os.path.join(archive, "run.json")))
        self.assertEqual(run_file, first_rename)
        self.assertLess(events.index(("mkdir", os.path.join(archive, "series"))), run_file)
        synced = events.index(("fsync", archive), run_file)
        self.assertLess(synced, renames[1], events)
        self.assertEqual(events[renames[1]], ("rename", os.path.join(archive, "instruments.json.gz")))


class ArchiveWriteFailureTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-archive-fail-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_directory_that_is_not_an_archive_is_refused_before_any_request(self):
        foreign = os.path.join(self.tmp, "foreign")
        os.makedirs(foreign)
        with open(os.path.join(foreign, "notes.txt"), "w") as f:
            f.write("mine\n")
        with FakeExchange({"market": MARKET}) as ex:
            rc, out, err = run_corvane(ARGS, ex, cwd=self.tmp, env_extra={"CORVANE_ARCHIVE": foreign})
            self.assertEqual(ex.requests(), [])
        self.assertEqual(rc, 2, err)
        self.assertEqual(out, b"")
        self.assertIn(foreign.encode(), err)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["foreign"])
        self.assertEqual(os.listdir(foreign), ["notes.txt"])

    def test_directory_that_cannot_be_made_changes_no_result(self):
        """The archive's place is under a regular file: the run goes on
        without archiving and names the directory at the end."""
        with open(os.path.join(self.tmp, "file"), "w") as f:
            f.write("x")
        archive = os.path.join(self.tmp, "file", "archive")
        plain = os.path.join(self.tmp, "plain")
        failed = os.path.join(self.tmp, "failed")
        os.makedirs(plain)
        os.makedirs(failed)
        with FakeExchange({"market": MARKET}) as ex:
            rc, out, err = run_corvane(ARGS, ex, cwd=plain)
            self.assertEqual(rc, 0, err)
            rc, failed_out, err = run_corvane(ARGS, ex, cwd=failed,
                                              env_extra={"CORVANE_ARCHIVE": archive})
        self.assertEqual(rc, 1, err)
        self.assertEqual(err.decode(), "archive %s: not a directory\n" % archive)
        self.assertEqual(json.loads(failed_out)["failed"], 0)
        self.assertEqual(without_stamp(failed_out), without_stamp(out))
        for name in ("sweep.jsonl", "trades.jsonl"):
            self.assertEqual(without_stamp(read(os.path.join(failed, name))),
                             without_stamp(read(os.path.join(plain, name))), name)

    def test_full_device_changes_no_result(self):
        """The archive on a 64 KiB tmpfs in a mount namespace of its own; the
        outputs stay on the ordinary disk."""
        archive = os.path.join(self.tmp, "small")
        os.makedirs(archive)
        probe = subprocess.run(["unshare", "-m", "sh", "-c",
                                "mount -t tmpfs -o size=64k tmpfs '%s'" % archive],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace here: %s" % probe.stderr.decode().strip())
        plain = os.path.join(self.tmp, "plain")
        full = os.path.join(self.tmp, "full")
        os.makedirs(plain)
        os.makedirs(full)
        with FakeExchange({"market": MARKET}) as ex:
            rc, out, err = run_corvane(ARGS, ex, cwd=plain)
            self.assertEqual(rc, 0, err)
            env = corvane_env(ex, {"CORVANE_ARCHIVE": archive})
            proc = subprocess.run(
                ["unshare", "-m", "sh", "-c",
                 "mount -t tmpfs -o size=64k tmpfs \"$0\" && exec \"$@\"", archive,
                 corvane_bin()] + ARGS, cwd=full, env=env, capture_output=True, timeout=600)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        lines = proc.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, proc.stderr)
        self.assertTrue(lines[0].startswith("archive %s/" % archive), lines[0])
        self.assertTrue(lines[0].endswith(": no space left on device"), lines[0])

        for name in ("sweep.jsonl", "trades.jsonl"):
            self.assertEqual(without_stamp(read(os.path.join(full, name))),
                             without_stamp(read(os.path.join(plain, name))), name)
        self.assertEqual(without_stamp(proc.stdout), without_stamp(out))


SMALL = {"seed": 31, "symbols": 1, "extra_instruments": False, "candles": 300}
TOO_LARGE = "response body too large"


def tree(root):
    """Every directory, link and file under root by its path, with the
    file's bytes or the link's target."""
    found = {}
    for top, dirs, names in os.walk(root):
        for name in dirs + names:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                found[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[rel] = ("dir",)
            else:
                found[rel] = read(path)
    return found


class SmallArchive(RecordedArchive):
    """RecordedArchive over a market of one symbol."""

    MARKET_SCRIPT = SMALL

    def doctor(self, rel, body):
        """Replaces an archived gzip file with body and records its digest in
        the manifest, as an archive written by another program might hold."""
        data = gzip.compress(body, mtime=0)
        with open(os.path.join(self.archive, rel), "wb") as f:
            f.write(data)
        path = os.path.join(self.archive, "manifest.json")
        with open(path, encoding="utf-8") as f:
            manifest = json.load(f)
        manifest["files"][rel] = hashlib.sha256(data).hexdigest()
        with open(path, "w", encoding="utf-8") as f:
            json.dump(manifest, f)


class OutputsInsideTheArchiveTest(SmallArchive):
    """A results or trades file inside the directory being recorded or
    replayed, once ".", ".." and links are resolved, is refused before any
    request and before any file is touched."""

    # (variable, directory, options, the option and path refused)
    CASES = [
        ("CORVANE_ARCHIVE", "new", ["-out", "new/summary.json"], "-out new/summary.json"),
        ("CORVANE_ARCHIVE", "empty/", ["-out", "r.jsonl", "-trades-out", "./empty/../empty/run.json"],
         "-trades-out ./empty/../empty/run.json"),
        ("CORVANE_ARCHIVE", "empty", ["-out", "to-empty/x.jsonl"], "-out to-empty/x.jsonl"),
        ("CORVANE_REPLAY", "archive", ["-out", "archive/run.json"], "-out archive/run.json"),
        ("CORVANE_REPLAY", "to-archive", ["-out", "r.jsonl", "-trades-out", "archive/series/../manifest.json"],
         "-trades-out archive/series/../manifest.json"),
        ("CORVANE_REPLAY", "archive", ["-out", "alias.jsonl"], "-out alias.jsonl"),
    ]

    def test_refused_before_any_request_or_file(self):
        os.makedirs(os.path.join(self.work, "empty"))
        os.symlink("empty", os.path.join(self.work, "to-empty"))
        os.symlink("archive", os.path.join(self.work, "to-archive"))
        os.symlink("archive/run.json", os.path.join(self.work, "alias.jsonl"))
        before = tree(self.work)
        with FakeExchange({"market": SMALL}) as ex:
            for variable, directory, args, named in self.CASES:
                with self.subTest(variable=variable, args=args):
                    rc, out, err = run_corvane(args, ex, cwd=self.work,
                                               env_extra={variable: directory})
                    doing = "recorded" if variable == "CORVANE_ARCHIVE" else "replayed"
                    self.assertEqual(err.decode(), "archive %s: %s is inside the archive being %s; "
                                     "write the output elsewhere\n" % (directory, named, doing))
                    self.assertEqual((rc, out), (2, b""))
                    self.assertEqual(tree(self.work), before)
            self.assertEqual(ex.requests(), [])


class ReplayBodyCapsTest(SmallArchive):
    """An archived answer is judged by the caps of a live answer's body: a
    candle answer over 4 MiB or an instrument answer over 8 MiB is "response
    body too large", as the live request would have been."""

    def body_of(self, size, interval=None):
        """The archived answer of the symbol's series at interval (the
        instrument answer without one), padded with blanks to size bytes."""
        rel = ("series/%s.%s.json.gz" % (self.symbol, interval) if interval
               else "instruments.json.gz")
        body = gzip.decompress(read(os.path.join(self.archive, rel)))
        return rel, body + b" " * (size - len(body))

    def setUp(self):
        super().setUp()
        self.symbol = fake_exchange.Market(SMALL).instruments[0]["instId"]
        self.out = os.path.join(self.work, "out")
        os.makedirs(self.out)

    def test_series_bodies_at_and_over_the_cap(self):
        recorded = read(os.path.join(self.rec, "sweep.jsonl")).splitlines()
        for size, interval, failed in ((4 << 20, "1h", False), ((4 << 20) + 1, "1h", True)):
            with self.subTest(size=size):
                self.doctor(*self.body_of(size, interval))
                rc, out, err, _, quiet = replay(self.archive, self.out)
                self.assertEqual((rc, err, quiet), (0, b"", True))
                lines = read(os.path.join(self.out, "sweep.jsonl")).splitlines()
                if not failed:
                    self.assertEqual(lines, recorded)
                    self.assertEqual(out, self.rec_out)
                    continue
                self.assertEqual(json.loads(out)["failed"], 1)
                errors = [json.loads(l) for l in lines if b'"error"' in l]
                self.assertEqual([(r["inst_id"], r["interval"], r["error"]) for r in errors],
                                 [(self.symbol, interval, TOO_LARGE)])
                self.assertEqual([l for l in lines if b'"error"' not in l],
                                 [l for l in recorded if json.loads(l)["interval"] != interval])

    def test_instrument_answer_over_the_cap_stops_the_replay(self):
        self.doctor(*self.body_of((8 << 20) + 1))
        rc, out, err, _, quiet = replay(self.archive, self.out)
        self.assertEqual((rc, out, quiet), (2, b"", True))
        self.assertEqual(err.decode(), "archive %s/instruments.json.gz: %s\n" % (self.archive, TOO_LARGE))
        self.assertEqual(os.listdir(self.out), [])


class OutputsCutShortTest(unittest.TestCase):
    """Results or trades that could not be written are marked incomplete in
    the manifest, without digests, and the run ends with status 1. A file
    size limit cuts the trades file (about 110 KB) and leaves the results
    file (about 46 KB) and the archive's small files whole."""

    LIMIT = 'trap "" XFSZ; ulimit -f 64; exec "$0" "$@"'
    # (options, standard error, results complete, trades complete)
    CASES = [
        (["-out", "results.jsonl", "-trades-out", "trades.jsonl"],
         "write trades.jsonl: file too large\n", True, False),
        (["-out", "x.jsonl", "-trades-out", "x.jsonl"], "write x.jsonl: file too large\n", False, False),
    ]

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-archive-cut-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_manifest_marks_outputs_cut_short(self):
        with FakeExchange({"market": SMALL}) as ex:
            for args, stderr, results_whole, trades_whole in self.CASES:
                with self.subTest(args=args):
                    cwd = tempfile.mkdtemp(dir=self.tmp)
                    proc = subprocess.run(["bash", "-c", self.LIMIT, corvane_bin()] + args, cwd=cwd,
                                          env=corvane_env(ex, {"CORVANE_ARCHIVE": "archive"}),
                                          capture_output=True, timeout=600)
                    self.assertEqual((proc.returncode, proc.stderr.decode()), (1, stderr))
                    with open(os.path.join(cwd, "archive", "manifest.json"), encoding="utf-8") as f:
                        manifest = json.load(f)
                    for which, path, whole in (("results", args[1], results_whole),
                                               ("trades", args[3], trades_whole)):
                        if whole:
                            self.assertEqual(manifest[which], {
                                "path": path, "bytes": len(read(os.path.join(cwd, path))),
                                "sha256": sha256(os.path.join(cwd, path))})
                        else:
                            self.assertEqual(manifest[which], {
                                "path": path, "incomplete": True, "bytes": None, "sha256": None})

                    # A replay writes the files whole; the check of the
                    # README passes what was whole and fails what was not.
                    rc, _, err, _, _ = replay("archive", cwd, args)
                    self.assertEqual(rc, 0, err)
                    check = subprocess.run(
                        ["sh", "-c", "jq -r '.results, (.trades // empty) | \"\\(.sha256)  \\(.path)\"' "
                         "archive/manifest.json | sha256sum -c --strict"], cwd=cwd, capture_output=True)
                    self.assertEqual(check.returncode, 1)
                    self.assertEqual(b"results.jsonl: OK" in check.stdout, results_whole, check.stdout)


class ModeChoiceTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="corvane-archive-mode-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_recording_changes_no_byte_of_the_run(self):
        archive = os.path.join(self.tmp, "archive")
        with FakeExchange({"market": MARKET}) as ex:
            plain = sweep_bytes(ex, self.tmp, "plain")
            recorded = sweep_bytes(ex, self.tmp, "recorded", env_extra={"CORVANE_ARCHIVE": archive})
        self.assertEqual(recorded, plain)
        with open(os.path.join(archive, "manifest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        self.assertEqual(manifest["results"]["sha256"],
                         sha256(os.path.join(self.tmp, "results-recorded.jsonl")))

    def test_both_variables_set_is_refused_before_anything(self):
        for name in ("rec", "rep"):
            os.makedirs(os.path.join(self.tmp, name))
        with FakeExchange({"market": MARKET}) as ex:
            rc, out, err = run_corvane(ARGS, ex, cwd=self.tmp, env_extra={
                "CORVANE_ARCHIVE": os.path.join(self.tmp, "rec"),
                "CORVANE_REPLAY": os.path.join(self.tmp, "rep")})
            self.assertEqual(ex.requests(), [])
        self.assertEqual(rc, 2)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"CORVANE_ARCHIVE and CORVANE_REPLAY are both set: a run either "
                              b"records an archive or replays one\n")
        self.assertEqual(sorted(os.listdir(self.tmp)), ["rec", "rep"])
        self.assertEqual(os.listdir(os.path.join(self.tmp, "rec")), [])

    def test_concurrent_download_records_the_same_archive(self):
        """Series are archived as they are committed, in grid order, so the
        archive does not depend on the order in which answers arrived."""
        require_rate_mode()
        archives = {}
        for tag, extra in (("serial", {}), ("rate", RATE)):
            cwd = os.path.join(self.tmp, tag)
            os.makedirs(cwd)
            archives[tag] = os.path.join(cwd, "archive")
            _, _, routes = fault_script()
            with FakeExchange({"market": MARKET, "routes": routes}) as ex:
                rc, _, err = run_corvane(ARGS, ex, cwd=cwd,
                                         env_extra=dict(extra, CORVANE_ARCHIVE=archives[tag]))
            self.assertEqual(rc, 0, err)
        self.assertEqual(archive_files(archives["rate"]), archive_files(archives["serial"]))
        rc, _, err, _, quiet = replay(archives["rate"], os.path.join(self.tmp, "rate"))
        self.assertEqual((rc, err, quiet), (0, b"", True))
        check = subprocess.run(["sh", "-c", "jq -r '.results, .trades | \"\\(.sha256)  \\(.path)\"' "
                                "archive/manifest.json | sha256sum -c --quiet"],
                               cwd=os.path.join(self.tmp, "rate"), capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)


if __name__ == "__main__":
    unittest.main()
