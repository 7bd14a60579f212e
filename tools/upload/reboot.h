// SPDX-License-Identifier: Apache-2.0
// Back into the bootloader from a running application, as app/h7boot_app.h has an
// application recognise it: on a UART the request text at the application's rate, on a USB
// port the 1200-baud touch (the port set to 1200 baud and closed). And waiting for a port
// that is not there yet, or that the board brings back under another name.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "discovery.h"
#include "error.h"
#include "serial_port.h"

namespace h7upload {

using Deadline = std::chrono::steady_clock::time_point;

// The text an application's recogniser waits for.
std::span<const uint8_t> reboot_request();

// Sends the request at `app_baud` and puts the link back at its own rate once it is out.
void send_reboot_request(Transport &link, uint32_t app_baud);

// The error (Exit::no_board) for a sync that no board answered after the request.
Error reboot_failed(std::span<Transport *const> ports, uint32_t app_baud, usec waited);

// Opens `path` once it can be opened, trying until `deadline`; after it, the last refusal
// (Error(Exit::port)).
std::unique_ptr<SerialPort> open_when_there(const std::string &path, uint32_t baud, bool usb, Deadline deadline);

// The 1200-baud touch on `port` (closing it), then the port the bootloader comes back on:
// `port`'s own path once the application's port has gone (or a second has passed and it is
// still there), or one of a USB device with `id` under `root`, whichever opens first before
// `deadline`.
std::unique_ptr<SerialPort> touch_and_reopen(std::unique_ptr<SerialPort> port, uint32_t baud,
                                             const std::filesystem::path &root, UsbId id, Deadline deadline);

} // namespace h7upload
