// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/models/gpio.h"

namespace sim {

namespace {
// Derives the sixteen pin levels from the port's registers and records each change with its time.
// A write to BSRR or to a register defined in the constructor's loop ends in update(), which
// recomputes the levels, adds one edge for each changed pin and keeps the result for IDR to
// return. The constructor sets the first levels without update(), so the starting state leaves no
// edges.
struct ResetValues {
    uint32_t moder, ospeedr, pupdr;
};
ResetValues reset_values(unsigned port) {
    // MODER's top byte 0xAB puts pins 13 to 15 in mode 2 and pin 12 in mode 3. PUPDR's 0x64 pulls
    // pin 14 down, so at reset 13 and 15 read high and 14 low.
    if (port == 0) return {0xABFFFFFF, 0x0C000000, 0x64000000};
    if (port == 1) return {0xFFFFFEBF, 0x000000C0, 0x00000100};
    return {0xFFFFFFFF, 0, 0};
}
} // namespace

Gpio::Gpio(unsigned port, const Clock &clock) : RegBlock(std::string("GPIO") + char('A' + port), 0x400), clock_(clock) {
    auto rv = reset_values(port);
    for (uint32_t off : {MODER, OTYPER, OSPEEDR, PUPDR, ODR, LCKR, AFRL, AFRH}) {
        auto &r = define(off, 0, off == ODR ? 0xFFFF : (off == OTYPER ? 0xFFFF : 0xFFFFFFFF));
        r.on_write = [this, off](uint32_t, uint32_t &now) {
            // compute_levels() reads through value(), so the new word has to be stored before
            // update() runs.
            value(off) = now;
            update();
        };
    }
    reg(MODER).value = reg(MODER).reset = rv.moder;
    reg(OSPEEDR).value = reg(OSPEEDR).reset = rv.ospeedr;
    reg(PUPDR).value = reg(PUPDR).reset = rv.pupdr;
    auto &idr = define(IDR, 0, 0);
    idr.on_read = [this](Reg &) { return uint32_t(levels_); };
    auto &bsrr = define(BSRR);
    bsrr.on_read = [](Reg &) { return 0u; };
    bsrr.on_write = [this](uint32_t, uint32_t &now) {
        uint32_t odr = value(ODR);
        odr |= now & 0xFFFF;
        odr &= ~(now >> 16);
        value(ODR) = odr;
        now = 0;
        update();
    };
    levels_ = compute_levels();
}

void Gpio::reset_port() {
    // The history survives a port reset, and pins whose level the reset changes add edges to it.
    reset();
    update();
}

uint16_t Gpio::compute_levels() {
    uint32_t moder = value(MODER), odr = value(ODR), pupdr = value(PUPDR);
    uint32_t otyper = value(OTYPER);
    uint16_t out = 0;
    for (unsigned pin = 0; pin < 16; ++pin) {
        unsigned mode = moder >> (2 * pin) & 3;
        unsigned pull = pupdr >> (2 * pin) & 3;
        bool lvl;
        // A push-pull output drives both levels, an open-drain one only the low. With OTYPER and
        // ODR both 1 the pin is released and its level comes from the last branch.
        if (mode == 1 && (!(otyper >> pin & 1) || !(odr >> pin & 1))) {
            lvl = odr >> pin & 1;
        } else if (mode == 3) {
            lvl = false; // analog: the input buffer is off and reads 0
        } else {
            // Inputs, alternate pins and released open-drain outputs: the board's pull-ups
            // (the indicators hang on their supply) keep an undriven pin high unless pulled down.
            lvl = pull != 2;
        }
        if (lvl) out |= uint16_t(1u << pin);
    }
    return out;
}

void Gpio::update() {
    uint16_t now = compute_levels();
    uint16_t changed = now ^ levels_;
    levels_ = now;
    for (unsigned pin = 0; pin < 16; ++pin) {
        if (changed >> pin & 1) history_.push_back({clock_.now(), pin, bool(now >> pin & 1)});
    }
}

std::vector<Gpio::Edge> Gpio::edges(unsigned pin) const {
    std::vector<Edge> out;
    for (const auto &e : history_)
        if (e.pin == pin) out.push_back(e);
    return out;
}

} // namespace sim
