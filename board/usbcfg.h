// SPDX-License-Identifier: Apache-2.0
// The board's USB identity: a full-speed CDC-ACM virtual serial port with one
// configuration, its descriptors and strings, and the callbacks the USB driver calls.
#pragma once

#include <stdint.h>

#include "kit/usb/hal_serial_usb.h"

extern const uint8_t vcom_device_descriptor_data[18];
extern const USBDescriptor vcom_device_descriptor;
extern const uint8_t vcom_configuration_descriptor_data[67];
extern const USBDescriptor vcom_configuration_descriptor;
extern const uint8_t vcom_string0[4];
// Indexed by string index: languages, manufacturer, product, serial number.
extern USBDescriptor vcom_strings[4];
// Strings 1 to 3, 202 bytes each: the header and up to 100 UTF-16 code units.
extern uint8_t vcom_buffers[606];
// CDC line coding of interface 0, as the host last set it.
extern uint8_t linecoding[7];

extern USBInEndpointState ep1instate, ep2instate;
extern USBOutEndpointState ep1outstate;
extern const USBEndpointConfig ep1config, ep2config;
extern const SerialUSBConfig serusbcfg1;
extern const USBConfig usbcfg;

// Composes strings 1 to 3 from their templates; once, before the USB driver starts.
void setup_usb_strings(void);
void setup_usb_string(USBDescriptor *desc, const char *tmpl, uint8_t *buf);

const USBDescriptor *get_descriptor(USBDriver *usbp, uint8_t dtype, uint8_t dindex, uint16_t lang);
void usb_event(USBDriver *usbp, usbevent_t event);
bool requests_hook(USBDriver *usbp);
void sof_handler(USBDriver *usbp);
