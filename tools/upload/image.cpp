#include "image.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <fmt/format.h>
#include <srecord/input/file/intel.h>
#include <srecord/quit.h>
#include <srecord/record.h>

#include "error.h"

namespace h7upload {

namespace {

std::vector<uint8_t> read_file(const std::filesystem::path &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw Error(Exit::image, fmt::format("{}: cannot open: {}", path.string(), std::strerror(errno)));
    std::vector<uint8_t> data{std::istreambuf_iterator<char>(f), {}};
    if (f.bad()) throw Error(Exit::image, fmt::format("{}: read error", path.string()));
    return data;
}

std::string hexaddr(uint64_t a) { return fmt::format("0x{:08X}", a); }

// SRecord reports problems through a quitter that must not return; ours turns the last
// message into an exception instead of ending the process.
class ThrowingQuit : public srecord::quit {
  public:
    explicit ThrowingQuit(std::string file) : file_(std::move(file)) {}
    void message_v(const char *fmt_, va_list ap) override {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt_, ap);
        last_ = buf;
    }
    void warning_v(const char *, va_list) override {} // a missing end record is harmless
    void exit(int) override { throw Error(Exit::image, fmt::format("{}: not Intel HEX: {}", file_, last_)); }

  private:
    std::string file_, last_;
};

Image load_hex(const std::filesystem::path &path) {
    // SRecord opens the file with its default quitter, which exits; open problems are
    // caught here first.
    read_file(path);
    ThrowingQuit quit(path.string());
    auto in = srecord::input_file_intel::create(path.string());
    in->set_quit(quit);
    std::vector<Segment> pieces;
    srecord::record rec;
    while (in->read(rec)) {
        if (rec.get_type() != srecord::record::type_data || rec.get_length() == 0) continue;
        pieces.push_back({rec.get_address(),
                          {rec.get_data(), rec.get_data() + rec.get_length()}});
    }
    return make_image("Intel HEX", std::move(pieces));
}

struct ElfHandle {
    int fd = -1;
    Elf *elf = nullptr;
    ~ElfHandle() {
        if (elf) elf_end(elf);
        if (fd >= 0) close(fd);
    }
};

Image load_elf(const std::filesystem::path &path) {
    auto fail = [&](const std::string &why) {
        return Error(Exit::image, fmt::format("{}: not an image for this board: {}", path.string(), why));
    };
    if (elf_version(EV_CURRENT) == EV_NONE) throw fail("libelf unusable");
    ElfHandle h;
    h.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (h.fd < 0) throw Error(Exit::image, fmt::format("{}: cannot open: {}", path.string(), std::strerror(errno)));
    h.elf = elf_begin(h.fd, ELF_C_READ, nullptr);
    if (!h.elf || elf_kind(h.elf) != ELF_K_ELF) throw fail("not an ELF file");
    GElf_Ehdr eh;
    if (!gelf_getehdr(h.elf, &eh)) throw fail(elf_errmsg(-1));
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
        throw fail("not a 32-bit little-endian Arm ELF");
    size_t nph = 0, fsize = 0;
    if (elf_getphdrnum(h.elf, &nph) != 0) throw fail(elf_errmsg(-1));
    const char *raw = elf_rawfile(h.elf, &fsize);
    if (!raw) throw fail(elf_errmsg(-1));
    std::vector<Segment> pieces;
    for (size_t i = 0; i < nph; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(h.elf, int(i), &ph)) throw fail(elf_errmsg(-1));
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue; // .bss and the like live in RAM only
        if (ph.p_offset > fsize || ph.p_filesz > fsize - ph.p_offset)
            throw fail(fmt::format("segment {} lies beyond the end of the file", i));
        auto *p = reinterpret_cast<const uint8_t *>(raw + ph.p_offset);
        pieces.push_back({uint32_t(ph.p_paddr), {p, p + ph.p_filesz}});
    }
    return make_image("ELF", std::move(pieces));
}

bool has_extension(const std::filesystem::path &p, std::initializer_list<const char *> exts) {
    std::string e = p.extension().string();
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return std::any_of(exts.begin(), exts.end(), [&](const char *x) { return e == x; });
}

uint32_t word_at(std::span<const uint8_t> a, size_t i) {
    return uint32_t(a[i]) | uint32_t(a[i + 1]) << 8 | uint32_t(a[i + 2]) << 16 | uint32_t(a[i + 3]) << 24;
}

} // namespace

uint64_t Image::end() const {
    if (segments.empty()) return app_base;
    auto &s = segments.back();
    return uint64_t(s.address) + s.bytes.size();
}

std::vector<uint8_t> Image::layout(uint32_t capacity) const {
    uint64_t limit = uint64_t(app_base) + capacity;
    if (end() > limit)
        throw Error(Exit::fit, fmt::format("image ends at {}, beyond the application area ({} to {}, {} bytes)",
                                           hexaddr(end()), hexaddr(app_base), hexaddr(limit), capacity));
    std::vector<uint8_t> area((end() - app_base + 3) & ~uint64_t(3), 0xFF);
    for (auto &s : segments) std::copy(s.bytes.begin(), s.bytes.end(), area.begin() + (s.address - app_base));
    return area;
}

Image make_image(std::string format, std::vector<Segment> pieces) {
    std::erase_if(pieces, [](const Segment &s) { return s.bytes.empty(); });
    if (pieces.empty()) throw Error(Exit::image, "image holds no data");
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Segment &a, const Segment &b) { return a.address < b.address; });
    if (pieces.front().address < app_base)
        throw Error(Exit::fit, fmt::format("image data at {} lies below the application area, which starts at {}",
                                           hexaddr(pieces.front().address), hexaddr(app_base)));
    Image img{std::move(format), {}};
    for (auto &p : pieces) {
        if (img.segments.empty() || p.address > img.end()) {
            img.segments.push_back(std::move(p));
            continue;
        }
        // Touches or overlaps the last segment: merge, refusing bytes that disagree.
        auto &cur = img.segments.back();
        size_t at = p.address - cur.address;
        for (size_t i = 0; i < p.bytes.size(); ++i) {
            if (at + i < cur.bytes.size()) {
                if (cur.bytes[at + i] != p.bytes[i])
                    throw Error(Exit::image, fmt::format("image defines the byte at {} twice, differently",
                                                         hexaddr(uint64_t(p.address) + i)));
            } else {
                cur.bytes.push_back(p.bytes[i]);
            }
        }
    }
    return img;
}

Image load_image(const std::filesystem::path &path) {
    std::vector<uint8_t> head;
    {
        std::ifstream f(path, std::ios::binary);
        if (!f) throw Error(Exit::image, fmt::format("{}: cannot open: {}", path.string(), std::strerror(errno)));
        char buf[4] = {};
        f.read(buf, sizeof buf);
        head.assign(buf, buf + f.gcount());
    }
    if (head.size() == 4 && std::memcmp(head.data(), ELFMAG, SELFMAG) == 0) return load_elf(path);
    if (has_extension(path, {".hex", ".ihex", ".ihx"}) || (!head.empty() && head[0] == ':')) return load_hex(path);
    if (has_extension(path, {".bin"})) {
        auto data = read_file(path);
        if (data.empty()) throw Error(Exit::image, fmt::format("{}: empty file", path.string()));
        std::vector<Segment> one;
        one.push_back({app_base, std::move(data)});
        return make_image("raw binary", std::move(one));
    }
    throw Error(Exit::image, fmt::format("{}: not an image: neither ELF nor Intel HEX, and not named .bin", path.string()));
}

void check_startable(std::span<const uint8_t> area, uint32_t capacity, bool force) {
    if (area.size() < 32) {
        if (!force) throw Error(Exit::image, fmt::format("image is {} bytes, shorter than the 32-byte start of a vector table", area.size()));
        return;
    }
    if (word_at(area, 0) == 0xFFFFFFFF && std::any_of(area.begin() + 4, area.begin() + 32, [](uint8_t b) { return b != 0xFF; }))
        throw Error(Exit::image, "image starts with an erased word (0xFFFFFFFF); the bootloader would drop its bytes 4 to 31");
    if (force) return;
    for (size_t i = 0; i < 8; ++i)
        if (word_at(area, 4 * i) == 0xFFFFFFFF)
            throw Error(Exit::image, fmt::format("vector table word {} at {} is erased (0xFFFFFFFF): the bootloader would not start this image",
                                                 i, hexaddr(app_base + 4 * i)));
    uint32_t entry = word_at(area, 4);
    if (entry < app_base || uint64_t(entry) >= uint64_t(app_base) + capacity)
        throw Error(Exit::image, fmt::format("reset address {} lies outside the application area ({} to {}): the bootloader would not start this image",
                                             hexaddr(entry), hexaddr(app_base), hexaddr(uint64_t(app_base) + capacity)));
}

} // namespace h7upload
