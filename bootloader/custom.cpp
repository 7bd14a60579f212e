#include "bootloader/custom.h"

void custom_startup(void) {}
