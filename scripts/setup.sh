#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/setup.sh [PACKAGE...]: installs what the build and the tests need, or the Debian
# packages named, where they are missing.
# Another apt or dpkg at work (an unattended upgrade, a second setup.sh) is waited for, up
# to H7BOOT_APT_LOCK_WAIT seconds (default 600).
set -euo pipefail

packages=(
  cmake g++ make ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libcli11-dev libfmt-dev libelf-dev libunicorn-dev nlohmann-json3-dev
  gcc-arm-none-eabi picolibc-arm-none-eabi libstdc++-arm-none-eabi-picolibc binutils-arm-none-eabi
  python3 git
  clang libclang-rt-14-dev clang-format
  tshark sigrok-cli tmux gdb-multiarch
  help2man bash-completion man-db dpkg-dev file
  qemu-system-x86 busybox-static xz-utils
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
)
(($# == 0)) || packages=("$@")
lock_wait=${H7BOOT_APT_LOCK_WAIT:-600}

# A package whose triggers are still to run (another dpkg's work in progress) is installed.
installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null |
  awk '$2 == "installed" || $2 == "triggers-pending" || $2 == "triggers-awaited" {print $1}') || true
missing=()
for p in "${packages[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# apt-get fails at once when another apt or dpkg holds a lock it needs (dpkg's, or the
# package lists' during an update): it is tried again until the bound.
apt_get() {
  local start=$SECONDS out said=""
  # Through env: sudo would drop the variable, and debconf ask (tshark's capture question).
  until out=$($sudo env DEBIAN_FRONTEND=noninteractive apt-get -qq "$@" 2>&1 >/dev/null); do
    if ! grep -q 'Could not get lock' <<<"$out"; then
      printf '%s\n' "$out" >&2
      echo "setup: apt-get $1 failed" >&2
      return 1
    fi
    if ((SECONDS - start >= lock_wait)); then
      echo "setup: apt-get $1: another apt or dpkg still holds its lock after $lock_wait s" >&2
      return 1
    fi
    [ -n "$said" ] || echo "setup: waiting for another apt or dpkg to finish (up to $lock_wait s)" >&2
    said=1
    sleep 2
  done
}

echo "setup: installing ${missing[*]}" >&2
apt_get update --error-on=any
apt_get install -y --no-install-recommends "${missing[@]}"
