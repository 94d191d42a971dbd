"""The install step: `cmake --install BUILD --prefix PREFIX` puts corvane,
corvane-report and corvane-check-shard in PREFIX/bin and the manual pages
corvane(1) and corvane-report(1) in PREFIX/share/man/man1, where man finds
them; the pages render without warnings and name every option that the
programs' own help lists."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from e2e.harness import corvane_bin

PAGES = ("corvane", "corvane-report")


def run(argv, env=None):
    return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build = os.path.dirname(corvane_bin())
        if not os.path.exists(os.path.join(build, "cmake_install.cmake")):
            raise unittest.SkipTest("%s is not a CMake build directory" % build)
        for tool in ("cmake", "man"):
            if shutil.which(tool) is None:
                raise AssertionError("%s is not installed (scripts/setup.sh --test installs "
                                     "man-db)" % tool)
        cls.pages = {}
        cls.prefix = tempfile.mkdtemp(prefix="corvane-install-")
        proc = run(["cmake", "--install", build, "--prefix", cls.prefix])
        if proc.returncode != 0:
            shutil.rmtree(cls.prefix, True)
            raise AssertionError(proc.stdout + proc.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, True)

    def test_programs_in_bin(self):
        for name in ("corvane", "corvane-report", "corvane-check-shard"):
            with self.subTest(name=name):
                self.assertTrue(os.access(os.path.join(self.prefix, "bin", name), os.X_OK))
        proc = run([os.path.join(self.prefix, "bin", "corvane"), "-h"])
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"-max-symbols int", proc.stderr)
        proc = run([os.path.join(self.prefix, "bin", "corvane-report"), "-h"])
        self.assertEqual(proc.returncode, 0)

    def rendered(self, name):
        """The page as man shows it, found the way a user's man finds it."""
        if name not in self.pages:
            env = dict(os.environ, MANPATH=os.path.join(self.prefix, "share", "man"),
                       MANWIDTH="100", LC_ALL="C.UTF-8")
            found = run(["man", "-w", name], env)
            self.assertEqual(found.stdout.decode().strip(),
                             os.path.join(self.prefix, "share", "man", "man1", name + ".1"))
            proc = run(["man", "-P", "cat", name], env)
            self.assertEqual((proc.returncode, proc.stderr), (0, b""))
            self.pages[name] = proc.stdout.decode()
        return self.pages[name]

    def test_pages_render_without_warnings(self):
        for name in PAGES:
            with self.subTest(name=name):
                page = os.path.join(self.prefix, "share", "man", "man1", name + ".1")
                proc = run(["groff", "-man", "-Tutf8", "-ww", "-z", page])
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                text = self.rendered(name)
                for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                "EXAMPLES", "SEE ALSO"):
                    self.assertRegex(text, re.compile("^%s$" % section, re.M))

    def test_pages_name_every_option(self):
        listing = run([corvane_bin(), "-h"]).stderr.decode()
        options = re.findall(r"^  -([a-z-]+) ", listing, re.M)
        self.assertEqual(len(options), 5, listing)
        usage = run([os.path.join(os.path.dirname(corvane_bin()), "corvane-report"),
                     "-h"]).stdout.decode()
        report_options = re.findall(r"^  -([a-z-]+)", usage, re.M)
        for name, names in (("corvane", options), ("corvane-report", report_options)):
            text = self.rendered(name)
            options_section = text.split("\nOPTIONS\n", 1)[1].split("\nEXIT STATUS\n", 1)[0]
            for option in names:
                with self.subTest(page=name, option=option):
                    self.assertRegex(options_section, re.compile(r"^ {7}-%s\b" % option, re.M))
        # A program and its option stay two words, as a user types them.
        self.assertIn("A trades file (written by corvane -trades-out)",
                      re.sub(r"\s+", " ", self.rendered("corvane-report")))
        for variable in ("CORVANE_API_BASE", "CORVANE_RATE", "CORVANE_ARCHIVE",
                         "CORVANE_REPLAY", "SSL_CERT_FILE", "HTTPS_PROXY", "TZ"):
            self.assertIn(variable, self.rendered("corvane").split("\nENVIRONMENT\n", 1)[1])


if __name__ == "__main__":
    unittest.main()
