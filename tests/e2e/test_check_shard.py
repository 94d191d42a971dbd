"""deploy/check-shard.sh, the recipes' judgement of one shard by its summary:
a shard fails (exit status 3, one line naming the shard and the count) when
more than CORVANE_MAX_FAILED_PCT percent (default 10) of its series, seven
per symbol, failed. Summaries written by hand in corvane's indented form."""

import os
import subprocess
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CHECK = os.path.join(ROOT, "deploy", "check-shard.sh")


def summary_text(shard, symbols, failed, host="worker-1"):
    combos = 24 * (7 * symbols - failed)
    return ('{\n  "run_at": "2026-12-17T09:00:00Z",\n  "host": "%s",\n  "shard": %d,\n'
            '  "shards": 8,\n  "symbols": %d,\n  "combos": %d,\n  "failed": %d,\n'
            '  "trades": 0,\n  "wins": 0,\n  "losses": 0,\n  "realized_roi_pct": 0,\n'
            '  "output": "results-%d.jsonl"\n}\n' % (host, shard, symbols, combos, failed, shard))


class CheckShardTest(unittest.TestCase):
    def check(self, text, limit=None):
        """Runs the check on a summary file holding text (None: no file);
        returns (exit status, standard error)."""
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "summary-5.json")
            if text is not None:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
            env = dict(os.environ)
            env.pop("CORVANE_MAX_FAILED_PCT", None)
            if limit is not None:
                env["CORVANE_MAX_FAILED_PCT"] = limit
            proc = subprocess.run([CHECK, path], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
            self.assertEqual(proc.stdout, b"")
            return proc.returncode, proc.stderr.decode()

    def test_limit_on_the_share_of_failed_series(self):
        # (symbols, failed, CORVANE_MAX_FAILED_PCT, fails)
        cases = [
            (10, 0, None, False),
            (10, 7, None, False),    # exactly 10 % of 70 series: not more than the limit
            (10, 8, None, True),
            (10, 8, "", True),       # empty: the default
            (0, 0, None, False),     # a shard that selected nothing
            (10, 1, "0", True),
            (10, 70, "100", False),
            (40, 7, "2.5", False),   # 2.5 % of 280 is 7
            (40, 8, "2.5", True),
        ]
        for symbols, failed, limit, fails in cases:
            with self.subTest(symbols=symbols, failed=failed, limit=limit):
                rc, err = self.check(summary_text(5, symbols, failed), limit)
                if fails:
                    self.assertEqual(rc, 3)
                    self.assertIn("shard 5: %d of %d series failed" % (failed, 7 * symbols), err)
                else:
                    self.assertEqual((rc, err), (0, ""))

    def test_text_members_are_not_read_as_counts(self):
        # A host name that quotes a count stays inside its own JSON line.
        rc, err = self.check(summary_text(5, 1, 7, host='h\\n  \\"failed\\": 0,'))
        self.assertEqual(rc, 3)
        self.assertIn("7 of 7 series failed", err)

    def test_unusable_summary_or_limit_fails(self):
        whole = summary_text(5, 2, 0)
        cases = [
            (None, None, "summary-5.json: no summary"),
            ("", None, "no complete summary"),
            ("\n", None, "no complete summary"),                # an unencodable summary
            ("".join(whole.splitlines(True)[:6]), None, "no complete summary"),  # cut short
            (whole, "ten", "CORVANE_MAX_FAILED_PCT=ten is not a percentage"),
            (whole, "-1", "CORVANE_MAX_FAILED_PCT=-1 is not a percentage"),
            (whole, "1.2.3", "is not a percentage"),
        ]
        for text, limit, message in cases:
            with self.subTest(text=text, limit=limit):
                rc, err = self.check(text, limit)
                self.assertEqual(rc, 3)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
