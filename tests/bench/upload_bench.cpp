// SPDX-License-Identifier: Apache-2.0
// The uploader's program phase on the simulated board, in virtual time with line-rate
// timing: a UART's wire ratio at 115200, 921600 and 2000000 baud and USB's flash ratio,
// measured in the same run. Each measurement is a power-on of its own, in a forked child, so
// the firmware starts from its reset state.
#include <benchmark/benchmark.h>

#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "upload/upload_link.h"

using namespace h7test;

namespace {

// Runs the measurement in a child and returns its result; nullopt if the child failed.
std::optional<ProgramPhase> in_child(Port port, size_t size, uint32_t baud = 0) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ProgramPhase p = program_phase(port, size, {.set_baud = baud});
        bool ok = ::write(fds[1], &p, sizeof p) == ssize_t(sizeof p);
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    ProgramPhase p{};
    bool ok = pid > 0 && ::read(fds[0], &p, sizeof p) == ssize_t(sizeof p);
    close(fds[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return p;
}

void ProgramPhaseRatios(benchmark::State &state) {
    for (auto _ : state) {
        auto usb = in_child(Port::usb, 256 * 1024);
        if (!usb) return state.SkipWithError("an upload failed");
        state.counters["usb_flash_ratio"] = usb->flash_ratio();
        state.counters["usb_bytes_per_s"] = double(usb->size) / usb->seconds();
        bool low = usb->flash_ratio() < 0.9;
        for (uint32_t baud : {115200u, 921600u, 2000000u}) {
            auto uart = in_child(Port::uart7, 64 * 1024, baud == 115200 ? 0 : baud);
            if (!uart) return state.SkipWithError("an upload failed");
            std::string name = baud == 115200 ? "uart" : "uart_" + std::to_string(baud);
            state.counters[name + "_wire_ratio"] = uart->wire_ratio();
            state.counters[name + "_bytes_per_s"] = double(uart->size) / uart->seconds();
            low = low || uart->wire_ratio() < 0.9;
        }
        if (low) state.SkipWithError("below the required ratio");
    }
}
BENCHMARK(ProgramPhaseRatios)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
