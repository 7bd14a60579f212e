// SPDX-License-Identifier: Apache-2.0
#include "symbols.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>

namespace {
// Gathers function symbols from ELF symbol tables into one vector and finds the function around an
// address by binary search. Each add that opens its file sorts the whole vector again, so images
// may come in any order, and lookups depend on that sorting.
constexpr uint32_t unsized_reach = 0x1000;
} // namespace

void Symbols::add(const std::string &path) {
    if (elf_version(EV_CURRENT) == EV_NONE) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    for (Elf_Scn *scn = nullptr; elf && (scn = elf_nextscn(elf, scn));) {
        GElf_Shdr sh;
        // The entry size divides the section size below, so a table that gives zero is skipped.
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB || !sh.sh_entsize) continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        for (size_t i = 0; data && i < sh.sh_size / sh.sh_entsize; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, int(i), &sym) || GELF_ST_TYPE(sym.st_info) != STT_FUNC) continue;
            const char *name = elf_strptr(elf, sh.sh_link, sym.st_name);
            if (!name || !*name) continue;
            // Thumb functions have bit 0 set in their value.
            functions_.push_back({uint32_t(sym.st_value) & ~1u, uint32_t(sym.st_size), name});
        }
    }
    if (elf) elf_end(elf);
    ::close(fd);
    std::sort(functions_.begin(), functions_.end(),
              [](const Function &a, const Function &b) { return a.start < b.start; });
}

std::string Symbols::at(uint32_t pc) const {
    // Finds the first function that starts after pc; the one before it is the candidate. With
    // starts 0x100 and 0x200, pc 0x180 picks the first at offset 0x80, which counts only if its
    // size is above 0x80.
    auto it = std::upper_bound(functions_.begin(), functions_.end(), pc,
                               [](uint32_t v, const Function &f) { return v < f.start; });
    if (it == functions_.begin()) return {};
    const Function &f = *--it;
    // A symbol without a size (hand-written assembly) reaches up to the next one, within reason.
    uint32_t off = pc - f.start, size = f.size ? f.size : unsized_reach;
    if (off >= size) return {};
    return off ? fmt::format("{}+0x{:X}", f.name, off) : f.name;
}
