// Serial over USB (CDC-ACM) presented as a byte stream.
#pragma once

#include <stdint.h>

#include "kit/hal.h"
#include "kit/hal_usb.h"

struct SerialUSBConfig {
    USBDriver *usbp;
    usbep_t bulk_in;
    usbep_t bulk_out;
    usbep_t int_in;
};

struct SerialUSBDriver : BaseChannel {
    const SerialUSBConfig *config;
};

extern SerialUSBDriver SDU1;

void sduObjectInit(SerialUSBDriver *sdup);
void sduStart(SerialUSBDriver *sdup, const SerialUSBConfig *config);
