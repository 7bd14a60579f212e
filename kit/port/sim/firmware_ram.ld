/* SPDX-License-Identifier: Apache-2.0 */
/* The firmware's RAM in a program on the simulated chip: the data and zero-initialised
   sections of the firmware library, each gathered between two symbols, so that a system
   reset can initialise them again as the chip's reset code does (initialise_ram in
   sim/chip/master/host_firmware.h). Added to the default script of every program that
   links the firmware. */
SECTIONS
{
  .h7fw_data : { h7fw_data_begin = .; *libh7fw.a:*(.data .data.*) h7fw_data_end = .; }
}
INSERT BEFORE .data;
SECTIONS
{
  .h7fw_bss (NOLOAD) : { h7fw_bss_begin = .; *libh7fw.a:*(.bss .bss.* COMMON) h7fw_bss_end = .; }
}
INSERT BEFORE .bss;
