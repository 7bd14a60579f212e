// SPDX-License-Identifier: Apache-2.0
// h7boot-sim: one power-on of the simulated board, its ports as pseudo-terminals.
#include <cstdio>
#include <optional>
#include <system_error>

#include "board_session.h"
#include "options.h"

int main(int argc, char **argv) {
    SimOptions opt = parse_options(argc, argv);
    std::optional<BoardSession> session;
    try {
        session.emplace(opt);
    } catch (const std::system_error &e) {
        std::fprintf(stderr, "h7boot-sim: %s\n", e.what());
        return BoardSession::failed;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "h7boot-sim: %s\n", e.what());
        return BoardSession::usage;
    }
    session->run();
}
