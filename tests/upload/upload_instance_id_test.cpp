// SPDX-License-Identifier: Apache-2.0
// Windows device instance IDs as SetupAPI gives them, recorded from real ports: a board's
// serial string, an interface of a composite device, an ID Windows made up, other buses.
// Built and run on Linux and, under Wine, in the Windows build.
#include <gtest/gtest.h>

#include "discovery.h"

using namespace h7upload;

TEST(UploadInstanceId, ReadsTheIdsAndTheSerialStringOfUsbDevicesOnly) {
    struct Case {
        const char *id;
        bool usb;
        UsbId ids;
        const char *serial;
        bool composite;
    } cases[] = {
        {R"(USB\VID_1209&PID_0001\1FA033000D51363438393230)",
         true,
         {0x1209, 0x0001},
         "1FA033000D51363438393230",
         false},
        {R"(usb\vid_1209&pid_0001\1fa033000d51363438393230)",
         true,
         {0x1209, 0x0001},
         "1fa033000d51363438393230",
         false},
        {R"(USB\VID_1209&PID_0001&MI_00\6&2C1D0E4F&0&0000)", true, {0x1209, 0x0001}, "", true},
        {R"(USB\VID_0483&PID_5740\5&3A8D5C1B&0&2)", true, {0x0483, 0x5740}, "", false}, // no serial string
        {R"(USB\VID_10C4&PID_EA60\0001)", true, {0x10C4, 0xEA60}, "0001", false},
        {R"(FTDIBUS\VID_0403+PID_6001+A50285BIA\0000)", false, {}, "", false},
        {R"(ACPI\PNP0501\1)", false, {}, "", false},
        {R"(USB\ROOT_HUB30\4&1B2A3C4D&0&0)", false, {}, "", false},
        {R"(USB\VID_1209&PID_0001&REV_0100\X)", false, {}, "", false},
        {R"(USB\VID_1209&PID_001\X)", false, {}, "", false},
        {R"(USB\VID_1209\X)", false, {}, "", false},
        {R"(USB\VID_1209&PID_0001)", false, {}, "", false},
        {R"(USB\VID_1209&PID_0001\)", false, {}, "", false},
        {R"(USB\VID_1209&PID_0001\A\B)", false, {}, "", false},
        {R"(USBX\VID_1209&PID_0001\A)", false, {}, "", false},
        {"", false, {}, "", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.id);
        auto got = parse_instance_id(c.id);
        ASSERT_EQ(got.has_value(), c.usb);
        if (!got) continue;
        EXPECT_EQ(got->id, c.ids);
        EXPECT_EQ(got->serial, c.serial);
        EXPECT_EQ(got->composite, c.composite);
    }
}
