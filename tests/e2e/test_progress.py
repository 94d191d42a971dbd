"""The status line: drawn on standard error when it is a terminal (a
pseudo-terminal here), never otherwise, and gone before the summary."""

import json
import fcntl
import os
import pty
import struct
import termios
import subprocess
import tempfile
import unittest

from e2e.harness import FakeExchange, corvane_bin, corvane_env, run_corvane


def read_all(fd):
    chunks = []
    while True:
        try:
            data = os.read(fd, 65536)
        except OSError:  # EIO once the other side is closed
            break
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


class ProgressTest(unittest.TestCase):
    def test_terminal_gets_a_status_line_and_files_stay_the_same(self):
        market = {"market": {"seed": 4, "symbols": 2}}
        with tempfile.TemporaryDirectory() as tmp, FakeExchange(market) as ex:
            master, slave = pty.openpty()
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 160, 0, 0))
            proc = subprocess.Popen([corvane_bin(), "-out", "tty.jsonl"], cwd=tmp,
                                    env=corvane_env(ex), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=slave)
            os.close(slave)
            out = proc.stdout.read()
            proc.stdout.close()
            proc.wait(timeout=120)
            term = read_all(master)
            os.close(master)

            rc, piped_out, piped_err = run_corvane(["-out", "pipe.jsonl"], ex, cwd=tmp)
            with open(os.path.join(tmp, "tty.jsonl"), "rb") as f:
                tty_lines = [dict(json.loads(l), run_at="") for l in f]
            with open(os.path.join(tmp, "pipe.jsonl"), "rb") as f:
                pipe_lines = [dict(json.loads(l), run_at="") for l in f]

        self.assertEqual(proc.returncode, 0, term)
        # Updated in place: every frame starts with a carriage return and an
        # erase-line, and the last thing written clears the line.
        frames = term.split(b"\r\x1b[K")
        self.assertEqual(frames[0], b"")
        self.assertEqual(frames[-1], b"")
        shown = [f.decode() for f in frames[1:-1]]
        self.assertEqual(len(shown), 14)
        self.assertTrue(shown[0].startswith("corvane 0/2 symbols | "), shown[0])
        self.assertIn(" 1m | failed 0 | 00:00 elapsed", shown[0])
        self.assertTrue(shown[7].startswith("corvane 1/2 symbols | "), shown[7])
        self.assertIn(" left", shown[13])
        self.assertNotIn(b"\n", term)
        self.assertTrue(all(len(f) < 160 for f in shown))

        # The summary and the files do not depend on where stderr goes.
        self.assertEqual(rc, 0)
        self.assertEqual(piped_err, b"")
        self.assertEqual(dict(json.loads(out), run_at="", output=""),
                         dict(json.loads(piped_out), run_at="", output=""))
        self.assertEqual(tty_lines, pipe_lines)


if __name__ == "__main__":
    unittest.main()
