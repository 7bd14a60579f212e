#include "kit/hal.h"
#include "kit/startup.h"

extern "C" void __early_init(void) {}
extern "C" void __late_init(void) {}
void boardInit(void) {}
