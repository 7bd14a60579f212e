// SPDX-License-Identifier: Apache-2.0
// Finding boards by their USB IDs in sysfs, against fixture trees: one board, none, two, a
// device with other IDs, and a port that went away between listing and opening.
#include <gtest/gtest.h>

#include "board/board_config.h"
#include "discovery.h"
#include "error.h"
#include "serial_port.h"
#include "upload_sysfs.h"

using namespace h7upload;
using h7test::FakeRoot;

namespace {

// Fills a FakeRoot tree with USB serial devices, passes its root to find_ports with one vendor and
// product pair, and compares the FoundPort entries that come back. The planted serial strings tell
// which device an entry belongs to. Opening is a separate step from listing, so a node removed in
// between shows up only when SerialPort is constructed. Parsing and printing of the IDs need no
// tree.
const UsbId board = board_usb_id();
const UsbId adapter{0x0403, 0x6001};

// Keeps the order of the entries, so comparing the result also checks how find_ports sorts.
std::vector<std::string> devices(const std::vector<FoundPort> &found) {
    std::vector<std::string> out;
    for (auto &f : found) out.push_back(f.device.filename().string());
    return out;
}

} // namespace

TEST(UploadDiscovery, FindsTheBoardByItsUsbIdsWithWhatUsbTellsOfIt) {
    FakeRoot root;
    root.add_usb(2, "ttyACM0", board, "1FA033000D51363438393230");
    auto found = find_ports(root.path(), board);
    ASSERT_EQ(found.size(), 1u);
    auto &f = found[0];
    EXPECT_EQ(f.device, root.path() / "dev/ttyACM0");
    EXPECT_EQ(f.by_id, root.path() / "dev/serial/by-id/usb-Tarvane_Quillet4R-bdshot-BL_1FA033000D51363438393230-if00");
    EXPECT_EQ(f.id, board);
    EXPECT_EQ(f.serial, "1FA033000D51363438393230");
    EXPECT_EQ(f.manufacturer, "Tarvane");
    EXPECT_EQ(f.product, "Quillet4R-bdshot-BL");
    EXPECT_EQ(board, (UsbId{BOARD_USB_VENDOR_ID, BOARD_USB_PRODUCT_ID})) << "the firmware's own IDs";
}

TEST(UploadDiscovery, NoneTwoAndOtherIds) {
    FakeRoot root;
    EXPECT_TRUE(find_ports(root.path(), board).empty()) << "a platform UART and a virtual terminal";
    EXPECT_EQ(searched(root.path(), board), fmt::format("no USB device {} has a serial port in {}", to_string(board),
                                                        (root.path() / "sys/class/tty").string()));
    root.add_usb(1, "ttyUSB0", adapter, "A50285BI");
    EXPECT_TRUE(find_ports(root.path(), board).empty()) << "an adapter with other IDs";
    // Added in reverse, ttyACM1 first, so the expected order cannot come from the order of
    // insertion.
    root.add_usb(4, "ttyACM1", board, "BBBB");
    root.add_usb(3, "ttyACM0", board, "AAAA");
    auto found = find_ports(root.path(), board);
    EXPECT_EQ(devices(found), (std::vector<std::string>{"ttyACM0", "ttyACM1"}));
    EXPECT_EQ(found[0].serial, "AAAA");
    // The adapter's terminal hangs a level further down; --usb-id finds it.
    found = find_ports(root.path(), adapter);
    // ASSERT, because found[0] below must not be read from an empty vector.
    ASSERT_EQ(devices(found), (std::vector<std::string>{"ttyUSB0"}));
    EXPECT_EQ(found[0].serial, "A50285BI");
}

TEST(UploadDiscovery, APortThatVanishedAfterListingIsRefusedWhenOpened) {
    FakeRoot root;
    root.add_usb(2, "ttyACM0", board, "AAAA");
    auto found = find_ports(root.path(), board);
    ASSERT_EQ(found.size(), 1u);
    // The entry in found still holds the old path, which is what SerialPort is then given.
    root.unplug_node("ttyACM0");
    try {
        SerialPort p(found[0].device.string(), 115200);
        ADD_FAILURE() << "opened a port that is gone";
    } catch (const Error &e) {
        EXPECT_EQ(e.code, Exit::port);
        EXPECT_NE(std::string(e.what()).find("no such port"), std::string::npos) << e.what();
    }
}

TEST(UploadDiscovery, UsbIdsAreReadAsLsusbPrintsThem) {
    EXPECT_EQ(parse_usb_id("1209:0001"), (UsbId{0x1209, 0x0001}));
    EXPECT_EQ(parse_usb_id("0403:6001"), adapter);
    EXPECT_EQ(parse_usb_id("abcd:EF"), (UsbId{0xABCD, 0x00EF}));
    // Covers an empty half, five digits, a third field and non-hex letters, plus a sign and a
    // space, which the strtoul family would accept.
    for (const char *bad :
         {"", "1209", "1209:", ":0001", "12345:0001", "1209:0001:2", "xyz:0001", "-1:2", "1209 :0001"})
        EXPECT_FALSE(parse_usb_id(bad)) << bad;
    // Each half is padded to four digits: 1 prints as 0001.
    EXPECT_EQ(to_string(UsbId{0x1209, 0x0001}), "1209:0001");
}
