// SPDX-License-Identifier: Apache-2.0
// The bootloader waiting for a host, as the chip runs it: the target image (h7boot.elf) on
// the emulated core, in its command loop for good (boot request "stay"), nothing arriving on
// any port, measured from 3 s after power-on, with the USB cable attached (the host's frames
// every millisecond) and without it. Counters per run:
//   awake        instructions executed per core cycle, the core clock read from RCC: the
//                share of the time the core spends out of WFI (the emulator counts one
//                instruction a cycle); 1.0 would be a core that never sleeps
//   per_ms       instructions executed per millisecond of waiting
#include <benchmark/benchmark.h>

#include <memory>

#include "board/stm32_util.h"
#include "sim/chip/chip.h"
#include "sim/chip/master/emulated_m7.h"
#include "sim/surroundings/usb_host.h"

namespace {

void BM_WaitingForAHost(benchmark::State &state) {
    const bool cable = state.range(0) != 0;
    const sim::Time settle = sim::sec(3), span = sim::sec(2);
    double awake = 0, per_ms = 0;
    for (auto _ : state) {
        sim::PowerOn p;
        p.backup[0] = BOOT_REQUEST_STAY;
        sim::Chip chip(p);
        std::unique_ptr<sim::UsbHost> host;
        if (cable) host = std::make_unique<sim::UsbHost>(chip);
        sim::EmulatedM7 cpu(chip, &chip.nvic);
        cpu.load_elf(H7_TARGET_IMAGE, sim::Flash::mem_base, sim::EmulatedM7::app_base);
        cpu.reset();
        if (cpu.run_until(settle) != sim::EmulatedM7::Stop::time) {
            state.SkipWithError("the bootloader stopped before it waited");
            return;
        }
        if (cable && !host->enumerated()) {
            state.SkipWithError("the board did not enumerate");
            return;
        }
        uint64_t before = cpu.instructions();
        if (cpu.run_until(settle + span) != sim::EmulatedM7::Stop::time) {
            state.SkipWithError("the bootloader stopped while it waited");
            return;
        }
        double executed = double(cpu.instructions() - before);
        awake = executed / (double(cpu.core_clock_hz()) * double(span) / 1e6);
        per_ms = executed / (double(span) / 1e3);
    }
    state.counters["awake"] = awake;
    state.counters["per_ms"] = per_ms;
}

} // namespace

BENCHMARK(BM_WaitingForAHost)->ArgName("usb")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
