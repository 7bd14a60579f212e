// SPDX-License-Identifier: Apache-2.0
// POSIX: SIGINT and SIGTERM.
#include "stop.h"

#include <csignal>

#include <unistd.h>

namespace h7upload {

namespace {

void on_signal(int sig) {
    if (!request_stop(sig)) _exit(128 + sig); // the second one
}

} // namespace

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a wait in poll() returns, and the work looks at the flag
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

} // namespace h7upload
