#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks of the linked firmware image for what is easy to get wrong on silicon: the size
budget, the first two words, the vector table, the hand-off's last instructions, the stop
and the idle wait, and the library routines that the link pulled in.

check_image.py BUILD_DIR OBJDUMP READELF: reads h7boot.elf, .bin and .map there."""

import re
import struct
import subprocess
import sys
from pathlib import Path

BUDGET = 16 * 1024  # text + data
FLASH0, PAGE = 0x08000000, 128 * 1024
RAM0, RAM0_SIZE = 0x20000000, 128 * 1024
ENTRIES = 16 + 150
RESERVED = {7, 8, 9, 10, 13}  # Armv7-M system exception numbers without a handler
KNOWN_SECTIONS = {".text", ".data", ".bss", ".main_stack", ".process_stack",
                  ".crash_log"}
# The C library routines the firmware calls; the README names the same ones.
LIBRARY = {"memcpy", "memset", "memcmp", "strlen", "strncmp", "strcpy"}

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def sections(readelf, elf):
    """name -> (address, size, allocated) of every section with a name."""
    out = {}
    row = r"\]\s+(\.\S+)\s+\S+\s+([0-9a-f]{8})\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*)"
    for m in re.finditer(row, run(readelf, "-SW", elf)):
        out[m[1]] = (int(m[2], 16), int(m[3], 16), "A" in m[4])
    return out


def functions(readelf, elf):
    """address (Thumb bit included) -> name of every function symbol."""
    out = {}
    for line in run(readelf, "-sW", elf).splitlines():
        f = line.split()
        if len(f) == 8 and f[3] == "FUNC":
            out[int(f[1], 16)] = f[7]
    return out


def symbol(readelf, elf, name):
    for line in run(readelf, "-sW", elf).splitlines():
        f = line.split()
        if len(f) == 8 and f[7] == name:
            return int(f[1], 16), int(f[2])
    return None


def disassembly(objdump, elf):
    """function name -> list of (address, mnemonic, operands)."""
    out, current = {}, None
    for line in run(objdump, "-d", "--no-show-raw-insn", elf).splitlines():
        head = re.match(r"^[0-9a-f]{8} <(.+)>:$", line)
        if head:
            current = out.setdefault(head[1], [])
            continue
        insn = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*([^@;]*)", line)
        if insn and current is not None:
            current.append((int(insn[1], 16), insn[2], insn[3].strip()))
    return out


def check_size(secs):
    for name, (_, _, alloc) in secs.items():
        check(not alloc or name in KNOWN_SECTIONS, f"unexpected section {name} in the image")
    text = secs[".text"][1]
    data = secs[".data"][1]
    check(text + data <= BUDGET, f"text + data = {text} + {data} = {text + data} bytes, "
                                 f"over the budget of {BUDGET}")
    return text + data


def check_vectors(image, image_size, secs, funcs, vectors):
    check(vectors is not None and vectors[0] == FLASH0 and vectors[1] == ENTRIES * 4,
          f"the vector table is not {ENTRIES} entries at 0x{FLASH0:08X}: {vectors}")
    words = struct.unpack_from(f"<{ENTRIES}I", image)
    sp, reset = words[0], words[1]
    check(RAM0 < sp <= RAM0 + RAM0_SIZE and sp % 8 == 0,
          f"word 0 = 0x{sp:08X} is not an 8-aligned stack pointer in RAM0")
    check(reset & 1 and FLASH0 <= reset - 1 < FLASH0 + image_size,
          f"word 1 = 0x{reset:08X} is not a Thumb address inside the image")
    check(funcs.get(reset) == "kit_reset", f"word 1 = 0x{reset:08X} is not the reset code")
    text_start, text_size, _ = secs[".text"]
    for n in range(1, ENTRIES):
        w = words[n]
        if n in RESERVED:
            check(w == 0, f"reserved vector {n} = 0x{w:08X}, not 0")
        elif check(w & 1 and text_start <= w - 1 < text_start + text_size,
                   f"vector {n} = 0x{w:08X} is not a Thumb address in the code"):
            check(w in funcs, f"vector {n} = 0x{w:08X} is not the start of a function")


def check_code(code):
    # The hand-off: the application's stack value into the active stack pointer and MSP, then
    # the branch, back to back, so nothing can touch a stack in between.
    stack_writes = [(f, i) for f, insns in code.items() for i, (_, m, ops) in enumerate(insns)
                    if m == "mov" and ops.startswith("sp,")]
    if check(len(stack_writes) == 1, f"expected one write of sp in the image: {stack_writes}"):
        f, i = stack_writes[0]
        tail = [(m, ops) for _, m, ops in code[f][i:i + 3]]
        reg = tail[0][1].split(",")[1].strip()
        check(len(tail) == 3 and tail[1] == ("msr", f"MSP, {reg}") and tail[2][0] == "bx"
              and tail[2][1] != reg, f"the hand-off in {f} is not 'mov sp / msr MSP / bx': {tail}")
    # port_fatal: a breakpoint, then a branch to itself.
    fatal = code.get("_Z10port_fatalPKc", [])
    stop = [i for i, (_, m, _) in enumerate(fatal) if m == "bkpt"]
    check(stop and stop[0] + 1 < len(fatal)
          and fatal[stop[0] + 1][1] in ("b", "b.n", "b.w")
          and fatal[stop[0] + 1][2].startswith(f"{fatal[stop[0] + 1][0]:x} "),
          f"port_fatal is not a breakpoint then a loop on itself: {fatal}")
    wait = [insn for f, insns in code.items() if f.startswith("_Z9port_wait") for insn in insns]
    check(any(m == "wfi" for _, m, _ in wait), "port_wait does not sleep in WFI")


def check_library(map_text):
    # "archive(member)", then the referring file and, last in parentheses, the symbol.
    members = re.findall(r"^(\S+\.a)\((\S+)\)\n\s+\S+.* \((\S+)\)$", map_text, re.M)
    for archive, member, wanted in members:
        check(wanted in LIBRARY,
              f"{Path(archive).name}({member}) was linked for {wanted}: not a routine the "
              f"firmware is meant to use")
    return sorted(wanted for _, _, wanted in members)


def main():
    build, objdump, readelf = Path(sys.argv[1]), sys.argv[2], sys.argv[3]
    elf = str(build / "h7boot.elf")
    image = (build / "h7boot.bin").read_bytes()
    secs = sections(readelf, elf)
    size = check_size(secs)
    check(len(image) == size, f"h7boot.bin holds {len(image)} bytes, the ELF {size}")
    check_vectors(image, size, secs, functions(readelf, elf), symbol(readelf, elf, "vectors"))
    check_code(disassembly(objdump, elf))
    linked = check_library((build / "h7boot.map").read_text())
    for f in failures:
        print("FAIL:", f)
    print(f"h7boot: {size} bytes of {BUDGET}; library routines: {', '.join(linked)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
