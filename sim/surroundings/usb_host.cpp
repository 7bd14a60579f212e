// SPDX-License-Identifier: Apache-2.0
#include "sim/surroundings/usb_host.h"

#include <algorithm>
#include <climits>

#include "sim/surroundings/usb_pcap.h"

namespace sim {

namespace {

using Reply = UsbDevice::Reply;
using Status = UsbHost::Transfer::Status;
using Type = UsbHost::Transfer::Type;

// Linux's pauses around enumeration and the bus's own timing.
constexpr Time debounce = ms(100), reset_time = ms(10), reset_recovery = ms(10), address_recovery = ms(2),
               suspend_detect = ms(3), resume_signal = ms(20), control_timeout = sec(5);
// The SOF packet: sync, PID, frame number, CRC and end of packet, 35 bit times at 12 Mbit/s.
constexpr Time sof_time = 3;

// A full-speed frame carries 1500 bytes; a transaction costs its payload plus token,
// handshake, sync, PIDs, CRCs and gaps. That leaves room for 19 full bulk packets.
constexpr unsigned frame_bytes = 1500, transaction_overhead = 13, nak_cost = 8;

// The CDC-ACM driver reads in URBs of two packets and writes in URBs of up to 20.
constexpr size_t read_urb_size = 128, write_urb_size = 1280;

constexpr uint8_t GET_DESCRIPTOR = 6, SET_ADDRESS = 5, SET_CONFIGURATION = 9;
constexpr uint8_t CDC_SET_LINE_CODING = 0x20, CDC_SET_CONTROL_LINE_STATE = 0x22;
constexpr uint16_t DTR_RTS = 3;
// A tty's default: 9600 baud, 8N1.
const std::vector<uint8_t> tty_line_coding = {0x80, 0x25, 0x00, 0x00, 0, 0, 8};
// Where the device descriptor names its strings, in the order Linux reads them.
constexpr unsigned i_product = 15, i_manufacturer = 14, i_serial = 16;

UsbPcap::Transfer pcap_type(UsbHost::Transfer::Type t) {
    switch (t) {
    case UsbHost::Transfer::Type::control: return UsbPcap::Transfer::control;
    case UsbHost::Transfer::Type::interrupt: return UsbPcap::Transfer::interrupt;
    default: return UsbPcap::Transfer::bulk;
    }
}

} // namespace

std::array<uint8_t, 8> UsbSetup::bytes() const {
    return {request_type,        request,         uint8_t(value),      uint8_t(value >> 8), uint8_t(index),
            uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)};
}

int32_t UsbHost::urb_status(Status s) {
    switch (s) {
    case Status::ok: return 0;
    case Status::stall: return UsbPcap::broken_pipe;
    case Status::overflow: return UsbPcap::overflow;
    case Status::timeout: // killed on time-out
    case Status::killed: return UsbPcap::no_entry;
    case Status::unlinked: return UsbPcap::connection_reset;
    case Status::gone: return UsbPcap::shut_down;
    default: return UsbPcap::protocol_error;
    }
}

UsbHost::UsbHost(Chip &chip) : chip_(chip), device_(chip.otg_fs) {
    device_.link_changed = [this] { update_link(); };
    update_link();
}

UsbHost::~UsbHost() {
    for (Clock::EventId id : {frame_event_, slice_event_, link_event_, idle_event_})
        if (id) chip_.clock.cancel(id);
    device_.link_changed = nullptr;
}

void UsbHost::serve_outside(uint8_t address) {
    outside_ = true;
    next_address_ = address;
}

void UsbHost::attach(bool attached) {
    attached_ = attached;
    device_.vbus(attached);
    update_link();
}

void UsbHost::update_link() {
    bool now = device_.pullup() && attached_;
    if (now == connected_) return;
    connected_ = now;
    if (!connected_) {
        lose_device();
        return;
    }
    if (idle_event_) chip_.clock.cancel(idle_event_);
    idle_event_ = 0;
    link_event_ = chip_.clock.after(t(debounce), [this] {
        link_event_ = 0;
        if (outside_) queue_addressing();
        else queue_enumeration();
        schedule_frame(chip_.clock.now());
    });
}

// The device left the bus: everything in flight fails, and a device that still runs
// sees the bus go idle.
void UsbHost::lose_device() {
    for (Clock::EventId *id : {&frame_event_, &slice_event_, &link_event_}) {
        if (*id) chip_.clock.cancel(*id);
        *id = 0;
    }
    std::deque<Step> lost;
    lost.swap(steps_);
    for (Step &s : lost)
        if (s.kind == StepKind::control) finish(s, Status::gone);
    stop_port();
    for (auto &[ep, queue] : queues_) end_queue(ep, Status::gone);
    configuration_ = address_ = 0;
    enumerated_ = suspended_ = false;
    if (!idle_event_)
        idle_event_ = chip_.clock.after(suspend_detect, [this] {
            idle_event_ = 0;
            device_.bus_suspend();
        });
}

// The frames keep the wall clock's pace: none passes while the flash busy is skipped in fast time.
void UsbHost::schedule_frame(Time at) {
    if (frame_event_) chip_.clock.cancel(frame_event_);
    frame_event_ = chip_.clock.paced(at, [this] {
        frame_event_ = 0;
        run_frame();
    });
}

void UsbHost::run_frame() {
    if (!connected_ || suspended_) return;
    Time now = chip_.clock.now();
    if (!steps_.empty() && steps_.front().kind == StepKind::reset && now >= steps_paused_until_) {
        steps_.pop_front();
        bus_reset_now();
        return;
    }
    frame_ = uint16_t((frame_ + 1) & 0x7FF);
    ++frames_;
    frame_start_ = now;
    budget_ = timed ? frame_bytes : UINT_MAX;
    device_.sof(frame_);
    // The transactions follow the SOF packet on the bus, after the device has taken its
    // start-of-frame interrupt.
    slice_event_ = chip_.clock.at(now + t(sof_time), [this] {
        slice_event_ = 0;
        if (!connected_ || suspended_) return;
        run_interrupts(budget_);
        run_slice();
    });
    if (!frame_event_ && connected_ && !suspended_) schedule_frame(now + ms(1));
}

// Transactions until the device holds off every pipe or the frame is full. When the device
// NAKed one after taking others, the rest of the frame goes on after the bus time used, so
// the device's firmware has served its interrupt by then.
void UsbHost::run_slice() {
    unsigned before = budget_;
    held_off_ = moved_ = false;
    run_steps(budget_);
    serve_port();
    run_bulk(budget_);
    if (!held_off_ || !moved_) return;
    // 12 Mbit/s: two thirds of a microsecond per byte.
    Time at = chip_.clock.now() + t((Time(before - budget_) * 2 + 2) / 3);
    if (at >= frame_start_ + ms(1)) return;
    slice_event_ = chip_.clock.at(at, [this] {
        slice_event_ = 0;
        if (connected_ && !suspended_) run_slice();
    });
}

// A reset drives the bus for its duration; frames start again after it.
void UsbHost::bus_reset_now() {
    if (slice_event_) chip_.clock.cancel(slice_event_);
    slice_event_ = 0;
    stop_port();
    configuration_ = address_ = 0;
    enumerated_ = false;
    ep0_max_ = 64;
    device_.bus_reset();
    schedule_frame(chip_.clock.now() + t(reset_time));
}

void UsbHost::run_steps(unsigned &budget) {
    while (!steps_.empty()) {
        Time now = chip_.clock.now();
        if (now < steps_paused_until_) return;
        Step &s = steps_.front();
        if (s.kind == StepKind::reset) return; // taken at the start of the next frame
        if (s.kind == StepKind::pause) {
            steps_paused_until_ = now + t(s.pause);
            steps_.pop_front();
            continue;
        }
        if (!s.started && s.build && !s.build(*s.control)) {
            steps_.pop_front(); // nothing to ask
            continue;
        }
        if (!run_control(s, budget)) return;
        Step done = std::move(s);
        steps_.pop_front();
        learn(*done.control);
        if (done.then && !done.then(*done.control)) std::erase_if(steps_, [](const Step &x) { return x.enumeration; });
    }
}

// Runs the control transfer's stages as far as the device lets it within the budget.
// True once it has finished, whatever the outcome.
bool UsbHost::run_control(Step &s, unsigned &budget) {
    Transfer &c = *s.control;
    const UsbSetup &su = c.setup;
    Time now = chip_.clock.now();
    if (!s.started) {
        s.started = true;
        s.deadline = s.timeout ? now + s.timeout : forever;
        s.urb = next_urb_++;
        c.ep = su.in() ? 0x80 : 0x00;
        log_.push_back(s.control);
        record_submit(s.urb, c);
    }
    if (now >= s.deadline) {
        finish(s, Status::timeout);
        return true;
    }
    std::vector<uint8_t> pkt;
    while (budget >= transaction_overhead + ep0_max_) {
        Reply r;
        if (s.stage == 0) {
            r = device_setup(su.bytes());
            budget -= transaction_overhead + 8;
            if (r != Reply::ack) {
                finish(s, Status::error);
                return true;
            }
            s.stage = su.length ? 1 : 2;
            continue;
        }
        bool data_in = s.stage == 1 ? su.in() : !su.in();
        size_t k = 0;
        if (data_in) {
            r = device_in(0, pkt);
        } else {
            k = s.stage == 1 ? std::min<size_t>(ep0_max_, c.data.size() - s.done) : 0;
            r = device_out(0, c.data.data() + s.done, k);
        }
        if (r == Reply::nak) {
            budget -= nak_cost;
            return false;
        }
        if (r != Reply::ack) {
            finish(s, r == Reply::stall ? Status::stall : Status::error);
            return true;
        }
        budget -= unsigned(transaction_overhead + (data_in ? pkt.size() : k));
        if (s.stage == 2) {
            finish(s, data_in && !pkt.empty() ? Status::error : Status::ok);
            return true;
        }
        if (!data_in) {
            s.done += k;
            if (s.done == c.data.size()) s.stage = 2;
            continue;
        }
        if (pkt.size() > ep0_max_ || c.data.size() + pkt.size() > su.length) {
            finish(s, Status::overflow); // the device sent more than asked
            return true;
        }
        c.data.insert(c.data.end(), pkt.begin(), pkt.end());
        if (pkt.size() < ep0_max_ || c.data.size() == su.length) s.stage = 2;
    }
    return false;
}

void UsbHost::finish(Step &s, Status status) {
    Transfer &c = *s.control;
    complete(c, s.started ? s.urb : 0, status, uint32_t(c.in() ? c.data.size() : s.done));
}

// A transfer going out: its record in the capture, with the length asked for (a control
// transfer's with its setup packet) and what an OUT transfer sends.
void UsbHost::record_submit(uint64_t urb, const Transfer &t) {
    if (!pcap_) return;
    bool control = t.type == Type::control;
    UsbPcap::Event e{urb,
                     'S',
                     pcap_type(t.type),
                     t.ep,
                     address_,
                     std::nullopt,
                     UsbPcap::in_progress,
                     uint32_t(control ? t.setup.length : t.in() ? t.length : t.data.size())};
    if (control) e.setup = t.setup.bytes();
    if (!t.in()) e.data = t.data;
    pcap_->write(e, chip_.clock.now());
}

// The end of a transfer: its record in the capture (urb 0: it never went out), then its
// submitter's turn.
void UsbHost::complete(Transfer &t, uint64_t urb, Status status, uint32_t moved) {
    t.status = status;
    t.actual = moved;
    t.completed = chip_.clock.now();
    if (pcap_ && urb) {
        UsbPcap::Event e{urb, 'C', pcap_type(t.type), t.ep, address_, {}, urb_status(status), moved};
        if (t.in()) e.data = t.data;
        pcap_->write(e, t.completed);
    }
    auto on_done = std::move(t.on_done);
    t.on_done = nullptr;
    if (on_done && status != Status::unlinked) on_done(t);
}

// What a finished standard request changed on the device.
void UsbHost::learn(const Transfer &c) {
    if (!c.ok() || (c.setup.request_type & 0x7F) != 0) return;
    if (c.setup.request == SET_ADDRESS) address_ = uint8_t(c.setup.value);
    if (c.setup.request == SET_CONFIGURATION) {
        if (c.setup.value == 0) stop_port();
        configuration_ = uint8_t(c.setup.value);
    }
    if (c.setup.request != GET_DESCRIPTOR) return;
    if ((c.setup.value >> 8) == 1 && c.data.size() >= 8) ep0_max_ = c.data[7];
    if ((c.setup.value >> 8) == 2 && c.data.size() >= 4 && c.data.size() == size_t(c.data[2] | c.data[3] << 8))
        read_configuration(c.data);
}

UsbHost::Step &UsbHost::queue_control(std::shared_ptr<Transfer> c, bool enumeration, Time timeout) {
    Step s{StepKind::control};
    c->type = Type::control;
    c->ep = c->setup.in() ? 0x80 : 0x00;
    s.control = std::move(c);
    s.enumeration = enumeration;
    s.timeout = timeout;
    steps_.push_back(std::move(s));
    return steps_.back();
}

UsbHost::Step &UsbHost::queue_control(const UsbSetup &setup, std::vector<uint8_t> data, bool enumeration) {
    auto c = std::make_shared<Transfer>();
    c->setup = setup;
    c->data = std::move(data);
    return queue_control(std::move(c), enumeration, control_timeout);
}

void UsbHost::queue_reset() {
    steps_.push_back(Step{StepKind::reset});
    Step pause{StepKind::pause};
    pause.pause = reset_recovery;
    steps_.push_back(std::move(pause));
}

// What an outside stack's hub driver would do before it asks anything, and which USB/IP
// never carries: a reset, then the address.
void UsbHost::queue_addressing() {
    queue_reset();
    Step &address = queue_control({0x00, SET_ADDRESS, next_address_, 0, 0}, {}, false);
    address.timeout = 0;
    Step pause{StepKind::pause};
    pause.pause = address_recovery;
    steps_.push_back(std::move(pause));
}

// As Linux does it: a first look at the device descriptor at address 0, a second reset,
// the address, the descriptors and strings, the configuration; then the CDC-ACM driver
// sets the line coding and raises DTR and RTS.
void UsbHost::queue_enumeration() {
    auto step = [this](StepKind kind, Time pause = 0) {
        Step s{kind};
        s.pause = pause;
        s.enumeration = true;
        steps_.push_back(std::move(s));
    };
    auto ok = [](const Transfer &c) { return c.ok(); };
    // Index and language 0; a string's are filled in once they are known.
    auto descriptor = [this](uint8_t type, uint16_t length) -> Step & {
        return queue_control({0x80, GET_DESCRIPTOR, uint16_t(type << 8), 0, length}, {}, true);
    };

    step(StepKind::reset);
    step(StepKind::pause, reset_recovery);
    descriptor(1, 64).then = [](const Transfer &c) { return c.ok() && c.data.size() >= 8; };
    step(StepKind::reset);
    step(StepKind::pause, reset_recovery);
    Step &address = queue_control({0x00, SET_ADDRESS, 0, 0, 0}, {}, true);
    address.build = [this](Transfer &c) {
        c.setup.value = next_address_;
        next_address_ = uint8_t(next_address_ % 127 + 1);
        return true;
    };
    address.then = ok;
    step(StepKind::pause, address_recovery);
    descriptor(1, 18).then = [this](const Transfer &c) {
        device_descriptor_ = c.data;
        return c.ok() && c.data.size() == 18;
    };
    descriptor(2, 9).then = [this](const Transfer &c) {
        if (!c.ok() || c.data.size() < 4) return false;
        config_total_ = uint16_t(c.data[2] | c.data[3] << 8);
        return config_total_ >= 9;
    };
    Step &config = descriptor(2, 0);
    config.build = [this](Transfer &c) {
        c.setup.length = config_total_;
        return true;
    };
    config.then = [this](const Transfer &c) { return c.ok() && c.data.size() == config_total_; };
    // Strings are optional: a device without them, or one that stalls them, still works.
    lang_ = 0;
    Step &languages = descriptor(3, 255);
    languages.build = [this](Transfer &) {
        return device_descriptor_[i_manufacturer] || device_descriptor_[i_product] || device_descriptor_[i_serial];
    };
    languages.then = [this](const Transfer &c) {
        if (c.ok() && c.data.size() >= 4) lang_ = uint16_t(c.data[2] | c.data[3] << 8);
        return true;
    };
    for (unsigned field : {i_product, i_manufacturer, i_serial}) {
        Step &s = descriptor(3, 255);
        s.build = [this, field](Transfer &c) {
            uint8_t index = device_descriptor_[field];
            c.setup.value = uint16_t(0x0300 | index);
            c.setup.index = lang_;
            return index && lang_;
        };
    }
    Step &select = queue_control({0x00, SET_CONFIGURATION, 0, 0, 0}, {}, true);
    select.build = [this](Transfer &c) {
        c.setup.value = config_value_;
        return true;
    };
    select.then = ok;
    Step &coding = queue_control({0x21, CDC_SET_LINE_CODING, 0, 0, 7}, tty_line_coding, true);
    coding.build = [this](Transfer &c) {
        c.setup.index = comm_interface_;
        return true;
    };
    coding.then = ok;
    Step &lines = queue_control({0x21, CDC_SET_CONTROL_LINE_STATE, DTR_RTS, 0, 0}, {}, true);
    lines.build = [this](Transfer &c) {
        c.setup.index = comm_interface_;
        return true;
    };
    lines.then = [this](const Transfer &c) { return enumerated_ = c.ok(); };
}

// The endpoints of a whole configuration descriptor, with the configuration value, the
// communications interface and the data interface's bulk endpoints for the serial port.
void UsbHost::read_configuration(const std::vector<uint8_t> &d) {
    endpoints_.clear();
    config_value_ = d.size() > 5 ? d[5] : 0;
    bulk_in_ = bulk_out_ = 0;
    uint8_t iface_class = 0;
    for (size_t i = 0; i + 2 <= d.size() && d[i] >= 2 && i + d[i] <= d.size(); i += d[i]) {
        const uint8_t *x = &d[i];
        if (x[1] == 4 && x[0] >= 9) {
            iface_class = x[5];
            if (x[5] == 0x02 && x[6] == 0x02) comm_interface_ = x[2];
        } else if (x[1] == 5 && x[0] >= 7 && (x[2] & 0x0F) != 0) {
            uint8_t kind = x[3] & 3;
            if (kind != 2 && kind != 3) continue; // isochronous: not carried
            endpoints_[x[2]] = {kind == 2 ? Type::bulk : Type::interrupt, uint16_t((x[4] | x[5] << 8) & 0x7FF)};
            if (iface_class == 0x0A && kind == 2) (x[2] & 0x80 ? bulk_in_ : bulk_out_) = x[2];
        }
    }
}

std::optional<UsbHost::Endpoint> UsbHost::endpoint(uint8_t ep) const {
    auto it = endpoints_.find(ep);
    if (it == endpoints_.end()) return std::nullopt;
    return it->second;
}

uint16_t UsbHost::max_packet(uint8_t ep) const {
    if ((ep & 0x0F) == 0) return ep0_max_;
    auto it = endpoints_.find(ep);
    return it == endpoints_.end() || it->second.max_packet == 0 ? 64 : it->second.max_packet;
}

void UsbHost::reset() {
    if (!connected_) return;
    if (outside_) queue_addressing();
    else queue_reset();
}

void UsbHost::enumerate() {
    if (connected_) queue_enumeration();
}

void UsbHost::suspend() {
    if (!connected_ || suspended_) return;
    suspended_ = true;
    for (Clock::EventId *id : {&frame_event_, &slice_event_}) {
        if (*id) chip_.clock.cancel(*id);
        *id = 0;
    }
    idle_event_ = chip_.clock.after(t(suspend_detect), [this] {
        idle_event_ = 0;
        device_.bus_suspend();
    });
}

void UsbHost::resume() {
    if (!suspended_) return;
    suspended_ = false;
    Time now = chip_.clock.now();
    if (idle_event_) { // too short for the device to notice
        chip_.clock.cancel(idle_event_);
        idle_event_ = 0;
        schedule_frame(now);
        return;
    }
    device_.bus_resume();
    schedule_frame(now + t(resume_signal));
}

UsbHost::TransferRef UsbHost::submit(Transfer t) {
    auto x = std::make_shared<Transfer>(std::move(t));
    x->status = Status::pending;
    if (!connected_) {
        x->status = Status::gone;
        x->completed = chip_.clock.now();
        return x;
    }
    if (x->type == Type::control) {
        queue_control(x, false, outside_ ? 0 : control_timeout);
        return x;
    }
    Queued q{x, next_urb_++};
    record_submit(q.urb, *x);
    queues_[x->ep].push_back(std::move(q));
    return x;
}

bool UsbHost::unlink(const TransferRef &ref) {
    if (!ref || ref->done()) return false;
    for (auto it = steps_.begin(); it != steps_.end(); ++it) {
        if (it->kind != StepKind::control || it->control.get() != ref.get()) continue;
        Step s = std::move(*it);
        steps_.erase(it);
        finish(s, Status::unlinked);
        return true;
    }
    auto queue = queues_.find(ref->ep);
    if (queue == queues_.end()) return false;
    for (auto it = queue->second.begin(); it != queue->second.end(); ++it) {
        if (it->t.get() != ref.get()) continue;
        Queued q = std::move(*it);
        queue->second.erase(it);
        complete(*q.t, q.urb, Status::unlinked, uint32_t(q.t->in() ? q.t->data.size() : q.sent));
        return true;
    }
    return false;
}

UsbHost::TransferRef UsbHost::control_in(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                                         uint16_t length) {
    Transfer c;
    c.setup = {uint8_t(request_type | 0x80), request, value, index, length};
    c.ep = 0x80;
    return submit(std::move(c));
}

UsbHost::TransferRef UsbHost::control_out(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                                          const std::vector<uint8_t> &data) {
    Transfer c;
    c.setup = {uint8_t(request_type & 0x7F), request, value, index, uint16_t(data.size())};
    c.data = data;
    return submit(std::move(c));
}

// ---- Bulk and interrupt endpoints ------------------------------------------------------

// Each interrupt endpoint gets one transaction when its interval has come round.
void UsbHost::run_interrupts(unsigned &budget) {
    for (auto &[ep, queue] : queues_) {
        if (queue.empty() || queue.front().t->type != Type::interrupt) continue;
        Queued &q = queue.front();
        if (frames_ < q.next_frame) continue;
        if (budget < transaction_overhead + max_packet(ep)) return;
        q.next_frame = frames_ + std::max(1u, q.t->interval);
        transact(queue, budget);
    }
}

// The bulk endpoints take turns, one packet each, OUT before IN, until each is held off (a
// NAK, a short packet, nothing queued) or the frame is full.
void UsbHost::run_bulk(unsigned &budget) {
    std::vector<uint8_t> turn;
    for (auto &[ep, queue] : queues_)
        if (!queue.empty() && queue.front().t->type == Type::bulk) turn.push_back(ep);
    while (!turn.empty()) {
        for (auto it = turn.begin(); it != turn.end();) {
            if (budget < transaction_overhead + max_packet(*it)) return;
            auto &queue = queues_[*it];
            if (!queue.empty() && transact(queue, budget)) ++it;
            else it = turn.erase(it);
        }
    }
}

// One packet for the transfer at the head of an endpoint's queue; false when the endpoint
// has nothing more this frame.
bool UsbHost::transact(std::deque<Queued> &queue, unsigned &budget) {
    return queue.front().t->in() ? in_packet(queue, budget) : out_packet(queue, budget);
}

bool UsbHost::out_packet(std::deque<Queued> &queue, unsigned &budget) {
    Queued &q = queue.front();
    Transfer &t = *q.t;
    size_t max = max_packet(t.ep), size = t.data.size();
    // A transfer is at least one packet; a whole number of them may need a zero-length end.
    size_t packets = size ? (size + max - 1) / max : 1;
    if (size && size % max == 0 && t.zero_packet) ++packets;
    size_t k = std::min(max, size - q.sent);
    Reply r = device_out(t.ep & 0x0F, t.data.data() + q.sent, k);
    if (r == Reply::nak) {
        budget -= nak_cost;
        return false;
    }
    if (r == Reply::ack) {
        budget -= unsigned(transaction_overhead + k);
        q.sent += k;
        if (++q.packets < packets) return true;
    }
    Queued done = std::move(q);
    queue.pop_front();
    complete(t, done.urb,
             r == Reply::ack     ? Status::ok
             : r == Reply::stall ? Status::stall
                                 : Status::error,
             uint32_t(done.sent));
    return r == Reply::ack;
}

bool UsbHost::in_packet(std::deque<Queued> &queue, unsigned &budget) {
    Queued &q = queue.front();
    Transfer &t = *q.t;
    size_t max = max_packet(t.ep);
    std::vector<uint8_t> pkt;
    Reply r = device_in(t.ep & 0x0F, pkt);
    if (r == Reply::nak) {
        budget -= nak_cost;
        return false;
    }
    Status status = Status::ok;
    if (r != Reply::ack) {
        status = r == Reply::stall ? Status::stall : Status::error;
    } else {
        budget -= unsigned(transaction_overhead + pkt.size());
        if (pkt.size() > max || t.data.size() + pkt.size() > t.length)
            status = Status::overflow; // never beyond the room the submitter gave
        else t.data.insert(t.data.end(), pkt.begin(), pkt.end());
    }
    bool short_packet = pkt.size() < max;
    if (status == Status::ok && !short_packet && t.data.size() < t.length) return true;
    Queued done = std::move(q);
    queue.pop_front();
    complete(t, done.urb, status, uint32_t(t.data.size()));
    return status == Status::ok && !short_packet;
}

// Every transfer queued on the endpoint ends with this status.
void UsbHost::end_queue(uint8_t ep, Status status) {
    std::deque<Queued> ended;
    ended.swap(queues_[ep]);
    for (Queued &q : ended) complete(*q.t, q.urb, status, uint32_t(q.t->in() ? q.t->data.size() : q.sent));
}

// ---- The serial port -------------------------------------------------------------------

void UsbHost::send(const std::vector<uint8_t> &bytes) {
    if (outside_) return;
    for (size_t at = 0; at < bytes.size(); at += write_urb_size) {
        size_t n = std::min(write_urb_size, bytes.size() - at);
        tx_.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + n));
    }
}

std::vector<uint8_t> UsbHost::take() {
    std::vector<uint8_t> out;
    out.swap(rx_);
    return out;
}

bool UsbHost::port_ready() const {
    return !outside_ && connected_ && !suspended_ && configuration_ && bulk_in_ && bulk_out_;
}

// As the CDC-ACM driver keeps it: a read always pending, the writes submitted as they come.
void UsbHost::serve_port() {
    if (!port_ready()) return;
    if (!reading_) start_read();
    for (; !tx_.empty(); tx_.pop_front()) {
        Transfer w;
        w.type = Type::bulk;
        w.ep = bulk_out_;
        w.data = std::move(tx_.front());
        submit(std::move(w));
    }
}

void UsbHost::start_read() {
    Transfer r;
    r.type = Type::bulk;
    r.ep = bulk_in_;
    r.length = read_urb_size;
    r.on_done = [this](const Transfer &t) {
        reading_ = false;
        if (!t.ok()) return;
        rx_.insert(rx_.end(), t.data.begin(), t.data.end());
        if (port_ready()) start_read(); // a full read goes on in the same frame
    };
    reading_ = true;
    submit(std::move(r));
}

// Bulk transfers of a configured device end with it: what was in flight is lost, and so
// is the host data queued behind it.
void UsbHost::stop_port() {
    if (outside_ || !configuration_) return;
    tx_.clear();
    for (uint8_t ep : {bulk_in_, bulk_out_})
        if (ep) end_queue(ep, Status::killed);
    reading_ = false;
}

// ---- Transactions ----------------------------------------------------------------------

Reply UsbHost::device_setup(const std::array<uint8_t, 8> &pkt) {
    Reply r = device_.setup(address_, pkt);
    note(0, true, 8, r);
    return r;
}

Reply UsbHost::device_out(uint8_t ep, const uint8_t *data, size_t n) {
    Reply r = device_.out(address_, ep, data, n);
    note(ep, false, n, r);
    return r;
}

Reply UsbHost::device_in(uint8_t ep, std::vector<uint8_t> &pkt) {
    Reply r = device_.in(address_, ep, pkt);
    note(uint8_t(ep | 0x80), false, r == Reply::ack ? pkt.size() : 0, r);
    return r;
}

void UsbHost::note(uint8_t ep, bool setup, size_t size, Reply r) {
    held_off_ = held_off_ || r == Reply::nak;
    moved_ = moved_ || r == Reply::ack;
    if (on_packet) on_packet({chip_.clock.now(), frame_, ep, setup, size, r});
}

bool UsbHost::record_pcap(const std::string &path) {
    pcap_ = UsbPcap::create(path);
    return pcap_ != nullptr;
}

} // namespace sim
