// SPDX-License-Identifier: Apache-2.0
#include "harness/board.h"

#include <algorithm>
#include <cstdio>

#include "board/stm32_util.h"
#include "kit/drivers/hal.h"
#include "kit/drivers/startup.h"

namespace h7test {

// Lets a test talk to the simulated board in the same way on USB, which goes to the host model,
// and on the serial ports of the chip. Firmware given to start makes progress when a run call or
// expect lets virtual time pass, so bytes sent are answered during a later wait.
const char *port_name(Port p) {
    switch (p) {
    case Port::usb: return "usb";
    case Port::uart7: return "uart7";
    case Port::uart5: return "uart5";
    case Port::usart3: return "usart3";
    }
    return "?";
}

Board::Board(const sim::PowerOn &p) : chip(p) {}
Board::~Board() = default;

void Board::start(std::function<void()> fw) { runner.start(std::move(fw)); }
void Board::power_on() {
    start([] { kit_reset(); });
}

// Port::usb would fall into the default and yield usart3, so send, available and take branch on
// USB first.
sim::Usart &Board::uart(Port p) {
    switch (p) {
    case Port::uart7: return chip.uart7;
    case Port::uart5: return chip.uart5;
    default: return chip.usart3;
    }
}

void Board::send(Port p, const bytes &data) {
    if (p == Port::usb) usb.send(data);
    else uart(p).host_send(data);
}

size_t Board::available(Port p) {
    if (p == Port::usb) return usb.available();
    return uart(p).host_available();
}

bytes Board::take(Port p) {
    if (p == Port::usb) return usb.take();
    return uart(p).host_take();
}

bytes Board::expect(Port p, size_t n, Time within) {
    run_until(now() + within, [&] { return available(p) >= n; });
    return take(p);
}

bytes Board::ask(Port p, const bytes &data, size_t n, Time within) {
    send(p, data);
    return expect(p, n, within);
}

sim::PowerOn staying() {
    sim::PowerOn p;
    p.backup[0] = BOOT_REQUEST_STAY;
    return p;
}

void kit_up() {
    stm32_clock_init();
    halInit();
    chSysInit();
}

bytes program_command(const bytes &image, size_t at, size_t max) {
    // `at` must not exceed the image size, or the unsigned difference wraps, and n must fit the
    // length byte. For 600 image bytes, at 504 and max 252, n is 96.
    size_t n = std::min(max, image.size() - at);
    bytes c;
    c.reserve(n + 3);
    c.push_back(0x27);
    c.push_back(uint8_t(n));
    c.insert(c.end(), image.begin() + long(at), image.begin() + long(at + n));
    c.push_back(0x20);
    return c;
}

} // namespace h7test
