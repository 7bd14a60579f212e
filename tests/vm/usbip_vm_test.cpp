// SPDX-License-Identifier: Apache-2.0
// The simulated board on a real Linux USB stack: h7boot-sim exports its USB device over
// USB/IP, and a Debian kernel in a small VM (QEMU, pure emulation) attaches it with its own
// vhci-hcd, enumerates it with its own USB core and binds its own cdc_acm. The uploader
// then runs inside the guest on /dev/ttyACM0, as on any Linux machine with a board plugged
// in. The guest reports what it saw as "vm: ..." lines (guest_init.sh); this side judges.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "system/sim_process.h"
#include "system/sim_protocol.h"

using namespace h7sys;

namespace {

const std::string vm_dir = H7_VM_DIR;

// The board's device and configuration descriptors, as the kernel keeps them in sysfs.
const std::string device_and_configuration =
    "12 01 10 01 02 00 00 40 09 12 01 00 00 02 01 02 03 01 "
    "09 02 43 00 02 01 00 c0 32 09 04 00 00 01 02 02 01 00 05 24 00 10 01 05 24 01 00 01 04 24 "
    "02 02 05 24 06 00 01 07 05 82 03 08 00 ff 09 04 01 00 02 0a 00 00 00 07 05 01 02 40 00 00 "
    "07 05 81 02 40 00 00";

// A program on the PATH, or "".
std::string on_path(const std::string &name) {
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(path, dir, ':');) {
        auto p = std::filesystem::path(dir) / name;
        if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p.string();
    }
    return {};
}

// A script's last line of output, which must succeed within the time.
std::string run_script(const std::vector<std::string> &args, std::chrono::seconds within) {
    Process p("/bin/bash", args);
    auto status = p.wait_exit(within);
    EXPECT_EQ(status, 0) << args.front();
    auto lines = p.lines();
    return lines.empty() ? std::string() : lines.back();
}

// One URB event of a usbmon capture.
struct UrbEvent {
    uint64_t id;
    char kind; // 'S' or 'C'
    uint8_t ep;
    int32_t status;
    uint64_t at; // microseconds
};

std::vector<UrbEvent> read_capture(const std::string &path) {
    bytes f = read_file(path);
    auto le = [&](size_t at, unsigned n) {
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) v |= uint64_t(f[at + i]) << (8 * i);
        return v;
    };
    std::vector<UrbEvent> out;
    for (size_t at = 24; at + 16 + 64 <= f.size(); at += 16 + le(at + 8, 4)) {
        size_t r = at + 16;
        out.push_back(
            {le(r, 8), char(f[r + 8]), f[r + 10], int32_t(le(r + 28, 4)), le(r + 16, 8) * 1000000 + le(r + 24, 4)});
    }
    return out;
}

// The guest's finding that starts with `key`, without the key.
std::string fact(const std::vector<std::string> &console, const std::string &key) {
    for (const auto &l : console)
        if (l.rfind("vm: " + key + " ", 0) == 0) return l.substr(5 + key.size());
    return "(none)";
}

} // namespace

TEST(UsbipVm, ALinuxKernelEnumeratesTheBoardAndTheUploaderWritesThroughItsTty) {
    std::string qemu = on_path("qemu-system-x86_64");
    if (qemu.empty())
        GTEST_SKIP() << "QEMU cannot run here: no qemu-system-x86_64 (scripts/setup.sh installs "
                        "qemu-system-x86)";

    // Fetched and unpacked once per machine; later runs find it in the cache.
    auto fetch_start = std::chrono::steady_clock::now();
    std::string kernel = run_script({vm_dir + "/kernel.sh"}, std::chrono::seconds(280));
    double fetch_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - fetch_start).count();
    ASSERT_TRUE(std::filesystem::exists(kernel + "/vmlinux")) << kernel;

    TempDir dir;
    // A 256 KiB image the bootloader would start: the sample application, then a pattern.
    bytes image = read_file(std::string(H7_SAMPLE_APP) + ".bin");
    ASSERT_FALSE(image.empty());
    for (size_t i = image.size(); i < 256 * 1024; ++i) image.push_back(uint8_t(i * 131 + (i >> 9)));
    write_file(dir.file("image.bin"), image);
    std::filesystem::copy(std::string(H7_SAMPLE_APP) + ".elf", dir.file("sample_app.elf"));
    run_script({vm_dir + "/initramfs.sh", dir.file("initramfs.cpio"), kernel, vm_dir + "/guest_init.sh", H7_ATTACH_PATH,
                H7BOOT_UPLOAD_PATH, dir.file("sample_app.elf"), dir.file("image.bin")},
               std::chrono::seconds(60));

    // Standard error to a file, to find the refusals in it.
    const std::string errors = dir.file("sim.err");
    Process sim("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>" + errors, sim_program(), "--usbip", "127.0.0.1:0", "--uid",
                            "0123456789ABCDEFFEDCBA98", "--usb-pcap", dir.file("usb.pcap")});
    auto listening = sim.wait_line("usbip ", 10s);
    ASSERT_TRUE(listening);
    std::string port = listening->substr(listening->rfind(':') + 1);
    ASSERT_TRUE(sim.wait_line("ready", 10s));

    auto vm_start = std::chrono::steady_clock::now();
    // Pure emulation (a stock kernel hangs under this machine's nested KVM), the console on
    // standard output, user-mode networking (the guest's 10.0.2.2 is the host's 127.0.0.1)
    // through an e1000 card (see kernel.sh) whose link is up at once (with QEMU's emulated
    // autonegotiation the guest saw it 2 s later), and no network boot ROM.
    std::vector<std::string> args;
    std::istringstream fixed("-accel tcg -m 256 -smp 1 -display none -monitor none -serial stdio "
                             "-no-reboot -netdev user,id=net -device "
                             "e1000,netdev=net,romfile=,autonegotiation=off");
    for (std::string w; fixed >> w;) args.push_back(w);
    // Every packet between the card and the user-mode network, kept with a failed run's
    // files: it shows which side a stalled connection stopped on.
    args.insert(args.end(), {"-object", "filter-dump,id=dump,netdev=net,file=" + dir.file("net.pcap")});
    args.insert(args.end(), {"-kernel", kernel + "/vmlinux", "-initrd", dir.file("initramfs.cpio"), "-append",
                             "console=ttyS0 quiet panic=-1 h7port=" + port});
    Process vm(qemu, args);
    bool ended = vm.wait_line("vm: end", 200s).has_value();
    double vm_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - vm_start).count();
    std::vector<std::string> console = vm.lines();
    std::string transcript;
    for (auto &l : console) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        transcript += l + "\n";
    }
    std::string sim_log;
    for (const auto &l : sim.lines()) sim_log += l + "\n";
    ASSERT_TRUE(ended) << transcript << "the simulator:\n" << sim_log;
    EXPECT_EQ(vm.wait_exit(20s), 0);
    std::printf("kernel ready in %.1f s; VM from start to power-off %.1f s\n", fetch_s, vm_s);
    for (const auto &l : console) // the steps and their times, for the log
        if (l.rfind("upload: ", 0) == 0 || l.rfind("vm: rc ", 0) == 0 || l.rfind("vm: attach ", 0) == 0 ||
            l.rfind("vm: detached", 0) == 0)
            std::printf("%s\n", l.c_str());

    // The kernel's view of the device: identity, strings, both CDC interfaces bound to
    // cdc_acm, a full-speed device at 12 Mb/s.
    EXPECT_EQ(fact(console, "attach").rfind("0 /dev/ttyACM0 ", 0), 0u);
    EXPECT_EQ(fact(console, "descriptors"), device_and_configuration);
    const std::map<std::string, std::string> device = {{"idVendor", "1209"},
                                                       {"idProduct", "0001"},
                                                       {"bcdDevice", "0200"},
                                                       {"bDeviceClass", "02"},
                                                       {"speed", "12"},
                                                       {"manufacturer", "Tarvane"},
                                                       {"product", "Quillet4R-bdshot-BL"},
                                                       {"serial", "0123456789ABCDEFFEDCBA98"}};
    for (const auto &[key, value] : device) EXPECT_EQ(fact(console, "device " + key), value) << key;
    EXPECT_EQ(fact(console, "interface 1-1:1.0"), "02 02 01 cdc_acm");
    EXPECT_EQ(fact(console, "interface 1-1:1.1"), "0a 00 00 cdc_acm");

    // The uploader through the kernel's tty: info, the sample application written and
    // verified, a 256 KiB image written and verified, each a new open after a close; the
    // write cut by the detach fails with a lost port, the write after a new attach succeeds
    // and boots.
    auto rc = [&](const std::string &step) {
        std::string r = fact(console, "rc " + step);
        return r.substr(0, r.find(' '));
    };
    EXPECT_EQ(rc("info"), "0");
    EXPECT_EQ(rc("sample"), "0");
    EXPECT_EQ(rc("image"), "0");
    EXPECT_EQ(rc("cut"), "3");
    EXPECT_EQ(rc("final"), "0");
    EXPECT_EQ(fact(console, "gone"), "(none)") << "the device did not leave at the hand-off";
    // vhci-hcd has a speed bit for low and high speed only, and says so at error level for
    // every full-speed device it attaches. Its own detach shuts the socket down under the
    // URBs it is still sending, and a write that cdc_acm submits in that moment finds the
    // port gone (which of these come depends on where the uploader's write stands): that,
    // between the detach and the next attach, is all there may be. (The guest marks both in
    // the kernel log.)
    const char *detach_errors[] = {"vhci_hcd: sendmsg failed", "usb 1-1: enqueue for inactive port",
                                   "acm_start_wb - usb_submit_urb(write bulk) failed: -19"};
    bool detaching = false;
    for (const auto &l : console) {
        if (l.rfind("vm: kernel-error ", 0) != 0) continue;
        if (l.find("h7vm: ") != std::string::npos) {
            detaching = l.find("h7vm: detach") != std::string::npos;
            continue;
        }
        if (l.find("vhci_device speed not set") != std::string::npos) continue;
        EXPECT_TRUE(detaching && std::any_of(std::begin(detach_errors), std::end(detach_errors),
                                             [&](const char *e) { return l.find(e) != std::string::npos; }))
            << l;
    }

    // The board: configured by the kernel twice, one detach, the hand-off at the end.
    EXPECT_EQ(sim.wait_exit(10s), 0);
    int usb = 0, attached = 0, detached = 0;
    for (const auto &l : sim.lines()) {
        usb += l.rfind("usb t=", 0) == 0;
        attached += l.rfind("usbip attached ", 0) == 0;
        detached += l.rfind("usbip detached", 0) == 0;
    }
    EXPECT_EQ(usb, 2);
    EXPECT_EQ(attached, 2);
    EXPECT_GE(detached, 1);
    EXPECT_TRUE(sim.has_line("handoff entry="));
    bytes err = read_file(errors);
    std::string err_text(err.begin(), err.end());
    EXPECT_EQ(err_text.find("usbip "), std::string::npos) << err_text;

    // Every close of the tty took back all the URBs cdc_acm held, and the detach ended the
    // rest: up to it, every URB submitted completed, and the 16 reads of each of the three
    // closes before it were unlinked.
    auto capture = read_capture(dir.file("usb.pcap"));
    auto cut = std::find_if(capture.begin(), capture.end(), [](const UrbEvent &e) { return e.status == -108; });
    ASSERT_NE(cut, capture.end());
    std::set<uint64_t> open;
    int unlinked_reads = 0;
    for (const auto &e : capture) {
        if (e.at > cut->at) break;
        if (e.kind == 'S') open.insert(e.id);
        if (e.kind == 'C') open.erase(e.id);
        unlinked_reads += e.kind == 'C' && e.ep == 0x81 && e.status == -104;
    }
    EXPECT_TRUE(open.empty()) << open.size() << " URBs never completed before the detach";
    EXPECT_GE(unlinked_reads, 3 * 16);

    if (HasFailure()) std::printf("The guest's console:\n%s", transcript.c_str());
}
