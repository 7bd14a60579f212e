// SPDX-License-Identifier: Apache-2.0
// The uploader's serial ports, on pseudo-terminals: raw bytes both ways (the replies 0x11
// and 0x13 are the terminal's XON and XOFF), any rate, and the refusals of a port that is
// missing, not a terminal, held by another program or gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <unistd.h>

#include <numeric>

#include "error.h"
#include "serial_port.h"

using namespace h7upload;
using bytes = std::vector<uint8_t>;

namespace {

// Holds both ends of a pseudo-terminal for a test's length. The slave descriptor stays open beside
// any SerialPort on the same path, so closing that port does not hang the terminal up and it can
// be opened again.
struct Pty {
    Pty() {
        char name[64];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        path = name;
    }
    ~Pty() {
        // A test that closes the master itself sets it to -1, which keeps this from closing a
        // descriptor number that may have been reused since.
        if (master >= 0) close(master);
        close(slave);
    }
    // Gathers reads until at least `n` bytes are in. A read takes whatever is waiting, up to 512
    // bytes, so the result can be longer than `n` and a comparison then shows surplus bytes.
    bytes read_master(size_t n) {
        bytes out;
        uint8_t buf[512];
        for (int tries = 0; out.size() < n && tries < 1000; ++tries) {
            ssize_t k = ::read(master, buf, sizeof buf);
            if (k > 0) out.insert(out.end(), buf, buf + k);
        }
        return out;
    }
    int master = -1, slave = -1;
    std::string path;
};

// Tries to open the port and gives the error's code, or Exit::ok. The port is a local, so a
// successful open is closed again on return; `what` is written only on failure.
Exit open_error(const std::string &path, std::string *what = nullptr) {
    try {
        SerialPort p(path, 115200);
    } catch (const Error &e) {
        if (what) *what = e.what();
        return e.code;
    }
    return Exit::ok;
}

} // namespace

TEST(UploadSerial, CarriesEveryByteValueUnchangedBothWays) {
    Pty pty;
    SerialPort port(pty.path, 115200);
    bytes all(256);
    // 0 to 255 takes in the bytes a terminal in line mode would act on or translate, such as 0x03,
    // 0x0A, 0x0D and 0x11.
    std::iota(all.begin(), all.end(), 0);
    port.write(all);
    EXPECT_EQ(pty.read_master(256), all);
    ASSERT_EQ(::write(pty.master, all.data(), all.size()), 256);
    bytes got;
    uint8_t buf[300];
    while (got.size() < 256) {
        // The bytes may come in several pieces; a read that gives 0 ends the test instead of
        // looping forever.
        size_t n = port.read(buf, usec(1000000));
        ASSERT_GT(n, 0u) << "after " << got.size() << " bytes";
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, all);
}

TEST(UploadSerial, SetsStandardAndOtherRates) {
    Pty pty;
    SerialPort port(pty.path, 115200);
    for (uint32_t rate : {921600u, 250000u, 3000000u, 1526u}) {
#ifdef H7_UPLOAD_SYSTEM_POSIX
        // termios's own rates only: the others are refused, the port keeps its rate.
        if (rate == 250000 || rate == 1526) {
            // Taken afresh for each refusal: 921600 ahead of 250000, 3000000 ahead of 1526.
            uint32_t before = port.baud();
            EXPECT_THROW(port.set_baud(rate), Error) << rate;
            EXPECT_EQ(port.baud(), before);
            continue;
        }
#endif
        EXPECT_NO_THROW(port.set_baud(rate)) << rate;
        EXPECT_EQ(port.baud(), rate);
    }
    EXPECT_FALSE(port.reliable()) << "a terminal that is not CDC-ACM gets a UART's window";
}

TEST(UploadSerial, RefusesMissingForeignAndBusyPortsAndNoticesOneThatGoes) {
    std::string what;
    EXPECT_EQ(open_error("/nonexistent/tty", &what), Exit::port);
    EXPECT_NE(what.find("no such port"), std::string::npos) << what;
    // This path exists and can be opened, so the refusal has to come from its not being a
    // terminal.
    EXPECT_EQ(open_error("/dev/null", &what), Exit::port);
    EXPECT_NE(what.find("not a serial port"), std::string::npos) << what;

    Pty pty;
    {
        SerialPort first(pty.path, 115200);
        // The second open is made by the same process, so a lock owned per process would not
        // refuse it.
        EXPECT_EQ(open_error(pty.path, &what), Exit::port);
        EXPECT_NE(what.find("busy"), std::string::npos) << what;
    }
    EXPECT_EQ(open_error(pty.path), Exit::ok) << "free again once closed";

    SerialPort port(pty.path, 115200);
    // The port is opened before this, as closing the only master descriptor is what hangs up its
    // end.
    close(pty.master);
    pty.master = -1;
    uint8_t buf[4];
    try {
        // The hang-up has to throw: a return of 0 would look like a time-out with nothing
        // received.
        port.read(buf, usec(100000));
        ADD_FAILURE() << "read on a terminal whose far end closed";
    } catch (const Error &e) {
        EXPECT_EQ(e.code, Exit::port);
        EXPECT_NE(std::string(e.what()).find("closed"), std::string::npos) << e.what();
    }
}
