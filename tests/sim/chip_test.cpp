// SPDX-License-Identifier: Apache-2.0
// The chip as a whole, without firmware: the peripherals it has but does not model, and the
// watchdog that resets it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/chip/chip.h"

using sim::ms;

TEST(Unmodelled, IgnoredReadZeroWriteNothingAndWarnOncePerPeripheral) {
    sim::Chip chip;
    std::vector<std::string> warned;
    chip.ignore_unmodelled([&](const std::string &name) { warned.push_back(name); });
    chip.bus.write(0x40000000, 1, 4);            // TIM2_CR1
    EXPECT_EQ(chip.bus.read(0x40000024, 4), 0u); // TIM2_CNT
    EXPECT_EQ(chip.bus.read(0x40003800, 2), 0u); // SPI2
    EXPECT_EQ(warned, (std::vector<std::string>{"TIM2", "SPI2"}));
}

TEST(Unmodelled, RefusedAccessNamesThePeripheral) {
    sim::Chip chip;
    std::string fault;
    chip.bus.on_fault([&](uint32_t, bool, unsigned, const char *why) { fault = why; });
    chip.bus.write(0x58024C08, 1, 4); // CRC_CR
    EXPECT_EQ(fault, "CRC is not modelled");
}

// The application's side: keys and registers written as a HAL does, then fed or not.
class Watchdog : public testing::Test {
  protected:
    sim::Chip chip;
    void key(uint32_t k) { chip.bus.write(sim::Iwdg::base + sim::Iwdg::KR, k, 4); }
    void set(uint32_t off, uint32_t v) {
        key(sim::Iwdg::key_unlock);
        chip.bus.write(sim::Iwdg::base + off, v, 4);
    }
    void run_for(sim::Time dt) { chip.clock.run_until(chip.clock.now() + dt); }
};

TEST_F(Watchdog, FedInTimeItNeverResetsStarvedItResetsAfterItsReloadTime) {
    set(sim::Iwdg::PR, 2);   // LSI / 16: 500 us a count
    set(sim::Iwdg::RLR, 19); // 20 counts: 10 ms
    run_for(ms(1));          // the update flags clear
    key(sim::Iwdg::key_start);
    for (int i = 0; i < 10; ++i) {
        run_for(ms(9));
        key(sim::Iwdg::key_reload);
    }
    EXPECT_EQ(chip.resets(), 0u);
    sim::Time fed = chip.clock.now();
    chip.clock.run_until(fed + ms(20));
    EXPECT_EQ(chip.resets(), 1u);
    EXPECT_TRUE(chip.rcc.value(sim::Rcc::RSR) & sim::Rcc::RSR_IWDG1RSTF);
    EXPECT_FALSE(chip.iwdg.running()) << "a reset stops it";
}

TEST_F(Watchdog, AReloadAboveTheWindowResetsAndLockedRegistersKeepTheirValues) {
    chip.bus.write(sim::Iwdg::base + sim::Iwdg::RLR, 5, 4); // not unlocked: lost
    EXPECT_EQ(chip.bus.read(sim::Iwdg::base + sim::Iwdg::RLR, 4), 0xFFFu);
    set(sim::Iwdg::WINR, 0x800);
    run_for(ms(1));
    key(sim::Iwdg::key_start);
    run_for(ms(1)); // the counter still near 0xFFF, above the window
    key(sim::Iwdg::key_reload);
    EXPECT_EQ(chip.resets(), 1u);
}
