#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The USB/IP test guest's initramfs: static busybox, the kernel's modules, the attach
# helper, the uploader with the shared libraries it loads, and the files to upload.
#
#   initramfs.sh OUT.cpio KERNEL_DIR INIT ATTACH UPLOADER FILE...
#
# KERNEL_DIR is what kernel.sh prints; the FILEs land in /data.
set -euo pipefail
[ $# -ge 5 ] || { echo "usage: initramfs.sh OUT.cpio KERNEL_DIR INIT ATTACH UPLOADER FILE..." >&2; exit 2; }
out=$1 kernel=$2 init=$3 attach=$4 uploader=$5
shift 5

busybox=$(command -v busybox) || { echo "initramfs.sh: no busybox (busybox-static)" >&2; exit 1; }
if ldd "$busybox" >/dev/null 2>&1; then
  echo "initramfs.sh: $busybox is linked dynamically; the guest needs busybox-static" >&2
  exit 1
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/h7boot-vm-root.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,dev,proc,sys,tmp,data,lib/modules}
cp "$busybox" "$root/bin/busybox"
cp "$kernel"/modules/* "$root/lib/modules/"
install -m 755 "$init" "$root/init"
install -m 755 "$attach" "$root/bin/usbip_attach"
install -m 755 "$uploader" "$root/bin/h7boot-upload"
# The libraries where the dynamic loader looks for them, the loader itself included.
ldd "$uploader" | awk '/=> \// { print $3 } /^\t\// { print $1 }' | while read -r lib; do
  mkdir -p "$root/$(dirname "$lib")"
  cp -L "$lib" "$root/$lib"
done
cp "$@" "$root/data/"
(cd "$root" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) >"$out"
