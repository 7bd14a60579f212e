// SPDX-License-Identifier: Apache-2.0
// POSIX: SIGINT, SIGTERM and SIGHUP (the terminal closed); SIGPIPE ignored.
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
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // A reader of the output that quits ends the output (text.h), not the work.
    signal(SIGPIPE, SIG_IGN);
}

} // namespace h7upload
