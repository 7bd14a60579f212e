#!/bin/busybox sh
# SPDX-License-Identifier: Apache-2.0
# /init of the USB/IP test guest: a Debian kernel with busybox, vhci-hcd and cdc-acm. It
# attaches the simulated board from the host (10.0.2.2 is QEMU's way to it; the port comes on
# the kernel command line as h7port=N), looks at the device as the kernel sees it, and runs
# the uploader through /dev/ttyACM*. Every finding is a line "vm: ..." on the console, which
# the test on the host reads and judges; the guest itself judges nothing.
/bin/busybox --install -s /bin
export PATH=/bin
set -o pipefail
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

say() { echo "vm: $*"; }
# The kernel's error lines (level 3 or more urgent), with this script's own marks among
# them to show when each came.
mark() { echo "<6>h7vm: $1" >/dev/kmsg; }
kernel_errors() {
  dmesg -r | grep '^<[0-3]>\|h7vm: ' | while read -r l; do say "kernel-error $l"; done
}
end() {
  kernel_errors
  say end
  poweroff -f
}
now() { cut -d' ' -f1 /proc/uptime; }

for m in $(cat /lib/modules/order); do
  insmod "/lib/modules/$m.ko" || { say "insmod $m failed"; end; }
done
ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
ip route add default via 10.0.2.2
# The kernel starts the card's queue a moment after the card is up: a packet before then is
# lost, and the attach would wait for its connection's first retransmission.
for i in $(seq 100); do
  [ "$(cat /sys/class/net/eth0/operstate)" = up ] && break
  sleep 0.05
done
say "link $(cat /sys/class/net/eth0/operstate) $(now)"
port=$(sed -n 's/.*h7port=\([0-9]*\).*/\1/p' /proc/cmdline)
dev=/sys/bus/usb/devices/1-1
vhci=/sys/devices/platform/vhci_hcd.0

# The terminal cdc_acm made for the board's communications interface.
tty=
find_tty() {
  for i in $(seq 100); do
    for t in "$dev":1.0/tty/ttyACM*; do
      [ -e "$t" ] && [ -c "/dev/${t##*/}" ] && { tty=/dev/${t##*/}; return 0; }
    done
    sleep 0.1
  done
  return 1
}

attach() {
  mark attach
  t0=$(now)
  watch_step attach
  usbip_attach 10.0.2.2 "$port" 1-1 0 && find_tty
  say "attach $? $tty $(awk "BEGIN { print $(now) - $t0 }")"
  step_done
}

# A step that takes a minute has hung (with a virtio-net card, about once in a hundred runs
# the guest stopped sending in the middle of a write, and the step never ended): what the
# kernel was doing then goes into the host's failure message.
watch_step() {
  (
    sleep 60
    say "stuck in $1"
    # Twice, 5 s apart: which of the card's counters still move shows which way the
    # traffic stopped, and whether the card still interrupts.
    for i in 1 2; do
      sed -n 's/^ *eth0:/vm: net eth0:/p' /proc/net/dev
      grep eth0 /proc/interrupts | sed 's/^/vm: irq /'
      say "net tx-timeouts $(cat /sys/class/net/eth0/queues/tx-0/tx_timeout)"
      sed 's/^/vm: softnet /' /proc/net/softnet_stat
      grep '^TcpExt:' /proc/net/netstat | sed 's/^/vm: netstat /'
      sed 's/^/vm: tcp /' /proc/net/tcp
      [ $i = 2 ] || sleep 5
    done
    echo w >/proc/sysrq-trigger
    dmesg | sed -n '/sysrq: Show Blocked State/,$s/^/vm: blocked /p'
  ) &
  watchdog=$!
}
step_done() { kill "$watchdog" 2>/dev/null; }

# One uploader run: its output as "upload: ...", then "rc NAME STATUS SECONDS".
upload() {
  name=$1
  shift
  t0=$(now)
  watch_step "$name"
  h7boot-upload --port "$tty" "$@" 2>&1 | sed 's/^/upload: /'
  rc=$?
  step_done
  say "rc $name $rc $(awk "BEGIN { print $(now) - $t0 }")"
}

attach
[ -n "$tty" ] || end
say "descriptors" $(od -An -tx1 -v "$dev/descriptors")
for f in idVendor idProduct bcdDevice bDeviceClass speed manufacturer product serial; do
  say "device $f $(cat "$dev/$f")"
done
for i in "$dev":1.*; do
  say "interface ${i##*/} $(cat "$i/bInterfaceClass") $(cat "$i/bInterfaceSubClass")" \
    "$(cat "$i/bInterfaceProtocol") $(basename "$(readlink "$i/driver")")"
done

upload info info
upload sample write /data/sample_app.elf --verify --no-boot
upload image write /data/image.bin --verify --no-boot

# The cable pulled from this side in the middle of a write, while the chunks go out: the port
# goes away under the uploader, and a new attach enumerates the board again.
t0=$(now)
watch_step cut
{
  h7boot-upload --port "$tty" write /data/image.bin --no-boot 2>&1
  echo "rc=$?"
} | while read -r line; do
  echo "upload: $line"
  case $line in
    erase*)
      sleep 0.5
      mark detach
      echo 0 >"$vhci/detach"
      say "detached"
      ;;
    rc=*) say "rc cut ${line#rc=} $(awk "BEGIN { print $(now) - $t0 }")" ;;
  esac
done
while [ -e "$dev" ]; do sleep 0.1; done
step_done
attach
[ -n "$tty" ] && upload final write /data/sample_app.elf --verify
# The board hands off and its simulator ends: the kernel sees the device go.
while [ -e "$dev" ]; do sleep 0.1; done
say gone
end
