// SPDX-License-Identifier: Apache-2.0
// The GDB server's cost to a run, seen from a client on a socket. The program is the CPU
// master's bitwise CRC-32 (tests/fixtures/cpu_cases.S, case "crc") at 400 MHz.
//   BM_DebuggerAttached  the emulator's rate with a client attached, no breakpoint or
//                        watchpoint set and the core continued, over the same simulated span
//                        as a run of the same program without a server, in the same
//                        iteration. Counters: attached_ips, alone_ips, ratio (target: 0.9 or
//                        more), bound (0.9).
//   BM_BreakpointHit     from a client's `c` to its stop reply, for a breakpoint one
//                        instruction ahead, against the round trip of `?` on the same
//                        connection. Counters: hit_us and round_trip_us (medians).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "kit/drivers/hal.h"
#include "sim/chip/chip.h"
#include "sim/chip/master/emulated_m7.h"
#include "sim/surroundings/gdb_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t CASE = 0x2001FFF0, crc_case = 11;
constexpr double bound = 0.9;

// A client in no-ack mode: a packet out, the reply's data back.
class Client {
  public:
    explicit Client(const std::string &address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(std::stoi(address.substr(address.rfind(':') + 1))));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ok_ = ok_ && ask("QStartNoAckMode") == "OK";
    }
    ~Client() { ::close(fd_); }
    bool ok() const { return ok_; }
    std::string ask(const std::string &data) {
        std::string out = h7test::gdb_packet(data);
        if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return {};
        std::string in;
        for (;;) {
            char c;
            if (::recv(fd_, &c, 1, 0) != 1) return {};
            in += c;
            size_t hash = in.find('#');
            if (hash != std::string::npos && in.size() == hash + 3) break;
        }
        size_t start = in.find('$');
        return start == std::string::npos ? std::string() : in.substr(start + 1, in.find('#') - start - 1);
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

// The CRC case from reset, the clock tree at 400 MHz.
struct Board {
    sim::Chip chip;
    sim::EmulatedM7 cpu{chip, nullptr};
    Board() {
        stm32_clock_init();
        cpu.load_elf(H7_CPU_CASES, sim::Flash::mem_base, sim::EmulatedM7::app_end);
        cpu.write_memory(CASE, {crc_case, 0, 0, 0});
        cpu.reset();
    }
};

// The server on its own thread (it runs the core), ended by the client's kill.
struct Served {
    sim::GdbServer server;
    std::thread runner;
    explicit Served(Board &b) : server(b.chip, b.cpu, "127.0.0.1", 0), runner([this] { server.run(true); }) {}
    ~Served() { runner.join(); }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_DebuggerAttached(benchmark::State &state) {
    const sim::Time span = sim::ms(state.range(0));
    double attached_ips = 0, alone_ips = 0;
    for (auto _ : state) {
        {
            Board alone;
            auto t0 = Clock::now();
            alone.cpu.run_until(alone.chip.clock.now() + span);
            alone_ips = double(alone.cpu.instructions()) / seconds(Clock::now() - t0);
        }
        Board debugged;
        // The end of the span halts the core as an interrupt would; the client hears of it.
        debugged.chip.clock.at(debugged.chip.clock.now() + span, [&] { debugged.cpu.stop(); });
        double wall = 0;
        {
            Served s(debugged);
            Client client(s.server.address());
            if (!client.ok()) {
                state.SkipWithError("no connection to the server");
                client.ask("k");
                break;
            }
            auto t0 = Clock::now();
            if (client.ask("c").rfind("T02", 0) != 0) state.SkipWithError("no stop at the span's end");
            wall = seconds(Clock::now() - t0);
            client.ask("vKill;1");
        }
        attached_ips = double(debugged.cpu.instructions()) / wall;
    }
    state.counters["attached_ips"] = attached_ips;
    state.counters["alone_ips"] = alone_ips;
    state.counters["ratio"] = attached_ips / alone_ips;
    state.counters["bound"] = bound;
}

void BM_BreakpointHit(benchmark::State &state) {
    std::vector<double> hits, trips;
    for (auto _ : state) {
        Board board;
        const uint32_t entry = board.cpu.reg(UC_ARM_REG_PC) & ~1u;
        char pc[16], z[32];
        std::snprintf(pc, sizeof pc, "Pf=%02x%02x%02x%02x", entry & 0xFF, entry >> 8 & 0xFF, entry >> 16 & 0xFF,
                      entry >> 24);
        std::snprintf(z, sizeof z, "Z1,%x,2", entry + 2); // the second instruction
        Served s(board);
        Client client(s.server.address());
        if (!client.ok() || client.ask(z) != "OK") {
            state.SkipWithError("no breakpoint");
            client.ask("k");
            break;
        }
        for (int i = 0; i < 100; ++i) {
            client.ask(pc);
            auto t0 = Clock::now();
            if (client.ask("c").find("hwbreak") == std::string::npos) state.SkipWithError("no hit");
            auto t1 = Clock::now();
            client.ask("?");
            auto t2 = Clock::now();
            hits.push_back(seconds(t1 - t0) * 1e6);
            trips.push_back(seconds(t2 - t1) * 1e6);
        }
        client.ask("vKill;1");
    }
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["hit_us"] = median(hits);
    state.counters["round_trip_us"] = median(trips);
}

} // namespace

BENCHMARK(BM_DebuggerAttached)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BreakpointHit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
