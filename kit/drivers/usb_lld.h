// SPDX-License-Identifier: Apache-2.0
// The controller interface under the kit's USB device core (kit internal).
//
// The core (kit/usb/usb.cpp) knows the device's state, endpoint 0's control transfers and the
// standard requests; it knows no register. A controller driver (kit/drivers/usb_otg.cpp) moves
// packets and knows nothing of requests. A transfer is described by the endpoint's state
// record (kit/drivers/usb_driver.h): the driver moves its bytes, counts them (txcnt, rxcnt) and
// reports its end. Endpoint 0's data stages are transfers like any other; the core closes an
// IN data stage with a zero-length transfer where the host asked for more.
#pragma once

#include "kit/drivers/usb_driver.h"

// ---- Supplied by the controller driver -------------------------------------------------

// Binds the controller's interrupt. Touches no register of the controller: it stays off.
void usb_lld_init(USBDriver *usbp);
// Clocks and resets the controller and makes it a device with its interrupts on (the
// start-of-frame interrupt only with a SOF callback), held off the bus.
void usb_lld_start(USBDriver *usbp);
// The device on and off the bus (the D+ pull-up). A controller that is not started is off
// the bus already; then both do nothing.
void usb_lld_connect(USBDriver *usbp);
void usb_lld_disconnect(USBDriver *usbp);
// After a bus reset: address 0, every transfer dropped, every endpoint closed but
// endpoint 0, opened from epc[0].
void usb_lld_reset(USBDriver *usbp);
// usbp->address, from the SET_ADDRESS request on: the controller still answers the old
// address until the request's status stage is over.
void usb_lld_set_address(USBDriver *usbp);
// Opens endpoint ep from epc[ep] with no transfer; DATA0 comes first each way.
void usb_lld_init_endpoint(USBDriver *usbp, usbep_t ep);
// Closes every endpoint but endpoint 0 and drops their transfers.
void usb_lld_disable_endpoints(USBDriver *usbp);
// Start the transfer the endpoint's state record describes (lock held). A transfer of 0
// bytes is one zero-length packet; an OUT transfer ends on a short packet or when full.
void usb_lld_start_in(USBDriver *usbp, usbep_t ep);
void usb_lld_start_out(USBDriver *usbp, usbep_t ep);
// A stall lasts until the next setup packet (endpoint 0) or until the endpoint is opened.
void usb_lld_stall_in(USBDriver *usbp, usbep_t ep);
void usb_lld_stall_out(USBDriver *usbp, usbep_t ep);

// ---- Supplied by the core, called from the controller's interrupt without the lock -----

void usb_isr_reset(USBDriver *usbp);
void usb_isr_suspend(USBDriver *usbp);
void usb_isr_wakeup(USBDriver *usbp);
void usb_isr_sof(USBDriver *usbp);
// A setup packet is in epc[ep]->setup_buf; whatever endpoint 0 was doing has been dropped.
void usb_isr_setup(USBDriver *usbp, usbep_t ep);
void usb_isr_in_done(USBDriver *usbp, usbep_t ep);
void usb_isr_out_done(USBDriver *usbp, usbep_t ep);
