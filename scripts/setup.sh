#!/usr/bin/env bash
# Installs the Debian packages that building and running corvane need; with
# --test also what the tests need (GNU parallel for the sharding recipe,
# Slurm and munge for the job array recipe, PyYAML for the Kubernetes
# manifest's check, Chromium for the report page, nghttpx as a TLS HTTP/2
# front, man-db for the manual pages' check, podman and debootstrap for the
# container image, systemd for systemd-analyze, which checks the timer
# recipe, strace, which shows the archive's directory syncs, node_exporter
# and promtool, which serve and check the metrics file). Further
# arguments are extra package names.
# Idempotent and quiet when everything is already there.
set -euo pipefail

# What building needs comes from scripts/packages.txt, the list that the
# image's build stage (deploy/Dockerfile) installs too; jq for the check
# command that scripts/demo.sh prints.
list=$(dirname "${BASH_SOURCE[0]}")/packages.txt
[[ -r $list ]] || { echo "setup: cannot read $list" >&2; exit 1; }
read -r -d '' -a packages < <(sed 's/#.*//' "$list") || true
packages+=(jq)
if [[ "${1:-}" == "--test" ]]; then
  shift
  packages+=(parallel slurmctld slurmd slurm-client munge python3-yaml chromium nghttp2-proxy man-db)
  packages+=(systemd)  # systemd-analyze verify of the timer recipe
  packages+=(strace)  # the archive's directory syncs, seen in a run's system calls
  # The metrics file (CORVANE_METRICS): node_exporter's textfile collector
  # serves it, promtool (in the prometheus package) checks it.
  packages+=(prometheus-node-exporter prometheus)
  # The container image's test: podman on the runc runtime (crun refuses
  # a hybrid cgroup layout), debootstrap for the Debian base images.
  packages+=(podman runc debootstrap)
fi
# Extra packages a caller may ask for (for example: clang for the fuzzers).
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
