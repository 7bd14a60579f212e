// SPDX-License-Identifier: Apache-2.0
// The USB capture of h7boot-sim: a pcap of Linux usbmon records that tshark dissects, with the
// board's descriptors in it as the virtual host read them during enumeration.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "board/board_config.h"
#include "system/sim_process.h"

using namespace h7sys;

namespace {

// Runs a command and returns what it printed on standard output.
std::string output_of(const std::string &command) {
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(command.c_str(), "r"), pclose);
    if (!p) return {};
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
    return out;
}

} // namespace

TEST(SimUsbPcap, TsharkShowsTheDeviceAndProduct) {
    ASSERT_EQ(std::system("command -v tshark > /dev/null"), 0) << "tshark is needed (Debian package tshark)";
    TempDir dir;
    const std::string pcap = dir.file("usb.pcap");
    SimBoard sim({"--usb-pcap", pcap, "--uid", "0123456789ABCDEF00112233", "--time", "virtual", "--stop-after", "4"});
    ASSERT_EQ(sim.wait_exit(60s), 0);

    const std::string fields =
        output_of("tshark -r " + pcap + " -T fields -e usb.idVendor -e usb.idProduct -e usb.bString 2>/dev/null");
    char vendor[16], product[16];
    std::snprintf(vendor, sizeof vendor, "0x%04x", BOARD_USB_VENDOR_ID);
    std::snprintf(product, sizeof product, "0x%04x", BOARD_USB_PRODUCT_ID);
    EXPECT_NE(fields.find(std::string(vendor) + "\t" + product), std::string::npos) << fields;
    EXPECT_NE(fields.find("Quillet4R-bdshot-BL"), std::string::npos) << fields;
    EXPECT_NE(fields.find("Tarvane"), std::string::npos) << fields;
    // The serial number reads as the unique ID was given.
    EXPECT_NE(fields.find("0123456789ABCDEF00112233"), std::string::npos) << fields;
}
