"""CORVANE_RATE: candle requests made concurrently at a rate the exchange
allows. The files and the summary are those of the serial run over the same
answers; the program's own trace of its request starts holds no second with
more starts than the rate (the exchange, whose arrival times a loaded
machine jitters, none with more than the rate and a small slack), the
exchange sees requests overlap, and one connection when it speaks HTTP/2. A value that is
not a rate ends the run before any request or file.

The tests of the concurrent mode skip themselves while the binary does not
know CORVANE_RATE (it then ignores the variable)."""

import fcntl
import os
import subprocess
import tempfile
import time
import unittest

from e2e.harness import (RUN_STAMP, FakeExchange, NghttpxFront, corvane_bin, corvane_env,
                         run_corvane, sweep_bytes)
from e2e.test_faults import MARKET as FAULT_MARKET
from e2e.test_faults import fault_matrix, fake_exchange, good_answer, symbols

CANDLES = "/api/v5/market/candles"
# prewarm: answers built ahead, so that the exchange's arrival times are not
# held up by its own work.
CLEAN_MARKET = {"seed": 21, "symbols": 12, "extra_instruments": False, "latency_ms": 50,
                "prewarm": True}
RATE = {"CORVANE_RATE": "20"}


def message_for(value):
    return ("invalid CORVANE_RATE %s: want requests per second, more than 0 and at most 1000\n"
            % value).encode()


_knows_rate = None


def require_rate_mode():
    """Skips the calling test unless the binary refuses CORVANE_RATE=abc
    with the rate's own message (a binary without the mode ignores it)."""
    global _knows_rate
    if _knows_rate is None:
        with tempfile.TemporaryDirectory() as tmp:
            # Nothing listens on port 1: a binary without the mode fails
            # on the instrument list instead.
            _, _, err = run_corvane([], None, cwd=tmp, env_extra={
                "CORVANE_RATE": "abc", "CORVANE_API_BASE": "https://127.0.0.1:1"})
        _knows_rate = err == message_for('"abc"')
    if not _knows_rate:
        raise unittest.SkipTest("this corvane has no CORVANE_RATE mode yet")


def candle_starts(log):
    return sorted(e["t"] for e in log if e["event"] == "request" and e["path"] == CANDLES)


def most_starts_in_one_second(times, second=1.0):
    """The largest number of the sorted times within any closed interval of
    one second (in the times' unit)."""
    most, first = 0, 0
    for last, t in enumerate(times):
        while t - times[first] > second:
            first += 1
        most = max(most, last - first + 1)
    return most


# The exchange's arrival times carry the jitter of a loaded machine (a
# request held up in the kernel or behind the fake's own threads arrives with
# the next ones): it may see a start or two more in one second than were
# sent. The pacer's own start times (CORVANE_TRACE_REQUESTS) are held to the
# rate exactly.
ARRIVAL_SLACK = 2
TRACE = "starts.trace"


def traced_starts(tmp):
    """The start times the run traced, in microseconds, sorted."""
    with open(os.path.join(tmp, TRACE), encoding="ascii") as f:
        return sorted(int(line) for line in f)


def with_trace(tmp, env):
    return dict(env, CORVANE_TRACE_REQUESTS=os.path.join(tmp, TRACE))


def request_spans(log):
    """(arrival, end) of every candle request: on a connection the answer
    follows its request, and it ends when it is sent in full or broken off
    (a stalled answer that the client gives up on is in flight until then)."""
    spans, open_request = [], {}
    for e in log:
        if e["event"] == "request":
            open_request[e["conn"]] = e if e["path"] == CANDLES else None
        elif e["event"] in ("response", "abort", "close") and \
                open_request.get(e["conn"]) is not None:
            spans.append((open_request.pop(e["conn"])["t"], e["t"]))
    return sorted(spans)


def overlapping(spans):
    return any(b[0] < a[1] for a, b in zip(spans, spans[1:]))


class InvalidRateTest(unittest.TestCase):
    def test_refused_before_any_request_or_file(self):
        require_rate_mode()
        values = ["", " ", "abc", "0", "-1", "1001", "nan", "inf", "1e999"]
        market = {"market": {"seed": 3, "symbols": 1, "extra_instruments": False}}
        with FakeExchange(market) as ex:
            for value in values:
                with tempfile.TemporaryDirectory() as tmp:
                    kept = os.path.join(tmp, "kept.jsonl")
                    with open(kept, "wb") as f:
                        f.write(b"old\n")
                    before = len(ex.requests())
                    rc, out, err = run_corvane(["-out", "kept.jsonl", "-trades-out", "t.jsonl"],
                                               ex, cwd=tmp, env_extra={"CORVANE_RATE": value})
                    if value == "":  # empty: the serial mode
                        self.assertEqual((rc, err), (0, b""))
                        continue
                    self.assertEqual((rc, out, err), (2, b"", message_for('"%s"' % value)), value)
                    self.assertEqual(sorted(os.listdir(tmp)), ["kept.jsonl"], value)
                    with open(kept, "rb") as f:
                        self.assertEqual(f.read(), b"old\n", value)
                    self.assertEqual(len(ex.requests()), before, value)


class SameBytesTest(unittest.TestCase):
    """Serial and concurrent runs over the same answers write the same
    bytes; the concurrent one stays within the rate and overlaps requests."""

    def check_concurrent_run(self, log, tmp):
        starts = candle_starts(log)
        traced = traced_starts(tmp)
        self.assertEqual(len(traced), len(starts))
        self.assertLessEqual(most_starts_in_one_second(traced, 1000000), 20)
        self.assertLessEqual(most_starts_in_one_second(starts), 20 + ARRIVAL_SLACK)
        self.assertTrue(overlapping(request_spans(log)))

    def test_clean_market(self):
        require_rate_mode()
        with tempfile.TemporaryDirectory() as tmp:
            with FakeExchange({"market": CLEAN_MARKET}) as ex:
                serial = sweep_bytes(ex, tmp, "serial")
            with FakeExchange({"market": CLEAN_MARKET}) as ex:
                concurrent = sweep_bytes(ex, tmp, "rate", env_extra=with_trace(tmp, RATE))
                log = ex.log()
            self.check_concurrent_run(log, tmp)
        self.assertGreater(len(serial[1]), 0, "the market should trade")
        self.assertEqual(concurrent, serial)
        # Over HTTP/1.1 a connection per request in flight, each reused.
        connections = [e for e in log if e["event"] == "connect"]
        self.assertLessEqual(len(connections), 32)
        self.assertLessEqual(len(connections), len(candle_starts(log)) // 2)

    def test_fault_matrix(self):
        require_rate_mode()
        a, b, _ = symbols()
        _, _, routes = fault_matrix(a, b)
        # Answers built ahead keep the exchange's own work (and so the jitter
        # of its arrival times) small.
        script = {"market": dict(FAULT_MARKET, prewarm=True), "routes": routes}
        with tempfile.TemporaryDirectory() as tmp:
            with FakeExchange(script) as ex:
                serial = sweep_bytes(ex, tmp, "serial")
            with FakeExchange(script) as ex:
                concurrent = sweep_bytes(ex, tmp, "rate", env_extra=with_trace(tmp, RATE))
                log = ex.log()
            self.check_concurrent_run(log, tmp)
        self.assertIn(b'"error"', serial[0])
        self.assertEqual(concurrent, serial)


class RateLimitedExchangeTest(unittest.TestCase):
    """An exchange that refuses more than 8 requests a second: the run
    settles just under that at its first refused request instead of
    meeting the limit again and again, and loses no series."""

    def test_no_series_lost_and_few_requests_refused(self):
        require_rate_mode()
        market = dict(CLEAN_MARKET, latency_ms=0)
        limited = {"market": market,
                   "rate_limit": {"max": 8, "window_ms": 1000, "path": CANDLES}}
        with tempfile.TemporaryDirectory() as tmp:
            with FakeExchange({"market": market}) as ex:
                serial = sweep_bytes(ex, tmp, "serial")
            with FakeExchange(limited) as ex:
                concurrent = sweep_bytes(ex, tmp, "rate", env_extra=RATE)
                requests = ex.requests(CANDLES)
        self.assertNotIn(b'"error"', serial[0])
        self.assertEqual(concurrent, serial)

        refused = [r for r in requests if r["limited"]]
        self.assertGreater(len(refused), 0, "the run should have hit the limit")
        self.assertEqual(len(requests) - len(refused), 12 * 7)
        # The first refusal, and at most a probe upward after 10 s (the run
        # takes about 11 s), each answered before the next start.
        self.assertLessEqual(len(refused), 4, [r["t"] for r in refused])


class TransportOwnRequestsTest(unittest.TestCase):
    """Requests that the pacer does not start itself keep the window: the
    transport's resend of a GET whose pooled connection was reset, and the
    hops of a redirect chain, whose waits for the pacer are not charged to
    the attempt's 20 s."""

    def test_resends_on_a_fresh_connection_wait_for_the_pacer(self):
        require_rate_mode()
        a, b, c = symbols()
        routes = [{"path": CANDLES, "query": {"instId": sym, "bar": bar},
                   "responses": [{"reset": True}, good_answer(sym, bar)]}
                  for sym in (b, c) for bar in ("1m", "5m", "30m", "1H")]
        script = {"market": dict(FAULT_MARKET, prewarm=True), "routes": routes}
        runs = []
        with tempfile.TemporaryDirectory() as tmp:
            for tag, env in (("serial", None), ("rate", with_trace(tmp, {"CORVANE_RATE": "5"}))):
                with FakeExchange(script) as ex:
                    runs.append((sweep_bytes(ex, tmp, tag, env_extra=env),
                                 candle_starts(ex.log())))
            traced = traced_starts(tmp)
        (serial, serial_starts), (concurrent, starts) = runs
        self.assertNotIn(b'"error"', serial[0])
        self.assertEqual(concurrent, serial)
        self.assertEqual(len(starts), len(serial_starts))  # one resend or retry per reset
        self.assertEqual(len(starts), 3 * 7 + 8)
        # The resends are the pacer's starts too.
        self.assertEqual(len(traced), len(starts))
        self.assertLessEqual(most_starts_in_one_second(traced, 1000000), 5)
        self.assertLessEqual(most_starts_in_one_second(starts), 5 + ARRIVAL_SLACK)

    def test_redirect_hops_wait_for_the_pacer_uncharged(self):
        """Three hops at one start a second wait about 3 s for the pacer;
        the answer then takes 17.5 s: 20.5 s in all, of which the exchange
        used 17.5 s, so the series arrives as it does serially."""
        require_rate_mode()
        market = dict(FAULT_MARKET, symbols=1)
        a = fake_exchange.Market(market).instruments[0]["instId"]
        hop = "{base}" + CANDLES + "?instId=%s&bar=1m&limit=300&hop=%%d" % a
        last = dict(good_answer(a, "1m"), delay_ms=17500)
        routes = [{"path": CANDLES, "query": {"instId": a, "bar": "1m", "hop": "3"},
                   "responses": [last]}]
        routes += [{"path": CANDLES, "query": {"instId": a, "bar": "1m", "hop": str(n)},
                    "responses": [{"redirect": hop % (n + 1)}]} for n in (1, 2)]
        routes.append({"path": CANDLES, "query": {"instId": a, "bar": "1m"},
                       "responses": [{"redirect": hop % 1}]})
        with tempfile.TemporaryDirectory() as tmp, \
                FakeExchange({"market": market, "routes": routes}) as ex:
            results, _, summary = sweep_bytes(ex, tmp, "rate", env_extra={"CORVANE_RATE": "1"})
            chain = [e for e in ex.requests(CANDLES) if e["query"]["bar"] == "1m"]
        self.assertNotIn(b'"error"', results)
        self.assertEqual(results.count(b"\n"), 7 * 24)
        self.assertEqual([e["query"].get("hop") for e in chain], [None, "1", "2", "3"])
        self.assertGreater(chain[-1]["t"] + 17.5 - chain[0]["t"], 20)


class SlowReaderTest(unittest.TestCase):
    def test_results_on_a_pipe_read_late(self):
        """Results on a 4 KiB pipe that nobody reads for 22 s. The first
        series is refused once (code 50000), so that later ones are in
        flight when it is written and the pipe fills: they are served
        meanwhile, none expires, and the run sends and writes what the
        serial run does."""
        require_rate_mode()
        market = dict(CLEAN_MARKET, symbols=1, latency_ms=300)
        symbol = fake_exchange.Market(market).instruments[0]["instId"]
        rows = list(reversed(fake_exchange.Market(market).candle_rows(symbol, "1m")))
        busy = {"json": {"code": "50000", "msg": "busy", "data": []}}
        script = {"market": market, "routes": [
            {"path": CANDLES, "query": {"instId": symbol, "bar": "1m"},
             "responses": [busy, {"json": {"code": "0", "msg": "", "data": rows}}]}]}
        runs = []
        for env_extra, wait in ((None, 0), (RATE, 22)):
            with tempfile.TemporaryDirectory() as tmp, FakeExchange(script) as ex:
                read_end, write_end = os.pipe()
                fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ
                proc = subprocess.Popen([corvane_bin(), "-out", "/dev/stdout"], cwd=tmp,
                                        env=corvane_env(ex, env_extra), stdin=subprocess.DEVNULL,
                                        stdout=write_end, stderr=subprocess.PIPE)
                os.close(write_end)
                time.sleep(wait)
                with os.fdopen(read_end, "rb") as pipe:
                    out = pipe.read()
                err = proc.stderr.read()
                proc.stderr.close()
                runs.append((proc.wait(), err, RUN_STAMP.sub(b"", out),
                             len(ex.requests(CANDLES))))
        self.assertEqual(runs[0][:2], (0, b""))
        self.assertEqual(runs[0][3], 8)
        self.assertNotIn(b'"error"', runs[0][2])
        self.assertEqual(runs[1], runs[0])


class OutputThatGoesAwayTest(unittest.TestCase):
    def test_results_piped_into_head(self):
        """A reader that goes away after one line: the concurrent run ends
        as the serial one does, with the same messages and trades."""
        require_rate_mode()
        script = ('"$0" -out /dev/stdout -trades-out t.jsonl | head -n1; '
                  'exit "${PIPESTATUS[0]}"')
        market = {"market": dict(CLEAN_MARKET, symbols=3, latency_ms=0)}
        runs = []
        for env_extra in ({}, RATE):
            with tempfile.TemporaryDirectory() as tmp, FakeExchange(market) as ex:
                proc = subprocess.run(["bash", "-c", script, corvane_bin()], cwd=tmp,
                                      env=corvane_env(ex, env_extra), stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=600)
                with open(os.path.join(tmp, "t.jsonl"), "rb") as f:
                    trades = RUN_STAMP.sub(b"", f.read())
            runs.append((proc.returncode, RUN_STAMP.sub(b"", proc.stdout), proc.stderr, trades))
        self.assertEqual(runs[0][:3], (1, runs[0][1], b"write /dev/stdout: broken pipe\n" * 2))
        self.assertGreater(len(runs[0][3]), 0)
        self.assertEqual(runs[1], runs[0])


class Http2Test(unittest.TestCase):
    def test_one_connection_carries_every_request(self):
        require_rate_mode()
        with tempfile.TemporaryDirectory() as tmp:
            with FakeExchange({"market": CLEAN_MARKET}) as ex:
                serial = sweep_bytes(ex, tmp, "serial")
            with FakeExchange({"market": CLEAN_MARKET}) as ex, NghttpxFront(ex) as front:
                concurrent = sweep_bytes(front, tmp, "rate", env_extra=RATE)
                connections = front.accepted_connections()
                access = front.access_log()
                log = ex.log()
        self.assertEqual(concurrent, serial)
        self.assertEqual(connections, 1)
        self.assertEqual(len(access), 1 + 12 * 7)
        self.assertEqual({a["alpn"] for a in access}, {"h2"})
        self.assertEqual(len({a["remote_port"] for a in access}), 1)
        # Behind the front the streams reach the exchange at the same time.
        # (The rate is checked on direct runs: the front's own backend
        # connections, opened on demand, shift arrival times.)
        self.assertTrue(overlapping(request_spans(log)))


if __name__ == "__main__":
    unittest.main()
