// SPDX-License-Identifier: Apache-2.0
#include "harness/served.h"

#include <gtest/gtest.h>

#include "bootloader/bl_protocol.h"
#include "bootloader/support.h"
#include "kit/drivers/startup.h"

namespace h7test {

Served::Served(unsigned timeout_ms, const sim::PowerOn &p) : Board(p) {
    start([this, timeout_ms] {
        // The board's start-up hooks, then what main does once it has decided to stay.
        __early_init();
        __late_init();
        init_uarts();
        flash_init();
        for (;;) {
            entries.push_back(now());
            bootloader(timeout_ms);
            returns.push_back(now());
        }
    });
    // The ports carry data once init_uarts has paused for the USB detach.
    run_for(ms(1001));
}

void Served::open_gate(Port p) {
    ASSERT_EQ(hex(command(p, {0x21, 0x20}, 2)), "12 10");
    for (uint8_t item : {1, 2, 4}) ASSERT_EQ(command(p, {0x22, item, 0x20}, 6).size(), 6u);
}

} // namespace h7test
