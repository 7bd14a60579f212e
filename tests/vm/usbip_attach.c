// SPDX-License-Identifier: Apache-2.0
// Attaches a remote USB/IP device to this kernel's vhci-hcd, as `usbip attach` does, for a
// guest that has no usbip tools: connect, import, hand the socket to the kernel, exit (the
// kernel keeps its own reference to the socket).
//
//   usbip_attach HOST PORT BUSID VHCI_PORT
//
// Waits up to 20 s for the server to list the device (it is not on the server's bus for a
// moment after a detach), then imports it. Exit status 0 when attached; otherwise 1, with
// the reason on standard error.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define OP_REQ_DEVLIST 0x8005
#define OP_REQ_IMPORT 0x8003
#define OP_REP_IMPORT 0x0003
#define USBIP_VERSION 0x0111
#define RECORD_SIZE 312
#define ATTACH "/sys/devices/platform/vhci_hcd.0/attach"

static int full_io(int fd, void *buf, size_t n, int writing) {
    uint8_t *p = buf;
    while (n) {
        ssize_t k = writing ? write(fd, p, n) : read(fd, p, n);
        if (k <= 0) return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

static uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static int dial(const char *host, int port) {
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&sa, sizeof sa) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

static int request(int fd, uint16_t code, const char *busid) {
    uint8_t req[8 + 32] = {USBIP_VERSION >> 8, USBIP_VERSION & 0xFF, code >> 8, code & 0xFF};
    size_t n = 8;
    if (busid) {
        strncpy((char *)req + 8, busid, 31);
        n += 32;
    }
    return full_io(fd, req, n, 1);
}

// Whether the server lists the device: it is on the server's bus and can be imported.
static int listed(const char *host, int port, const char *busid) {
    int fd = dial(host, port), found = 0;
    uint8_t head[12], record[RECORD_SIZE];
    if (fd < 0 || request(fd, OP_REQ_DEVLIST, NULL) != 0 || full_io(fd, head, 12, 0) != 0) {
        if (fd >= 0) close(fd);
        return 0;
    }
    for (uint32_t n = be32(head + 8); n > 0 && !found; --n) {
        if (full_io(fd, record, RECORD_SIZE, 0) != 0) break;
        found = strncmp((const char *)record + 256, busid, 32) == 0;
        uint8_t interfaces[4 * 32];
        if (record[311] > 32 || full_io(fd, interfaces, 4u * record[311], 0) != 0) break;
    }
    close(fd);
    return found;
}

// The import: the socket, ready for the kernel, or -1.
static int import(const char *host, int port, const char *busid, uint32_t *devid, uint32_t *speed) {
    int fd = dial(host, port);
    uint8_t rep[8 + RECORD_SIZE];
    if (fd < 0 || request(fd, OP_REQ_IMPORT, busid) != 0 || full_io(fd, rep, 8, 0) != 0) {
        fprintf(stderr, "usbip_attach: no answer to the import from %s:%d\n", host, port);
        if (fd >= 0) close(fd);
        return -1;
    }
    uint32_t status = be32(rep + 4);
    if ((rep[2] << 8 | rep[3]) != OP_REP_IMPORT || status != 0 || full_io(fd, rep + 8, RECORD_SIZE, 0) != 0) {
        fprintf(stderr, "usbip_attach: import of %s refused (status %u)\n", busid, status);
        close(fd);
        return -1;
    }
    const uint8_t *record = rep + 8;
    *devid = be32(record + 288) << 16 | be32(record + 292);
    *speed = be32(record + 296);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // vhci treats a receive time-out with URBs pending as fatal.
    struct timeval none = {0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    return fd;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: usbip_attach HOST PORT BUSID VHCI_PORT\n");
        return 1;
    }
    const char *host = argv[1], *busid = argv[3];
    int port = atoi(argv[2]);
    int tries = 0;
    while (!listed(host, port, busid)) {
        if (++tries == 200) {
            fprintf(stderr, "usbip_attach: %s:%d does not list %s\n", host, port, busid);
            return 1;
        }
        nanosleep(&(struct timespec){0, 100000000}, NULL);
    }
    uint32_t devid = 0, speed = 0;
    int fd = import(host, port, busid, &devid, &speed);
    if (fd < 0) return 1;
    char line[64];
    int n = snprintf(line, sizeof line, "%s %d %u %u", argv[4], fd, devid, speed);
    int sys = open(ATTACH, O_WRONLY);
    if (sys < 0 || write(sys, line, (size_t)n) != n) {
        fprintf(stderr, "usbip_attach: %s: %s\n", ATTACH, strerror(errno));
        return 1;
    }
    close(sys);
    return 0;
}
