// SPDX-License-Identifier: Apache-2.0
// Windows: the console's control events. Ctrl-C and Ctrl-Break are SIGINT; closing the
// console, logging off and shutting down are SIGTERM, with the statuses POSIX gives them.
#include "stop.h"

#include <csignal>
#include <cstdlib>

#include <windows.h>

namespace h7upload {

namespace {

BOOL WINAPI on_event(DWORD event) {
    int sig = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
    if (!request_stop(sig)) std::_Exit(128 + sig); // the second one
    // The system ends the process once a close, log-off or shut-down handler returns: this
    // one waits for the work to stop (the system allows some seconds).
    if (sig == SIGTERM) Sleep(INFINITE);
    return TRUE;
}

} // namespace

void install_stop_handlers() { SetConsoleCtrlHandler(on_event, TRUE); }

} // namespace h7upload
