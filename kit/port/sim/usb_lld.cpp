// The full-speed OTG controller on the simulated chip, transaction-level. The virtual host's
// tokens are answered from the endpoints' transfer records, as the controller's FIFOs would
// answer them, without the firmware running. What the controller would flag in its
// interrupt status is queued in order and served in the OTG interrupt, which the kernel
// lock holds off like any other.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

#include "kit/port/port.h"
#include "kit/usb_lld.h"
#include "sim/chip.h"
#include "sim/usb_host.h"

namespace {

using Reply = sim::UsbDevice::Reply;

// Holds one record per endpoint and a single controller object that two sides work on. The usb_lld
// functions configure, arm and stall endpoints, while the virtual host calls the UsbDevice
// overrides, which copy data directly between its packets and the buffers in in_state and
// out_state. A bus event or finished transfer becomes a Cause at the back of a queue and raises
// the otg_fs line; serve then takes causes from the front and calls the matching usb_isr function.
// usb_lld_init comes before usb_lld_start, which lets tokens in and plugs the controller into the
// host if there is one.
struct Endpoint {
    bool open = false;
    bool in_armed = false, out_armed = false;
    bool in_stall = false, out_stall = false;
    uint16_t in_max = 0, out_max = 0;
};

// A setup packet travels inside its cause and reaches the firmware's setup_buf only when the
// interrupt serves it. For the bus events ep and packet carry nothing.
struct Cause {
    enum Kind : uint8_t { reset, suspend, wakeup, sof, setup, in_done, out_done } kind;
    usbep_t ep = 0;
    std::array<uint8_t, 8> packet{};
};

class Controller final : public sim::UsbDevice {
  public:
    USBDriver *usbp = nullptr;
    bool running = false, sof_irq = false;
    uint8_t address = 0;
    // Indexed by endpoint number, 0 to USB_MAX_ENDPOINTS inclusive, hence the extra element.
    std::array<Endpoint, USB_MAX_ENDPOINTS + 1> ep{};
    std::deque<Cause> causes;

    void start(USBDriver *drv) {
        usbp = drv;
        running = true;
        // Without a callback no start of frame is queued, so frames raise no interrupt.
        sof_irq = drv->config->sof_cb != nullptr;
        address = 0;
        ep = {};
        causes.clear();
    }

    void close_all() {
        ep = {};
        ep[0].open = true; // endpoint 0 takes setup packets whatever the firmware did
        ep[0].in_max = ep[0].out_max = USB_EP0_SIZE;
    }

    // Takes back completions not yet served on the endpoints that which selects; the other causes
    // keep their order.
    void drop_completions(bool (*which)(usbep_t)) {
        std::erase_if(causes, [which](const Cause &c) {
            return (c.kind == Cause::in_done || c.kind == Cause::out_done) && which(c.ep);
        });
    }

    void bus_reset() override {
        if (!running) return;
        address = 0;
        close_all();
        causes.clear(); // a reset overrides whatever the interrupt had still to serve
        raise({Cause::reset});
    }

    void bus_suspend() override {
        if (running) raise({Cause::suspend});
    }

    void bus_resume() override {
        if (running) raise({Cause::wakeup});
    }

    void sof(uint16_t) override {
        if (!running || !sof_irq) return;
        // Frames arriving while a start of frame is last in the queue merge into it, so they do
        // not pile up while the interrupt is held off.
        if (causes.empty() || causes.back().kind != Cause::sof) raise({Cause::sof});
    }

    Reply setup(uint8_t addr, const std::array<uint8_t, 8> &packet) override {
        if (!running || addr != address) return Reply::none;
        // A setup packet ends the control transfer before it, and its stall.
        Endpoint &e = ep[0];
        e.in_armed = e.out_armed = e.in_stall = e.out_stall = false;
        // A completion still queued here belongs to the transfer this packet ends, so it is not
        // reported.
        drop_completions([](usbep_t n) { return n == 0; });
        raise({Cause::setup, 0, packet});
        return Reply::ack;
    }

    Reply in(uint8_t addr, uint8_t n, std::vector<uint8_t> &packet) override {
        packet.clear();
        if (!addressed(addr, n)) return Reply::none;
        Endpoint &e = ep[n];
        if (e.in_stall) return Reply::stall;
        if (!e.in_armed) return Reply::nak;
        USBInEndpointState *st = usbp->epc[n]->in_state;
        // With in_max 64, a txsize of 130 goes out as 64, 64 and 2 bytes. A txsize of 0 gives one
        // empty packet, which also completes the transfer.
        size_t k = std::min<size_t>(e.in_max, st->txsize - st->txcnt);
        if (k) packet.assign(st->txbuf + st->txcnt, st->txbuf + st->txcnt + k);
        st->txcnt += k;
        if (k < e.in_max || st->txcnt == st->txsize) {
            // Disarmed at completion, so further IN tokens get NAK until usb_lld_start_in.
            e.in_armed = false;
            raise({Cause::in_done, n});
        }
        return Reply::ack;
    }

    Reply out(uint8_t addr, uint8_t n, const uint8_t *data, size_t size) override {
        if (!addressed(addr, n)) return Reply::none;
        Endpoint &e = ep[n];
        if (e.out_stall) return Reply::stall;
        if (!e.out_armed) return Reply::nak;
        USBOutEndpointState *st = usbp->epc[n]->out_state;
        // A packet larger than the endpoint or the transfer's room is refused, not stored.
        if (size > e.out_max || size > st->rxsize - st->rxcnt) return Reply::stall;
        if (size) std::memcpy(st->rxbuf + st->rxcnt, data, size);
        st->rxcnt += size;
        // A short packet, even an empty one, ends the transfer before rxsize is reached: with
        // out_max 64, packets of 64 and 10 bytes finish it at rxcnt 74.
        if (size < e.out_max || st->rxcnt == st->rxsize) {
            e.out_armed = false;
            raise({Cause::out_done, n});
        }
        return Reply::ack;
    }

    // The OTG interrupt.
    void serve() {
        while (!causes.empty()) {
            // Copied and popped before the handler runs, so a call back into the driver that
            // erases causes cannot disturb the one in hand.
            Cause c = causes.front();
            causes.pop_front();
            switch (c.kind) {
            case Cause::reset:
                usb_isr_reset(usbp);
                break;
            case Cause::suspend:
                usb_isr_suspend(usbp);
                break;
            case Cause::wakeup:
                usb_isr_wakeup(usbp);
                break;
            case Cause::sof:
                usb_isr_sof(usbp);
                break;
            case Cause::setup:
                // The firmware may have armed endpoint 0 again for the old transfer between the
                // host's token and this interrupt; that is undone before the new packet is handed
                // on.
                ep[0].in_armed = ep[0].out_armed = false;
                if (usbp->epc[0] && usbp->epc[0]->setup_buf)
                    std::memcpy(usbp->epc[0]->setup_buf, c.packet.data(), 8);
                usb_isr_setup(usbp, 0);
                break;
            case Cause::in_done:
                usb_isr_in_done(usbp, c.ep);
                break;
            case Cause::out_done:
                usb_isr_out_done(usbp, c.ep);
                break;
            }
        }
    }

  private:
    // A token that fails here gets no reply at all, unlike the NAK of an endpoint that is merely
    // not armed. The range test on n must precede ep[n].
    bool addressed(uint8_t addr, uint8_t n) const {
        return running && addr == address && n <= USB_MAX_ENDPOINTS && ep[n].open;
    }

    // The cause is queued before the line is raised, so the interrupt finds it even if entered at
    // once.
    void raise(const Cause &c) {
        causes.push_back(c);
        sim::Chip::current().irq.raise(sim::irqn::otg_fs);
    }
};

Controller otg;

void otg_isr() {
    otg.serve();
}

} // namespace

void usb_lld_init(USBDriver *usbp) {
    otg.usbp = usbp;
    otg.running = false;
    port_irq_attach(sim::irqn::otg_fs, otg_isr);
}

void usb_lld_start(USBDriver *usbp) {
    otg.start(usbp);
    if (sim::UsbHost *host = sim::UsbHost::of(sim::Chip::current())) host->plug(otg);
}

// Repeats the endpoint state of bus_reset, but with the configured packet sizes for endpoint 0, so
// epc[0] must already be set. Queued causes stay.
void usb_lld_reset(USBDriver *usbp) {
    otg.address = 0;
    otg.close_all();
    otg.ep[0].in_max = usbp->epc[0]->in_maxsize;
    otg.ep[0].out_max = usbp->epc[0]->out_maxsize;
}

void usb_lld_set_address(USBDriver *usbp) {
    otg.address = usbp->address;
}

// Replaces the whole record, which also clears arming and stalls. A direction without a state
// structure gets packet size 0.
void usb_lld_init_endpoint(USBDriver *usbp, usbep_t ep) {
    const USBEndpointConfig *epc = usbp->epc[ep];
    Endpoint &e = otg.ep[ep];
    e = Endpoint{};
    e.open = true;
    e.in_max = epc->in_state ? epc->in_maxsize : 0;
    e.out_max = epc->out_state ? epc->out_maxsize : 0;
}

// Endpoint 0 stays open for control transfers, and its queued completions are kept.
void usb_lld_disable_endpoints(USBDriver *) {
    for (unsigned i = 1; i <= USB_MAX_ENDPOINTS; ++i)
        otg.ep[i] = Endpoint{};
    otg.drop_completions([](usbep_t n) { return n != 0; });
}

// Only marks the endpoint: bytes move at the host's next IN token, from the transfer record as it
// stands then.
void usb_lld_start_in(USBDriver *, usbep_t ep) {
    otg.ep[ep].in_armed = true;
}
void usb_lld_start_out(USBDriver *, usbep_t ep) {
    otg.ep[ep].out_armed = true;
}
// A stall takes precedence over arming; on endpoint 0 the next setup packet lifts it.
void usb_lld_stall_in(USBDriver *, usbep_t ep) {
    otg.ep[ep].in_stall = true;
}
void usb_lld_stall_out(USBDriver *, usbep_t ep) {
    otg.ep[ep].out_stall = true;
}
