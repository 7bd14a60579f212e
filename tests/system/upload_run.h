// SPDX-License-Identifier: Apache-2.0
// The uploader for the system tests run to its end with its output (Uploader, in
// sim_process.h, starts it to be signalled), and a port with no board behind it. Files and
// images for it are sim_protocol.h's.
#pragma once

#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "system/sim_process.h"
#include "system/sim_protocol.h"

namespace h7sys {

inline const std::string sample_app = H7_SAMPLE_APP;

struct Result {
    int status = -1;
    std::string output; // standard output and standard error
    std::vector<std::string> lines;
    milliseconds took{};
    std::string first() const { return lines.empty() ? "" : lines.front(); }
};

// Waits for `p`, started at `t0`, to end, and collects its output.
inline Result finish(Process &p, std::chrono::steady_clock::time_point t0, milliseconds within = 120s) {
    Result r;
    r.status = p.wait_exit(within).value_or(-1);
    r.took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0);
    p.wait_line("\x01", 5s); // the rest of the output, up to its end
    r.lines = p.lines();
    for (auto &l : r.lines) r.output += l + "\n";
    return r;
}

inline Result upload(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                     milliseconds within = 120s) {
    auto t0 = std::chrono::steady_clock::now();
    Uploader p(args, env);
    return finish(p, t0, within);
}

// Waits until a line of `p` holds `text`; false after `within`.
inline bool wait_for_text(Process &p, const std::string &text, milliseconds within, size_t times = 1) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
        size_t n = 0;
        for (auto &l : p.lines()) n += l.find(text) != std::string::npos;
        if (n >= times) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A terminal with no board behind it; with noise, its far end keeps sending random bytes
// (now and then 12 10) and swallows whatever comes.
class FakePort {
  public:
    explicit FakePort(bool noise) {
        char name[64];
        int slave = -1;
        if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        close(slave);
        path_ = name;
        if (noise) thread_ = std::thread([this] { babble(); });
    }
    ~FakePort() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(master_);
    }
    const std::string &path() const { return path_; }

  private:
    void babble() {
        uint32_t seed = 1;
        while (!stop_) {
            uint8_t buf[16], sink[256];
            for (size_t i = 0; i < sizeof buf; ++i) {
                seed = seed * 1103515245 + 12345;
                buf[i] = i % 8 == 6 ? 0x12 : i % 8 == 7 ? 0x10 : uint8_t(seed >> 16);
            }
            (void)!::write(master_, buf, sizeof buf);
            while (::read(master_, sink, sizeof sink) > 0) {
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    int master_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

} // namespace h7sys
