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
outlive the daemons otherwise). The daemons run detached from the test
process, so that a test runner killing the test's process tree cannot leave
their jobs behind; a guard process tears the cluster down when the test
process dies without doing so. Each cluster also has a record in RECORDS_DIR,
and the next SlurmCluster to start (or this file run with --cleanup) tears
down any cluster whose test process is gone. Only processes that a record
names (the daemons, and sbatch while it waits) or that the cluster's own pid
files name, and that still run the expected program since the recorded
start (or since after the cluster was created), are ever signalled.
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
import threading
import time

# One per user: only the user's own daemons can be stopped anyway.
RECORDS_DIR = os.path.join(tempfile.gettempdir(), "corvane-slurm-clusters-%d" % os.getuid())
STOP_ORDER = ("slurmd", "slurmctld", "munged")
START_TIMEOUT_S = 30
QUEUE_DRAIN_TIMEOUT_S = 60
STOP_TIMEOUT_S = 15
START_ATTEMPTS = 3  # a port taken between choosing and binding it: try again
POLL_S = 0.05


def program_path(name):
    return shutil.which(name) or os.path.join("/usr/sbin", name)


def slurm_missing():
    """Names of the programs this fixture needs that are not installed."""
    needed = ("munged", "munge", "slurmctld", "slurmd", "sbatch", "squeue",
              "scancel", "sinfo", "scontrol")
    return [p for p in needed if not os.access(program_path(p), os.X_OK)]


# ---- processes ----------------------------------------------------------------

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
    if fields[0] == b"Z":
        return None  # exited, waiting to be reaped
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
    """True while the described process runs the same program since the same
    start (a recycled pid fails this)."""
    start = process_start_time(entry["pid"])
    return (start is not None and start == entry["start"] and
            process_program(entry["pid"]) == entry["program"])


def stop_process(entry, timeout=STOP_TIMEOUT_S):
    """SIGTERM, then SIGKILL after timeout, to the described process only;
    returns once it is gone."""
    if not still_same_process(entry):
        return
    sig = signal.SIGTERM
    while still_same_process(entry):
        os.kill(entry["pid"], sig)
        deadline = time.monotonic() + timeout
        while still_same_process(entry) and time.monotonic() < deadline:
            time.sleep(POLL_S)
        sig = signal.SIGKILL


# ---- records ------------------------------------------------------------------

def write_record(path, record):
    os.makedirs(RECORDS_DIR, mode=0o700, exist_ok=True)
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8") as f:
        json.dump(record, f)
    os.replace(partial, path)


def read_record(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def remove_file(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def clean_up_abandoned_clusters():
    """Tears down the clusters whose test process is gone."""
    try:
        names = sorted(os.listdir(RECORDS_DIR))
    except FileNotFoundError:
        return
    for name in names:
        path = os.path.join(RECORDS_DIR, name)
        record = read_record(path) if name.endswith(".json") else None
        if record is None or still_same_process(record["owner"]):
            continue
        tear_down(record)
        remove_file(path)


def guard(record_path):
    """Waits for the test process to close standard input (or die), then
    tears the cluster down unless the test already did."""
    if os.fork():
        os._exit(0)  # the guard itself is not a child of the test process
    while os.read(0, 4096):
        pass
    record = read_record(record_path)
    if record is not None:
        tear_down(record)
        remove_file(record_path)


# ---- tear-down ----------------------------------------------------------------

def run_client(args, conf_path, timeout=30):
    env = dict(os.environ)
    env["SLURM_CONF"] = conf_path
    return subprocess.run(args, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)


def cancel_all_jobs(conf_path):
    """Cancels every job and waits until none is pending, running or
    completing; False when the controller stops answering or the queue did
    not drain in time."""
    try:
        run_client(["scancel", "--full", "--quiet", "--user=" + getpass.getuser()],
                   conf_path)
        deadline = time.monotonic() + QUEUE_DRAIN_TIMEOUT_S
        while time.monotonic() < deadline:
            # Finished jobs stay listed for MinJobAge only with --states=all.
            queue = run_client(["squeue", "--noheader", "--format=%i"], conf_path)
            if queue.returncode != 0:
                return False
            if not queue.stdout.strip():
                return True
            time.sleep(0.2)
    except subprocess.TimeoutExpired:
        pass
    return False


def daemons_of(record):
    """The recorded daemons, plus any that wrote a pid file into the
    cluster's directory before it could be recorded: those must run the
    daemon's own program and have started after the directory was made."""
    daemons = dict(record.get("daemons", {}))
    for name in STOP_ORDER:
        if name in daemons:
            continue
        try:
            with open(os.path.join(record["dir"], "run", name + ".pid")) as f:
                entry = describe_process(int(f.read().split()[0]))
        except (OSError, ValueError, IndexError):
            continue
        if (entry["program"] == os.path.realpath(program_path(name))
                and entry["start"] is not None
                and entry["start"] >= record["created"]):
            daemons[name] = entry
    return daemons


def tear_down(record):
    """Stops the cluster's clients and jobs, then slurmd, slurmctld and
    munged, and removes its directory."""
    for entry in record.get("clients", {}).values():
        stop_process(entry)
    daemons = daemons_of(record)
    if "slurmctld" in daemons and still_same_process(daemons["slurmctld"]):
        cancel_all_jobs(record["conf"])
    for name in STOP_ORDER:
        if name in daemons:
            stop_process(daemons[name])
    shutil.rmtree(record["dir"], ignore_errors=True)


# ---- the cluster --------------------------------------------------------------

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
    logs() for the ends of the daemons' logs.
    """

    def __init__(self):
        self.dir = None
        self.conf_path = None
        self.munge_socket = None
        self.cluster_name = None
        self.record = None
        self.record_file = None
        self.guard_pipe = None
        # sbatch may run in several threads at once (two sweeps submitted
        # together): each updates the record under this lock.
        self.record_lock = threading.Lock()

    def __enter__(self):
        missing = slurm_missing()
        if missing:
            raise RuntimeError("not installed: %s (scripts/setup.sh --test installs "
                               "them)" % " ".join(missing))
        clean_up_abandoned_clusters()
        self.dir = tempfile.mkdtemp(prefix="corvane-slurm-")
        self.conf_path = self.path("slurm.conf")
        self.record_file = os.path.join(RECORDS_DIR, os.path.basename(self.dir) + ".json")
        self.record = {"owner": describe_process(os.getpid()), "dir": self.dir,
                       "conf": self.conf_path, "daemons": {}, "clients": {},
                       "created": self._now_ticks()}
        write_record(self.record_file, self.record)
        try:
            self._start_guard()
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
        remove_file(self.record_file)
        if self.guard_pipe is not None:
            os.close(self.guard_pipe)  # the guard finds no record and ends
            self.guard_pipe = None

    @staticmethod
    def _now_ticks():
        """Clock ticks since boot, as /proc/<pid>/stat counts start times."""
        with open("/proc/uptime") as f:
            uptime_s = float(f.read().split()[0])
        return int(uptime_s * os.sysconf("SC_CLK_TCK")) - 1

    def _start_guard(self):
        read_end, self.guard_pipe = os.pipe()
        try:
            subprocess.run([sys.executable, os.path.abspath(__file__), "--guard",
                            self.record_file],
                           stdin=read_end, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, start_new_session=True,
                           check=True, timeout=START_TIMEOUT_S)
        finally:
            os.close(read_end)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def _lay_out_directory(self):
        # munged wants every directory on its socket's path searchable by all.
        os.chmod(self.dir, 0o755)
        for sub in ("state", "spool", "log", "run"):
            os.mkdir(self.path(sub), 0o700)
        os.mkdir(self.path("munge"))
        os.chmod(self.path("munge"), 0o711)
        fd = os.open(self.path("munge.key"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o400)
        with os.fdopen(fd, "wb") as f:
            f.write(secrets.token_bytes(1024))
        self.munge_socket = self.path("munge", "munge.socket")
        self.cluster_name = "corvane" + secrets.token_hex(4)  # kept in state/

    def _start_daemon(self, name, args):
        """Starts a daemon that detaches itself and writes run/<name>.pid,
        and records it."""
        with open(self.path("log", name + ".out"), "ab") as out:
            launcher = subprocess.run(args, env=self.env(), stdin=subprocess.DEVNULL,
                                      stdout=out, stderr=subprocess.STDOUT,
                                      start_new_session=True, timeout=START_TIMEOUT_S)
        if launcher.returncode != 0:
            raise RuntimeError("%s exited with status %d\n%s" % (
                name, launcher.returncode, self.logs()))
        # Only the new daemon is watched here: whatever else happens, it is
        # recorded before anything can fail, so tear-down finds it.
        self._wait_for(name, lambda: self._pid_file_written(name), watch=False)
        self.record["daemons"][name] = daemons_of(self.record)[name]
        write_record(self.record_file, self.record)

    def _pid_file_written(self, name):
        """True once the daemon's pid file names it; raises when the process
        it names has already exited."""
        if name in daemons_of(self.record):
            return True
        try:
            with open(self.path("run", name + ".pid")) as f:
                pid = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return False  # not yet (completely) written
        if process_start_time(pid) is None:
            raise RuntimeError("%s has exited\n%s" % (name, self.logs()))
        return False

    def _wait_for(self, what, ready, watch=True):
        """Polls ready() until it holds; with watch, fails as soon as a
        recorded daemon has exited."""
        deadline = time.monotonic() + START_TIMEOUT_S
        while True:
            for name, entry in self.record["daemons"].items() if watch else ():
                if not still_same_process(entry):
                    raise RuntimeError("%s: %s has exited\n%s" % (what, name, self.logs()))
            if ready():
                return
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
        self._start_daemon("munged", [
            program_path("munged"), "--force",
            "--socket=" + self.munge_socket,
            "--key-file=" + self.path("munge.key"),
            "--log-file=" + self.path("log", "munged.log"),
            "--pid-file=" + self.path("run", "munged.pid"),
            "--seed-file=" + self.path("munge", "munged.seed"),
            # Its origin address would otherwise come from resolving this
            # host's name, which may ask a DNS server.
            "--origin=127.0.0.1"])
        self._wait_for("munged", self._munge_answers)

    def _munge_answers(self):
        return subprocess.run([program_path("munge"), "--no-input",
                               "--socket=" + self.munge_socket],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
                              ).returncode == 0

    def _start_slurm(self):
        for attempt in range(START_ATTEMPTS):
            self._write_conf(*free_loopback_ports(2))
            try:
                self._start_daemon("slurmctld", [program_path("slurmctld"), "-i"])
                # The controller must hold its port before slurmd starts.
                self._wait_for("slurmctld", self._controller_answers)
                self._start_daemon("slurmd", [program_path("slurmd"), "-N", "localhost"])
                self._wait_for("slurmd", self._node_idle)
                return
            except RuntimeError:
                if attempt + 1 == START_ATTEMPTS:
                    raise
                for name in ("slurmd", "slurmctld"):
                    entry = daemons_of(self.record).get(name)
                    if entry is not None:
                        stop_process(entry)
                    self.record["daemons"].pop(name, None)
                    remove_file(self.path("run", name + ".pid"))

    def _controller_answers(self):
        return run_client(["scontrol", "ping"], self.conf_path).returncode == 0

    def _node_idle(self):
        state = run_client(["sinfo", "--noheader", "--nodes=localhost", "--format=%T"],
                           self.conf_path)
        return state.returncode == 0 and state.stdout.strip() == b"idle"

    def _write_conf(self, ctld_port, node_port):
        user = getpass.getuser()
        conf = {
            "ClusterName": self.cluster_name,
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
        """Runs sbatch with args in cwd; returns the CompletedProcess. It is
        recorded while it runs: an sbatch --wait whose controller is gone
        would otherwise wait for ever."""
        proc = subprocess.Popen(["sbatch"] + list(args), cwd=cwd, env=self.env(env_extra),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        clients = self.record["clients"]
        with self.record_lock:
            clients[str(proc.pid)] = describe_process(proc.pid)
            write_record(self.record_file, self.record)
        try:
            out, err = proc.communicate(timeout=timeout)
        except BaseException:
            proc.kill()
            proc.wait()
            raise
        finally:
            with self.record_lock:
                del clients[str(proc.pid)]
                write_record(self.record_file, self.record)
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


if __name__ == "__main__":
    if sys.argv[1:] == ["--cleanup"]:
        clean_up_abandoned_clusters()
    elif len(sys.argv) == 3 and sys.argv[1] == "--guard":
        guard(sys.argv[2])
    else:
        sys.exit("usage: slurm_cluster.py --cleanup | --guard RECORD")
