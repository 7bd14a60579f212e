// SPDX-License-Identifier: Apache-2.0
// Reset to main on the simulated chip. A power-on is a fresh process, whose loader gives the
// firmware's file-scope state its reset values; a system reset runs this again in the same
// process, and RAM initialisation puts them back (sim/chip/master/host_firmware.h).
#include <cstdio>
#include <cstdlib>

#include "hw/core_regs.h"
#include "hw/cortex.h"
#include "hw/mmio.h"
#include "kit/drivers/startup.h"
#include "sim/chip/master/host_firmware.h"

int h7boot_main(); // the firmware's main, renamed for the host build

namespace {
// The stacks at the bottom of RAM0 and the vector table at the start of the bootloader's page:
// the build takes their places from board/board_layout.ld.
constexpr uint32_t main_stack_top = RAM0_ORIGIN + MAIN_STACK_SIZE;
constexpr uint32_t process_stack_top = main_stack_top + PROCESS_STACK_SIZE;
} // namespace

void kit_reset(void) {
    // First, not after __early_init as on the chip: on the host nothing may run before it
    // keeps the state it starts from. __early_init leaves RAM alone either way.
    sim::host_firmware::initialise_ram();
    cortex_disable_irq();
    cortex_set_msp(main_stack_top);
    cortex_set_psp(process_stack_top);
    mmio_write32(SCB_VTOR, FLASH0_ORIGIN);
    mmio_write32(SCB_CPACR, SCB_CPACR_CP10_CP11_FULL); // the FPU
    cortex_set_control(2);                             // thread mode on the process stack
    __cpu_init();
    __early_init();
    __late_init();
    h7boot_main();
    std::fprintf(stderr, "kit: main returned\n");
    std::abort();
}
