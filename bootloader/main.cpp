// SPDX-License-Identifier: Apache-2.0
// Start-up decision: start the application at once, or serve the command loop with or
// without its 5-second time-out, then alternate between the loop and start attempts.
#include "board/stm32_util.h"
#include "board/watchdog.h"
#include "bootloader/bl_protocol.h"
#include "bootloader/custom.h"
#include "bootloader/support.h"

namespace {
constexpr unsigned default_timeout_ms = 5000;
}

int main() {
    custom_startup();
    uint32_t request = check_fast_reboot();
    bool watchdog = stm32_was_watchdog_reset();

    bool try_at_once;
    unsigned timeout_ms;
    if (watchdog) {
        try_at_once = true;
        timeout_ms = 0;
    } else if (request == BOOT_REQUEST_STAY) {
        try_at_once = false;
        timeout_ms = 0;
    } else if (request == BOOT_REQUEST_FAST) {
        try_at_once = true;
        timeout_ms = 0;
    } else {
        try_at_once = false;
        timeout_ms = default_timeout_ms;
    }

    // Every row clears the request before any start attempt: it is honoured once.
    set_fast_reboot(0);
    if (try_at_once) jump_to_app();

    init_uarts();
    flash_init();
    for (;;) {
        bootloader(timeout_ms);
        jump_to_app();
    }
}
