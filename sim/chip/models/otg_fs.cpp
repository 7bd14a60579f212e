// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/models/otg_fs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

// Simulates a full-speed USB device controller between two callers: the bus side, which delivers
// resets, frames and packets, and the firmware, which reads and writes registers. Both work on the
// same register values, the receive queue rx_ and the transmit FIFOs tx_. SETUP and OUT packets
// are queued as status plus data, popped through GRXSTSP and then read word by word. IN data
// written to a FIFO window is gathered into packets that in() hands out once the endpoint is
// enabled. After a change of state both sides call changed(), which reports the link and raises
// the interrupt line. A register access that breaks a rule of the core ends the program through
// fault().
constexpr uint32_t bit(unsigned n) { return 1u << n; }

// GOTGCTL, GAHBCFG, GUSBCFG, GRSTCTL, GCCFG
constexpr uint32_t BVALOEN = bit(6), BVALOVAL = bit(7), CIDSTS = bit(16), BSVLD = bit(19);
constexpr uint32_t GINT = bit(0), DMAEN = bit(5), TXFELVL = bit(7);
constexpr uint32_t FHMOD = bit(29);
constexpr uint32_t CSRST = bit(0), RXFFLSH = bit(4), TXFFLSH = bit(5), AHBIDL = bit(31);
constexpr unsigned TXFNUM_SHIFT = 6;
constexpr uint32_t TXFNUM_ALL = 0x10;
constexpr uint32_t PWRDWN = bit(16), VBDEN = bit(21);
// GINTSTS
constexpr uint32_t SOF = bit(3), RXFLVL = bit(4), NPTXFE = bit(5), GINAKEFF = bit(6), GONAKEFF = bit(7),
                   ESUSP = bit(10), USBSUSP = bit(11), USBRST = bit(12), ENUMDNE = bit(13), IEPINT = bit(18),
                   OEPINT = bit(19), PTXFE = bit(26), WKUPINT = bit(31);
// The bits the core latches and a write of 1 clears.
constexpr uint32_t GINTSTS_LATCHED = 0xF8F0FC0A;
// DCTL, DSTS
constexpr uint32_t GINSTS = bit(2), GONSTS = bit(3), SGINAK = bit(7), CGINAK = bit(8), SGONAK = bit(9),
                   CGONAK = bit(10);
// Bits 7 to 10, the commands that set and clear the global NAKs, are left out: write_dctl turns
// them into flags, and read_reg shows those flags as GINSTS and GONSTS.
constexpr uint32_t DCTL_STORED = 0x00000873; // RWUSIG, SDIS, TCTL, POPRGDNE
constexpr uint32_t SUSPSTS = bit(0), ENUMSPD_FULL = 3u << 1, FNSOF_SHIFT = 8;
// DIEPCTL, DOEPCTL
constexpr uint32_t MPSIZ = 0x7FF, USBAEP = bit(15), DPID = bit(16), NAKSTS = bit(17), EPTYP = 3u << 18, SNPM = bit(20),
                   STALL = bit(21), TXFNUM = 0xFu << 22, CNAK = bit(26), SNAK = bit(27), SD0PID = bit(28),
                   SD1PID = bit(29), EPDIS = bit(30), EPENA = bit(31);
constexpr uint32_t EPTYP_ISOC = 1u << 18;
// DIEPINT, DOEPINT
constexpr uint32_t XFRC = bit(0), EPDISD = bit(1), STUP = bit(3), ITTXFE = bit(4), INEPNE = bit(6), TXFE = bit(7);
// DIEPTSIZ, DOEPTSIZ
constexpr unsigned PKTCNT_SHIFT = 19, STUPCNT_SHIFT = 29;
// GRXSTSR: packet status codes
constexpr uint32_t OUT_DATA = 2, OUT_DONE = 3, SETUP_DONE = 4, SETUP_DATA = 6;

// Rounds up, since a FIFO holds whole words: 5 bytes take 2 words, 0 bytes take none.
constexpr uint32_t words(size_t bytes) { return uint32_t((bytes + 3) / 4); }

// Endpoint 0 has narrower size fields than the others. These masks are for fields already shifted
// down to bit 0, so a packet count mask must be shifted by PKTCNT_SHIFT before it is applied to
// the register.
uint32_t xfrsiz_mask(unsigned ep) { return ep ? 0x7FFFF : 0x7F; }
uint32_t in_pktcnt_mask(unsigned ep) { return ep ? 0x3FF : 0x3; }
uint32_t out_pktcnt_mask(unsigned ep) { return ep ? 0x3FF : 0x1; }

// Packs the word that GRXSTSP returns: endpoint in bits 0 to 3, byte count from bit 4, data PID at
// bit 15, packet status from bit 17. An 8-byte SETUP on endpoint 0 gives 8 << 4 | 6 << 17 =
// 0xC0080.
uint32_t rx_status(unsigned ep, size_t bcnt, bool data1, uint32_t pktsts) {
    return uint32_t(ep) | uint32_t(bcnt) << 4 | (data1 ? 2u : 0u) << 15 | pktsts << 17;
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

} // namespace

Otg::Otg(const char *name, unsigned line, Clock &clock, Bus &bus, Nvic &nvic)
    : RegBlock(name, 0x40000), line_(line), clock_(clock), bus_(bus), nvic_(nvic) {
    // Reset values as the SVD gives them; status bits are composed when read.
    define(GOTGCTL, 0, 0x00000FFC);
    define(GOTGINT);
    define(GAHBCFG, 0, 0x1BF);
    define(GUSBCFG, 0x00000A00, 0x7FFFFFFF);
    define(GRSTCTL, 0, 0);
    define(GINTSTS, 0, 0);
    define(GINTMSK);
    define(GRXSTSR, 0, 0);
    define(GRXSTSP, 0, 0);
    define(GRXFSIZ, 0x200, 0xFFFF);
    define(DIEPTXF0, 0x200);
    define(GCCFG, 0, 0x003F0000);
    define(CID, 0x1200);
    define(GLPMCFG);
    // The upper half is the depth in words, the lower half the start. FIFO 1 resets to start
    // 0x400, which is already the end of the 1024-word RAM, so firmware has to program the
    // register before it enables an endpoint on that FIFO; otherwise check_layout() faults.
    for (unsigned n = 1; n < endpoints; ++n) define(DIEPTXF(n), 0x02000000 | (0x200 + 0x200 * n));
    define(DCFG, 0x02200000, 0x00001FFF);
    define(DCTL, 0, 0);
    define(DSTS, 0x10, 0);
    define(DIEPMSK);
    define(DOEPMSK);
    define(DAINT, 0, 0);
    define(DAINTMSK);
    define(0x828, 0x17D7); // DVBUSDIS
    define(0x82C, 0x5B8);  // DVBUSPULSE
    define(0x830);         // DTHRCTL
    define(DIEPEMPMSK, 0, 0xFFFF);
    for (unsigned n = 0; n < endpoints; ++n) {
        define(DIEPCTL(n), 0, 0);
        define(DIEPINT(n), 0, 0);
        // For endpoint 0 the constant covers XFRSIZ in bits 0 to 6 and PKTCNT in bits 19 and 20,
        // the same widths as xfrsiz_mask(0) and in_pktcnt_mask(0).
        define(DIEPTSIZ(n), 0, n ? 0x7FFFFFFF : 0x0018007F);
        define(DTXFSTS(n), 0, 0);
        define(DOEPCTL(n), 0, 0);
        define(DOEPINT(n), 0, 0);
        define(DOEPTSIZ(n), 0, n ? 0x7FFFFFFF : 0x6008007F);
    }
    define(PCGCCTL);
}

// ---- Faults and names --------------------------------------------------------------------

std::string Otg::reg_name(uint32_t offset) const {
    static const std::pair<uint32_t, const char *> fixed[] = {
        {GOTGCTL, "GOTGCTL"}, {GAHBCFG, "GAHBCFG"},   {GUSBCFG, "GUSBCFG"},       {GRSTCTL, "GRSTCTL"},
        {GINTSTS, "GINTSTS"}, {GINTMSK, "GINTMSK"},   {GRXSTSR, "GRXSTSR"},       {GRXSTSP, "GRXSTSP"},
        {GRXFSIZ, "GRXFSIZ"}, {DIEPTXF0, "DIEPTXF0"}, {GCCFG, "GCCFG"},           {DCFG, "DCFG"},
        {DCTL, "DCTL"},       {DSTS, "DSTS"},         {DIEPMSK, "DIEPMSK"},       {DOEPMSK, "DOEPMSK"},
        {DAINT, "DAINT"},     {DAINTMSK, "DAINTMSK"}, {DIEPEMPMSK, "DIEPEMPMSK"}, {PCGCCTL, "PCGCCTL"}};
    for (auto [off, name] : fixed)
        if (off == offset) return name;
    // FIFO windows are 0x1000 bytes apart and start at 0x1000, so offset 0x3004 gives 3 - 1 = FIFO
    // 2.
    if (offset >= FIFO(0) && offset < FIFO(endpoints)) return "FIFO " + std::to_string(offset / 0x1000 - 1);
    if (offset >= DIEPTXF(1) && offset <= DIEPTXF(endpoints - 1))
        return "DIEPTXF" + std::to_string((offset - DIEPTXF(1)) / 4 + 1);
    // Endpoint registers repeat every 0x20 bytes: 0x930 is 0x30 past the DIEP base, so endpoint 1
    // and register 0x10, DIEPTSIZ1.
    for (auto [base, names] : {std::pair{0x900u, "DIEP"}, std::pair{0xB00u, "DOEP"}}) {
        if (offset < base || offset >= base + 0x20 * endpoints) continue;
        std::string n = std::to_string((offset - base) / 0x20);
        switch (offset & 0x1F) {
        case 0x00: return names + std::string("CTL") + n;
        case 0x08: return names + std::string("INT") + n;
        case 0x10: return names + std::string("TSIZ") + n;
        case 0x18: return "DTXFSTS" + n;
        }
    }
    return "offset " + hex(offset);
}

// Does not return. Callers rely on that: the code after a check, such as rx_.front() after the
// test for an empty queue, has no path of its own for the refused case.
void Otg::fault(uint32_t offset, uint32_t value, const std::string &rule) const {
    std::fprintf(stderr, "sim: %s: %s = 0x%08X: %s\n", name().c_str(), reg_name(offset).c_str(), value, rule.c_str());
    std::abort();
}

// ---- Conditions --------------------------------------------------------------------------

bool Otg::powered() const { return !clocked || clocked(); }

// With BVALOEN set the firmware's BVALOVAL decides and the cable is ignored. Otherwise VBUS counts
// only while sensing is switched on by VBDEN, so a plugged cable alone gives no session.
bool Otg::session_valid() {
    uint32_t otgctl = value(GOTGCTL);
    if (otgctl & BVALOEN) return otgctl & BVALOVAL;
    return (value(GCCFG) & VBDEN) && vbus_;
}

// The cast is needed because session_valid() is not const; nothing is written through it.
bool Otg::pullup() const {
    auto &self = const_cast<Otg &>(*this);
    return (self.value(GCCFG) & PWRDWN) && self.session_valid() && !(self.value(DCTL) & SDIS);
}

// Compares with address_, the address in force, not with next_address_, which waits for the end of
// the status stage. During a soft reset the device is silent, as if it had another address.
bool Otg::answering(uint8_t address) { return pullup() && powered() && !in_soft_reset() && address == address_; }

// Ends the reset by comparing times as well as through the scheduled event, so a call at the end
// time already sees it over, even if the event has not run yet.
bool Otg::in_soft_reset() {
    if (soft_reset_ && clock_.now() >= soft_reset_end_) soft_reset_ = false;
    return soft_reset_;
}

void Otg::vbus(bool present) {
    vbus_ = present;
    changed();
}

// linked_ is updated before the callback, so a callback that leads back here does not report the
// same change twice. The link is checked even with the clock off; the interrupt needs the clock.
// The line is raised on every call while an unmasked condition holds, so a handler that leaves a
// flag set gets its line pended again by its next register access.
void Otg::changed() {
    bool link = pullup();
    if (link != linked_) {
        linked_ = link;
        if (link_changed) link_changed();
    }
    if (powered() && (value(GAHBCFG) & GINT) && (gintsts() & value(GINTMSK))) nvic_.raise(line_);
}

// IN endpoints fill bits 0 to 15 and OUT endpoints bits 16 up: an unmasked XFRC on OUT endpoint 1
// sets bit 17. TXFE is taken out of the DIEPMSK test because it is worked out from the FIFO level
// and has its own enable per endpoint in DIEPEMPMSK.
uint32_t Otg::daint() {
    uint32_t d = 0, inmsk = value(DIEPMSK) & ~TXFE, outmsk = value(DOEPMSK), empmsk = value(DIEPEMPMSK);
    for (unsigned n = 0; n < endpoints; ++n) {
        if ((value(DIEPINT(n)) & inmsk) || ((empmsk >> n & 1) && txfe(n))) d |= bit(n);
        if (value(DOEPINT(n)) & outmsk) d |= bit(16 + n);
    }
    return d;
}

// Adds the bits that follow a condition to the latched ones. They are worked out anew on each
// call, so they drop when their cause goes (the queue is emptied, the endpoint flag is cleared)
// and not by a write to GINTSTS.
uint32_t Otg::gintsts() {
    uint32_t s = value(GINTSTS) | NPTXFE | PTXFE; // CMOD 0: device mode
    if (!rx_.empty()) s |= RXFLVL;
    if (global_in_nak_) s |= GINAKEFF;
    if (global_out_nak_) s |= GONAKEFF;
    uint32_t d = daint() & value(DAINTMSK);
    if (d & 0xFFFF) s |= IEPINT;
    if (d >> 16) s |= OEPINT;
    return s;
}

// ---- FIFO RAM ----------------------------------------------------------------------------

uint32_t Otg::fifo_start(unsigned fifo) { return (fifo ? value(DIEPTXF(fifo)) : value(DIEPTXF0)) & 0xFFFF; }
uint32_t Otg::fifo_depth(unsigned fifo) { return (fifo ? value(DIEPTXF(fifo)) : value(DIEPTXF0)) >> 16; }
// Endpoint 0 is tied to FIFO 0. For the others TXFNUM is four bits wide and can name a FIFO that
// does not exist, so check the result against endpoints before indexing tx_.
unsigned Otg::fifo_of(unsigned ep) { return ep ? (value(DIEPCTL(ep)) & TXFNUM) >> 22 : 0; }

// With TXFELVL set the FIFO must be completely empty; clear, half empty is enough: a depth of 32
// words still counts as empty with 16 used. The range test keeps tx_ from being indexed with a
// FIFO that does not exist.
bool Otg::txfe(unsigned n) {
    unsigned f = fifo_of(n);
    if (f >= endpoints) return false;
    uint32_t used = tx_[f].words;
    return (value(GAHBCFG) & TXFELVL) ? used == 0 : used <= fifo_depth(f) / 2;
}

uint32_t Otg::in_mps(unsigned ep) {
    static constexpr uint32_t ep0[4] = {64, 32, 16, 8};
    return ep ? value(DIEPCTL(ep)) & MPSIZ : ep0[value(DIEPCTL(0)) & 3];
}
// OUT endpoint 0 has no size of its own: it follows the two size bits of DIEPCTL0, and read_reg
// shows them in DOEPCTL0 too.
uint32_t Otg::out_mps(unsigned ep) { return ep ? value(DOEPCTL(ep)) & MPSIZ : in_mps(0); }

// The receive FIFO and every transmit FIFO in use (endpoint 0's and those of the active IN
// endpoints) inside the RAM, apart, and big enough.
void Otg::check_layout() {
    // Run when an endpoint is enabled and when a SETUP arrives, not when a size register is
    // written, so firmware may pass through overlapping layouts while it programs the sizes one by
    // one.
    uint32_t rxfd = value(GRXFSIZ) & 0xFFFF;
    if (rxfd < 16 || rxfd > ram_words) fault(GRXFSIZ, value(GRXFSIZ), "the receive FIFO takes 16 to 1024 words");
    struct Region {
        uint32_t start, depth, reg;
    };
    // The receive FIFO starts at word 0, so it opens the list and each transmit FIFO has to start
    // at or after its depth.
    std::vector<Region> used = {{0, rxfd, GRXFSIZ}};
    std::array<bool, endpoints> seen{};
    for (unsigned n = 0; n < endpoints; ++n) {
        if (n && !(value(DIEPCTL(n)) & USBAEP)) continue;
        unsigned f = fifo_of(n);
        uint32_t reg = f ? DIEPTXF(f) : DIEPTXF0;
        if (n && (f == 0 || f >= endpoints))
            fault(DIEPCTL(n), value(DIEPCTL(n)), "TXFNUM must name one of the FIFOs 1 to 8");
        // Tested before the skip for a FIFO already seen: endpoints that share a FIFO are each
        // checked for size, while the region itself is entered once and so is not compared with
        // itself. 16 words hold exactly one 64-byte packet.
        if (fifo_depth(f) * 4 < in_mps(n))
            fault(reg, value(reg), "FIFO smaller than one packet of IN endpoint " + std::to_string(n));
        if (seen[f]) continue;
        seen[f] = true;
        Region r{fifo_start(f), fifo_depth(f), reg};
        if (r.depth < 16) fault(reg, value(reg), "a transmit FIFO takes at least 16 words");
        if (r.start + r.depth > ram_words) fault(reg, value(reg), "the FIFO ends beyond the 1024-word FIFO RAM");
        for (const Region &o : used)
            if (r.start < o.start + o.depth && o.start < r.start + r.depth)
                fault(reg, value(reg), "the FIFO overlaps " + reg_name(o.reg) + " = " + hex(value(o.reg)));
        used.push_back(r);
    }
}

// Gives 0 instead of wrapping when GRXFSIZ was made smaller than what is already queued.
uint32_t Otg::rx_room() {
    uint32_t rxfd = std::min(value(GRXFSIZ) & 0xFFFF, ram_words);
    return rx_words_ < rxfd ? rxfd - rx_words_ : 0;
}

// Takes one word for the status besides the data, so a SETUP packet costs 3. pop_rx_status() gives
// back the status word and read_rx_word() one word per read; the three must agree or rx_room()
// drifts.
void Otg::rx_push(uint32_t status, std::vector<uint8_t> data) {
    rx_words_ += 1 + words(data.size());
    rx_.push_back({status, std::move(data)});
}

// Drops the rest of a half-read packet as well, so the next pop of GRXSTSP does not complain about
// unread words.
void Otg::flush_rx() {
    rx_.clear();
    rx_words_ = 0;
    popped_.clear();
    popped_at_ = 0;
}

// ---- Bus side ----------------------------------------------------------------------------

void Otg::bus_reset() {
    if (!pullup() || !powered()) return;
    uint32_t &sts = value(GINTSTS);
    if (suspended_) {
        suspended_ = false;
        value(DSTS) &= ~SUSPSTS;
        sts |= WKUPINT;
    }
    sts |= USBRST;
    // ENUMDNE is not set here but at the next sof(), which stands for the end of the reset.
    enum_due_ = true;
    next_address_ = -1;
    // With no control transfer open, a DCFG write after the reset changes the address at once
    // instead of waiting for a status stage.
    control_open_ = setup_done_due_ = false;
    for (unsigned n = 1; n < endpoints; ++n) {
        value(DIEPCTL(n)) &= ~USBAEP;
        value(DOEPCTL(n)) &= ~USBAEP;
    }
    in_data1_.fill(false);
    out_data1_.fill(false);
    changed();
}

void Otg::bus_suspend() {
    // A repeated suspend is ignored, so flags the firmware has cleared are not latched again while
    // the bus stays idle.
    if (!pullup() || !powered() || suspended_) return;
    suspended_ = true;
    value(DSTS) |= SUSPSTS;
    value(GINTSTS) |= ESUSP | USBSUSP;
    changed();
}

void Otg::bus_resume() {
    if (!suspended_ || !powered()) return;
    suspended_ = false;
    value(DSTS) &= ~SUSPSTS;
    value(GINTSTS) |= WKUPINT;
    changed();
}

void Otg::sof(uint16_t frame) {
    if (!pullup() || !powered()) return;
    uint32_t &dsts = value(DSTS);
    if (enum_due_) { // the reset is over: the speed is known
        enum_due_ = false;
        dsts |= ENUMSPD_FULL;
        value(GINTSTS) |= ENUMDNE;
    }
    dsts = (dsts & ~(0x3FFFu << FNSOF_SHIFT)) | uint32_t(frame & 0x3FFF) << FNSOF_SHIFT;
    value(GINTSTS) |= SOF;
    changed();
}

UsbDevice::Reply Otg::setup(uint8_t address, const std::array<uint8_t, 8> &packet) {
    if (!answering(address)) return Reply::none;
    check_layout();
    // Three words: one for the status, two for the 8 bytes.
    if (rx_room() < 3) return Reply::none; // a SETUP is never NAKed: without room it is lost
    // A SETUP is taken whatever EPENA, NAK and STALL say, and it ends a stall in both directions.
    // The NAK set on the OUT side holds back an OUT data stage until the firmware writes CNAK.
    value(DIEPCTL(0)) &= ~STALL;
    value(DOEPCTL(0)) = (value(DOEPCTL(0)) & ~STALL) | NAKSTS;
    uint32_t &tsiz = value(DOEPTSIZ(0));
    uint32_t stupcnt = tsiz >> STUPCNT_SHIFT & 3;
    // Counts down and stays at 0; the count does not decide whether the packet is accepted.
    if (stupcnt) tsiz = (tsiz & ~(3u << STUPCNT_SHIFT)) | (stupcnt - 1) << STUPCNT_SHIFT;
    rx_push(rx_status(0, 8, false, SETUP_DATA), {packet.begin(), packet.end()});
    // SETUP_DONE is only owed here. setup_stage_done() queues it at the next IN or OUT token, so
    // several SETUP packets in a row end in a single STUP.
    setup_done_due_ = control_open_ = true;
    next_address_ = -1;
    in_data1_[0] = out_data1_[0] = true; // the stages after SETUP start with DATA1
    changed();
    return Reply::ack;
}

// The first IN or OUT token after SETUP packets ends the setup stage. False: no room to
// say so, and the token is NAKed.
bool Otg::setup_stage_done() {
    if (!setup_done_due_) return true;
    // The entry stays due, so the host's retry of the token tries again.
    if (rx_room() < 1) return false;
    rx_push(rx_status(0, 0, false, SETUP_DONE));
    setup_done_due_ = false;
    return true;
}

// An address written during a control transfer takes effect here, because the status stage is
// still answered at the old one. With address_ 0 and DCFG naming 5, the empty IN packet goes out
// at address 0 and the device answers at 5 from then on.
void Otg::end_status_stage() {
    control_open_ = false;
    if (next_address_ >= 0) address_ = uint8_t(next_address_);
    next_address_ = -1;
}

UsbDevice::Reply Otg::in(uint8_t address, uint8_t ep, std::vector<uint8_t> &packet) {
    packet.clear();
    if (!answering(address) || ep >= endpoints) return Reply::none;
    // NAK is the default, and a branch with an empty body means just that.
    Reply r = Reply::nak;
    uint32_t &ctl = value(DIEPCTL(ep));
    // The condition also acts: it queues the owed SETUP_DONE. The tests run in order of
    // precedence, so a stalled endpoint answers STALL even when it is enabled and has data.
    if (ep == 0 && !setup_stage_done()) {
    } else if (ep && !(ctl & USBAEP)) {
        r = Reply::none;
    } else if (ctl & STALL) {
        r = Reply::stall;
    } else if ((ctl & EPENA) && !(ctl & NAKSTS) && !global_in_nak_) {
        TxFifo &f = tx_[fifo_of(ep)];
        if (f.packets.empty()) {
            value(DIEPINT(ep)) |= ITTXFE; // an IN token with nothing to send
        } else {
            packet = std::move(f.packets.front());
            f.packets.pop_front();
            // The packet counts as delivered once it is handed over: its FIFO space is freed and
            // the toggle advances now, with last_in_data1_ keeping the PID it was sent with.
            f.words -= words(packet.size());
            last_in_data1_ = in_data1_[ep];
            in_data1_[ep] = !in_data1_[ep];
            uint32_t &tsiz = value(DIEPTSIZ(ep));
            uint32_t pktcnt = (tsiz >> PKTCNT_SHIFT & in_pktcnt_mask(ep)) - 1;
            tsiz = (tsiz & ~(in_pktcnt_mask(ep) << PKTCNT_SHIFT)) | pktcnt << PKTCNT_SHIFT;
            // The transfer ends with its last packet: 130 bytes in packets of 64 start with PKTCNT
            // 3, and the third packet brings it to 0, sets XFRC and clears EPENA.
            if (pktcnt == 0) {
                ctl &= ~EPENA;
                value(DIEPINT(ep)) |= XFRC;
            }
            // An empty packet on endpoint 0 is taken as the status stage.
            if (ep == 0 && packet.empty()) end_status_stage();
            r = Reply::ack;
        }
    }
    // Needed after a NAK too, since ITTXFE or a SETUP_DONE entry may have been added.
    changed();
    return r;
}

// For a caller that does not track the PID: it passes the expected toggle, so the packet is not
// taken for a repeat. The range test protects the array; the other overload then refuses the
// endpoint.
UsbDevice::Reply Otg::out(uint8_t address, uint8_t ep, const uint8_t *data, size_t n) {
    return out(address, ep, data, n, ep < endpoints && out_data1_[ep]);
}

UsbDevice::Reply Otg::out(uint8_t address, uint8_t ep, const uint8_t *data, size_t n, bool data1) {
    if (!answering(address) || ep >= endpoints) return Reply::none;
    Reply r = Reply::nak;
    uint32_t &ctl = value(DOEPCTL(ep));
    uint32_t &tsiz = value(DOEPTSIZ(ep));
    uint32_t mps = out_mps(ep), mask = out_pktcnt_mask(ep);
    uint32_t pktcnt = tsiz >> PKTCNT_SHIFT & mask;
    // A transfer ends when its packet count runs out or a short packet comes: at MPSIZ 64 with 3
    // packets left, 64 bytes go on and 10 bytes end it. The last packet needs one more word for
    // OUT_DONE, and room is checked before anything changes, so a packet is either taken whole or
    // NAKed.
    bool last = pktcnt <= 1 || n < mps;
    if (ep == 0 && !setup_stage_done()) {
    } else if ((ep && !(ctl & USBAEP)) || n > mps) {
        r = Reply::none; // not an endpoint of the configuration, or babble
    } else if (ctl & STALL) {
        r = Reply::stall;
    } else if (!(ctl & EPENA) || (ctl & NAKSTS) || global_out_nak_) {
    } else if (rx_room() < 1 + words(n) + (last ? 1 : 0)) {
    } else if (data1 != out_data1_[ep]) {
        r = Reply::ack; // a packet sent again: its data is in the FIFO already
    } else {
        out_data1_[ep] = !data1;
        rx_push(rx_status(ep, n, data1, OUT_DATA), {data, data + n});
        uint32_t xfrsiz = tsiz & xfrsiz_mask(ep);
        xfrsiz -= std::min<uint32_t>(xfrsiz, uint32_t(n));
        // Replaces the two counters and leaves the bits above them alone. On endpoint 1, two
        // packets of 64 (0x00100080) become 0x00080040 after one full packet.
        tsiz = (tsiz & ~(xfrsiz_mask(ep) | mask << PKTCNT_SHIFT)) | xfrsiz | (pktcnt ? pktcnt - 1 : 0) << PKTCNT_SHIFT;
        if (last) {
            // XFRC is not set here but when the firmware pops this entry, which lies behind the
            // data, so completion is not seen before the data has been read.
            rx_push(rx_status(ep, 0, false, OUT_DONE));
            ctl = (ctl & ~EPENA) | NAKSTS;
        }
        if (ep == 0 && n == 0) end_status_stage();
        r = Reply::ack;
    }
    changed();
    return r;
}

// ---- Register side -----------------------------------------------------------------------

uint32_t Otg::read(uint32_t offset, unsigned size) {
    if (size != 4 || (offset & 3))
        fault(offset, 0, std::to_string(size) + "-byte read: the core takes 32-bit accesses only");
    // Without its clock the block reads 0 and ignores writes; neither reaches the state below.
    if (!powered()) return 0;
    if (in_soft_reset()) {
        if (offset != GRSTCTL) fault(offset, 0, "read during a core soft reset: wait for GRSTCTL.CSRST to clear");
        bus_.read_waits(); // CSRST clears at the reset's end, a clock event
        return CSRST | AHBIDL;
    }
    uint32_t v = offset >= FIFO(0) && offset < FIFO(endpoints) ? read_rx_word(offset) : read_reg(offset);
    // Reads change state as well: they can pop a status or a data word, and a pop can set XFRC or
    // STUP.
    changed();
    return v;
}

uint32_t Otg::read_reg(uint32_t offset) {
    if (offset >= 0x900 && offset < 0x900 + 0x20 * endpoints) {
        unsigned n = (offset - 0x900) / 0x20;
        switch (offset & 0x1F) {
        // The stored register does not hold the toggle; DPID is filled in from in_data1_. Endpoint
        // 0 reads as active whatever is stored.
        case 0x00: return (value(offset) & ~DPID) | (n == 0 ? USBAEP : 0) | (n && in_data1_[n] ? DPID : 0);
        case 0x08: return value(offset) | (txfe(n) ? TXFE : 0);
        case 0x18: {
            unsigned f = fifo_of(n);
            if (f >= endpoints) return 0;
            // The depth register may have been lowered below what is in use, hence 0 instead of a
            // wrapped difference.
            return fifo_depth(f) > tx_[f].words ? fifo_depth(f) - tx_[f].words : 0;
        }
        }
    }
    if (offset >= 0xB00 && offset < 0xB00 + 0x20 * endpoints && (offset & 0x1F) == 0) {
        unsigned n = (offset - 0xB00) / 0x20;
        uint32_t v = value(offset) & ~DPID;
        if (n == 0) return (v & ~MPSIZ) | (value(DIEPCTL(0)) & 3) | USBAEP;
        return v | (out_data1_[n] ? DPID : 0);
    }
    switch (offset) {
    case GOTGCTL: return value(GOTGCTL) | CIDSTS | (session_valid() ? BSVLD : 0);
    case GRSTCTL: return AHBIDL; // no DMA: the AHB side is always idle
    case GINTSTS: return gintsts();
    case GRXSTSR:
        if (rx_.empty()) fault(offset, 0, "read with the receive FIFO empty (GINTSTS.RXFLVL clear)");
        return rx_.front().status;
    // Unlike GRXSTSR above, which looks at the front entry and leaves it, this removes it.
    case GRXSTSP: return pop_rx_status();
    case DCTL: return value(DCTL) | (global_in_nak_ ? GINSTS : 0) | (global_out_nak_ ? GONSTS : 0);
    // Not reduced by DAINTMSK; that mask is applied in gintsts().
    case DAINT: return daint();
    default: return RegBlock::read(offset, 4);
    }
}

uint32_t Otg::pop_rx_status() {
    // popped_at_ moves in steps of 4 and may end past the size: after two reads of a 5-byte packet
    // it is 8, which counts as finished. With 10 bytes and one read, 3 - 1 = 2 words are reported
    // as left.
    if (popped_at_ < popped_.size())
        fault(GRXSTSP, 0,
              std::to_string(words(popped_.size()) - popped_at_ / 4) +
                  " data words of the last packet are still to be read from the FIFO");
    if (rx_.empty()) fault(GRXSTSP, 0, "read with the receive FIFO empty (GINTSTS.RXFLVL clear)");
    RxEntry e = std::move(rx_.front());
    rx_.pop_front();
    rx_words_ -= 1;
    popped_ = std::move(e.data);
    popped_at_ = 0;
    unsigned ep = e.status & 0xF;
    // The endpoint flags follow the pop, not the bus: STUP and XFRC appear when the firmware
    // reaches the entry. SETUP_DONE also disables OUT endpoint 0, so an OUT stage needs EPENA
    // again.
    switch (e.status >> 17 & 0xF) {
    case SETUP_DONE:
        value(DOEPINT(0)) |= STUP;
        value(DOEPCTL(0)) &= ~EPENA;
        break;
    case OUT_DONE: value(DOEPINT(ep)) |= XFRC; break;
    }
    return e.status;
}

// All FIFO windows read the same receive queue; the offset matters only for the fault message.
// Bytes come lowest first and the last word is filled with zeros: 11 22 33 44 55 reads as
// 0x44332211, then 0x00000055.
uint32_t Otg::read_rx_word(uint32_t offset) {
    if (popped_at_ >= popped_.size())
        fault(offset, 0, "receive FIFO read with no packet data due: pop the packet's status from GRXSTSP first");
    uint32_t w = 0;
    for (unsigned i = 0; i < 4 && popped_at_ + i < popped_.size(); ++i)
        w |= uint32_t(popped_[popped_at_ + i]) << (8 * i);
    popped_at_ += 4;
    rx_words_ -= 1;
    return w;
}

// The parameter hides the value() accessor in this body, so work on the registers belongs in
// write_reg and write_tx_word.
void Otg::write(uint32_t offset, uint32_t value, unsigned size) {
    if (size != 4 || (offset & 3))
        fault(offset, value, std::to_string(size) + "-byte write: the core takes 32-bit accesses only");
    if (!powered()) return;
    if (in_soft_reset()) fault(offset, value, "written during a core soft reset: wait for GRSTCTL.CSRST to clear");
    if (offset >= FIFO(0) && offset < FIFO(endpoints)) write_tx_word(offset / 0x1000 - 1, offset, value);
    else write_reg(offset, value);
    changed();
}

void Otg::write_reg(uint32_t offset, uint32_t v) {
    if (offset >= 0x900 && offset < 0x900 + 0x20 * endpoints) {
        unsigned n = (offset - 0x900) / 0x20;
        switch (offset & 0x1F) {
        case 0x00: write_diepctl(n, v); return;
        // Writing 1 clears a flag. TXFE is not stored here, so it stays until the FIFO fills.
        case 0x08: value(offset) &= ~v; return;
        }
    }
    if (offset >= 0xB00 && offset < 0xB00 + 0x20 * endpoints) {
        unsigned n = (offset - 0xB00) / 0x20;
        switch (offset & 0x1F) {
        case 0x00: write_doepctl(n, v); return;
        case 0x08: value(offset) &= ~v; return;
        }
    }
    switch (offset) {
    case GOTGINT: value(GOTGINT) &= ~v; return;
    case GAHBCFG:
        if (v & DMAEN) fault(offset, v, "DMA is not modelled");
        break;
    case GUSBCFG:
        if (v & FHMOD) fault(offset, v, "forced host mode: the model is a device only");
        break;
    case GRSTCTL: write_grstctl(v); return;
    case GINTSTS: value(GINTSTS) &= ~(v & GINTSTS_LATCHED); return;
    case DCFG: {
        // The address field starts at bit 4: 0x50 names address 5. While a control transfer is
        // open a new address is held in next_address_ for end_status_stage(); otherwise it applies
        // at once and drops a held one. The register itself is stored either way.
        uint8_t dad = uint8_t(v >> 4 & 0x7F);
        if (control_open_ && dad != address_) next_address_ = dad;
        else address_ = dad, next_address_ = -1;
        break;
    }
    case DCTL: write_dctl(v); return;
    }
    RegBlock::write(offset, v, 4);
}

void Otg::write_grstctl(uint32_t v) {
    if (v & CSRST) {
        soft_reset_ = true;
        soft_reset_end_ = clock_.now() + 1; // a few PHY clocks
        // A second CSRST restarts the time, so the event of the first one is cancelled before the
        // new one is scheduled.
        clock_.cancel(soft_reset_event_);
        soft_reset_event_ = clock_.at(soft_reset_end_, [this] {
            soft_reset_event_ = 0;
            changed();
        });
        // State is cleared at the start of the reset, and the other bits of this write are
        // ignored.
        clear_state();
        return;
    }
    if (v & RXFFLSH) flush_rx();
    if (v & TXFFLSH) {
        uint32_t num = v >> TXFNUM_SHIFT & 0x1F;
        if (num != TXFNUM_ALL && num >= endpoints) fault(GRSTCTL, v, "TXFNUM names no FIFO");
        for (unsigned f = 0; f < endpoints; ++f) {
            if (num != TXFNUM_ALL && f != num) continue;
            for (unsigned n = 0; n < endpoints; ++n) {
                uint32_t ctl = value(DIEPCTL(n));
                // Flushing under an endpoint that may still send would take away data its transfer
                // counts on, so the endpoint must have its NAK set or be disabled first.
                if (fifo_of(n) == f && (ctl & EPENA) && !(ctl & NAKSTS))
                    fault(GRSTCTL, v,
                          "TXFFLSH of FIFO " + std::to_string(f) + " while " + reg_name(DIEPCTL(n)) +
                              " is enabled without NAK");
            }
            tx_[f] = {};
        }
    }
}

void Otg::write_dctl(uint32_t v) {
    uint32_t &d = value(DCTL);
    d = (d & ~DCTL_STORED) | (v & DCTL_STORED);
    // The commands take effect at once, and the clearing one is tested last, so it wins when both
    // are written.
    if (v & SGINAK) global_in_nak_ = true;
    if (v & CGINAK) global_in_nak_ = false;
    if (v & SGONAK) global_out_nak_ = true;
    if (v & CGONAK) global_out_nak_ = false;
}

// What DIEPCTLn and DOEPCTLn share: the fields kept as written, STALL, the NAK, the toggle.
uint32_t Otg::endpoint_control(unsigned n, uint32_t old, uint32_t v, uint32_t fields, bool &data1) {
    // EPENA is not among the fields: the old state is kept here, and the callers set it only after
    // their checks pass. In the pairs below the later test wins, so CNAK beats SNAK and SD1PID
    // beats SD0PID.
    uint32_t now = (old & ~fields) | (v & fields);
    // The firmware sets STALL; on a control endpoint only the next SETUP clears it.
    if (v & STALL) now |= STALL;
    else if (n) now &= ~STALL;
    if (v & SNAK) now |= NAKSTS;
    if (v & CNAK) now &= ~NAKSTS;
    if (v & SD0PID) data1 = false;
    if (v & SD1PID) data1 = true;
    return now;
}

// The rules of EPENA both directions share; the packet count the transfer was given.
uint32_t Otg::check_enable(unsigned n, uint32_t offset, uint32_t v, uint32_t now, uint32_t mps, uint32_t tsiz_offset,
                           uint32_t pktcnt_mask) {
    // Looks at the new register value, so a single write may activate an endpoint and enable it.
    if (n && !(now & USBAEP)) fault(offset, v, "EPENA on an endpoint that is not active (USBAEP clear)");
    if ((now & EPTYP) == EPTYP_ISOC) fault(offset, v, "isochronous endpoints are not modelled");
    if (mps == 0) fault(offset, v, "EPENA with MPSIZ 0");
    uint32_t tsiz = value(tsiz_offset), pktcnt = tsiz >> PKTCNT_SHIFT & pktcnt_mask;
    if (pktcnt == 0)
        fault(offset, v, "EPENA with a packet count of 0 (" + reg_name(tsiz_offset) + " = " + hex(tsiz) + ")");
    return pktcnt;
}

void Otg::write_diepctl(unsigned n, uint32_t v) {
    const uint32_t offset = DIEPCTL(n);
    uint32_t &ctl = value(offset);
    const uint32_t old = ctl;
    uint32_t now = endpoint_control(n, old, v, n ? MPSIZ | USBAEP | EPTYP | TXFNUM : 0x3, in_data1_[n]);
    if (v & SNAK) value(DIEPINT(n)) |= INEPNE;
    if ((v & EPDIS) && (old & EPENA)) {
        // Tests the NAK as it was before this write, so SNAK and EPDIS in the same write are
        // refused; they need two writes.
        if (!(old & NAKSTS)) fault(offset, v, "EPDIS before the NAK took effect: set SNAK and wait for INEPNE first");
        now &= ~EPENA;
        value(DIEPINT(n)) |= EPDISD;
    }
    // Stored before the checks because in_mps(), fifo_of() and check_layout() read the register,
    // not this local value.
    ctl = now;
    // EPENA written to an endpoint already enabled starts nothing new and skips the checks.
    if (!(v & EPENA) || (old & EPENA) || (v & EPDIS)) return;
    uint32_t mps = in_mps(n);
    uint32_t pktcnt = check_enable(n, offset, v, now, mps, DIEPTSIZ(n), in_pktcnt_mask(n));
    uint32_t xfrsiz = value(DIEPTSIZ(n)) & xfrsiz_mask(n);
    // The count must be the size divided by MPSIZ, rounded up: with 64, 130 bytes need (130 + 63)
    // / 64 = 3 and 128 need 2. Size 0 needs 1, so a closing empty packet has to be a transfer of
    // its own.
    if (pktcnt != (xfrsiz ? (xfrsiz + mps - 1) / mps : 1))
        fault(offset, v,
              reg_name(DIEPTSIZ(n)) + " = " + hex(value(DIEPTSIZ(n))) + ": PKTCNT " + std::to_string(pktcnt) +
                  " does not fit XFRSIZ " + std::to_string(xfrsiz) + " in packets of " + std::to_string(mps));
    check_layout();
    ctl |= EPENA;
    // Without this entry in() would find the queue empty and set ITTXFE instead of sending the
    // empty packet. It takes no FIFO words.
    if (xfrsiz == 0) tx_[fifo_of(n)].packets.emplace_back(); // nothing to write for it
}

void Otg::write_doepctl(unsigned n, uint32_t v) {
    const uint32_t offset = DOEPCTL(n);
    uint32_t &ctl = value(offset);
    const uint32_t old = ctl;
    uint32_t now = endpoint_control(n, old, v, n ? MPSIZ | USBAEP | EPTYP | SNPM : 0, out_data1_[n]);
    if (v & EPDIS) {
        if (n == 0) fault(offset, v, "EPDIS cannot be set on endpoint 0");
        // An OUT endpoint is stopped under the global NAK, so that no packet can arrive for it
        // meanwhile; its own NAK is not enough here.
        if ((old & EPENA) && !global_out_nak_)
            fault(offset, v, "EPDIS without the global OUT NAK in effect (DCTL.SGONAK, GINTSTS.GONAKEFF)");
        if (old & EPENA) value(DOEPINT(n)) |= EPDISD;
        now &= ~EPENA;
    }
    ctl = now;
    if (!(v & EPENA) || (old & EPENA) || (v & EPDIS)) return;
    uint32_t mps = out_mps(n);
    uint32_t pktcnt = check_enable(n, offset, v, now, mps, DOEPTSIZ(n), out_pktcnt_mask(n));
    // Three packets of 64 need XFRSIZ 192; 100 with two packets is refused. Endpoint 0 is exempt
    // from this rule.
    if (n && (value(DOEPTSIZ(n)) & xfrsiz_mask(n)) != pktcnt * mps)
        fault(offset, v,
              reg_name(DOEPTSIZ(n)) + " = " + hex(value(DOEPTSIZ(n))) +
                  ": an OUT transfer size is its packet count times MPSIZ " + std::to_string(mps));
    check_layout();
    ctl |= EPENA;
}

void Otg::write_tx_word(unsigned fifo, uint32_t offset, uint32_t v) {
    int ep = -1;
    // If enabled endpoints share the FIFO, the data goes to the lowest-numbered one.
    for (unsigned n = 0; n < endpoints && ep < 0; ++n)
        if ((value(DIEPCTL(n)) & EPENA) && fifo_of(n) == fifo) ep = int(n);
    if (ep < 0) fault(offset, v, "written while no enabled IN endpoint uses the FIFO (EPENA, TXFNUM)");
    TxFifo &f = tx_[fifo];
    if (f.words >= fifo_depth(fifo)) fault(offset, v, "written with no free word in it (DTXFSTS 0)");
    uint32_t &tsiz = value(DIEPTSIZ(unsigned(ep)));
    uint32_t xfrsiz = tsiz & xfrsiz_mask(unsigned(ep));
    // XFRSIZ drops only when a packet is complete, so this length stays the same while its words
    // come in. With XFRSIZ 70 and MPSIZ 64, 16 words make the first packet, then two words make
    // the 6-byte rest, and the upper two bytes of the last word are dropped.
    uint32_t len = std::min(in_mps(unsigned(ep)), xfrsiz);
    if (len == 0) fault(offset, v, "written beyond the transfer (DIEPTSIZ" + std::to_string(ep) + ".XFRSIZ 0)");
    for (unsigned i = 0; i < 4 && f.partial.size() < len; ++i) f.partial.push_back(uint8_t(v >> (8 * i)));
    f.words += 1;
    if (f.partial.size() < len) return;
    // in() sees complete packets only; a partly written one stays in partial, though its words
    // already take up FIFO space.
    f.packets.push_back(std::move(f.partial));
    f.partial.clear();
    // len is at most XFRSIZ, so the subtraction cannot borrow from PKTCNT above it.
    tsiz -= len; // XFRSIZ counts what is still to be written
}

// ---- Resets ------------------------------------------------------------------------------

void Otg::clear_state() {
    // Shared by the soft reset and the full one. Settings such as GAHBCFG, GINTMSK, DCTL and the
    // FIFO sizes are left alone, so a soft reset keeps them and the link stays up.
    value(GINTSTS) = 0;
    for (unsigned n = 0; n < endpoints; ++n) {
        for (uint32_t off : {DIEPCTL(n), DIEPINT(n), DIEPTSIZ(n), DOEPCTL(n), DOEPINT(n), DOEPTSIZ(n)}) value(off) = 0;
        tx_[n] = {};
    }
    value(DSTS) = reg(DSTS).reset;
    flush_rx();
    global_in_nak_ = global_out_nak_ = false;
    // Taken from DCFG, which a soft reset keeps, so address_ again matches the register and a held
    // address is dropped.
    address_ = uint8_t(value(DCFG) >> 4 & 0x7F);
    next_address_ = -1;
    control_open_ = setup_done_due_ = enum_due_ = suspended_ = false;
    in_data1_.fill(false);
    out_data1_.fill(false);
}

// The registers go first because clear_state() reads DCFG. linked_ is left as it was, so changed()
// can notice that the pull-up is gone and report it.
void Otg::reset() {
    RegBlock::reset();
    clear_state();
    soft_reset_ = false;
    changed();
}

} // namespace sim
