// SPDX-License-Identifier: Apache-2.0
// The USB device's records, shared by the device core (kit/usb/) and the controller driver
// under it: the device and endpoint states, the endpoint and device configurations, the
// driver object. The controller driver reads and fills them; the core's API is
// kit/usb/hal_usb.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t usbep_t;

// Endpoints besides endpoint 0 that a driver can open (the full-speed core has eight).
#define USB_MAX_ENDPOINTS 8u
#define USB_EP0_SIZE 64u

typedef enum {
    USB_EVENT_RESET = 0,
    USB_EVENT_ADDRESS = 1,
    USB_EVENT_CONFIGURED = 2,
    USB_EVENT_UNCONFIGURED = 3,
    USB_EVENT_SUSPEND = 4,
    USB_EVENT_WAKEUP = 5,
    USB_EVENT_STALLED = 6,
} usbevent_t;

// Device state as the host has moved it: READY is the default state after a bus reset,
// SELECTED has an address, ACTIVE is configured.
typedef enum : uint8_t {
    USB_UNINIT = 0,
    USB_STOP = 1,
    USB_READY = 2,
    USB_SELECTED = 3,
    USB_ACTIVE = 4,
    USB_SUSPENDED = 5,
} usbstate_t;

// Endpoint transfer types, as the endpoint descriptor codes them.
#define USB_EP_MODE_TYPE_CTRL 0u
#define USB_EP_MODE_TYPE_ISOC 1u
#define USB_EP_MODE_TYPE_BULK 2u
#define USB_EP_MODE_TYPE_INTR 3u

// A descriptor: its byte count, then a pointer to its bytes.
struct USBDescriptor {
    uint32_t ud_size;
    const uint8_t *ud_string;
};

struct USBDriver;
typedef void (*usbcallback_t)(USBDriver *usbp);
typedef void (*usbepcallback_t)(USBDriver *usbp, usbep_t ep);
typedef void (*usbeventcb_t)(USBDriver *usbp, usbevent_t event);
typedef const USBDescriptor *(*usbgetdescriptor_t)(USBDriver *usbp, uint8_t dtype, uint8_t dindex, uint16_t lang);
typedef bool (*usbreqhandler_t)(USBDriver *usbp);

// The transfer in progress on one direction of an endpoint. The driver fills these; a
// completion callback reads the count.
struct USBInEndpointState {
    size_t txsize;
    size_t txcnt;
    const uint8_t *txbuf;
};

struct USBOutEndpointState {
    size_t rxsize;
    size_t rxcnt;
    uint8_t *rxbuf;
};

struct USBEndpointConfig {
    uint32_t ep_mode; // USB_EP_MODE_TYPE_*
    usbepcallback_t setup_cb;
    usbepcallback_t in_cb;  // an IN transfer ended
    usbepcallback_t out_cb; // an OUT transfer ended
    uint16_t in_maxsize;
    uint16_t out_maxsize;
    USBInEndpointState *in_state;
    USBOutEndpointState *out_state;
    uint16_t in_fifo_packets; // transmit FIFO depth the controller reserves
    uint8_t *setup_buf;       // where a setup packet lands (control endpoints)
};

struct USBConfig {
    usbeventcb_t event_cb;
    usbgetdescriptor_t get_descriptor_cb;
    usbreqhandler_t requests_hook_cb;
    usbcallback_t sof_cb;
};

struct USBDriver {
    usbstate_t state;
    usbstate_t saved_state; // what a wake-up returns to
    const USBConfig *config;
    const USBEndpointConfig *epc[USB_MAX_ENDPOINTS + 1];
    uint16_t transmitting; // bit per endpoint: IN transfer in progress
    uint16_t receiving;    // bit per endpoint: OUT transfer in progress
    uint8_t setup[8];      // the current setup packet
    uint8_t address;
    uint8_t configuration;
    // The control transfer's data stage, as a request handler set it.
    uint8_t *ep0next;
    size_t ep0n;
    usbcallback_t ep0endcb;
    uint8_t ep0state;
    uint8_t ep0reply[2]; // GET_STATUS and GET_CONFIGURATION answers
};

// The chip's one full-speed device.
extern USBDriver USBD1;
