"""A standard stream the shell closed (`>&-`, `2>&-`, `<&-`): no output
file takes its place, the results file holds only result lines, and a
summary that cannot be written fails the run."""

import json
import os
import subprocess
import tempfile
import unittest

from e2e.harness import FakeExchange, corvane_bin, corvane_env

MARKET = {"seed": 3, "symbols": 1, "extra_instruments": False}


class ClosedStreamsTest(unittest.TestCase):
    def test_closed_streams(self):
        cases = [
            # redirections, exit status, standard error, whether the summary shows
            (">&-", 1, b"write /dev/stdout: bad file descriptor\n", False),
            (">&- 2>&-", 1, b"", False),
            ("2>&-", 0, b"", True),
            ("<&-", 0, b"", True),
            ("<&- >&- 2>&-", 1, b"", False),
        ]
        with tempfile.TemporaryDirectory() as tmp, FakeExchange({"market": MARKET}) as ex:
            for redirections, status, want_err, summary in cases:
                with self.subTest(redirections=redirections):
                    for name in ("r.jsonl", "t.jsonl", "out", "err"):
                        if os.path.exists(os.path.join(tmp, name)):
                            os.unlink(os.path.join(tmp, name))
                    # The streams not closed go to files, so that what they
                    # got is seen.
                    script = 'exec "$0" -max-symbols 1 -out r.jsonl -trades-out t.jsonl %s %s' % (
                        redirections_to_files(redirections), redirections)
                    proc = subprocess.run(["/bin/bash", "-c", script, corvane_bin()], cwd=tmp,
                                          env=corvane_env(ex), stdin=subprocess.DEVNULL,
                                          timeout=120)
                    self.assertEqual(proc.returncode, status)
                    with open(os.path.join(tmp, "r.jsonl"), "rb") as f:
                        lines = f.read().splitlines()
                    self.assertEqual(len(lines), 7 * 24)
                    self.assertTrue(all("inst_id" in json.loads(l) for l in lines))
                    with open(os.path.join(tmp, "t.jsonl"), "rb") as f:
                        self.assertTrue(all("side" in json.loads(l) for l in f))
                    if "2>&-" not in redirections:
                        with open(os.path.join(tmp, "err"), "rb") as f:
                            self.assertEqual(f.read(), want_err)
                    if summary:
                        with open(os.path.join(tmp, "out"), "rb") as f:
                            self.assertEqual(json.loads(f.read())["combos"], 7 * 24)


def redirections_to_files(closed):
    """Sends standard output and error to the files out and err, except
    those that closed closes."""
    words = closed.split()
    out = [] if ">&-" in words else [">out"]
    err = [] if "2>&-" in words else ["2>err"]
    return " ".join(out + err)


if __name__ == "__main__":
    unittest.main()
