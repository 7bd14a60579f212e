// SPDX-License-Identifier: Apache-2.0
// What the uploader shows while it works, on times it is given: a progress line that fits its
// width by dropping its parts in order, and the plain lines for a stream that is not a
// terminal. The screen itself under tmux is upload_screen_test's, a system test.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "progress.h"
#include "rows.h"

using namespace h7upload;

namespace {

constexpr usec s(double v) { return usec(int64_t(v * 1e6)); }
constexpr usec ms(int64_t v) { return usec(v * 1000); }

// A program step of 256 KiB, 100 KiB of it done after 8.9 s.
StepView program() {
    StepView v;
    v.begin("program", 256 * 1024, s(1));
    v.set_done(100 * 1024);
    return v;
}

// Everything written to a stream that is not a terminal, line by line.
struct Captured {
    std::FILE *f = std::tmpfile();
    ~Captured() { std::fclose(f); }
    std::vector<std::string> lines() {
        std::fflush(f);
        std::rewind(f);
        std::vector<std::string> out;
        char buf[512];
        while (std::fgets(buf, sizeof buf, f)) out.emplace_back(buf, std::string(buf).find('\n'));
        return out;
    }
};

} // namespace

TEST(UploadDisplay, AProgressLineDropsItsBarThenItsRateBeforeItIsCut) {
    struct Case {
        size_t width;
        std::string line;
    } cases[] = {
        {0, "program    [###########...................]  39% 100.0 KiB/256.0 KiB 11.2 KiB/s 13.9 s left"},
        {199, "program    [###########...................]  39% 100.0 KiB/256.0 KiB 11.2 KiB/s 13.9 s left"},
        {79, "program     39% 100.0 KiB/256.0 KiB 11.2 KiB/s 13.9 s left"},
        {49, "program     39% 100.0 KiB/256.0 KiB 13.9 s left"},
        {40, "program     39% 100.0 KiB/256.0 KiB"},
        {20, "program     39%"},
        {9, "program  "},
    };
    auto v = program();
    for (auto &c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(v.line(s(9.9), false, true, c.width), c.line);
    }
    EXPECT_EQ(v.line(s(9.9), false, true, 0, false), "program     39% 100.0 KiB/256.0 KiB 11.2 KiB/s 13.9 s left")
        << "a plain line has no bar";
    EXPECT_EQ(v.line(s(9.9), true, true, 30), "program    100.0 KiB in 8.9 s ");
    StepView wait;
    wait.begin("erase", 0, s(0));
    EXPECT_EQ(wait.line(s(2.1), false), "erase      / 2.1 s") << "the spinner turns with the time, a step each 0.1 s";
}

TEST(UploadDisplay, OffATerminalALinePerStepAndAProgressLineEveryFiveSeconds) {
    Captured out;
    TerminalProgress p(out.f);
    p.begin("sync", 0, s(0));
    for (int t = 0; t < 200; t += 10) p.update(0, ms(t));
    p.end(ms(200));
    p.note("board type 1140");
    // 10 bytes a millisecond for 24 s.
    p.begin("program", 240000, ms(200));
    for (int t = 200; t <= 24200; t += 10) p.update(uint64_t(t - 200) * 10, ms(t));
    p.end(ms(24200));
    EXPECT_EQ(out.lines(), (std::vector<std::string>{
                               "sync       done in 0.2 s",
                               "board type 1140",
                               "program     20% 48.8 KiB/234.4 KiB 9.8 KiB/s 19.0 s left",
                               "program     41% 97.7 KiB/234.4 KiB 9.8 KiB/s 14.0 s left",
                               "program     62% 146.5 KiB/234.4 KiB 9.8 KiB/s 9.0 s left",
                               "program     83% 195.3 KiB/234.4 KiB 9.8 KiB/s 4.0 s left",
                               "program    234.4 KiB in 24.0 s (9.8 KiB/s)",
                           }));
}

TEST(UploadDisplay, OffATerminalEachRowsLinesStartWithItsPort) {
    Captured out;
    {
        RowDisplay d(out.f, {"/dev/a", "/dev/b"}, false, false);
        auto &a = d.row(0), &b = d.row(1);
        a.begin("program", 1000, s(0));
        b.begin("erase", 0, s(0));
        for (int t = 0; t <= 6000; t += 100) {
            a.update(uint64_t(t / 10), ms(t));
            if (t == 2000) b.end(ms(t));
        }
        a.end(ms(6000));
        a.note("written, 1000 bytes, started");
    }
    EXPECT_EQ(out.lines(), (std::vector<std::string>{
                               "/dev/b: erase      done in 2.0 s",
                               "/dev/a: program     50% 500 B/1000 B 100 B/s 5.0 s left",
                               "/dev/a: program    600 B in 6.0 s (100 B/s)",
                               "/dev/a: written, 1000 bytes, started",
                           }));
}
