# The firmware units for the chip, compile only until the target port exists: proves that
# the shared sources stay freestanding.
add_library(h7fw_target OBJECT ${H7_BOOTLOADER_SOURCES} ${H7_BOARD_SOURCES} ${H7_KIT_SOURCES})
target_include_directories(h7fw_target PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/hw/target)
target_compile_options(h7fw_target PRIVATE ${H7_WARNINGS})
