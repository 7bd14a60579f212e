#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The guest kernel of the USB/IP test: Debian's own, the package that linux-image-amd64 depends
# on, fetched with apt-get and unpacked once per machine into a cache. Nothing is installed on
# the host. Prints the cache directory, which then holds:
#   vmlinux        the kernel as an uncompressed ELF (QEMU boots it through its PVH entry,
#                  which spares the guest unpacking it at every boot)
#   modules/*.ko   the modules the guest loads, in the order of modules/order
# The cache is $H7BOOT_VM_CACHE, or h7boot-vm under $XDG_CACHE_HOME (~/.cache).
set -euo pipefail

cache_root=${H7BOOT_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/h7boot-vm}

# Load order: each after what it needs (their .modinfo depends= lines). The network card is
# QEMU's e1000: with virtio-net, a few runs in a hundred under load had the guest's packets
# stop in its queue above the card for good (the ring empty, every send completed, TCP's
# retransmissions refused as still queued), while it still received.
modules=(e1000 usb-common usbip-core usbcore vhci-hcd cdc-acm)

package_name() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1
}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
pkg=$(package_name)
if [ -z "$pkg" ]; then
  # A machine whose package lists were never fetched knows no package yet.
  $sudo apt-get update -qq >&2
  pkg=$(package_name)
fi
[ -n "$pkg" ] || { echo "kernel.sh: apt-cache names no package for linux-image-amd64" >&2; exit 1; }

# The module list is part of the cache's name: a cache unpacked for another list lacks some.
dir=$cache_root/$pkg-$(printf '%s\n' "${modules[@]}" | sha256sum | head -c 12)
if [ -f "$dir/ready" ]; then
  echo "$dir"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/h7boot-vm-kernel.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "kernel.sh: fetching $pkg into $dir" >&2
# As root, apt would hand the download to its own user, who may not write here.
sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
(cd "$work" && apt-get download -q "${sandbox[@]}" "$pkg" >&2)
deb=$(ls "$work"/*.deb)

patterns=('./boot/vmlinuz-*')
for m in "${modules[@]}"; do patterns+=("*/$m.ko"); done
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" --wildcards "${patterns[@]}"

rm -rf "$dir"
mkdir -p "$dir/modules"
for m in "${modules[@]}"; do
  ko=$(find "$work/lib/modules" -name "$m.ko" | head -n 1)
  [ -n "$ko" ] || { echo "kernel.sh: $pkg has no module $m" >&2; exit 1; }
  cp "$ko" "$dir/modules/"
done
printf '%s\n' "${modules[@]}" >"$dir/modules/order"

# The bzImage holds the ELF kernel as an xz stream: setup sectors (byte 0x1F1) plus the boot
# sector, then the payload at payload_offset (0x248).
bz=$(ls "$work"/boot/vmlinuz-*)
setup_sects=$(od -An -tu1 -j $((0x1F1)) -N1 "$bz" | tr -d ' ')
payload_offset=$(od -An -tu4 -j $((0x248)) -N4 "$bz" | tr -d ' ')
start=$(((setup_sects + 1) * 512 + payload_offset))
tail -c +$((start + 1)) "$bz" >"$work/payload.xz"
xz -dc --single-stream "$work/payload.xz" >"$dir/vmlinux"
[ "$(head -c 4 "$dir/vmlinux" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] ||
  { echo "kernel.sh: the kernel in $pkg is not an xz-packed ELF" >&2; exit 1; }

touch "$dir/ready"
echo "$dir"
