// SPDX-License-Identifier: Apache-2.0
// The power-cut sweep. An upload of a new image over an installed application is cut after
// every flash operation it makes (or every k-th) and inside operations: inside each erase,
// inside a sample of the image's flash words, and at many moments of the last one, the
// commit of the held-back vector table. Each cut is made on a board started afresh. Then the
// board is powered on as the cut left it and must hand off only into a complete image (the
// installed one or the new one), must not have changed the bootloader's page, and must take
// a new upload (started by a stay request), which it then starts.
//
//   power_cut_sweep [--kib N] [--every K] [--torn-body N] [--torn-commit N] [--jobs J]
//
// --kib: size of the new image (default 256); --every: cut after every K-th operation
// (default 1; the first and the last always); --torn-body: flash words of the image cut
// inside, at 10, 50 and 90 % of their time (default 100); --torn-commit: moments inside the
// commit (default 99); --jobs: boards at a time (default the cores). Exit status 0 when
// every check held, 1 when one did not (each is listed), 2 for a bad command line.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board/stm32_util.h"
#include "harness/board.h"
#include "harness/persisted.h"

using namespace h7test;
using sim::Flash;

namespace {

constexpr uint32_t app = 0x20000; // the application area's offset in the flash cells
constexpr uint32_t capacity = 0x1E0000;

struct Cut {
    uint64_t op;    // the nth flash operation of the upload, from 1
    sim::Time into; // microseconds into it; sim::forever: after it
    const char *where;
};

struct Plan {
    bytes installed, image;
    sim::PowerOn start;
};

// Starts fn(fd) in a child, whose firmware state is at its reset value because this process
// never runs firmware code; what the child writes to fd comes through the returned
// descriptor, and it ends well when fn returns true.
template <class F> std::pair<pid_t, int> start_child(F fn) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, -1};
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        _exit(fn(fds[1]) ? 0 : 1);
    }
    close(fds[1]);
    return {pid, fds[0]};
}

// What the child reported, once it has ended well.
std::optional<bytes> result_of(std::pair<pid_t, int> child) {
    auto [pid, fd] = child;
    if (pid < 0) return std::nullopt;
    bytes got = read_all(fd);
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return got;
}

template <class F> std::optional<bytes> in_child(F fn) {
    return result_of(start_child([&](int fd) { return write_all(fd, fn()); }));
}

// The host's side of an upload over UART7, command by command, stopping when the power is
// gone. True when the board answered everything as it should and took the boot.
bool upload(Board &b, const bytes &image) {
    Port p = Port::uart7;
    b.uart(p).timed = false;
    auto ask = [&](const bytes &cmd, const std::string &reply, Time within = ms(300)) {
        if (b.chip.flash.power_cut()) return false;
        bytes got = b.ask(p, cmd, (reply.size() + 1) / 3, within);
        return !b.chip.flash.power_cut() && hex(got) == reply;
    };
    if (!ask({0x21, 0x20}, "12 10")) return false;
    for (uint8_t item : {1, 2, 4})
        if (!ask({0x22, item, 0x20}, hex(le32(item == 1 ? 5 : item == 2 ? 1140 : capacity)) + " 12 10")) return false;
    if (!ask({0x23, 0x20}, "12 10", sec(60))) return false;
    for (size_t at = 0; at < image.size(); at += 252)
        if (!ask(program_command(image, at), "12 10")) return false;
    if (!ask({0x29, 0x20}, hex(le32(area_crc(image))) + " 12 10", sec(5))) return false;
    if (!ask({0x30, 0x20}, "12 10")) return false;
    b.run_for(ms(200));
    return true;
}

bytes area_with(const bytes &image) {
    bytes a(capacity, 0xFF);
    std::copy(image.begin(), image.end(), a.begin());
    return a;
}

// The flash operations of the whole upload, as a board makes them.
std::vector<Flash::Operation> operations(const Plan &plan) {
    auto got = in_child([&] {
        Board b(plan.start);
        bytes out;
        b.chip.flash.on_operation([&](const Flash::Operation &op) {
            put32(out, op.kind);
            put32(out, op.psize);
        });
        b.power_on();
        b.run_for(ms(1100));
        return upload(b, plan.image) ? out : bytes{};
    });
    std::vector<Flash::Operation> ops;
    if (!got) return ops;
    ByteReader r(*got);
    for (uint32_t kind, psize; r.u32(kind) && r.u32(psize);) ops.push_back({Flash::Operation::Kind(kind), 0, 0, psize});
    return ops;
}

struct Outcome {
    bool made = false, torn = false, half_image = false, page_changed = false, recovered = false;
    bool to_installed = false, to_new = false;
};

Outcome run_cut(const Plan &plan, const Cut &c) {
    Outcome o;
    // The upload, cut.
    auto cut = in_child([&] {
        Board b(plan.start);
        bool torn = false;
        if (c.into == sim::forever) b.chip.flash.power_cut_after(c.op, [] {});
        else b.chip.flash.power_cut_during(c.op, c.into, [&] { torn = true; });
        b.power_on();
        b.run_for(ms(1100));
        upload(b, plan.image);
        bytes out;
        put32(out, b.chip.flash.power_cut());
        put32(out, torn);
        put_power_on(out, b.chip.persistent());
        return out;
    });
    if (!cut) return o;
    ByteReader r(*cut);
    uint32_t made = 0, torn = 0;
    sim::PowerOn after;
    if (!r.u32(made) || !r.u32(torn) || !get_power_on(r, after)) return o;
    o.made = made;
    o.torn = torn;

    // The next power-on: what does it start? It is asked to start at once (what a power-on
    // without a host does after its 5 s wait, on the same flash), and when it stays, a new
    // upload follows on the same power-on; after a hand-off, on one with a stay request.
    auto recover = [&](Board &b) {
        b.run_for(ms(1100));
        return upload(b, plan.image) && b.runner.state() == sim::HostFirmwareThread::State::handed_off &&
               std::equal(plan.image.begin(), plan.image.end(), b.chip.flash.cells().begin() + app);
    };
    sim::PowerOn fast = after;
    fast.backup[0] = BOOT_REQUEST_FAST;
    auto seen = in_child([&] {
        Board b(fast);
        b.power_on();
        b.run_for(ms(10));
        bool handed_off = b.runner.state() == sim::HostFirmwareThread::State::handed_off;
        const auto &cells = b.chip.flash.cells();
        bytes area(cells.begin() + app, cells.begin() + app + capacity);
        bytes out;
        put32(out, handed_off && area == area_with(plan.installed));
        put32(out, handed_off && area == area_with(plan.image));
        put32(out, handed_off);
        put32(out, !std::equal(cells.begin(), cells.begin() + app, plan.start.flash.begin()));
        put32(out, !handed_off && recover(b));
        return out;
    });
    uint32_t to_installed = 0, to_new = 0, handed_off = 0, page_changed = 0, recovered = 0;
    if (!seen) return o;
    ByteReader s(*seen);
    if (!s.u32(to_installed) || !s.u32(to_new) || !s.u32(handed_off) || !s.u32(page_changed) || !s.u32(recovered))
        return o;
    o.to_installed = to_installed;
    o.to_new = to_new;
    o.half_image = handed_off && !to_installed && !to_new;
    o.page_changed = page_changed;
    o.recovered = recovered;
    if (handed_off) {
        sim::PowerOn stay = after;
        stay.backup[0] = BOOT_REQUEST_STAY;
        auto again = in_child([&] {
            Board b(stay);
            b.power_on();
            bytes out;
            put32(out, recover(b));
            return out;
        });
        o.recovered = again && rd32(*again, 0);
    }
    return o;
}

struct Totals {
    uint64_t after = 0, inside = 0, not_made = 0, half = 0, page = 0, recovered = 0;
    uint64_t to_installed = 0, to_new = 0;
    std::vector<std::string> failures;
};

void add(Totals &t, const Cut &c, const Outcome &o) {
    std::string what = std::string(c.where) + " op " + std::to_string(c.op) +
                       (c.into == sim::forever ? "" : " at " + std::to_string(c.into) + " us");
    if (!o.made) {
        ++t.not_made;
        t.failures.push_back(what + ": the cut did not come");
        return;
    }
    ++(o.torn ? t.inside : t.after);
    t.to_installed += o.to_installed;
    t.to_new += o.to_new;
    t.recovered += o.recovered;
    if (o.half_image) {
        ++t.half;
        t.failures.push_back(what + ": a half image was started");
    }
    if (o.page_changed) {
        ++t.page;
        t.failures.push_back(what + ": the bootloader's page changed");
    }
    if (!o.recovered) t.failures.push_back(what + ": a new upload did not start the image");
}

std::vector<Cut> plan_cuts(const std::vector<Flash::Operation> &ops, uint64_t every, uint64_t torn_body,
                           uint64_t torn_commit) {
    std::vector<Cut> cuts;
    uint64_t n = ops.size();
    for (uint64_t k = 1; k <= n; ++k)
        if (k == 1 || k == n || k % every == 0) cuts.push_back({k, sim::forever, "after"});
    std::vector<uint64_t> body;
    for (uint64_t k = 1; k < n; ++k) {
        const Flash::Operation &op = ops[k - 1];
        if (op.kind == Flash::Operation::erase) {
            sim::Time t = Flash::erase_time(op.psize, false);
            for (double f : {0.05, 0.5, 0.95}) cuts.push_back({k, sim::Time(f * double(t)), "inside erase"});
        } else {
            body.push_back(k);
        }
    }
    for (uint64_t i = 0; i < torn_body && !body.empty(); ++i) {
        uint64_t k = body[i * body.size() / torn_body];
        sim::Time t = Flash::program_time(ops[k - 1].psize, false);
        for (double f : {0.1, 0.5, 0.9}) cuts.push_back({k, sim::Time(f * double(t)), "inside word"});
        if (torn_body > body.size() && i + 1 >= body.size()) break;
    }
    sim::Time commit = Flash::program_time(ops[n - 1].psize, false);
    for (uint64_t i = 0; i < torn_commit; ++i)
        cuts.push_back({n, sim::Time(1 + i * (commit - 1) / torn_commit), "inside commit"});
    return cuts;
}

// The workers' outcome bytes as they come, with a line on standard error at every tenth of
// the cuts. A worker that died leaves its later cuts without an outcome.
std::vector<bytes> collect(const std::vector<std::pair<pid_t, int>> &workers, size_t total) {
    std::vector<bytes> results(workers.size());
    std::vector<pollfd> fds;
    size_t open = 0;
    for (const auto &w : workers) {
        fds.push_back({w.second, POLLIN, 0});
        open += w.second >= 0;
    }
    auto start = std::chrono::steady_clock::now();
    size_t done = 0, shown = 0;
    while (open > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (size_t j = 0; j < fds.size(); ++j) {
            if (!fds[j].revents) continue;
            uint8_t buf[256];
            ssize_t n = read(fds[j].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[j].fd);
                fds[j].fd = -1;
                --open;
                continue;
            }
            results[j].insert(results[j].end(), buf, buf + n);
            done += size_t(n);
        }
        if (done * 10 / total > shown) {
            shown = done * 10 / total;
            auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
            std::fprintf(stderr, "power_cut_sweep: %zu of %zu cuts checked, %lld s\n", done, total,
                         (long long)s.count());
        }
    }
    for (const auto &w : workers)
        if (w.first > 0) waitpid(w.first, nullptr, 0);
    return results;
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: power_cut_sweep [--kib N] [--every K] [--torn-body N] [--torn-commit N] [--jobs J]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv) {
    uint64_t kib = 256, every = 1, torn_body = 100, torn_commit = 99;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage();
        uint64_t v = std::strtoull(argv[++i], nullptr, 10);
        if (a == "--kib" && v >= 1 && v <= 1024) kib = v;
        else if (a == "--every" && v >= 1) every = v;
        else if (a == "--torn-body") torn_body = v;
        else if (a == "--torn-commit") torn_commit = v;
        else if (a == "--jobs" && v >= 1) jobs = unsigned(v);
        else usage();
    }

    // An installed application of 160 KiB (two sectors to erase) and a new image.
    Plan plan;
    plan.installed = startable_image(160 * 1024, 1);
    plan.image = startable_image(kib * 1024, 2);
    plan.start.flash.assign(Flash::mem_size, 0xFF);
    std::copy(plan.installed.begin(), plan.installed.end(), plan.start.flash.begin() + app);
    plan.start.backup[0] = BOOT_REQUEST_STAY;

    std::vector<Flash::Operation> ops = operations(plan);
    if (ops.empty()) {
        std::fprintf(stderr, "power_cut_sweep: the upload without a cut failed\n");
        return 1;
    }
    std::vector<Cut> cuts = plan_cuts(ops, every, torn_body, torn_commit);

    std::fprintf(stderr, "power_cut_sweep: %zu flash operations in the upload, %zu cuts, %u boards at a time\n",
                 ops.size(), cuts.size(), jobs);

    // Each job takes every jobs-th cut and sends one byte of outcome flags per cut as it ends.
    std::vector<std::pair<pid_t, int>> workers;
    for (unsigned j = 0; j < jobs; ++j)
        workers.push_back(start_child([&, j](int fd) {
            for (size_t i = j; i < cuts.size(); i += jobs) {
                Outcome o = run_cut(plan, cuts[i]);
                uint8_t f = uint8_t(o.made | o.torn << 1 | o.half_image << 2 | o.page_changed << 3 | o.recovered << 4 |
                                    o.to_installed << 5 | o.to_new << 6);
                if (!write_all(fd, {f})) return false;
            }
            return true;
        }));
    std::vector<bytes> results = collect(workers, cuts.size());

    Totals t;
    for (unsigned j = 0; j < jobs; ++j) {
        for (size_t i = j, n = 0; i < cuts.size(); i += jobs, ++n) {
            Outcome o;
            if (n < results[j].size()) {
                uint8_t f = results[j][n];
                o = {bool(f & 1), bool(f & 2), bool(f & 4), bool(f & 8), bool(f & 16), bool(f & 32), bool(f & 64)};
            }
            add(t, cuts[i], o);
        }
    }
    std::printf("upload: %llu KiB over a 160 KiB application, %zu flash operations\n", (unsigned long long)kib,
                ops.size());
    std::printf("cuts: %zu (after an operation %llu, inside one %llu)\n", cuts.size(), (unsigned long long)t.after,
                (unsigned long long)t.inside);
    std::printf("started after a cut: the installed application %llu, the new image %llu\n",
                (unsigned long long)t.to_installed, (unsigned long long)t.to_new);
    std::printf("bootable half images: %llu\n", (unsigned long long)t.half);
    std::printf("bootloader page changes: %llu\n", (unsigned long long)t.page);
    std::printf("recoveries by a new upload: %llu of %zu\n", (unsigned long long)t.recovered, cuts.size());
    for (const std::string &f : t.failures) std::printf("FAILED: %s\n", f.c_str());
    return t.failures.empty() ? 0 : 1;
}
