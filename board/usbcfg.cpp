// SPDX-License-Identifier: Apache-2.0
// The board's USB identity and the USB driver's callbacks, which run in its interrupt.
#include "board/usbcfg.h"

#include <string.h>

#include "board/board_config.h"
#include "board/usbcfg_common.h"

namespace {

constexpr uint8_t lo(uint16_t v) { return uint8_t(v & 0xFF); }
constexpr uint8_t hi(uint16_t v) { return uint8_t(v >> 8); }

// The expanded text has at most 99 characters, so a descriptor takes at most 2 + 2 * 99 = 200
// bytes, which fits here and in the one-byte length field.
constexpr uint32_t STRING_BUFFER_SIZE = 202;

constexpr uint8_t REQ_SET_INTERFACE = 11;
constexpr uint8_t CDC_SET_LINE_CODING = 0x20, CDC_GET_LINE_CODING = 0x21, CDC_SET_CONTROL_LINE_STATE = 0x22;

} // namespace

// clang-format off
const uint8_t vcom_device_descriptor_data[18] = {
    18, 1,                   // bLength, device
    0x10, 0x01,              // USB 1.1
    0x02, 0x00, 0x00,        // communications device
    64,                      // bMaxPacketSize0
    lo(BOARD_USB_VENDOR_ID), hi(BOARD_USB_VENDOR_ID),
    lo(BOARD_USB_PRODUCT_ID), hi(BOARD_USB_PRODUCT_ID),
    0x00, 0x02,              // bcdDevice 2.00
    1, 2, 3,                 // manufacturer, product, serial number strings
    1,                       // one configuration
};
const USBDescriptor vcom_device_descriptor = {sizeof vcom_device_descriptor_data,
                                              vcom_device_descriptor_data};

// The total length in bytes 2 and 3 (0x43 = 67) must match the array size, so adding or removing a
// descriptor changes both. The current is in units of 2 mA: 0x32 = 50 gives 100 mA.
const uint8_t vcom_configuration_descriptor_data[67] = {
    // Configuration 1: 67 bytes, two interfaces, self-powered, 100 mA.
    0x09, 0x02, 0x43, 0x00, 0x02, 0x01, 0x00, 0xC0, 0x32,
    // Interface 0: communications, abstract control model, AT commands; one endpoint.
    0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x02, 0x01, 0x00,
    0x05, 0x24, 0x00, 0x10, 0x01, // header, CDC 1.10
    0x05, 0x24, 0x01, 0x00, 0x01, // call management: data on interface 1
    0x04, 0x24, 0x02, 0x02,       // ACM: line coding, control line state, serial state
    0x05, 0x24, 0x06, 0x00, 0x01, // union: interface 0 leads interface 1
    0x07, 0x05, 0x82, 0x03, 0x08, 0x00, 0xFF, // endpoint 2 IN, interrupt, 8 bytes, 255 ms
    // Interface 1: data; bulk endpoint 1 both ways, 64 bytes.
    0x09, 0x04, 0x01, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x00,
    0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00,
    0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,
};
// clang-format on
const USBDescriptor vcom_configuration_descriptor = {sizeof vcom_configuration_descriptor_data,
                                                     vcom_configuration_descriptor_data};

const uint8_t vcom_string0[4] = {4, 3, 0x09, 0x04}; // English (United States)

// Only the language entry is filled here; entries 1 to 3 stay empty until setup_usb_strings runs.
USBDescriptor vcom_strings[4] = {{sizeof vcom_string0, vcom_string0}};
uint8_t vcom_buffers[606];

// The rate is the first four bytes, low byte first: 0x00009600 = 38400. Then come stop bits,
// parity and data bits.
uint8_t linecoding[7] = {0x00, 0x96, 0x00, 0x00, 0, 0, 8}; // 38400 baud, 8N1

USBInEndpointState ep1instate, ep2instate;
USBOutEndpointState ep1outstate;

const USBEndpointConfig ep1config = {
    USB_EP_MODE_TYPE_BULK, nullptr, sduDataTransmitted, sduDataReceived, 64, 64, &ep1instate, &ep1outstate, 2, nullptr};
// The descriptor announces 8 bytes; the controller reserves room for 16.
const USBEndpointConfig ep2config = {
    USB_EP_MODE_TYPE_INTR, nullptr, sduInterruptTransmitted, nullptr, 16, 0, &ep2instate, nullptr, 1, nullptr};

// Bulk IN 1, bulk OUT 1 and interrupt IN 2 must agree with the endpoint addresses in the
// configuration descriptor and with the endpoints set up in usb_event.
const SerialUSBConfig serusbcfg1 = {&USBD1, 1, 1, 2};

const USBConfig usbcfg = {usb_event, get_descriptor, requests_hook, sof_handler};

// The descriptor points into buf, so buf must outlive it and hold two bytes per character plus the
// header. "%SERIAL%" expands to 24 digits, giving 50 bytes.
void setup_usb_string(USBDescriptor *desc, const char *tmpl, uint8_t *buf) {
    char text[USB_STRING_WORK_SIZE];
    string_substitute(tmpl, text);
    uint32_t n = uint32_t(strlen(text));
    desc->ud_size = 2 * n + 2;
    desc->ud_string = buf;
    buf[0] = uint8_t(2 * n + 2);
    buf[1] = 3; // string descriptor
    // Each character becomes a UTF-16 unit with a zero high byte, so the text has to be plain
    // ASCII. No terminator is stored, because the length byte ends the string.
    for (uint32_t i = 0; i < n; ++i) {
        buf[2 + 2 * i] = uint8_t(text[i]);
        buf[3 + 2 * i] = 0;
    }
}

// The three strings start at offsets 0, 202 and 404 of the shared buffer.
void setup_usb_strings(void) {
    setup_usb_string(&vcom_strings[1], BOARD_USB_MANUFACTURER, &vcom_buffers[0]);
    setup_usb_string(&vcom_strings[2], "%BOARD%-BL", &vcom_buffers[STRING_BUFFER_SIZE]);
    setup_usb_string(&vcom_strings[3], "%SERIAL%", &vcom_buffers[2 * STRING_BUFFER_SIZE]);
}

// The language is never looked at: every language gets the same strings.
const USBDescriptor *get_descriptor(USBDriver *, uint8_t dtype, uint8_t dindex, uint16_t) {
    switch (dtype) {
    case 1: return &vcom_device_descriptor;
    case 2: return &vcom_configuration_descriptor;
    case 3: return dindex <= 3 ? &vcom_strings[dindex] : nullptr;
    default: return nullptr;
    }
}

void usb_event(USBDriver *usbp, usbevent_t event) {
    switch (event) {
    case USB_EVENT_RESET:
    case USB_EVENT_UNCONFIGURED:
    case USB_EVENT_SUSPEND:
        chSysLockFromISR();
        sduSuspendHookI(&SDU1);
        chSysUnlockFromISR();
        return;
    case USB_EVENT_CONFIGURED:
        chSysLockFromISR();
        usbInitEndpointI(usbp, 1, &ep1config);
        usbInitEndpointI(usbp, 2, &ep2config);
        sduConfigureHookI(&SDU1);
        chSysUnlockFromISR();
        return;
    case USB_EVENT_WAKEUP:
        chSysLockFromISR();
        sduWakeupHookI(&SDU1);
        chSysUnlockFromISR();
        return;
    default: return;
    }
}

bool requests_hook(USBDriver *usbp) {
    const uint8_t *setup = usbp->setup;
    uint8_t recipient = setup[0] & 0x1F, type = (setup[0] >> 5) & 3;
    uint16_t windex = uint16_t(setup[4] | setup[5] << 8);
    if (recipient == 1 && setup[1] == REQ_SET_INTERFACE) {
        usbSetupTransfer(usbp, nullptr, 0, nullptr);
        return true;
    }
    if (type == 1 && windex == 0) {
        switch (setup[1]) {
        case CDC_SET_LINE_CODING:
        case CDC_GET_LINE_CODING: usbSetupTransfer(usbp, linecoding, sizeof linecoding, nullptr); return true;
        case CDC_SET_CONTROL_LINE_STATE: usbSetupTransfer(usbp, nullptr, 0, nullptr); return true;
        default: break;
        }
    }
    return sduRequestsHook(usbp);
}

// Runs at each start of frame, once per millisecond at full speed, and lets the serial driver send
// a partly filled output buffer without waiting for more data.
void sof_handler(USBDriver *) {
    chSysLockFromISR();
    sduSOFHookI(&SDU1);
    chSysUnlockFromISR();
}
