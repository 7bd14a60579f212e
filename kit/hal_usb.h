// USB device driver of the kit: device core with standard requests, endpoint 0 control
// transfers, and the endpoint transfer API that serial-over-USB uses.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t usbep_t;

typedef enum {
    USB_EVENT_RESET = 0,
    USB_EVENT_ADDRESS = 1,
    USB_EVENT_CONFIGURED = 2,
    USB_EVENT_UNCONFIGURED = 3,
    USB_EVENT_SUSPEND = 4,
    USB_EVENT_WAKEUP = 5,
    USB_EVENT_STALLED = 6,
} usbevent_t;

// A descriptor: its byte count, then a pointer to its bytes.
struct USBDescriptor {
    uint32_t ud_size;
    const uint8_t *ud_string;
};

struct USBDriver;
typedef void (*usbcallback_t)(USBDriver *usbp);
typedef void (*usbepcallback_t)(USBDriver *usbp, usbep_t ep);
typedef void (*usbeventcb_t)(USBDriver *usbp, usbevent_t event);
typedef const USBDescriptor *(*usbgetdescriptor_t)(USBDriver *usbp, uint8_t dtype,
                                                   uint8_t dindex, uint16_t lang);
typedef bool (*usbreqhandler_t)(USBDriver *usbp);

struct USBConfig {
    usbeventcb_t event_cb;
    usbgetdescriptor_t get_descriptor_cb;
    usbreqhandler_t requests_hook_cb;
    usbcallback_t sof_cb;
};

extern USBDriver USBD1;

void usbStart(USBDriver *usbp, const USBConfig *config);
// Bus disconnect and connect: the soft-disconnect bit of the controller.
void usbDisconnectBus(USBDriver *usbp);
void usbConnectBus(USBDriver *usbp);
