"""The container image of deploy/Dockerfile, built with podman and run as the
Kubernetes Indexed Job of deploy/kubernetes/ runs it: every pod's command
line, environment and memory limit from the manifest, as user 65534, the
results volume a host directory mounted at the pod's mount path, against
the fake exchange on the host's loopback (its CA file mounted read-only).
Each pod's results, trades and summary must be the bytes that the plain
binary writes for the same shard (run stamp and host aside), and the
image's corvane-report must merge the shards; podman stop, as a pod's
deletion, must end a pod through its shell's signal handler. The runtime
stage must carry no compiler or headers and run as a user other than root.

The image is built once per run of this module, on base images and layers
that podman keeps from earlier runs (see podman_image.py)."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from e2e.harness import FakeExchange, corvane_bin, corvane_env, stop_process
from e2e.podman_image import LIMITS, build_image, ensure_base_images, podman, runc
from e2e.shard_check import CHECK_SHARD, read_summaries, shard_file_names, without_progress
from e2e.test_kubernetes_job import body_of, load_manifest
from e2e.test_report import report_bin, totals
from e2e.test_sharding import COUNTED

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DOCKERFILE = os.path.join("deploy", "Dockerfile")
POD_USER = "65534:65534"
CA_IN_CONTAINER = "/run/corvane-test-ca.pem"
# The run stamp and the host name (the container's own) differ between runs.
RUN_AND_HOST = re.compile(rb'"(run_at|host)": ?"[^"]*"')
MEMORY_UNITS = {"Ki": 1 << 10, "Mi": 1 << 20, "Gi": 1 << 30}


def memory_bytes(quantity):
    """A Kubernetes memory quantity such as "128Mi" in bytes."""
    for suffix, factor in MEMORY_UNITS.items():
        if quantity.endswith(suffix):
            return int(quantity[:-len(suffix)]) * factor
    return int(quantity)


def without_run_and_host(path):
    with open(path, "rb") as f:
        return RUN_AND_HOST.sub(b"", f.read())


class ContainerImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plain_corvane, cls.plain_report = corvane_bin(), report_bin()
        job = load_manifest()
        settings = body_of(job)
        (cls.container,) = body_of(settings["template"])["containers"]
        cls.shards = settings["completions"]
        # The Job's uid, which the downward API gives every pod.
        cls.env = dict({e["name"]: e["value"] for e in cls.container.get("env", [])
                        if "value" in e}, JOB_UID="5e0c8a4f-2b7d-4c1e-a93f-61d08b2e7c55")
        cls.mount_path = cls.container["volumeMounts"][0]["mountPath"].rstrip("/")
        cls.memory = memory_bytes(cls.container["resources"]["limits"]["memory"])
        ensure_base_images()
        cls.image = build_image(ROOT, DOCKERFILE, "localhost/corvane-e2e:%d" % os.getpid())
        cls.addClassCleanup(cls.image.remove)

    def run_argv(self, name, entrypoint, args, user=POD_USER, volume=None, options=()):
        """podman's arguments to run the image as name (user None: the image's
        own user) with the given options; the container is removed by its
        name when the test ends."""
        self.addCleanup(podman, ["rm", "--force", "--ignore", name], check=False)
        argv = ["run", "--rm", "--name", name, "--http-proxy=false"] + LIMITS
        if user:
            argv += ["--user", user]
        if volume:
            argv += ["-v", "%s:%s" % (volume, self.mount_path)]
        argv += list(options) + ["--entrypoint", json.dumps(entrypoint), self.image.id]
        return argv + list(args)

    def run_in_image(self, name, entrypoint, args, **kwargs):
        """Runs the image (see run_argv); returns (status, stdout, stderr)."""
        proc = podman(self.run_argv(name, entrypoint, args, **kwargs), check=False)
        return proc.returncode, proc.stdout, proc.stderr

    def test_runtime_stage_has_no_compiler_and_is_not_root(self):
        config = json.loads(podman(["image", "inspect", self.image.id]).stdout)[0]["Config"]
        probe = ("id -u; for p in g++ gcc c++ cc cpp ld as; do command -v $p; done; "
                 "ls -d /usr/include/curl /usr/include/c++ 2>/dev/null; true")
        status, out, err = self.run_in_image("corvane-e2e-%d-probe" % os.getpid(),
                                             ["/bin/sh", "-c"], [probe], user=None)
        self.assertEqual((config["User"], config["Entrypoint"], status, out.decode()),
                         (POD_USER, ["corvane"], 0, "65534\n"), err)

    def start_pod(self, index, exchange, volume, ca_file):
        """Starts the pod of index in a container of the image, attached;
        returns its Popen (ca_file: the exchange's CA, readable by all)."""
        name = "corvane-e2e-%d-pod-%d" % (os.getpid(), index)
        env = dict(self.env, JOB_COMPLETION_INDEX=str(index),
                   CORVANE_API_BASE=exchange.base_url, SSL_CERT_FILE=CA_IN_CONTAINER)
        options = ["--memory", str(self.memory), "-v", "%s:%s:ro" % (ca_file, CA_IN_CONTAINER)]
        for key, value in sorted(env.items()):
            options += ["-e", "%s=%s" % (key, value)]
        argv = self.run_argv(name, self.container["command"], self.container["args"],
                             volume=volume, options=options)
        pod = subprocess.Popen(["podman", "--runtime", runc()] + argv, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        pod.name = name
        return pod

    def volume_and_ca(self, exchange):
        """A results volume writable by the pod's user and a copy of the
        exchange's CA file that it can read, in a temporary directory."""
        tmp = tempfile.mkdtemp(prefix="corvane-container-e2e-")
        self.addCleanup(shutil.rmtree, tmp, True)
        volume, ca = os.path.join(tmp, "volume"), os.path.join(tmp, "ca.pem")
        os.mkdir(volume)
        os.chown(volume, 65534, 65534)
        shutil.copyfile(exchange.ca_file, ca)
        os.chmod(ca, 0o644)
        return tmp, volume, ca

    def test_pod_deletion_stops_corvane(self):
        # In the container the shell is process 1, which the kernel spares
        # every signal it has no handler for: podman stop (as a pod's
        # deletion) must end the pod through the shell's own handler, not
        # by SIGKILL after the grace period.
        market = {"market": {"seed": 5, "symbols": 2, "extra_instruments": False,
                             "latency_ms": 500}}
        with FakeExchange(market) as ex:
            _, volume, ca = self.volume_and_ca(ex)
            pod = self.start_pod(0, ex, volume, ca)
            self.addCleanup(stop_process, pod)
            deadline = time.monotonic() + 60
            while not ex.requests("/api/v5/market/candles") and time.monotonic() < deadline:
                time.sleep(0.05)
            podman(["stop", "--time", "30", pod.name])
            out, err = pod.communicate(timeout=60)
        self.assertEqual((pod.returncode, out), (128 + signal.SIGTERM, b""), err)

    def pod_args(self, outdir):
        """The pod's command line with the volume's mount path replaced by
        outdir (the plain binary's run on the host)."""
        argv = self.container["command"] + self.container["args"]
        return [a.replace(self.mount_path + "/", outdir + "/") for a in argv]

    def test_pods_write_what_the_plain_binary_writes(self):
        market = {"market": {"seed": 22, "symbols": 9, "extra_instruments": True}}
        with FakeExchange(market) as ex:
            tmp, volume, ca = self.volume_and_ca(ex)
            plain, bindir = os.path.join(tmp, "plain"), os.path.join(tmp, "bin")
            os.mkdir(plain)
            os.mkdir(bindir)
            os.symlink(self.plain_corvane, os.path.join(bindir, "corvane"))
            os.symlink(CHECK_SHARD, os.path.join(bindir, "corvane-check-shard"))
            # All at once, as with parallelism.
            pods = [self.start_pod(index, ex, volume, ca) for index in range(self.shards)]
            for pod in pods:
                out, err = pod.communicate(timeout=600)
                self.assertEqual((pod.returncode, out, without_progress(err)), (0, b"", b""))
            for index in range(self.shards):
                env = corvane_env(ex, dict(self.env, JOB_COMPLETION_INDEX=str(index)))
                env["PATH"] = bindir + os.pathsep + "/usr/bin:/bin"
                proc = subprocess.run(self.pod_args(plain), cwd=plain, env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=600)
                self.assertEqual((proc.returncode, proc.stdout, without_progress(proc.stderr)),
                                 (0, b"", b""))

        # Each in the Job's own directory.
        sweep = "sweep-" + self.env["JOB_UID"]
        self.assertEqual(os.listdir(volume), [sweep])
        names = shard_file_names(self.shards, "archive-%d")
        # (The metrics files hold the runs' own times.)
        self.assertEqual(sorted(n for n in os.listdir(os.path.join(volume, sweep))
                                if not n.endswith(".prom")), names)
        for name in names:
            if os.path.isdir(os.path.join(volume, sweep, name)):
                # The shard's archive: the same files as the plain binary's.
                self.assertEqual(files_under(os.path.join(volume, sweep, name)),
                                 files_under(os.path.join(plain, sweep, name)), name)
                continue
            # The summary names the files it wrote: the pod's under the mount path.
            want = without_run_and_host(os.path.join(plain, sweep, name))
            want = want.replace(plain.encode() + b"/", self.mount_path.encode() + b"/")
            self.assertEqual(without_run_and_host(os.path.join(volume, sweep, name)), want, name)
        self.assertGreater(sum(s["trades"] for s in read_summaries(os.path.join(volume, sweep),
                                                                   self.shards)), 0)

        # The image's corvane-report reads the Job's directory in the
        # volume, as the host's does the plain binary's.
        args = ["-o", "report.html", sweep]
        status, out, err = self.run_in_image("corvane-e2e-%d-report" % os.getpid(),
                                             ["corvane-report"], args, volume=volume)
        self.assertEqual((status, out), (0, b""), err)
        proc = subprocess.run([self.plain_report] + args, cwd=plain, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(os.path.join(volume, "report.html"), encoding="utf-8") as f:
            merged = totals(f.read())
        with open(os.path.join(plain, "report.html"), encoding="utf-8") as f:
            self.assertEqual(merged, totals(f.read()))
        summaries = read_summaries(os.path.join(plain, sweep), self.shards)
        self.assertEqual({k: merged[k] for k in COUNTED},
                         {k: sum(s[k] for s in summaries) for k in COUNTED})


def files_under(top):
    return sorted(os.path.relpath(os.path.join(d, n), top)
                  for d, _, names in os.walk(top) for n in names)


if __name__ == "__main__":
    unittest.main()
