// SPDX-License-Identifier: Apache-2.0
// The serial port on Windows: a COM port opened exclusively with overlapped I/O, so every
// read and write has a deadline; DCB settings, comm time-outs, PurgeComm.
#include "serial_port.h"

#include <algorithm>
#include <cwctype>

#include <fmt/core.h>

#include "discovery.h"
#include "windows_text.h"

namespace h7upload {

struct SerialPort::Handle {
    HANDLE port = INVALID_HANDLE_VALUE;
    HANDLE done = nullptr; // the overlapped operations' event
    HANDLE lock = nullptr;
    DWORD read_ms = 0; // the read time-out the port has now (0: none set yet)
};

namespace {

// COM3 is the device \\.\COM3 (COM10 and above only open that way); a path stays a path.
std::wstring device_path(const std::string &port) {
    std::wstring w = widen(port);
    bool com = w.size() > 3 && _wcsnicmp(w.c_str(), L"COM", 3) == 0 &&
               std::all_of(w.begin() + 3, w.end(), [](wchar_t c) { return std::iswdigit(c); });
    return com ? L"\\\\.\\" + w : w;
}

// The errors a port gives once its device is gone: unplugged, its driver stopped, its far
// end closed.
bool gone(DWORD e) {
    switch (e) {
    case ERROR_BROKEN_PIPE:
    case ERROR_OPERATION_ABORTED:
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_HANDLE: return true;
    default: return false;
    }
}

DWORD to_ms(usec t) { return DWORD(std::clamp<int64_t>((t.count() + 999) / 1000, 0, MAXDWORD - 1)); }

} // namespace

SerialPort::SerialPort(std::string path, uint32_t baud, bool usb)
    : path_(std::move(path)), handle_(std::make_unique<Handle>()), baud_(baud) {
    std::wstring device = device_path(path_);
    HANDLE port = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) fail(port_says::missing);
        if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_BUSY) fail(port_says::busy);
        fail(system_message(e));
    }
    handle_->port = port;
    try {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        // A device name whose device is not there (Wine: a COM port linked to nothing) opens,
        // but is of no type.
        SetLastError(NO_ERROR);
        DWORD type = GetFileType(port);
        if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) fail(port_says::missing);
        if (type != FILE_TYPE_CHAR || !GetCommState(port, &dcb)) fail(port_says::not_serial);
        // Some virtual COM port drivers share a port between programs: a lock of our own
        // keeps a second uploader out, as the advisory lock does on POSIX.
        std::wstring name = device.substr(device.find_last_of(L"\\/") + 1);
        std::transform(name.begin(), name.end(), name.begin(), [](wchar_t c) { return wchar_t(std::towupper(c)); });
        handle_->lock = CreateMutexW(nullptr, FALSE, (L"Global\\h7boot-port-" + name).c_str());
        if (!handle_->lock || GetLastError() == ERROR_ALREADY_EXISTS) fail(port_says::busy);
        handle_->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!handle_->done) fail(system_message(GetLastError()));
        set_baud(baud);
        usb_ = usb || carries_usb(path_);
    } catch (...) {
        if (handle_->lock) CloseHandle(handle_->lock);
        if (handle_->done) CloseHandle(handle_->done);
        CloseHandle(port);
        throw;
    }
}

SerialPort::~SerialPort() {
    CancelIoEx(handle_->port, nullptr);
    CloseHandle(handle_->port);
    CloseHandle(handle_->done);
    CloseHandle(handle_->lock);
}

void SerialPort::set_baud(uint32_t baud) {
    HANDLE port = handle_->port;
    // Bytes already written go out at the old rate.
    FlushFileBuffers(port);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) fail(system_message(GetLastError()));
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = dcb.fInX = dcb.fErrorChar = dcb.fNull = dcb.fAbortOnError = FALSE;
    // DTR and RTS up, as a POSIX open leaves them: a CDC device may wait for DTR.
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (!SetCommState(port, &dcb)) fail(fmt::format("cannot set {} baud", baud));
    baud_ = baud;
}

void SerialPort::write(std::span<const uint8_t> data) {
    auto limit = now() + write_limit(data.size(), baud_);
    while (!data.empty()) {
        OVERLAPPED o{};
        o.hEvent = handle_->done;
        DWORD n = 0;
        if (!WriteFile(handle_->port, data.data(), DWORD(data.size()), nullptr, &o) &&
            GetLastError() != ERROR_IO_PENDING) {
            DWORD e = GetLastError();
            fail(gone(e) ? port_says::closed : fmt::format("write: {}", system_message(e)));
        }
        bool late = WaitForSingleObject(o.hEvent, to_ms(limit - now())) == WAIT_TIMEOUT;
        if (late) CancelIoEx(handle_->port, &o);
        if (!GetOverlappedResult(handle_->port, &o, &n, TRUE) && !late) {
            DWORD e = GetLastError();
            fail(gone(e) ? port_says::closed : fmt::format("write: {}", system_message(e)));
        }
        data = data.subspan(n);
        if (late && !data.empty()) fail(port_says::stalled);
    }
}

size_t SerialPort::read(std::span<uint8_t> buf, usec timeout) {
    HANDLE port = handle_->port;
    // Whatever has arrived at once; else the first bytes, and those that follow them
    // within a millisecond, or nothing after the time-out.
    DWORD ms = std::max<DWORD>(to_ms(timeout), 1);
    if (ms != handle_->read_ms) {
        COMMTIMEOUTS t{1, 0, ms, 0, 0};
        if (!SetCommTimeouts(port, &t)) fail(system_message(GetLastError()));
        handle_->read_ms = ms;
    }
    OVERLAPPED o{};
    o.hEvent = handle_->done;
    DWORD n = 0;
    if (!ReadFile(port, buf.data(), DWORD(buf.size()), nullptr, &o) && GetLastError() != ERROR_IO_PENDING) {
        DWORD e = GetLastError();
        fail(gone(e) ? port_says::closed : system_message(e));
    }
    // The driver ends the read at its time-out; this bound only guards against one that
    // does not.
    bool cancelled = WaitForSingleObject(o.hEvent, ms + 1000) == WAIT_TIMEOUT;
    if (cancelled) CancelIoEx(port, &o);
    if (!GetOverlappedResult(port, &o, &n, TRUE)) {
        DWORD e = GetLastError();
        // Wine ends a read that timed out with ERROR_TIMEOUT, Windows with success.
        if (e == ERROR_TIMEOUT || (cancelled && e == ERROR_OPERATION_ABORTED)) return n;
        fail(gone(e) ? port_says::closed : system_message(e));
    }
    return n;
}

void SerialPort::discard_input() {
    PurgeComm(handle_->port, PURGE_RXCLEAR);
    uint8_t buf[256];
    while (read(buf, usec(0)) > 0) {
    }
}

} // namespace h7upload
