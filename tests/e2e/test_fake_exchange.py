"""Checks of the fake exchange itself, with Python's own HTTPS client: the
script semantics, the faults it injects, its log and its generated market.
The client tests of corvane lean on all of these."""

import gzip
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

try:
    from . import harness
except ImportError:  # run from inside this directory
    import harness

FakeExchange = harness.FakeExchange

INSTRUMENTS = "/api/v5/public/instruments?instType=SWAP"


def client_context(ex):
    ctx = ssl.create_default_context(cafile=ex.ca_file)
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    return ctx


def connect(ex, timeout=10):
    return http.client.HTTPSConnection("127.0.0.1", ex.port, timeout=timeout,
                                       context=client_context(ex))


def get(ex, target, headers=None, conn=None):
    """One GET; returns (status, headers dict lowercased, raw body bytes)."""
    own = conn is None
    conn = conn or connect(ex)
    try:
        conn.request("GET", target, headers=headers or {})
        resp = conn.getresponse()
        body = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, body
    finally:
        if own:
            conn.close()


def raw_tls_socket(ex, timeout):
    """A TLS socket to the server, for reading an answer byte by byte."""
    sock = socket.create_connection(("127.0.0.1", ex.port), timeout=timeout)
    return client_context(ex).wrap_socket(sock, server_hostname="127.0.0.1")


def send_get(sock, target):
    sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target)
                 .encode())


def read_until_timeout(sock):
    """Reads what arrives until the socket's time-out fires (or EOF)."""
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ssl.SSLWantReadError):
        pass
    return data


def wait_for_event(ex, name, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = [e for e in ex.log() if e["event"] == name]
        if found:
            return found
        time.sleep(0.05)
    return []


class ScriptTest(unittest.TestCase):

    def test_responses_are_consumed_in_order_and_the_last_repeats(self):
        script = {"routes": [{"path": "/a", "responses": [
            {"status": 500, "body": "one"}, {"status": 429, "body": "two"},
            {"json": {"code": "0"}}]}]}
        with FakeExchange(script) as ex:
            got = [get(ex, "/a") for _ in range(4)]
            self.assertEqual([(s, b) for s, _, b in got], [
                (500, b"one"), (429, b"two"), (200, b'{"code":"0"}'),
                (200, b'{"code":"0"}')])
            attempts = [(r["route"], r["attempt"]) for r in ex.requests()]
            self.assertEqual(attempts, [(0, 1), (0, 2), (0, 3), (0, 4)])

    def test_route_matching_by_path_and_listed_query_params(self):
        script = {"routes": [
            {"path": "/c", "query": {"instId": "A", "bar": "1H"},
             "responses": [{"body": "A 1H"}]},
            {"path": "/c", "query": {"instId": "A"},
             "responses": [{"body": "A any"}]},
            {"path": "/c", "responses": [{"body": "any"}]}]}
        with FakeExchange(script) as ex:
            cases = [("/c?instId=A&bar=1H&limit=300", 200, b"A 1H"),
                     ("/c?bar=1H&instId=A", 200, b"A 1H"),
                     ("/c?instId=A&bar=5m", 200, b"A any"),
                     ("/c?instId=B", 200, b"any"),
                     ("/other?instId=A", 404,
                      b'{"code":"404","msg":"no route"}')]
            for target, status, body in cases:
                with self.subTest(target=target):
                    s, _, b = get(ex, target)
                    self.assertEqual((s, b), (status, body))
            routes = [(r["route"], r["attempt"]) for r in ex.requests()]
            self.assertEqual(routes, [(0, 1), (0, 2), (1, 1), (2, 1),
                                      (None, None)])

    def test_headers_status_reason_and_bodies(self):
        script = {"routes": [
            {"path": "/html", "responses": [{
                "body": "<html>busy</html>", "reason": "Whatever",
                "headers": {"Content-Type": "text/html",
                            "X-Many": ["1", "2"]}}]},
            {"path": "/b64", "responses": [{"body_b64": "AP8Q"}]},
            {"path": "/rep", "responses": [{
                "body_repeat": {"text": "ab", "count": 100000}}]},
            {"path": "/empty", "responses": [{"status": 204}]}]}
        with FakeExchange(script) as ex:
            conn = connect(ex)
            conn.request("GET", "/html")
            resp = conn.getresponse()
            self.assertEqual(resp.read(), b"<html>busy</html>")
            self.assertEqual(resp.reason, "Whatever")
            self.assertEqual(resp.getheader("Content-Type"), "text/html")
            self.assertEqual(resp.msg.get_all("X-Many"), ["1", "2"])
            conn.close()
            self.assertEqual(get(ex, "/b64")[2], b"\x00\xff\x10")
            status, headers, body = get(ex, "/rep")
            self.assertEqual(headers["content-length"], "200000")
            self.assertEqual(body, b"ab" * 100000)
            self.assertEqual(get(ex, "/empty")[:3:2], (204, b""))

    def test_invalid_script_fails_before_listening(self):
        with tempfile.TemporaryDirectory() as tmp:
            script = os.path.join(tmp, "s.json")
            with open(script, "w") as f:
                json.dump({"routes": [{"path": "/a", "responses": []}]}, f)
            proc = subprocess.run(
                [sys.executable, harness.fake_exchange_script(), "--script",
                 script, "--log", os.path.join(tmp, "log"), "--certdir",
                 harness.shared_cert_dir()],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(proc.stdout, b"")
        self.assertIn(b"responses", proc.stderr)


class LogTest(unittest.TestCase):

    def test_connection_handshake_and_request_events(self):
        script = {"routes": [{"path": "/api/x",
                              "responses": [{"body": "ok"}]}]}
        with FakeExchange(script) as ex:
            conn = connect(ex)
            get(ex, "/api/x?instId=BTC-USDT-SWAP&bar=1H",
                headers={"User-Agent": "corvane/1.0", "X-Mixed-Case": "v"},
                conn=conn)
            local_port = conn.sock.getsockname()[1]
            get(ex, "/api/x", conn=conn)  # same connection: keep-alive
            conn.close()
            # The server logs "response" once the answer is sent, which may
            # be just after the client has read it.
            deadline = time.monotonic() + 5
            events = ex.log()
            while len(events) < 6 and time.monotonic() < deadline:
                time.sleep(0.02)
                events = ex.log()
        kinds = [e["event"] for e in events]
        self.assertEqual(kinds[:6], ["connect", "tls", "request", "response",
                                     "request", "response"])
        connect_ev, tls_ev, first, answered, second = events[:5]
        self.assertEqual(answered["status"], 200)
        self.assertIs(first["limited"], False)
        self.assertLessEqual(first["t"], answered["t"])
        self.assertEqual(connect_ev["peer_port"], local_port)
        self.assertIs(tls_ev["session_reused"], False)
        self.assertEqual(tls_ev["alpn"], "http/1.1")
        self.assertEqual({e["conn"] for e in events[:6]}, {connect_ev["conn"]})
        self.assertEqual(first["method"], "GET")
        self.assertEqual(first["path"], "/api/x")
        self.assertEqual(first["raw_target"],
                         "/api/x?instId=BTC-USDT-SWAP&bar=1H")
        self.assertEqual(first["query"],
                         {"instId": "BTC-USDT-SWAP", "bar": "1H"})
        self.assertEqual(first["headers"]["user-agent"], "corvane/1.0")
        self.assertEqual(first["headers"]["x-mixed-case"], "v")
        self.assertEqual(second["query"], {})
        self.assertLessEqual(connect_ev["t"], first["t"])
        self.assertLessEqual(first["t"], second["t"])

    def test_resumed_session_is_logged(self):
        with FakeExchange({"routes": []}) as ex:
            ctx = client_context(ex)
            conn = http.client.HTTPSConnection("127.0.0.1", ex.port,
                                               context=ctx, timeout=10)
            get(ex, "/", conn=conn)  # reading an answer also takes the ticket
            session = conn.sock.session
            conn.close()
            sock = socket.create_connection(("127.0.0.1", ex.port), timeout=10)
            with ctx.wrap_socket(sock, server_hostname="127.0.0.1",
                                 session=session) as tls:
                send_get(tls, "/")
                tls.recv(1)
            tls_events = wait_for_event(ex, "tls")
        self.assertEqual([e["session_reused"] for e in tls_events],
                         [False, True])


class RateLimitTest(unittest.TestCase):

    def test_requests_over_the_limit_get_429_and_code_50011(self):
        script = {"rate_limit": {"max": 3, "window_ms": 1000, "path": "/api/limited"},
                  "routes": [{"path": "/api/limited", "responses": [{"body": "ok"}]},
                             {"path": "/api/free", "responses": [{"body": "free"}]}]}
        with FakeExchange(script) as ex:
            conn = connect(ex)
            answers = [get(ex, "/api/limited", conn=conn) for _ in range(5)]
            free = get(ex, "/api/free", conn=conn)
            time.sleep(1.1)  # the window has passed: refused requests count too
            after = get(ex, "/api/limited", conn=conn)
            conn.close()
            requests = ex.requests("/api/limited")
        self.assertEqual([a[0] for a in answers], [200, 200, 200, 429, 429])
        self.assertEqual(answers[3][2],
                         b'{"code":"50011","msg":"Too Many Requests","data":[]}')
        self.assertEqual(free[2], b"free")
        self.assertEqual(after[:1] + after[2:], (200, b"ok"))
        self.assertEqual([r["limited"] for r in requests],
                         [False, False, False, True, True, False])
        # Refused requests do not consume scripted responses.
        self.assertEqual([r["attempt"] for r in requests], [1, 2, 3, None, None, 4])


class FaultTest(unittest.TestCase):

    def test_gzip_and_truncated_gzip(self):
        text = '{"code":"0","msg":"","data":[]}' * 50
        script = {"routes": [
            {"path": "/gz", "responses": [{"body": text, "gzip": True}]},
            {"path": "/cut", "responses": [
                {"body": text, "gzip": True, "gzip_truncate": 40}]}]}
        with FakeExchange(script) as ex:
            status, headers, body = get(ex, "/gz")
            self.assertEqual(headers["content-encoding"], "gzip")
            self.assertEqual(gzip.decompress(body).decode(), text)
            status, headers, body = get(ex, "/cut")
            self.assertEqual(headers["content-length"], "40")
            self.assertEqual(len(body), 40)
            inflater = zlib.decompressobj(31)
            partial = inflater.decompress(body)
            self.assertFalse(inflater.eof)
            self.assertTrue(text.encode().startswith(partial))

    def test_redirects(self):
        script = {"routes": [
            {"path": "/start", "responses": [{"redirect": "/middle?x=1"}]},
            {"path": "/middle", "responses": [
                {"redirect": "https://localhost:{port}/end", "status": 301}]},
            {"path": "/end", "responses": [{"body": "{base}"}]},
            {"path": "/loop", "responses": [{"redirect": "{base}/loop"}]}]}
        with FakeExchange(script) as ex:
            status, headers, _ = get(ex, "/start")
            self.assertEqual((status, headers["location"]),
                             (302, "/middle?x=1"))
            status, headers, _ = get(ex, "/middle?x=1")
            self.assertEqual((status, headers["location"]),
                             (301, "https://localhost:%d/end" % ex.port))
            self.assertEqual(get(ex, "/end")[2], b"{base}")
            self.assertEqual(get(ex, "/loop")[1]["location"],
                             ex.base_url + "/loop")

    def test_reset_closes_with_rst_without_answering(self):
        script = {"routes": [{"path": "/r", "responses": [{"reset": True}]}]}
        with FakeExchange(script) as ex:
            with self.assertRaises(ConnectionResetError):
                get(ex, "/r")

    def test_close_ends_the_connection_after_the_answer(self):
        script = {"routes": [{"path": "/c", "responses": [
            {"body": "bye", "close": True}]}]}
        with FakeExchange(script) as ex:
            with raw_tls_socket(ex, timeout=5) as sock:
                send_get(sock, "/c")
                answer = b""
                while True:  # ends at EOF, not at the 5 s time-out
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            self.assertIn(b"\r\nConnection: close\r\n", answer)
            self.assertTrue(answer.endswith(b"\r\n\r\nbye"))
            self.assertTrue(wait_for_event(ex, "close"))

    def test_chunked_transfer_encoding(self):
        script = {"routes": [{"path": "/ch", "responses": [
            {"body_repeat": {"text": "0123456789", "count": 20000},
             "chunked": True}]}]}
        with FakeExchange(script) as ex:
            status, headers, body = get(ex, "/ch")
            self.assertEqual(headers["transfer-encoding"], "chunked")
            self.assertNotIn("content-length", headers)
            self.assertEqual(body, b"0123456789" * 20000)

    def test_stalled_body_resumes_after_the_pause(self):
        script = {"routes": [{"path": "/s", "responses": [
            {"body": "0123456789", "stall_after_bytes": 4,
             "stall_ms": 3000}]}]}
        with FakeExchange(script) as ex:
            with raw_tls_socket(ex, timeout=1.0) as sock:
                send_get(sock, "/s")
                head = read_until_timeout(sock)
                self.assertIn(b"\r\nContent-Length: 10\r\n", head)
                self.assertTrue(head.endswith(b"\r\n\r\n0123"))
                sock.settimeout(10)
                self.assertEqual(sock.recv(100), b"456789")

    def test_endless_stall_ends_when_the_client_leaves(self):
        script = {"routes": [{"path": "/s", "responses": [
            {"body": "0123456789", "stall_after_bytes": 2, "stall_ms": -1}]}]}
        with FakeExchange(script) as ex:
            with raw_tls_socket(ex, timeout=1.0) as sock:
                send_get(sock, "/s")
                self.assertTrue(read_until_timeout(sock).endswith(b"01"))
            aborts = wait_for_event(ex, "abort")
            self.assertEqual(aborts[0]["sent"], 2)

    def test_slow_headers_and_delay(self):
        script = {"routes": [{"path": "/h", "responses": [
            {"body": "x", "delay_ms": 100, "slow_headers_ms": 3000}]}]}
        with FakeExchange(script) as ex:
            with raw_tls_socket(ex, timeout=1.0) as sock:
                send_get(sock, "/h")
                self.assertEqual(read_until_timeout(sock),
                                 b"HTTP/1.1 200 OK\r\n")
                sock.settimeout(10)
                rest = b""
                while not rest.endswith(b"\r\n\r\nx"):
                    rest += sock.recv(65536)

    def test_huge_body_is_streamed_and_abandoned(self):
        count = 20 * 1000 * 1000
        size = 6 * count  # 120 MB
        script = {"routes": [{"path": "/big", "responses": [
            {"body_repeat": {"text": "<html>", "count": count}}]}]}
        with FakeExchange(script) as ex:
            conn = connect(ex)
            conn.request("GET", "/big")
            resp = conn.getresponse()
            self.assertEqual(resp.getheader("Content-Length"), str(size))
            self.assertEqual(resp.read(12), b"<html><html>")
            resp.close()
            conn.close()
            aborts = wait_for_event(ex, "abort", timeout=20)
            self.assertTrue(aborts)
            self.assertLess(aborts[0]["sent"], size)

    def test_certificates(self):
        cases = [("server", "127.0.0.1", None),
                 ("server", "localhost", None),
                 ("other-host", "127.0.0.1", "IP address mismatch"),
                 ("rogue", "127.0.0.1", "unable to get local issuer")]
        for cert, host, failure in cases:
            with self.subTest(cert=cert, host=host):
                with FakeExchange({"routes": []}, cert=cert) as ex:
                    ctx = ssl.create_default_context(cafile=ex.ca_file)
                    sock = socket.create_connection(("127.0.0.1", ex.port),
                                                    timeout=10)
                    try:
                        if failure is None:
                            ctx.wrap_socket(sock, server_hostname=host).close()
                        else:
                            with self.assertRaisesRegex(ssl.SSLError, failure):
                                ctx.wrap_socket(sock, server_hostname=host)
                    finally:
                        sock.close()
                    if failure is not None:
                        self.assertTrue(wait_for_event(ex, "tls_error"))


class MarketTest(unittest.TestCase):
    MARKET = {"market": {"seed": 7, "symbols": 30, "extra_instruments": True,
                         "candles": 300}}

    def instruments(self, ex):
        status, _, body = get(ex, INSTRUMENTS)
        self.assertEqual(status, 200)
        doc = json.loads(body)
        self.assertEqual((doc["code"], doc["msg"]), ("0", ""))
        return doc["data"]

    def candles(self, ex, inst, bar, limit=300, conn=None):
        status, _, body = get(
            ex, "/api/v5/market/candles?instId=%s&bar=%s&limit=%d"
            % (inst, bar, limit), conn=conn)
        self.assertEqual(status, 200)
        return body

    def test_instrument_list(self):
        with FakeExchange(self.MARKET) as ex:
            data = self.instruments(ex)
        ids = [i["instId"] for i in data]
        qualifying = [i for i in data if i["state"] == "live" and
                      i["settleCcy"] == "USDT" and
                      i["instId"].endswith("-USDT-SWAP")]
        self.assertEqual(len(qualifying), 30)
        self.assertEqual(len(set(ids)), len(ids))
        self.assertGreater(len(data), 30)
        self.assertIn("BTC-USD-SWAP", ids)
        states = {i["state"] for i in data}
        self.assertTrue({"suspend", "preopen"} <= states)
        self.assertIn("USDC", {i["settleCcy"] for i in data})
        self.assertNotEqual(ids, sorted(ids))  # the exchange's own order
        for inst in data:
            self.assertRegex(inst["instId"], r"^[A-Z0-9]+-[A-Z]+-SWAP$")

    def test_same_request_gives_the_same_bytes(self):
        with FakeExchange(self.MARKET) as ex:
            inst = [i["instId"] for i in self.instruments(ex)][0]
            first = self.candles(ex, inst, "5m")
            again = self.candles(ex, inst, "5m")
            gz_first = get(ex, INSTRUMENTS, {"Accept-Encoding": "gzip"})
            gz_again = get(ex, INSTRUMENTS, {"Accept-Encoding": "gzip"})
        with FakeExchange(self.MARKET) as other:
            restarted = self.candles(other, inst, "5m")
        self.assertEqual(first, again)
        self.assertEqual(first, restarted)
        self.assertEqual(gz_first[1]["content-encoding"], "gzip")
        self.assertEqual(gz_first[2], gz_again[2])

    def test_candle_series(self):
        bar_ms = {"1m": 60000, "3m": 180000, "5m": 300000, "15m": 900000,
                  "30m": 1800000, "1H": 3600000, "2H": 7200000}
        with FakeExchange(self.MARKET) as ex:
            symbols = [i["instId"] for i in self.instruments(ex)
                       if i["state"] == "live" and i["settleCcy"] == "USDT"]
            lowest, highest = float("inf"), 0.0
            conn = connect(ex)
            for inst in symbols:
                for bar, step in bar_ms.items():
                    rows = json.loads(self.candles(ex, inst, bar, conn=conn))[
                        "data"]
                    self.assertEqual(len(rows), 300)
                    times = [int(r[0]) for r in rows]
                    self.assertEqual(times[0] % step, 0)
                    self.assertEqual(times, [times[0] - k * step
                                             for k in range(300)])
                    for row in rows:
                        self.assertEqual(len(row), 9)
                        self.assertTrue(all("e" not in f.lower()
                                            for f in row))
                        o, h, l, c, v = map(float, row[1:6])
                        self.assertGreaterEqual(h, max(o, c))
                        self.assertLessEqual(l, min(o, c))
                        self.assertGreater(l, 0)
                        self.assertGreater(v, 0)
                        lowest, highest = min(lowest, l), max(highest, h)
            conn.close()
            short = json.loads(self.candles(ex, symbols[0], "1H", 100))["data"]
            full = json.loads(self.candles(ex, symbols[0], "1H", 300))["data"]
            self.assertEqual(short, full[:100])
            capped = json.loads(self.candles(ex, symbols[0], "1H", 1000))
            self.assertEqual(len(capped["data"]), 300)
        self.assertLess(lowest, 0.0001)
        self.assertGreater(highest, 10000)

    def test_errors_and_routes_before_the_market(self):
        script = dict(self.MARKET, routes=[{
            "path": "/api/v5/market/candles", "query": {"instId": "FAIL"},
            "responses": [{"status": 503, "body": ""}]}])
        with FakeExchange(script) as ex:
            self.assertEqual(get(ex, "/api/v5/market/candles?instId=FAIL&"
                                     "bar=1H&limit=300")[:3:2], (503, b""))
            unknown = json.loads(self.candles(ex, "NOPE-USDT-SWAP", "1H"))
            self.assertEqual(unknown["code"], "51001")
            status, _, body = get(ex, "/api/v5/market/candles?instId="
                                      "BTC-USD-SWAP&bar=1h&limit=300")
            self.assertEqual((status, json.loads(body)["code"]),
                             (400, "51000"))
            self.assertEqual(get(ex, "/api/v5/other")[0], 404)


if __name__ == "__main__":
    unittest.main()
