// SPDX-License-Identifier: Apache-2.0
// Why no board answered the sync, from what each port gave back: nothing, an echo of what
// was sent, bytes that are not replies, or a board that answers at another line rate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "progress.h"
#include "stop.h"
#include "transport.h"

namespace h7upload {

// The start of what went out on a port and what came back while the sync was unanswered.
class Heard {
  public:
    void sent(std::span<const uint8_t> bytes);
    void got(std::span<const uint8_t> bytes);
    bool silent() const { return got_total_ == 0; }
    // Everything that came back is what was sent, in order: a loopback, or a terminal that
    // echoes.
    bool echoed() const;
    // What the port did, as a phrase ("stayed silent ...").
    std::string describe() const;

  private:
    std::vector<uint8_t> sent_, got_; // the first bytes of each
    size_t got_total_ = 0;
};

// The common line rates, 115200 first: what a board left at another rate most likely runs at.
std::span<const uint32_t> common_rates();

// Tries the common rates other than the ports' own, on all of them at once; the first port
// and rate at which a board answers. The ports are left at their own rate.
struct Answer {
    size_t port;
    uint32_t rate;
};
std::optional<Answer> rate_that_answers(std::span<Transport *const> ports, Progress &progress, usec latency,
                                        const StopFlag *stop);

// The failed sync's error (Exit::no_board): for each port what it gave back, and for a UART
// port that gave nothing or garbage, a rate at which a board answers and the option to use.
Error no_board_error(std::span<Transport *const> ports, std::span<const Heard> heard, usec timeout, Progress &progress,
                     usec latency, const StopFlag *stop);

} // namespace h7upload
