// SPDX-License-Identifier: Apache-2.0
// A board whose firmware serves the command loop on its ports, as main does after its
// start-up decision (ports started, flash area sized), calling the loop again each time it
// returns but never starting an application.
#pragma once

#include <vector>

#include "harness/board.h"

namespace h7test {

class Served : public Board {
  public:
    explicit Served(unsigned timeout_ms = 0, const sim::PowerOn &p = {});
    // Times (since power-on) at which the loop was entered and returned.
    std::vector<Time> entries, returns;
    // Replies on a port to one command, with a little time for slow ones.
    bytes command(Port p, const bytes &cmd, size_t reply_len, Time within = ms(200)) {
        return ask(p, cmd, reply_len, within);
    }
    // OP_SYNC and the three device-information items that open the programming gate.
    void open_gate(Port p);
};

} // namespace h7test
