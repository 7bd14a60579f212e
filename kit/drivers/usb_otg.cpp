// SPDX-License-Identifier: Apache-2.0
// The OTG full-speed core (0x40080000, interrupt 101) as the USB device controller under the
// kit's device core (kit/drivers/usb_lld.h), over hw/mmio.h: one driver for the chip and for the
// simulated chip. Device mode without DMA, programmed as the reference manual has it:
// packets pass through the core's FIFOs by register. The shared receive FIFO is drained in
// the interrupt; each IN endpoint has a transmit FIFO of its own, filled with whole packets
// while it has room, and again when it has run empty.
#include "hw/mmio.h"
#include "hw/stm32h743.h"
#include "kit/kernel/irq.h"
#include "kit/port/port.h"
#include "kit/drivers/usb_lld.h"

namespace {

constexpr unsigned OTG_FS_IRQ = 101;
// The full-speed core's clock (the SVD names the bit after the high-speed one).
constexpr uint32_t RCC_AHB1ENR_OTGFSEN = RCC_AHB1ENR_USB2OTGHSEN;

// The turnaround time for an AHB clock of 32 MHz and more; full speed on the embedded PHY.
constexpr uint32_t TRDT_AHB_32MHZ_UP = 6u << OTG_GUSBCFG_TRDT_SHIFT;
constexpr uint32_t DSPD_FULL_SPEED = 3u << OTG_DCFG_DSPD_SHIFT;
constexpr uint32_t STUPCNT_3 = 3u << OTG_DOEPTSIZ_RXDPID_STUPCNT_SHIFT;
constexpr uint32_t PKTSTS_OUT_DATA = 2, PKTSTS_SETUP_DATA = 6;
constexpr uint32_t OEPM_SHIFT = OTG_DAINTMSK_OEPM_SHIFT;

// The FIFO RAM, in words: the receive FIFO first, then endpoint 0's transmit FIFO, then one
// transmit FIFO per IN endpoint as endpoints open. The receive FIFO holds 15 full packets.
constexpr uint32_t FIFO_RAM_WORDS = 1024, RX_FIFO_WORDS = 256, TX_FIFO_MIN_WORDS = 16, EP0_FIFO_WORDS = 16;
// The most one arming of an endpoint carries: DIEPTSIZx/DOEPTSIZx.PKTCNT and XFRSIZ.
// Endpoint 0 takes one packet at a time.
constexpr uint32_t MAX_PACKETS = OTG_DIEPTSIZ_PKTCNT_MASK >> OTG_DIEPTSIZ_PKTCNT_SHIFT,
                   MAX_XFRSIZ = OTG_DIEPTSIZ_XFRSIZ_MASK;

constexpr unsigned NEP = USB_MAX_ENDPOINTS + 1;
size_t in_armed[NEP];     // bytes of the IN transfer handed to the core so far
uint16_t out_last[NEP];   // size of the last OUT packet
uint16_t fifo_words[NEP]; // the IN endpoint's transmit FIFO, 0 if it has none
uint32_t fifo_next;       // the first FIFO RAM word past the transmit FIFOs

// The one full-speed core, at its fixed address: each register's address is a constant in
// the code, not a load of a base from the driver object.
constexpr uint32_t reg(uint32_t offset) { return OTG_FS_BASE + offset; }

bool busy(const USBDriver *usbp, uint16_t mask, usbep_t ep) { return usbp->epc[ep] && (mask >> ep & 1); }

uint32_t packets_at_most(usbep_t ep, uint32_t mps) {
    if (ep == 0) return 1;
    return MAX_XFRSIZ / mps < MAX_PACKETS ? MAX_XFRSIZ / mps : MAX_PACKETS;
}

void flush_tx(uint32_t fifo) {
    mmio_wait_set(reg(OTG_GRSTCTL), OTG_GRSTCTL_AHBIDL);
    mmio_write32(reg(OTG_GRSTCTL), OTG_GRSTCTL_TXFFLSH | fifo << OTG_GRSTCTL_TXFNUM_SHIFT);
    mmio_wait_clear(reg(OTG_GRSTCTL), OTG_GRSTCTL_TXFFLSH);
}

void flush_rx() {
    mmio_wait_set(reg(OTG_GRSTCTL), OTG_GRSTCTL_AHBIDL);
    mmio_write32(reg(OTG_GRSTCTL), OTG_GRSTCTL_RXFFLSH);
    mmio_wait_clear(reg(OTG_GRSTCTL), OTG_GRSTCTL_RXFFLSH);
}

// An enabled IN endpoint stops: NAK first, then disabled.
void in_stop(usbep_t ep) {
    const uint32_t ctl = reg(OTG_DIEPCTL(ep)), intr = reg(OTG_DIEPINT(ep));
    if (!(mmio_read32(ctl) & OTG_DIEPCTL_EPENA)) return;
    mmio_set32(ctl, OTG_DIEPCTL_SNAK);
    mmio_wait_set(intr, OTG_DIEPINT_INEPNE);
    mmio_set32(ctl, OTG_DIEPCTL_EPDIS);
    mmio_wait_set(intr, OTG_DIEPINT_EPDISD);
    mmio_write32(intr, OTG_DIEPINT_EPDISD | OTG_DIEPINT_INEPNE);
}

// The enabled OUT endpoints among `eps` (a bit each; endpoint 0 cannot be disabled) stop
// under the global OUT NAK.
void out_stop(uint32_t eps) {
    eps &= ~1u;
    for (usbep_t ep = 1; ep < NEP; ++ep)
        if (!(mmio_read32(reg(OTG_DOEPCTL(ep))) & OTG_DOEPCTL_EPENA)) eps &= ~(1u << ep);
    if (!eps) return;
    mmio_set32(reg(OTG_DCTL), OTG_DCTL_SGONAK);
    mmio_wait_set(reg(OTG_GINTSTS), OTG_GINTSTS_BOUTNAKEFF);
    for (usbep_t ep = 1; ep < NEP; ++ep) {
        if (!(eps >> ep & 1)) continue;
        mmio_set32(reg(OTG_DOEPCTL(ep)), OTG_DOEPCTL_EPDIS | OTG_DOEPCTL_SNAK);
        mmio_wait_set(reg(OTG_DOEPINT(ep)), OTG_DOEPINT_EPDISD);
        mmio_write32(reg(OTG_DOEPINT(ep)), OTG_DOEPINT_EPDISD);
    }
    mmio_set32(reg(OTG_DCTL), OTG_DCTL_CGONAK);
}

// Endpoints from `first` on stop and close, with their transfers, their interrupts and what
// their FIFOs held; the transmit FIFOs behind endpoint 0's are free again.
void close_endpoints(usbep_t first) {
    for (usbep_t ep = first; ep < NEP; ++ep) in_stop(ep);
    out_stop(~((1u << first) - 1));
    for (usbep_t ep = first; ep < NEP; ++ep) {
        flush_tx(ep);
        if (ep) {
            mmio_write32(reg(OTG_DIEPCTL(ep)), OTG_DIEPCTL_SNAK);
            mmio_write32(reg(OTG_DOEPCTL(ep)), OTG_DOEPCTL_SNAK);
        }
        mmio_write32(reg(OTG_DIEPINT(ep)), 0xFFFFFFFF);
        mmio_write32(reg(OTG_DOEPINT(ep)), 0xFFFFFFFF);
        fifo_words[ep] = 0;
    }
    const uint32_t ep0_only = first ? 1u | 1u << OEPM_SHIFT : 0;
    mmio_write32(reg(OTG_DAINTMSK), mmio_read32(reg(OTG_DAINTMSK)) & ep0_only);
    mmio_write32(reg(OTG_DIEPEMPMSK), mmio_read32(reg(OTG_DIEPEMPMSK)) & ep0_only);
    fifo_next = RX_FIFO_WORDS + EP0_FIFO_WORDS;
}

// Whole packets of the armed part of the IN transfer into the endpoint's FIFO while they
// fit; the FIFO-empty interrupt asks for the rest.
void fill_fifo(USBDriver *usbp, usbep_t ep) {
    const uint32_t empmsk = reg(OTG_DIEPEMPMSK);
    if (!busy(usbp, usbp->transmitting, ep)) {
        mmio_clear32(empmsk, 1u << ep);
        return;
    }
    USBInEndpointState *st = usbp->epc[ep]->in_state;
    const size_t mps = usbp->epc[ep]->in_maxsize;
    while (st->txcnt < in_armed[ep]) {
        size_t n = in_armed[ep] - st->txcnt < mps ? in_armed[ep] - st->txcnt : mps;
        if ((mmio_read32(reg(OTG_DTXFSTS(ep))) & OTG_DTXFSTS_INEPTFSAV_MASK) < (n + 3) / 4) {
            mmio_set32(empmsk, 1u << ep);
            return;
        }
        const uint8_t *p = st->txbuf + st->txcnt;
        for (size_t i = 0; i < n; i += 4) {
            uint32_t w = 0;
            for (size_t k = 0; k < 4 && i + k < n; ++k) w |= uint32_t(p[i + k]) << (8 * k);
            mmio_write32(reg(OTG_FIFO(ep)), w);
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
    mmio_write32(reg(OTG_DIEPTSIZ(ep)), packets << OTG_DIEPTSIZ_PKTCNT_SHIFT | uint32_t(chunk));
    mmio_set32(reg(OTG_DIEPCTL(ep)), OTG_DIEPCTL_EPENA | OTG_DIEPCTL_CNAK);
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
    mmio_write32(reg(OTG_DOEPTSIZ(ep)), (ep ? 0 : STUPCNT_3) | packets << OTG_DOEPTSIZ_PKTCNT_SHIFT | packets * mps);
    mmio_set32(reg(OTG_DOEPCTL(ep)), OTG_DOEPCTL_EPENA | OTG_DOEPCTL_CNAK);
}

// Reads a packet of bcnt bytes from the receive FIFO, keeping the first `keep` at dst.
void read_fifo(uint8_t *dst, size_t keep, size_t bcnt) {
    for (size_t i = 0; i < bcnt; i += 4) {
        const uint32_t w = mmio_read32(reg(OTG_FIFO(0)));
        for (size_t k = 0; k < 4 && i + k < keep; ++k) dst[i + k] = uint8_t(w >> (8 * k));
    }
}

// One entry of the receive FIFO. The completion entries only announce the XFRC and STUP
// interrupts that their pop raises.
void rx_entry(USBDriver *usbp) {
    const uint32_t sts = mmio_read32(reg(OTG_GRXSTSP));
    const usbep_t ep = usbep_t(sts & OTG_GRXSTSP_EPNUM_MASK);
    const size_t bcnt = (sts & OTG_GRXSTSP_BCNT_MASK) >> OTG_GRXSTSP_BCNT_SHIFT;
    uint8_t *dst = nullptr;
    size_t keep = 0;
    switch ((sts & OTG_GRXSTSP_PKTSTS_MASK) >> OTG_GRXSTSP_PKTSTS_SHIFT) {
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
    read_fifo(dst, keep, bcnt);
}

void in_done(USBDriver *usbp, usbep_t ep) {
    if (!busy(usbp, usbp->transmitting, ep)) return;
    if (in_armed[ep] < usbp->epc[ep]->in_state->txsize) arm_in(usbp, ep);
    else usb_isr_in_done(usbp, ep);
}

void out_done(USBDriver *usbp, usbep_t ep) {
    if (!busy(usbp, usbp->receiving, ep)) return;
    const USBOutEndpointState *st = usbp->epc[ep]->out_state;
    // A full last packet with room left: the transfer goes on (endpoint 0's data stage).
    if (out_last[ep] == usbp->epc[ep]->out_maxsize && st->rxcnt < st->rxsize) arm_out(usbp, ep);
    else usb_isr_out_done(usbp, ep);
}

// A setup ends whatever endpoint 0 was still sending, and a completion of that transfer
// not yet served (the interrupt came late) is no longer the current transfer's.
void setup_done(USBDriver *usbp) {
    in_stop(0);
    flush_tx(0);
    mmio_write32(reg(OTG_DIEPINT(0)), OTG_DIEPINT_XFRC);
    mmio_clear32(reg(OTG_DIEPEMPMSK), 1);
    usb_isr_setup(usbp, 0);
}

void endpoint_events(USBDriver *usbp) {
    const uint32_t daint = mmio_read32(reg(OTG_DAINT)) & mmio_read32(reg(OTG_DAINTMSK));
    const uint32_t outmsk = mmio_read32(reg(OTG_DOEPMSK)), inmsk = mmio_read32(reg(OTG_DIEPMSK));
    const uint32_t empmsk = mmio_read32(reg(OTG_DIEPEMPMSK));
    for (usbep_t ep = 0; ep < NEP; ++ep) {
        if (!(daint >> (OEPM_SHIFT + ep) & 1)) continue;
        const uint32_t i = mmio_read32(reg(OTG_DOEPINT(ep))) & outmsk;
        mmio_write32(reg(OTG_DOEPINT(ep)), i);
        if (i & OTG_DOEPINT_XFRC) out_done(usbp, ep);
        if (i & OTG_DOEPINT_STUP) setup_done(usbp);
    }
    for (usbep_t ep = 0; ep < NEP; ++ep) {
        if (!(daint >> ep & 1)) continue;
        const uint32_t raw = mmio_read32(reg(OTG_DIEPINT(ep)));
        mmio_write32(reg(OTG_DIEPINT(ep)), raw & inmsk);
        if (raw & inmsk & OTG_DIEPINT_XFRC) in_done(usbp, ep);
        if ((empmsk >> ep & 1) && (raw & OTG_DIEPINT_TXFE)) fill_fifo(usbp, ep);
    }
}

void otg_isr() {
    USBDriver *usbp = &USBD1;
    const uint32_t sts = mmio_read32(reg(OTG_GINTSTS)) & mmio_read32(reg(OTG_GINTMSK));
    const uint32_t served =
        OTG_GINTSTS_USBRST | OTG_GINTSTS_ENUMDNE | OTG_GINTSTS_USBSUSP | OTG_GINTSTS_WKUPINT | OTG_GINTSTS_SOF;
    if (sts & served) mmio_write32(reg(OTG_GINTSTS), sts & served);
    if (sts & OTG_GINTSTS_USBRST) usb_isr_reset(usbp);
    // ENUMDNE: full speed, always; endpoint 0 was set up at the reset.
    if (sts & OTG_GINTSTS_USBSUSP) usb_isr_suspend(usbp);
    if (sts & OTG_GINTSTS_WKUPINT) usb_isr_wakeup(usbp);
    if (sts & OTG_GINTSTS_SOF) usb_isr_sof(usbp);
    while (mmio_read32(reg(OTG_GINTSTS)) & OTG_GINTSTS_RXFLVL) rx_entry(usbp);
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

void usb_lld_init(USBDriver *) { kit_irq_enable(OTG_FS_IRQ, KIT_USB_PRIORITY, otg_isr); }

void usb_lld_start(USBDriver *usbp) {
    mmio_set32(RCC_AHB1ENR, RCC_AHB1ENR_OTGFSEN);
    (void)mmio_read32(RCC_AHB1ENR);
    // The embedded full-speed transceiver; then a core reset, once the AHB side is idle.
    mmio_set32(reg(OTG_GUSBCFG), OTG_GUSBCFG_PHYSEL);
    mmio_wait_set(reg(OTG_GRSTCTL), OTG_GRSTCTL_AHBIDL);
    mmio_write32(reg(OTG_GRSTCTL), OTG_GRSTCTL_CSRST);
    mmio_wait_clear(reg(OTG_GRSTCTL), OTG_GRSTCTL_CSRST);
    // Off the bus until usb_lld_connect, whatever the transceiver does from here on.
    mmio_set32(reg(OTG_DCTL), OTG_DCTL_SDIS);
    // The board senses no VBUS: the B-session is declared valid. Then the transceiver on.
    mmio_write32(reg(OTG_GOTGCTL), OTG_GOTGCTL_BVALOEN | OTG_GOTGCTL_BVALOVAL);
    mmio_write32(reg(OTG_GCCFG), OTG_GCCFG_PWRDWN);
    // A device for good, with the turnaround for an AHB clock of 32 MHz and more; CMOD
    // shows when the forced mode holds.
    mmio_write32(reg(OTG_GUSBCFG), OTG_GUSBCFG_PHYSEL | TRDT_AHB_32MHZ_UP | OTG_GUSBCFG_FDMOD);
    mmio_wait_clear(reg(OTG_GINTSTS), OTG_GINTSTS_CMOD);
    mmio_write32(reg(OTG_DCFG), (mmio_read32(reg(OTG_DCFG)) & ~OTG_DCFG_DAD_MASK) | DSPD_FULL_SPEED);
    // The bus events; the endpoints' own come through IEPINT and OEPINT. A transmit FIFO
    // asks for more once it is empty: then it has room for a whole packet.
    uint32_t events = OTG_GINTMSK_USBRST | OTG_GINTMSK_ENUMDNEM | OTG_GINTMSK_USBSUSPM | OTG_GINTMSK_WUIM |
                      OTG_GINTMSK_RXFLVLM | OTG_GINTMSK_IEPINT | OTG_GINTMSK_OEPINT;
    if (usbp->config->sof_cb) events |= OTG_GINTMSK_SOFM;
    mmio_write32(reg(OTG_GINTSTS), 0xFFFFFFFF);
    mmio_write32(reg(OTG_GINTMSK), events);
    mmio_write32(reg(OTG_GAHBCFG), OTG_GAHBCFG_GINT | OTG_GAHBCFG_TXFELVL);
}

void usb_lld_connect(USBDriver *usbp) {
    if (usbp->state >= USB_READY) mmio_clear32(reg(OTG_DCTL), OTG_DCTL_SDIS);
}

void usb_lld_disconnect(USBDriver *usbp) {
    if (usbp->state >= USB_READY) mmio_set32(reg(OTG_DCTL), OTG_DCTL_SDIS);
}

void usb_lld_reset(USBDriver *usbp) {
    close_endpoints(0);
    flush_rx();
    mmio_clear32(reg(OTG_DCFG), OTG_DCFG_DAD_MASK);
    mmio_write32(reg(OTG_GRXFSIZ), RX_FIFO_WORDS);
    mmio_write32(reg(OTG_DIEPTXF0), EP0_FIFO_WORDS << OTG_DIEPTXF0_TX0FD_SHIFT | RX_FIFO_WORDS);
    mmio_write32(reg(OTG_DIEPMSK), OTG_DIEPMSK_XFRCM);
    mmio_write32(reg(OTG_DOEPMSK), OTG_DOEPMSK_XFRCM | OTG_DOEPMSK_STUPM);
    mmio_write32(reg(OTG_DAINTMSK), 1u | 1u << OEPM_SHIFT);
    // Endpoint 0 from epc[0], ready for three back-to-back setups.
    const USBEndpointConfig *epc = usbp->epc[0];
    mmio_write32(reg(OTG_DIEPCTL(0)), ep0_mpsiz(epc->in_maxsize) | OTG_DIEPCTL_SNAK);
    mmio_write32(reg(OTG_DOEPTSIZ(0)), STUPCNT_3 | 1u << OTG_DOEPTSIZ_PKTCNT_SHIFT | epc->out_maxsize);
    mmio_write32(reg(OTG_DOEPCTL(0)), OTG_DOEPCTL_SNAK);
}

void usb_lld_set_address(USBDriver *usbp) {
    const uint32_t dcfg = reg(OTG_DCFG);
    mmio_write32(dcfg, (mmio_read32(dcfg) & ~OTG_DCFG_DAD_MASK) | uint32_t(usbp->address) << OTG_DCFG_DAD_SHIFT);
}

void usb_lld_init_endpoint(USBDriver *usbp, usbep_t ep) {
    const USBEndpointConfig *epc = usbp->epc[ep];
    const uint32_t type = (epc->ep_mode & 3) << OTG_DIEPCTL_EPTYP_SHIFT;
    in_stop(ep);
    out_stop(1u << ep);
    uint32_t mask = mmio_read32(reg(OTG_DAINTMSK)) & ~(1u << ep | 1u << (OEPM_SHIFT + ep));
    mmio_write32(reg(OTG_DIEPCTL(ep)), OTG_DIEPCTL_SNAK);
    mmio_write32(reg(OTG_DOEPCTL(ep)), OTG_DOEPCTL_SNAK);
    if (epc->in_state) {
        const uint32_t packets = epc->in_fifo_packets ? epc->in_fifo_packets : 1;
        uint32_t words = packets * ((epc->in_maxsize + 3u) / 4);
        if (words < TX_FIFO_MIN_WORDS) words = TX_FIFO_MIN_WORDS;
        if (fifo_words[ep] < words) {
            if (fifo_next + words > FIFO_RAM_WORDS) port_fatal("USB: the transmit FIFOs do not fit the FIFO RAM");
            mmio_write32(reg(OTG_DIEPTXF(ep)), words << OTG_DIEPTXF0_TX0FD_SHIFT | fifo_next);
            fifo_next += words;
            fifo_words[ep] = uint16_t(words);
        }
        flush_tx(ep);
        mmio_write32(reg(OTG_DIEPCTL(ep)), OTG_DIEPCTL_USBAEP | type | uint32_t(ep) << OTG_DIEPCTL_TXFNUM_SHIFT |
                                               OTG_DIEPCTL_SD0PID_SEVNFRM | OTG_DIEPCTL_SNAK | epc->in_maxsize);
        mask |= 1u << ep;
    }
    if (epc->out_state) {
        mmio_write32(reg(OTG_DOEPCTL(ep)),
                     OTG_DOEPCTL_USBAEP | type | OTG_DOEPCTL_SD0PID_SEVNFRM | OTG_DOEPCTL_SNAK | epc->out_maxsize);
        mask |= 1u << (OEPM_SHIFT + ep);
    }
    mmio_write32(reg(OTG_DAINTMSK), mask);
}

void usb_lld_disable_endpoints(USBDriver *) { close_endpoints(1); }

void usb_lld_start_in(USBDriver *usbp, usbep_t ep) {
    in_armed[ep] = 0;
    arm_in(usbp, ep);
}

void usb_lld_start_out(USBDriver *usbp, usbep_t ep) {
    out_last[ep] = 0;
    arm_out(usbp, ep);
}

void usb_lld_stall_in(USBDriver *, usbep_t ep) { mmio_set32(reg(OTG_DIEPCTL(ep)), OTG_DIEPCTL_STALL); }

void usb_lld_stall_out(USBDriver *, usbep_t ep) { mmio_set32(reg(OTG_DOEPCTL(ep)), OTG_DOEPCTL_STALL); }
