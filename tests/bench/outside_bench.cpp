// SPDX-License-Identifier: Apache-2.0
// The simulated board as every user meets it: h7boot-sim in real (or fast) time and
// h7boot-upload as separate processes, over the pseudo-terminals. Each write's program phase
// (wall time, from the uploader's step lines as they come) against the bound of its link,
// computed in the same run from what the board reports about itself (the flash trace: the
// parallelism of every word; the ports trace: the UART's rate):
// - USB: the flash's own time for the words it programmed, or the bus time of the bytes at a
//   full-speed frame's bandwidth if that is longer; the frames add nothing certain, as the
//   next one may start at once. In fast time the flash costs no wall time: the bus alone;
// - UART, chunks in flight: the commands back to back on the wire, each chunk programmed once
//   its last byte is in and the chunk before it is done (the words it completes, from the
//   flash trace), then the last reply: the wire time of the commands and the last chunks'
//   programming where the flash is the faster, the first command, the flash time and the last
//   reply where it is the slower; in fast time the flash costs nothing. The line runs at the
//   UART's own rate: its divisor of the kernel clock rounds the one the trace names;
// - UART, stop and wait (--window 1): every command's and reply's bytes on the wire, plus
//   the flash time (real time only).
// The bounds are in simulated time, which in real time may lead the wall clock by up to 2 ms
// where the phase ends (where it starts, the board has been waiting for the host, at the wall
// clock's pace): the phase's bound in wall time is that much shorter. A phase shorter still
// means the bound is wrong (or, in fast time, that a link ran faster than its line rate), and
// is an error, as is a failed upload. Low ratios are reported, not refused: they depend on how
// busy the machine is.
//
// Counters: ratio (bound over phase), line_ratio (the image's bytes over what the line
// carries in the phase: 10 bits a byte at the UART's rate, or the frame's bandwidth), KB_per_s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "sim/chip/models/flash.h"
#include "system/sim_process.h"
#include "system/sim_protocol.h"
#include "system/wine.h"

using namespace h7sys;

namespace {

constexpr size_t max_chunk = 252;
// OP_PROGRAM, the length, EOC; the reply RSP_SYNC RSP_OK.
constexpr size_t command_overhead = 3, reply_bytes = 2;
// Bulk bytes a full-speed frame carries: 19 packets of 64 bytes.
constexpr double usb_bytes_per_s = 19 * 64 * 1000.0;
// How far real time lets the simulated clock run ahead of the wall clock.
constexpr double pacer_lead_s = 2e-3;
// The UARTs' kernel clock, which the serial driver divides by the rate, rounded.
constexpr uint32_t usart_kernel_hz = 100000000;

struct Link {
    const char *port;
    uint32_t baud;        // 0: USB; a UART moves to it with --set-baud unless it is 115200
    unsigned window = 0;  // chunks in flight (--window); 0: the uploader's default
    bool fast = false;    // --time fast
    bool windows = false; // the uploader built for Windows, under Wine, the port as COM1
};

struct Outcome {
    std::string error;
    double seconds = 0, bound = 0, line = 0; // line: the image's time on the bare line
};

// The time of a word at the parallelism a flash trace line names ("program 0x... x64 t=").
double word_seconds(const std::string &line) {
    auto at = line.find(" x");
    unsigned bits = at == std::string::npos ? 0 : unsigned(std::stoul(line.substr(at + 2)));
    unsigned psize = bits == 8 ? 0 : bits == 16 ? 1 : bits == 32 ? 2 : 3;
    return double(sim::Flash::program_time(psize, false)) / 1e6;
}

// The programming time of the words each chunk completes, from the flash trace (a word is
// programmed once the chunk that holds its last byte is in).
std::vector<double> chunk_flash(const std::vector<std::string> &lines, size_t size) {
    std::vector<double> flash((size + max_chunk - 1) / max_chunk);
    for (const auto &l : lines) {
        if (l.rfind("program 0x", 0) != 0) continue;
        size_t last = size_t(std::stoul(l.substr(8), nullptr, 16)) - app_base + 31;
        flash[std::min(last / max_chunk, flash.size() - 1)] += word_seconds(l);
    }
    return flash;
}

// The line rate of a UART set to `baud`.
double line_rate(uint32_t baud) { return double(usart_kernel_hz) / double((usart_kernel_hz + baud / 2) / baud); }

// The line rate the board reported for the port ("baud uart7 921600 t=") last before it
// programmed the first word: the uploader moves the port back once the write is over.
uint32_t reported_baud(const std::vector<std::string> &lines, const std::string &port) {
    uint32_t baud = 0;
    for (const auto &l : lines) {
        if (l.rfind("program 0x", 0) == 0) break;
        if (l.rfind("baud " + port + " ", 0) == 0) baud = uint32_t(std::stoul(l.substr(6 + port.size())));
    }
    return baud;
}

// The bound of the phase from the bytes it carried and the flash time it caused, chunk by
// chunk (chunk_flash).
double phase_bound(const Link &link, size_t size, const std::vector<double> &flash, uint32_t baud) {
    size_t chunks = flash.size();
    double commands = double(size + chunks * command_overhead), replies = double(chunks * reply_bytes);
    double all_flash = link.fast ? 0 : std::accumulate(flash.begin(), flash.end(), 0.0);
    if (link.baud == 0) {
        double bus = (commands + replies) / usb_bytes_per_s;
        return std::max(all_flash, bus);
    }
    double per_byte = 10.0 / line_rate(baud);
    if (link.window == 1) return (commands + replies) * per_byte + all_flash;
    double wire = 0, programmed = 0;
    for (size_t k = 0; k < chunks; ++k) {
        wire += double(std::min(max_chunk, size - k * max_chunk) + command_overhead) * per_byte;
        programmed = std::max(wire, programmed) + (link.fast ? 0 : flash[k]);
    }
    return programmed + reply_bytes * per_byte;
}

Outcome write_once(const Link &link, size_t size) {
    TempDir dir;
    const std::string image = dir.file("image.bin");
    write_file(image, startable_image(size, 11));
    std::vector<std::string> sim_args = {"--flash", dir.file("flash.bin"), "--trace", "flash,ports"};
    if (link.fast) sim_args.insert(sim_args.end(), {"--time", "fast"});
    SimBoard sim(sim_args);
    if (!sim.ready()) return {"the simulator did not start"};
    const bool usb = link.baud == 0;
    if (usb && !sim.wait_line("usb", 10s)) return {"the USB port was not configured"};

    // One Wine prefix for every Windows row, made at the first.
    static std::unique_ptr<TempDir> wine_dir;
    static std::unique_ptr<WinePrefix> wine;
    if (link.windows && !wine) {
        wine_dir = std::make_unique<TempDir>();
        wine = std::make_unique<WinePrefix>(wine_dir->path(), true);
    }
    if (link.windows) wine->attach(1, sim.port(link.port));

    std::vector<std::string> args = {"--port", link.windows ? "COM1" : sim.port(link.port)};
    if (usb) args.push_back("--usb"); // a terminal, not a cdc_acm port: say what it carries
    if (!usb && link.baud != 115200) args.insert(args.end(), {"--set-baud", std::to_string(link.baud)});
    if (link.window) args.insert(args.end(), {"--window", std::to_string(link.window)});
    args.insert(args.end(), {"write", link.windows ? windows_path(image) : image, "--no-boot"});
    std::unique_ptr<Process> uploader;
    if (link.windows) uploader = std::make_unique<WineUploader>(*wine, args);
    else uploader = std::make_unique<Uploader>(args);
    Process &up = *uploader;
    auto status = up.wait_exit(900s);
    sim.signal(SIGINT);
    sim.wait_exit(10s);
    if (status != 0) return {"the upload failed with status " + std::to_string(status.value_or(-1))};

    // The program phase runs from the end of the step before it to the end of its own last
    // line (off a terminal the uploader shows its progress every few seconds).
    auto lines = up.lines();
    auto times = up.line_times();
    auto is_program = [](const std::string &l) { return l.rfind("program", 0) == 0; };
    size_t first = size_t(std::find_if(lines.begin(), lines.end(), is_program) - lines.begin());
    size_t last = lines.size() - 1 - size_t(std::find_if(lines.rbegin(), lines.rend(), is_program) - lines.rbegin());
    if (first == 0 || first == lines.size()) return {"no program step in the uploader's output"};
    Outcome o;
    o.seconds = std::chrono::duration<double>(times[last] - times[first - 1]).count();

    uint32_t baud = usb ? 0 : reported_baud(sim.lines(), link.port);
    if (!usb && baud == 0) return {"the board reported no line rate"};
    o.bound = phase_bound(link, size, chunk_flash(sim.lines(), size), baud) - pacer_lead_s;
    o.line = usb ? double(size) / usb_bytes_per_s : double(size) * 10 / line_rate(baud);
    return o;
}

void OutsideWrite(benchmark::State &state, Link link, size_t size) {
    for (auto _ : state) {
        Outcome o = write_once(link, size);
        if (!o.error.empty()) {
            state.SkipWithError(o.error.c_str());
            return;
        }
        state.SetIterationTime(o.seconds);
        state.counters["ratio"] = o.bound / o.seconds;
        state.counters["bound_s"] = o.bound;
        state.counters["line_ratio"] = o.line / o.seconds;
        state.counters["KB_per_s"] = double(size) / 1e3 / o.seconds;
        if (o.seconds < o.bound)
            state.SkipWithError(link.fast ? "faster than its line rate" : "faster than the bound: the bound is wrong");
    }
}

void add(const Link &l, size_t size) {
    std::string name = l.baud ? std::string(l.port) + "_" + std::to_string(l.baud) : l.port;
    if (l.window) name += "_window" + std::to_string(l.window);
    if (l.fast) name += "_fast";
    if (l.windows) name += "_windows";
    name += "/" + std::to_string(size / 1024) + "KiB";
    benchmark::RegisterBenchmark(name.c_str(), OutsideWrite, l, size)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
}

} // namespace

int main(int argc, char **argv) {
    const Link links[] = {{"usb", 0}, {"uart7", 115200}, {"uart7", 921600}, {"uart7", 2000000}};
    for (const Link &l : links)
        for (size_t size : {size_t(64 * 1024), size_t(1024 * 1024)}) add(l, size);
    // Stop and wait beside the window, and each link in fast time.
    for (const Link &l : links) {
        if (l.baud > 115200) add({l.port, l.baud, 1}, 64 * 1024);
        add({l.port, l.baud, 0, true}, 64 * 1024);
    }
    // The Windows build under Wine beside the Linux build, on the same link and image.
    if (!wine_program().empty() && !windows_uploader().empty())
        for (const Link &l : {links[0], links[1]}) {
            add(l, 256 * 1024);
            add({l.port, l.baud, 0, false, true}, 256 * 1024);
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
