// SPDX-License-Identifier: Apache-2.0
// Ctrl-C, SIGTERM and SIGHUP (a closed terminal) while the uploader works. The first one
// asks the work to stop where the board is left waiting in its command loop with nothing
// half done (see Device); a second one ends the program at once. The handlers are the
// system's: stop_posix.cpp (signals; SIGPIPE ignored), stop_windows.cpp (console control
// events, as SIGINT and SIGTERM).
#pragma once

#include <atomic>
#include <string>

namespace h7upload {

// The number of the signal that asked for a stop; 0 while none has.
using StopFlag = std::atomic<int>;

// The flag the handlers set.
StopFlag &stop_flag();
// Sets the flag to `sig` (safe in a signal handler); false when a stop was asked for before.
bool request_stop(int sig);
void install_stop_handlers();
// "SIGINT", "SIGTERM", "SIGHUP".
std::string signal_name(int sig);

} // namespace h7upload
