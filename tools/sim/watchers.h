// SPDX-License-Identifier: Apache-2.0
// What the board shows at its pins and on its lines, turned into events. The watchers look
// at the chip as an observer on the bench would: pin levels, the UARTs' divisors, the bytes
// on the wires. They know nothing of the firmware's variables.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/chip/models/gpio.h"
#include "sim/chip/models/usart.h"

// The ports in the firmware's polling order.
constexpr std::array<const char *, 4> port_names = {"usb", "uart7", "uart5", "usart3"};

// Indicator 1 on PD10, indicator 2 on PD11, lit while the pin drives low.
class LedWatch {
  public:
    struct Change {
        sim::Time time;
        unsigned led;
        bool lit;
    };
    explicit LedWatch(sim::Gpio &gpiod) : gpio_(gpiod) {}
    // The changes since the last call, in order.
    std::vector<Change> poll();
    bool lit(unsigned led) const { return lit_[led - 1]; }

  private:
    sim::Gpio &gpio_;
    size_t seen_ = 0;
    bool lit_[2] = {false, false};
};

// The line rate of each UART, as its divisor gives it.
class BaudWatch {
  public:
    struct Change {
        unsigned port;
        uint32_t baud;
    };
    // Index = port; the USB port has no line rate (nullptr).
    explicit BaudWatch(const std::array<sim::Usart *, 4> &uarts) : uarts_(uarts) {}
    // Rates that changed since the last call; a UART that is off reports nothing.
    std::vector<Change> poll();
    // The rate the divisor gives, named as the standard rate with that divisor if one has it.
    static uint32_t nominal(uint64_t kernel_hz, uint32_t brr);

  private:
    std::array<sim::Usart *, 4> uarts_;
    std::array<uint32_t, 4> reported_{};
};

// The firmware locks onto the port of the first command it accepts, and that command's
// reply ends in RSP_SYNC RSP_OK. Until the lock, no other reply ends so except the one to a
// boot command, which locks nothing; so the first such ending on a port, not answering a
// boot command, shows the lock.
class LockWatch {
  public:
    void host_sent(unsigned port, const std::vector<uint8_t> &bytes);
    // True when this byte from the board completes the reply that shows the lock.
    bool board_sent(unsigned port, uint8_t byte);
    std::optional<unsigned> locked() const { return locked_; }

  private:
    struct Line {
        uint8_t host_last[2] = {0, 0};
        bool board_prev_sync = false;
    };
    std::array<Line, 4> lines_{};
    std::optional<unsigned> locked_;
};
