// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/master/semihosting.h"

#include <unicorn/unicorn.h>

#include <cstring>

namespace sim {

namespace {
// Serves the console and exit requests that code on the emulated core makes with a breakpoint. The
// constructor hooks call() into the core; call() recognises the instruction, moves the PC past it
// and either reports an exit or lets serve() do the operation and puts its result in r0. Text goes
// out through output() and on_output.
constexpr uint16_t bkpt_0xab = 0xBEAB;
enum : uint32_t { SYS_WRITEC = 0x03, SYS_WRITE0 = 0x04, SYS_WRITE = 0x05, SYS_EXIT = 0x18, SYS_EXIT_EXTENDED = 0x20 };
constexpr uint32_t ADP_Stopped_ApplicationExit = 0x20026;
constexpr uint32_t failed = 0xFFFFFFFF;
// A string or a block longer than this is taken as the application's fault, not written.
constexpr uint32_t max_text = 1u << 20;
} // namespace

Semihosting::Semihosting(EmulatedM7 &cpu) : cpu_(cpu) {
    cpu_.on_breakpoint = [this](uint32_t pc) { return call(pc); };
}

// The hook captured `this`, so it must not outlive the object.
Semihosting::~Semihosting() { cpu_.on_breakpoint = nullptr; }

bool Semihosting::read_words(uint32_t addr, uint32_t *to, unsigned n) {
    auto bytes = cpu_.read_memory(addr, 4 * n);
    if (bytes.size() != 4 * n) return false;
    std::memcpy(to, bytes.data(), 4 * n);
    return true;
}

void Semihosting::output(const std::string &text) {
    if (on_output && !text.empty()) on_output(text);
}

uint32_t Semihosting::serve(uint32_t op, uint32_t arg) {
    switch (op) {
    case SYS_WRITEC: {
        auto c = cpu_.read_memory(arg, 1);
        if (c.empty()) return failed;
        output(std::string(1, char(c[0])));
        return 0;
    }
    case SYS_WRITE0: {
        std::string text;
        for (uint32_t at = arg;; ++at) {
            auto c = cpu_.read_memory(at, 1);
            // Output waits for the terminator, so a string that runs into unreadable memory prints
            // nothing.
            if (c.empty() || text.size() >= max_text) return failed;
            if (!c[0]) break;
            text += char(c[0]);
        }
        output(text);
        return 0;
    }
    case SYS_WRITE: {
        uint32_t block[3];
        // The length is checked before the read, so a wild value never sizes a buffer.
        if (!read_words(arg, block, 3) || block[2] > max_text) return failed;
        auto data = cpu_.read_memory(block[1], block[2]);
        if (data.size() != block[2]) return failed;
        output(std::string(data.begin(), data.end()));
        return 0;
    }
    default: return failed;
    }
}

bool Semihosting::call(uint32_t pc) {
    auto insn = cpu_.read_memory(pc, 2);
    if (insn.size() != 2 || uint16_t(insn[0] | insn[1] << 8) != bkpt_0xab) return false;
    uint32_t op = cpu_.reg(UC_ARM_REG_R0), arg = cpu_.reg(UC_ARM_REG_R1);
    // Done before on_exit, so a core that runs on resumes behind the breakpoint. Bit 0 is the
    // Thumb state: pc 0x08000100 gives 0x08000103.
    cpu_.set_reg(UC_ARM_REG_PC, (pc + 2) | 1);
    if (op == SYS_EXIT || op == SYS_EXIT_EXTENDED) {
        uint32_t block[2] = {arg, 1};
        if (op == SYS_EXIT_EXTENDED && !read_words(arg, block, 2)) {
            cpu_.set_reg(UC_ARM_REG_R0, failed);
            return true;
        }
        // For example, reason 0x20026 with subcode 3 gives 3, a plain SYS_EXIT with 0x20026 gives
        // 0, and another reason gives 1.
        int status = block[0] != ADP_Stopped_ApplicationExit ? 1 : op == SYS_EXIT ? 0 : int(block[1]);
        if (on_exit) on_exit(status);
        return true;
    }
    cpu_.set_reg(UC_ARM_REG_R0, serve(op, arg));
    return true;
}

} // namespace sim
