"""A throwaway single-node Slurm cluster on 127.0.0.1 for whole-run tests.

  with SlurmCluster() as cluster:
      proc = cluster.sbatch(["--wait", "--array=0-3", script], cwd=tmp)

Everything lives in one fresh temporary directory: munged with its own key
and socket, slurmctld and slurmd on free loopback ports, their state, spool
and log directories, and the generated slurm.conf. Every daemon, client and
job gets SLURM_CONF pointing at that file; without it the clients would look
the controller up in DNS.

Teardown cancels every job and waits for the queue to empty, then stops
slurmd, slurmctld and munged in that order, each by its own process id (jobs
outlive the daemons otherwise). The daemons' ids are also written to a record
in RECORDS_DIR; a cluster whose test process died is torn down the same way
by the next SlurmCluster to start, or by running this file with --cleanup.
Only processes that a record names, and that still run the recorded program
since the recorded start time, are ever signalled.
"""

import getpass
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

RECORDS_DIR = os.path.join(tempfile.gettempdir(), "corvane-slurm-clusters")
DAEMONS = ("munged", "slurmctld", "slurmd")
START_TIMEOUT_S = 30
QUEUE_DRAIN_TIMEOUT_S = 60
STOP_TIMEOUT_S = 15
START_ATTEMPTS = 3  # a port taken between choosing and binding it: try again
POLL_S = 0.05


def slurm_missing():
    """Names of the programs this fixture needs that are not on PATH."""
    needed = ("munged", "munge", "slurmctld", "slurmd", "sbatch", "squeue",
              "scancel", "sinfo")
    return [p for p in needed if shutil.which(p) is None and
            not os.access(os.path.join("/usr/sbin", p), os.X_OK)]


def program_path(name):
    return shutil.which(name) or os.path.join("/usr/sbin", name)


# ---- processes named by a record -------------------------------------------

def process_start_time(pid):
    """The start time of pid in clock ticks since boot, or None when no such
    process exists."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return None
    # The command name is in parentheses and may itself hold spaces.
    fields = stat[stat.rindex(b")") + 2:].split()
    return int(fields[19])


def process_program(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


def describe_process(pid):
    """What identifies pid for later checks: program and start time."""
    return {"pid": pid, "program": process_program(pid),
            "start": process_start_time(pid)}


def still_same_process(entry):
    """True while the recorded process runs, the same program since the same
    start (a recycled pid fails this)."""
    pid = entry["pid"]
    return (process_start_time(pid) == entry["start"] and
            process_program(pid) == entry["program"])


def stop_recorded_process(entry, timeout=STOP_TIMEOUT_S):
    """SIGTERM, then SIGKILL after timeout, to the recorded process only."""
    if not still_same_process(entry):
        return
    os.kill(entry["pid"], signal.SIGTERM)
    deadline = time.monotonic() + timeout
    while still_same_process(entry):
        if time.monotonic() > deadline:
            os.kill(entry["pid"], signal.SIGKILL)
            deadline = time.monotonic() + timeout
        time.sleep(POLL_S)


# ---- records -----------------------------------------------------------------

def record_path(cluster_dir):
    return os.path.join(RECORDS_DIR, os.path.basename(cluster_dir) + ".json")


def write_record(path, record):
    os.makedirs(RECORDS_DIR, mode=0o700, exist_ok=True)
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8") as f:
        json.dump(record, f)
    os.replace(partial, path)


def read_records():
    records = []
    try:
        names = sorted(os.listdir(RECORDS_DIR))
    except FileNotFoundError:
        return records
    for name in names:
        if not name.endswith(".json"):
            continue
        path = os.path.join(RECORDS_DIR, name)
        try:
            with open(path, encoding="utf-8") as f:
                records.append((path, json.load(f)))
        except (OSError, ValueError):
            pass
    return records


def clean_up_abandoned_clusters():
    """Tears down the clusters whose test process is gone."""
    for path, record in read_records():
        if still_same_process(record["owner"]):
            continue
        tear_down(record)
        os.unlink(path)


# ---- tear-down ---------------------------------------------------------------

def client_env(conf_path):
    env = dict(os.environ)
    env["SLURM_CONF"] = conf_path
    return env


def run_client(args, conf_path, timeout=30):
    return subprocess.run(args, env=client_env(conf_path),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)


def cancel_all_jobs(conf_path):
    """Cancels every job and waits until the queue is empty; False when the
    controller no longer answers or the queue did not drain in time."""
    try:
        run_client(["scancel", "--full", "--quiet", "--user=" + getpass.getuser()],
                   conf_path)
        deadline = time.monotonic() + QUEUE_DRAIN_TIMEOUT_S
        while time.monotonic() < deadline:
            # Finished jobs stay listed for MinJobAge; only those still
            # pending, running or completing count.
            queue = run_client(["squeue", "--noheader", "--format=%i %T"], conf_path)
            if queue.returncode != 0:
                return False
            if not queue.stdout.strip():
                return True
            time.sleep(0.2)
    except subprocess.TimeoutExpired:
        pass
    return False


def tear_down(record):
    """Stops the recorded cluster's jobs, then slurmd, slurmctld and munged,
    and removes its directory."""
    daemons = record.get("daemons", {})
    if "slurmctld" in daemons and still_same_process(daemons["slurmctld"]):
        cancel_all_jobs(record["conf"])
    for name in ("slurmd", "slurmctld", "munged"):
        if name in daemons:
            stop_recorded_process(daemons[name])
    shutil.rmtree(record["dir"], ignore_errors=True)


# ---- the cluster -------------------------------------------------------------

def free_loopback_ports(count):
    """count distinct ports free on 127.0.0.1 at the time of asking."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def node_real_memory_mb():
    """The node's memory as slurmd itself measures it; configuring more
    leaves the node invalid."""
    out = subprocess.run([program_path("slurmd"), "-C"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True, text=True).stdout
    for word in out.split():
        if word.startswith("RealMemory="):
            return int(word.split("=", 1)[1])
    raise RuntimeError("slurmd -C gave no RealMemory: %r" % out)


class SlurmCluster:
    """One controller and one node named "localhost", for a with block.

    Inside the block: dir, conf_path, env(extra), sbatch(args, cwd, ...),
    logs() for the daemons' logs.
    """

    def __init__(self):
        self.dir = None
        self.conf_path = None
        self.record = None
        self.record_file = None
        self.procs = {}

    def __enter__(self):
        missing = slurm_missing()
        if missing:
            raise unittest.SkipTest("not installed: %s (scripts/setup.sh --test "
                                    "installs them)" % " ".join(missing))
        clean_up_abandoned_clusters()
        self.dir = tempfile.mkdtemp(prefix="corvane-slurm-")
        self.record_file = record_path(self.dir)
        self.record = {"owner": describe_process(os.getpid()), "dir": self.dir,
                       "conf": os.path.join(self.dir, "slurm.conf"), "daemons": {}}
        write_record(self.record_file, self.record)
        try:
            self._lay_out_directory()
            self._start_munged()
            self._start_slurm()
        except BaseException:
            self._tear_down()
            raise
        return self

    def __exit__(self, *exc):
        self._tear_down()
        return False

    def _tear_down(self):
        tear_down(self.record)
        for proc in self.procs.values():
            proc.poll()  # reap; every process was stopped above
        os.unlink(self.record_file)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def _lay_out_directory(self):
        # munged wants every directory on its socket's path searchable by all.
        os.chmod(self.dir, 0o755)
        for sub in ("state", "spool", "log", "run"):
            os.mkdir(self.path(sub), 0o700)
        os.mkdir(self.path("munge"), 0o711)
        os.chmod(self.path("munge"), 0o711)
        key = self.path("munge.key")
        fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o400)
        with os.fdopen(fd, "wb") as f:
            f.write(secrets.token_bytes(1024))
        self.munge_socket = self.path("munge", "munge.socket")
        self.conf_path = self.path("slurm.conf")

    def _spawn(self, name, args):
        log = open(self.path("log", name + ".out"), "wb")
        with log:
            proc = subprocess.Popen(args, env=self.env(), stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        self.procs[name] = proc
        self.record["daemons"][name] = describe_process(proc.pid)
        write_record(self.record_file, self.record)
        return proc

    def _wait_for(self, what, ready, procs):
        deadline = time.monotonic() + START_TIMEOUT_S
        while not ready():
            for proc in procs:
                if proc.poll() is not None:
                    raise RuntimeError("%s: %s exited with status %d\n%s" % (
                        what, proc.args[0], proc.returncode, self.logs()))
            if time.monotonic() > deadline:
                raise RuntimeError("%s: not ready after %d s\n%s" % (
                    what, START_TIMEOUT_S, self.logs()))
            time.sleep(POLL_S)

    def logs(self):
        """The end of every daemon's log, for a failure message."""
        texts = []
        for name in sorted(os.listdir(self.path("log"))):
            with open(self.path("log", name), errors="replace") as f:
                texts.append("--- %s\n%s" % (name, f.read()[-4000:]))
        return "\n".join(texts)

    def _start_munged(self):
        proc = self._spawn("munged", [
            program_path("munged"), "--foreground", "--force",
            "--socket=" + self.munge_socket,
            "--key-file=" + self.path("munge.key"),
            "--log-file=" + self.path("log", "munged.log"),
            "--pid-file=" + self.path("run", "munged.pid"),
            "--seed-file=" + self.path("munge", "munged.seed"),
            # Its origin address would otherwise come from resolving this
            # host's name, which may ask a DNS server.
            "--origin=127.0.0.1"])
        self._wait_for("munged", self._munge_answers, [proc])

    def _munge_answers(self):
        if not os.path.exists(self.munge_socket):
            return False
        return subprocess.run([program_path("munge"), "--no-input",
                               "--socket=" + self.munge_socket],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
                              ).returncode == 0

    def _start_slurm(self):
        for attempt in range(START_ATTEMPTS):
            ctld_port, node_port = free_loopback_ports(2)
            self._write_conf(ctld_port, node_port)
            ctld = self._spawn("slurmctld", [program_path("slurmctld"), "-D", "-i"])
            node = self._spawn("slurmd", [program_path("slurmd"), "-D", "-N", "localhost"])
            try:
                self._wait_for("slurm", self._node_idle, [ctld, node])
                return
            except RuntimeError:
                if attempt + 1 == START_ATTEMPTS:
                    raise
                for name in ("slurmd", "slurmctld"):
                    stop_recorded_process(self.record["daemons"].pop(name))
                    self.procs.pop(name).wait()

    def _node_idle(self):
        state = run_client(["sinfo", "--noheader", "--nodes=localhost",
                            "--format=%T"], self.conf_path)
        return state.returncode == 0 and state.stdout.strip() == b"idle"

    def _write_conf(self, ctld_port, node_port):
        user = getpass.getuser()
        conf = {
            "ClusterName": "corvane" + secrets.token_hex(4),
            "SlurmctldHost": "localhost(127.0.0.1)",
            "SlurmctldPort": ctld_port,
            "SlurmdPort": node_port,
            "SlurmUser": user,
            "SlurmdUser": user,
            "AuthType": "auth/munge",
            "CredType": "cred/munge",
            "AuthInfo": "socket=" + self.munge_socket,
            "StateSaveLocation": self.path("state"),
            "SlurmdSpoolDir": self.path("spool"),
            "SlurmctldPidFile": self.path("run", "slurmctld.pid"),
            "SlurmdPidFile": self.path("run", "slurmd.pid"),
            "SlurmctldLogFile": self.path("log", "slurmctld.log"),
            "SlurmdLogFile": self.path("log", "slurmd.log"),
            "ProctrackType": "proctrack/linuxproc",
            "TaskPlugin": "task/none",
            "JobAcctGatherType": "jobacct_gather/none",
            "AccountingStorageType": "accounting_storage/none",
            "JobCompType": "jobcomp/none",
            "MpiDefault": "none",
            "SwitchType": "switch/none",
            "SelectType": "select/cons_tres",
            "SelectTypeParameters": "CR_Core_Memory",
            "ReturnToService": 2,
            "MailProg": "/bin/true",
            # Lower values make sbatch --wait lose the job; the default
            # makes it poll slowly.
            "MinJobAge": 4,
            "SchedulerParameters": "batch_sched_delay=0,sched_min_interval=0",
        }
        lines = ["# Generated for one test run; removed with its directory."]
        lines += ["%s=%s" % item for item in conf.items()]
        lines.append("NodeName=localhost NodeAddr=127.0.0.1 CPUs=%d RealMemory=%d State=UNKNOWN"
                     % (len(os.sched_getaffinity(0)), node_real_memory_mb()))
        lines.append("PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP")
        with open(self.conf_path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    def env(self, extra=None):
        """The environment for a client or a job of this cluster: extra on
        top of this process's, and always this cluster's SLURM_CONF."""
        env = dict(os.environ)
        env.update(extra or {})
        env["SLURM_CONF"] = self.conf_path
        return env

    def sbatch(self, args, cwd, env_extra=None, timeout=600):
        """Runs sbatch with args in cwd; returns the CompletedProcess."""
        return subprocess.run(["sbatch"] + list(args), cwd=cwd, env=self.env(env_extra),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)


if __name__ == "__main__":
    if sys.argv[1:] == ["--cleanup"]:
        clean_up_abandoned_clusters()
    else:
        sys.exit("usage: slurm_cluster.py --cleanup")
