"""Podman for whole-run tests of the container image (deploy/Dockerfile).

  base = ensure_base_images()            # debian:bookworm and -slim, made once
  image = build_image(ROOT, "deploy/Dockerfile")
  proc = podman(["run", "--rm", ...] + LIMITS + [image.id, ...])
  image.remove()

Podman runs on the runc runtime (crun refuses a hybrid cgroup layout), with
open-file and process limits within the machine's hard limits (podman's
defaults lie above them and are refused), and on the host's network, so
that a build reaches the Debian mirror and a container reaches a server on
127.0.0.1. No image registry can be reached, so the Debian base images are
made here with debootstrap from the mirror that the machine's own apt
sources name, and kept in podman's storage for the next run (as is the
build's layer and compiler cache). Everything else that a test makes, its
image and its containers, it removes by the id or name it gave them.
"""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import time

SUITE = "bookworm"
BASE = "debian:" + SUITE
BASE_SLIM = BASE + "-slim"
# podman build and podman run alike.
LIMITS = ["--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024", "--network", "host"]
APT_SOURCES = "/etc/apt"
# What Debian's own slim images leave out of every package they install.
SLIM_EXCLUDES = """\
path-exclude /usr/share/doc/*
path-include /usr/share/doc/*/copyright
path-exclude /usr/share/man/*
path-exclude /usr/share/info/*
path-exclude /usr/share/locale/*
path-exclude /usr/share/lintian/*
"""


def runc():
    path = shutil.which("runc")
    if path is None or shutil.which("podman") is None or shutil.which("debootstrap") is None:
        raise AssertionError("podman, runc or debootstrap is not installed "
                             "(scripts/setup.sh --test installs them)")
    return path


def podman(args, timeout=600, check=True, stdin=subprocess.DEVNULL):
    """Runs podman on the runc runtime; returns the CompletedProcess (stdout
    and stderr as bytes). check: raise AssertionError unless it exits 0."""
    proc = subprocess.run(["podman", "--runtime", runc()] + list(args), stdin=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError("podman %s exited %d: %s" % (
            " ".join(args[:2]), proc.returncode, proc.stderr.decode(errors="replace")[-3000:]))
    return proc


def image_exists(name):
    return podman(["image", "exists", name], check=False).returncode == 0


def _one_line_sources(text):
    """(types, uris, suites, components) of each "deb URI SUITE COMP..." line."""
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if words and words[0] == "deb":
            words = words[1:]
            if words and words[0].startswith("["):  # [arch=amd64 signed-by=...]
                while words and not words[0].endswith("]"):
                    words = words[1:]
                words = words[1:]
            if len(words) >= 3:
                yield ["deb"], [words[0]], [words[1]], words[2:]


def _deb822_sources(text):
    """(types, uris, suites, components) of each enabled deb822 stanza."""
    for stanza in text.split("\n\n"):
        fields = {}
        for line in stanza.splitlines():
            if line.startswith("#") or ":" not in line or line[:1].isspace():
                continue
            key, value = line.split(":", 1)
            fields[key.strip().lower()] = value.split()
        if fields.get("enabled", ["yes"])[0].lower() != "no":
            yield (fields.get("types", []), fields.get("uris", []), fields.get("suites", []),
                   fields.get("components", []))


def debian_mirror(apt_dir=APT_SOURCES):
    """The first http(s) mirror that the machine's apt sources name for
    SUITE's main component."""
    files = [os.path.join(apt_dir, "sources.list")]
    files += sorted(glob.glob(os.path.join(apt_dir, "sources.list.d", "*")))
    for path in files:
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except (FileNotFoundError, IsADirectoryError):
            continue
        parse = _deb822_sources if path.endswith(".sources") else _one_line_sources
        for types, uris, suites, components in parse(text):
            if "deb" in types and SUITE in suites and "main" in components:
                for uri in uris:
                    if uri.startswith(("http://", "https://")):
                        return uri
    raise AssertionError("no apt source of %s main in %s" % (SUITE, apt_dir))


def _import_tree(rootfs, name):
    tar = subprocess.Popen(["tar", "-C", rootfs, "-c", "."], stdout=subprocess.PIPE)
    try:
        podman(["import", "-", name], stdin=tar.stdout)
    finally:
        tar.stdout.close()
        tar.wait()


def _empty_dir(path):
    for entry in os.listdir(path):
        target = os.path.join(path, entry)
        if os.path.isdir(target) and not os.path.islink(target):
            shutil.rmtree(target)
        else:
            os.remove(target)


def _tidy(rootfs):
    """Drops the package lists and downloaded packages that debootstrap
    leaves behind (an image's apt-get update fetches the lists anew)."""
    for sub in ("var/lib/apt/lists", "var/cache/apt"):
        _empty_dir(os.path.join(rootfs, sub))
    os.makedirs(os.path.join(rootfs, "var/lib/apt/lists/partial"))
    os.makedirs(os.path.join(rootfs, "var/cache/apt/archives/partial"))


def _slim(rootfs):
    """Leaves out documentation, manuals and translations, now and in every
    package installed later, as Debian's slim images do."""
    with open(os.path.join(rootfs, "etc/dpkg/dpkg.cfg.d/slim"), "w") as f:
        f.write(SLIM_EXCLUDES)
    for sub in ("usr/share/man", "usr/share/info", "usr/share/locale", "usr/share/lintian"):
        if os.path.isdir(os.path.join(rootfs, sub)):
            _empty_dir(os.path.join(rootfs, sub))
    docs = os.path.join(rootfs, "usr/share/doc")
    for package in os.listdir(docs):
        folder = os.path.join(docs, package)
        if os.path.isdir(folder) and not os.path.islink(folder):
            for entry in os.listdir(folder):
                if entry != "copyright":
                    target = os.path.join(folder, entry)
                    if os.path.isdir(target) and not os.path.islink(target):
                        shutil.rmtree(target)
                    else:
                        os.remove(target)


def ensure_base_images():
    """Makes the debian:bookworm and debian:bookworm-slim images with
    debootstrap (minbase) unless podman holds them already. Returns the
    seconds spent (0 when both were there)."""
    runc()
    if image_exists(BASE) and image_exists(BASE_SLIM):
        return 0.0
    start = time.monotonic()
    work = tempfile.mkdtemp(prefix="corvane-debootstrap-", dir="/var/tmp")
    try:
        rootfs = os.path.join(work, "rootfs")
        proc = subprocess.run(["debootstrap", "--variant=minbase", SUITE, rootfs, debian_mirror()],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=900)
        if proc.returncode != 0:
            raise AssertionError("debootstrap exited %d: %s" % (
                proc.returncode, proc.stdout.decode(errors="replace")[-3000:]))
        _tidy(rootfs)
        _import_tree(rootfs, BASE)
        _slim(rootfs)
        _import_tree(rootfs, BASE_SLIM)
    finally:
        shutil.rmtree(work, True)
    return time.monotonic() - start


# The steps from which on a stage depends on the source tree: the layers
# they make are this build's own, the ones before are the cache of the next.
SOURCE_STEPS = re.compile(r"STEP \d+/\d+: COPY (\. |--from=)")
STEP = re.compile(r"^\[(\d+)/\d+\] STEP |^STEP ")
CACHED_LAYER = re.compile(r"^--> Using cache [0-9a-f]+$")
LAYER = re.compile(r"^--> ([0-9a-f]{8,})$")


def fresh_source_layers(build_output):
    """The ids of the layers that a build made anew (a layer taken from the
    cache is announced as such first) from the first source-dependent step
    of each stage on."""
    layers, stage, from_sources, cached = [], None, False, False
    for line in build_output.splitlines():
        line = line.strip()
        step = STEP.match(line)
        if step:
            if step.group(1) != stage:
                stage, from_sources = step.group(1), False
            from_sources = from_sources or bool(SOURCE_STEPS.search(line))
            cached = False
        elif CACHED_LAYER.match(line):
            cached = True
        elif LAYER.match(line) and from_sources and not cached:
            layers.append(LAYER.match(line).group(1))
    return layers


class Image:
    """An image that build_image made: id, name, and the layers made for it
    from the sources; remove() deletes them all, keeping the cached ones."""

    def __init__(self, image_id, name, layers):
        self.id = image_id
        self.name = name
        self.layers = layers

    def remove(self):
        # By name: an image that the build took whole from the cache only
        # loses this name.
        podman(["rmi", "--no-prune", self.name], check=False)
        for layer in reversed(self.layers):
            podman(["rmi", "--no-prune", layer], check=False)


def build_image(context, dockerfile, name):
    """Builds dockerfile (relative to context) as name with podman's layer
    cache; returns the Image."""
    work = tempfile.mkdtemp(prefix="corvane-podman-build-")
    try:
        iidfile = os.path.join(work, "iid")
        proc = podman(["build", "--pull=never", "--layers"] + LIMITS +
                      ["-f", os.path.join(context, dockerfile), "-t", name, "--iidfile", iidfile,
                       context], timeout=1800)
        with open(iidfile) as f:
            image_id = f.read().strip()
    finally:
        shutil.rmtree(work, True)
    output = (proc.stdout + proc.stderr).decode(errors="replace")
    return Image(image_id, name, fresh_source_layers(output))
