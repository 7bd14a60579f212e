// SPDX-License-Identifier: Apache-2.0
#include "stop.h"

#include <csignal>
#include <cstring>

#include <fmt/core.h>
#include <unistd.h>

namespace h7upload {

namespace {

StopFlag flag{0};

void on_signal(int sig) {
    int expected = 0;
    if (!flag.compare_exchange_strong(expected, sig)) _exit(128 + sig); // the second one
}

} // namespace

StopFlag &stop_flag() { return flag; }

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a wait in poll() returns, and the work looks at the flag
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

std::string signal_name(int sig) {
    const char *abbrev = sigabbrev_np(sig);
    return abbrev ? fmt::format("SIG{}", abbrev) : fmt::format("signal {}", sig);
}

} // namespace h7upload
