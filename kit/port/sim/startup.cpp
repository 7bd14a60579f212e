// Reset to main on the simulated chip. RAM initialisation is the process's own: every
// power-on is a fresh process, so file-scope state starts at its reset value.
#include <cstdio>
#include <cstdlib>

#include "hw/cortex.h"
#include "hw/mmio.h"
#include "kit/startup.h"

int h7boot_main(); // the firmware's main, renamed for the host build

namespace {
constexpr uint32_t SCB_VTOR = 0xE000ED08, SCB_CPACR = 0xE000ED88;
// The stacks at the bottom of RAM0, as board/board_layout.ld lays them out.
constexpr uint32_t main_stack_top = 0x20000000 + 0x600;
constexpr uint32_t process_stack_top = main_stack_top + 0x1C00;
} // namespace

void kit_reset(void) {
    cortex_disable_irq();
    cortex_set_msp(main_stack_top);
    cortex_set_psp(process_stack_top);
    mmio_write32(SCB_VTOR, 0x08000000);
    mmio_write32(SCB_CPACR, 0x00F00000); // FPU: full access to CP10 and CP11
    cortex_set_control(2); // thread mode on the process stack
    __cpu_init();
    __early_init();
    __late_init();
    h7boot_main();
    std::fprintf(stderr, "kit: main returned\n");
    std::abort();
}
