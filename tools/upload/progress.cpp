// SPDX-License-Identifier: Apache-2.0
#include "progress.h"

#include <string>

#include <fmt/core.h>

#include "terminal.h"

namespace h7upload {

namespace {

std::string size_text(double bytes) {
    if (bytes < 1024) return fmt::format("{:.0f} B", bytes);
    if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", bytes / 1024);
    return fmt::format("{:.2f} MiB", bytes / (1024 * 1024));
}

std::string time_text(double s) {
    if (s < 60) return fmt::format("{:.1f} s", s);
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
    spin = 0;
}

std::string StepView::line(usec now, bool final, bool completed) {
    double el = seconds(now - start);
    if (final && !completed) return fmt::format("{:<10} stopped after {}", step, time_text(el));
    if (total == 0) {
        static const char spinner[] = {'|', '/', '-', '\\'};
        return final ? fmt::format("{:<10} done in {}", step, time_text(el))
                     : fmt::format("{:<10} {} {}", step, spinner[spin++ % 4], time_text(el));
    }
    double rate = el > 0 ? double(done) / el : 0;
    if (final)
        return fmt::format("{:<10} {} in {} ({}/s)", step, size_text(double(done)), time_text(el), size_text(rate));
    constexpr int cells = 30;
    int full = int(double(done) * cells / double(total));
    std::string left = rate > 0 ? time_text(double(total - done) / rate) + " left" : "";
    return fmt::format("{:<10} [{}{}] {:3}% {}/{} {}/s {}", step, std::string(size_t(full), '#'),
                       std::string(size_t(cells - full), '.'), done * 100 / total, size_text(double(done)),
                       size_text(double(total)), size_text(rate), left);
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
    if (tty_ && (!drawn_once_ || now - drawn_ >= usec(100000))) draw(now, false);
}

void TerminalProgress::end(usec now, bool completed) {
    if (!active_) return;
    active_ = false;
    draw(now, true, completed);
}

void TerminalProgress::note(std::string_view text) { fmt::print(out_, "{}\n", text); }

void TerminalProgress::draw(usec now, bool final, bool completed) {
    drawn_ = now;
    drawn_once_ = true;
    std::string line = view_.line(now, final, completed);
    if (tty_) {
        // Pad over the remains of a longer previous line.
        size_t shown = line.size();
        if (line.size() < width_) line.append(width_ - line.size(), ' ');
        width_ = shown;
        fmt::print(out_, "\r{}{}", line, final ? "\n" : "");
        if (final) width_ = 0;
    } else if (final) {
        fmt::print(out_, "{}\n", line);
    }
    std::fflush(out_);
}

} // namespace h7upload
