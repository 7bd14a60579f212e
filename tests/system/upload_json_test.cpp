// SPDX-License-Identifier: Apache-2.0
// h7boot-upload for scripts: --json's lines on standard output (each checked by Python's
// json.tool, then read here) for info, a write and a write that fails, with the exit status
// in the result; and the settings that come from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "system/upload_run.h"

using namespace h7sys;
using nlohmann::json;

namespace {

// What one run left behind. The status stays -1 if the uploader did not end in time, and the raw
// texts are kept for failure messages.
struct JsonRun {
    int status = -1;
    std::vector<json> events;
    std::string stdout_text, stderr_text;

    // The event of that name, or null.
    json first(const std::string &event) const {
        // The events are const here, and operator[] on a const json needs the key to exist, so
        // each event must have its "event" field.
        for (auto &e : events)
            if (e["event"] == event) return e;
        return nullptr;
    }
};

// Standard output goes to a file and standard error is collected from the process, so the two can
// be checked apart. Runs that share a directory share out.jsonl and must follow one another.
JsonRun run_json(const TempDir &dir, std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    const std::string out = dir.file("out.jsonl");
    Uploader up(args, {}, out);
    JsonRun r;
    r.status = up.wait_exit(60s).value_or(-1);
    // The result is not used: the call gives the last lines of standard error up to 2 s to arrive
    // before they are copied.
    up.wait_line("\x01", 2s);
    for (auto &l : up.lines()) r.stderr_text += l + "\n";
    std::ifstream f(out);
    for (std::string line; std::getline(f, line);) {
        r.stdout_text += line + "\n";
        // A line that is not valid JSON throws here, which fails the test at once.
        r.events.push_back(json::parse(line));
    }
    // The same lines as Python reads them.
    EXPECT_EQ(std::system(("python3 -m json.tool --json-lines '" + out + "' > /dev/null").c_str()), 0) << r.stdout_text;
    return r;
}

// Every line an object with an event and a time, in time order; the last one the result,
// with the exit status.
void expect_well_formed(const JsonRun &r, const std::string &command) {
    // Keeps back() below from being called on an empty vector. In a helper, ASSERT leaves only the
    // helper, and the calling test goes on.
    ASSERT_FALSE(r.events.empty()) << r.stderr_text;
    double t = 0;
    for (auto &e : r.events) {
        ASSERT_TRUE(e.is_object()) << e;
        EXPECT_TRUE(e["event"].is_string()) << e;
        // Equal times are allowed; only a step backwards fails.
        EXPECT_GE(e["t"].get<double>(), t) << e;
        t = e["t"].get<double>();
    }
    auto &last = r.events.back();
    EXPECT_EQ(last["event"], "result") << r.stdout_text;
    EXPECT_EQ(last["command"], command);
    EXPECT_EQ(last["status"], r.status);
}

} // namespace

// The successful write comes last because it starts the application, while info needs the board in
// its bootloader.
TEST(UploadJson, InfoWriteAndAFailedWriteAreLinesOfJson) {
    TempDir dir;
    SimBoard sim({"--flash", dir.file("flash.bin"), "--uid", "0123456789ABCDEF01234567"});
    ASSERT_TRUE(sim.ready());
    const std::string port = sim.port("uart7");

    auto info = run_json(dir, {"-p", port, "info"});
    EXPECT_EQ(info.status, 0) << info.stderr_text;
    expect_well_formed(info, "info");
    auto fields = info.first("info");
    ASSERT_TRUE(fields.is_object()) << info.stdout_text;
    // The object is compared whole, so a field added to the identity fails here as well as a
    // missing or changed one.
    EXPECT_EQ(fields["identity"], (json{{"protocol_revision", 5},
                                        {"board_type", 1140},
                                        {"board_revision", 0},
                                        {"capacity", 1966080},
                                        {"external_flash", 0}}));
    // JSON has no hexadecimal numbers, so the line itself holds 537093200.
    EXPECT_EQ(fields["chip_id"], 0x20036450);
    EXPECT_EQ(fields["chip"], "STM32H743/753/750,V");
    EXPECT_EQ(fields["serial"], "0123456789ABCDEF01234567");
    // The 24 hexadecimal digits of the serial number are 96 bits, held here as three words of 32.
    EXPECT_EQ(fields["unique_id"].size(), 3u);
    EXPECT_TRUE(fields.contains("otp"));
    EXPECT_NE(info.stderr_text.find("serial string      0123456789ABCDEF01234567"), std::string::npos)
        << "the text for a person goes to standard error";

    FakePort silent(false);
    auto failed = run_json(dir, {"-p", silent.path(), "--timeout", "1", "write", sample_app + ".hex"});
    EXPECT_EQ(failed.status, 6) << failed.stderr_text;
    expect_well_formed(failed, "write");
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(failed.events.back()["error"].get<std::string>().rfind("sync: no board answered on " + silent.path(), 0),
              0u)
        << failed.stdout_text;
    // If there were no such event, first() would give null and the comparisons below would fail
    // without a crash.
    auto sync_end = failed.first("end");
    EXPECT_EQ(sync_end["step"], "sync");
    EXPECT_EQ(sync_end["completed"], false);

    auto written = run_json(dir, {"-p", port, "write", sample_app + ".hex"});
    EXPECT_EQ(written.status, 0) << written.stderr_text;
    expect_well_formed(written, "write");
    std::vector<std::string> steps;
    for (auto &e : written.events)
        if (e["event"] == "end") steps.push_back(e["step"]);
    // Compares the order as well as the names: a step left out, repeated or moved fails.
    EXPECT_EQ(steps, (std::vector<std::string>{"sync", "compare", "erase", "program", "checksum"}))
        << written.stdout_text;
    auto &result = written.events.back();
    bytes bin = read_file(sample_app + ".bin");
    EXPECT_EQ(result["port"], port);
    EXPECT_EQ(result["format"], "Intel HEX");
    // The count is of the application's bytes, as in the .bin, and not the size of the .hex file
    // that was given.
    EXPECT_EQ(result["bytes"], bin.size());
    EXPECT_EQ(result["already"], false);
    EXPECT_EQ(result["started"], true);
    EXPECT_EQ(written.first("board")["identity"]["board_type"], 1140);
    EXPECT_EQ(sim.wait_line("handoff", 10s).value_or("no hand-off"), handoff_line(bin));
}

// A long write's progress comes at most twice a second, and each line is whole.
TEST(UploadJson, ProgressComesAtABoundedRate) {
    TempDir dir;
    write_file(dir.file("app.bin"), startable_image(48 * 1024, 2)); // about 4.5 s at 115200 baud
    SimBoard sim({"--flash", dir.file("flash.bin")});
    ASSERT_TRUE(sim.ready());
    auto r = run_json(dir, {"-p", sim.port("uart5"), "write", dir.file("app.bin")});
    EXPECT_EQ(r.status, 0) << r.stderr_text;
    std::vector<double> times;
    uint64_t done = 0;
    for (auto &e : r.events)
        if (e["event"] == "progress" && e["step"] == "program") {
            times.push_back(e["t"]);
            EXPECT_GE(e["done"].get<uint64_t>(), done);
            done = e["done"];
            EXPECT_EQ(e["total"], 48 * 1024);
        }
    // 49152 bytes at ten bits each take 491520 / 115200 = 4.27 s, room for about eight lines half
    // a second apart. Asking for four also keeps the loop below from passing with nothing to
    // compare.
    ASSERT_GE(times.size(), 4u) << r.stdout_text;
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 0.5) << r.stdout_text;
}

// The boot-request word keeps the board in its bootloader for all the cases, which share it. The
// erase is refused over the board type, so the cases after it still find the board unchanged.
TEST(UploadJson, SettingsComeFromTheEnvironmentAfterTheCommandLine) {
    TempDir dir;
    SimBoard sim({"--flash", dir.file("flash.bin"), "--bkp0", "0xB0070001"});
    ASSERT_TRUE(sim.ready());
    FakePort silent(false);
    struct Case {
        std::vector<std::string> env, args;
        int status;
        std::string first;
    } cases[] = {
        {{"H7BOOT_BAUD=fast"},
         {"info"},
         2,
         "h7boot-upload: H7BOOT_BAUD=fast: 'fast' is not a number (decimal, or hexadecimal after 0x) (from the "
         "environment)"},
        {{"H7BOOT_TIMEOUT=1"},
         {"-p", silent.path(), "info"},
         6,
         "h7boot-upload: sync: no board answered on " + silent.path() + " within 1.00 s"},
        // The command line comes first.
        {{"H7BOOT_TIMEOUT=1"},
         {"-p", silent.path(), "--timeout", "2", "info"},
         6,
         "h7boot-upload: sync: no board answered on " + silent.path() + " within 2.00 s"},
        {{"H7BOOT_BAUD=9600"}, {"-p", sim.port("uart7"), "-b", "115200", "info"}, 0, "protocol revision  5"},
        {{"H7BOOT_BOARD_TYPE=7"},
         {"-p", sim.port("uart7"), "erase"},
         8,
         "h7boot-upload: board type: the board is type 1140"},
        {{"H7BOOT_PORT=" + sim.port("uart7"), "H7BOOT_SET_BAUD=921600"}, {"info"}, 0, "protocol revision  5"},
    };
    for (auto &c : cases) {
        // Each case must set at least one variable, since front() on an empty vector is undefined.
        // The two H7BOOT_TIMEOUT cases show the same trace and are told apart by their output.
        SCOPED_TRACE(c.env.front());
        auto args = c.args;
        // With -q the first line of a successful info is the protocol revision, which the cases
        // with status 0 expect. The copy leaves the table itself unchanged.
        args.insert(args.begin(), "-q");
        auto r = upload(args, c.env);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_EQ(r.first().substr(0, c.first.size()), c.first) << r.output;
    }
}
