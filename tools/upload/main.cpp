// SPDX-License-Identifier: Apache-2.0
// h7boot-upload: the command line over the h7upload library.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "cli.h"
#include "commands.h"
#include "json_output.h"
#include "output_file.h"
#include "reboot.h"
#include "rows.h"
#include "serial_port.h"
#include "stop.h"
#include "text.h"
#include "trace.h"
#include "tools/common/sim_registry.h"

using namespace h7upload;
namespace fs = std::filesystem;

namespace {

// Turns fractional seconds from the options into clock ticks, so that 0.25 adds 250 ms to a
// deadline.
std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// A port to work on, and what is known of it before it is opened.
struct Target {
    std::string port;
    std::string origin; // how it was chosen
    // Set only for a port that the USB search found. Links::open words its error by it, and
    // write_rows takes the serial number from it.
    std::optional<FoundPort> found;
};

std::string describe(const FoundPort &f) {
    std::string s = fmt::format("USB {}", to_string(f.id));
    if (!f.serial.empty()) s += ", serial " + f.serial;
    if (!f.product.empty()) s += ", " + f.product;
    return s;
}

// The ports as given, the same one named twice (a link and its target, say) taken once.
std::vector<Target> given(const std::vector<std::string> &ports) {
    std::vector<Target> out;
    std::vector<fs::path> seen;
    for (auto &p : ports) {
        std::error_code ec;
        // Resolves links but accepts a path whose last parts do not exist, so a port not yet
        // plugged in can still be compared. If resolving fails, the path as typed is compared
        // instead.
        auto real = fs::weakly_canonical(p, ec);
        if (ec) real = p;
        if (std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
        seen.push_back(real);
        // The path as typed is kept, not the resolved one, so messages and events name the port as
        // the user did.
        out.push_back({p, "from --port", std::nullopt});
    }
    return out;
}

// Chooses the ports in a fixed order: those given with --port, then H7BOOT_PORT, then the USB
// search. The variable is passed over when it is empty or with --all. Without --all the search
// must end with exactly one board, because picking among several could write the wrong one.
std::vector<Target> targets(const Options &o) {
    if (!o.ports.empty()) return given(o.ports);
    const char *env = std::getenv("H7BOOT_PORT");
    if (!o.all && env && *env) return {{env, "from H7BOOT_PORT", std::nullopt}};
    // Searched once before any waiting. Without --wait the deadline is the present moment, so the
    // loop below does not run and an empty result fails at once.
    auto found = find_ports(o.root, o.usb_id);
    // --wait: for a board to be plugged in.
    for (auto until = std::chrono::steady_clock::now() + seconds(o.wait_s.value_or(0));
         found.empty() && std::chrono::steady_clock::now() < until;) {
        // The wait ends with the first search that finds something; with --all, boards that appear
        // after that search are not part of the run.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        found = find_ports(o.root, o.usb_id);
    }
    if (found.empty())
        throw Error(Exit::no_board, fmt::format("no board found: {}{}", searched(o.root, o.usb_id),
                                                o.all ? "; name the ports with write --each --port"
                                                      : ", and H7BOOT_PORT is not set; name its port with --port"));
    if (!o.all && found.size() > 1) {
        std::string list;
        for (auto &f : found)
            list += fmt::format("{}{} ({})", list.empty() ? "" : ", ", f.device.string(), describe(f));
        throw Error(Exit::usage,
                    fmt::format("{} boards found: {}; choose one with --port, or write to every one with write --all",
                                found.size(), list));
    }
    std::vector<Target> out;
    for (auto &f : found) out.push_back({f.device.string(), "found on " + describe(f), f});
    return out;
}

// The open ports of one run, traced if asked. With --wait a port is waited for; with
// --reboot the application behind it is asked for the bootloader first.
class Links {
  public:
    Links(const Options &o, usec start) : o_(o), start_(start) {}
    // Opens one port and returns a link that this object owns, so Links must outlive the Session
    // using it. The vectors hold pointers, so links returned earlier stay valid while more ports
    // are added.
    Transport &open(const Target &t) {
        // Counted from this call, so each of several ports opened in turn gets the full wait.
        auto deadline = std::chrono::steady_clock::now() + seconds(o_.wait_s.value_or(0));
        std::unique_ptr<SerialPort> port;
        try {
            // A simulated board's usb terminal carries USB, as a cdc_acm port does.
            port = open_when_there(t.port, o_.baud, o_.usb || h7tools::sim_with_usb_port(t.port), deadline);
        } catch (const Error &e) {
            // Only a port error that can be explained further is reworded: the board was found on
            // USB before, or there was a wait. Any other error passes on unchanged.
            if (e.code != Exit::port || (!t.found && !o_.wait_s)) throw;
            throw Error(Exit::port,
                        t.found ? fmt::format("{} (it was found on USB a moment ago: unplugged since?)", e.what())
                                : fmt::format("{} (waited {:.1f} s for it)", e.what(), *o_.wait_s));
        }
        // The touch hands back a port to use in place of this one, so it has to come before the
        // port is stored and wrapped for tracing. It may take as long as --wait says or, without
        // it, the sync timeout.
        if (o_.reboot && port->reliable())
            port = touch_and_reopen(std::move(port), o_.baud, o_.root, o_.usb_id,
                                    std::chrono::steady_clock::now() + seconds(o_.wait_s.value_or(o_.timeout_s)));
        ports_.push_back(std::move(port));
        Transport *link = ports_.back().get();
        if (o_.trace) {
            traced_.push_back(std::make_unique<TracedLink>(*link, stderr, start_));
            link = traced_.back().get();
        }
        // A link that is not reliable gets the request as data at the application's baud rate. It
        // is sent through `link`, after the wrapping, so that with --trace it goes through the
        // TracedLink too.
        if (o_.reboot && !link->reliable()) send_reboot_request(*link, o_.app_baud);
        return *link;
    }

  private:
    const Options &o_;
    usec start_;
    std::vector<std::unique_ptr<SerialPort>> ports_;
    // Declared after ports_ and so destroyed before it: each wrapper is built on a port from that
    // vector.
    std::vector<std::unique_ptr<TracedLink>> traced_;
};

SessionOptions session_options(const Options &o) {
    SessionOptions so;
    // Seconds become whole microseconds, 1.5 giving 1500000; a smaller fraction is cut off.
    so.sync_timeout = usec(int64_t(o.timeout_s * 1e6));
    so.set_baud = o.set_baud;
    so.window = o.window;
    so.board_type = o.board_type;
    so.force = o.force;
    // Every session gets a pointer to the same flag, so one stop request reaches all the boards of
    // a run.
    so.stop = &stop_flag();
    // Left at its default without --reboot.
    if (o.reboot) so.reboot_baud = o.app_baud;
    return so;
}

// Where the text for a person goes: standard output, unless --json has it.
std::FILE *text_out(const Options &o) { return o.json ? stderr : stdout; }

// Shared by the board event, the info event and the probe of list, so a script finds the same keys
// in all three.
nlohmann::ordered_json identity_json(const Identity &id) {
    return {{"protocol_revision", id.revision},
            {"board_type", id.board_type},
            {"board_revision", id.board_revision},
            {"capacity", id.capacity},
            {"external_flash", id.external_flash}};
}

std::string identity_line(const Identity &id) {
    return fmt::format("board type {}, board revision {}, protocol revision {}; {} bytes for the application",
                       id.board_type, id.board_revision, id.revision, id.capacity);
}

std::string write_line(const WriteResult &r, const Image &image, bool boot) {
    std::string what =
        r.already ? fmt::format(
                        "the board already holds this image (CRC 0x{:08X} over the whole area): nothing written", r.crc)
                  : fmt::format("wrote {} bytes ({}), CRC 0x{:08X} matches", r.bytes, image.format, r.crc);
    return what + (boot ? "; application started" : "; left in the bootloader");
}

usec since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<usec>(std::chrono::steady_clock::now() - t0);
}

// --probe: the board's identity, or why it has none.
void probe(const Options &o, const std::string &port, bool usb, std::string &line, nlohmann::ordered_json &event) {
    try {
        // Opened directly and not through Links, so there is no wait for the port, no touch and no
        // trace.
        SerialPort link(port, o.baud, usb);
        QuietProgress quiet;
        Transport *one[] = {&link};
        auto so = session_options(o);
        // At most 3 s for each board, so that a silent one does not hold up the list: a timeout of
        // 10 s becomes 3 s, while 1 s stays as it is.
        so.sync_timeout = std::min(so.sync_timeout, usec(3000000));
        Session s(one, so, quiet);
        line += "  " + identity_line(s.identity());
        event["identity"] = identity_json(s.identity());
    } catch (const Error &e) {
        line += fmt::format("  not probed: {}", e.what());
        // The failure becomes part of this board's entry and is not passed on, so the list
        // continues with the next board.
        event["not_probed"] = e.what();
    }
}

// The boards on USB, then the simulated ones that run for this user; with --ports, only
// every port's path, a line each.
int list(const Options &o, JsonOut *json) {
    auto found = find_ports(o.root, o.usb_id);
    auto sims = h7tools::running_sims();
    // With --ports the descriptive line is dropped, since the caller has already printed the bare
    // path; the JSON event is sent either way.
    auto show = [&](const std::string &line, const nlohmann::ordered_json &event) {
        if (!o.ports_only) put(text_out(o), "{}\n", line);
        if (json) json->emit(event);
    };
    // The system's other serial ports, where it lists them: a board on a UART is behind one.
    for (auto &p : serial_ports()) {
        // A port already found as a board is skipped here, so that it is listed once, with its USB
        // details.
        if (std::any_of(found.begin(), found.end(), [&](auto &f) { return f.device == p; })) continue;
        if (o.ports_only) put(text_out(o), "{}\n", p);
        show(fmt::format("{}  serial port", p), {{"event", "serial_port"}, {"port", p}});
    }
    // Checked after the other serial ports are shown, because they may be what the user needs.
    // They do not count as boards, so a run that lists only them still ends with the no_board
    // status.
    if (found.empty() && sims.empty())
        throw Error(Exit::no_board, "no board found: " + searched(o.root, o.usb_id) + ", and no simulated board runs");
    for (auto &f : found) {
        if (o.ports_only) put(text_out(o), "{}\n", f.device.string());
        std::string line = fmt::format("{}  {}", f.device.string(), describe(f));
        if (!f.by_id.empty()) line += fmt::format("  ({})", f.by_id.string());
        nlohmann::ordered_json event = {
            {"event", "found"},     {"port", f.device.string()},      {"usb_id", to_string(f.id)}, {"serial", f.serial},
            {"product", f.product}, {"manufacturer", f.manufacturer}, {"by_id", f.by_id.string()}};
        if (o.probe) probe(o, f.device.string(), false, line, event);
        show(line, event);
    }
    for (auto &r : sims) {
        std::string others;
        nlohmann::ordered_json ports = nlohmann::ordered_json::object();
        for (auto &[name, path] : r.ports) {
            if (o.ports_only) put(text_out(o), "{}\n", path);
            ports[name] = path;
            // The USB terminal leads the line and is left out of this text, while `ports` in the
            // event holds every terminal by name.
            if (name != r.usb) others += fmt::format("{}{} {}", others.empty() ? "" : ", ", name, path);
        }
        std::string line =
            fmt::format("{}  simulated board, serial {}, pid {}  ({})", r.usb_path(), r.serial, r.pid, others);
        nlohmann::ordered_json event = {{"event", "found"},   {"port", r.usb_path()}, {"simulated", true},
                                        {"serial", r.serial}, {"pid", r.pid},         {"ports", ports},
                                        {"flash", r.flash}};
        // `usb` is true because this path is a simulated board's USB terminal, which Links::open
        // treats in the same way.
        if (o.probe) probe(o, r.usb_path(), true, line, event);
        show(line, event);
    }
    return 0;
}

// write --each, --all: every board at once, then the table.
int write_rows(const Options &o, const std::vector<Target> &ts, const Image &image, usec start, JsonOut *json,
               nlohmann::ordered_json &result) {
    std::vector<std::string> names;
    for (auto &t : ts) names.push_back(t.port);
    auto display = std::make_unique<RowDisplay>(stderr, names, o.trace || o.verbose, o.quiet);
    // Called once for each row, with boards worked on at the same time. The links, session and
    // displays are local to the call; the image is shared and only read, and JsonOut locks its own
    // writing.
    auto rows = run_rows(names, *display, [&](size_t i, Progress &shown) {
        std::optional<JsonProgress> in_json;
        std::optional<TeeProgress> both;
        // emplace returns the JsonProgress it has just made. in_json is declared before `both`, so
        // it outlives the TeeProgress that refers to it.
        if (json) both.emplace(shown, in_json.emplace(*json, ts[i].port));
        Progress &progress = both ? static_cast<Progress &>(*both) : shown;
        // A port named by the user has no serial number yet; it is read from the board once the
        // session is open.
        RowResult r{ts[i].port, ts[i].found ? ts[i].found->serial : "", "", Exit::ok, {}};
        auto t0 = std::chrono::steady_clock::now();
        // Whatever fails becomes this row's result and status, so one bad board does not end the
        // work on the others.
        try {
            Links links(o, start);
            Transport *one[] = {&links.open(ts[i])};
            Session s(one, session_options(o), progress);
            if (r.serial.empty()) r.serial = read_serial_string(s);
            auto w = write(s, image, {!o.no_boot, o.read_back});
            r.result = w.already ? "already there" : fmt::format("written, {} bytes", w.bytes);
            r.result += o.no_boot ? "" : ", started";
        } catch (const Error &e) {
            r.code = e.code;
            r.result = fmt::format("failed ({}): {}", int(e.code), e.what());
        } catch (const std::exception &e) {
            r.code = Exit::internal;
            r.result = fmt::format("failed (1): internal error: {}", e.what());
        }
        // The links and the session are gone by now, so the time covers waiting, opening, writing
        // and closing, for a failed row as well.
        r.time = since(t0);
        progress.note(r.result);
        return r;
    });
    display.reset(); // its last lines, then the table below them
    print_summary(text_out(o), rows);
    for (auto &r : rows)
        result["rows"].push_back({{"port", r.port},
                                  {"serial", r.serial},
                                  {"status", int(r.code)},
                                  {"result", r.result},
                                  {"seconds", double(r.time.count()) / 1e6}});
    return rows_status(rows);
}

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a command is added.
const char *command_name(Command c) {
    switch (c) {
    case Command::list: return "list";
    case Command::info: return "info";
    case Command::write: return "write";
    case Command::verify: return "verify";
    case Command::read: return "read";
    case Command::erase: return "erase";
    case Command::boot: return "boot";
    }
    return "";
}

// Runs the command; what it did goes into `result` for --json.
int run(const Options &o, JsonOut *json, nlohmann::ordered_json &result) {
    auto t_start = std::chrono::steady_clock::now();
    usec start = std::chrono::duration_cast<usec>(t_start.time_since_epoch());
    // Handled before any target is chosen, since listing must also work with no board or with
    // several.
    if (o.command == Command::list) return list(o, json);

    // `both` refers to the other two and is declared last, so it is destroyed first.
    std::unique_ptr<Progress> shown, in_json, both;
    if (o.quiet) shown = std::make_unique<QuietProgress>();
    else shown = std::make_unique<TerminalProgress>(stderr, o.trace);
    if (json) {
        in_json = std::make_unique<JsonProgress>(*json);
        both = std::make_unique<TeeProgress>(*shown, *in_json);
    }
    Progress *progress = both ? both.get() : shown.get();

    // Everything that can be checked without the board comes first.
    std::optional<Image> image;
    // A bad image file ends the run before a port is opened. `image` stays empty for the other
    // commands, so only write and verify may dereference it.
    if (o.command == Command::write || o.command == Command::verify) image = load_image(o.image);
    auto ts = targets(o);
    // Rows need an image, so --each and --all have to come with the write command. The rows open
    // their own links, which is why this returns before any port is opened here.
    if (o.each || o.all) return write_rows(o, ts, *image, start, json, result);

    std::optional<OutputFile> out;
    // The output is claimed before the ports are opened, so a path that cannot be written does not
    // cost a long read.
    if (o.command == Command::read) out.emplace(o.out);

    // Declared before the session, so the ports are still open while the session is destroyed.
    Links links(o, start);
    std::vector<Transport *> open;
    for (auto &t : ts) open.push_back(&links.open(t));
    Session s(open, session_options(o), *progress);
    auto &id = s.identity();
    // The session has settled on one of the links. `open` was filled in the order of `ts`, so the
    // link's position gives its target: the second link belongs to ts[1].
    auto &taken = ts[size_t(std::find(open.begin(), open.end(), &s.device().link()) - open.begin())];
    // After the 1200-baud touch the board may be back under another name.
    const std::string port = s.device().link().name();
    const std::string origin = port == taken.port ? taken.origin : "back after --reboot on " + taken.port;
    // Sent before the command runs, so a script knows which board it was even if the command then
    // fails.
    if (json) json->emit({{"event", "board"}, {"port", port}, {"identity", identity_json(id)}});
    result["port"] = port;
    // The serial number is read from the board only for this message; without --verbose that
    // exchange does not take place.
    if (o.verbose) progress->note(fmt::format("port {} ({}), serial {}", port, origin, read_serial_string(s)));
    // The info command prints these fields itself, so the line would repeat them.
    if (!o.quiet && o.command != Command::info) progress->note(identity_line(id));

    switch (o.command) {
    case Command::info: {
        auto b = info(s);
        std::FILE *text = text_out(o);
        // Goes to standard output or, with --json, to standard error, so that standard output
        // holds nothing but JSON lines.
        put(text, "protocol revision  {}\n", b.id.revision);
        put(text, "board type         {} (0x{:08X})\n", b.id.board_type, b.id.board_type);
        put(text, "board revision     {}\n", b.id.board_revision);
        put(text, "image capacity     {} bytes (0x{:X})\n", b.id.capacity, b.id.capacity);
        put(text, "external flash     {} bytes\n", b.id.external_flash);
        put(text, "chip id            0x{:08X}\n", b.chip_id);
        put(text, "chip               {}\n", b.chip_text);
        put(text, "unique id          0x{:08X} 0x{:08X} 0x{:08X}\n", b.uid[0], b.uid[1], b.uid[2]);
        put(text, "serial string      {}\n", serial_string(b.uid));
        put(text, "otp                0x{:08X}\n", b.otp);
        if (json)
            json->emit({{"event", "info"},
                        {"identity", identity_json(b.id)},
                        {"chip_id", b.chip_id},
                        {"chip", b.chip_text},
                        {"unique_id", b.uid},
                        {"serial", serial_string(b.uid)},
                        {"otp", b.otp}});
        break;
    }
    case Command::write: {
        auto w = write(s, *image, {!o.no_boot, o.read_back});
        progress->note(write_line(w, *image, !o.no_boot));
        // Reached only when write has returned; after a failure the result event has the port and
        // the error but none of these fields.
        result.update({{"format", image->format},
                       {"bytes", w.bytes},
                       {"crc", w.crc},
                       {"already", w.already},
                       {"started", !o.no_boot}});
        break;
    }
    case Command::verify: {
        auto crc = verify(s, *image, o.read_back);
        progress->note(fmt::format("CRC 0x{:08X} matches{}", crc, o.read_back ? ", every byte read back" : ""));
        result.update({{"crc", crc}, {"read_back", o.read_back}});
        break;
    }
    case Command::read: {
        auto data = read(s, o.offset, o.length);
        // Written only once the whole range has been read. If the read throws, the destructor of
        // `out` removes the temporary file and an existing regular file stays as it was.
        out->commit(data);
        progress->note(fmt::format("{} bytes read to {}", data.size(), out->name()));
        result.update({{"bytes", data.size()}, {"to", out->name()}});
        break;
    }
    case Command::erase: erase(s); break;
    case Command::boot: boot(s); break;
    // Cannot be reached, as list returned above; it is here so that the switch names every
    // command.
    case Command::list: break;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    // A status here means that there is nothing to run: the program ends before the stop handlers
    // are installed and without a result event.
    if (auto status = parse_command_line(argc, argv, o)) return *status;
    install_stop_handlers();
    std::optional<JsonOut> json;
    if (o.json)
        json.emplace(stdout, std::chrono::duration_cast<usec>(std::chrono::steady_clock::now().time_since_epoch()));
    nlohmann::ordered_json result = {{"event", "result"}, {"command", command_name(o.command)}};
    // Every path out of the run ends here, so the result event comes once and last. `result` is
    // shared with run, so fields it stored before throwing, such as the port, are still sent with
    // the error.
    auto finish = [&](int status, const std::string &error = "") {
        if (!error.empty()) {
            // Text already printed goes out before the message, which keeps the order right when
            // both streams lead to the same place.
            std::fflush(stdout);
            put(stderr, "h7boot-upload: {}\n", error);
            result["error"] = error;
        }
        result["status"] = status;
        if (json) json->emit(result);
        return status;
    };
    try {
        // The status is 0 for a single board and the combined status of the rows for --each and
        // --all; failures arrive as exceptions.
        return finish(run(o, json ? &*json : nullptr, result));
    } catch (const Error &e) {
        return finish(int(e.code), e.what());
    } catch (const std::exception &e) {
        return finish(int(Exit::internal), fmt::format("internal error: {}", e.what()));
    }
}
