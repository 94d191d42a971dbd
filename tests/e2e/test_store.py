"""The candle store (CORVANE_STORE) with deep history (CORVANE_CANDLES):
a run with the store gives the bytes of a run without it over the same
exchange, on a market whose series end a day later on day 2 (the forming
bar of day 1 closed by then), asking day 2 only for the pages that reach
back to the store; also with the store damaged three ways, two runs on one
store at once, a run killed during a store write and run again, and a
replay of a store run without the store."""

import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

from e2e.harness import (FakeExchange, corvane_bin, corvane_env,
                         run_corvane, sweep_bytes, testdata_dir, RUN_STAMP)

sys.path.insert(0, testdata_dir())
import fake_exchange  # noqa: E402

DAY_MS = 86400000
END_MS = fake_exchange.MARKET_END_MS
N = "3000"


def market(days_on):
    """Two symbols whose series start four days before END_MS and end
    days_on days after it."""
    return {"market": {"seed": 11, "symbols": 2, "extra_instruments": False,
                       "start_ms": END_MS - 4 * DAY_MS,
                       "end_ms": END_MS + days_on * DAY_MS}}


def candle_requests(ex):
    return [e for e in ex.requests() if "candles" in e["path"]]


def block_check(block, text):
    """The check of a stored block, as candle_store.h defines it."""
    mask = (1 << 64) - 1
    h = 0x6a09e667f3bcc908 ^ (block & mask)

    def mix(h, word):
        h = ((h ^ word) * 0x9e3779b97f4a7c15) & mask
        return h ^ (h >> 32)
    data = text.encode()
    for i in range(0, len(data), 8):
        h = mix(h, int.from_bytes(data[i:i + 8], "little"))
    h = mix(h, len(data))
    return h - (1 << 64) if h >= 1 << 63 else h


class StoreTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        corvane_bin()
        cls.tmp = tempfile.mkdtemp(prefix="corvane-store-")
        cls.day1 = FakeExchange(market(0)).__enter__()
        cls.day2 = FakeExchange(market(1)).__enter__()
        cls.fresh1 = sweep_bytes(cls.day1, cls.tmp, "fresh1", {"CORVANE_CANDLES": N})
        cls.fresh2 = sweep_bytes(cls.day2, cls.tmp, "fresh2", {"CORVANE_CANDLES": N})
        cls.fresh2_requests = len(candle_requests(cls.day2))
        # The store of day 1, copied by each test that needs it.
        cls.store1 = os.path.join(cls.tmp, "store1")
        cls.stored1 = sweep_bytes(cls.day1, cls.tmp, "stored1",
                                  {"CORVANE_CANDLES": N, "CORVANE_STORE": cls.store1})

    @classmethod
    def tearDownClass(cls):
        cls.day1.__exit__(None, None, None)
        cls.day2.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.tmp)

    def day1_store(self):
        store = tempfile.mkdtemp(dir=self.dir)
        shutil.copytree(self.store1, store, dirs_exist_ok=True)
        return store

    def env(self, store, **extra):
        env = {"CORVANE_CANDLES": N, "CORVANE_STORE": store}
        env.update(extra)
        return env

    def run_day2(self, store, tag, **extra):
        """A day-2 run on store: (rc, results, trades, summary, stderr)."""
        results, trades = "r-%s.jsonl" % tag, "t-%s.jsonl" % tag
        rc, out, err = run_corvane(["-out", results, "-trades-out", trades],
                                   self.day2, cwd=self.dir,
                                   env_extra=self.env(store, **extra))
        with open(os.path.join(self.dir, results), "rb") as f:
            r = RUN_STAMP.sub(b"", f.read())
        with open(os.path.join(self.dir, trades), "rb") as f:
            t = RUN_STAMP.sub(b"", f.read())
        return rc, (r, t, RUN_STAMP.sub(b"", out).replace(results.encode(), b"")), err

    def test_day_one_and_day_two_equal_fresh_runs(self):
        self.assertEqual(self.stored1, self.fresh1)
        before = len(candle_requests(self.day2))
        store = self.day1_store()
        got = sweep_bytes(self.day2, self.dir, "stored2", self.env(store))
        self.assertEqual(got, self.fresh2)
        asked = candle_requests(self.day2)[before:]
        # Per symbol, worked out from the market: 1m asks page 1, four
        # candles pages, the horizon's short page and one history page
        # before it meets the store (6); 3m page 1 and one more (2); 5m,
        # 15m, 30m, 1H and 2H page 1 only.
        self.assertEqual(len(asked), 2 * (6 + 2 + 1 + 1 + 1 + 1 + 1))
        self.assertLess(len(asked), self.fresh2_requests)
        # Day 2 again, concurrently this time: nothing new, page 1 each.
        before = len(candle_requests(self.day2))
        again = sweep_bytes(self.day2, self.dir, "again2",
                            self.env(store, CORVANE_RATE="50"))
        self.assertEqual(again, self.fresh2)
        self.assertEqual(len(candle_requests(self.day2)) - before, 2 * 7)

    def test_a_damaged_store_is_said_and_the_bytes_are_a_fresh_runs(self):
        def cut_short(path):
            os.truncate(path, os.path.getsize(path) // 3)

        def overwritten(path):
            size = os.path.getsize(path)
            with open(path, "r+b") as f:
                f.seek(size // 4)
                f.write(b"\x5a" * (size // 2))

        def candle_altered(path):
            # The newest stored 1m candle of one symbol changed, its block's
            # check made to fit: only the exchange's answer shows it.
            db = sqlite3.connect(path)
            sid, = db.execute("SELECT id FROM series WHERE bar='1m' ORDER BY id "
                              "LIMIT 1").fetchone()
            block, lines = db.execute(
                "SELECT block, lines FROM blocks WHERE series=? ORDER BY block "
                "DESC LIMIT 1", (sid,)).fetchone()
            first, _, rest = lines.partition("\n")
            fields = first.split(",")
            fields[4] = fields[4] + "1" if "." in fields[4] else fields[4] + ".1"
            new = ",".join(fields) + ("\n" + rest if rest else "")
            db.execute("UPDATE blocks SET lines=?, lines_check=? WHERE series=? AND block=?",
                       (new, block_check(block, new), sid, block))
            db.commit()
            db.close()

        for name, damage, said in (("cut short", cut_short, b"damaged"),
                                   ("overwritten", overwritten, b"damaged"),
                                   ("a candle altered", candle_altered, b"differ")):
            with self.subTest(name):
                store = self.day1_store()
                damage(os.path.join(store, "candles.sqlite"))
                rc, got, err = self.run_day2(store, name.replace(" ", "-"))
                self.assertEqual(rc, 0, err)
                self.assertEqual(got, self.fresh2)
                self.assertIn(b"corvane: store ", err)
                self.assertIn(said, err)
                # The next run finds a sound store and the same bytes.
                rc, got, err = self.run_day2(store, name.replace(" ", "-") + "-next")
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(got, self.fresh2)

    def test_two_runs_at_once_on_one_store(self):
        store = self.day1_store()
        procs = []
        for tag in ("a", "b"):
            procs.append(subprocess.Popen(
                [corvane_bin(), "-out", "r-%s.jsonl" % tag, "-trades-out", "t-%s.jsonl" % tag],
                cwd=self.dir, env=corvane_env(self.day2, self.env(store)),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        for tag, proc in zip(("a", "b"), procs):
            out, err = proc.communicate(timeout=600)
            self.assertEqual((proc.returncode, err), (0, b""))
            with open(os.path.join(self.dir, "r-%s.jsonl" % tag), "rb") as f:
                self.assertEqual(RUN_STAMP.sub(b"", f.read()), self.fresh2[0])
            with open(os.path.join(self.dir, "t-%s.jsonl" % tag), "rb") as f:
                self.assertEqual(RUN_STAMP.sub(b"", f.read()), self.fresh2[1])
        # Neither lost the other's candles: a third run asks page 1 only.
        before = len(candle_requests(self.day2))
        rc, got, err = self.run_day2(store, "c")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(got, self.fresh2)
        self.assertEqual(len(candle_requests(self.day2)) - before, 2 * 7)

    def test_killed_during_a_store_write_then_the_same_command(self):
        store = os.path.join(self.dir, "store")
        cmd = [corvane_bin(), "-out", "r.jsonl", "-trades-out", "t.jsonl"]
        env = corvane_env(self.day1, self.env(store))
        proc = subprocess.Popen(cmd, cwd=self.dir, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wal = os.path.join(store, "candles.sqlite-wal")
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and proc.poll() is None:
            if os.path.exists(wal) and os.path.getsize(wal) > 0:
                break
            time.sleep(0.002)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        rc, out, err = run_corvane(["-out", "r.jsonl", "-trades-out", "t.jsonl"], self.day1,
                                   cwd=self.dir, env_extra=self.env(store))
        self.assertEqual((rc, err), (0, b""))
        with open(os.path.join(self.dir, "r.jsonl"), "rb") as f:
            self.assertEqual(RUN_STAMP.sub(b"", f.read()), self.fresh1[0])
        rc, got, err = self.run_day2(store, "after-kill")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(got, self.fresh2)

    def test_a_store_that_cannot_grow_is_said_and_the_run_completes(self):
        # A file size limit of 256 KiB (SIGXFSZ ignored, so a write beyond it
        # fails as on a full disk): the outputs fit, the store does not.
        import resource

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (256 << 10, 256 << 10))
        store = os.path.join(self.dir, "store")
        proc = subprocess.run([corvane_bin(), "-out", "r.jsonl"], cwd=self.dir,
                              env=corvane_env(self.day1, self.env(store)),
                              preexec_fn=limited, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(os.path.join(self.dir, "r.jsonl"), "rb") as f:
            self.assertEqual(RUN_STAMP.sub(b"", f.read()), self.fresh1[0])
        lines = proc.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^corvane: store .*: writing: .*; no more candles are stored "
                                   r"by this run, which goes on from the exchange$")

    def test_a_store_that_cannot_be_made_ends_the_run_before_any_request(self):
        with open(os.path.join(self.dir, "file"), "w") as f:
            f.write("x")
        before = len(self.day1.requests())
        rc, out, err = run_corvane(["-out", "r.jsonl"], self.day1, cwd=self.dir,
                                   env_extra=self.env(os.path.join(self.dir, "file", "store")))
        self.assertEqual(rc, 2)
        self.assertRegex(err, rb"^CORVANE_STORE=.*/file/store: cannot make the directory: .*\n$")
        self.assertEqual(len(self.day1.requests()), before)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "r.jsonl")))
        # At 300 candles the store is not used: the same setting is no error.
        rc, out, err = run_corvane(["-out", "r.jsonl"], self.day1, cwd=self.dir,
                                   env_extra={"CORVANE_STORE": os.path.join(self.dir, "file", "s")})
        self.assertEqual((rc, err), (0, b""))

    def test_a_store_run_replays_without_the_store(self):
        store = self.day1_store()
        archive = os.path.join(self.dir, "archive")
        rc, got, err = self.run_day2(store, "recorded", CORVANE_ARCHIVE=archive)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(got, self.fresh2)
        shutil.rmtree(store)
        rc, out, err = run_corvane(["-out", "replayed.jsonl", "-trades-out", "rt.jsonl"], None,
                                   cwd=self.dir,
                                   env_extra={"CORVANE_CANDLES": N, "CORVANE_REPLAY": archive})
        self.assertEqual((rc, err), (0, b""))
        with open(os.path.join(self.dir, "replayed.jsonl"), "rb") as f:
            self.assertEqual(RUN_STAMP.sub(b"", f.read()), self.fresh2[0])
        self.assertFalse(os.path.exists(store))


if __name__ == "__main__":
    unittest.main()
