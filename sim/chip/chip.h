// SPDX-License-Identifier: Apache-2.0
// The simulated STM32H743: clock, bus, NVIC and every peripheral model, mapped at the chip's
// addresses. One chip is current at a time; the firmware's register accesses (hw/mmio.h on
// the host) go to it. The chip runs nothing by itself: a master (sim/chip/master/) runs the
// firmware on it and takes its interrupts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/chip/bus.h"
#include "sim/chip/clock.h"
#include "sim/chip/models/core.h"
#include "sim/chip/models/flash.h"
#include "sim/chip/models/gpio.h"
#include "sim/chip/models/iwdg.h"
#include "sim/chip/models/misc.h"
#include "sim/chip/models/nvic.h"
#include "sim/chip/models/otg_fs.h"
#include "sim/chip/models/rcc.h"
#include "sim/chip/models/systick.h"
#include "sim/chip/models/tim5.h"
#include "sim/chip/models/usart.h"

namespace sim {

// What a power-on finds: the state that outlived the last run, and the chip's identity.
struct PowerOn {
    uint32_t idcode = Dbgmcu::default_idcode;
    std::array<uint8_t, 12> uid = UniqueId::default_uid;
    uint32_t reset_flags = 0;          // RCC_RSR
    std::array<uint32_t, 32> backup{}; // RTC_BKP0R..31R
    uint32_t bdcr = 0;                 // RCC_BDCR
    std::vector<uint8_t> flash;        // whole flash, empty = erased
    Flash::TornWords flash_torn;       // flash words a torn operation left inconsistent
};

// Interrupt lines of the models (the chip's IRQ numbers).
namespace irqn {
constexpr unsigned usart3 = 39, tim5 = Tim5::irq_line, uart5 = 53, otg_hs = 77, uart7 = 82, otg_fs = 101;
}

// What resets the chip within a run: a power cut is a new run.
enum class ResetCause { software, watchdog };

class Chip {
  public:
    explicit Chip(const PowerOn &p = {});
    ~Chip();
    Chip(const Chip &) = delete;
    Chip &operator=(const Chip &) = delete;

    // The chip the firmware runs on; touching it before one exists is a harness fault.
    static Chip &current() {
        if (!current_) no_current_chip();
        return *current_;
    }
    // Tells this power-on from any earlier one, even one made at the same address.
    const uint64_t serial = ++serials_;
    // State that survives the next power-on of the board (backup domain, flags, flash).
    PowerOn persistent();
    // The record of a branch to `entry`, from the core's and the clocks' state as they stand.
    Handoff handoff_record(uint32_t entry);

    // A system reset, now (AIRCR.SYSRESETREQ, the watchdog, a debugger): the core's registers,
    // the NVIC and every peripheral go back to their reset values, and RCC_RSR gains the flags
    // of the cause (SFTRSTF or IWDG1RSTF, with PINRSTF and CPURSTF), as the reference manual
    // has it. SRAM, the flash cells and the backup domain (the RTC, its backup registers and
    // RCC_BDCR) keep their state. Then the masters follow (on_system_reset): each starts the
    // firmware again from the reset vector.
    void system_reset(ResetCause cause);
    // Runs `fn` after each system reset, until the returned id is dropped.
    uint64_t on_system_reset(std::function<void(ResetCause)> fn);
    void drop_reset_listener(uint64_t id) { reset_listeners_.erase(id); }
    // A peripheral the chip has but the simulation does not model (any in the SVD that no
    // model covers) refuses every access as a bus fault that names it ("TIM2 is not
    // modelled"). Ignored, its reads give 0 and its writes have no effect, and `warn` hears
    // of each such peripheral at its first access.
    void ignore_unmodelled(std::function<void(const std::string &name)> warn);

    // System resets so far in this run.
    uint64_t resets() const { return resets_; }

    Clock clock;
    Bus bus{clock};
    Nvic nvic{bus};
    Core core;
    SysTick systick{clock, bus, nvic};
    Pwr pwr;
    Rtc rtc{pwr};
    Rcc rcc{pwr, rtc};
    std::vector<std::unique_ptr<Gpio>> gpio; // ports A to K
    Flash flash{clock, bus, core};
    Tim5 tim5{clock, nvic};
    Usart usart3{"USART3", irqn::usart3, clock, nvic};
    Usart uart5{"UART5", irqn::uart5, clock, nvic};
    Usart uart7{"UART7", irqn::uart7, clock, nvic};
    Otg otg_fs{"OTG_FS", irqn::otg_fs, clock, bus, nvic};
    Otg otg_hs{"OTG_HS", irqn::otg_hs, clock, bus, nvic};
    Dbgmcu dbgmcu;
    UniqueId uid;
    Rng rng;
    Axi axi;
    Iwdg iwdg{clock, bus};

    Gpio &port(char letter) { return *gpio[unsigned(letter - 'A')]; }

  private:
    class Unmodelled : public Device {
      public:
        Unmodelled(Chip &chip, const char *name, uint32_t base);
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, uint32_t value, unsigned size) override;

      private:
        void refuse(uint32_t offset, bool write, unsigned size);
        Chip &chip_;
        std::string name_, why_;
        uint32_t base_;
        bool warned_ = false;
    };

    void map(uint32_t base, RegBlock &b);
    void map_unmodelled();
    void faults_of(uint32_t base, RegBlock &b);
    [[noreturn]] static void no_current_chip();
    std::vector<std::unique_ptr<Unmodelled>> unmodelled_;
    std::function<void(const std::string &)> ignore_unmodelled_;
    std::map<uint64_t, std::function<void(ResetCause)>> reset_listeners_;
    uint64_t resets_ = 0, listener_ids_ = 0;
    static inline Chip *current_ = nullptr;
    static inline uint64_t serials_ = 0;
};

} // namespace sim
