// SPDX-License-Identifier: Apache-2.0
// Every fuzz input on a fresh board. The firmware keeps its state in file-scope variables,
// which a power-on finds at their reset values; within one process they would carry over
// from the previous input. So the fuzzer's own process never runs firmware code. From
// LLVMFuzzerInitialize, before libFuzzer builds its large tables, it forks a small zygote
// that holds what the caller built (a board not yet powered on, a model); every input then
// runs in a child of the zygote, which inherits that pristine
// state, and the child's coverage counters are copied back so that libFuzzer sees what the
// input reached. An input is therefore deterministic and minimisable. A child that fails (an
// oracle, a sanitizer, a bus fault) or hangs fails the input in the fuzzer's process, which
// keeps and reports it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace h7fuzz {

using Input = void (*)(const uint8_t *data, size_t size);

// Makes the zygote, which runs `input` for every later run_fresh.
void start_zygote(Input input);
// Runs the zygote's input on the bytes in a fresh child; returns when it has run to its
// end, and aborts (after saying why) when it did not, or ran longer than 20 s of wall time.
void run_fresh(const uint8_t *data, size_t size);

// For an oracle in the child: says what broke and ends the child as a failed input.
[[noreturn]] void broken(const char *what);

} // namespace h7fuzz
