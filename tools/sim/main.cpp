// SPDX-License-Identifier: Apache-2.0
// h7boot-sim: one power-on of the simulated board, its ports as pseudo-terminals.
#include <cstdio>
#include <optional>

#include "board_session.h"
#include "options.h"

int main(int argc, char **argv) {
    SimOptions opt = parse_options(argc, argv);
    std::optional<BoardSession> session;
    // The command line is sound by now: what fails here is the board's set-up (a file, a
    // link, a socket).
    try {
        session.emplace(opt);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "h7boot-sim: %s\n", e.what());
        return BoardSession::failed;
    }
    session->run();
}
