// SPDX-License-Identifier: Apache-2.0
#include "reboot.h"

#include <thread>

#include <fmt/core.h>
#include <vector>

#include "app/h7boot_app.h"
#include "error.h"
#include "protocol.h"

namespace h7upload {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Brings a board from its running application back to a port its bootloader answers on. A link
// gets the request text written at the application's rate, while a USB port is closed at the touch
// rate and then looked for again, under its old path or a new one. Both opening loops poll against
// an absolute deadline: a refusal with Exit::port means "not yet", and another error ends the wait
// at once.
constexpr auto poll_interval = 100ms;
// How long an application's port may take to go away after the touch.
constexpr auto leaving = 1s;

bool gone(const std::string &path) {
    std::error_code ec;
    // With the error_code overload a path that cannot be examined reads as not existing, so it
    // counts as gone.
    return !fs::exists(path, ec);
}

} // namespace

std::span<const uint8_t> reboot_request() {
    static const char text[] = H7BOOT_REQUEST_TEXT;
    // The length is given apart because sizeof text would also count the literal's terminating
    // NUL.
    return {reinterpret_cast<const uint8_t *>(text), H7BOOT_REQUEST_LENGTH};
}

void send_reboot_request(Transport &link, uint32_t app_baud) {
    uint32_t own = link.baud();
    auto request = reboot_request();
    link.set_baud(app_baud);
    link.write(request);
    // Setting the rate waits for what was written to leave at the old one.
    link.set_baud(own);
    // What the application sent before it restarted must not be taken for a bootloader's answer.
    link.discard_input();
}

Error reboot_failed(std::span<Transport *const> ports, uint32_t app_baud, usec waited) {
    std::string names, how;
    for (auto *p : ports) {
        names += (names.empty() ? "" : ", ") + p->name();
        std::string sent =
            p->reliable() ? "the 1200-baud touch" : fmt::format("the request at {} baud (--app-baud)", app_baud);
        // Each way of asking is named once: two UARTs and a USB port give "the request at 115200
        // baud (--app-baud) or the 1200-baud touch".
        if (how.find(sent) == std::string::npos) how += (how.empty() ? "" : " or ") + sent;
    }
    return Error(Exit::no_board, fmt::format("reboot: the application on {} did not come back as a bootloader within "
                                             "{} of {}: does it run the request recogniser of app/h7boot_app.h?",
                                             names, seconds_text(waited), how));
}

std::unique_ptr<SerialPort> open_when_there(const std::string &path, uint32_t baud, bool usb, Deadline deadline) {
    for (;;) {
        try {
            return std::make_unique<SerialPort>(path, baud, usb);
        } catch (const Error &e) {
            // Gives up when the next try would fall after the deadline; the first try is made even
            // if it has already passed.
            if (e.code != Exit::port || std::chrono::steady_clock::now() + poll_interval > deadline) throw;
        }
        std::this_thread::sleep_for(poll_interval);
    }
}

std::unique_ptr<SerialPort> touch_and_reopen(std::unique_ptr<SerialPort> port, uint32_t baud, const fs::path &root,
                                             UsbId id, Deadline deadline) {
    // Copied first, since the port object is destroyed before the path is used again.
    const std::string path = port->name();
    port->set_baud(H7BOOT_TOUCH_BAUD);
    port.reset(); // the touch: closed at 1200 baud
    // Opening the path too early could catch the application's port before it has left.
    for (auto until = std::min(deadline, std::chrono::steady_clock::now() + leaving);
         !gone(path) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(poll_interval);
    for (;;) {
        // Searched afresh each round, as the device may turn up late; the old path is tried first.
        std::vector<std::string> candidates = {path};
        for (auto &f : find_ports(root, id)) candidates.push_back(f.device.string());
        std::optional<Error> refused;
        for (auto &c : candidates) {
            try {
                return std::make_unique<SerialPort>(c, baud, true);
            } catch (const Error &e) {
                if (e.code != Exit::port) throw;
                // The first refusal belongs to the old path, so the final error names the port the
                // caller gave. It is set whenever the loop gets through without returning or
                // throwing, because there is at least one candidate.
                if (!refused) refused = e;
            }
        }
        if (std::chrono::steady_clock::now() + poll_interval > deadline) throw *refused;
        std::this_thread::sleep_for(poll_interval);
    }
}

} // namespace h7upload
