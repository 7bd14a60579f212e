// The OTG full-speed core (0x40080000, interrupt 101) as the USB device controller under the
// kit's device core (kit/usb_lld.h), over hw/mmio.h: one driver for the chip and for the
// simulated chip. Device mode without DMA, programmed as the reference manual has it:
// packets pass through the core's FIFOs by register. The shared receive FIFO is drained in
// the interrupt; each IN endpoint has a transmit FIFO of its own, filled with whole packets
// while it has room, and again when it has run empty.
#include "hw/mmio.h"
#include "kit/port/port.h"
#include "kit/usb_lld.h"

namespace {

constexpr unsigned OTG_FS_IRQ = 101;
constexpr uint32_t RCC_AHB1ENR = 0x58024400 + 0xD8, RCC_AHB1ENR_USB2OTGFSEN = 1u << 27;

// Registers, as offsets from the core's base.
constexpr uint32_t GOTGCTL = 0x000, GAHBCFG = 0x008, GUSBCFG = 0x00C, GRSTCTL = 0x010,
                   GINTSTS = 0x014, GINTMSK = 0x018, GRXSTSP = 0x020, GRXFSIZ = 0x024,
                   DIEPTXF0 = 0x028, GCCFG = 0x038, DCFG = 0x800, DCTL = 0x804,
                   DIEPMSK = 0x810, DOEPMSK = 0x814, DAINT = 0x818, DAINTMSK = 0x81C,
                   DIEPEMPMSK = 0x834;
constexpr uint32_t DIEPTXF(unsigned n) { return 0x104 + 4 * (n - 1); }
constexpr uint32_t DIEPCTL(unsigned n) { return 0x900 + 0x20 * n; }
constexpr uint32_t DIEPINT(unsigned n) { return 0x908 + 0x20 * n; }
constexpr uint32_t DIEPTSIZ(unsigned n) { return 0x910 + 0x20 * n; }
constexpr uint32_t DTXFSTS(unsigned n) { return 0x918 + 0x20 * n; }
constexpr uint32_t DOEPCTL(unsigned n) { return 0xB00 + 0x20 * n; }
constexpr uint32_t DOEPINT(unsigned n) { return 0xB08 + 0x20 * n; }
constexpr uint32_t DOEPTSIZ(unsigned n) { return 0xB10 + 0x20 * n; }
constexpr uint32_t FIFO(unsigned n) { return 0x1000 * (n + 1); }

constexpr uint32_t GOTGCTL_BVALOEN = 1u << 6, GOTGCTL_BVALOVAL = 1u << 7;
constexpr uint32_t GAHBCFG_GINT = 1u << 0, GAHBCFG_TXFELVL = 1u << 7;
constexpr uint32_t GUSBCFG_PHYSEL = 1u << 6, GUSBCFG_TRDT_AHB_32MHZ_UP = 6u << 10,
                   GUSBCFG_FDMOD = 1u << 30;
constexpr uint32_t GRSTCTL_CSRST = 1u << 0, GRSTCTL_RXFFLSH = 1u << 4, GRSTCTL_TXFFLSH = 1u << 5,
                   GRSTCTL_AHBIDL = 1u << 31;
constexpr unsigned GRSTCTL_TXFNUM_SHIFT = 6;
constexpr uint32_t GINTSTS_CMOD = 1u << 0, GINTSTS_SOF = 1u << 3, GINTSTS_RXFLVL = 1u << 4,
                   GINTSTS_GONAKEFF = 1u << 7, GINTSTS_USBSUSP = 1u << 11,
                   GINTSTS_USBRST = 1u << 12, GINTSTS_ENUMDNE = 1u << 13,
                   GINTSTS_IEPINT = 1u << 18, GINTSTS_OEPINT = 1u << 19,
                   GINTSTS_WKUPINT = 1u << 31;
constexpr uint32_t GCCFG_PWRDWN = 1u << 16;
constexpr uint32_t DCFG_DSPD_FULL = 3, DCFG_DAD = 0x7Fu << 4;
constexpr unsigned DCFG_DAD_SHIFT = 4;
constexpr uint32_t DCTL_SDIS = 1u << 1, DCTL_SGONAK = 1u << 9, DCTL_CGONAK = 1u << 10;
constexpr uint32_t EPCTL_USBAEP = 1u << 15, EPCTL_STALL = 1u << 21, EPCTL_CNAK = 1u << 26,
                   EPCTL_SNAK = 1u << 27, EPCTL_SD0PID = 1u << 28, EPCTL_EPDIS = 1u << 30,
                   EPCTL_EPENA = 1u << 31;
constexpr unsigned EPCTL_EPTYP_SHIFT = 18, DIEPCTL_TXFNUM_SHIFT = 22;
constexpr uint32_t EPINT_XFRC = 1u << 0, EPINT_EPDISD = 1u << 1, DOEPINT_STUP = 1u << 3,
                   DIEPINT_INEPNE = 1u << 6, DIEPINT_TXFE = 1u << 7;
constexpr unsigned TSIZ_PKTCNT_SHIFT = 19;
constexpr uint32_t DOEPTSIZ0_STUPCNT_3 = 3u << 29;
constexpr uint32_t DAINT_OUT_SHIFT = 16;
constexpr uint32_t PKTSTS_OUT_DATA = 2, PKTSTS_SETUP_DATA = 6;

// The FIFO RAM, in words: the receive FIFO first, then endpoint 0's transmit FIFO, then one
// transmit FIFO per IN endpoint as endpoints open. The receive FIFO holds 15 full packets.
constexpr uint32_t FIFO_RAM_WORDS = 1024, RX_FIFO_WORDS = 256, TX_FIFO_MIN_WORDS = 16,
                   EP0_FIFO_WORDS = 16;
// The most one arming of an endpoint carries: DIEPTSIZx/DOEPTSIZx.PKTCNT and XFRSIZ.
// Endpoint 0 takes one packet at a time.
constexpr uint32_t MAX_PACKETS = 1023, MAX_XFRSIZ = 0x7FFFF;

constexpr unsigned NEP = USB_MAX_ENDPOINTS + 1;
size_t in_armed[NEP];     // bytes of the IN transfer handed to the core so far
uint16_t out_last[NEP];   // size of the last OUT packet
uint16_t fifo_words[NEP]; // the IN endpoint's transmit FIFO, 0 if it has none
uint32_t fifo_next;       // the first FIFO RAM word past the transmit FIFOs

uint32_t at(const USBDriver *usbp, uint32_t offset) {
    return usbp->otg + offset;
}

bool busy(const USBDriver *usbp, uint16_t mask, usbep_t ep) {
    return usbp->epc[ep] && (mask >> ep & 1);
}

uint32_t packets_at_most(usbep_t ep, uint32_t mps) {
    if (ep == 0) return 1;
    return MAX_XFRSIZ / mps < MAX_PACKETS ? MAX_XFRSIZ / mps : MAX_PACKETS;
}

void flush_tx(const USBDriver *usbp, uint32_t fifo) {
    mmio_wait_set(at(usbp, GRSTCTL), GRSTCTL_AHBIDL);
    mmio_write32(at(usbp, GRSTCTL), GRSTCTL_TXFFLSH | fifo << GRSTCTL_TXFNUM_SHIFT);
    mmio_wait_clear(at(usbp, GRSTCTL), GRSTCTL_TXFFLSH);
}

void flush_rx(const USBDriver *usbp) {
    mmio_wait_set(at(usbp, GRSTCTL), GRSTCTL_AHBIDL);
    mmio_write32(at(usbp, GRSTCTL), GRSTCTL_RXFFLSH);
    mmio_wait_clear(at(usbp, GRSTCTL), GRSTCTL_RXFFLSH);
}

// An enabled IN endpoint stops: NAK first, then disabled.
void in_stop(const USBDriver *usbp, usbep_t ep) {
    const uint32_t ctl = at(usbp, DIEPCTL(ep)), intr = at(usbp, DIEPINT(ep));
    if (!(mmio_read32(ctl) & EPCTL_EPENA)) return;
    mmio_set32(ctl, EPCTL_SNAK);
    mmio_wait_set(intr, DIEPINT_INEPNE);
    mmio_set32(ctl, EPCTL_EPDIS);
    mmio_wait_set(intr, EPINT_EPDISD);
    mmio_write32(intr, EPINT_EPDISD | DIEPINT_INEPNE);
}

// The enabled OUT endpoints among `eps` (a bit each; endpoint 0 cannot be disabled) stop
// under the global OUT NAK.
void out_stop(const USBDriver *usbp, uint32_t eps) {
    eps &= ~1u;
    for (usbep_t ep = 1; ep < NEP; ++ep)
        if (!(mmio_read32(at(usbp, DOEPCTL(ep))) & EPCTL_EPENA)) eps &= ~(1u << ep);
    if (!eps) return;
    mmio_set32(at(usbp, DCTL), DCTL_SGONAK);
    mmio_wait_set(at(usbp, GINTSTS), GINTSTS_GONAKEFF);
    for (usbep_t ep = 1; ep < NEP; ++ep) {
        if (!(eps >> ep & 1)) continue;
        mmio_set32(at(usbp, DOEPCTL(ep)), EPCTL_EPDIS | EPCTL_SNAK);
        mmio_wait_set(at(usbp, DOEPINT(ep)), EPINT_EPDISD);
        mmio_write32(at(usbp, DOEPINT(ep)), EPINT_EPDISD);
    }
    mmio_set32(at(usbp, DCTL), DCTL_CGONAK);
}

// Endpoints from `first` on stop and close, with their transfers, their interrupts and what
// their FIFOs held; the transmit FIFOs behind endpoint 0's are free again.
void close_endpoints(const USBDriver *usbp, usbep_t first) {
    for (usbep_t ep = first; ep < NEP; ++ep) in_stop(usbp, ep);
    out_stop(usbp, ~((1u << first) - 1));
    for (usbep_t ep = first; ep < NEP; ++ep) {
        flush_tx(usbp, ep);
        if (ep) {
            mmio_write32(at(usbp, DIEPCTL(ep)), EPCTL_SNAK);
            mmio_write32(at(usbp, DOEPCTL(ep)), EPCTL_SNAK);
        }
        mmio_write32(at(usbp, DIEPINT(ep)), 0xFFFFFFFF);
        mmio_write32(at(usbp, DOEPINT(ep)), 0xFFFFFFFF);
        fifo_words[ep] = 0;
    }
    const uint32_t ep0_only = first ? 1u | 1u << DAINT_OUT_SHIFT : 0;
    mmio_write32(at(usbp, DAINTMSK), mmio_read32(at(usbp, DAINTMSK)) & ep0_only);
    mmio_write32(at(usbp, DIEPEMPMSK), mmio_read32(at(usbp, DIEPEMPMSK)) & ep0_only);
    fifo_next = RX_FIFO_WORDS + EP0_FIFO_WORDS;
}

// Whole packets of the armed part of the IN transfer into the endpoint's FIFO while they
// fit; the FIFO-empty interrupt asks for the rest.
void fill_fifo(USBDriver *usbp, usbep_t ep) {
    const uint32_t empmsk = at(usbp, DIEPEMPMSK);
    if (!busy(usbp, usbp->transmitting, ep)) {
        mmio_clear32(empmsk, 1u << ep);
        return;
    }
    USBInEndpointState *st = usbp->epc[ep]->in_state;
    const size_t mps = usbp->epc[ep]->in_maxsize;
    while (st->txcnt < in_armed[ep]) {
        size_t n = in_armed[ep] - st->txcnt < mps ? in_armed[ep] - st->txcnt : mps;
        if ((mmio_read32(at(usbp, DTXFSTS(ep))) & 0xFFFF) < (n + 3) / 4) {
            mmio_set32(empmsk, 1u << ep);
            return;
        }
        const uint8_t *p = st->txbuf + st->txcnt;
        for (size_t i = 0; i < n; i += 4) {
            uint32_t w = 0;
            for (size_t k = 0; k < 4 && i + k < n; ++k) w |= uint32_t(p[i + k]) << (8 * k);
            mmio_write32(at(usbp, FIFO(ep)), w);
        }
        st->txcnt += n;
    }
    mmio_clear32(empmsk, 1u << ep);
}

// The next part of the IN transfer: as much as one arming carries, at least one packet.
void arm_in(USBDriver *usbp, usbep_t ep) {
    const USBEndpointConfig *epc = usbp->epc[ep];
    const uint32_t mps = epc->in_maxsize;
    size_t chunk = epc->in_state->txsize - in_armed[ep];
    const size_t most = size_t(packets_at_most(ep, mps)) * mps;
    if (chunk > most) chunk = most;
    const uint32_t packets = chunk ? uint32_t((chunk + mps - 1) / mps) : 1;
    mmio_write32(at(usbp, DIEPTSIZ(ep)), packets << TSIZ_PKTCNT_SHIFT | uint32_t(chunk));
    mmio_set32(at(usbp, DIEPCTL(ep)), EPCTL_EPENA | EPCTL_CNAK);
    in_armed[ep] += chunk;
    fill_fifo(usbp, ep);
}

// Room for the rest of the OUT transfer, in whole packets.
void arm_out(USBDriver *usbp, usbep_t ep) {
    const USBEndpointConfig *epc = usbp->epc[ep];
    const uint32_t mps = epc->out_maxsize;
    const size_t left = epc->out_state->rxsize - epc->out_state->rxcnt;
    uint32_t packets = uint32_t((left + mps - 1) / mps);
    if (packets == 0) packets = 1;
    if (packets > packets_at_most(ep, mps)) packets = packets_at_most(ep, mps);
    mmio_write32(at(usbp, DOEPTSIZ(ep)), (ep ? 0 : DOEPTSIZ0_STUPCNT_3) |
                                             packets << TSIZ_PKTCNT_SHIFT | packets * mps);
    mmio_set32(at(usbp, DOEPCTL(ep)), EPCTL_EPENA | EPCTL_CNAK);
}

// Reads a packet of bcnt bytes from the receive FIFO, keeping the first `keep` at dst.
void read_fifo(const USBDriver *usbp, uint8_t *dst, size_t keep, size_t bcnt) {
    for (size_t i = 0; i < bcnt; i += 4) {
        const uint32_t w = mmio_read32(at(usbp, FIFO(0)));
        for (size_t k = 0; k < 4 && i + k < keep; ++k) dst[i + k] = uint8_t(w >> (8 * k));
    }
}

// One entry of the receive FIFO. The completion entries only announce the XFRC and STUP
// interrupts that their pop raises.
void rx_entry(USBDriver *usbp) {
    const uint32_t sts = mmio_read32(at(usbp, GRXSTSP));
    const usbep_t ep = usbep_t(sts & 0xF);
    const size_t bcnt = sts >> 4 & 0x7FF;
    uint8_t *dst = nullptr;
    size_t keep = 0;
    switch (sts >> 17 & 0xF) {
    case PKTSTS_OUT_DATA:
        if (ep < NEP && busy(usbp, usbp->receiving, ep)) {
            USBOutEndpointState *st = usbp->epc[ep]->out_state;
            dst = st->rxbuf + st->rxcnt;
            keep = bcnt < st->rxsize - st->rxcnt ? bcnt : st->rxsize - st->rxcnt;
            st->rxcnt += keep;
            out_last[ep] = uint16_t(bcnt);
        }
        break;
    case PKTSTS_SETUP_DATA:
        if (usbp->epc[0] && usbp->epc[0]->setup_buf) {
            dst = usbp->epc[0]->setup_buf;
            keep = 8;
        }
        break;
    }
    read_fifo(usbp, dst, keep, bcnt);
}

void in_done(USBDriver *usbp, usbep_t ep) {
    if (!busy(usbp, usbp->transmitting, ep)) return;
    if (in_armed[ep] < usbp->epc[ep]->in_state->txsize)
        arm_in(usbp, ep);
    else
        usb_isr_in_done(usbp, ep);
}

void out_done(USBDriver *usbp, usbep_t ep) {
    if (!busy(usbp, usbp->receiving, ep)) return;
    const USBOutEndpointState *st = usbp->epc[ep]->out_state;
    // A full last packet with room left: the transfer goes on (endpoint 0's data stage).
    if (out_last[ep] == usbp->epc[ep]->out_maxsize && st->rxcnt < st->rxsize)
        arm_out(usbp, ep);
    else
        usb_isr_out_done(usbp, ep);
}

// A setup ends whatever endpoint 0 was still sending.
void setup_done(USBDriver *usbp) {
    in_stop(usbp, 0);
    flush_tx(usbp, 0);
    mmio_clear32(at(usbp, DIEPEMPMSK), 1);
    usb_isr_setup(usbp, 0);
}

void endpoint_events(USBDriver *usbp) {
    const uint32_t daint = mmio_read32(at(usbp, DAINT)) & mmio_read32(at(usbp, DAINTMSK));
    const uint32_t outmsk = mmio_read32(at(usbp, DOEPMSK)), inmsk = mmio_read32(at(usbp, DIEPMSK));
    const uint32_t empmsk = mmio_read32(at(usbp, DIEPEMPMSK));
    for (usbep_t ep = 0; ep < NEP; ++ep) {
        if (!(daint >> (DAINT_OUT_SHIFT + ep) & 1)) continue;
        const uint32_t i = mmio_read32(at(usbp, DOEPINT(ep))) & outmsk;
        mmio_write32(at(usbp, DOEPINT(ep)), i);
        if (i & EPINT_XFRC) out_done(usbp, ep);
        if (i & DOEPINT_STUP) setup_done(usbp);
    }
    for (usbep_t ep = 0; ep < NEP; ++ep) {
        if (!(daint >> ep & 1)) continue;
        const uint32_t raw = mmio_read32(at(usbp, DIEPINT(ep)));
        mmio_write32(at(usbp, DIEPINT(ep)), raw & inmsk);
        if (raw & inmsk & EPINT_XFRC) in_done(usbp, ep);
        if ((empmsk >> ep & 1) && (raw & DIEPINT_TXFE)) fill_fifo(usbp, ep);
    }
}

void otg_isr() {
    USBDriver *usbp = &USBD1;
    const uint32_t sts = mmio_read32(at(usbp, GINTSTS)) & mmio_read32(at(usbp, GINTMSK));
    const uint32_t served = GINTSTS_USBRST | GINTSTS_ENUMDNE | GINTSTS_USBSUSP |
                            GINTSTS_WKUPINT | GINTSTS_SOF;
    if (sts & served) mmio_write32(at(usbp, GINTSTS), sts & served);
    if (sts & GINTSTS_USBRST) usb_isr_reset(usbp);
    // ENUMDNE: full speed, always; endpoint 0 was set up at the reset.
    if (sts & GINTSTS_USBSUSP) usb_isr_suspend(usbp);
    if (sts & GINTSTS_WKUPINT) usb_isr_wakeup(usbp);
    if (sts & GINTSTS_SOF) usb_isr_sof(usbp);
    while (mmio_read32(at(usbp, GINTSTS)) & GINTSTS_RXFLVL) rx_entry(usbp);
    endpoint_events(usbp);
}

uint32_t ep0_mpsiz(uint16_t size) {
    switch (size) {
    case 8: return 3;
    case 16: return 2;
    case 32: return 1;
    default: return 0; // 64
    }
}

} // namespace

void usb_lld_init(USBDriver *) {
    port_irq_attach(OTG_FS_IRQ, otg_isr);
}

void usb_lld_start(USBDriver *usbp) {
    mmio_set32(RCC_AHB1ENR, RCC_AHB1ENR_USB2OTGFSEN);
    (void)mmio_read32(RCC_AHB1ENR);
    // The embedded full-speed transceiver; then a core reset, once the AHB side is idle.
    mmio_set32(at(usbp, GUSBCFG), GUSBCFG_PHYSEL);
    mmio_wait_set(at(usbp, GRSTCTL), GRSTCTL_AHBIDL);
    mmio_write32(at(usbp, GRSTCTL), GRSTCTL_CSRST);
    mmio_wait_clear(at(usbp, GRSTCTL), GRSTCTL_CSRST);
    // Off the bus until usb_lld_connect, whatever the transceiver does from here on.
    mmio_set32(at(usbp, DCTL), DCTL_SDIS);
    // The board senses no VBUS: the B-session is declared valid. Then the transceiver on.
    mmio_write32(at(usbp, GOTGCTL), GOTGCTL_BVALOEN | GOTGCTL_BVALOVAL);
    mmio_write32(at(usbp, GCCFG), GCCFG_PWRDWN);
    // A device for good, with the turnaround for an AHB clock of 32 MHz and more; CMOD
    // shows when the forced mode holds.
    mmio_write32(at(usbp, GUSBCFG), GUSBCFG_PHYSEL | GUSBCFG_TRDT_AHB_32MHZ_UP | GUSBCFG_FDMOD);
    mmio_wait_clear(at(usbp, GINTSTS), GINTSTS_CMOD);
    mmio_write32(at(usbp, DCFG), (mmio_read32(at(usbp, DCFG)) & ~DCFG_DAD) | DCFG_DSPD_FULL);
    // The bus events; the endpoints' own come through IEPINT and OEPINT. A transmit FIFO
    // asks for more once it is empty: then it has room for a whole packet.
    uint32_t events = GINTSTS_USBRST | GINTSTS_ENUMDNE | GINTSTS_USBSUSP | GINTSTS_WKUPINT |
                      GINTSTS_RXFLVL | GINTSTS_IEPINT | GINTSTS_OEPINT;
    if (usbp->config->sof_cb) events |= GINTSTS_SOF;
    mmio_write32(at(usbp, GINTSTS), 0xFFFFFFFF);
    mmio_write32(at(usbp, GINTMSK), events);
    mmio_write32(at(usbp, GAHBCFG), GAHBCFG_GINT | GAHBCFG_TXFELVL);
}

void usb_lld_connect(USBDriver *usbp) {
    if (usbp->state >= USB_READY) mmio_clear32(at(usbp, DCTL), DCTL_SDIS);
}

void usb_lld_disconnect(USBDriver *usbp) {
    if (usbp->state >= USB_READY) mmio_set32(at(usbp, DCTL), DCTL_SDIS);
}

void usb_lld_reset(USBDriver *usbp) {
    close_endpoints(usbp, 0);
    flush_rx(usbp);
    mmio_clear32(at(usbp, DCFG), DCFG_DAD);
    mmio_write32(at(usbp, GRXFSIZ), RX_FIFO_WORDS);
    mmio_write32(at(usbp, DIEPTXF0), EP0_FIFO_WORDS << 16 | RX_FIFO_WORDS);
    mmio_write32(at(usbp, DIEPMSK), EPINT_XFRC);
    mmio_write32(at(usbp, DOEPMSK), EPINT_XFRC | DOEPINT_STUP);
    mmio_write32(at(usbp, DAINTMSK), 1u | 1u << DAINT_OUT_SHIFT);
    // Endpoint 0 from epc[0], ready for three back-to-back setups.
    const USBEndpointConfig *epc = usbp->epc[0];
    mmio_write32(at(usbp, DIEPCTL(0)), ep0_mpsiz(epc->in_maxsize) | EPCTL_SNAK);
    mmio_write32(at(usbp, DOEPTSIZ(0)),
                 DOEPTSIZ0_STUPCNT_3 | 1u << TSIZ_PKTCNT_SHIFT | epc->out_maxsize);
    mmio_write32(at(usbp, DOEPCTL(0)), EPCTL_SNAK);
}

void usb_lld_set_address(USBDriver *usbp) {
    const uint32_t dcfg = at(usbp, DCFG);
    mmio_write32(dcfg, (mmio_read32(dcfg) & ~DCFG_DAD) | uint32_t(usbp->address) << DCFG_DAD_SHIFT);
}

void usb_lld_init_endpoint(USBDriver *usbp, usbep_t ep) {
    const USBEndpointConfig *epc = usbp->epc[ep];
    const uint32_t type = (epc->ep_mode & 3) << EPCTL_EPTYP_SHIFT;
    in_stop(usbp, ep);
    out_stop(usbp, 1u << ep);
    uint32_t mask = mmio_read32(at(usbp, DAINTMSK)) & ~(1u << ep | 1u << (DAINT_OUT_SHIFT + ep));
    mmio_write32(at(usbp, DIEPCTL(ep)), EPCTL_SNAK);
    mmio_write32(at(usbp, DOEPCTL(ep)), EPCTL_SNAK);
    if (epc->in_state) {
        const uint32_t packets = epc->in_fifo_packets ? epc->in_fifo_packets : 1;
        uint32_t words = packets * ((epc->in_maxsize + 3u) / 4);
        if (words < TX_FIFO_MIN_WORDS) words = TX_FIFO_MIN_WORDS;
        if (fifo_words[ep] < words) {
            if (fifo_next + words > FIFO_RAM_WORDS)
                port_fatal("USB: the transmit FIFOs do not fit the FIFO RAM");
            mmio_write32(at(usbp, DIEPTXF(ep)), words << 16 | fifo_next);
            fifo_next += words;
            fifo_words[ep] = uint16_t(words);
        }
        flush_tx(usbp, ep);
        mmio_write32(at(usbp, DIEPCTL(ep)), EPCTL_USBAEP | type | uint32_t(ep) << DIEPCTL_TXFNUM_SHIFT |
                                                EPCTL_SD0PID | EPCTL_SNAK | epc->in_maxsize);
        mask |= 1u << ep;
    }
    if (epc->out_state) {
        mmio_write32(at(usbp, DOEPCTL(ep)),
                     EPCTL_USBAEP | type | EPCTL_SD0PID | EPCTL_SNAK | epc->out_maxsize);
        mask |= 1u << (DAINT_OUT_SHIFT + ep);
    }
    mmio_write32(at(usbp, DAINTMSK), mask);
}

void usb_lld_disable_endpoints(USBDriver *usbp) {
    close_endpoints(usbp, 1);
}

void usb_lld_start_in(USBDriver *usbp, usbep_t ep) {
    in_armed[ep] = 0;
    arm_in(usbp, ep);
}

void usb_lld_start_out(USBDriver *usbp, usbep_t ep) {
    out_last[ep] = 0;
    arm_out(usbp, ep);
}

void usb_lld_stall_in(USBDriver *usbp, usbep_t ep) {
    mmio_set32(at(usbp, DIEPCTL(ep)), EPCTL_STALL);
}

void usb_lld_stall_out(USBDriver *usbp, usbep_t ep) {
    mmio_set32(at(usbp, DOEPCTL(ep)), EPCTL_STALL);
}
