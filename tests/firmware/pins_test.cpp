// SPDX-License-Identifier: Apache-2.0
// The board's pin table by name: the GPIO configuration words as the bring-up leaves them in
// ports A to K, decoded pin by pin into mode, function, output type, pull, speed and latch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/board.h"

using namespace h7test;

namespace {

// The datasheet's signal for each alternate function the board selects (AF0 of PA13 and
// PA14 is the debug port).
struct Signal {
    const char *pin;
    unsigned af;
    const char *name;
};
const Signal signals[] = {
    {"PA11", 10, "OTG_FS_DM"}, {"PA12", 10, "OTG_FS_DP"}, {"PA13", 0, "SWDIO"},    {"PA14", 0, "SWCLK"},
    {"PC12", 8, "UART5_TX"},   {"PD2", 8, "UART5_RX"},    {"PD8", 7, "USART3_TX"}, {"PD9", 7, "USART3_RX"},
    {"PE7", 7, "UART7_RX"},    {"PE8", 7, "UART7_TX"},
};

std::string signal_of(const std::string &pin, unsigned af) {
    for (const Signal &s : signals)
        if (pin == s.pin && af == s.af) return s.name;
    return "?";
}

// One pin as a row: its name, its mode (input, output, analog, or AFn with the signal), and
// then only what differs from a floating input: open drain, a pull, a speed other than high,
// a latch at 0, an alternate function selected while the pin is not in that mode. Empty for a
// pin left as a floating input.
std::string decode(sim::Gpio &port, char letter, unsigned pin) {
    // Field `index` of `width` bits in register `reg`.
    auto field = [&](uint32_t reg, unsigned index, unsigned width) {
        return (port.value(reg) >> (width * index)) & ((1u << width) - 1);
    };
    const std::string name = std::string("P") + letter + std::to_string(pin);
    const unsigned mode = field(sim::Gpio::MODER, pin, 2), speed = field(sim::Gpio::OSPEEDR, pin, 2);
    const unsigned pull = field(sim::Gpio::PUPDR, pin, 2);
    const unsigned af = field(pin < 8 ? sim::Gpio::AFRL : sim::Gpio::AFRH, pin % 8, 4);
    const bool open_drain = field(sim::Gpio::OTYPER, pin, 1), latch = field(sim::Gpio::ODR, pin, 1);
    if (mode == 0 && !open_drain && pull == 0 && speed == 2 && latch && af == 0) return "";

    static const char *const modes[] = {"input", "output", "", "analog"};
    static const char *const pulls[] = {"", " pull-up", " pull-down", " pull-reserved"};
    static const char *const speeds[] = {" speed-low", " speed-medium", "", " speed-very-high"};
    std::string row = name + ' ';
    row += mode == 2 ? "AF" + std::to_string(af) + ' ' + signal_of(name, af) : modes[mode];
    if (open_drain) row += " open-drain";
    row += pulls[pull];
    row += speeds[speed];
    if (!latch) row += " latch-0";
    if (mode != 2 && af != 0) row += " AF" + std::to_string(af) + "-unused";
    return row;
}

} // namespace

TEST(Pins, EveryConfiguredPinDoesWhatTheBoardNeeds) {
    Board b;
    b.power_on();
    b.run_for(ms(500));
    // Every pin is at high speed with its latch at 1: the outputs drive high, the
    // indicators (active low) start dark.
    const std::vector<std::string> expected = {
        "PA9 input open-drain",      // input only
        "PA11 AF10 OTG_FS_DM",       // the USB port
        "PA12 AF10 OTG_FS_DP",       //
        "PA13 AF0 SWDIO pull-up",    // the debug port
        "PA14 AF0 SWCLK pull-down",  //
        "PC10 output",               // a board output
        "PC12 AF8 UART5_TX pull-up", // UART5
        "PC13 output pull-up",       // board outputs
        "PC14 output pull-up",       //
        "PC15 output pull-up",       //
        "PD2 AF8 UART5_RX pull-up",  // UART5
        "PD4 output pull-up",        // a board output
        "PD8 AF7 USART3_TX pull-up", // USART3
        "PD9 AF7 USART3_RX pull-up", //
        "PD10 output open-drain",    // indicator 1 (activity)
        "PD11 output open-drain",    // indicator 2 (status)
        "PE2 output",                // a board output
        "PE7 AF7 UART7_RX pull-up",  // UART7
        "PE8 AF7 UART7_TX pull-up",  //
    };
    std::vector<std::string> decoded;
    for (char letter = 'A'; letter <= 'K'; ++letter)
        for (unsigned pin = 0; pin < 16; ++pin)
            if (std::string row = decode(b.chip.port(letter), letter, pin); !row.empty()) decoded.push_back(row);
    EXPECT_EQ(decoded, expected);
}
