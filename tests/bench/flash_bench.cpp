// SPDX-License-Identifier: Apache-2.0
// The flash stack's cost for an upload's flash work: the application area erased while blank,
// 1 MiB programmed through the write buffer in 252-byte pieces, the area erased again while
// written. Two ratios per run:
//   sim_per_datasheet  simulated time / the datasheet's time for the operations the work
//                      needs (1.0: no second erase, no word programmed twice, no extra wait)
//   sim_s_per_wall_s   simulated seconds per wall-clock second
// The driver is called on the benchmark thread; no kernel tick runs alongside.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "board/flash.h"
#include "bootloader/support.h"
#include "sim/chip/chip.h"

namespace {

// Typical times at 32-bit parallelism, the one the driver's erase sets.
constexpr double erase_s = 1.1, word_s = 130e-6;
constexpr uint32_t image_bytes = 1u << 20, piece = 252;
constexpr uint64_t area_sectors = 15, image_words = image_bytes / 32;
// What the work needs: every sector erased once per pass (erase-all), each flash word once,
// and one unlock per bank for the whole upload.
constexpr uint64_t erases_needed = 2 * area_sectors, unlocks_needed = 2;
constexpr double datasheet_s = erases_needed * erase_s + image_words * word_s;

bool failed = false;

bool erase_area() {
    for (uint32_t i = 0; flash_func_sector_size(i); ++i)
        if (!flash_func_erase_sector(i, true)) return false;
    return true;
}

bool program(const std::vector<uint32_t> &image) {
    for (uint32_t off = 0; off < image_bytes; off += piece) {
        uint32_t len = std::min(piece, image_bytes - off);
        if (!flash_write_buffer(off, &image[off / 4], uint8_t(len / 4))) return false;
    }
    return flash_write_flush();
}

void BM_EraseProgramErase(benchmark::State &state) {
    std::vector<uint32_t> image(image_bytes / 4);
    for (uint32_t i = 0; i < image.size(); ++i) image[i] = i * 0x9E3779B1u; // never a blank word
    double sim_s = 0, wall_s = 0;
    uint64_t erases = 0, words = 0, unlocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto chip = std::make_unique<sim::Chip>();
        chip->core.startup_state();
        fbuf = {};
        flash_base_page = 0;
        num_pages = 0;
        state.ResumeTiming();

        auto t0 = std::chrono::steady_clock::now();
        flash_init();
        flash_set_keep_unlocked(true);
        bool ok = erase_area() && program(image) && erase_area();
        flash_set_keep_unlocked(false);
        wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        sim_s += double(chip->clock.now()) / 1e6;
        erases += chip->flash.erases();
        words += chip->flash.words_programmed();
        unlocks += chip->flash.unlocks();
        if (!ok) {
            failed = true;
            state.SkipWithError("a flash operation failed");
            break;
        }
    }
    double n = double(state.iterations());
    if (n == 0) return;
    state.counters["sim_per_datasheet"] = sim_s / (n * datasheet_s);
    state.counters["sim_s_per_wall_s"] = sim_s / wall_s;
    state.counters["erases"] = double(erases) / n;
    state.counters["words"] = double(words) / n;
    state.counters["unlocks"] = double(unlocks) / n;
    if (std::fabs(sim_s / (n * datasheet_s) - 1.0) > 1e-9 || erases != erases_needed * uint64_t(n) ||
        words != image_words * uint64_t(n) || unlocks != unlocks_needed * uint64_t(n)) {
        failed = true;
        state.SkipWithError("the flash stack did work the upload does not need");
    }
}
BENCHMARK(BM_EraseProgramErase)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return failed ? 1 : 0;
}
