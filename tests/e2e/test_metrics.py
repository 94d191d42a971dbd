"""The metrics file (CORVANE_METRICS) for node_exporter's textfile
collector: written as a whole when the run starts (in progress) and when it
completes, fails or is stopped, accepted by promtool, served by a real
node_exporter, carrying the last good run over a failed one and never going
back in time when another run wrote the file meanwhile; a file that cannot
be written fails a run that succeeded; one inside the archive is refused."""

import os
import datetime
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from e2e.harness import (RUN_STAMP, FakeExchange, corvane_bin, corvane_env, free_port,
                         run_corvane, stop_process, sweep_bytes, testdata_dir)

sys.path.insert(0, testdata_dir())
import fake_exchange  # noqa: E402

PROMTOOL = "/usr/bin/promtool"
NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"
ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
ALERT_RULES = os.path.join(ROOT, "deploy", "prometheus", "corvane-alerts.yml")
ALERT_TESTS = os.path.join(ROOT, "tests", "fixtures", "prometheus", "corvane-alerts.test.yml")
CANDLES = "/api/v5/market/candles"
MARKET = {"seed": 5, "symbols": 2, "extra_instruments": False}
SAMPLE = re.compile(r'^(corvane_[a-z_]+)\{shard="(\d+)",shards="(\d+)"\} (\S+)$')
# The fake market's newest bar opens one bar before its end: a 1m bar.
NEWEST_CANDLE = datetime.datetime(2026, 12, 1, tzinfo=datetime.timezone.utc).timestamp() - 60


def symbols():
    return sorted(i["instId"] for i in fake_exchange.Market(MARKET).instruments)


def read_metrics(path):
    """{name: value} of a metrics file, each sample labelled shard and shards."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    values = {}
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, line
        values[m.group(1)] = float(m.group(4))
        values["labels"] = (m.group(2), m.group(3))
    return values


class MetricsTest(unittest.TestCase):
    def setUp(self):
        if not os.access(PROMTOOL, os.X_OK):
            self.skipTest("promtool is not installed (scripts/setup.sh --test)")
        self.tmp = tempfile.mkdtemp(prefix="corvane-metrics-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.prom_dir = os.path.join(self.tmp, "textfile")
        os.mkdir(self.prom_dir)
        self.prom = os.path.join(self.prom_dir, "corvane.prom")

    def check_with_promtool(self):
        with open(self.prom, "rb") as f:
            proc = subprocess.run([PROMTOOL, "check", "metrics"], stdin=f,
                                  capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(proc.stdout + proc.stderr, b"")
        # Nothing half written beside it.
        self.assertEqual(os.listdir(self.prom_dir), ["corvane.prom"])

    def run_sweep(self, ex, env=None, args=("-out", "r.jsonl")):
        before = time.time()
        rc, out, err = run_corvane(list(args), ex, cwd=self.tmp,
                                   env_extra=dict(env or {}, CORVANE_METRICS=self.prom))
        return rc, out, err, before, time.time()

    def test_complete_then_failed_runs_and_node_exporter(self):
        first, second = symbols()
        with FakeExchange({"market": MARKET}) as ex:
            plain = sweep_bytes(ex, self.tmp, "plain")
            rc, out, err, before, after = self.run_sweep(
                ex, args=("-out", "r.jsonl", "-trades-out", "t.jsonl"))
            sent = len(ex.requests(CANDLES)) // 2
        self.assertEqual((rc, err), (0, b""))
        with open(os.path.join(self.tmp, "r.jsonl"), "rb") as f:
            results = f.read()
        with open(os.path.join(self.tmp, "t.jsonl"), "rb") as f:
            trades = f.read()
        self.assertEqual(plain, (RUN_STAMP.sub(b"", results), RUN_STAMP.sub(b"", trades),
                                 RUN_STAMP.sub(b"", out).replace(b"r.jsonl", b"")))
        self.check_with_promtool()
        good = read_metrics(self.prom)
        self.assertEqual(good["labels"], ("0", "1"))
        self.assertEqual(good["corvane_run_exit_status"], 0)
        self.assertEqual(good["corvane_run_symbols"], 2)
        self.assertEqual(good["corvane_run_series_ok"], 14)
        self.assertEqual(good["corvane_run_series_failed"], 0)
        self.assertEqual(good["corvane_run_requests"], sent)
        self.assertEqual(good["corvane_run_rate_limited_answers"], 0)
        self.assertEqual(good["corvane_run_trades"], trades.count(b"\n"))
        start, end = good["corvane_run_start_timestamp_seconds"], \
            good["corvane_run_end_timestamp_seconds"]
        self.assertTrue(before - 0.01 <= start <= end <= after + 0.01, (before, start, end))
        self.assertAlmostEqual(good["corvane_run_duration_seconds"], end - start, delta=0.05)
        self.assertEqual(good["corvane_last_success_timestamp_seconds"], end)
        self.assertEqual(good["corvane_run_in_progress"], 0)
        self.assertEqual(good["corvane_newest_candle_timestamp_seconds"], NEWEST_CANDLE)

        # A run with more failed series than CORVANE_MAX_FAILED_PCT, the
        # recipes' limit (1 of 14 is over 5 %), is not good: it keeps the last
        # good run's time. Rate-limited answers count.
        limited = {"status": 429, "json": {"code": "50011", "msg": "Too Many Requests",
                                           "data": []}}
        routes = [{"path": CANDLES, "query": {"instId": second, "bar": "1m"},
                   "responses": [limited]}]
        with FakeExchange({"market": MARKET, "routes": routes}) as ex:
            rc, out, err, _, _ = self.run_sweep(ex, env={"CORVANE_MAX_FAILED_PCT": "5"})
        self.assertEqual((rc, err), (0, b""))
        self.check_with_promtool()
        bad = read_metrics(self.prom)
        self.assertEqual(bad["corvane_run_series_failed"], 1)
        self.assertEqual(bad["corvane_run_series_ok"], 13)
        self.assertEqual(bad["corvane_run_rate_limited_answers"], 3)
        self.assertEqual(bad["corvane_run_requests"], 16)
        self.assertEqual(bad["corvane_last_success_timestamp_seconds"], end)

        # A run that cannot start its outputs still reports, and keeps the
        # last good run's time.
        with FakeExchange({"market": MARKET}) as ex:
            rc, _, err, _, _ = self.run_sweep(ex, args=("-out", "no-dir/r.jsonl"))
        self.assertEqual(rc, 2, err)
        self.check_with_promtool()
        failed = read_metrics(self.prom)
        self.assertEqual(failed["corvane_run_exit_status"], 2)
        self.assertEqual(failed["corvane_run_series_ok"], 0)
        self.assertEqual(failed["corvane_run_symbols"], 2)
        self.assertEqual(failed["corvane_last_success_timestamp_seconds"], end)

        self.assertIn(b"corvane_run_exit_status", self.scrape_node_exporter())
        served = self.scrape_node_exporter().decode()
        self.assertIn('corvane_run_exit_status{shard="0",shards="1"} 2\n', served)
        self.assertRegex(served, r'corvane_last_success_timestamp_seconds\{shard="0",shards="1"\} '
                                 r'1\.\d+e\+09\n')

    def test_alert_rules(self):
        """The rules of deploy/prometheus (stale, failed, absent) load, and
        fire on the series of tests/fixtures/prometheus when they should."""
        for args, says in ((["check", "rules", ALERT_RULES], b"SUCCESS: 3 rules found"),
                           (["test", "rules", ALERT_TESTS], b"SUCCESS")):
            proc = subprocess.run([PROMTOOL] + args, capture_output=True, timeout=120)
            self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
            self.assertIn(says, proc.stdout)

    def scrape_node_exporter(self):
        """Starts node_exporter on 127.0.0.1 with the textfile collector
        alone, reading the metrics file's directory, and returns its
        /metrics."""
        if not os.access(NODE_EXPORTER, os.X_OK):
            self.skipTest("prometheus-node-exporter is not installed (scripts/setup.sh --test)")
        for _ in range(5):  # another process may take the port first
            port = free_port()
            proc = subprocess.Popen(
                [NODE_EXPORTER, "--web.listen-address=127.0.0.1:%d" % port,
                 "--collector.disable-defaults", "--collector.textfile",
                 "--collector.textfile.directory=" + self.prom_dir],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and proc.poll() is None:
                    try:
                        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port,
                                                    timeout=5) as resp:
                            return resp.read()
                    except OSError:
                        time.sleep(0.05)
            finally:
                stop_process(proc)
                proc.stderr.close()
        self.fail("node_exporter did not serve its metrics")

    def test_stopped_run(self):
        """Run A is in progress, a good run B on the same file ends meanwhile
        (its sample with a time stamp), then A is stopped: A's file keeps
        B's time, not the one the file held when A started."""
        first, second = symbols()
        hang = {"path": CANDLES, "query": {"instId": second, "bar": "1m"},
                "responses": [{"delay_ms": 15000}]}
        with open(self.prom, "w") as f:
            f.write('corvane_last_success_timestamp_seconds{shard="0",shards="1"} 1797000000.5\n')
        with FakeExchange({"market": MARKET, "routes": [hang]}) as ex:
            proc = subprocess.Popen([corvane_bin(), "-out", "r.jsonl"], cwd=self.tmp,
                                    env=corvane_env(ex, {"CORVANE_METRICS": self.prom}),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not any(
                    r["query"].get("instId") == second for r in ex.requests(CANDLES)):
                time.sleep(0.05)
            going = read_metrics(self.prom)
            self.check_with_promtool()
            with open(self.prom, "w") as f:
                f.write('corvane_last_success_timestamp_seconds{shard="0",shards="1"} '
                        '1797557233.497 1797557233497\n')
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, out, err), (-signal.SIGINT, b"", b""))
        self.assertEqual(going["corvane_run_in_progress"], 1)
        self.assertEqual(going["corvane_last_success_timestamp_seconds"], 1797000000.5)
        self.assertNotIn("corvane_run_exit_status", going)
        self.check_with_promtool()
        stopped = read_metrics(self.prom)
        self.assertEqual(stopped["corvane_run_exit_status"], 130)
        self.assertEqual(stopped["corvane_run_in_progress"], 0)
        self.assertEqual(stopped["corvane_run_series_ok"], 7)
        self.assertEqual(stopped["corvane_last_success_timestamp_seconds"], 1797557233.497)
        self.assertEqual(stopped["corvane_newest_candle_timestamp_seconds"], NEWEST_CANDLE)

    def test_file_that_cannot_be_written(self):
        missing = os.path.join(self.tmp, "no-such-dir", "corvane.prom")
        with FakeExchange({"market": dict(MARKET, symbols=1)}) as ex:
            rc, out, err = run_corvane(["-out", "r.jsonl"], ex, cwd=self.tmp,
                                       env_extra={"CORVANE_METRICS": missing})
            self.assertEqual(rc, 1)
            self.assertEqual(err.decode(), "write %s: no such file or directory\n" % missing)
            self.assertIn(b'"failed": 0', out)
            # A run that failed keeps its own status.
            rc, _, err = run_corvane(["-out", os.path.join(self.tmp, "no", "r.jsonl")], ex,
                                     cwd=self.tmp, env_extra={"CORVANE_METRICS": missing})
            self.assertEqual(rc, 2)
            self.assertTrue(err.decode().endswith(
                "write %s: no such file or directory\n" % missing), err)
            # A limit that is not a percentage is refused before any request.
            sent = len(ex.requests())
            rc, _, err = run_corvane(["-out", "r.jsonl"], ex, cwd=self.tmp,
                                     env_extra={"CORVANE_METRICS": self.prom,
                                                "CORVANE_MAX_FAILED_PCT": "ten"})
            self.assertEqual(rc, 2)
            self.assertIn(b'invalid CORVANE_MAX_FAILED_PCT "ten"', err)
            self.assertEqual(len(ex.requests()), sent)
            # A metrics file that its rename would turn against the run (the
            # results file, a link such as /dev/stdout) is refused before any
            # request, and the file is left as it was.
            with open(os.path.join(self.tmp, "r.jsonl"), "rb") as f:
                results = f.read()
            # So is one inside the archive recorded or replayed (its rename
            # would replace the manifest, say): nothing is created there.
            inside = "archive %s: CORVANE_METRICS %s is inside the archive being %s; write " \
                     "the metrics elsewhere\n"
            for metrics, env, message in (
                    ("r.jsonl", {}, "CORVANE_METRICS r.jsonl: it is the -out file; name a file "
                                    "of its own\n"),
                    ("/dev/stdout", {}, "CORVANE_METRICS /dev/stdout: not a regular file; name a "
                                        "file of its own\n"),
                    ("arch/c.prom", {"CORVANE_ARCHIVE": "arch"},
                     inside % ("arch", "arch/c.prom", "recorded")),
                    ("./arch/manifest.json", {"CORVANE_REPLAY": "arch/"},
                     inside % ("arch/", "./arch/manifest.json", "replayed"))):
                rc, out, err = run_corvane(["-out", "r.jsonl"], ex, cwd=self.tmp,
                                           env_extra=dict(env, CORVANE_METRICS=metrics))
                self.assertEqual((rc, out), (2, b""))
                self.assertEqual(err.decode(), message)
                self.assertEqual(len(ex.requests()), sent)
                self.assertTrue(os.path.islink("/dev/stdout"))
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "arch")))
            with open(os.path.join(self.tmp, "r.jsonl"), "rb") as f:
                self.assertEqual(f.read(), results)


if __name__ == "__main__":
    unittest.main()
