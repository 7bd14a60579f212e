// The virtual USB host (placeholder until the USB stack lands): no cable.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/chip.h"

namespace sim {

class UsbHost {
  public:
    explicit UsbHost(Chip &chip) : chip_(chip) {}
    bool configured() const { return false; }
    void send(const std::vector<uint8_t> &) {}
    size_t available() const { return 0; }
    std::vector<uint8_t> take() { return {}; }

  private:
    Chip &chip_;
};

} // namespace sim
