#!/usr/bin/env python3
"""A scriptable stand-in for the exchange's public REST API, for tests.

Serves HTTPS on 127.0.0.1 only and answers from a JSON script: each route
lists the responses its successive requests get (the last one repeats), and
each response can carry a fault (delays, stalls, resets, truncated gzip,
redirects, huge generated bodies...). With a "market" section, requests that
no route matches are answered with a deterministic generated market: an
instrument list and candle random walks.

Usage:
  fake_exchange.py --script SCRIPT.json --log LOG.jsonl --certdir DIR
                   [--port N] [--cert NAME]
  fake_exchange.py --make-certs DIR

Once listening it prints exactly one line "PORT <n>" on stdout and serves
until SIGTERM or SIGINT (or until its parent process goes away). Every
connection, handshake and request is appended to the log as one JSON line.

Script format:
  {"routes": [{"path": "/api/v5/market/candles",
               "query": {"instId": "BTC-USDT-SWAP"},     # optional filter
               "responses": [R1, R2, ...]}, ...],
   "market": {"seed": 7, "symbols": 40, "extra_instruments": true,
              "candles": 300, "gzip": true},              # optional
   "alpn": ["http/1.1"],                                   # optional
   "rate_limit": {"max": 8, "window_ms": 1000,
                  "path": "/api/v5/market/candles"}}      # optional

"alpn" lists the protocols the server offers during the handshake, in its
order of preference (default: only "http/1.1"). Only HTTP/1.1 is served; a
connection on which another protocol was agreed is closed after the
handshake, and its "tls" event shows which one.

"rate_limit" plays the exchange's per-address limit: a request (for "path",
or for any path when it is absent) that arrives when more than "max" such
requests, itself included and refused ones too, arrived within the last
"window_ms" milliseconds (default 1000) is answered with HTTP 429 and
{"code":"50011","msg":"Too Many Requests","data":[]}, before any route or the
market sees it.

A request takes the first route whose path is equal and whose listed query
parameters are all equal (others are ignored); it consumes that route's next
response. A response R may hold:
  status            HTTP status (default 200, or 302 with "redirect")
  reason            reason phrase (default: the standard one)
  body | body_b64 | json | body_repeat {"text", "count"}
                    the body: text, base64 bytes, a JSON value written
                    compactly, or text repeated count times (streamed, never
                    held in memory)
  headers           {name: value or [values]}; replaces a default header of
                    the same name. An explicit Content-Length is sent as
                    given and the connection is closed after the answer.
  gzip, gzip_truncate
                    gzip the body (Content-Encoding: gzip); cut the
                    compressed stream to N bytes
  delay_ms          wait before the status line
  slow_headers_ms   wait between the status line and the headers
  stall_after_bytes, stall_ms
                    send N body bytes, then wait M ms (-1: until the client
                    goes away) before the rest
  redirect          answer with a Location header; "{base}" and "{port}" in
                    the target are replaced by this server's address
  reset             close the connection with a TCP RST instead of answering
  close             send "Connection: close" and close after the answer
  chunked           chunked transfer encoding instead of Content-Length

Log events (one JSON object a line; "t" is epoch seconds):
  connect   {conn, t, peer_port}
  tls       {conn, t, session_reused, alpn}
  tls_error {conn, t, error}            handshake refused or broken
  request   {conn, t, method, path, query, raw_target, headers, route,
             attempt, limited}          route/attempt are null when no route
                                        matched; limited is true when the
                                        rate limit refused the request
  response  {conn, t, status}           the answer has been sent in full
  abort     {conn, t, sent, error}      the client went away mid-answer
  close     {conn, t}                   the connection has ended

The market ("market" section; every key optional):
  seed               drives every generated value (default 7)
  symbols            live USDT-settled linear swaps listed (default 40)
  extra_instruments  also list swaps a USDT sweep must skip: coin-margined,
                     USDC-settled, suspended, pre-open, test (default true)
  candles            rows per candle series; "limit" is honoured up to it
                     (default 300)
  gzip               gzip answers when the client accepts it (default true)
  latency_ms         wait this long before answering each request (default 0)
  prewarm            build every answer a sweep asks for at start (default
                     false); answers are built once and kept either way
The instruments endpoint lists the symbols in a shuffled order. The candles
endpoint answers every listed instrument with a random walk seeded from
(seed, instId, bar), newest row first, the newest bar opening one bar before
2026-12-01T00:00:00Z; typical prices range from about 0.00002 to 40000
across the symbols. An unknown instId gets code "51001", a bad bar or limit
HTTP 400 with code "51000". Tests may import this module and use
Market(config).instruments and Market(config).candle_rows(instId, bar)
(oldest row first) to know what the server will send.
"""

import argparse
import base64
import fcntl
import hashlib
import http
import json
import math
import os
import random
import select
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from decimal import ROUND_HALF_EVEN, Decimal
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qsl, urlsplit

LISTEN_HOST = "127.0.0.1"  # never any other address
HANDSHAKE_TIMEOUT_S = 30
STREAM_CHUNK = 64 * 1024


# ---------------------------------------------------------------------------
# Certificates
# ---------------------------------------------------------------------------

# Which certificates --make-certs writes: file stem -> (issuing CA, subject
# CN, subjectAltName). "ca" and "rogue-ca" are self-signed authorities; only
# ca.pem is handed to clients as trusted.
CERTS = {
    "server": ("ca", "127.0.0.1", "IP:127.0.0.1,DNS:localhost"),
    "other-host": ("ca", "other.invalid", "DNS:other.invalid"),
    "rogue": ("rogue-ca", "127.0.0.1", "IP:127.0.0.1,DNS:localhost"),
}
CA_NAMES = {"ca": "corvane test CA", "rogue-ca": "corvane rogue CA"}
CERT_DAYS = 30
COMPLETE_MARKER = ".complete"

OPENSSL_CA_CONFIG = """\
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = {workdir}
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/serial
default_md = sha256
policy = any_subject
copy_extensions = none
unique_subject = no
[ any_subject ]
commonName = supplied
[ ext_ca ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ ext_leaf ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = $ENV::LEAF_SAN
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


def run_openssl(args, env=None):
    """Runs the openssl CLI; raises RuntimeError with its output on failure."""
    proc = subprocess.run(["openssl"] + args, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          env=env)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (
            args[0], proc.stdout.decode("utf-8", "replace")))


def openssl_date(seconds_from_now):
    return time.strftime("%Y%m%d%H%M%SZ",
                         time.gmtime(time.time() + seconds_from_now))


def sign_certificate(workdir, certdir, stem, cn, issuer, extensions, san):
    """Writes certdir/stem.key and certdir/stem.pem, signed by issuer (or
    self-signed when issuer is None). The validity starts yesterday, so a
    client whose clock is a little behind still accepts it."""
    ca_dir = os.path.join(workdir, issuer or stem)
    os.makedirs(ca_dir, exist_ok=True)
    config = os.path.join(ca_dir, "openssl.cnf")
    if not os.path.exists(config):
        with open(config, "w") as f:
            f.write(OPENSSL_CA_CONFIG.format(workdir=ca_dir))
        open(os.path.join(ca_dir, "index.txt"), "w").close()
        with open(os.path.join(ca_dir, "serial"), "w") as f:
            f.write("%016X\n" % random.SystemRandom().getrandbits(63))

    key = os.path.join(certdir, stem + ".key")
    csr = os.path.join(workdir, stem + ".csr")
    run_openssl(["genpkey", "-algorithm", "EC", "-pkeyopt",
                 "ec_paramgen_curve:P-256", "-out", key])
    run_openssl(["req", "-new", "-key", key, "-subj", "/CN=" + cn,
                 "-out", csr])
    args = ["ca", "-batch", "-config", config, "-notext",
            "-extensions", extensions,
            "-startdate", openssl_date(-86400),
            "-enddate", openssl_date((CERT_DAYS - 1) * 86400),
            "-in", csr, "-out", os.path.join(certdir, stem + ".pem")]
    if issuer is None:
        args += ["-selfsign", "-keyfile", key]
    else:
        args += ["-cert", os.path.join(certdir, issuer + ".pem"),
                 "-keyfile", os.path.join(certdir, issuer + ".key")]
    env = dict(os.environ, LEAF_SAN=san or "DNS:unused.invalid")
    run_openssl(args, env=env)


def make_certs(certdir):
    """Generates the test certificates into certdir unless already there.
    Safe to call from several processes at once: they serialise on a lock
    file, and a marker file tells that a previous run finished."""
    os.makedirs(certdir, exist_ok=True)
    with open(os.path.join(certdir, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(os.path.join(certdir, COMPLETE_MARKER)):
            return
        with tempfile.TemporaryDirectory(prefix="fake-exchange-ca-") as work:
            for ca in CA_NAMES:
                sign_certificate(work, certdir, ca, CA_NAMES[ca], None,
                                 "ext_ca", None)
            for stem, (issuer, cn, san) in CERTS.items():
                sign_certificate(work, certdir, stem, cn, issuer,
                                 "ext_leaf", san)
        open(os.path.join(certdir, COMPLETE_MARKER), "w").close()


def make_tls_context(certdir, cert_name, alpn=("http/1.1",)):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(certdir, cert_name + ".pem"),
                        os.path.join(certdir, cert_name + ".key"))
    ctx.set_alpn_protocols(list(alpn))
    return ctx


# ---------------------------------------------------------------------------
# Event log
# ---------------------------------------------------------------------------

class EventLog:
    """Appends one JSON line per event and flushes it at once, so a test can
    read the log while the server runs."""

    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")
        self._lock = threading.Lock()

    def write(self, event, conn, **fields):
        record = {"event": event, "conn": conn, "t": time.time()}
        record.update(fields)
        line = json.dumps(record, separators=(",", ":")) + "\n"
        with self._lock:
            self._file.write(line)
            self._file.flush()


# ---------------------------------------------------------------------------
# Script
# ---------------------------------------------------------------------------

class ScriptError(Exception):
    pass


RATE_LIMITED_ENVELOPE = {"code": "50011", "msg": "Too Many Requests", "data": []}


class RateLimit:
    """Counts arrivals in a sliding window; says which ones are over the
    limit."""

    def __init__(self, doc):
        if not isinstance(doc, dict) or not isinstance(doc.get("max"), int):
            raise ScriptError("\"rate_limit\" needs an integer \"max\"")
        self.max = doc["max"]
        self.window_s = float(doc.get("window_ms", 1000)) / 1e3
        self.path = doc.get("path")
        self._arrivals = []
        self._lock = threading.Lock()

    def refuses(self, path):
        if self.path is not None and path != self.path:
            return False
        now = time.monotonic()
        with self._lock:
            self._arrivals = [t for t in self._arrivals if now - t < self.window_s]
            self._arrivals.append(now)
            return len(self._arrivals) > self.max


class Script:
    """The routes of a script, with the count of requests each has taken."""

    def __init__(self, doc):
        if not isinstance(doc, dict):
            raise ScriptError("script must be a JSON object")
        self.routes = doc.get("routes", [])
        self.market_config = doc.get("market")
        self.alpn = doc.get("alpn", ["http/1.1"])
        self.rate_limit = RateLimit(doc["rate_limit"]) \
            if doc.get("rate_limit") is not None else None
        if not isinstance(self.alpn, list) or not all(isinstance(p, str) for p in self.alpn):
            raise ScriptError("\"alpn\" must be a list of protocol names")
        if not isinstance(self.routes, list):
            raise ScriptError("\"routes\" must be a list")
        for i, route in enumerate(self.routes):
            if not isinstance(route, dict) or "path" not in route:
                raise ScriptError("route %d: needs a \"path\"" % i)
            responses = route.get("responses")
            if not isinstance(responses, list) or not responses:
                raise ScriptError("route %d: needs a non-empty "
                                  "\"responses\" list" % i)
            if not isinstance(route.get("query", {}), dict):
                raise ScriptError("route %d: \"query\" must be an object" % i)
        self._taken = [0] * len(self.routes)
        self._lock = threading.Lock()

    def take(self, path, query):
        """Returns (route index, attempt, response) for a request, or
        (None, None, None) when no route matches."""
        for i, route in enumerate(self.routes):
            if route["path"] != path:
                continue
            wanted = route.get("query", {})
            if any(query.get(k) != str(v) for k, v in wanted.items()):
                continue
            with self._lock:
                self._taken[i] += 1
                attempt = self._taken[i]
            responses = route["responses"]
            return i, attempt, responses[min(attempt, len(responses)) - 1]
        return None, None, None


# ---------------------------------------------------------------------------
# Response bodies
# ---------------------------------------------------------------------------

class Body:
    """A response body of known length, produced as a stream of chunks."""

    def __init__(self, length, chunks):
        self.length = length
        self._chunks = chunks  # callable returning an iterator of bytes

    def chunks(self):
        return self._chunks()

    @staticmethod
    def of_bytes(data):
        return Body(len(data), lambda: iter([data]) if data else iter([]))


def repeated_chunks(unit, count):
    """Yields unit * count in pieces of about STREAM_CHUNK bytes."""
    if not unit or count <= 0:
        return
    per_chunk = max(1, STREAM_CHUNK // len(unit))
    block = unit * per_chunk
    full, rest = divmod(count, per_chunk)
    for _ in range(full):
        yield block
    if rest:
        yield unit * rest


def plain_body(resp):
    """The uncompressed body a scripted response describes."""
    if "_plain" in resp:  # a market answer built once and kept
        return Body.of_bytes(resp["_plain"])
    if "body_repeat" in resp:
        repeat = resp["body_repeat"]
        unit = str(repeat.get("text", "")).encode("utf-8")
        count = int(repeat.get("count", 0))
        return Body(len(unit) * max(count, 0),
                    lambda: repeated_chunks(unit, count))
    if "body_b64" in resp:
        return Body.of_bytes(base64.b64decode(resp["body_b64"]))
    if "json" in resp:
        return Body.of_bytes(json.dumps(resp["json"], separators=(",", ":"),
                                        ensure_ascii=False).encode("utf-8"))
    return Body.of_bytes(str(resp.get("body", "")).encode("utf-8"))


def gzip_body(body, truncate=None):
    """Compresses a body into memory (mtime 0, so the bytes are
    reproducible); repetitive generated bodies shrink to almost nothing.
    truncate cuts the compressed stream to that many bytes."""
    compressor = zlib.compressobj(6, zlib.DEFLATED, 31)
    parts = [compressor.compress(chunk) for chunk in body.chunks()]
    parts.append(compressor.flush())
    data = b"".join(parts)
    if truncate is not None:
        data = data[:max(0, int(truncate))]
    return Body.of_bytes(data)


def split_for_stall(chunks, stall_at):
    """Yields the body chunks with a None marker inserted after exactly
    stall_at bytes (once)."""
    sent = 0
    stalled = stall_at is None
    for chunk in chunks:
        if not stalled and sent + len(chunk) >= stall_at:
            head = stall_at - sent
            if head:
                yield chunk[:head]
            yield None
            stalled = True
            chunk = chunk[head:]
        if chunk:
            sent += len(chunk)
            yield chunk
    if not stalled:
        yield None  # the body is shorter than stall_at: stall at its end


# ---------------------------------------------------------------------------
# Generated market
# ---------------------------------------------------------------------------

# Bar codes the candle endpoint knows, with their length in milliseconds.
BAR_MS = {"1m": 60000, "3m": 180000, "5m": 300000, "15m": 900000,
          "30m": 1800000, "1H": 3600000, "2H": 7200000}
# The generated series end here: the newest candle opens one bar earlier.
# 2026-12-01T00:00:00Z, a multiple of every bar size.
MARKET_END_MS = 1796083200000

BASE_NAMES = [
    "BTC", "ETH", "SOL", "XRP", "DOGE", "ADA", "AVAX", "LINK", "DOT", "TRX",
    "LTC", "BCH", "ATOM", "NEAR", "APT", "ARB", "OP", "FIL", "ETC", "UNI",
    "AAVE", "INJ", "SUI", "SEI", "TIA", "PEPE", "SHIB", "FLOKI", "BONK",
    "WIF", "ORDI", "SATS", "RATS", "1INCH", "CRV", "MKR", "LDO", "GRT",
    "SAND", "MANA", "AXS", "APE", "GALA", "IMX", "DYDX", "GMX", "BLUR",
    "JTO", "PYTH", "JUP", "WLD", "STX", "ICP", "HBAR", "ALGO", "XLM", "VET",
    "EGLD", "EOS", "XTZ", "THETA", "KSM", "ZEC", "DASH", "NEO", "IOTA",
    "QTUM", "ZIL", "ONE", "CELO", "KAVA", "CFX", "MINA", "GMT", "MAGIC",
    "ACE", "XAI", "STRK", "ENS", "COMP",
]
# Log10 of the lowest and highest typical price across the symbols.
PRICE_EXP_RANGE = (-4.7, 4.6)


def stable_int(*parts):
    """A 64-bit integer from the parts, the same in every process (unlike
    hash(), which Python randomises per process)."""
    text = "\x1f".join(str(p) for p in parts).encode("utf-8")
    return int.from_bytes(hashlib.sha256(text).digest()[:8], "big")


def format_decimal(value, decimals):
    """Plain decimal text with at most `decimals` places, trailing zeros
    removed, never an exponent (as the exchange writes numbers)."""
    quantum = Decimal(1).scaleb(-decimals)
    text = format(Decimal(value).quantize(quantum, ROUND_HALF_EVEN), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def synthetic_name(index):
    """Names beyond BASE_NAMES: "QAA", "QAB", ... (no clash with the list)."""
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    return "Q" + letters[(index // 26) % 26] + letters[index % 26] + (
        str(index // 676) if index >= 676 else "")


class Market:
    """Deterministic instrument list and candle series, from a seed."""

    def __init__(self, config):
        self.seed = int(config.get("seed", 7))
        self.symbols = int(config.get("symbols", 40))
        self.extra = bool(config.get("extra_instruments", True))
        self.candles = int(config.get("candles", 300))
        self.gzip = bool(config.get("gzip", True))
        self.latency_ms = int(config.get("latency_ms", 0))
        self._answers = {}  # (path, query, gzip) -> finished answer
        self._answers_lock = threading.Lock()
        self.instruments, self.price_exp = self._build_instruments()
        self.known = {inst["instId"]: inst for inst in self.instruments}

    # -- instrument list ---------------------------------------------------

    def _build_instruments(self):
        rng = random.Random(stable_int(self.seed, "instruments"))
        count = max(0, self.symbols)
        names = BASE_NAMES[:]
        rng.shuffle(names)
        names += [synthetic_name(i) for i in range(max(0, count - len(names)))]
        bases, spare = names[:count], names[count:]

        # Spread the typical prices evenly over the whole range in log
        # scale, then hand them out in a shuffled order.
        lo, hi = PRICE_EXP_RANGE
        exps = [(lo + hi) / 2] if count == 1 else [
            lo + (hi - lo) * k / (count - 1) for k in range(count)]
        rng.shuffle(exps)

        listed = [self._instrument(b + "-USDT-SWAP", "live", "USDT", "linear")
                  for b in bases]
        price_exp = {inst["instId"]: e for inst, e in zip(listed, exps)}
        if self.extra:
            for inst in self._extra_instruments(spare):
                listed.insert(rng.randrange(len(listed) + 1), inst)
        return listed, price_exp

    def _extra_instruments(self, spare):
        """Swaps that a USDT linear sweep must not select."""
        suspended = (spare[0] if len(spare) > 0 else "OLDX") + "-USDT-SWAP"
        preopen = (spare[1] if len(spare) > 1 else "NEWX") + "-USDT-SWAP"
        testing = (spare[2] if len(spare) > 2 else "TSTX") + "-USDT-SWAP"
        return [
            self._instrument("BTC-USD-SWAP", "live", "BTC", "inverse"),
            self._instrument("ETH-USD-SWAP", "live", "ETH", "inverse"),
            self._instrument("BTC-USDC-SWAP", "live", "USDC", "linear"),
            self._instrument("ETH-USDC-SWAP", "live", "USDC", "linear"),
            self._instrument(suspended, "suspend", "USDT", "linear"),
            self._instrument(preopen, "preopen", "USDT", "linear"),
            self._instrument(testing, "test", "USDT", "linear"),
        ]

    @staticmethod
    def _instrument(inst_id, state, settle, ct_type):
        base, quote = inst_id.split("-")[:2]
        inverse = ct_type == "inverse"
        return {
            "instType": "SWAP", "instId": inst_id,
            "uly": "%s-%s" % (base, quote),
            "instFamily": "%s-%s" % (base, quote),
            "settleCcy": settle, "ctVal": "100" if inverse else "1",
            "ctMult": "1", "ctValCcy": quote if inverse else base,
            "ctType": ct_type, "state": state, "lever": "50",
            "listTime": "1700000000000", "lotSz": "1", "minSz": "1",
        }

    # -- candles -----------------------------------------------------------

    def _price_exp(self, inst_id):
        if inst_id in self.price_exp:
            return self.price_exp[inst_id]
        lo, hi = PRICE_EXP_RANGE
        return lo + (hi - lo) * (stable_int(self.seed, inst_id) % 1000) / 999

    def candle_rows(self, inst_id, bar):
        """All self.candles rows of (inst_id, bar), oldest first, as the
        exchange's text rows."""
        rng = random.Random(stable_int(self.seed, inst_id, bar))
        bar_ms = BAR_MS[bar]
        base_log = self._price_exp(inst_id) * math.log(10)
        decimals = max(0, 5 - math.floor(self._price_exp(inst_id)))
        # Per-bar volatility: about 0.1% on 1m bars, growing with the root
        # of the bar length, and differing between symbols.
        sigma = 0.001 * math.sqrt(bar_ms / 60000) * rng.uniform(0.5, 1.8)

        level = base_log + rng.gauss(0, 0.15)
        drift, regime_left = 0.0, 0
        cycle_period = rng.uniform(30, 70)
        cycle_phase = rng.uniform(0, 2 * math.pi)
        close = math.exp(level)
        start = MARKET_END_MS - self.candles * bar_ms
        rows = []
        for i in range(self.candles):
            # Regimes: sell-offs, rallies and quiet stretches of 8 to 40
            # bars, so the RSI reaches both extremes and the MACD histogram
            # changes sign.
            if regime_left == 0:
                drift = rng.choice([-1.2, -0.6, 0.0, 0.0, 0.6, 1.2]) * sigma
                regime_left = rng.randint(8, 40)
            regime_left -= 1
            cycle = 0.6 * sigma * math.sin(2 * math.pi * i / cycle_period +
                                           cycle_phase)
            pull = 0.03 * (base_log - level)  # stay near the typical price
            level += drift + cycle + pull + rng.gauss(0, sigma)
            open_ = close
            close = math.exp(level)
            high = max(open_, close) * math.exp(abs(rng.gauss(0, sigma * 0.6)))
            low = min(open_, close) * math.exp(-abs(rng.gauss(0, sigma * 0.6)))
            contracts = rng.lognormvariate(math.log(5000), 0.5)
            rows.append([
                str(start + i * bar_ms),
                format_decimal(open_, decimals),
                format_decimal(high, decimals),
                format_decimal(low, decimals),
                format_decimal(close, decimals),
                format_decimal(contracts, 0),
                format_decimal(contracts, 2),
                format_decimal(contracts * close, 4),
                "1",
            ])
        return rows

    # -- endpoints ---------------------------------------------------------

    def answer(self, path, query, accepts_gzip):
        """A scripted-style response for a request, or None when the market
        has no such endpoint. Answers are built once and kept, so serving
        one costs the server almost nothing; latency_ms delays each."""
        key = (path, tuple(sorted(query.items())), accepts_gzip)
        with self._answers_lock:
            cached = self._answers.get(key)
        if cached is None:
            cached = self._build_answer(path, query, accepts_gzip)
            if cached is None:
                return None
            with self._answers_lock:
                self._answers[key] = cached
        return dict(cached, delay_ms=self.latency_ms)

    def prewarm(self, limit=300):
        """Builds the answers a sweep asks for before the first request."""
        self.answer("/api/v5/public/instruments", {"instType": "SWAP"}, True)
        for inst in self.instruments:
            for bar in BAR_MS:
                query = {"instId": inst["instId"], "bar": bar, "limit": str(limit)}
                self.answer("/api/v5/market/candles", query, True)

    def _build_answer(self, path, query, accepts_gzip):
        if path == "/api/v5/public/instruments":
            doc = self._instruments_answer(query)
        elif path == "/api/v5/market/candles":
            doc = self._candles_answer(query)
        else:
            return None
        status, envelope = doc
        plain = json.dumps(envelope, separators=(",", ":"),
                           ensure_ascii=False).encode("utf-8")
        resp = {"status": status, "_plain": plain,
                "gzip": self.gzip and accepts_gzip}
        if resp["gzip"]:
            resp["_gzipped"] = b"".join(gzip_body(Body.of_bytes(plain)).chunks())
        return resp

    def _instruments_answer(self, query):
        inst_type = query.get("instType")
        if inst_type is None:
            return 400, error_envelope("50014",
                                       "Parameter instType can not be empty")
        data = self.instruments if inst_type == "SWAP" else []
        return 200, {"code": "0", "msg": "", "data": data}

    def _candles_answer(self, query):
        inst_id = query.get("instId", "")
        bar = query.get("bar", "1m")
        limit_text = query.get("limit", "100")
        if not inst_id:
            return 400, error_envelope("50014",
                                       "Parameter instId can not be empty")
        if bar not in BAR_MS:
            return 400, error_envelope("51000", "Parameter bar error")
        if not limit_text.isdigit():
            return 400, error_envelope("51000", "Parameter limit error")
        if inst_id not in self.known:
            return 200, error_envelope("51001",
                                       "Instrument ID does not exist")
        limit = min(int(limit_text), self.candles)
        rows = self.candle_rows(inst_id, bar)
        rows.reverse()  # newest first, as the exchange sends them
        return 200, {"code": "0", "msg": "", "data": rows[:limit]}


def error_envelope(code, msg):
    return {"code": code, "msg": msg, "data": []}


# ---------------------------------------------------------------------------
# Server
# ---------------------------------------------------------------------------

class ClientGone(Exception):
    """The client closed or reset the connection while we were answering."""


class FakeExchangeServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, port, tls_context, script, market, log):
        self.tls_context = tls_context
        self.script = script
        self.market = market
        self.log = log
        self._next_conn = 0
        self._conn_lock = threading.Lock()
        super().__init__((LISTEN_HOST, port), Handler)

    def new_connection_id(self):
        with self._conn_lock:
            self._next_conn += 1
            return self._next_conn

    def base_url(self):
        return "https://%s:%d" % (LISTEN_HOST, self.server_address[1])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-exchange/1.0"
    sys_version = ""

    # -- connection life cycle -------------------------------------------

    def setup(self):
        """Accepts the TCP connection and runs the TLS handshake here, in
        the connection's own thread, so a slow client blocks nobody else."""
        self.conn_id = self.server.new_connection_id()
        self.tls_ok = False
        log = self.server.log
        raw = self.connection = self.request
        log.write("connect", self.conn_id, peer_port=self.client_address[1])
        try:
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            raw.settimeout(HANDSHAKE_TIMEOUT_S)
            tls = self.server.tls_context.wrap_socket(
                raw, server_side=True, do_handshake_on_connect=False)
            self.request = self.connection = tls
            tls.do_handshake()
            tls.settimeout(None)
        except (OSError, ValueError) as e:
            log.write("tls_error", self.conn_id, error=str(e))
            self.close_connection = True
            return
        self.tls_ok = True
        alpn = tls.selected_alpn_protocol()
        log.write("tls", self.conn_id, session_reused=tls.session_reused,
                  alpn=alpn)
        if alpn not in (None, "http/1.1"):
            # Only HTTP/1.1 is served: a client that took another protocol
            # offered by "alpn" is told so by a closed connection.
            self.tls_ok = False
            self.close_connection = True
            return
        super().setup()

    def handle(self):
        if not self.tls_ok:
            return
        try:
            super().handle()
        except (OSError, ValueError, ClientGone):
            pass  # the client went away; nothing left to answer

    def finish(self):
        if self.tls_ok:
            try:
                super().finish()
            except (OSError, ValueError):
                pass
        try:
            self.connection.close()
        except OSError:
            pass
        self.server.log.write("close", self.conn_id)

    def log_message(self, format, *args):
        pass  # the event log records what matters; keep stderr quiet

    # -- requests -----------------------------------------------------------

    def do_GET(self):
        self.serve_request()

    do_HEAD = do_POST = do_PUT = do_DELETE = do_OPTIONS = do_PATCH = do_GET

    def serve_request(self):
        target = urlsplit(self.path)
        query = {}
        for name, value in parse_qsl(target.query, keep_blank_values=True):
            query.setdefault(name, value)
        headers = {}
        for name, value in self.headers.items():
            name = name.lower()
            headers[name] = headers[name] + ", " + value if name in headers \
                else value
        limit = self.server.script.rate_limit
        limited = limit is not None and limit.refuses(target.path)
        if limited:
            route, attempt, resp = None, None, {"status": 429,
                                                "json": RATE_LIMITED_ENVELOPE}
        else:
            route, attempt, resp = self.server.script.take(target.path, query)
        self.server.log.write(
            "request", self.conn_id, method=self.command, path=target.path,
            query=query, raw_target=self.path, headers=headers, route=route,
            attempt=attempt, limited=limited)
        self.discard_request_body()

        if resp is None and self.server.market is not None:
            accepts_gzip = "gzip" in headers.get("accept-encoding", "")
            resp = self.server.market.answer(target.path, query, accepts_gzip)
        if resp is None:
            resp = {"status": 404, "json": {"code": "404", "msg": "no route"}}
        status = self.send_scripted(resp)
        if status is not None:
            self.server.log.write("response", self.conn_id, status=status)

    def discard_request_body(self):
        length = self.headers.get("Content-Length")
        if length and length.isdigit():
            self.rfile.read(int(length))

    # -- answers --------------------------------------------------------------

    def send_scripted(self, resp):
        """Writes one scripted response, faults included. Returns its
        status, or None when the connection was reset instead."""
        sleep_ms(resp.get("delay_ms", 0))
        if resp.get("reset"):
            self.reset_connection()
            return None

        body = plain_body(resp)
        if resp.get("gzip") and "_gzipped" in resp:
            body = Body.of_bytes(resp["_gzipped"])
        elif resp.get("gzip"):
            body = gzip_body(body, resp.get("gzip_truncate"))
        status = int(resp.get("status", 302 if "redirect" in resp else 200))
        headers, explicit_length = self.response_headers(resp, status, body)
        closing = bool(resp.get("close")) or explicit_length or \
            self.close_connection

        reason = resp.get("reason")
        if reason is None:
            try:
                reason = http.HTTPStatus(status).phrase
            except ValueError:
                reason = "Unknown"
        self.write(("HTTP/1.1 %d %s\r\n" % (status, reason)).encode("latin-1"))
        sleep_ms(resp.get("slow_headers_ms", 0))
        if closing:
            headers.append(("Connection", "close"))
        head = "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        self.write(head.encode("latin-1"))

        if self.command != "HEAD" and not no_body_status(status):
            stall_at = resp.get("stall_after_bytes")
            self.send_body(body, bool(resp.get("chunked")),
                           None if stall_at is None else int(stall_at),
                           int(resp.get("stall_ms", 0)))
        self.close_connection = closing
        return status

    def response_headers(self, resp, status, body):
        """The header list of an answer; the flag tells whether the script
        set Content-Length itself."""
        headers = [("Server", self.server_version),
                   ("Date", self.date_time_string()),
                   ("Content-Type", "application/json; charset=utf-8")]
        if "redirect" in resp:
            location = str(resp["redirect"]).replace(
                "{base}", self.server.base_url()).replace(
                "{port}", str(self.server.server_address[1]))
            headers.append(("Location", location))
        if resp.get("gzip"):
            headers.append(("Content-Encoding", "gzip"))
        if resp.get("chunked"):
            headers.append(("Transfer-Encoding", "chunked"))
        elif not (no_body_status(status) and body.length == 0):
            headers.append(("Content-Length", str(body.length)))

        explicit_length = False
        for name, value in resp.get("headers", {}).items():
            if name.lower() == "content-length":
                explicit_length = True
            headers = [h for h in headers if h[0].lower() != name.lower()]
            for v in value if isinstance(value, list) else [value]:
                headers.append((name, str(v)))
        return headers, explicit_length

    def send_body(self, body, chunked, stall_at, stall_ms):
        sent = 0
        try:
            for chunk in split_for_stall(body.chunks(), stall_at):
                if chunk is None:
                    self.stall(stall_ms)
                    continue
                if chunked:
                    self.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                else:
                    self.write(chunk)
                sent += len(chunk)
            if chunked:
                self.write(b"0\r\n\r\n")
        except ClientGone as e:
            self.server.log.write("abort", self.conn_id, sent=sent,
                                  error=str(e.__cause__ or e))
            raise

    def write(self, data):
        try:
            self.wfile.write(data)
        except (OSError, ValueError) as e:
            raise ClientGone() from e

    def stall(self, stall_ms):
        """Waits stall_ms (-1: forever), returning early with ClientGone as
        soon as the client closes the connection."""
        deadline = None if stall_ms < 0 else time.monotonic() + stall_ms / 1e3
        while deadline is None or time.monotonic() < deadline:
            wait = 0.2 if deadline is None else \
                min(0.2, max(0.0, deadline - time.monotonic()))
            readable, _, _ = select.select([self.connection], [], [], wait)
            if readable and self.client_closed():
                raise ClientGone("client closed the connection during a stall")

    def client_closed(self):
        """Reads whatever the client sent; True on end of stream or error.
        (An HTTP/1.1 client sends nothing while it waits for an answer.)"""
        self.connection.settimeout(0.05)
        try:
            return self.connection.recv(4096) == b""
        except (socket.timeout, ssl.SSLWantReadError):
            return False
        except (OSError, ValueError):
            return True
        finally:
            self.connection.settimeout(None)

    def reset_connection(self):
        """Closes with a TCP RST (SO_LINGER 0) without answering."""
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                   struct.pack("ii", 1, 0))
        self.rfile.close()
        self.wfile.close()
        self.connection.close()
        self.close_connection = True


def no_body_status(status):
    return 100 <= status < 200 or status in (204, 304)


def sleep_ms(ms):
    if ms and ms > 0:
        time.sleep(ms / 1e3)


# ---------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------

def watch_parent(stop):
    """Stops the server when the process that started it goes away, so a
    crashed test run leaves no server behind."""
    parent = os.getppid()
    while not stop.wait(0.5):
        if os.getppid() != parent:
            stop.set()


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--script", help="JSON script of routes and market")
    p.add_argument("--log", help="JSON Lines file to append events to")
    p.add_argument("--certdir", help="certificate directory (made if needed)")
    p.add_argument("--cert", default="server",
                   help="server certificate to present: %s" % ", ".join(CERTS))
    p.add_argument("--port", type=int, default=0, help="0: any free port")
    p.add_argument("--make-certs", metavar="DIR",
                   help="only generate the certificates into DIR")
    args = p.parse_args(argv)
    if args.make_certs is None and not (args.script and args.log and
                                        args.certdir):
        p.error("--script, --log and --certdir are required")
    if args.cert not in CERTS:
        p.error("unknown --cert %r" % args.cert)
    return args


def main(argv):
    args = parse_args(argv)
    try:
        if args.make_certs is not None:
            make_certs(args.make_certs)
            return 0
        make_certs(args.certdir)
        with open(args.script, encoding="utf-8") as f:
            script = Script(json.load(f))
        market = Market(script.market_config) \
            if script.market_config is not None else None
        if market is not None and script.market_config.get("prewarm"):
            market.prewarm()
        server = FakeExchangeServer(args.port,
                                    make_tls_context(args.certdir, args.cert, script.alpn),
                                    script, market, EventLog(args.log))
    except (OSError, ValueError, RuntimeError, ScriptError,
            ssl.SSLError) as e:
        print("fake_exchange: %s" % e, file=sys.stderr)
        return 2

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    threading.Thread(target=server.serve_forever, daemon=True,
                     kwargs={"poll_interval": 0.05}).start()
    threading.Thread(target=watch_parent, args=(stop,), daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    while not stop.wait(0.5):
        pass
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
