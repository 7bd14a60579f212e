#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/in-clean-root.sh COMMAND...: runs COMMAND in a clean clone of this repository's
# HEAD, inside a minimal Debian of this machine's release (debootstrap --variant=minbase)
# that has only the base system: whatever the command needs, the project's own scripts must
# install. A newcomer's machine, in short; CI runs the test command this way.
#
# The minimal root is made once and copied afresh for every run; the downloaded .deb files
# and the USB/IP test's guest kernel are kept between runs. All of it lives in
# H7BOOT_CI_CACHE (default /var/cache/h7boot-ci). The mirror is the one this machine's apt
# sources name, or H7BOOT_CI_MIRROR. Needs root, and installs debootstrap when it is missing.
# Exit status: the command's; 1 when a step of the set-up fails (one line names it), 2 for
# a bad command line.
set -euo pipefail

fail() {
  echo "in-clean-root: $*" >&2
  exit 1
}

(($#)) || { echo "usage: scripts/in-clean-root.sh COMMAND..." >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot, mounts)"
top=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
commit=$(git -C "$top" rev-parse HEAD)
. /etc/os-release
suite=${VERSION_CODENAME:?}
cache=${H7BOOT_CI_CACHE:-/var/cache/h7boot-ci}
base=$cache/$suite-minbase

# The first deb URI of the release's suite in apt's sources, deb822 files first.
host_mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" 'BEGIN { RS = "" } {
      deb = 0; ours = 0; uri = ""
      n = split($0, lines, "\n")
      for (i = 1; i <= n; i++) {
        m = split(lines[i], w, /[ \t]+/)
        if (w[1] == "Types:") for (j = 2; j <= m; j++) deb = deb || w[j] == "deb"
        if (w[1] == "Suites:") for (j = 2; j <= m; j++) ours = ours || w[j] == suite
        if (w[1] == "URIs:") uri = w[2]
      }
      if (deb && ours && uri != "") { print uri; exit }
    }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" '$1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
      if ($(i + 1) == suite) { print $i; exit }
    }' "$f"
  done
}
mirror=${H7BOOT_CI_MIRROR:-$(host_mirror | head -n 1)}
[ -n "$mirror" ] || fail "apt's sources name no mirror for $suite (set H7BOOT_CI_MIRROR)"

mkdir -p "$cache/apt-archives/partial" "$cache/vm" "$cache/runs" 2>/dev/null ||
  fail "cannot make the cache folders in $cache"
command -v debootstrap >/dev/null || "$top/scripts/setup.sh" debootstrap ||
  fail "debootstrap is not installed and could not be"

make_base() {
  local log=$cache/debootstrap.log
  echo "in-clean-root: making a minimal $suite root from $mirror (once; kept in $cache)" >&2
  rm -rf --one-file-system "$base.tmp"
  # In a mount namespace of its own: what it mounts in the new root goes with it, even when it fails.
  if ! unshare --mount --propagation private debootstrap --variant=minbase "$suite" "$base.tmp" "$mirror" >"$log" 2>&1; then
    # A full disk cuts its log short too: that is said instead of the log's last error.
    local why avail
    avail=$(df --output=avail -k "$cache" | tail -n 1)
    if ((avail < 1024)); then
      why="no space left in $cache"
    else
      why=$(grep -E '^(E|W): ' "$log" | tail -n 1 || tail -n 1 "$log")
    fi
    rm -rf --one-file-system "$base.tmp"
    fail "debootstrap failed: $why; its log: $log"
  fi
  mv "$base.tmp" "$base"
}
# One run makes the root while another waits for it.
exec {lock}>"$cache/base.lock"
flock "$lock"
if [ -x "$base/bin/bash" ]; then
  echo "in-clean-root: reusing the minimal $suite root made $(date -r "$base" '+%F %R') in $cache" >&2
else
  make_base
fi
flock -u "$lock"

root=$(mktemp -d "$cache/runs/root.XXXXXX" 2>/dev/null) || fail "cannot make a run folder in $cache/runs"
# The mounts are made in a mount namespace of the run's own (below): they go with its last
# process however the run ends, and none is ever seen here, so this removal cannot reach
# through one into /dev or the cache.
trap 'rm -rf --one-file-system "$root"' EXIT
copy_err=$({
  cp -a "$base/." "$root/" &&
    cp /etc/resolv.conf "$root/etc/resolv.conf" &&
    echo "deb $mirror $suite main" >"$root/etc/apt/sources.list" &&
    mkdir -p "$root/root/.cache/h7boot-vm" &&
    # The root is thrown away after the run: dpkg need not sync every file it unpacks.
    echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/unsafe-io"
} 2>&1) || fail "copying the minimal root failed: ${copy_err%%$'\n'*}"
clone_err=$(git clone -q --no-hardlinks "$top" "$root/root/h7boot" 2>&1 &&
  git -C "$root/root/h7boot" checkout -q --detach "$commit" 2>&1) ||
  fail "cloning $top failed: ${clone_err%%$'\n'*}"

in_root() {
  local root=$1 status=0 p
  shift
  for p in /proc /sys /dev /dev/pts "$cache/apt-archives:/var/cache/apt/archives" "$cache/vm:/root/.cache/h7boot-vm"; do
    mount --bind "${p%%:*}" "$root${p#*:}" 2>/dev/null ||
      { echo "in-clean-root: binding ${p%%:*} into the root failed" >&2; return 1; }
  done
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM="${TERM:-dumb}" ${CI:+CI="$CI"} /bin/bash -c 'cd /root/h7boot && exec "$@"' in-clean-root "$@" ||
    status=$?
  # What the command left running would keep the namespace, and with it the mounts.
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" != "$root" ] || kill -KILL "${p#/proc/}" 2>/dev/null || true
  done
  return "$status"
}

echo "in-clean-root: running $(printf '%q ' "$@")in a clean $suite root, on ${commit:0:12}" >&2
start() {
  unshare --mount --propagation private \
    bash -c "cache=$(printf '%q' "$cache"); $(declare -f in_root); in_root \"\$@\"" in-clean-root "$root" "$@"
}
if [ -t 0 ]; then
  # At a terminal the run is in the foreground: it can read it, and Ctrl-C reaches all of it.
  start "$@"
  exit
fi
# Elsewhere it has a process group of its own (job control on for this one start), so that a
# stop signal here reaches every process of the run; without it the run would ignore SIGINT.
set -m
start "$@" &
run=$!
set +m
trap 'kill -TERM -- -"$run" 2>/dev/null' INT TERM HUP
status=0
wait "$run" || status=$?
# A trapped signal ends the first wait early.
while kill -0 "$run" 2>/dev/null; do wait "$run" || status=$?; done
exit "$status"
