// SPDX-License-Identifier: Apache-2.0
// Uploads through the target image on the emulated core (h7boot.elf, cross-built by the tests),
// in virtual time, by a host in the benchmark that waits for each reply: sync and device
// information, erase, the image in 252-byte chunks, the checksum. Per link and image size:
//   instructions_per_byte    instructions the core ran while the chunks went in, per byte
//   instructions_per_wall_s  the emulator's rate over the whole upload
//   upload_wall_s            wall time of the whole upload
//   sim_s_per_wall_s         simulated seconds per wall second over it
// A run whose checksum differs from the image's is an error.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "common/bytes.h"
#include "harness/board.h"
#include "sim/chip/chip.h"
#include "sim/chip/master/emulated_m7.h"
#include "sim/surroundings/usb_host.h"

using h7test::bytes;
using sim::ms;

namespace {

constexpr uint8_t EOC = 0x20;

// The board with the image, and the host's end of one of its ports.
struct Board {
    sim::Chip chip{h7test::staying()};
    sim::UsbHost usb{chip};
    sim::EmulatedM7 cpu{chip, &chip.nvic};
    bool over_usb;

    explicit Board(bool usb_port) : over_usb(usb_port) {
        cpu.load_elf(H7_TARGET_IMAGE, sim::Flash::mem_base, sim::EmulatedM7::app_base);
        cpu.reset();
    }
    size_t available() { return over_usb ? usb.available() : chip.uart7.host_available(); }
    bytes ask(const bytes &cmd, size_t n, sim::Time within) {
        over_usb ? usb.send(cmd) : chip.uart7.host_send(cmd);
        cpu.run_until(chip.clock.now() + within, [&] { return available() >= n; });
        return over_usb ? usb.take() : chip.uart7.host_take();
    }
    // A command whose reply is `n` data bytes and RSP_SYNC RSP_OK.
    bool command(const bytes &cmd, size_t n, sim::Time within, bytes *data = nullptr) {
        bytes r = ask(cmd, n + 2, within);
        if (data) *data = r;
        return r.size() == n + 2 && r[n] == 0x12 && r[n + 1] == 0x10;
    }
};

void Upload(benchmark::State &state) {
    const bool usb = state.range(0) == 0;
    const size_t size = size_t(state.range(1));
    std::mt19937 rng(7);
    bytes image(size);
    for (auto &b : image) b = uint8_t(rng());
    double wall_s = 0, sim_s = 0, program_instructions = 0, instructions = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Board b(usb);
        // Until the port answers: the USB detach, then enumeration on USB; then whatever
        // answers to earlier tries are still under way.
        if (usb) b.cpu.run_until(sim::sec(5), [&] { return b.usb.configured(); });
        bool synced = false;
        for (int i = 0; i < 50 && !synced; ++i) synced = b.command({0x21, EOC}, 0, ms(100));
        b.ask({}, 1000, ms(50));
        state.ResumeTiming();
        if (!synced) {
            state.SkipWithError(b.cpu.fault() ? b.cpu.fault()->describe().c_str() : "no answer to OP_SYNC");
            break;
        }
        auto t0 = std::chrono::steady_clock::now();
        uint64_t i0 = b.cpu.instructions();
        sim::Time s0 = b.chip.clock.now();
        bool ok = true;
        for (uint8_t item : {1, 2, 4}) ok = ok && b.command({0x22, item, EOC}, 4, ms(100));
        ok = ok && b.command({0x23, EOC}, 0, sim::sec(60));
        uint64_t p0 = b.cpu.instructions();
        for (size_t at = 0; ok && at < size; at += 252) {
            ok = b.command(h7test::program_command(image, at), 0, ms(500));
        }
        program_instructions += double(b.cpu.instructions() - p0);
        bytes crc;
        ok = ok && b.command({0x29, EOC}, 4, sim::sec(10), &crc);
        wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        sim_s += double(b.chip.clock.now() - s0) / 1e6;
        instructions += double(b.cpu.instructions() - i0);
        if (!ok || h7test::rd32(crc, 0) != h7test::area_crc(image)) {
            state.SkipWithError(!ok ? "a command failed" : "checksum differs from the image's");
            break;
        }
    }
    double runs = double(state.iterations());
    state.counters["instructions_per_byte"] = program_instructions / runs / double(size);
    state.counters["instructions_per_wall_s"] = instructions / wall_s;
    state.counters["upload_wall_s"] = wall_s / runs;
    state.counters["sim_s_per_wall_s"] = sim_s / wall_s;
}

} // namespace

// Link (0 USB, 1 UART7 at 115200) and image size: the quick run, the 256 KiB case over USB,
// and the whole area over USB.
BENCHMARK(Upload)
    ->Args({0, 64 * 1024})
    ->Args({1, 64 * 1024})
    ->Args({0, 256 * 1024})
    ->Args({0, 1920 * 1024})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
