// SPDX-License-Identifier: Apache-2.0
// The GDB server's answers to what a client asks of a halted core, without a socket: errors
// for malformed requests and for memory outside every region (never a fault of the run),
// registers, the target description and the memory map read in parts, and GDB's load into
// the flash.
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "sim/chip/chip.h"
#include "sim/chip/master/emulated_m7.h"
#include "sim/surroundings/gdb_server.h"

namespace {

class GdbServer : public testing::Test {
  protected:
    sim::Chip chip;
    sim::EmulatedM7 cpu{chip, &chip.nvic};
    sim::GdbServer server{chip, cpu, "127.0.0.1", 0};

    // A qXfer document read in parts of `chunk` bytes, as GDB reads it.
    std::string document(const std::string &query, size_t chunk) {
        std::string doc;
        for (;;) {
            char args[32];
            std::snprintf(args, sizeof args, "%zx,%zx", doc.size(), chunk);
            std::string part = server.answer(query + args);
            EXPECT_FALSE(part.empty());
            if (part.empty()) return doc;
            doc += part.substr(1);
            if (part[0] == 'l') return doc;
            EXPECT_EQ(part[0], 'm');
        }
    }
};

} // namespace

TEST_F(GdbServer, MalformedRequestsAndMissingMemoryAreErrors) {
    struct Case {
        std::string packet, reply;
    } cases[] = {
        {"m60000000,4", "E0E"},          // nothing there
        {"M60000000,4:00000000", "E0E"}, // nor to write
        {"M08020000,4:00000000", "E0E"}, // flash only through vFlashWrite
        {"m", "E01"},                    // no address
        {"mzz,4", "E01"},                // not hex
        {"M20000000,4:0011", "E01"},     // fewer bytes than said
        {"p99", "E01"},                  // no such register
        {"P0=0011", "E01"},              // too short for r0
        {"G00", "E01"},                  // not every register
        {"Z0,zz,2", "E01"},
        {"vFlashErase:08020000,100", "E01"}, // not whole erase blocks
        {"vFlashWrite:07000000:xx", "E.memtype"},
        {"qXfer:features:read:target.xml:zz", "E01"},
        {"qXfer:features:read:other.xml:0,10", "E00"},
        {"Z9,0,1", ""}, // no such kind: unsupported, as the protocol says
        {"jUnknown", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(server.answer(c.packet), c.reply) << c.packet;
    EXPECT_FALSE(cpu.fault());
}

TEST_F(GdbServer, RegistersAreReadAndWrittenByTheDescriptionsNumbers) {
    EXPECT_EQ(server.answer("P0=78563412"), "OK");
    EXPECT_EQ(server.answer("p0"), "78563412");
    EXPECT_EQ(server.answer("P17=efcdab8967452301"), "OK"); // d0, 64 bits
    EXPECT_EQ(server.answer("p17"), "efcdab8967452301");
    EXPECT_EQ(server.answer("Pf=00010208"), "OK"); // pc: the Thumb bit is the core's own
    EXPECT_EQ(server.answer("pf"), "00010208");
    std::string all = server.answer("g");
    EXPECT_EQ(all.size(), 2 * (23 * 4 + 16 * 8 + 4));
    EXPECT_EQ(all.substr(0, 8), "78563412");
    EXPECT_EQ(server.answer("G" + all), "OK");
    EXPECT_EQ(server.answer("g"), all);
}

TEST_F(GdbServer, TheDescriptionsAndTheMemoryMapReadInParts) {
    std::string xml = document("qXfer:features:read:target.xml:", 100);
    for (const char *feature : {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.m-system", "org.gnu.gdb.arm.vfp",
                                "\"basepri\"", "\"d15\"", "\"fpscr\""})
        EXPECT_NE(xml.find(feature), std::string::npos) << feature;
    EXPECT_EQ(xml.substr(xml.size() - 10), "</target>\n");
    std::string map = document("qXfer:memory-map:read::", 64);
    EXPECT_NE(map.find("<memory type=\"flash\" start=\"0x8000000\" length=\"0x200000\">"
                       "<property name=\"blocksize\">0x20000</property>"),
              std::string::npos);
    EXPECT_NE(map.find("<memory type=\"ram\" start=\"0x20000000\" length=\"0x20000\"/>"), std::string::npos);
    EXPECT_NE(map.find("start=\"0x52002000\""), std::string::npos) << "the flash controller";
}

TEST_F(GdbServer, LoadErasesAndProgramsTheFlashAsAProbe) {
    EXPECT_EQ(server.answer("vFlashErase:08020000,20000"), "OK");
    EXPECT_EQ(server.answer("vFlashWrite:08020000:\x01\x02\x03\x04"), "OK");
    EXPECT_EQ(server.answer("vFlashWrite:08020002:\x05"), "E0E") << "over programmed cells";
    EXPECT_EQ(server.answer("vFlashWrite:08000000:"), "OK") << "nothing to write";
    EXPECT_EQ(server.answer("vFlashDone"), "OK");
    EXPECT_EQ(server.answer("m08020000,6"), "01020304ffff");
}
