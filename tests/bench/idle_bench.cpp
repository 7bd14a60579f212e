// SPDX-License-Identifier: Apache-2.0
// A simulated board left open waiting for a host, as a user leaves one: h7boot-sim in real
// time, the USB cable attached (the virtual host's frames every millisecond), nobody on any
// port, measured from a second after the host configured the device. Both firmwares: the one
// built for the host, and the target image on the emulated core. Counters per run:
//   cpu_share     the process's CPU time (user and system) over the span; goal: at most 0.01
//   wakeups_per_s its voluntary context switches (its sleeps) per second; goal: at most 100
// A figure above its goal is an error. The span is the argument, in seconds (30 in a full
// run; the quick check takes a short one, where the clock tick makes cpu_share coarse).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>

#include "system/sim_process.h"

using namespace h7sys;

namespace {

constexpr double cpu_goal = 0.01, wakeups_goal = 100;

void WaitingForAHost(benchmark::State &state, [[maybe_unused]] bool emulated) {
    const auto span = std::chrono::seconds(state.range(0));
    for (auto _ : state) {
        std::vector<std::string> args;
#ifdef H7_TARGET_IMAGE
        if (emulated) args = {"--firmware", H7_TARGET_IMAGE};
#endif
        SimBoard sim(args);
        if (!sim.ready() || !sim.wait_line("usb", 10s)) {
            state.SkipWithError("the board did not come up");
            return;
        }
        std::this_thread::sleep_for(1s);
        ProcessCost before = cost_of(sim.pid());
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(span);
        ProcessCost after = cost_of(sim.pid());
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double cpu = (after.cpu_s - before.cpu_s) / wall, wakeups = double(after.wakeups - before.wakeups) / wall;
        state.counters["cpu_share"] = cpu;
        state.counters["wakeups_per_s"] = wakeups;
        if (cpu > cpu_goal || wakeups > wakeups_goal) {
            // An error's row shows no counters: the figures go into its message.
            char why[96];
            std::snprintf(why, sizeof why, "above the goal: cpu_share=%.4f wakeups_per_s=%.1f", cpu, wakeups);
            state.SkipWithError(why);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::pair<const char *, bool>> firmwares = {{"host_firmware", false}};
#ifdef H7_TARGET_IMAGE
    firmwares.emplace_back("target_image", true);
#endif
    for (auto [name, emulated] : firmwares)
        benchmark::RegisterBenchmark(name, WaitingForAHost, emulated)
            ->ArgName("s")
            ->Arg(30)
            ->Arg(3)
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
