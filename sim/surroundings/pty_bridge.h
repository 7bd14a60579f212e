// SPDX-License-Identifier: Apache-2.0
// The board's ports as pseudo-terminals, so that any serial program talks to a port as to a
// board. The master side stays open for the whole run: opening, closing and reopening the
// terminal never disturbs the board. While no program has the terminal open, output is
// dropped as on an unconnected line.
//
// The bridge only moves bytes; when they reach the port is the caller's business (the pacer
// delivers held input at the simulated time the bytes came in).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class PtyBridge {
  public:
    struct Port {
        // How many bytes the port's host end takes now; input beyond that stays in the
        // terminal, so a writing program is held back as by a real line.
        std::function<size_t()> room;
        std::function<void(const std::vector<uint8_t> &)> deliver;
    };

    // How the program on a terminal has set its end of the line: the rate, and what its
    // terminal does with a byte that came with a framing error (kept, dropped, turned into 0,
    // or marked FF 00 before it).
    struct HostLine {
        uint32_t baud = 0; // 0: unknown
        bool check_parity = false, ignore_errors = false, mark_errors = false;
    };

    PtyBridge();
    ~PtyBridge();
    PtyBridge(const PtyBridge &) = delete;
    PtyBridge &operator=(const PtyBridge &) = delete;

    // Opens a raw pseudo-terminal for a port and returns its index. Throws std::system_error.
    size_t add(Port port);
    const std::string &path(size_t i) const;

    // Output to the terminal: queued while a program has it open, dropped otherwise.
    void send(size_t i, const uint8_t *data, size_t n);

    // Writes queued output, then waits up to timeout_us of wall time (0: just looks) for
    // input that the ports have room for, and holds what came. True when input is held.
    // A signal ends the wait early, and so does input on one of `also` (left unread there,
    // but counted as traffic).
    bool wait(int64_t timeout_us, const std::vector<int> &also = {});
    // Output is queued for a terminal.
    bool has_output() const;
    // When bytes last crossed a terminal either way (or came on one of wait's `also`).
    std::chrono::steady_clock::time_point last_traffic() const { return last_traffic_; }
    // As last read: when input is held, and at every look for programs opening a terminal.
    const HostLine &host_line(size_t i) const;
    // Hands the held input to the ports.
    void deliver();
    // Before the end of a run: writes the queued output and gives the programs that listen
    // up to timeout_us to read it or to close the terminal, since closing the master side
    // discards what is unread.
    void drain(int64_t timeout_us);

  private:
    struct Term;
    void refresh();
    // Drains the notices of terminals opened since the last look; true if there were any.
    bool opened();
    void read_input(Term &t);
    void write_output(Term &t);
    static HostLine read_host_line(int master);
    // Whether the program has bytes still to read; nullopt when it cannot be asked.
    static std::optional<bool> unread(const Term &t);

    static constexpr std::chrono::microseconds refresh_interval{1000};
    std::vector<std::unique_ptr<Term>> terms_;
    std::chrono::steady_clock::time_point next_refresh_{};
    std::chrono::steady_clock::time_point last_traffic_{};
    int opens_; // inotify: a program opened a terminal, which a master does not show until then
};

} // namespace sim
