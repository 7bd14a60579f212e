// Placeholder until the USB device core lands: the device never connects.
#include "kit/drivers.h"
#include "kit/hal.h"

struct USBDriver {
    const USBConfig *config;
};
USBDriver USBD1;

void usb_init_all(void) {}
void usbStart(USBDriver *usbp, const USBConfig *config) { usbp->config = config; }
void usbDisconnectBus(USBDriver *) {}
void usbConnectBus(USBDriver *) {}
