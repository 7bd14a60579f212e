// SPDX-License-Identifier: Apache-2.0
#include "cli.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "protocol.h"
#include "tools/common/number.h"

namespace h7upload {

namespace {

// Builds the command-line parser, runs it and turns the outcome into Options. Most options are
// bound straight to fields, with validators that check the text and, for whole numbers, rewrite it
// before conversion. After the parse, parse_command_line picks the command, converts the settings
// that were kept as text, and rejects combinations of options that exclude each other. Its result
// is empty when the program should go on, else the exit status; usage errors pass through
// usage_error, which prints one line and gives 2.
const char *const commands = "list, info, write, verify, read, erase, boot";

const char *const exit_table = R"(Exit status:
              0  done
              1  internal error
              2  bad command line
              3  port missing, busy, not a serial port, or lost
              4  file unreadable or not an image the bootloader would start
              5  image outside the application area or too large for it
              6  no board found, or none answered the sync
              7  protocol revision other than 5
              8  board type differs from --board-type
              9  the device stopped answering
             10  the device answered FAILED
             11  the device answered INVALID or something that is not a reply
             12  CRC or read-back mismatch
             13  output file cannot be written
             14  the board stayed in its bootloader after the boot command: the image on it is not complete (or was written with --force past a check)
  129, 130, 143  stopped by SIGHUP, SIGINT (Ctrl-C) or SIGTERM; a write cut short leaves no bootable image
With several boards (write --each, --all): 0 if every one succeeded, else the status of the first row that failed.)";

// Only the 32-bit maximum gets a hexadecimal form beside it, as 4294967295 (0xFFFFFFFF); other
// bounds stay plain decimal.
std::string bound(uint64_t v) { return v == UINT32_MAX ? fmt::format("{} (0x{:X})", v, v) : std::to_string(v); }

// A whole number within [lo, hi], left as decimal for the option's own conversion.
CLI::Validator number(uint64_t lo, uint64_t hi, const char *unit = "") {
    // An empty string returned from the lambda means the value is accepted; other text is the
    // error message. Attach this with transform, not check: check works on a copy, and the
    // rewritten number would be lost.
    return CLI::Validator(
        [=](std::string &s) -> std::string {
            auto v = h7tools::parse_number(s);
            if (!v) return fmt::format("'{}' is not a number (decimal, or hexadecimal after 0x)", s);
            if (*v < lo || *v > hi) return fmt::format("{} is out of range: {} to {}{}", s, bound(lo), bound(hi), unit);
            // Both bounds are inclusive. An accepted 0x1C200 leaves here as 115200, so the
            // option's conversion sees decimal digits only.
            s = std::to_string(*v);
            return "";
        },
        "");
}

// Accepts a decimal number of seconds above 0 and up to hi. The text is left as it came, so check
// is enough to attach it.
CLI::Validator seconds(double hi) {
    return CLI::Validator(
        [=](std::string &s) -> std::string {
            char *end = nullptr;
            double v = std::strtod(s.c_str(), &end);
            // strtod leaves end at the first character it can't use, so "2.5s" stops at the s and
            // is refused. Empty text would pass that test, hence its own; isfinite turns away
            // "inf" and "nan", which strtod does read.
            if (s.empty() || *end != '\0' || !std::isfinite(v))
                return fmt::format("'{}' is not a number of seconds", s);
            if (v <= 0 || v > hi) return fmt::format("{} is out of range: more than 0, at most {} s", s, hi);
            return "";
        },
        "");
}

// Only checks the form; parse_command_line parses the same text again after the parse to get the
// value.
CLI::Validator usb_id() {
    return CLI::Validator(
        [](std::string &s) -> std::string {
            return parse_usb_id(s)
                       ? ""
                       : fmt::format("'{}' is not VID:PID (two hexadecimal numbers of up to 4 digits, as 1209:0001)",
                                     s);
        },
        "");
}

// Each command's help ends with the options that come before (or after) it.
class Formatter : public CLI::Formatter {
  public:
    // Extends the library's help text for a command with the options declared on its parent. The
    // top-level help has no parent and already lists them, and Sub mode renders a command inside
    // another help text, so both are returned unchanged.
    std::string make_help(const CLI::App *app, std::string name, CLI::AppFormatMode mode) const override {
        std::string out = CLI::Formatter::make_help(app, std::move(name), mode);
        const CLI::App *parent = app->get_parent();
        if (!parent || mode == CLI::AppFormatMode::Sub) return out;
        // An empty group marks an option as hidden, as --root is; --help is dropped because the
        // command's own help already shows one.
        auto global = parent->get_options(
            [](const CLI::Option *o) { return !o->get_group().empty() && o->get_name() != "--help"; });
        return out + make_group("Global options (before or after the command)", false, global);
    }
};

std::string version_text() {
    return fmt::format("h7boot-upload {} (upload protocol revision {})", H7_VERSION, wire::PROTOCOL_REVISION);
}

// The settings that may come from the environment: the command line comes first, then the
// environment, then the default. $H7BOOT_PORT is the port's (main.cpp: not with --all).
const std::pair<const char *, const char *> from_environment[] = {
    {"--baud", "H7BOOT_BAUD"},     {"--set-baud", "H7BOOT_SET_BAUD"},
    {"--window", "H7BOOT_WINDOW"}, {"--board-type", "H7BOOT_BOARD_TYPE"},
    {"--usb-id", "H7BOOT_USB_ID"}, {"--timeout", "H7BOOT_TIMEOUT"},
    {"--wait", "H7BOOT_WAIT"},     {"--app-baud", "H7BOOT_APP_BAUD"}};

// Looks for the option in the raw arguments, since an option filled from the environment counts as
// set too and the parser's count can't tell the two apart. It recognises --baud 9600, --baud=9600,
// -b 9600 and -b9600; the short form is matched as a prefix because its value may be attached.
bool given(const CLI::Option &opt, int argc, const char *const *argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        for (auto &n : opt.get_lnames())
            if (a == "--" + n || a.rfind("--" + n + "=", 0) == 0) return true;
        for (auto &n : opt.get_snames())
            if (a.rfind("-" + n, 0) == 0) return true;
    }
    return false;
}

// A bad value that came from the environment is named by its variable.
std::string from_where(const CLI::App &app, std::string what, int argc, const char *const *argv) {
    // The parser's message for a bad value starts with the option's name and a colon. With
    // H7BOOT_BAUD=abc set and no --baud argument, "--baud: 'abc' is not a number" becomes
    // "H7BOOT_BAUD=abc: 'abc' is not a number (from the environment)". If the option was also
    // given as an argument, that one took precedence, and the message stays as it is.
    for (auto [name, env] : from_environment) {
        const char *value = std::getenv(env);
        std::string prefix = std::string(name) + ": ";
        if (value && what.rfind(prefix, 0) == 0 && !given(*app.get_option(name), argc, argv))
            return fmt::format("{}={}: {} (from the environment)", env, value, what.substr(prefix.size()));
    }
    return what;
}

// One line: what is wrong (in which command, unless it is about an option), and where to
// look.
int usage_error(const CLI::App &app, const std::string &what) {
    auto subs = app.get_subcommands();
    std::string cmd = subs.empty() ? "" : subs.front()->get_name();
    // These messages already name the option or variable at fault. Others get the command in
    // front, so a missing image reads "write: IMAGE is required".
    bool about_option = what[0] == '-' || what.rfind("unknown option", 0) == 0 || what.rfind("H7BOOT_", 0) == 0;
    // Flushed so that earlier standard output comes before the error when both streams go to the
    // same place.
    std::fflush(stdout);
    fmt::print(stderr, "h7boot-upload: {}{} (see h7boot-upload {}--help)\n",
               cmd.empty() || about_option ? "" : cmd + ": ", what, cmd.empty() ? "" : cmd + " ");
    return 2;
}

} // namespace

// The values in o on entry are the defaults, and some of them are shown in the help. When a status
// is returned, o may already be partly filled and shouldn't be acted on.
std::optional<int> parse_command_line(int argc, const char *const *argv, Options &o) {
    CLI::App app{"Uploads application images to an h7boot board over its USB or UART ports.\n"
                 "Without --port it takes $H7BOOT_PORT, else the board found on USB (see list).",
                 "h7boot-upload"};
    // Commands copy the formatter, footer and fallthrough setting from their parent when they are
    // created, so these must be set before the add_subcommand calls below.
    auto formatter = std::make_shared<Formatter>();
    formatter->label("SUBCOMMAND", "COMMAND");
    app.formatter(formatter);
    app.footer(std::string(exit_table) + "\n");
    app.require_subcommand(1);
    // Lets a command hand options it doesn't know to its parent: "write app.bin --baud 9600" works
    // like "--baud 9600 write app.bin".
    app.fallthrough();
    app.set_version_flag("-V,--version", version_text(),
                         "print the version and the protocol revision spoken, and exit");

    // Stays empty unless the option or its variable is given, so that o.usb_id keeps its default
    // and the help can show it.
    std::string usb;
    // Bound to a vector, the option would otherwise go on taking the words after it, such as the
    // command. One value per --port, with TakeAll, makes "-p A -p B write" give the ports A and B.
    app.add_option("-p,--port", o.ports,
                   "serial port of the board; several: the first that answers (write --each: every one)")
        ->type_name("PATH")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("-b,--baud", o.baud, "line rate of a UART link")
        ->type_name("N")
        ->capture_default_str()
        ->transform(number(wire::MIN_BAUD, wire::MAX_BAUD, " baud"));
    app.add_option("--set-baud", o.set_baud, "move a UART link to this rate after identification")
        ->type_name("N")
        ->transform(number(wire::MIN_BAUD, wire::MAX_BAUD, " baud"));
    // The range check uses the USB window as the upper limit whatever the link is, so it doesn't
    // enforce the UART's own limit.
    app.add_option(
           "--window", o.window,
           fmt::format(
               "chunks in flight while programming: 1 is stop and wait (default and most: {} on a UART, {} over USB)",
               uart_window, usb_window))
        ->type_name("N")
        ->transform(number(1, usb_window));
    app.add_option("--board-type", o.board_type, "refuse a board of another type")
        ->type_name("N")
        ->transform(number(0, UINT32_MAX));
    app.add_flag("--usb", o.usb,
                 "the port is a USB virtual serial port (several chunks in flight), as the simulated board's "
                 "usb terminal is; known without it for ports of the cdc_acm driver");
    app.add_option("--usb-id", usb,
                   fmt::format("USB IDs of the boards to find (default {}, this build's)", to_string(o.usb_id)))
        ->type_name("VID:PID")
        ->check(usb_id());
    app.add_flag(
        "--force", o.force,
        "write even when the board already holds the image, is of another --board-type, or the image would not start");
    app.add_option("--timeout", o.timeout_s, "seconds to wait for a board to answer")
        ->type_name("S")
        ->capture_default_str()
        ->check(seconds(3600));
    // Kept as text to tell three cases apart: no --wait, --wait alone, which arrives as an empty
    // string, and --wait with a number.
    std::string wait;
    app.add_option("--wait", wait,
                   "wait up to S seconds (alone: --timeout's) for the port, or a board on USB, to appear")
        ->type_name("[S]")
        ->expected(0, 1)
        ->check(seconds(3600));
    app.add_flag("--reboot", o.reboot,
                 "ask the application running on the board for the bootloader first: the request of "
                 "app/h7boot_app.h at --app-baud on a UART, the 1200-baud touch on a USB port");
    app.add_option("--app-baud", o.app_baud, "line rate of the application's UART, for --reboot")
        ->type_name("N")
        ->capture_default_str()
        ->transform(number(wire::MIN_BAUD, wire::MAX_BAUD, " baud"));
    app.add_flag("--json", o.json,
                 "one JSON object a line on standard output: each step's begin, progress and end, the board, "
                 "the result with its exit status (the text for a person goes to standard error)");
    app.add_flag("-q,--quiet", o.quiet, "no progress output");
    app.add_flag("-v,--verbose", o.verbose, "say which port was taken and why, and the board's serial string");
    app.add_flag("--trace", o.trace, "every byte sent and received, with the time, on standard error");
    app.add_option("--root", o.root, "root of sys/ and dev/ for finding boards")
        ->group(""); // for tests: a fixture tree

    // Each name in the table must be declared on app by now, because get_option throws for an
    // unknown name and this loop runs outside the try block.
    for (auto [name, env] : from_environment) app.get_option(name)->envname(env);

    auto *c_list = app.add_subcommand("list", "list the boards found on USB (port, USB IDs, serial string: the board's "
                                              "unique ID) and the simulated boards running");
    c_list->add_flag("--probe", o.probe, "also ask each board for its type and capacity");
    c_list->add_flag("--ports", o.ports_only, "only the ports' paths, a line each (a simulated board's four)");
    auto *c_info = app.add_subcommand("info", "show the board's identity");
    auto *c_write = app.add_subcommand(
        "write", "erase, program, check the CRC, boot; nothing written if the board holds the image");
    c_write->footer(
        "Before it erases, write compares the board's CRC of the whole application area with the image's,\n"
        "padded with 0xFF to the area's end. When they match the board already holds the image: nothing is\n"
        "erased or programmed, and the board is only booted (or left as it is, with --no-boot). --force\n"
        "writes all the same. --each and --all write the boards at once, one thread a board, and end with\n"
        "a table: port, serial string, result, time.\n"
        "The image's first 32 bytes reach the flash only with the boot command that ends the same run:\n"
        "an image written with --no-boot does not start until it is written again without it.");
    // An empty type name keeps the help from printing a value type after IMAGE.
    c_write->add_option("IMAGE", o.image, ".bin, Intel HEX or ELF")->type_name("")->required();
    c_write->add_flag("--no-boot", o.no_boot, "stay in the bootloader afterwards");
    c_write->add_flag("--verify", o.read_back, "also read every byte back");
    c_write->add_flag("--each", o.each, "write the board on every --port, at once");
    c_write->add_flag("--all", o.all, "write every board found on USB, at once");
    auto *c_verify = app.add_subcommand("verify", "compare the board's CRC with an image");
    // Fills the same fields as write's IMAGE and --verify; that works because
    // require_subcommand(1) accepts just one command per run.
    c_verify->add_option("IMAGE", o.image, ".bin, Intel HEX or ELF")->type_name("")->required();
    c_verify->add_flag("--read", o.read_back, "also read every byte back");
    auto *c_read = app.add_subcommand("read", "read the application area to a file");
    c_read->add_option("FILE", o.out, "the file, or - for standard output")->type_name("")->required();
    // Only the 32-bit range is checked for the offset and the length; whether they fit the
    // application area isn't decided here.
    c_read
        ->add_option("--offset", o.offset,
                     "from this byte of the area on; the protocol cannot seek, so the bytes before it are "
                     "read too and dropped: about 8 s a MiB over USB, 95 s at 115200 baud")
        ->type_name("N")
        ->transform(number(0, UINT32_MAX));
    c_read->add_option("--length", o.length, "only N bytes (default: to the area's end)")
        ->type_name("N")
        ->transform(number(0, UINT32_MAX));
    auto *c_erase = app.add_subcommand("erase", "erase the application area");
    auto *c_boot = app.add_subcommand("boot", "leave the bootloader and start the application");
    // The empty filter selects the overload that returns every declared command; without an
    // argument, get_subcommands returns only those parsed, and there are none yet.
    for (auto *sub : app.get_subcommands({})) {
        sub->group("Commands");
        if (sub != c_write) sub->footer(""); // not the exit statuses again
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // Help and version requests are exceptions derived from ParseError, so their handlers must
        // come before that one. exit prints the text and returns 0, which ends the program as a
        // success.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // An unknown word where the command belongs is named as such.
        auto extra = app.remaining(true);
        // Arguments that nobody took, in the commands too, say more than the exception: for an
        // unknown command the parser may only complain that a command is missing. So they are
        // looked at first: "--bogus" is an unknown option, "frobnicate" without a command an
        // unknown command, and a second file after "write a.bin" an unexpected argument.
        std::string first = extra.empty() ? "" : extra.front();
        bool no_command = app.get_subcommands().empty();
        if (!first.empty() && first[0] == '-') return usage_error(app, fmt::format("unknown option '{}'", first));
        if (!first.empty() && no_command)
            return usage_error(app, fmt::format("unknown command '{}' (commands: {})", first, commands));
        if (!first.empty()) return usage_error(app, fmt::format("unexpected argument '{}'", first));
        if (no_command) return usage_error(app, fmt::format("no command given (commands: {})", commands));
        // Nothing was left over and a command was given, so the parser's own message fits: a bad
        // value, for example, or a missing IMAGE.
        return usage_error(app, from_where(app, e.what(), argc, argv));
    }

    // A command added above needs its pair here as well, or o.command keeps the value it had on
    // entry.
    const std::pair<CLI::App *, Command> table[] = {
        {c_list, Command::list}, {c_info, Command::info},   {c_write, Command::write}, {c_verify, Command::verify},
        {c_read, Command::read}, {c_erase, Command::erase}, {c_boot, Command::boot}};
    for (auto &[sub, cmd] : table)
        if (sub->parsed()) o.command = cmd;
    // The option's check has already accepted this text, so the optional holds a value.
    if (!usb.empty()) o.usb_id = *parse_usb_id(usb);
    // Resolved only now because --timeout may follow --wait on the command line. With a timeout of
    // 5, --wait alone gives 5 and --wait 30 gives 30. The count includes a value from H7BOOT_WAIT.
    if (app.count("--wait")) o.wait_s = wait.empty() ? o.timeout_s : std::strtod(wait.c_str(), nullptr);
    if (o.quiet && o.verbose) return usage_error(app, "--quiet and --verbose exclude each other");
    if (o.json && o.command == Command::read && o.out == "-")
        return usage_error(app, "--json writes to standard output: read - cannot have it too");
    // $H7BOOT_PORT isn't in from_environment, so setting it doesn't trigger this refusal; the
    // parser fills o.ports from --port alone.
    if (o.all && (o.each || !o.ports.empty()))
        return usage_error(app, "--all writes every board found: it takes no --port or --each");
    return std::nullopt;
}

} // namespace h7upload
