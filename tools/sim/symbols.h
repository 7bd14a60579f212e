// SPDX-License-Identifier: Apache-2.0
// The functions of the images a run holds, by address, so that a fault line names where the
// core was: "pc=0x080200C6 (blink+0x12)".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Symbols {
  public:
    // Adds the function symbols of an ELF file; a file that has none, or is not ELF, adds
    // nothing.
    void add(const std::string &path);
    // "name+0xOFFSET" for the function that holds `pc` ("name" at its start), or empty.
    // A function without a size holds up to 4 KiB from its start, short of the next one.
    std::string at(uint32_t pc) const;

  private:
    struct Function {
        uint32_t start, size;
        std::string name;
    };
    std::vector<Function> functions_; // by start
};
