"""Progress lines for a log (CORVANE_PROGRESS=lines): the start, the
progress every 5 %, each failed series once, the end or the stop, each with
its UTC time; the same bytes in every file as a plain run; every message an
event line (the resumption, the reason a run could not start); the stop's
hint naming the archive by its absolute path; an invalid value refused
before any request."""

import datetime
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from e2e.harness import (RUN_STAMP, FakeExchange, corvane_bin, corvane_env, run_corvane,
                         sweep_bytes, testdata_dir)
from e2e.run_log_lines import events, of_kind

sys.path.insert(0, testdata_dir())
import fake_exchange  # noqa: E402

CANDLES = "/api/v5/market/candles"
MARKET = {"seed": 11, "symbols": 2, "extra_instruments": False}
LINES = {"CORVANE_PROGRESS": "lines"}
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


def utc_now():
    """Now as the lines write it."""
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (now.microsecond // 1000)


def symbols():
    return sorted(i["instId"] for i in fake_exchange.Market(MARKET).instruments)


def failing_route(symbol, bar):
    """Every attempt of one series answers a server error."""
    return {"path": CANDLES, "query": {"instId": symbol, "bar": bar},
            "responses": [{"status": 500, "body": "busy \"now\""}]}


class ProgressLinesTest(unittest.TestCase):
    def test_lines_leave_every_file_as_a_plain_run(self):
        first, second = symbols()
        script = {"market": MARKET, "routes": [failing_route(second, "1H")]}
        for env in ({}, {"CORVANE_RATE": "50"}):
            with self.subTest(env=env), tempfile.TemporaryDirectory() as tmp, \
                    FakeExchange(script) as ex:
                plain = sweep_bytes(ex, tmp, "plain", env_extra=env)
                sent_before = len(ex.requests(CANDLES))
                before = utc_now()
                rc, out, err = run_corvane(["-out", "r.jsonl", "-trades-out", "t.jsonl"], ex,
                                           cwd=tmp, env_extra=dict(env, **LINES))
                after = utc_now()
                self.assertEqual(rc, 0, err)
                with open(os.path.join(tmp, "r.jsonl"), "rb") as f:
                    results = f.read()
                with open(os.path.join(tmp, "t.jsonl"), "rb") as f:
                    trades = f.read()
                self.assertEqual(plain, (RUN_STAMP.sub(b"", results), RUN_STAMP.sub(b"", trades),
                                         RUN_STAMP.sub(b"", out).replace(b"r.jsonl", b"")))

                text = err.decode()
                self.assertTrue(text.endswith("\n"))
                lines = text.splitlines()
                # Nothing but event lines, each a line of its own.
                self.assertTrue(all(l.startswith("event=") for l in lines), lines)
                evs = events(err)
                # Every line's time, second after its event, in order and
                # within the run.
                self.assertTrue(all(l.split(" ")[1].startswith("time=") for l in lines), lines)
                times = [e["time"] for e in evs]
                self.assertTrue(all(TIME.match(t) for t in times), times)
                self.assertEqual(times, sorted(times))
                self.assertTrue(before <= times[0] and times[-1] <= after, (before, times, after))
                start = evs[0]
                self.assertEqual(start["event"], "start")
                self.assertEqual((start["shard"], start["shards"], start["symbols"],
                                  start["series"]), ("0", "1", "2", "14"))
                self.assertEqual(start["mode"], "concurrent" if env else "serial")
                if env:
                    self.assertEqual(start["rate"], "50")
                self.assertEqual(start["out"], "r.jsonl")
                self.assertRegex(start["run_at"], r"^\d{4}-\d\d-\d\dT")

                # 14 series: a line for each 5 % step passed (done x 20 / 14
                # goes up), the last one at 14 of 14.
                progress = of_kind(evs, "progress")
                want = [d for d in range(1, 15) if d * 20 // 14 > (d - 1) * 20 // 14]
                self.assertEqual([int(p["series_done"]) for p in progress], want)
                self.assertEqual(progress[-1]["percent"], "100")
                self.assertEqual(progress[-1]["failed"], "1")
                self.assertEqual(progress[-1]["left_s"], "0")

                failed = of_kind(evs, "series_failed")
                self.assertEqual(len(failed), 1)
                self.assertEqual((failed[0]["symbol"], failed[0]["interval"]), (second, "1h"))
                # The reason is the one on the series' error line.
                error_lines = [l for l in results.decode().splitlines() if '"error"' in l]
                self.assertEqual(len(error_lines), 1)
                self.assertEqual(failed[0]["error"], json.loads(error_lines[0])["error"])

                end = evs[-1]
                self.assertEqual(end["event"], "end")
                self.assertEqual((end["exit_status"], end["series_done"], end["series"],
                                  end["failed"]), ("0", "14", "14", "1"))
                self.assertEqual(end["trades"], str(json.loads(out)["trades"]))
                # 13 good series at one request each, 3 attempts for the failed one.
                self.assertEqual(end["requests"], "16")
                self.assertEqual(int(end["requests"]),
                                 len(ex.requests(CANDLES)) - sent_before)
                # The same requests as the plain run.
                self.assertEqual(len(ex.requests(CANDLES)) - sent_before, sent_before)

    def test_invalid_value_refused_before_any_request(self):
        with tempfile.TemporaryDirectory() as tmp, FakeExchange({"market": MARKET}) as ex:
            for value in ("line", "LINES", "1", "lines,json"):
                rc, out, err = run_corvane(["-out", "r.jsonl"], ex, cwd=tmp,
                                           env_extra={"CORVANE_PROGRESS": value})
                self.assertEqual(rc, 2, value)
                self.assertEqual(err.decode(),
                                 'invalid CORVANE_PROGRESS "%s": want lines, or unset\n' % value)
                self.assertEqual(out, b"")
            self.assertEqual(ex.requests(), [])
            self.assertEqual(os.listdir(tmp), [])

    def test_stop_by_signal_says_what_resumes_it(self):
        """Stopped by SIGTERM: the stop line names the archive by its
        absolute path; the same command again resumes, which its first
        event line says."""
        first, second = symbols()
        # The second symbol's first series hangs: the run is stopped there,
        # on the thread that commits the series (the writer's when
        # concurrent). The resumed run's attempts fail at once.
        hang = {"path": CANDLES, "query": {"instId": second, "bar": "1m"},
                "responses": [{"delay_ms": 15000}, {"status": 500, "body": "down"}]}
        for env in ({}, {"CORVANE_RATE": "50"}):
            with self.subTest(env=env), tempfile.TemporaryDirectory() as tmp, \
                    FakeExchange({"market": MARKET, "routes": [hang]}) as ex:
                run_env = dict(env, CORVANE_ARCHIVE="archive", **LINES)
                proc = subprocess.Popen(
                    [corvane_bin(), "-out", "r.jsonl"], cwd=tmp, env=corvane_env(ex, run_env),
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                # The progress line of the 7th series (a 5 % step of 14).
                seen = b""
                while b" series_done=7 " not in seen:
                    line = proc.stderr.readline()
                    self.assertTrue(line, seen)
                    seen += line
                # Stopped once the hanging request is in (the resumed run's
                # then fail at once).
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and not any(
                        r["query"].get("instId") == second for r in ex.requests(CANDLES)):
                    time.sleep(0.02)
                proc.send_signal(signal.SIGTERM)
                out, rest = proc.communicate(timeout=60)
                err = seen + rest
                self.assertEqual(proc.returncode, -signal.SIGTERM)
                self.assertEqual(out, b"")
                evs = events(err)
                stop = evs[-1]
                self.assertEqual(stop["event"], "stopped", err)
                self.assertEqual((stop["signal"], stop["exit_status"], stop["series_done"],
                                  stop["series"]), ("SIGTERM", "143", "7", "14"))
                self.assertEqual(stop["resume"], "run the same command again with "
                                 "CORVANE_ARCHIVE=" + os.path.join(os.path.realpath(tmp),
                                                                   "archive"))
                self.assertEqual(of_kind(evs, "end"), [])

                rc, out, err = run_corvane(["-out", "r.jsonl"], ex, cwd=tmp, env_extra=run_env)
                self.assertEqual(rc, 0, err)
                self.assertTrue(all(l.startswith("event=") for l in err.decode().splitlines()),
                                err)
                evs = events(err)
                self.assertEqual([e["event"] for e in evs[:2]], ["resuming", "start"], err)
                resuming, start = evs[:2]
                self.assertEqual((resuming["run_at"], resuming["archive"], resuming["series"]),
                                 (start["run_at"], "archive", "14"))
                self.assertGreaterEqual(int(resuming["archived"]), 7)
                self.assertEqual(start["resumed"], resuming["archived"])

    def test_every_message_is_an_event_line(self):
        """A run that cannot start: its reason alone on standard error in a
        plain run, the error of the end line with lines."""
        broken = {"path": "/api/v5/public/instruments",
                  "responses": [{"json": {"code": "50001", "msg": "no", "data": []}}]}
        cases = [
            ("instruments refused", {"market": MARKET, "routes": [broken]}, {},
             b"^fetch instruments failed: okx code=50001 msg=no\n$"),
            ("metrics inside the archive", {"market": MARKET},
             {"CORVANE_ARCHIVE": "a", "CORVANE_METRICS": "a/c.prom"},
             b"^archive a: CORVANE_METRICS a/c.prom is inside the archive being recorded"),
            ("output that cannot be opened", {"market": MARKET}, {}, b"^open no/r.jsonl: "),
        ]
        for name, script, env, message in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp, \
                    FakeExchange(script) as ex:
                out_path = "no/r.jsonl" if "opened" in name else "r.jsonl"
                rc, out, plain = run_corvane(["-out", out_path], ex, cwd=tmp, env_extra=env)
                self.assertEqual((rc, out), (2, b""), plain)
                self.assertRegex(plain, message)
                self.assertEqual(plain.count(b"\n"), 1, plain)
                rc, out, err = run_corvane(["-out", out_path], ex, cwd=tmp,
                                           env_extra=dict(env, **LINES))
                self.assertEqual((rc, out), (2, b""), err)
                self.assertEqual(err.count(b"\n"), 1, err)
                end, = events(err)
                self.assertEqual((end["event"], end["exit_status"]), ("end", "2"))
                self.assertEqual(end["error"].encode() + b"\n", plain)


if __name__ == "__main__":
    unittest.main()
