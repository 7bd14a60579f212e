// SPDX-License-Identifier: Apache-2.0
#include "image.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <gelf.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <libelf.h>
#include <unistd.h>

#include <fmt/core.h>
#include <srecord/input/file/intel.h>
#include <srecord/quit.h>
#include <srecord/record.h>

#include "error.h"

namespace h7upload {

namespace {

std::string hexaddr(uint64_t a) { return fmt::format("0x{:08X}", a); }

// SRecord reports problems through a quitter that must not return: ours keeps every
// message (warnings included: a file its reader has doubts about is not written) and
// turns a fatal one into an exception instead of ending the process.
class KeepingQuit : public srecord::quit {
  public:
    void message_v(const char *fmt_, va_list ap) override {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt_, ap);
        if (first_.empty()) first_ = buf;
    }
    void warning_v(const char *fmt_, va_list ap) override { message_v(fmt_, ap); }
    void exit(int) override { throw Fatal{}; }
    struct Fatal {};
    const std::string &first() const { return first_; }

  private:
    std::string first_;
};

// SRecord's "<file>: <line>: warning: <what>" as "line <line>: <what>".
std::string hex_complaint(std::string msg, const std::string &srecord_name) {
    if (msg.rfind(srecord_name + ": ", 0) == 0) msg.erase(0, srecord_name.size() + 2);
    auto colon = msg.find(": ");
    if (colon != std::string::npos && colon > 0 && std::all_of(msg.begin(), msg.begin() + long(colon), ::isdigit))
        msg = "line " + msg.substr(0, colon) + ": " + msg.substr(colon + 2);
    if (auto w = msg.find("warning: "); w != std::string::npos) msg.erase(w, 9);
    if (msg.find("end-of-file record") != std::string::npos)
        msg += " (the file is cut short, as an interrupted copy leaves it)";
    return msg;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

struct ElfHandle {
    Elf *elf = nullptr;
    ~ElfHandle() {
        if (elf) elf_end(elf);
    }
};

// libelf may convert in place what it reads from memory: `file` is a private, writable copy.
Image elf_from(char *file, size_t size, const std::string &name) {
    auto fail = [&](const std::string &why) {
        return Error(Exit::image, fmt::format("{}: not an image for this board: {}", name, why));
    };
    if (elf_version(EV_CURRENT) == EV_NONE) throw fail("libelf unusable");
    ElfHandle h;
    h.elf = elf_memory(file, size);
    if (!h.elf || elf_kind(h.elf) != ELF_K_ELF) throw fail("not an ELF file");
    GElf_Ehdr eh;
    if (!gelf_getehdr(h.elf, &eh)) throw fail(elf_errmsg(-1));
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
        throw fail("not a 32-bit little-endian Arm ELF");
    size_t nph = 0;
    if (elf_getphdrnum(h.elf, &nph) != 0) throw fail(elf_errmsg(-1));
    std::vector<GElf_Phdr> loads;
    uint64_t total = 0;
    for (size_t i = 0; i < nph; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(h.elf, int(i), &ph)) throw fail(elf_errmsg(-1));
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue; // .bss and the like live in RAM only
        if (ph.p_offset > size || ph.p_filesz > size - ph.p_offset)
            throw fail(fmt::format("segment {} lies beyond the end of the file", i));
        total += ph.p_filesz;
        if (total > max_image_bytes)
            throw Error(
                Exit::fit,
                fmt::format(
                    "{}: its load segments hold more than {} bytes, more than the largest application area ({} bytes)",
                    name, max_image_bytes, largest_area));
        loads.push_back(ph);
    }
    std::vector<Segment> pieces;
    for (auto &ph : loads) {
        auto *p = reinterpret_cast<const uint8_t *>(file + ph.p_offset);
        pieces.push_back({uint32_t(ph.p_paddr), {p, p + ph.p_filesz}});
    }
    return make_image("ELF", std::move(pieces));
}

bool has_extension(const std::string &name, std::initializer_list<const char *> exts) {
    std::string e = std::filesystem::path(name).extension().string();
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return std::any_of(exts.begin(), exts.end(), [&](const char *x) { return e == x; });
}

bool is_elf(std::span<const uint8_t> head) {
    return head.size() >= SELFMAG && std::memcmp(head.data(), ELFMAG, SELFMAG) == 0;
}

bool is_hex(std::span<const uint8_t> head, const std::string &name) {
    return has_extension(name, {".hex", ".ihex", ".ihx"}) || (!head.empty() && head[0] == ':');
}

std::string file_kind(mode_t m) {
    if (S_ISDIR(m)) return "a directory";
    if (S_ISFIFO(m)) return "a FIFO";
    if (S_ISCHR(m)) return "a character device";
    if (S_ISBLK(m)) return "a block device";
    if (S_ISSOCK(m)) return "a socket";
    return "not a plain file";
}

[[noreturn]] void too_large(const std::string &name, uint64_t size, bool hex) {
    if (hex)
        throw Error(
            Exit::fit,
            fmt::format(
                "{}: {} bytes of Intel HEX text, more than an image for the largest application area ({} bytes) takes",
                name, size, largest_area));
    throw Error(Exit::fit, fmt::format("{}: {} bytes, more than the largest application area ({} bytes) holds", name,
                                       size, largest_area));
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

namespace {

Image parse_hex(std::span<const uint8_t> text, const std::string &name) {
    // SRecord reads only from files: it gets the text as one in memory.
    Fd mem(memfd_create("h7boot-hex", MFD_CLOEXEC));
    if (mem.fd < 0) throw Error(Exit::image, fmt::format("{}: cannot read: {}", name, std::strerror(errno)));
    for (auto left = text; !left.empty();) {
        ssize_t n = ::write(mem.fd, left.data(), left.size());
        if (n <= 0) throw Error(Exit::image, fmt::format("{}: cannot read: {}", name, std::strerror(errno)));
        left = left.subspan(size_t(n));
    }
    std::string srecord_name = fmt::format("/proc/self/fd/{}", mem.fd);
    KeepingQuit quit;
    std::vector<Segment> pieces;
    uint64_t total = 0;
    try {
        auto in = srecord::input_file_intel::create(srecord_name);
        in->set_quit(quit);
        srecord::record rec;
        while (in->read(rec)) {
            if (rec.get_type() != srecord::record::type_data || rec.get_length() == 0) continue;
            total += rec.get_length();
            if (total > max_image_bytes)
                throw Error(
                    Exit::fit,
                    fmt::format("{}: more than {} bytes of data, more than the largest application area ({} bytes)",
                                name, max_image_bytes, largest_area));
            pieces.push_back({rec.get_address(), {rec.get_data(), rec.get_data() + rec.get_length()}});
        }
    } catch (const KeepingQuit::Fatal &) {
    }
    if (!quit.first().empty())
        throw Error(Exit::image, fmt::format("{}: not Intel HEX: {}", name, hex_complaint(quit.first(), srecord_name)));
    return make_image("Intel HEX", std::move(pieces));
}

Image parse_raw(std::span<const uint8_t> bytes, const std::string &name) {
    if (bytes.empty()) throw Error(Exit::image, fmt::format("{}: empty file", name));
    std::vector<Segment> one;
    one.push_back({app_base, {bytes.begin(), bytes.end()}});
    return make_image("raw binary", std::move(one));
}

} // namespace

Image load_image(const std::filesystem::path &path) {
    const std::string name = path.string();
    auto fail = [&](const char *what) {
        return Error(Exit::image, fmt::format("{}: {}: {}", name, what, std::strerror(errno)));
    };
    // Not blocking: opening a FIFO would otherwise wait for a writer.
    Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (f.fd < 0) throw fail("cannot open");
    struct stat st {};
    if (fstat(f.fd, &st) != 0) throw fail("cannot read");
    if (!S_ISREG(st.st_mode))
        throw Error(Exit::image, fmt::format("{}: {}, not a file: an image is read only from a regular file", name,
                                             file_kind(st.st_mode)));
    uint8_t head[SELFMAG] = {};
    ssize_t got = pread(f.fd, head, sizeof head, 0);
    if (got < 0) throw fail("cannot read");
    auto head_span = std::span<const uint8_t>(head, size_t(got));

    if (is_elf(head_span)) {
        // Mapped, not read: only the headers and the load segments are touched, however
        // much debugging information the file also holds.
        size_t size = size_t(st.st_size);
        void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, f.fd, 0);
        if (map == MAP_FAILED) throw fail("cannot read");
        struct Unmap {
            void *p;
            size_t n;
            ~Unmap() { munmap(p, n); }
        } unmap{map, size};
        return elf_from(static_cast<char *>(map), size, name);
    }
    bool hex = is_hex(head_span, name);
    uint64_t limit = hex ? max_hex_text : max_image_bytes;
    if (uint64_t(st.st_size) > limit) too_large(name, uint64_t(st.st_size), hex);
    // At most one byte past the bound, in case the file grew since fstat.
    std::vector<uint8_t> content(size_t(limit) + 1);
    size_t have = 0;
    while (have < content.size()) {
        ssize_t n = ::read(f.fd, content.data() + have, content.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw fail("cannot read");
        if (n == 0) break;
        have += size_t(n);
    }
    if (have > limit) too_large(name, have, hex);
    content.resize(have);
    if (hex) return parse_hex(content, name);
    if (has_extension(name, {".bin"})) return parse_raw(content, name);
    throw Error(Exit::image, fmt::format("{}: not an image: neither ELF nor Intel HEX, and not named .bin", name));
}

void check_startable(std::span<const uint8_t> area, uint32_t capacity, bool force) {
    if (area.size() < 32) {
        if (!force)
            throw Error(Exit::image, fmt::format("image is {} bytes, shorter than the 32-byte start of a vector table",
                                                 area.size()));
        return;
    }
    if (word_at(area, 0) == 0xFFFFFFFF &&
        std::any_of(area.begin() + 4, area.begin() + 32, [](uint8_t b) { return b != 0xFF; }))
        throw Error(Exit::image,
                    "image starts with an erased word (0xFFFFFFFF); the bootloader would drop its bytes 4 to 31");
    if (force) return;
    for (size_t i = 0; i < 8; ++i)
        if (word_at(area, 4 * i) == 0xFFFFFFFF)
            throw Error(
                Exit::image,
                fmt::format(
                    "vector table word {} at {} is erased (0xFFFFFFFF): the bootloader would not start this image", i,
                    hexaddr(app_base + 4 * i)));
    uint32_t entry = word_at(area, 4);
    if (entry < app_base || uint64_t(entry) >= uint64_t(app_base) + capacity)
        throw Error(Exit::image,
                    fmt::format("reset address {} lies outside the application area ({} to {}): the bootloader would "
                                "not start this image",
                                hexaddr(entry), hexaddr(app_base), hexaddr(uint64_t(app_base) + capacity)));
}

} // namespace h7upload
