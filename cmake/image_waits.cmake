# The image needs the kit's portable tick (TIM5) and USB controller (OTG FS) drivers. While
# the simulated port still stands in for them, the firmware only compiles for the chip.
# Sets H7_IMAGE_WAITS_ON to what is missing (empty: h7boot.elf links).
set(H7_IMAGE_WAITS_ON)
if(EXISTS ${PROJECT_SOURCE_DIR}/kit/port/sim/usb_lld.cpp)
  list(APPEND H7_IMAGE_WAITS_ON "the OTG FS driver")
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/kit/port/sim/port_sim.cpp H7_SIM_TICK REGEX "^void port_alarm_set\\(")
if(H7_SIM_TICK)
  list(APPEND H7_IMAGE_WAITS_ON "the TIM5 tick driver")
endif()
