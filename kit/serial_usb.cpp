// Placeholder until serial-over-USB lands: a port that is never configured.
#include "kit/hal.h"

namespace {
// A count of 0 tells the caller at once that no byte moved, so transfers on this port never block.
size_t none_w(void *, const uint8_t *, size_t) { return 0; }
size_t none_r(void *, uint8_t *, size_t) { return 0; }
// The byte calls answer MSG_RESET straight away, whatever time-out they are given.
msg_t none_put(void *, uint8_t) { return MSG_RESET; }
msg_t none_get(void *) { return MSG_RESET; }
msg_t none_putt(void *, uint8_t, sysinterval_t) { return MSG_RESET; }
msg_t none_gett(void *, sysinterval_t) { return MSG_RESET; }
size_t none_wt(void *, const uint8_t *, size_t, sysinterval_t) { return 0; }
size_t none_rt(void *, uint8_t *, size_t, sysinterval_t) { return 0; }
msg_t none_ctl(void *, unsigned, void *) { return MSG_OK; }
// The entries are positional and must keep the slot order of BaseChannelVMT.
const BaseChannelVMT vmt = {0, none_w, none_r, none_put, none_get, none_putt, none_gett,
                            none_wt, none_rt, none_ctl};
} // namespace

// The table is already in place here, before sduObjectInit runs.
SerialUSBDriver SDU1 = {{&vmt}, nullptr};
void sduObjectInit(SerialUSBDriver *sdup) { sdup->vmt = &vmt; }
void sduStart(SerialUSBDriver *sdup, const SerialUSBConfig *config) { sdup->config = config; }
