// h7boot-upload: the command line over the h7upload library.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "commands.h"
#include "serial_port.h"

using namespace h7upload;

namespace {

const char *const exit_table = R"(Exit status:
   0  done
   1  internal error
   2  bad command line
   3  port missing, busy, not a serial port, or lost
   4  file unreadable or not an image the bootloader would start
   5  image outside the application area or too large for it
   6  no board answered the sync
   7  protocol revision other than 5
   8  board type differs from --board-type
   9  the device stopped answering
  10  the device answered FAILED
  11  the device answered INVALID or something that is not a reply
  12  CRC or read-back mismatch
  13  output file cannot be written
  14  the board stayed in its bootloader after the boot command: the image on it is not complete)";

// The file appears only complete; an existing one stays as it was until then.
void save(const std::filesystem::path &path, const std::vector<uint8_t> &data, const std::filesystem::path &tmp) {
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
        if (!f) throw Error(Exit::output, fmt::format("{}: cannot write", tmp.string()));
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) throw Error(Exit::output, fmt::format("{}: cannot write: {}", path.string(), ec.message()));
}

std::filesystem::path claim_partial(const std::filesystem::path &path) {
    auto tmp = path;
    tmp += ".partial";
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw Error(Exit::output, fmt::format("{}: cannot write", path.string()));
    return tmp;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"Uploads application images to an h7boot board over its USB or UART ports."};
    app.footer(exit_table);
    app.require_subcommand(1);
    app.fallthrough();

    std::vector<std::string> ports;
    uint32_t baud = 115200, set_baud = 0;
    std::optional<uint32_t> board_type;
    bool force = false, quiet = false;
    double timeout_s = 10;
    app.add_option("--port", ports, "serial port of the board; several: the first that answers")
        ->required()
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--baud", baud, "line rate of a UART link")->capture_default_str()->check(CLI::Range(wire::MIN_BAUD, wire::MAX_BAUD));
    app.add_option("--set-baud", set_baud, "move a UART link to this rate after identification")
        ->check(CLI::Range(wire::MIN_BAUD, wire::MAX_BAUD));
    app.add_option("--board-type", board_type, "refuse a board of another type");
    app.add_flag("--force", force, "write despite another board type or an image the bootloader would not start");
    app.add_option("--timeout", timeout_s, "seconds to wait for a board to answer")->capture_default_str()->check(CLI::PositiveNumber);
    app.add_flag("--quiet", quiet, "no progress output");

    std::string image_path, out_path;
    bool no_boot = false, verify_read = false, check_read = false;
    std::optional<uint32_t> length;
    auto *c_info = app.add_subcommand("info", "show the board's identity");
    auto *c_write = app.add_subcommand("write", "erase, program, check the CRC, boot");
    c_write->add_option("IMAGE", image_path, ".bin, Intel HEX or ELF")->required();
    c_write->add_flag("--no-boot", no_boot, "stay in the bootloader afterwards");
    c_write->add_flag("--verify", verify_read, "also read every byte back");
    auto *c_verify = app.add_subcommand("verify", "compare the board's CRC with an image");
    c_verify->add_option("IMAGE", image_path, ".bin, Intel HEX or ELF")->required();
    c_verify->add_flag("--read", check_read, "also read every byte back");
    auto *c_read = app.add_subcommand("read", "read the application area to a file");
    c_read->add_option("FILE", out_path)->required();
    c_read->add_option("--length", length, "only the first N bytes");
    auto *c_erase = app.add_subcommand("erase", "erase the application area");
    auto *c_boot = app.add_subcommand("boot", "leave the bootloader and start the application");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int r = app.exit(e);
        return r == 0 ? 0 : int(Exit::usage);
    }

    std::unique_ptr<Progress> progress;
    if (quiet)
        progress = std::make_unique<QuietProgress>();
    else
        progress = std::make_unique<TerminalProgress>(stderr);
    std::filesystem::path partial;
    try {
        // Everything that can be checked without the board comes first.
        std::optional<Image> image;
        if (c_write->parsed() || c_verify->parsed()) image = load_image(image_path);
        if (c_read->parsed()) partial = claim_partial(out_path);

        std::vector<std::unique_ptr<SerialPort>> open;
        std::vector<Transport *> links;
        for (auto &p : ports) {
            open.push_back(std::make_unique<SerialPort>(p, baud));
            links.push_back(open.back().get());
        }
        SessionOptions so;
        so.sync_timeout = usec(int64_t(timeout_s * 1e6));
        so.set_baud = set_baud;
        so.board_type = board_type;
        so.force = force;
        Session s(links, so, *progress);
        auto &id = s.identity();
        if (!quiet && !c_info->parsed())
            progress->note(fmt::format("board type {} revision {}, {} bytes for the application", id.board_type,
                                       id.board_revision, id.capacity));

        if (c_info->parsed()) {
            auto b = info(s);
            fmt::print("protocol revision  {}\n", b.id.revision);
            fmt::print("board type         {} (0x{:08X})\n", b.id.board_type, b.id.board_type);
            fmt::print("board revision     {}\n", b.id.board_revision);
            fmt::print("image capacity     {} bytes (0x{:X})\n", b.id.capacity, b.id.capacity);
            fmt::print("external flash     {} bytes\n", b.id.external_flash);
            fmt::print("chip id            0x{:08X}\n", b.chip_id);
            fmt::print("chip               {}\n", b.chip_text);
            fmt::print("unique id          0x{:08X} 0x{:08X} 0x{:08X}\n", b.uid[0], b.uid[1], b.uid[2]);
            fmt::print("otp                0x{:08X}\n", b.otp);
        } else if (c_write->parsed()) {
            auto r = write(s, *image, {!no_boot, verify_read});
            progress->note(fmt::format("wrote {} bytes ({}), CRC 0x{:08X} matches{}{}", r.bytes, image->format, r.crc,
                                       verify_read ? ", read back" : "", no_boot ? "" : "; application started"));
        } else if (c_verify->parsed()) {
            auto crc = verify(s, *image, check_read);
            progress->note(fmt::format("CRC 0x{:08X} matches{}", crc, check_read ? ", every byte read back" : ""));
        } else if (c_read->parsed()) {
            auto data = read(s, length);
            save(out_path, data, partial);
            partial.clear();
            progress->note(fmt::format("{} bytes read to {}", data.size(), out_path));
        } else if (c_erase->parsed()) {
            erase(s);
        } else if (c_boot->parsed()) {
            boot(s);
        }
        return 0;
    } catch (const Error &e) {
        if (!partial.empty()) std::filesystem::remove(partial);
        std::fflush(stdout);
        fmt::print(stderr, "h7boot-upload: {}\n", e.what());
        return int(e.code);
    } catch (const std::exception &e) {
        if (!partial.empty()) std::filesystem::remove(partial);
        fmt::print(stderr, "h7boot-upload: internal error: {}\n", e.what());
        return int(Exit::internal);
    }
}
