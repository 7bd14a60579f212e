// Random host traffic on every port of a board serving its command loop. Whatever comes:
// no crash and no access outside mapped memory (the bus aborts on one), the bootloader's
// own flash page is never erased or written, and the first flash word of the application
// area (what makes an image bootable) is written only by a performed boot command.
//
// The board powers on once and lives across inputs, as a board does under a stream of
// hosts; the input is a series of bursts: a selector byte (port, length) and the bytes.
#include <cstdio>
#include <cstdlib>

#include "harness/served.h"

using namespace h7test;

namespace {

struct Watch {
    Served board{0};
    bool page0_touched = false;
    uint64_t first_word_writes = 0;

    Watch() {
        board.chip.flash.on_operation([this](const sim::Flash::Operation &op) {
            if (op.page == 0) page0_touched = true;
            if (op.kind == sim::Flash::Operation::program && op.address == 0x08020000)
                ++first_word_writes;
        });
    }
};

[[noreturn]] void broken(const char *what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Watch &w = *new Watch;
    Served &b = w.board;
    size_t boots_before = b.returns.size();
    uint64_t first_word_before = w.first_word_writes;

    for (size_t i = 0; i < size;) {
        uint8_t sel = data[i++];
        size_t n = std::min<size_t>(size - i, 1 + (sel >> 3));
        b.send(all_ports[sel & 3], bytes(data + i, data + i + n));
        i += n;
        b.run_for(sim::Time(sel & 4 ? 3000 : 300));
    }
    b.run_for(ms(300)); // replies, and a boot's 100 ms
    for (Port p : all_ports) b.take(p);

    if (w.page0_touched) broken("the bootloader's page was erased or written");
    if (w.first_word_writes != first_word_before && b.returns.size() == boots_before)
        broken("the first flash word was written without a performed boot");
    return 0;
}
