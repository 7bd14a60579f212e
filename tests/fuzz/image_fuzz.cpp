// SPDX-License-Identifier: Apache-2.0
// The uploader's image readers on any file: raw binary, Intel HEX and ELF, chosen as the
// uploader chooses them (by the file's first bytes and its name). Whatever the file holds:
// no crash, no hang, and either a refusal the uploader reports (h7upload::Error) or an image
// that keeps its promises: segments in address order, neither overlapping nor touching,
// none empty, none below the application area; a raw file is its bytes at the area's base;
// the laid-out area is every segment's bytes at its offset, 0xFF between, whole words.
//
// Input: the first byte picks the file's name (.bin, .hex, .elf, or none), the rest is the
// file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "error.h"
#include "image.h"

namespace {

constexpr uint32_t capacity = 0x1E0000;

[[noreturn]] void broken(const char *what) {
    std::fprintf(stderr, "oracle: %s\n", what);
    std::abort();
}

void check(const h7upload::Image &img, const std::string &ext, const uint8_t *data, size_t size) {
    const auto &segs = img.segments;
    if (segs.empty()) broken("an image without segments");
    for (size_t i = 0; i < segs.size(); ++i) {
        if (segs[i].bytes.empty()) broken("an empty segment");
        if (segs[i].address < h7upload::app_base) broken("a segment below the application area");
        if (i > 0 && uint64_t(segs[i - 1].address) + segs[i - 1].bytes.size() >= segs[i].address)
            broken("segments out of order, overlapping or touching");
    }
    if (img.format == "raw binary" && (ext != ".bin" || segs.size() != 1 || segs[0].address != h7upload::app_base ||
                                       !std::equal(data, data + size, segs[0].bytes.begin(), segs[0].bytes.end())))
        broken("a raw image that is not the file at the area's base");
    std::vector<uint8_t> area;
    try {
        area = img.layout(capacity);
    } catch (const h7upload::Error &) {
        if (img.end() <= uint64_t(h7upload::app_base) + capacity) broken("an image that fits was refused");
        return;
    }
    if (area.size() % 4 != 0 || area.size() < img.end() - h7upload::app_base)
        broken("a layout that is not the image's whole words");
    std::vector<bool> covered(area.size());
    for (const auto &s : segs)
        for (size_t i = 0; i < s.bytes.size(); ++i) {
            size_t at = s.address - h7upload::app_base + i;
            if (area[at] != s.bytes[i]) broken("a layout that misplaces a segment's byte");
            covered[at] = true;
        }
    for (size_t i = 0; i < area.size(); ++i)
        if (!covered[i] && area[i] != 0xFF) broken("a layout whose gap is not 0xFF");
}

std::filesystem::path dir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/h7fuzz-image-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        std::abort();
    }
    dir = tmpl;
    std::atexit([] { std::filesystem::remove_all(dir); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static const char *const names[] = {"image.bin", "image.hex", "image.elf", "image"};
    std::string name = names[data[0] % 4];
    auto path = dir / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data + 1), std::streamsize(size - 1));
    try {
        h7upload::Image img = h7upload::load_image(path);
        check(img, path.extension().string(), data + 1, size - 1);
    } catch (const h7upload::Error &) {
        // refused, as the uploader reports it
    }
    return 0;
}
