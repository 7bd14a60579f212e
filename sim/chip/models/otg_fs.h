// SPDX-License-Identifier: Apache-2.0
// The STM32H743's OTG core in device mode, at register level, for a full-speed device
// without DMA: the core's registers and FIFO windows on the firmware's side, the device end
// of the USB cable (sim/chip/usb_device.h) on the host's.
//
// What it does as the reference manual's programming model has it:
// - Core soft reset (GRSTCTL.CSRST, a few PHY clocks), with AHBIDL (always idle: no DMA).
//   What the soft reset keeps is not in our sources: the model keeps the configuration
//   registers and clears the interrupts, the FIFOs, the endpoints and the bus state.
// - Device mode: CMOD reads 0, as the ID pin (not routed on this board) lets the core be a
//   B-device; GUSBCFG.FDMOD forces it so. Forcing host mode is a fault (no host mode here).
// - On the bus (D+ pull-up) while the transceiver is powered (GCCFG.PWRDWN), the B-session
//   is valid (the GOTGCTL.BVALOEN/BVALOVAL override, or VBDEN with the cable's VBUS) and
//   DCTL.SDIS is clear.
// - FIFO RAM of 1024 words (4 KiB), as RM0433's implementation table gives each of the
//   chip's two OTG cores; neither the register reference nor the SVD states a size. The
//   receive FIFO (GRXFSIZ) and the transmit FIFOs (DIEPTXF0, DIEPTXFx) must fit it without
//   overlapping, each at least 16 words and a transmit FIFO at least one packet.
// - The shared receive FIFO read through GRXSTSR/GRXSTSP and any FIFO window, with the
//   packet-status codes: OUT data (2) and OUT transfer completed (3), whose pop raises
//   XFRC; SETUP data (6) and setup stage done (4), written at the first IN or OUT token
//   after the SETUP packets (several back to back), whose pop raises STUP.
// - Transmit FIFOs written through the FIFO windows at base + 0x1000 (n + 1), in whole
//   packets as DIEPTSIZ cuts them; DTXFSTS free space; TXFE (empty or half empty, after
//   GAHBCFG.TXFELVL) as an interrupt through DIEPEMPMSK.
// - DIEPCTL/DOEPCTL: EPENA, EPDIS (after NAK is in effect; OUT under the global OUT NAK),
//   CNAK/SNAK, STALL (on endpoint 0 cleared by the next SETUP), USBAEP (cleared on every
//   endpoint but 0 by a bus reset), EPTYP, MPSIZ, SD0PID/SD1PID and the data toggles. A
//   toggle mismatch on OUT (the host resent a packet whose handshake it missed) is acked
//   and dropped. An endpoint that is not enabled, or NAKs, answers NAK.
// - DIEPTSIZ/DOEPTSIZ: XFRSIZ and PKTCNT count down; a transfer ends when PKTCNT reaches 0
//   or, OUT, on a short packet. Endpoint 0's fields are narrower (PKTCNT 2 bits IN, 1 bit
//   OUT; XFRSIZ 7 bits) and STUPCNT counts the SETUPs.
// - DCFG.DAD: the address answered. Written while a control transfer is open, it applies
//   once that transfer's status stage is over, so SET_ADDRESS completes at address 0.
// - Bus reset (USBRST), enumeration done (ENUMDNE, full speed) when the reset ends, SOF
//   with the frame number in DSTS.FNSOF, suspend (ESUSP, USBSUSP, DSTS.SUSPSTS), wake-up
//   (WKUPINT).
// - GINTSTS/GINTMSK/DAINT/DAINTMSK/DIEPMSK/DOEPMSK/DIEPEMPMSK and GAHBCFG.GINT gate the
//   interrupt line, which the model raises as pending whenever it is asserted after a
//   change; it never calls the firmware.
// - While its bus clock is off (RegBlock::clocked: RCC_AHB1ENR) the core is inert: reads
//   give 0, writes are lost, tokens go unanswered. An RCC reset pulse returns it to its
//   reset state, off the bus.
//
// What the real core would not accept is a fault that ends the process, naming the register,
// the value and the rule it broke:
// - a FIFO written beyond DTXFSTS or beyond the transfer;
// - an endpoint enabled with a packet count of 0, or one that does not fit its transfer size;
// - GRXSTSP read with the receive FIFO empty, or before the last packet's data was read;
// - a FIFO layout outside the RAM or overlapping;
// - 8- and 16-bit accesses (the core takes words); and the like.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/chip/clock.h"
#include "sim/chip/models/nvic.h"
#include "sim/chip/regblock.h"
#include "sim/chip/usb_device.h"

namespace sim {

class Otg : public RegBlock, public UsbDevice {
  public:
    static constexpr uint32_t fs_base = 0x40080000, hs_base = 0x40040000;
    static constexpr unsigned endpoints = 9; // 0 to 8
    static constexpr uint32_t ram_words = 1024;

    enum : uint32_t {
        GOTGCTL = 0x000,
        GOTGINT = 0x004,
        GAHBCFG = 0x008,
        GUSBCFG = 0x00C,
        GRSTCTL = 0x010,
        GINTSTS = 0x014,
        GINTMSK = 0x018,
        GRXSTSR = 0x01C,
        GRXSTSP = 0x020,
        GRXFSIZ = 0x024,
        DIEPTXF0 = 0x028,
        GCCFG = 0x038,
        CID = 0x03C,
        GLPMCFG = 0x054,
        DCFG = 0x800,
        DCTL = 0x804,
        DSTS = 0x808,
        DIEPMSK = 0x810,
        DOEPMSK = 0x814,
        DAINT = 0x818,
        DAINTMSK = 0x81C,
        DIEPEMPMSK = 0x834,
        PCGCCTL = 0xE00,
    };
    static constexpr uint32_t DIEPTXF(unsigned n) { return 0x104 + 4 * (n - 1); } // n >= 1
    static constexpr uint32_t DIEPCTL(unsigned n) { return 0x900 + 0x20 * n; }
    static constexpr uint32_t DIEPINT(unsigned n) { return 0x908 + 0x20 * n; }
    static constexpr uint32_t DIEPTSIZ(unsigned n) { return 0x910 + 0x20 * n; }
    static constexpr uint32_t DTXFSTS(unsigned n) { return 0x918 + 0x20 * n; }
    static constexpr uint32_t DOEPCTL(unsigned n) { return 0xB00 + 0x20 * n; }
    static constexpr uint32_t DOEPINT(unsigned n) { return 0xB08 + 0x20 * n; }
    static constexpr uint32_t DOEPTSIZ(unsigned n) { return 0xB10 + 0x20 * n; }
    static constexpr uint32_t FIFO(unsigned n) { return 0x1000 * (n + 1); }
    static constexpr uint32_t SDIS = 1u << 1; // DCTL

    // The core behind interrupt line `line`.
    Otg(const char *name, unsigned line, Clock &clock, Bus &bus, Nvic &nvic);
    ~Otg() override { clock_.cancel(soft_reset_event_); }

    // The RCC reset pulse.
    void reset();

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

    bool pullup() const override;
    void vbus(bool present) override;
    void bus_reset() override;
    void bus_suspend() override;
    void bus_resume() override;
    void sof(uint16_t frame) override;
    Reply setup(uint8_t address, const std::array<uint8_t, 8> &packet) override;
    Reply out(uint8_t address, uint8_t ep, const uint8_t *data, size_t n) override;
    Reply in(uint8_t address, uint8_t ep, std::vector<uint8_t> &packet) override;

    // For hosts that keep their own data toggle: OUT with the packet's PID (DATA1 or DATA0),
    // and the PID of the last IN data packet sent.
    Reply out(uint8_t address, uint8_t ep, const uint8_t *data, size_t n, bool data1);
    bool last_in_data1() const { return last_in_data1_; }

  private:
    struct RxEntry {
        uint32_t status; // as GRXSTSR shows it
        std::vector<uint8_t> data;
    };
    struct TxFifo {
        std::deque<std::vector<uint8_t>> packets; // complete, in order
        std::vector<uint8_t> partial;             // the packet being written
        uint32_t words = 0;                       // RAM words taken
    };

    [[noreturn]] void fault(uint32_t offset, uint32_t value, const std::string &rule) const;
    std::string reg_name(uint32_t offset) const;
    bool powered() const;
    bool session_valid();
    bool answering(uint8_t address);
    void changed(); // after every access and bus event: the line and the link
    uint32_t gintsts();
    uint32_t daint();
    bool txfe(unsigned n);
    uint32_t fifo_start(unsigned fifo);
    uint32_t fifo_depth(unsigned fifo);
    unsigned fifo_of(unsigned ep);
    uint32_t in_mps(unsigned ep);
    uint32_t out_mps(unsigned ep);
    void check_layout();
    bool in_soft_reset();
    uint32_t rx_room();
    void rx_push(uint32_t status, std::vector<uint8_t> data = {});
    void flush_rx();         // the receive FIFO emptied, the popped packet's data included
    bool setup_stage_done(); // at the first token after SETUP packets
    void end_status_stage();
    void clear_state();

    uint32_t read_reg(uint32_t offset);
    uint32_t pop_rx_status();
    uint32_t read_rx_word(uint32_t offset);
    void write_reg(uint32_t offset, uint32_t value);
    void write_grstctl(uint32_t value);
    void write_dctl(uint32_t value);
    uint32_t endpoint_control(unsigned n, uint32_t old, uint32_t v, uint32_t fields, bool &data1);
    uint32_t check_enable(unsigned n, uint32_t offset, uint32_t v, uint32_t now, uint32_t mps, uint32_t tsiz_offset,
                          uint32_t pktcnt_mask);
    void write_diepctl(unsigned n, uint32_t value);
    void write_doepctl(unsigned n, uint32_t value);
    void write_tx_word(unsigned fifo, uint32_t offset, uint32_t value);

    unsigned line_;
    Clock &clock_;
    Bus &bus_;
    Nvic &nvic_;
    bool vbus_ = true;
    bool linked_ = false; // the pull-up as last reported

    Time soft_reset_end_ = 0;
    Clock::EventId soft_reset_event_ = 0;
    bool soft_reset_ = false;
    bool global_in_nak_ = false, global_out_nak_ = false;

    uint8_t address_ = 0;   // the address the core answers
    int next_address_ = -1; // DAD written while a control transfer was open
    bool control_open_ = false;
    bool setup_done_due_ = false;
    bool enum_due_ = false, suspended_ = false;
    std::array<bool, endpoints> in_data1_{}, out_data1_{};
    bool last_in_data1_ = false;

    std::deque<RxEntry> rx_;
    uint32_t rx_words_ = 0;       // receive FIFO words taken, the popped packet's included
    std::vector<uint8_t> popped_; // data of the popped entry, read word by word
    size_t popped_at_ = 0;
    std::array<TxFifo, endpoints> tx_;
};

} // namespace sim
