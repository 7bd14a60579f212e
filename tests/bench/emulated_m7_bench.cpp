// SPDX-License-Identifier: Apache-2.0
// The emulated Cortex-M7's speed: the CPU master runs a bitwise CRC-32 (tests/fixtures/
// cpu_cases.S, case "crc") with the core at 400 MHz, the board's clock tree set as the
// firmware sets it. Counters per run:
//   instructions_per_wall_s  the emulator's rate, with time kept from the block hook
//   sim_s_per_wall_s         simulated seconds per wall second: the rate over the core clock
//                            in force (1.0: as fast as the chip)
// Each run checks the CRC it computed against zlib's.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>

#include "common/bytes.h"
#include "kit/drivers/hal.h"
#include "sim/chip/chip.h"
#include "sim/chip/master/emulated_m7.h"

namespace {

constexpr uint32_t CASE = 0x2001FFF0, RESULT = 0x20010000, crc_case = 11;

uint32_t word(sim::EmulatedM7 &cpu, uint32_t addr) { return h7test::rd32(cpu.read_memory(addr, 4), 0); }

void BM_BitwiseCrc(benchmark::State &state) {
    double wall_s = 0, sim_s = 0, instructions = 0, hz = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sim::Chip chip;
        stm32_clock_init();
        sim::EmulatedM7 cpu(chip, nullptr);
        cpu.load_elf(H7_CPU_CASES, sim::Flash::mem_base, sim::EmulatedM7::app_end);
        cpu.write_memory(CASE, {crc_case, 0, 0, 0});
        cpu.reset();
        sim::Time start = chip.clock.now();
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        if (cpu.run_until(start + sim::ms(state.range(0))) != sim::EmulatedM7::Stop::time)
            state.SkipWithError("the program stopped");
        wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        sim_s += double(chip.clock.now() - start) / 1e6;
        instructions += double(cpu.instructions());
        hz = double(cpu.core_clock_hz());
        uint32_t expected = ~uint32_t(crc32(0, chip.flash.cells().data(), 0x4000));
        if (word(cpu, RESULT + 4) == 0 || word(cpu, RESULT) != expected) state.SkipWithError("wrong CRC");
        state.ResumeTiming();
    }
    state.counters["instructions_per_wall_s"] = instructions / wall_s;
    state.counters["sim_s_per_wall_s"] = sim_s / wall_s;
    state.counters["core_clock_mhz"] = hz / 1e6;
}

} // namespace

BENCHMARK(BM_BitwiseCrc)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
