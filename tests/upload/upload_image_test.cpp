// SPDX-License-Identifier: Apache-2.0
// The uploader's image loading and checks, and its CRC.
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "crc.h"
#include "error.h"
#include "image.h"

using namespace h7upload;
using bytes = std::vector<uint8_t>;

namespace {

// Builds small firmware images in memory as raw bytes, Intel HEX or ELF, writes them to a
// temporary directory and runs them through load_image and layout. The result is either the exact
// bytes meant for the application area or an Exit code with a message, which load_error captures.
// Images that load can then go to check_startable, which judges the first words of the area. The
// area here is 0x1E0000 bytes, or 1920 KiB, and the edge cases are computed from this constant and
// app_base.
constexpr uint32_t capacity = 0x1E0000;

// One run of bytes for arm_elf: paddr is where it is loaded, vaddr where it runs. Empty data with
// a nonzero memsz makes a segment that takes memory but has no bytes in the file.
struct Piece {
    uint32_t paddr, vaddr;
    bytes data;
    uint32_t memsz = 0; // 0: as long as the data
};

// Writes each piece as an extended address record with the upper 16 address bits, then data
// records of up to 16 bytes, and closes with the end-of-file record. The upper half is written
// once per piece, so no record of a piece may start beyond the 64 KiB block in which the piece
// begins.
std::string ihex(const std::vector<std::pair<uint32_t, bytes>> &pieces) {
    std::string out;
    auto record = [&](uint8_t type, uint16_t addr, const bytes &d) {
        // The checksum covers both address bytes; adding addr whole works because the cast keeps
        // only its low byte.
        uint8_t sum = uint8_t(d.size() + (addr >> 8) + addr + type);
        char buf[16];
        std::snprintf(buf, sizeof buf, ":%02X%04X%02X", unsigned(d.size()), addr, type);
        out += buf;
        for (uint8_t b : d) {
            std::snprintf(buf, sizeof buf, "%02X", b);
            out += buf;
            sum = uint8_t(sum + b);
        }
        // The negated sum makes all bytes of a record add up to 0 modulo 256. The end-of-file
        // record sums to 1, so it ends in FF: ":00000001FF".
        std::snprintf(buf, sizeof buf, "%02X\n", uint8_t(-sum));
        out += buf;
    };
    for (auto &[addr, data] : pieces) {
        record(4, 0, {uint8_t(addr >> 24), uint8_t(addr >> 16)});
        for (size_t i = 0; i < data.size(); i += 16)
            record(0, uint16_t(addr + i),
                   bytes(data.begin() + long(i), data.begin() + long(std::min(i + 16, data.size()))));
    }
    record(1, 0, {});
    return out;
}

// Lays out the file as ELF header, program header table, then the segments' data back to back.
// With two pieces the table ends at 52 + 2 * 32 = 116, which is the first segment's offset. There
// are no section headers.
bytes arm_elf(const std::vector<Piece> &pieces, uint16_t machine = EM_ARM) {
    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = machine;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = uint16_t(pieces.size());
    bytes out(sizeof eh + pieces.size() * sizeof(Elf32_Phdr));
    std::memcpy(out.data(), &eh, sizeof eh);
    for (size_t i = 0; i < pieces.size(); ++i) {
        Elf32_Phdr ph{};
        ph.p_type = PT_LOAD;
        // Must be read before the data is appended: the current end of the file is where this
        // segment starts.
        ph.p_offset = uint32_t(out.size());
        ph.p_vaddr = pieces[i].vaddr;
        ph.p_paddr = pieces[i].paddr;
        ph.p_filesz = uint32_t(pieces[i].data.size());
        ph.p_memsz = pieces[i].memsz ? pieces[i].memsz : ph.p_filesz;
        ph.p_flags = PF_R;
        // The address is taken from out.data() anew each time, since the insert below may move the
        // buffer.
        std::memcpy(out.data() + sizeof eh + i * sizeof ph, &ph, sizeof ph);
        out.insert(out.end(), pieces[i].data.begin(), pieces[i].data.end());
    }
    return out;
}

// The step of 7 is odd, so the values repeat only after 256 bytes and a shifted or swapped stretch
// shows up. Seed 1 gives 1, 8, 15.
bytes pattern(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// A directory of its own for the files a test writes.
class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so it needs a writable string, which then holds
        // the real name.
        std::string t = (std::filesystem::temp_directory_path() / "h7upload-XXXXXX").string();
        ASSERT_TRUE(mkdtemp(t.data()));
        dir_ = t;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path file(const std::string &name, const std::string &content) {
        auto p = dir_ / name;
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::filesystem::path file(const std::string &name, const bytes &content) {
        return file(name, std::string(content.begin(), content.end()));
    }

    std::filesystem::path dir_;
};

// Runs both loading and layout, since a file may be read well and still not fit. Returns Exit::ok
// when neither throws an Error, and then leaves what untouched.
Exit load_error(const std::filesystem::path &p, std::string *what = nullptr) {
    try {
        load_image(p).layout(capacity);
    } catch (const Error &e) {
        if (what) *what = e.what();
        return e.code;
    }
    return Exit::ok;
}

} // namespace

using UploadImageFile = Files;

TEST_F(UploadImageFile, EveryFormatLaysOutTheSameBytes) {
    // Code, a gap, then data whose load address (in flash) differs from its run address
    // (in RAM), and a RAM-only segment that must not reach the flash.
    bytes code = pattern(70, 1), data = pattern(10, 99);
    uint32_t data_at = app_base + 0x90;
    // The data ends at 0x90 + 10 = 154, but 156 bytes are expected: layout fills up with 0xFF to a
    // multiple of four. Bytes 70 to 143 are the gap and stay 0xFF too.
    bytes want(0x90 + 12, 0xFF);
    std::copy(code.begin(), code.end(), want.begin());
    std::copy(data.begin(), data.end(), want.begin() + 0x90);

    // The raw file stops at 154 bytes, so the two padding bytes have to come from layout.
    bytes flat(want.begin(), want.begin() + 0x90 + 10);
    // The data segment claims 0x40 bytes of memory but carries 10; the other 54 must not appear in
    // the image.
    auto elf =
        arm_elf({{app_base, app_base, code}, {data_at, 0x20000000, data, 0x40}, {0x080300000, 0x20001000, {}, 0x1000}});
    // An ELF without an extension and HEX text named .txt must be recognised by content. The .txt
    // also lists its pieces in descending address order.
    for (auto path : {file("a.bin", flat), file("a.hex", ihex({{app_base, code}, {data_at, data}})), file("a.elf", elf),
                      file("noext", elf), file("a.txt", ihex({{data_at, data}, {app_base, code}}))}) {
        SCOPED_TRACE(path.filename().string());
        EXPECT_EQ(load_image(path).layout(capacity), want);
    }
}

TEST_F(UploadImageFile, TheSampleApplicationIsTheSameInAllThreeFormats) {
    auto elf = load_image(H7_SAMPLE_APP ".elf").layout(capacity);
    EXPECT_EQ(load_image(H7_SAMPLE_APP ".hex").layout(capacity), elf);
    EXPECT_EQ(load_image(H7_SAMPLE_APP ".bin").layout(capacity), elf);
    EXPECT_NO_THROW(check_startable(elf, capacity, false));
    // The first two little-endian words of a Cortex-M image are the initial stack pointer and the
    // reset handler's address.
    uint32_t sp = uint32_t(elf[0]) | uint32_t(elf[1]) << 8 | uint32_t(elf[2]) << 16 | uint32_t(elf[3]) << 24;
    uint32_t entry = uint32_t(elf[4]) | uint32_t(elf[5]) << 8 | uint32_t(elf[6]) << 16 | uint32_t(elf[7]) << 24;
    EXPECT_TRUE(sp > 0x20000000 && sp <= 0x2001FFFF) << std::hex << sp;
    EXPECT_EQ(entry & 1, 1u) << "Thumb entry";
    EXPECT_TRUE(entry > app_base && entry < app_base + elf.size()) << std::hex << entry;
}

TEST_F(UploadImageFile, RefusesFilesThatAreNotImagesOrDoNotFit) {
    std::string good_hex = ihex({{app_base, pattern(16, 3)}});
    std::string bad_sum = good_hex;
    // The address record fills indexes 0 to 15, newline included, so searching from 20 finds the
    // newline that ends the data record.
    bad_sum[bad_sum.find('\n', 20) - 1] ^= 1; // last digit of the data record's checksum
    auto truncated = arm_elf({{app_base, app_base, pattern(64, 0)}});
    // Only segment data is cut, 10 of 64 bytes; the headers stay whole, so the refusal is about
    // the segment's range.
    truncated.resize(truncated.size() - 10);
    // The edges are tight: below.hex starts four bytes under app_base and reaches into the area,
    // and beyond.hex puts a single byte at the first address past it. In twice.hex bytes 8 to 11
    // are given again with other values, which is what makes the repeat a conflict.
    struct Case {
        const char *name;
        std::string content;
        Exit code;
        const char *says;
    } cases[] = {
        {"text.txt", "hello\n", Exit::image, "not an image"},
        {"empty.bin", "", Exit::image, "empty"},
        {"bad.hex", bad_sum, Exit::image, "not Intel HEX"},
        {"garbage.hex", ":zz\n", Exit::image, "not Intel HEX"},
        {"host.elf",
         [] {
             // Everything but the machine field is as in an accepted file.
             auto e = arm_elf({{app_base, app_base, pattern(8, 0)}}, EM_X86_64);
             return std::string(e.begin(), e.end());
         }(),
         Exit::image, "Arm ELF"},
        {"short.elf", std::string(truncated.begin(), truncated.end()), Exit::image, "beyond the end of the file"},
        {"below.hex", ihex({{app_base - 4, pattern(8, 0)}}), Exit::fit, "below the application area"},
        {"beyond.hex", ihex({{app_base, pattern(16, 0)}, {app_base + capacity, {1}}}), Exit::fit,
         "beyond the application area"},
        {"huge.bin", std::string(capacity + 1, 'x'), Exit::fit, "beyond the application area"},
        {"twice.hex", ihex({{app_base, pattern(16, 0)}, {app_base + 8, pattern(4, 50)}}), Exit::image, "twice"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string what;
        EXPECT_EQ(load_error(file(c.name, c.content), &what), c.code);
        EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
    EXPECT_EQ(load_error(dir_ / "missing.bin"), Exit::image);
    // A copy cut at a line boundary: every record sound, the end-of-file record missing.
    std::string cut = good_hex.substr(0, good_hex.rfind(":00000001FF"));
    std::string what;
    EXPECT_EQ(load_error(file("cut.hex", cut), &what), Exit::image);
    // Two lines are left after the cut, so the missing record is reported at the line where it
    // should have stood.
    EXPECT_NE(what.find("line 3: no end-of-file record"), std::string::npos) << what;
    // The last byte of the area is inside it; an identical repeat is not a conflict.
    EXPECT_EQ(load_error(file("edge.hex", ihex({{app_base, pattern(16, 0)}, {app_base + capacity - 1, {1}}}))),
              Exit::ok);
    bytes p = pattern(16, 0);
    EXPECT_EQ(load_error(file("same.hex", ihex({{app_base, p}, {app_base + 4, bytes(p.begin() + 4, p.end())}}))),
              Exit::ok);
}

TEST_F(UploadImageFile, TheReadersTakeWhatToolchainsWriteAndRefuseEveryDoubtfulRecord) {
    bytes code = pattern(16, 1);
    std::string hex = ihex({{app_base, code}});
    // Relies on hex ending in a newline, as ihex leaves it. Without one, find would return npos,
    // at would wrap to 0 and the loop would never end.
    auto lines_of = [&] {
        std::vector<std::string> out;
        for (size_t at = 0; at < hex.size();) {
            auto nl = hex.find('\n', at);
            out.push_back(hex.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    };
    auto joined = [](const std::vector<std::string> &ls, const std::string &nl) {
        std::string out;
        for (auto &l : ls) out += l + nl;
        return out;
    };
    auto ls = lines_of(); // extended address, data, end of file
    auto with = [&](size_t at, const std::string &line) {
        auto copy = ls;
        copy.insert(copy.begin() + long(at), line);
        return joined(copy, "\n");
    };
    auto lower = hex;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    auto elf = arm_elf({{app_base, app_base, code}});
    // Overwrites one little-endian 16-bit header field by its offset: 42 is the size of a program
    // header, 44 their number. With 40 headers the table would end at 52 + 40 * 32 = 1332, in a
    // file of 100 bytes.
    auto elf_with = [&](size_t at, uint16_t value) {
        auto e = elf;
        e[at] = uint8_t(value);
        e[at + 1] = uint8_t(value >> 8);
        return std::string(e.begin(), e.end());
    };
    // The records in type6, eof_len, addressed and nodata carry correct checksums, so only the
    // named fault can cause the refusal: 01 + 06 + 01 = 08, and F8 completes it to 0x100.
    struct Case {
        const char *name;
        std::string content;
        const char *refusal; // nullptr: read as the 16 bytes
    } cases[] = {
        {"crlf.hex", joined(ls, "\r\n"), nullptr},
        {"lower.hex", lower, nullptr},
        {"blank.hex", with(1, ""), nullptr},
        {"tail.hex", hex + "\nnotes after the end\n", nullptr},
        {"start.hex", with(2, ":0400000508020001EC"), nullptr},
        {"spaces.hex", with(1, "  "), "line 2: a record starts with ':'"},
        {"two_starts.hex", joined({ls[0], ls[1], ":0400000508020001EC", ":0400000508020001EC", ls[2]}, "\n"),
         "line 4: a second start address record"},
        {"type6.hex", with(2, ":0100000601F8"), "line 3: unknown record type 06"},
        {"eof_len.hex", with(2, ":0100000100FE"), "line 3: record type 01 holds 1 bytes, not 0"},
        {"addressed.hex", with(0, ":020010040802E0"), "line 1: record type 04 with an address"},
        {"nodata.hex", with(2, ":0000000000"), "line 3: data record without data"},
        {"short.hex", with(2, ":0000"), "line 3: record too short"},
        {"length.hex", with(2, ":02000000AAFE"), "line 3: record length 2 does not match its 1 data bytes"},
        {"phent.elf", elf_with(42, 16), "program headers of 16 bytes, fewer than 32"},
        {"phnum.elf", elf_with(44, 40), "the program header table lies beyond the end of the file"},
        {"version.elf",
         [&] {
             auto e = elf;
             // Byte 6 is the version within e_ident, apart from the e_version field.
             e[6] = 2;
             return std::string(e.begin(), e.end());
         }(),
         "unknown ELF version"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string what;
        auto path = file(c.name, c.content);
        if (!c.refusal) {
            // An accepted variant must yield just the 16 bytes: neither a start address record nor
            // text after the end-of-file record adds any.
            EXPECT_EQ(load_image(path).layout(capacity), code);
            continue;
        }
        EXPECT_EQ(load_error(path, &what), Exit::image);
        EXPECT_NE(what.find(c.refusal), std::string::npos) << what;
    }
}

TEST_F(UploadImageFile, ReadsOnlyRegularFilesAtOnceAndWithABound) {
    // Nothing writes to this FIFO, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(mkfifo((dir_ / "fifo.bin").c_str(), 0600), 0);
    struct Kind {
        std::filesystem::path path;
        const char *says;
    } kinds[] = {{dir_ / "fifo.bin", "a FIFO"}, {"/dev/zero", "a character device"}, {dir_, "a directory"}};
    for (auto &k : kinds) {
        SCOPED_TRACE(k.path.string());
        std::string what;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(load_error(k.path, &what), Exit::image);
        // /dev/zero has no end, so a loader that read until end of file would not return at all.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        EXPECT_NE(what.find(std::string(k.says) + ", not a file"), std::string::npos) << what;
    }
    // Sparse files one byte over each bound: refused by their size, nothing read.
    auto sparse = [&](const std::string &name, const bytes &start, uint64_t size) {
        auto p = file(name, start);
        std::filesystem::resize_file(p, size);
        return p;
    };
    auto elf = arm_elf({{app_base, app_base, pattern(64, 0)}});
    Elf32_Phdr ph;
    std::memcpy(&ph, elf.data() + sizeof(Elf32_Ehdr), sizeof ph);
    // The segment starts at 4096 and the file is made 4096 + max_image_bytes + 1 long, so the
    // segment lies wholly inside it. The refusal can then only be about size, not about a
    // truncated file.
    ph.p_offset = 4096;
    ph.p_filesz = ph.p_memsz = uint32_t(max_image_bytes + 1);
    // Copied out and back with memcpy, since a byte vector does not promise the alignment of an
    // Elf32_Phdr at this offset.
    std::memcpy(elf.data() + sizeof(Elf32_Ehdr), &ph, sizeof ph);
    struct Big {
        std::filesystem::path path;
        const char *says;
    } bigs[] = {
        {sparse("big.bin", {1}, max_image_bytes + 1), "bytes, more than the largest application area"},
        {sparse("big.hex", {':'}, max_hex_text + 1), "bytes of Intel HEX text, more than"},
        {sparse("big.elf", elf, 4096 + max_image_bytes + 1), "load segments hold more than"},
    };
    for (auto &b : bigs) {
        SCOPED_TRACE(b.path.filename().string());
        std::string what;
        EXPECT_EQ(load_error(b.path, &what), Exit::fit);
        EXPECT_NE(what.find(b.says), std::string::npos) << what;
    }
    // Right at the bound a raw image is read, and refused for where it ends.
    std::string what;
    // Depends on max_image_bytes being larger than capacity; otherwise the image would fit.
    EXPECT_EQ(load_error(sparse("edge.bin", {1}, max_image_bytes), &what), Exit::fit);
    EXPECT_NE(what.find("beyond the application area"), std::string::npos) << what;
}

TEST(UploadImage, StartCheckAgreesWithTheHandOff) {
    // Makes a 64-byte area of 0x11 with the stack pointer in word 0 and the entry in word 1. If
    // erased is not negative, that word is set to all ones last, so it can also overwrite the
    // first two.
    auto vectors = [](uint32_t sp, uint32_t entry, int erased = -1) {
        bytes b(64, 0x11);
        auto put = [&](size_t w, uint32_t v) {
            for (int i = 0; i < 4; ++i) b[4 * w + i] = uint8_t(v >> (8 * i));
        };
        put(0, sp);
        put(1, entry);
        if (erased >= 0) put(size_t(erased), 0xFFFFFFFF);
        return b;
    };
    // Force lets through an entry outside the area or without the Thumb bit, but not an erased
    // first word followed by content. An area that is 0xFF throughout passes with force. The
    // highest accepted entry is app_base + capacity - 1, and one more is refused.
    struct Case {
        bytes area;
        bool force;
        bool ok;
    } cases[] = {
        {vectors(0x20001000, app_base | 1), false, true},
        {vectors(0x20001000, app_base), false, false}, // Thumb bit clear
        {vectors(0x20001000, app_base + 0x100), true, true},
        {vectors(0x20001000, app_base - 1), false, false},
        {vectors(0x20001000, app_base + capacity - 1), false, true},
        {vectors(0x20001000, app_base + capacity), false, false},
        {vectors(0x20001000, app_base | 1, 5), false, false},
        {vectors(0x20001000, app_base | 1, 7), false, false},
        {vectors(0x20001000, 0x00000101), true, true},
        {bytes(16, 0x11), false, false},
        // An erased first word makes the bootloader drop bytes 4 to 31: never written.
        {vectors(0xFFFFFFFF, app_base | 1), true, false},
        {bytes(64, 0xFF), true, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The cases have no names, so a failure is traced by its index.
        SCOPED_TRACE(i);
        if (cases[i].ok) EXPECT_NO_THROW(check_startable(cases[i].area, capacity, cases[i].force));
        else EXPECT_THROW(check_startable(cases[i].area, capacity, cases[i].force), Error);
    }
}

TEST(UploadCrc, IsTheDevicesRegisterArithmetic) {
    auto crc = [](std::string_view s) {
        return crc32_small(0, {reinterpret_cast<const uint8_t *>(s.data()), s.size()});
    };
    // The common CRC-32 gives 0xCBF43926 for these digits because it starts from all ones and
    // inverts the result; here the register starts at 0 and is returned as it is.
    EXPECT_EQ(crc("123456789"), 0x2DFD2D88u);
    EXPECT_EQ(crc("abc"), 0xCA6598D0u);
    EXPECT_EQ(crc("\xFF\xFF\xFF\xFF"), 0xDEBB20E3u);
    // With a start value of 0, zero bytes leave the register at 0, whatever their number.
    EXPECT_EQ(crc(std::string(100, '\0')), 0u);
    // The result of one part is the start value for the next, so data may be fed in chunks.
    EXPECT_EQ(crc32_small(crc("1234"), {reinterpret_cast<const uint8_t *>("56789"), 5}), 0x2DFD2D88u);
    // An image padded with erased flash to the area's size.
    bytes img = pattern(1000, 5), padded = img;
    padded.resize(capacity, 0xFF);
    // area_crc takes just the 1000 image bytes, yet must match a CRC over the full area, including
    // the 1965080 bytes of 0xFF behind them.
    EXPECT_EQ(area_crc(img, capacity), crc32_small(0, padded));
}
