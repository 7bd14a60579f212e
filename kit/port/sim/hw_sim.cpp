// SPDX-License-Identifier: Apache-2.0
// The firmware's register accesses and core operations on the simulated chip: they go to the
// host master, which runs the firmware there.
#include "hw/cortex.h"
#include "hw/mmio.h"
#include "sim/chip/master/host_firmware.h"

uint32_t mmio_read32(uint32_t addr) { return sim::host_firmware::read(addr, 4); }
void mmio_write32(uint32_t addr, uint32_t value) { sim::host_firmware::write(addr, value, 4); }
uint8_t mmio_read8(uint32_t addr) { return uint8_t(sim::host_firmware::read(addr, 1)); }

void cortex_dsb() { sim::host_firmware::barrier("dsb"); }
void cortex_isb() { sim::host_firmware::barrier("isb"); }
void cortex_disable_irq() { sim::host_firmware::set_primask(true); }
void cortex_enable_irq() { sim::host_firmware::set_primask(false); }
uint32_t cortex_get_primask() { return sim::host_firmware::core().primask; }
void cortex_set_basepri(uint32_t v) { sim::host_firmware::set_basepri(v); }
uint32_t cortex_get_basepri() { return sim::host_firmware::core().basepri; }
uint32_t cortex_get_ipsr() { return sim::host_firmware::core().ipsr; }
void cortex_set_msp(uint32_t v) { sim::host_firmware::set_msp(v); }
void cortex_set_psp(uint32_t v) { sim::host_firmware::set_psp(v); }
uint32_t cortex_get_control() { return sim::host_firmware::core().control; }
void cortex_set_control(uint32_t v) { sim::host_firmware::set_control(v); }
void cortex_enter(uint32_t sp, uint32_t entry) { sim::host_firmware::branch_out(sp, entry); }
