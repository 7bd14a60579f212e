// SPDX-License-Identifier: Apache-2.0
#include "stop.h"

#include <csignal>

#include <fmt/core.h>

namespace h7upload {

namespace {

// Keeps the first stop signal in one process-wide flag and turns signal numbers into text.
StopFlag flag{0};

} // namespace

StopFlag &stop_flag() { return flag; }

bool request_stop(int sig) {
    int expected = 0;
    // Swaps only from 0, so a later signal gets false and the first number stays.
    return flag.compare_exchange_strong(expected, sig);
}

std::string signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
#ifdef SIGHUP
    case SIGHUP: return "SIGHUP";
#endif
    default: return fmt::format("signal {}", sig);
    }
}

} // namespace h7upload
