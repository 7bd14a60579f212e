// Between the kit's USB device core and a platform's controller driver (kit internal).
#pragma once

#include "kit/hal_usb.h"

// ---- Supplied by the controller driver -------------------------------------------------

void usb_lld_init(USBDriver *usbp);
// Powers the controller; the start-of-frame interrupt is on only with a SOF callback.
void usb_lld_start(USBDriver *usbp);
// After a bus reset: address 0, every endpoint closed but endpoint 0, opened from epc[0].
void usb_lld_reset(USBDriver *usbp);
void usb_lld_set_address(USBDriver *usbp);
void usb_lld_init_endpoint(USBDriver *usbp, usbep_t ep);
// Closes every endpoint but endpoint 0 and drops their transfers.
void usb_lld_disable_endpoints(USBDriver *usbp);
// Arms the transfer described by the endpoint's state record.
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
// A setup packet is in epc[ep]->setup_buf.
void usb_isr_setup(USBDriver *usbp, usbep_t ep);
void usb_isr_in_done(USBDriver *usbp, usbep_t ep);
void usb_isr_out_done(USBDriver *usbp, usbep_t ep);
