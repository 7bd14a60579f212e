// SPDX-License-Identifier: Apache-2.0
// Serial over USB (CDC-ACM) presented as a byte stream.
#pragma once

#include <stdint.h>

#include "kit/drivers/hal.h"
#include "kit/usb/hal_usb.h"

#define SERIAL_USB_BUFFERS_SIZE 768u
#define SERIAL_USB_BUFFERS_NUMBER 4u

struct SerialUSBConfig {
    USBDriver *usbp;
    usbep_t bulk_in;
    usbep_t bulk_out;
    usbep_t int_in;
};

enum sdustate_t : uint8_t { SDU_UNINIT = 0, SDU_STOP = 1, SDU_READY = 2 };

struct SerialUSBDriver : BaseChannel {
    sdustate_t state;
    bool active; // configured and awake: the stream carries data
    const SerialUSBConfig *config;
    // Input: bulk OUT packets land in ib[ifill]; the reader drains ib[iread] from ipos.
    // The buffers from iread to ifill hold data in arrival order.
    uint8_t ib[SERIAL_USB_BUFFERS_NUMBER][SERIAL_USB_BUFFERS_SIZE];
    uint16_t ilen[SERIAL_USB_BUFFERS_NUMBER];
    uint8_t iread, ifill;
    uint16_t ipos;
    // Output: the writer fills the buffer after the oposted ones from osend; posted buffers
    // go out on bulk IN in order.
    uint8_t ob[SERIAL_USB_BUFFERS_NUMBER][SERIAL_USB_BUFFERS_SIZE];
    uint16_t olen[SERIAL_USB_BUFFERS_NUMBER];
    uint8_t osend, oposted;
    uint16_t txlen; // size of the bulk IN transfer in flight (0: a zero-length packet)
};

extern SerialUSBDriver SDU1;

void sduObjectInit(SerialUSBDriver *sdup);
void sduStart(SerialUSBDriver *sdup, const SerialUSBConfig *config);

// USB events forwarded by the application's callbacks; I-class.
void sduConfigureHookI(SerialUSBDriver *sdup); // empties the buffers, starts the stream
void sduSuspendHookI(SerialUSBDriver *sdup);   // stops it; the buffers are kept
void sduWakeupHookI(SerialUSBDriver *sdup);    // continues where it stopped
void sduSOFHookI(SerialUSBDriver *sdup);       // sends a partly filled output buffer

// The CDC class requests with the driver's own line coding, for any interface.
bool sduRequestsHook(USBDriver *usbp);

// Endpoint callbacks for the application's endpoint configurations.
void sduDataTransmitted(USBDriver *usbp, usbep_t ep);
void sduDataReceived(USBDriver *usbp, usbep_t ep);
void sduInterruptTransmitted(USBDriver *usbp, usbep_t ep);
