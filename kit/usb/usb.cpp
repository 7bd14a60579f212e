// SPDX-License-Identifier: Apache-2.0
// USB device core: bus events, endpoint 0 control transfers with the standard requests,
// and the endpoint transfer API. The controller driver behind kit/drivers/usb_lld.h moves packets.
#include "kit/drivers/drivers.h"
#include "kit/usb/hal_serial_usb.h"
#include "kit/drivers/usb_lld.h"

namespace {

// Control transfer stages of endpoint 0.
enum : uint8_t {
    // ep0state names the completion expected next; ep0_in and ep0_out stall when one arrives in a
    // state that is not theirs.
    EP0_WAITING_SETUP,
    EP0_TX,          // IN data stage
    EP0_TX_ZLP,      // closing an IN data stage shorter than asked with a zero-length packet
    EP0_WAITING_STS, // status stage OUT from the host
    EP0_RX,          // OUT data stage
    EP0_SENDING_STS, // status stage IN to the host
    // Left again by the next setup packet, a bus reset or usbStart.
    EP0_ERROR,
};

// A standard request not listed here is stalled unless the application's request hook serves it.
enum : uint8_t {
    REQ_GET_STATUS = 0,
    REQ_SET_ADDRESS = 5,
    REQ_GET_DESCRIPTOR = 6,
    REQ_GET_CONFIGURATION = 8,
    REQ_SET_CONFIGURATION = 9,
};
constexpr uint8_t DESC_CONFIGURATION = 2;

void ep0_setup(USBDriver *usbp, usbep_t ep);
void ep0_in(USBDriver *usbp, usbep_t ep);
void ep0_out(USBDriver *usbp, usbep_t ep);

USBInEndpointState ep0in;
USBOutEndpointState ep0out;
// The setup buffer and both state blocks exist once, which ties this configuration to USBD1.
const USBEndpointConfig ep0config = {USB_EP_MODE_TYPE_CTRL, ep0_setup, ep0_in,  ep0_out, USB_EP0_SIZE,
                                     USB_EP0_SIZE,          &ep0in,    &ep0out, 1,       USBD1.setup};

// Setup fields are little-endian: wValue at 2, wIndex at 4, wLength at 6. Bytes 0x12 0x01 read as
// 0x0112.
uint16_t setup_word(const USBDriver *usbp, unsigned at) { return uint16_t(usbp->setup[at] | usbp->setup[at + 1] << 8); }
bool setup_is_in(const USBDriver *usbp) { return usbp->setup[0] & 0x80; }

// The callback runs in the caller's context and without the kernel lock, so it must take the lock
// itself before I-class calls.
void event(USBDriver *usbp, usbevent_t e) {
    if (usbp->config->event_cb) usbp->config->event_cb(usbp, e);
}

// Both directions are stalled, so the host sees the refusal whichever stage it tries next.
void ep0_stall(USBDriver *usbp) {
    usb_lld_stall_in(usbp, 0);
    usb_lld_stall_out(usbp, 0);
    usbp->ep0state = EP0_ERROR;
    event(usbp, USB_EVENT_STALLED);
}

void ep0_transmit(USBDriver *usbp, const uint8_t *buf, size_t n, uint8_t next) {
    // Stored before the transfer starts, because the completion handler picks its next step by it.
    usbp->ep0state = next;
    chSysLockFromISR();
    usbStartTransmitI(usbp, 0, buf, n);
    chSysUnlockFromISR();
}

void ep0_receive(USBDriver *usbp, uint8_t *buf, size_t n, uint8_t next) {
    usbp->ep0state = next;
    chSysLockFromISR();
    usbStartReceiveI(usbp, 0, buf, n);
    chSysUnlockFromISR();
}

// Runs at the end of the status stage; this is where a callback given to usbSetupTransfer is
// called.
void ep0_finish(USBDriver *usbp) {
    usbp->ep0state = EP0_WAITING_SETUP;
    if (usbp->ep0endcb) usbp->ep0endcb(usbp);
}

// The active configuration's descriptor, through the application's lookup.
const USBDescriptor *configuration_descriptor(USBDriver *usbp) {
    // Index 0 is the only one asked for, so one configuration is supported.
    const USBDescriptor *d = usbp->config->get_descriptor_cb(usbp, DESC_CONFIGURATION, 0, 0);
    // Callers read bytes 5 (configuration value) and 7 (attributes), so anything shorter than the
    // 9-byte header counts as missing.
    return d && d->ud_size >= 9 && d->ud_string ? d : nullptr;
}

// Held back until the status stage is over, since the host still uses the old address up to then.
// Address 0 returns the device to USB_READY.
void address_applied(USBDriver *usbp) {
    usbp->state = usbp->address ? USB_SELECTED : USB_READY;
    event(usbp, USB_EVENT_ADDRESS);
}

// An unknown value is refused before anything is torn down, so the old configuration stays in
// force. Value 0 only tears down.
bool set_configuration(USBDriver *usbp, uint8_t value) {
    if (value) {
        const USBDescriptor *d = configuration_descriptor(usbp);
        if (!d || d->ud_string[5] != value) return false;
    }
    // Selecting a configuration again starts it afresh: the old one ends first.
    if (usbp->state == USB_ACTIVE) {
        usb_lld_disable_endpoints(usbp);
        // Bit 0 survives because endpoint 0 is in the middle of this very request.
        usbp->transmitting &= 1;
        usbp->receiving &= 1;
        // With its entry cleared, an endpoint's late completion is dropped by usb_isr_in_done and
        // usb_isr_out_done.
        for (unsigned i = 1; i <= USB_MAX_ENDPOINTS; ++i) usbp->epc[i] = nullptr;
        usbp->configuration = 0;
        usbp->state = USB_SELECTED;
        event(usbp, USB_EVENT_UNCONFIGURED);
    }
    if (value) {
        usbp->configuration = value;
        // Set before the event, so the callback sees an active device. Endpoints it opens are
        // kept, as the teardown is already behind.
        usbp->state = USB_ACTIVE;
        event(usbp, USB_EVENT_CONFIGURED);
    }
    usbSetupTransfer(usbp, nullptr, 0, nullptr);
    return true;
}

bool get_status(USBDriver *usbp) {
    uint8_t recipient = usbp->setup[0] & 0x1F;
    // The reply lives in the driver, not on the stack, because it is sent after this function has
    // returned.
    usbp->ep0reply[0] = usbp->ep0reply[1] = 0;
    if (recipient == 0) {
        const USBDescriptor *d = configuration_descriptor(usbp);
        if (d && (d->ud_string[7] & 0x40)) usbp->ep0reply[0] = 1; // self-powered
    } else if (recipient == 2) {
        // The mask drops the direction bit: 0x81 means endpoint 1. An open endpoint is reported
        // with status 0.
        unsigned ep = setup_word(usbp, 4) & 0x0F;
        if (ep > USB_MAX_ENDPOINTS || !usbp->epc[ep]) return false;
    } else if (recipient != 1) {
        return false;
    }
    usbSetupTransfer(usbp, usbp->ep0reply, 2, nullptr);
    return true;
}

// Returns whether the request is accepted. Handlers only note the data stage with
// usbSetupTransfer; ep0_setup starts it.
bool standard_request(USBDriver *usbp) {
    if (usbp->setup[0] & 0x60) return false; // class and vendor requests are not ours
    uint16_t value = setup_word(usbp, 2);
    switch (usbp->setup[1]) {
    case REQ_GET_STATUS: return setup_is_in(usbp) && get_status(usbp);
    case REQ_SET_ADDRESS:
        // USB addresses have seven bits.
        if (setup_is_in(usbp) || value > 127) return false;
        // The controller answers the new address once the status stage is over.
        usbp->address = uint8_t(value);
        usb_lld_set_address(usbp);
        usbSetupTransfer(usbp, nullptr, 0, address_applied);
        return true;
    case REQ_GET_DESCRIPTOR: {
        if (!setup_is_in(usbp)) return false;
        // The high byte of wValue is the descriptor type and the low byte its index: 0x0302 asks
        // for string 2. wIndex carries the language.
        const USBDescriptor *d =
            usbp->config->get_descriptor_cb(usbp, uint8_t(value >> 8), uint8_t(value), setup_word(usbp, 4));
        if (!d) return false;
        // The cast is harmless because an IN data stage only reads the buffer. ep0_setup cuts the
        // size to what the host asked for.
        usbSetupTransfer(usbp, const_cast<uint8_t *>(d->ud_string), d->ud_size, nullptr);
        return true;
    }
    case REQ_GET_CONFIGURATION:
        if (!setup_is_in(usbp)) return false;
        usbp->ep0reply[0] = usbp->configuration;
        usbSetupTransfer(usbp, usbp->ep0reply, 1, nullptr);
        return true;
    // The range check comes before the cast, so 0x0101 is refused and not taken for 1.
    case REQ_SET_CONFIGURATION: return !setup_is_in(usbp) && value <= 0xFF && set_configuration(usbp, uint8_t(value));
    default: return false;
    }
}

// A setup packet ends whatever control transfer was in progress and starts the next.
void ep0_setup(USBDriver *usbp, usbep_t) {
    // Without clearing the busy bits, usbStartTransmitI and usbStartReceiveI would refuse the new
    // transfer's stages.
    usbp->transmitting &= ~1u;
    usbp->receiving &= ~1u;
    usbp->ep0state = EP0_WAITING_SETUP;
    // Drops the previous request's buffer and callback, so a hook that accepts without calling
    // usbSetupTransfer gets an empty data stage.
    usbSetupTransfer(usbp, nullptr, 0, nullptr);
    // The application goes first and can therefore replace a standard request.
    bool served = usbp->config->requests_hook_cb && usbp->config->requests_hook_cb(usbp);
    if (!served) served = standard_request(usbp);
    if (!served) {
        ep0_stall(usbp);
        return;
    }
    size_t wlength = setup_word(usbp, 6);
    if (setup_is_in(usbp)) {
        // A 67-byte descriptor asked for with wLength 9 sends 9 bytes.
        if (usbp->ep0n > wlength) usbp->ep0n = wlength;
        if (wlength == 0) ep0_receive(usbp, nullptr, 0, EP0_WAITING_STS);
        else ep0_transmit(usbp, usbp->ep0next, usbp->ep0n, EP0_TX);
        return;
    }
    // More data than the handler can take is a request error, not a buffer overrun.
    if (wlength > usbp->ep0n) {
        ep0_stall(usbp);
        return;
    }
    // From here ep0n is the exact length expected, no longer the buffer's capacity; ep0_out
    // compares the received count with it.
    usbp->ep0n = wlength;
    if (wlength == 0) ep0_transmit(usbp, nullptr, 0, EP0_SENDING_STS);
    else ep0_receive(usbp, usbp->ep0next, wlength, EP0_RX);
}

void ep0_in(USBDriver *usbp, usbep_t) {
    switch (usbp->ep0state) {
    case EP0_TX:
        // A data stage that ends on a full packet short of wLength needs a closing ZLP.
        if (usbp->ep0n && usbp->ep0n < setup_word(usbp, 6) && usbp->ep0n % USB_EP0_SIZE == 0) {
            // With a 64-byte endpoint, 128 bytes sent for a wLength of 255 need this; 18 bytes do
            // not, as their short packet already ends the stage.
            ep0_transmit(usbp, nullptr, 0, EP0_TX_ZLP);
            return;
        }
        [[fallthrough]];
    case EP0_TX_ZLP: ep0_receive(usbp, nullptr, 0, EP0_WAITING_STS); return;
    case EP0_SENDING_STS: ep0_finish(usbp); return;
    default: ep0_stall(usbp); return;
    }
}

void ep0_out(USBDriver *usbp, usbep_t) {
    switch (usbp->ep0state) {
    case EP0_RX:
        if (ep0out.rxcnt != usbp->ep0n) { // the host ended its data stage early
            ep0_stall(usbp);
            return;
        }
        // The data is in the handler's buffer now, but its callback waits until this empty packet
        // has gone out.
        ep0_transmit(usbp, nullptr, 0, EP0_SENDING_STS);
        return;
    case EP0_WAITING_STS:
        // The host's status packet must be empty.
        if (ep0out.rxcnt) {
            ep0_stall(usbp);
            return;
        }
        ep0_finish(usbp);
        return;
    default: ep0_stall(usbp); return;
    }
}

// The range test must come first, as it guards the index into epc.
bool endpoint_open(const USBDriver *usbp, usbep_t ep) { return ep <= USB_MAX_ENDPOINTS && usbp->epc[ep]; }

} // namespace

USBDriver USBD1;

// Leaves the driver stopped and gives SDU1 its method table; usbStart has to follow before the bus
// is used.
void usb_init_all(void) {
    USBD1.state = USB_STOP;
    usb_lld_init(&USBD1);
    sduObjectInit(&SDU1);
}

void usbStart(USBDriver *usbp, const USBConfig *config) {
    usbp->config = config;
    usbp->transmitting = usbp->receiving = 0;
    // Not even endpoint 0 is open after this: usb_isr_reset installs it at the first bus reset.
    for (const USBEndpointConfig *&e : usbp->epc) e = nullptr;
    usbp->address = usbp->configuration = 0;
    usbp->ep0state = EP0_WAITING_SETUP;
    usbp->state = USB_READY;
    usb_lld_start(usbp);
}

void usbDisconnectBus(USBDriver *usbp) { usb_lld_disconnect(usbp); }
void usbConnectBus(USBDriver *usbp) { usb_lld_connect(usbp); }

// Only records the stage; nothing moves until the request handler has returned to ep0_setup. For
// IN, n is the number of bytes on offer; for OUT, the room in buf. The buffer must stay valid
// until the transfer ends.
void usbSetupTransfer(USBDriver *usbp, uint8_t *buf, size_t n, usbcallback_t endcb) {
    usbp->ep0next = buf;
    usbp->ep0n = n;
    usbp->ep0endcb = endcb;
}

void usbInitEndpointI(USBDriver *usbp, usbep_t ep, const USBEndpointConfig *epcp) {
    chDbgCheckClassI();
    // Endpoint 0 belongs to the core and cannot be replaced here.
    if (ep == 0 || ep > USB_MAX_ENDPOINTS) return;
    if (epcp->in_state) *epcp->in_state = {};
    if (epcp->out_state) *epcp->out_state = {};
    // The pointer is kept, so the configuration must outlive the open endpoint. A null in_state or
    // out_state means that direction is not available.
    usbp->epc[ep] = epcp;
    usbp->transmitting &= uint16_t(~(1u << ep));
    usbp->receiving &= uint16_t(~(1u << ep));
    usb_lld_init_endpoint(usbp, ep);
}

bool usbStartTransmitI(USBDriver *usbp, usbep_t ep, const uint8_t *buf, size_t n) {
    chDbgCheckClassI();
    if (!endpoint_open(usbp, ep) || !usbp->epc[ep]->in_state) return false;
    if (usbp->transmitting & (1u << ep)) return false;
    USBInEndpointState *st = usbp->epc[ep]->in_state;
    // The buffer is passed on by address and must stay unchanged until the completion callback.
    st->txbuf = buf;
    st->txsize = n;
    st->txcnt = 0;
    // Marked busy before the controller starts, because usb_isr_in_done ignores an endpoint whose
    // bit is clear.
    usbp->transmitting |= uint16_t(1u << ep);
    usb_lld_start_in(usbp, ep);
    return true;
}

bool usbStartReceiveI(USBDriver *usbp, usbep_t ep, uint8_t *buf, size_t n) {
    chDbgCheckClassI();
    if (!endpoint_open(usbp, ep) || !usbp->epc[ep]->out_state) return false;
    if (usbp->receiving & (1u << ep)) return false;
    USBOutEndpointState *st = usbp->epc[ep]->out_state;
    st->rxbuf = buf;
    st->rxsize = n;
    // Restarting the count makes the previous transfer's size unreadable, so a completion callback
    // must fetch it before it re-arms, as sduDataReceived does.
    st->rxcnt = 0;
    usbp->receiving |= uint16_t(1u << ep);
    usb_lld_start_out(usbp, ep);
    return true;
}

bool usbGetTransmitStatusI(USBDriver *usbp, usbep_t ep) {
    chDbgCheckClassI();
    // An endpoint out of range counts as idle, and the test also bounds the shift.
    return ep <= USB_MAX_ENDPOINTS && (usbp->transmitting & (1u << ep));
}

bool usbGetReceiveStatusI(USBDriver *usbp, usbep_t ep) {
    chDbgCheckClassI();
    return ep <= USB_MAX_ENDPOINTS && (usbp->receiving & (1u << ep));
}

usbstate_t usbGetDriverStateI(USBDriver *usbp) {
    chDbgCheckClassI();
    return usbp->state;
}

size_t usbGetReceiveTransactionSizeX(USBDriver *usbp, usbep_t ep) {
    return endpoint_open(usbp, ep) && usbp->epc[ep]->out_state ? usbp->epc[ep]->out_state->rxcnt : 0;
}

// ---- From the controller's interrupt ---------------------------------------------------

void usb_isr_reset(USBDriver *usbp) {
    usbp->state = USB_READY;
    usbp->address = usbp->configuration = 0;
    usbp->transmitting = usbp->receiving = 0;
    // A bus reset closes every endpoint; only endpoint 0 is reopened, and the host has to
    // configure the device anew.
    for (const USBEndpointConfig *&e : usbp->epc) e = nullptr;
    usbp->epc[0] = &ep0config;
    usbp->ep0state = EP0_WAITING_SETUP;
    usb_lld_reset(usbp);
    // Sent last, so the callback finds the state after the reset.
    event(usbp, USB_EVENT_RESET);
}

void usb_isr_suspend(USBDriver *usbp) {
    // A second suspend would save USB_SUSPENDED over the real state, and wake-up could not restore
    // it.
    if (usbp->state == USB_SUSPENDED) return;
    usbp->saved_state = usbp->state;
    usbp->state = USB_SUSPENDED;
    event(usbp, USB_EVENT_SUSPEND);
}

void usb_isr_wakeup(USBDriver *usbp) {
    if (usbp->state != USB_SUSPENDED) return;
    // Restored before the event, because sduWakeupHookI reads the state to decide whether its
    // stream runs again.
    usbp->state = usbp->saved_state;
    event(usbp, USB_EVENT_WAKEUP);
}

void usb_isr_sof(USBDriver *usbp) {
    if (usbp->config->sof_cb) usbp->config->sof_cb(usbp);
}

void usb_isr_setup(USBDriver *usbp, usbep_t ep) {
    if (endpoint_open(usbp, ep) && usbp->epc[ep]->setup_cb) usbp->epc[ep]->setup_cb(usbp, ep);
}

void usb_isr_in_done(USBDriver *usbp, usbep_t ep) {
    // A completion that a reset or a new configuration overtook belongs to nobody.
    if (!endpoint_open(usbp, ep) || !(usbp->transmitting & (1u << ep))) return;
    // Cleared before the callback, so that it can start the next transfer on the same endpoint, as
    // sduDataTransmitted does.
    usbp->transmitting &= uint16_t(~(1u << ep));
    if (usbp->epc[ep]->in_cb) usbp->epc[ep]->in_cb(usbp, ep);
}

void usb_isr_out_done(USBDriver *usbp, usbep_t ep) {
    // The same rule as for IN: only a transfer still marked as running may complete.
    if (!endpoint_open(usbp, ep) || !(usbp->receiving & (1u << ep))) return;
    usbp->receiving &= uint16_t(~(1u << ep));
    if (usbp->epc[ep]->out_cb) usbp->epc[ep]->out_cb(usbp, ep);
}
