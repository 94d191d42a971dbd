"""The same candles give the same bytes: run to run, and between the build
types the test command builds (Debug, Release, sanitizers)."""

import os
import re
import subprocess
import tempfile
import unittest

from e2e.harness import FakeExchange, corvane_bin, corvane_env

STAMP = re.compile(rb'"run_at": ?"[^"]*"')


def binaries():
    """This build's binary plus the other builds named by the test command."""
    found = [corvane_bin()]
    for name in ("CORVANE_RELEASE_BIN", "CORVANE_ASAN_BIN"):
        path = os.environ.get(name)
        if path and os.access(path, os.X_OK) and path not in found:
            found.append(path)
    return found


class DeterminismTest(unittest.TestCase):
    def test_same_bytes_everywhere(self):
        outputs = []
        market = {"market": {"seed": 13, "symbols": 3}}
        with tempfile.TemporaryDirectory() as tmp, FakeExchange(market) as ex:
            for i, binary in enumerate(b for b in binaries() for _ in range(2)):
                results, trades = "r%d.jsonl" % i, "t%d.jsonl" % i
                proc = subprocess.run([binary, "-out", results, "-trades-out", trades], cwd=tmp,
                                      env=corvane_env(ex), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                out = proc.stdout
                with open(os.path.join(tmp, results), "rb") as f:
                    r = f.read()
                with open(os.path.join(tmp, trades), "rb") as f:
                    t = f.read()
                out = STAMP.sub(b"", out).replace(results.encode(), b"")
                outputs.append((binary, STAMP.sub(b"", r), STAMP.sub(b"", t), out))
        self.assertGreater(len(outputs[0][2]), 0, "the market should trade")
        for binary, r, t, out in outputs[1:]:
            self.assertEqual(r, outputs[0][1], binary)
            self.assertEqual(t, outputs[0][2], binary)
            self.assertEqual(out, outputs[0][3], binary)


if __name__ == "__main__":
    unittest.main()
