// SPDX-License-Identifier: Apache-2.0
// The program phase's speed on the simulated board with line-rate timing: on a UART the
// uploader keeps the wire busy, over USB it keeps the flash busy.
#include <gtest/gtest.h>

#include "upload_link.h"

using namespace h7test;

TEST(UploadSpeed, OnAUartTheWireStaysBusy) {
    auto p = program_phase(Port::uart7, 64 * 1024);
    RecordProperty("wire_ratio", std::to_string(p.wire_ratio()));
    EXPECT_GE(p.wire_ratio(), 0.90);
}

TEST(UploadSpeed, OverUsbTheFlashStaysBusy) {
    auto p = program_phase(Port::usb, 256 * 1024);
    RecordProperty("flash_ratio", std::to_string(p.flash_ratio()));
    EXPECT_GE(p.flash_ratio(), 0.90);
}
