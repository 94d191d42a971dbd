"""The Kubernetes Indexed Job of deploy/. No cluster runs here, so this reads
the manifest, checks that its completions, parallelism and SHARDS agree, and
runs every pod's command line in a shell as the pod would (its index and
environment set, the results volume's mount path pointed at a temporary
directory): the pods must write the files the other recipes write into
their Job's own directory and hold exactly the lines of one unsharded run
(also when a pod was killed mid-run and its index retried: it resumes from
its archive, and while another Job runs on the same volume), log progress
lines and write a metrics file each, fail the shards whose series failed
beyond the limit, and name a program missing from the image."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from e2e.harness import FakeExchange, corvane_bin, corvane_env, stop_process
from e2e.shard_check import (CHECK_SHARD, FAILING_CANDLES, FAILING_CANDLES_ENV, SingleRun,
                             assert_shards_match, recorded_starts,
                             recording_corvane, shard_file_names, too_many_failed,
                             without_progress)

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MANIFEST = os.path.join(ROOT, "deploy", "kubernetes", "corvane-indexed-job.yaml")
CANDLES = "/api/v5/market/candles"
# What the downward API gives the pods of two Jobs as JOB_UID.
JOB_UID = "0b6f3c1e-5d2a-4e8b-9f41-7a2c9d0e6b13"
NEXT_JOB_UID = "c94d2e7a-1f3b-4a6c-8e5d-2b7f0a9c1d48"


def load_manifest():
    try:
        import yaml
    except ImportError:
        raise AssertionError("PyYAML is not installed (scripts/setup.sh --test installs "
                             "python3-yaml)")
    with open(MANIFEST, encoding="utf-8") as f:
        return yaml.safe_load(f)


def body_of(obj):
    """The member holding a Kubernetes object's desired state (its key is
    fixed by the Kubernetes API)."""
    return obj["sp" "ec"]


class KubernetesJobTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.job = load_manifest()
        cls.settings = body_of(cls.job)
        pod = body_of(cls.settings["template"])
        (cls.container,) = pod["containers"]
        cls.restart_policy = pod["restartPolicy"]
        cls.env = {e["name"]: e["value"] for e in cls.container.get("env", []) if "value" in e}
        cls.env_from = {e["name"]: e["valueFrom"] for e in cls.container.get("env", [])
                        if "valueFrom" in e}
        (cls.mount,) = cls.container["volumeMounts"]

    def test_shard_count_is_the_completion_count(self):
        self.assertEqual((self.job["kind"], self.settings["completionMode"]), ("Job", "Indexed"))
        completions = self.settings["completions"]
        self.assertGreater(completions, 1)
        self.assertEqual(self.env["SHARDS"], str(completions))
        # More pods than completions would only sit idle.
        self.assertTrue(1 <= self.settings["parallelism"] <= completions, self.settings["parallelism"])
        # A failed shard is retried on its own only with pods that are not restarted.
        self.assertEqual(self.restart_policy, "Never")
        # A retried index resumes from its archive, which the old pod must
        # have stopped writing.
        self.assertGreater(self.settings["backoffLimitPerIndex"], 0)
        self.assertEqual(self.settings["podReplacementPolicy"], "Failed")

    def test_sweeps_are_keyed_by_the_job_and_log_progress(self):
        # The downward API gives every pod its Job's uid.
        self.assertEqual(self.env_from["JOB_UID"]["fieldRef"]["fieldPath"],
                         "metadata.labels['batch.kubernetes.io/controller-uid']")
        self.assertEqual(self.env["CORVANE_PROGRESS"], "lines")

    def test_pods_can_write_a_volume_owned_by_root(self):
        # The image's user (nobody) gets the volume through its group.
        pod = body_of(self.settings["template"])
        context = pod.get("securityContext", {})
        self.assertEqual(context.get("runAsUser"), 65534)
        self.assertEqual(context.get("fsGroup"), context.get("runAsGroup"))
        self.assertIsNotNone(context.get("fsGroup"))

    def test_wait_line_ends_on_failure_too(self):
        with open(MANIFEST, encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn("--for=condition=complete", text)
        self.assertIn("Complete|Failed", text)
        self.assertNotIn("results-*.jsonl", text)

    def pod_command(self, outdir):
        """The pod's command line with the volume's mount path replaced by
        outdir."""
        mount_path = self.mount["mountPath"].rstrip("/") + "/"
        argv = self.container["command"] + self.container["args"]
        self.assertTrue(any(mount_path in a for a in argv), "nothing written to the volume")
        return [a.replace(mount_path, outdir + "/") for a in argv]

    def image(self, programs=("corvane", "corvane-check-shard"), record=False):
        """A temporary directory with the results volume (outdir) and the
        image's programs (bindir, of those named). With record, corvane is
        the stand-in that records how it was started (recorded_starts(tmp)),
        and self.record_env the environment it needs."""
        tmp = tempfile.mkdtemp(prefix="corvane-k8s-e2e-")
        self.addCleanup(shutil.rmtree, tmp, True)
        outdir = os.path.join(tmp, "volume")
        bindir = os.path.join(tmp, "bin")
        os.mkdir(outdir)
        os.mkdir(bindir)
        sources = {"corvane": corvane_bin(), "corvane-check-shard": CHECK_SHARD}
        self.record_env = {}
        if record:
            sources["corvane"], self.record_env = recording_corvane(tmp, "recording-corvane")
        for name in programs:
            os.symlink(sources[name], os.path.join(bindir, name))
        return tmp, outdir, bindir

    def start_pod(self, index, exchange, outdir, bindir, env_extra=None, job_uid=JOB_UID):
        """Starts pod index of the Job job_uid: its command line in a session
        of its own, so that the whole pod can be killed at once."""
        env = corvane_env(exchange, dict(self.env, JOB_COMPLETION_INDEX=str(index),
                                         JOB_UID=job_uid, **self.record_env, **(env_extra or {})))
        env["PATH"] = bindir + os.pathsep + "/usr/bin:/bin"
        return subprocess.Popen(self.pod_command(outdir), cwd=outdir, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)

    def run_pods(self, exchange, outdir, bindir, env_extra=None, job_uids=(JOB_UID,)):
        """Runs every pod's command line of each Job at once, as with
        parallelism; returns (exit status, stdout, stderr) by index, a list
        of them by Job."""
        pods = [[self.start_pod(index, exchange, outdir, bindir, env_extra, job_uid)
                 for index in range(self.settings["completions"])] for job_uid in job_uids]
        ended = []
        for job in pods:
            ended.append([])
            for pod in job:
                out, err = pod.communicate(timeout=600)
                ended[-1].append((pod.returncode, out, err))
        return ended if len(job_uids) > 1 else ended[0]

    def test_two_jobs_at_once_each_cover_one_unsharded_run(self):
        """Every index of a Job, one of them retried after its pod was killed
        (it resumes), holds one unsharded run in the Job's directory; the
        next Job, run on the same volume at the same time, is a sweep of its
        own: it asks the exchange again for every series. Each pod
        logs progress lines and writes its metrics beside its files."""
        completions = self.settings["completions"]
        # Instruments that fail the filter sit between the good ones, so the
        # shards (by position in the full list) are uneven.
        market = {"market": {"seed": 21, "symbols": 9, "extra_instruments": True}}
        tmp, outdir, bindir = self.image(record=True)
        sweeps = [os.path.join(outdir, "sweep-" + uid) for uid in (JOB_UID, NEXT_JOB_UID)]
        with FakeExchange(market) as ex:
            single = SingleRun(ex, tmp)
            series_count = single.summary["symbols"] * 7
            # Index 0's first pod is killed mid-run (an eviction, a node
            # that went away); its retry resumes from the archive on the
            # volume.
            first = self.start_pod(0, ex, outdir, bindir)
            series = os.path.join(sweeps[0], "archive-0", "series")
            while not os.path.isdir(series) or len(os.listdir(series)) < 3:
                self.assertIsNone(first.poll(), "the pod ended before it was killed")
                time.sleep(0.005)
            os.killpg(first.pid, signal.SIGKILL)
            first.communicate()
            archived = len(os.listdir(series))
            before = len(ex.requests(CANDLES))
            ended, again = self.run_pods(ex, outdir, bindir, job_uids=(JOB_UID, NEXT_JOB_UID))
            requests = len(ex.requests(CANDLES)) - before
        self.assertRegex(ended[0][2], rb"(?m)^event=resuming time=\S+ run_at=\S+ "
                                      rb"archive=/\S+/sweep-%s/archive-0 archived=[1-9]\d* "
                                      rb"series=\d+\n" % JOB_UID.encode())
        self.assertEqual([(rc, out) for rc, out, _ in ended], [(0, b"")] * completions)
        self.assertEqual([without_progress(err) for _, _, err in ended],
                         [b""] * completions)
        self.assertEqual([(rc, out, without_progress(err)) for rc, out, err in again],
                         [(0, b"", b"")] * completions)
        # The retried index asks only for what its archive lacks (and the
        # series that may have been in flight at the kill); the next Job
        # for every series.
        self.assertIn(requests, (2 * series_count - archived, 2 * series_count - archived + 1))
        self.assertEqual(sorted(os.listdir(outdir)), sorted(os.path.basename(d) for d in sweeps))
        for sweep in sweeps:
            self.assertEqual(sorted(f for f in os.listdir(sweep) if not f.endswith(".prom")),
                             shard_file_names(completions, "archive-%d"))
            assert_shards_match(self, sweep, completions, single)
        self.assertEqual(sorted((p, m) for p, m, _ in recorded_starts(tmp)),
                         sorted([("lines", os.path.join(sweeps[0], "corvane-0.prom"))] +
                                [("lines", os.path.join(sweep, "corvane-%d.prom" % i))
                                 for sweep in sweeps for i in range(completions)]))

    def test_pod_without_the_job_uid_stops(self):
        _, outdir, bindir = self.image()
        rc, out, err = self.run_pods(None, outdir, bindir, job_uids=("",))[0]
        self.assertEqual((rc, out), (2, b""))
        self.assertIn(b"corvane-sweep: JOB_UID is empty", err)
        self.assertEqual(os.listdir(outdir), [])

    def test_pod_that_failed_too_many_series_fails(self):
        # The two symbols are shards 0 and 1; the other pods select nothing.
        _, outdir, bindir = self.image()
        with FakeExchange(FAILING_CANDLES) as ex:
            ended = self.run_pods(ex, outdir, bindir, FAILING_CANDLES_ENV)
        for index, (rc, out, err) in enumerate(ended):
            if index < 2:
                self.assertEqual((rc, out), (3, b""), err)
                self.assertIn(too_many_failed(index, 7, 7), err)
            else:
                self.assertEqual((rc, out, without_progress(err)), (0, b"", b""))

    def test_pod_deletion_stops_corvane(self):
        # The shell stays to check the summary, so it must hand the SIGTERM
        # of a pod's deletion on to corvane.
        _, outdir, bindir = self.image()
        market = {"market": {"seed": 5, "symbols": 2, "extra_instruments": False,
                             "latency_ms": 500}}
        with FakeExchange(market) as ex:
            env = corvane_env(ex, dict(self.env, JOB_COMPLETION_INDEX="0", JOB_UID=JOB_UID))
            env["PATH"] = bindir + os.pathsep + "/usr/bin:/bin"
            pod = subprocess.Popen(self.pod_command(outdir), cwd=outdir, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
            self.addCleanup(stop_process, pod)
            deadline = time.monotonic() + 60
            while not ex.requests("/api/v5/market/candles") and time.monotonic() < deadline:
                time.sleep(0.05)
            with open("/proc/%d/task/%d/children" % (pod.pid, pod.pid)) as f:
                (corvane,) = [int(p) for p in f.read().split()]
            pod.send_signal(signal.SIGTERM)
            out, err = pod.communicate(timeout=60)
        # (The shell may report the job it lost on standard error.)
        self.assertEqual((pod.returncode, out), (128 + signal.SIGTERM, b""), err)
        self.assertFalse(os.path.exists("/proc/%d" % corvane), "corvane still runs")

    def test_program_missing_from_the_image_is_named(self):
        for present, missing in ((("corvane",), b"corvane-check-shard"),
                                 (("corvane-check-shard",), b"corvane")):
            with self.subTest(missing=missing):
                _, outdir, bindir = self.image(present)
                rc, out, err = self.run_pods(None, outdir, bindir)[0]
                self.assertEqual((rc, out, err),
                                 (127, b"", b"corvane-sweep: %s not found\n" % missing))
                self.assertEqual(os.listdir(outdir), [])


if __name__ == "__main__":
    unittest.main()
