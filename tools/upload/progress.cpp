// SPDX-License-Identifier: Apache-2.0
#include "progress.h"

#include <string>

#include <fmt/core.h>

#include "terminal.h"
#include "text.h"

namespace h7upload {

namespace {

std::string size_text(double bytes) {
    // Units change at powers of 1024: 1000 gives "1000 B" and 1536 gives "1.5 KiB".
    if (bytes < 1024) return fmt::format("{:.0f} B", bytes);
    if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", bytes / 1024);
    return fmt::format("{:.2f} MiB", bytes / (1024 * 1024));
}

std::string time_text(double s) {
    if (s < 60) return fmt::format("{:.1f} s", s);
    // Rounded to whole seconds before the split, so the seconds part stays below 60: 125.4 gives
    // "2:05".
    auto t = unsigned(s + 0.5);
    return fmt::format("{}:{:02}", t / 60, t % 60);
}

double seconds(usec d) { return double(d.count()) / 1e6; }

} // namespace

void StepView::begin(std::string_view name, uint64_t total_bytes, usec now) {
    step = name;
    total = total_bytes;
    done = 0;
    start = now;
}

size_t display_width(std::FILE *f) {
    size_t columns = terminal_width(f);
    // One column stays free, because a full line can wrap and a carriage return would then go back
    // only to the second row. 80 columns give 79, and so does a width of 0.
    return columns > 1 ? columns - 1 : columns == 1 ? 1 : 79;
}

std::string fit(std::string text, size_t width) {
    // A width of 0 means no limit. Bytes are counted, which equals columns for ASCII text.
    if (width && text.size() > width) text.resize(width);
    return text;
}

std::string StepView::line(usec now, bool final, bool completed, size_t width, bool bar) const {
    double el = seconds(now - start);
    std::string name = fmt::format("{:<10}", step);
    // Tested first, so a stopped step shows no total or rate that could pass for success.
    if (final && !completed) return fit(fmt::format("{} stopped after {}", name, time_text(el)), width);
    if (total == 0) {
        static const char spinner[] = {'|', '/', '-', '\\'};
        // The spinner moves on every 100 ms: 250000 microseconds give index 2, the '-'.
        return fit(final ? fmt::format("{} done in {}", name, time_text(el))
                         : fmt::format("{} {} {}", name, spinner[(now - start) / usec(100000) % 4], time_text(el)),
                   width);
    }
    double rate = el > 0 ? double(done) / el : 0;
    if (final)
        return fit(fmt::format("{} {} in {} ({}/s)", name, size_text(double(done)), time_text(el), size_text(rate)),
                   width);
    constexpr int cells = 30;
    // Rounded down, so the bar fills only at the end: 99 of 100 gives 29 cells. `done` must not
    // exceed `total`, or the empty cells and the time left would go below zero.
    int full = int(double(done) * cells / double(total));
    // In the order shown; what goes first when the line is too wide comes last in `drop`.
    enum { NAME, BAR, PERCENT, BYTES, RATE, LEFT, PARTS };
    std::string parts[PARTS] = {
        name,
        bar ? fmt::format("[{}{}]", std::string(size_t(full), '#'), std::string(size_t(cells - full), '.')) : "",
        fmt::format("{:3}%", done * 100 / total),
        fmt::format("{}/{}", size_text(double(done)), size_text(double(total))),
        rate > 0 ? size_text(rate) + "/s" : "",
        rate > 0 ? time_text(double(total - done) / rate) + " left" : ""};
    auto joined = [&] {
        std::string out;
        for (auto &p : parts)
            if (!p.empty()) out += (out.empty() ? "" : " ") + p;
        return out;
    };
    std::string out = joined();
    // Parts are dropped one at a time until the line fits. The name and the percentage are not
    // dropped, only cut by fit if the width is smaller still.
    for (int drop : {BAR, RATE, LEFT, BYTES}) {
        if (!width || out.size() <= width) break;
        parts[drop].clear();
        out = joined();
    }
    return fit(out, width);
}

TerminalProgress::TerminalProgress(std::FILE *out, bool lines) : out_(out), tty_(!lines && is_terminal(out)) {}

void TerminalProgress::begin(std::string_view step, uint64_t total, usec now) {
    view_.begin(step, total, now);
    drawn_ = now;
    active_ = true;
    drawn_once_ = false;
}

void TerminalProgress::update(uint64_t done, usec now) {
    view_.set_done(done);
    // A terminal draws the first update at once and then at most every 100 ms. Elsewhere a line is
    // added every 5 s, counted from begin, so short steps print only their end.
    if (tty_ ? !drawn_once_ || now - drawn_ >= usec(100000) : now - drawn_ >= usec(5000000)) draw(now, false);
}

void TerminalProgress::end(usec now, bool completed) {
    // An end without a begin, or a second one, prints nothing.
    if (!active_) return;
    active_ = false;
    draw(now, true, completed);
}

void TerminalProgress::note(std::string_view text) { put(out_, "{}\n", text); }

void TerminalProgress::draw(usec now, bool final, bool completed) {
    drawn_ = now;
    drawn_once_ = true;
    if (tty_) {
        // The rest of a longer previous line is erased.
        put(out_, "\r{}\x1b[K{}", view_.line(now, final, completed, display_width(out_)), final ? "\n" : "");
    } else {
        // Width 0 and no bar: a log has no columns to fit, so nothing is cut.
        put(out_, "{}\n", view_.line(now, final, completed, 0, false));
    }
    std::fflush(out_);
}

} // namespace h7upload
