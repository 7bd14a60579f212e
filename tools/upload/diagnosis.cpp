// SPDX-License-Identifier: Apache-2.0
#include "diagnosis.h"

#include <algorithm>

#include <fmt/core.h>

#include "protocol.h"

namespace h7upload {

namespace {

// Enough to tell an echo from a device of its own, and to show the first few bytes.
constexpr size_t kept = 64, shown = 8;

// Tried in this order. At 150 ms of sync each, a search that skips the port's own 115200 and finds
// nothing spends 10 * 150 ms = 1.5 s on timeouts.
constexpr uint32_t rates[] = {115200, 921600, 460800, 230400, 57600, 38400, 19200, 9600, 1000000, 2000000, 3000000};

// Two sync attempts at a rate (the second behind the filler that completes a half-read
// command), and no more.
constexpr usec per_rate{150000};

void keep(std::vector<uint8_t> &into, std::span<const uint8_t> bytes) {
    // Takes only what still fits: with 60 bytes held and 10 arriving, 64 - 60 = 4 are kept. The
    // inner min() keeps the unsigned subtraction from wrapping.
    size_t n = std::min(bytes.size(), kept - std::min(kept, into.size()));
    into.insert(into.end(), bytes.begin(), bytes.begin() + long(n));
}

} // namespace

void Heard::sent(std::span<const uint8_t> bytes) { keep(sent_, bytes); }

void Heard::got(std::span<const uint8_t> bytes) {
    keep(got_, bytes);
    // Counts the bytes past the 64 kept as well, so describe() can report the true total.
    got_total_ += bytes.size();
}

bool Heard::echoed() const {
    // Only the kept bytes are compared. The size test lets a partly returned echo count and stops
    // std::equal from reading past the end of sent_.
    return !got_.empty() && got_.size() <= sent_.size() && std::equal(got_.begin(), got_.end(), sent_.begin());
}

std::string Heard::describe() const {
    if (silent())
        return "stayed silent: no board, a board without power or held in reset, or one that took commands on another "
               "port (it answers only there until it is reset)";
    if (echoed())
        return fmt::format("echoed what was sent ({}): a loopback or a terminal that echoes, not a board",
                           hex_bytes(got_));
    auto first = std::span<const uint8_t>(got_).first(std::min(shown, got_.size()));
    return fmt::format("sent {} byte{} that {} not replies ({}{}): another device, or one at another line rate",
                       got_total_, got_total_ == 1 ? "" : "s", got_total_ == 1 ? "is" : "are",
                       got_total_ > shown ? "first: " : "", hex_bytes(first));
}

std::span<const uint32_t> common_rates() { return rates; }

std::optional<Answer> rate_that_answers(std::span<Transport *const> ports, Progress &progress, usec latency,
                                        const StopFlag *stop) {
    if (ports.empty()) return std::nullopt;
    std::vector<uint32_t> own;
    for (auto *p : ports) own.push_back(p->baud());
    // Runs on success and on an Error alike, before the function returns or rethrows, so callers
    // see each port at its own rate again.
    auto back = [&] {
        for (size_t i = 0; i < ports.size(); ++i) ports[i]->set_baud(own[i]);
    };
    progress.note(fmt::format("no answer at {} baud: trying the common rates", own[0]));
    QuietProgress quiet;
    for (uint32_t rate : rates) {
        if (rate == own[0]) continue;
        try {
            for (auto *p : ports) p->set_baud(rate);
            // find_board reports silence by throwing, so getting past this line means a board
            // answered.
            size_t at = find_board(ports, per_rate, quiet, latency, stop);
            back();
            return Answer{at, rate};
        } catch (const Error &e) {
            back();
            // Silence at this rate moves on to the next one; an error with another status ends the
            // search.
            if (e.code != Exit::no_board) throw;
        }
    }
    return std::nullopt;
}

Error no_board_error(std::span<Transport *const> ports, std::span<const Heard> heard, usec timeout, Progress &progress,
                     usec latency, const StopFlag *stop) {
    // A UART that gave nothing or bytes that are not replies may have a board at another rate.
    std::vector<Transport *> uarts;
    // `heard` must have an entry for each port, in the same order. Ports that are reliable() or
    // that echoed are left out; if none remain, rate_that_answers returns at once.
    for (size_t i = 0; i < ports.size(); ++i)
        if (!ports[i]->reliable() && !heard[i].echoed()) uarts.push_back(ports[i]);
    auto answer = rate_that_answers(uarts, progress, latency, stop);
    bool several = ports.size() > 1;
    std::string what;
    for (size_t i = 0; i < ports.size(); ++i) {
        Transport &p = *ports[i];
        // answer->port counts within `uarts`, not `ports`, hence the comparison of pointers: with
        // ports {usb, A, B} and uarts {A, B}, port 1 means B, which is ports[2].
        std::string said =
            answer && uarts[answer->port] == &p
                ? fmt::format("a board answers {}at {} baud, not at {}: use -b {}",
                              several ? "on " + p.name() + " " : "", answer->rate, p.baud(), answer->rate)
                : (several ? p.name() : "the port") + " " + heard[i].describe();
        what += (what.empty() ? "" : "; ") + said;
    }
    std::string names;
    for (auto *p : ports) names += (names.empty() ? "" : ", ") + p->name();
    return Error(Exit::no_board,
                 fmt::format("sync: no board answered on {} within {}: {}", names, seconds_text(timeout), what));
}

} // namespace h7upload
