// SPDX-License-Identifier: Apache-2.0
// What the uploader shows while it works: a bar for the steps that move a known number of
// bytes, a spinner with the elapsed time for the waits (erase, CRC, sync), and nothing at
// all for scripts. Times come from the link's clock, so a test's progress runs on virtual
// time like everything else.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "transport.h"

namespace h7upload {

class Progress {
  public:
    virtual ~Progress() = default;
    // total 0: a wait of unknown length.
    virtual void begin(std::string_view step, uint64_t total, usec now) = 0;
    virtual void update(uint64_t done, usec now) = 0;
    // completed false: the step was cut short by an error.
    virtual void end(usec now, bool completed = true) = 0;
    // A line of its own (the chosen port, a result).
    virtual void note(std::string_view text) = 0;
};

class QuietProgress : public Progress {
  public:
    void begin(std::string_view, uint64_t, usec) override {}
    void update(uint64_t, usec) override {}
    void end(usec, bool) override {}
    void note(std::string_view) override {}
};

// The text a step shows: its name, then its bar, its spinner or its result.
struct StepView {
    std::string step;
    uint64_t total = 0, done = 0;
    usec start{};

    void begin(std::string_view name, uint64_t total_bytes, usec now);
    // Bytes done so far, at most the total (when there is one).
    void set_done(uint64_t bytes) { done = std::min(bytes, total ? total : bytes); }
    // final: the step's last line (completed false: cut short by an error). At most `width`
    // characters (0: any): a progress line drops its bar, then its rate, then the time left,
    // then the bytes done before it is cut; without `bar` it has none.
    std::string line(usec now, bool final, bool completed = true, size_t width = 0, bool bar = true) const;
};

// The width a display redrawn in place on terminal `f` keeps to: one column short of the
// terminal's, so that the cursor never wraps to the next line (79 when it does not say).
size_t display_width(std::FILE *f);

// `text` cut to at most `width` characters (0: any).
std::string fit(std::string text, size_t width);

// On a terminal, one line redrawn in place (at most every 100 ms, never wider than the
// terminal); on anything else (or asked to with `lines`), a line per finished step and at
// most one progress line every 5 s.
class TerminalProgress : public Progress {
  public:
    explicit TerminalProgress(std::FILE *out, bool lines = false);
    void begin(std::string_view step, uint64_t total, usec now) override;
    void update(uint64_t done, usec now) override;
    void end(usec now, bool completed = true) override;
    void note(std::string_view text) override;

  private:
    void draw(usec now, bool final, bool completed = true);

    std::FILE *out_;
    bool tty_;
    StepView view_;
    usec drawn_{};
    bool active_ = false, drawn_once_ = false;
};

// Scopes a step, so an error ends it too, at the time it happened.
class Step {
  public:
    Step(Progress &p, std::string_view name, uint64_t total, Transport &clock) : p_(p), clock_(clock) {
        p_.begin(name, total, clock_.now());
    }
    ~Step() {
        if (!ended_) p_.end(clock_.now(), false);
    }
    void update(uint64_t done) { p_.update(done, clock_.now()); }
    void end() {
        ended_ = true;
        p_.end(clock_.now());
    }

  private:
    Progress &p_;
    Transport &clock_;
    bool ended_ = false;
};

} // namespace h7upload
