// SPDX-License-Identifier: Apache-2.0
// USB device driver of the kit: device core with the standard requests, endpoint-0 control
// transfers, and the endpoint transfer API that serial-over-USB uses.
#pragma once

#include "kit/drivers/usb_driver.h"

void usbStart(USBDriver *usbp, const USBConfig *config);
// Bus disconnect and connect: the soft-disconnect bit of the controller.
void usbDisconnectBus(USBDriver *usbp);
void usbConnectBus(USBDriver *usbp);

// For request hooks: the data stage of the current control transfer (n = 0: none). The
// callback, if any, runs once the status stage is over.
void usbSetupTransfer(USBDriver *usbp, uint8_t *buf, size_t n, usbcallback_t endcb);

// I-class: with the kernel lock held.
void usbInitEndpointI(USBDriver *usbp, usbep_t ep, const USBEndpointConfig *epcp);
// Start a transfer; false if the endpoint is not open or already busy that way.
bool usbStartTransmitI(USBDriver *usbp, usbep_t ep, const uint8_t *buf, size_t n);
bool usbStartReceiveI(USBDriver *usbp, usbep_t ep, uint8_t *buf, size_t n);
bool usbGetTransmitStatusI(USBDriver *usbp, usbep_t ep);
bool usbGetReceiveStatusI(USBDriver *usbp, usbep_t ep);
usbstate_t usbGetDriverStateI(USBDriver *usbp);
// Bytes received by the last OUT transfer on ep, for its completion callback.
size_t usbGetReceiveTransactionSizeX(USBDriver *usbp, usbep_t ep);
