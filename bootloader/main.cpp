#include "kit/ch.h"

int main() {
    for (;;) chThdSleep(1000000);
}
