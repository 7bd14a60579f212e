// SPDX-License-Identifier: Apache-2.0
// Failures of the uploader, each with the exit status the command line reports.
#pragma once

#include <stdexcept>
#include <string>

namespace h7upload {

// Distinct per kind of failure, so scripts can tell them apart. Everything up to and
// including board_type is detected before the device is changed in any way.
enum class Exit : int {
    ok = 0,
    internal = 1,     // a fault of the uploader itself
    usage = 2,        // bad command line
    port = 3,         // a port is missing, busy, not a terminal, or went away
    image = 4,        // unreadable file, not an image, or an image the bootloader cannot start
    fit = 5,          // image bytes outside the application area, or too large for it
    no_board = 6,     // no board answered the sync
    revision = 7,     // protocol revision other than the one spoken here
    board_type = 8,   // board type differs from --board-type
    no_reply = 9,     // the device stopped answering (or answered incompletely)
    failed = 10,      // the device answered FAILED
    invalid = 11,     // the device answered INVALID, or something that is not a reply
    verify = 12,      // CRC or read-back mismatch
    output = 13,      // the output file cannot be written
    not_started = 14, // after the boot command the board is back in its loop
};

struct Error : std::runtime_error {
    Error(Exit c, const std::string &what) : std::runtime_error(what), code(c) {}
    Exit code;
};

} // namespace h7upload
