// SPDX-License-Identifier: Apache-2.0
// Serial over USB: bulk OUT packets land in a ring of input buffers, and output buffers go
// out on bulk IN when full or, at a start of frame, partly filled.
#include <string.h>

#include "kit/usb/hal_serial_usb.h"
#include "kit/kernel/stream.h"

namespace {

constexpr uint8_t CDC_SET_LINE_CODING = 0x20, CDC_GET_LINE_CODING = 0x21, CDC_SET_CONTROL_LINE_STATE = 0x22;
constexpr uint16_t PACKET = 64; // full-speed bulk packet
constexpr uint8_t NBUF = SERIAL_USB_BUFFERS_NUMBER;

// 38400 baud, one stop bit, no parity, 8 data bits. Only echoed to the host.
uint8_t own_linecoding[7] = {0x00, 0x96, 0x00, 0x00, 0, 0, 8};

SerialUSBDriver *bound; // the one stream sduStart tied to a USB driver

uint8_t next(uint8_t i) { return uint8_t((i + 1) % NBUF); }
USBDriver *usb(const SerialUSBDriver *sdup) { return sdup->config->usbp; }

SerialUSBDriver *stream_of(USBDriver *usbp) { return bound && bound->config->usbp == usbp ? bound : nullptr; }

// Arms bulk OUT for one packet where a buffer has room for it. When every buffer holds
// unread data the host is held off (NAK) until the reader frees one. Lock held.
void in_arm(SerialUSBDriver *sdup) {
    if (!sdup->active || usbGetReceiveStatusI(usb(sdup), sdup->config->bulk_out)) return;
    uint8_t f = sdup->ifill;
    if (sdup->iread == f && sdup->ipos == sdup->ilen[f]) sdup->ipos = sdup->ilen[f] = 0;
    if (SERIAL_USB_BUFFERS_SIZE - sdup->ilen[f] < PACKET) {
        if (next(f) == sdup->iread) return;
        f = sdup->ifill = next(f);
        sdup->ilen[f] = 0;
    }
    usbStartReceiveI(usb(sdup), sdup->config->bulk_out, &sdup->ib[f][sdup->ilen[f]], PACKET);
}

size_t in_take(SerialUSBDriver *sdup, uint8_t *bp, size_t want) {
    size_t got = 0;
    bool freed = false;
    while (got < want) {
        size_t avail = sdup->ilen[sdup->iread] - sdup->ipos;
        if (avail) {
            size_t k = avail < want - got ? avail : want - got;
            memcpy(bp + got, &sdup->ib[sdup->iread][sdup->ipos], k);
            sdup->ipos = uint16_t(sdup->ipos + k);
            got += k;
        } else if (sdup->iread != sdup->ifill) {
            sdup->iread = next(sdup->iread);
            sdup->ipos = 0;
            freed = true;
        } else {
            break;
        }
    }
    sdup->traffic.taken += uint32_t(got);
    if (freed) in_arm(sdup);
    return got;
}

// Sends the oldest posted buffer if bulk IN is idle. Lock held.
void out_kick(SerialUSBDriver *sdup) {
    if (!sdup->active || !sdup->oposted) return;
    if (usbGetTransmitStatusI(usb(sdup), sdup->config->bulk_in)) return;
    sdup->txlen = sdup->olen[sdup->osend];
    usbStartTransmitI(usb(sdup), sdup->config->bulk_in, sdup->ob[sdup->osend], sdup->txlen);
}

size_t out_put(SerialUSBDriver *sdup, const uint8_t *bp, size_t n) {
    size_t done = 0;
    while (done < n && sdup->oposted < NBUF) {
        uint8_t f = uint8_t((sdup->osend + sdup->oposted) % NBUF);
        size_t room = SERIAL_USB_BUFFERS_SIZE - sdup->olen[f];
        size_t k = room < n - done ? room : n - done;
        memcpy(&sdup->ob[f][sdup->olen[f]], bp + done, k);
        sdup->olen[f] = uint16_t(sdup->olen[f] + k);
        done += k;
        if (sdup->olen[f] == SERIAL_USB_BUFFERS_SIZE) ++sdup->oposted;
    }
    sdup->traffic.written += uint32_t(done);
    out_kick(sdup);
    return done;
}

bool readable_or_stopped(void *p) {
    auto *sdup = static_cast<SerialUSBDriver *>(p);
    return !sdup->active || sdup->ilen[sdup->iread] > sdup->ipos || sdup->iread != sdup->ifill;
}

bool room_or_stopped(void *p) {
    auto *sdup = static_cast<SerialUSBDriver *>(p);
    return !sdup->active || sdup->oposted < NBUF;
}

size_t sdu_readt(void *ip, uint8_t *bp, size_t n, sysinterval_t time) {
    auto *sdup = static_cast<SerialUSBDriver *>(ip);
    size_t got = 0;
    systime_t start = chVTGetSystemTimeX();
    for (;;) {
        chSysLock();
        bool active = sdup->active;
        if (active) got += in_take(sdup, bp + got, n - got);
        chSysUnlock();
        if (!active || got == n || time == TIME_IMMEDIATE) return got;
        sysinterval_t left = kit_time_left(start, time);
        if (left == 0) return got;
        kit_wait(left, readable_or_stopped, sdup);
    }
}

// The time-out applies to each wait for a free output buffer.
size_t sdu_writet(void *ip, const uint8_t *bp, size_t n, sysinterval_t time) {
    auto *sdup = static_cast<SerialUSBDriver *>(ip);
    size_t done = 0;
    for (;;) {
        chSysLock();
        bool active = sdup->active;
        if (active) done += out_put(sdup, bp + done, n - done);
        chSysUnlock();
        if (!active || done == n) return done;
        if (!kit_wait(time, room_or_stopped, sdup)) return done;
    }
}

} // namespace

// Zero-initialised, so its buffers cost no flash; halInit gives it its method table.
SerialUSBDriver SDU1;

void sduObjectInit(SerialUSBDriver *sdup) {
    sdup->vmt = &kit_stream_vmt<sdu_writet, sdu_readt>;
    sdup->state = SDU_STOP;
    sdup->active = false;
    sdup->config = nullptr;
}

void sduStart(SerialUSBDriver *sdup, const SerialUSBConfig *config) {
    sdup->config = config;
    sdup->state = SDU_READY;
    bound = sdup;
}

void sduConfigureHookI(SerialUSBDriver *sdup) {
    chDbgCheckClassI();
    memset(sdup->ilen, 0, sizeof sdup->ilen);
    memset(sdup->olen, 0, sizeof sdup->olen);
    sdup->iread = sdup->ifill = 0;
    sdup->ipos = 0;
    sdup->osend = sdup->oposted = 0;
    sdup->txlen = 0;
    kit_traffic_droppedI(&sdup->traffic);
    sdup->active = true;
    in_arm(sdup);
}

void sduSuspendHookI(SerialUSBDriver *sdup) {
    chDbgCheckClassI();
    sdup->active = false;
}

void sduWakeupHookI(SerialUSBDriver *sdup) {
    chDbgCheckClassI();
    // A suspend of a device that was not configured wakes up to a stream that stays off.
    sdup->active = usbGetDriverStateI(usb(sdup)) == USB_ACTIVE;
    in_arm(sdup);
    out_kick(sdup);
}

void sduSOFHookI(SerialUSBDriver *sdup) {
    chDbgCheckClassI();
    if (!sdup->active || sdup->oposted || sdup->olen[sdup->osend] == 0) return;
    if (usbGetTransmitStatusI(usb(sdup), sdup->config->bulk_in)) return;
    sdup->oposted = 1;
    out_kick(sdup);
}

bool sduRequestsHook(USBDriver *usbp) {
    if ((usbp->setup[0] & 0x60) != 0x20) return false; // class requests only
    switch (usbp->setup[1]) {
    case CDC_SET_LINE_CODING:
    case CDC_GET_LINE_CODING: usbSetupTransfer(usbp, own_linecoding, sizeof own_linecoding, nullptr); return true;
    case CDC_SET_CONTROL_LINE_STATE: usbSetupTransfer(usbp, nullptr, 0, nullptr); return true;
    default: return false;
    }
}

void sduDataTransmitted(USBDriver *usbp, usbep_t ep) {
    SerialUSBDriver *sdup = stream_of(usbp);
    if (!sdup || ep != sdup->config->bulk_in) return;
    chSysLockFromISR();
    // The host's read ends on a short packet: a transfer of whole packets with nothing
    // behind it gets a zero-length one.
    bool whole_packets = sdup->txlen && sdup->txlen % PACKET == 0;
    if (sdup->txlen) {
        kit_traffic_sentI(&sdup->traffic, sdup->txlen);
        sdup->olen[sdup->osend] = 0;
        sdup->osend = next(sdup->osend);
        --sdup->oposted;
    }
    if (sdup->oposted) {
        out_kick(sdup);
    } else if (whole_packets && sdup->active) {
        sdup->txlen = 0;
        usbStartTransmitI(usbp, ep, nullptr, 0);
    }
    chSysUnlockFromISR();
}

void sduDataReceived(USBDriver *usbp, usbep_t ep) {
    SerialUSBDriver *sdup = stream_of(usbp);
    if (!sdup || ep != sdup->config->bulk_out) return;
    chSysLockFromISR();
    uint8_t f = sdup->ifill;
    size_t n = usbGetReceiveTransactionSizeX(usbp, ep);
    sdup->ilen[f] = uint16_t(sdup->ilen[f] + n);
    sdup->traffic.received += uint32_t(n);
    in_arm(sdup);
    chSysUnlockFromISR();
}

// The stream sends no serial-state notifications, so nothing waits on this endpoint.
void sduInterruptTransmitted(USBDriver *, usbep_t) {}
