// SPDX-License-Identifier: Apache-2.0
// The host master on a thread of its own: runs firmware code (through sim/chip/master/host_firmware.h)
// on a firmware thread, taking turns with the host side (a test driving the board). Only one
// of the two runs at any moment, and the hand-over points are fixed by simulated time, so a
// run is deterministic.
//
// The host lets the firmware run until a simulated time or until a condition holds; the
// firmware runs until it waits past that point, returns, or branches to an application.
// Once it has ended, time still passes for the models, and nothing takes their interrupts,
// until a system reset of the chip (the host side's own write of AIRCR, say, or the
// watchdog) starts the firmware again from its reset code.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "sim/chip/chip.h"

namespace sim {

class HostFirmwareThread : public WaitPolicy {
  public:
    enum class State { idle, running, returned, handed_off };

    explicit HostFirmwareThread(Chip &chip);
    ~HostFirmwareThread() override;

    // The code the firmware thread runs; it starts at the first run_until.
    void start(std::function<void()> fn);
    // Host side: let the world go on until `t` or until cond() holds. When the firmware has
    // ended, time still passes for the models (bytes in flight, say).
    void run_until(Time t, const std::function<bool()> &cond = {});
    void run_for(Time dt, const std::function<bool()> &cond = {}) { run_until(chip_.clock.now() + dt, cond); }
    State state() const { return state_; }
    bool ended() const { return state_ == State::returned || state_ == State::handed_off; }

    Time before_advance(Time now, Time target) override;
    void after_event(Time) override;

  private:
    // Shared with the firmware thread, which stays parked on it after the runner is gone.
    struct Baton {
        std::mutex m;
        std::condition_variable cv;
        bool firmware_turn = false;
    };

    // Firmware side: the host's turn until it hands the turn back.
    static void yield_to_host(Baton &b);
    // Host side: the firmware's turn until it yields or ends.
    void firmware_turn();
    // Host side, with the firmware ended: the models' events up to t or cond; false when a
    // system reset stopped them, to start the firmware again.
    bool run_models(Time t, const std::function<bool()> &cond);

    Chip &chip_;
    std::function<void()> fn_;
    std::thread thread_;
    std::shared_ptr<Baton> baton_ = std::make_shared<Baton>();

    State state_ = State::idle;
    Time limit_ = 0;
    const std::function<bool()> *cond_ = nullptr;
    bool cond_hit_ = false;
    uint64_t resets_seen_ = 0; // the chip's resets when the firmware last ended
};

} // namespace sim
