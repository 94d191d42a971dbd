"""The Kubernetes Indexed Job of deploy/. No cluster runs here, so this reads
the manifest, checks that its completions, parallelism and SHARDS agree, and
runs every pod's command line in a shell as the pod would (its index and
environment set, the results volume's mount path pointed at a temporary
directory): the pods must write the files the other recipes write and hold
exactly the lines of one unsharded run."""

import os
import shutil
import subprocess
import tempfile
import unittest

from e2e.harness import FakeExchange, corvane_bin, corvane_env
from e2e.shard_check import SingleRun, assert_shards_match, shard_file_names

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MANIFEST = os.path.join(ROOT, "deploy", "kubernetes", "corvane-indexed-job.yaml")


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
        cls.env = {e["name"]: e["value"] for e in cls.container.get("env", [])}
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

    def pod_command(self, outdir):
        """The pod's command line with the volume's mount path replaced by
        outdir."""
        mount_path = self.mount["mountPath"].rstrip("/") + "/"
        argv = self.container["command"] + self.container["args"]
        self.assertTrue(any(mount_path in a for a in argv), "nothing written to the volume")
        return [a.replace(mount_path, outdir + "/") for a in argv]

    def test_pods_cover_one_unsharded_run(self):
        completions = self.settings["completions"]
        # Instruments that fail the filter sit between the good ones, so the
        # shards (by position in the full list) are uneven.
        market = {"market": {"seed": 21, "symbols": 9, "extra_instruments": True}}
        tmp = tempfile.mkdtemp(prefix="corvane-k8s-e2e-")
        self.addCleanup(shutil.rmtree, tmp, True)
        outdir = os.path.join(tmp, "volume")
        bindir = os.path.join(tmp, "bin")
        os.mkdir(outdir)
        os.mkdir(bindir)
        os.symlink(corvane_bin(), os.path.join(bindir, "corvane"))
        argv = self.pod_command(outdir)
        with FakeExchange(market) as ex:
            single = SingleRun(ex, tmp)
            pods = []
            for index in range(completions):  # all at once, as with parallelism
                env = corvane_env(ex, dict(self.env, JOB_COMPLETION_INDEX=str(index)))
                env["PATH"] = bindir + os.pathsep + env.get("PATH", "")
                pods.append(subprocess.Popen(argv, cwd=outdir, env=env, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE))
            for pod in pods:
                out, err = pod.communicate(timeout=600)
                self.assertEqual((pod.returncode, out, err), (0, b"", b""))
        self.assertEqual(sorted(os.listdir(outdir)), shard_file_names(completions))
        assert_shards_match(self, outdir, completions, single)


if __name__ == "__main__":
    unittest.main()
