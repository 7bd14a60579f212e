// SPDX-License-Identifier: Apache-2.0
// A whole 1 MiB upload on a UART at 115200 baud with line-rate timing and the flash's
// datasheet timings, by a host that waits for each reply. Reports the upload time against
// the physical limit measured in the same run (the bytes on the wire at the line rate plus
// the erase and program times the flash cannot avoid), and the most the firmware adds
// between a command's last byte and its reply's first byte, beyond its flash operations.
#include <benchmark/benchmark.h>

#include <random>

#include "harness/served.h"

using namespace h7test;

namespace {

void StopAndWaitUpload(benchmark::State &state) {
    // One power-on per process: the firmware's state is the program's own.
    for (auto _ : state) {
        Served b;
        const Port port = Port::uart7;
        const Time byte_time = 87; // 10 bits at 115207 baud, rounded up as the line does
        auto &flash = b.chip.flash;
        // The programming parallelism the driver leaves in force (it sets x32 for erases).
        auto word_time = [&] {
            return sim::Flash::program_time(flash.registers().value(sim::Flash::CR) >> 4 & 3, false);
        };
        std::mt19937 rng(1);
        bytes img(1 << 20);
        for (auto &x : img) x = uint8_t(rng());

        uint64_t wire_bytes = 0;
        Time worst_added = 0;
        bool ok = true;
        // One command and its reply; returns the reply and accounts for the turnaround.
        auto exchange = [&](const bytes &cmd, size_t reply_len, Time within) {
            uint64_t words_before = flash.words_programmed();
            uint64_t erases_before = flash.erases();
            Time sent = b.now();
            bytes r = b.command(port, cmd, reply_len, within);
            ok = ok && r.size() == reply_len && r.back() == 0x10;
            wire_bytes += cmd.size() + r.size();
            Time last_in = sent + cmd.size() * byte_time;
            Time first_out = b.now() - reply_len * byte_time;
            Time flash_time = (flash.words_programmed() - words_before) * word_time() +
                              (flash.erases() - erases_before) * sim::Flash::erase_time(2, false);
            Time turnaround = first_out > last_in ? first_out - last_in : 0;
            Time added = turnaround > flash_time ? turnaround - flash_time : 0;
            if (added > worst_added) worst_added = added;
            return r;
        };

        Time start = b.now();
        exchange({0x21, 0x20}, 2, ms(100));
        for (uint8_t item : {1, 2, 4}) exchange({0x22, item, 0x20}, 6, ms(100));
        exchange({0x23, 0x20}, 2, sec(40));
        for (size_t at = 0; at < img.size(); at += 252) exchange(program_command(img, at), 2, sec(1));
        exchange({0x29, 0x20}, 6, sec(5));
        exchange({0x30, 0x20}, 2, sec(2));
        Time took = b.now() - start;

        Time limit = wire_bytes * byte_time + flash.words_programmed() * word_time() +
                     flash.erases() * sim::Flash::erase_time(2, false);
        if (!ok) state.SkipWithError("the upload did not go through");
        state.counters["upload_s"] = double(took) / 1e6;
        state.counters["limit_s"] = double(limit) / 1e6;
        state.counters["ratio_to_limit"] = double(took) / double(limit);
        state.counters["worst_firmware_turnaround_us"] = double(worst_added);
        if (worst_added >= 1000) state.SkipWithError("the firmware adds 1 ms or more to a reply");
    }
}

} // namespace

BENCHMARK(StopAndWaitUpload)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
