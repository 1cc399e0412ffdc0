/*
 * Tests the SMBIOS reader without touching the machine's firmware. FakeSource replaces the three
 * paths and the physical memory, and it logs the address of each memory read, so a test can tell
 * which route the reader took. The routes are tried in order: the kernel's table file, then an
 * entry point named by the EFI system table, then a scan of the legacy window at 0xF0000. Tables
 * come from an external generator or are built by hand, and the cases cover damaged records, size
 * limits, UUID text and the swapping of the installed source.
 */
#include "testconstants.h"
#include "testsupport.h"
#include "vrsrv/smbios.h"
#include "vrsrv/smbiossource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using vrsrvtest::TempDir;

namespace {

// Files in a private directory and a physical memory made of regions.
class FakeSource : public SMBIOSSource
{
public:
    // The paths point into a private directory where no file exists yet, so each route stays
    // closed until a test writes the file for it.
    FakeSource()
    {
        kernelTablePath = dir.file("DMI");
        efiSystabPath = dir.file("systab");
        physicalMemoryPath = dir.file("mem");
    }

    bool ReadPhysicalMemory(uint64_t address, void *destination, uint64_t length) override
    {
        // The address is logged before the lookup, so failed reads count too.
        reads.push_back(address);
        for (const auto &region : memory) {
            // The range must lie whole within one region. With 0x10000 bytes at 0xF0000, a read of
            // 0x10000 from there succeeds and one byte more fails.
            if (address >= region.first &&
                address + length <= region.first + region.second.size()) {
                std::memcpy(destination, region.second.data() + (address - region.first), length);
                return true;
            }
        }
        return false;
    }

    // It returns void because ASSERT_EQ leaves the function with a bare return; a failure ends
    // this helper but not the calling test.
    void generate(const std::string &options)
    {
        ASSERT_EQ(
            vrsrvtest::run(vrsrvtest::smbiosGen() + " --out '" + kernelTablePath + "' " + options),
            0);
    }
    std::vector<uint8_t> table() const { return vrsrvtest::readBytes(kernelTablePath); }

    TempDir dir;
    std::map<uint64_t, std::vector<uint8_t>> memory;
    std::vector<uint64_t> reads;
};

std::string uuidText(SMBIOS &s)
{
    vrsrv::String text;
    FormatSystemUuid(s.GetSystemUUID(), text);
    return text.c_str();
}

// A 31-byte SMBIOS 2.x entry point naming a table.
std::vector<uint8_t> entryPoint(uint32_t tableAddress, uint16_t tableLength)
{
    // Only the two anchors, the table length at 22 and the address at 24 are filled in, both
    // numbers with the low byte first: 0x7FA00000 becomes 00 00 A0 7F. Checksums and the other
    // fields stay zero, so these tests need a reader that does not insist on them.
    std::vector<uint8_t> ep(31, 0);
    std::memcpy(ep.data(), "_SM_", 4);
    std::memcpy(ep.data() + 16, "_DMI_", 5);
    ep[22] = uint8_t(tableLength);
    ep[23] = uint8_t(tableLength >> 8);
    for (int i = 0; i < 4; ++i)
        ep[24 + i] = uint8_t(tableAddress >> (8 * i));
    return ep;
}

} // namespace

TEST(SMBIOS, GeneratedTableWithTheUsualRecords)
{
    FakeSource source;
    source.generate("--type42 127.0.0.1:8443 --oem224 1");
    SMBIOS s(true, source);
    // The four are types 1, 42, 224 and the end record 127, which is counted as well.
    EXPECT_EQ(s.GetRecordCount(), 4);
    EXPECT_STREQ(s.GetProductName(), kivtest::kSmbiosProductName);
    EXPECT_EQ(uuidText(s), kivtest::kSmbiosUuidText);
    EXPECT_EQ(s.GetOemType224Flag(), 1);

    const uint8_t *hi = s.GetRecordByType(42, 0);
    ASSERT_NE(hi, nullptr);
    // Offsets count from the start of the record, so 4 is the first byte after the four-byte
    // header.
    EXPECT_EQ(s.GetByte(hi, 4), 0x40);
    EXPECT_EQ(s.GetByte(hi, 6), 2);
    EXPECT_NE(s.GetRecordByType(127, 0), nullptr);

    const uint8_t *system = s.GetSystemInformationRecord(0);
    ASSERT_NE(system, nullptr);
    EXPECT_STREQ(s.GetString(system, 1), "Oxa");
    // String numbers start at 1, and 0 stands for "no string".
    EXPECT_STREQ(s.GetString(system, 0), "");
    EXPECT_STREQ(s.GetString(system, 7), ""); // past the last string
    EXPECT_STREQ(s.GetString(nullptr, 1), "");
    // The second argument counts matching records from 0, and there is just one of type 1.
    EXPECT_EQ(s.GetSystemInformationRecord(1), nullptr);
    EXPECT_EQ(s.GetRecordByType(300, 0), nullptr);
    EXPECT_EQ(s.GetRecordByType(-1, 0), nullptr);
    EXPECT_EQ(s.GetRecordByType(1, -1), nullptr);
    EXPECT_TRUE(source.reads.empty()); // the kernel file was enough
}

TEST(SMBIOS, TheFirstType224RecordGivesTheFlag)
{
    const struct {
        const char *options;
        // Only the lowest bit counts: 3 gives 1 and 2 gives 0. Without a record of this type the
        // flag is 0.
        int flag;
    } cases[] = {
        {"--oem224 0 --oem224 1", 0}, {"--oem224 3 --oem224 0", 1}, {"--oem224 2", 0}, {"", 0}};
    for (const auto &c : cases) {
        FakeSource source;
        source.generate(c.options);
        SMBIOS s(false, source);
        EXPECT_EQ(s.GetOemType224Flag(), c.flag) << c.options;
    }
}

TEST(SMBIOS, FieldsOutsideTheRecordReadAsAbsent)
{
    FakeSource source;
    source.generate("--short-type1");
    SMBIOS s(true, source);
    EXPECT_STREQ(s.GetProductName(), kivtest::kSmbiosProductName);  // byte 5 is inside
    EXPECT_EQ(uuidText(s), "00000000-0000-0000-0000-000000000000"); // bytes 8..23 are not

    // A type 1 record cut by the table end: nothing past the end is read.
    std::vector<uint8_t> table = source.table();
    FakeSource cut;
    std::vector<uint8_t> first(table.begin(), table.begin() + 12);
    // The record claims 27 bytes (0x1B) but the table ends after 12. It is still counted, yet its
    // UUID at bytes 8 to 23 and its strings lie beyond the end and read as absent.
    first[1] = 0x1B;
    vrsrvtest::writeFile(cut.kernelTablePath, first.data(), first.size());
    SMBIOS t(true, cut);
    EXPECT_EQ(t.GetRecordCount(), 1);
    EXPECT_STREQ(t.GetProductName(), "");
    EXPECT_EQ(uuidText(t), "00000000-0000-0000-0000-000000000000");
    // A type 224 record too short for its flag byte.
    FakeSource tiny;
    // Length 4 covers the header alone, so the flag byte at offset 4 is outside the record.
    const uint8_t oem[] = {224, 4, 0, 0, 0, 0};
    vrsrvtest::writeFile(tiny.kernelTablePath, oem, sizeof oem);
    SMBIOS u(true, tiny);
    EXPECT_EQ(u.GetOemType224Flag(), 0);
}

TEST(SMBIOS, MalformedRecordsEndTheWalkSafely)
{
    const struct {
        const char *options;
        int records;
    } cases[] = {
        {"--malformed unterminated", 2}, // type 1, then a set without its closing zeros
        {"--malformed overlong", 2},     // formatted length past the end
        {"--malformed zero-length", 3},  // length 0, then the end record
        {"--no-end", 1},
        {"--no-type1 --no-end --hex 7f", 1}, // one lone type byte
    };
    for (const auto &c : cases) {
        FakeSource source;
        source.generate(c.options);
        SMBIOS s(true, source);
        // A damaged record is itself counted; the walk stops after it when no next record can be
        // found.
        EXPECT_EQ(s.GetRecordCount(), c.records) << c.options;
    }
    FakeSource source;
    source.generate("--malformed unterminated");
    SMBIOS s(true, source);
    const uint8_t *bad = s.GetRecordByType(0x81, 0);
    ASSERT_NE(bad, nullptr);
    EXPECT_STREQ(s.GetString(bad, 1), "abc");
    EXPECT_STREQ(s.GetString(bad, 2), ""); // "de" has no zero before the table end
    EXPECT_EQ(s.GetNextRecord(bad), nullptr);
    EXPECT_STREQ(s.GetProductName(), kivtest::kSmbiosProductName);
}

TEST(SMBIOS, KernelFileSizeLimit)
{
    const struct {
        // 65535 is the largest length that fits in 16 bits, so 65536 is the first size to be
        // refused.
        long size;
        bool fromKernel;
    } cases[] = {{65535, true}, {65536, false}};
    for (const auto &c : cases) {
        FakeSource source;
        source.generate("--pad-to " + std::to_string(c.size));
        ASSERT_EQ(long(source.table().size()), c.size);
        SMBIOS s(true, source);
        if (c.fromKernel) {
            EXPECT_EQ(s.GetTableLength(), 65535);
            EXPECT_EQ(s.GetRecordCount(), 3);
            EXPECT_NE(s.GetRecordByType(127, 0), nullptr);
            EXPECT_TRUE(source.reads.empty());
        } else {
            // Refused: the entry-point scan of the 0xF0000 window runs instead.
            EXPECT_EQ(s.GetRecordCount(), 0);
            ASSERT_FALSE(source.reads.empty());
            EXPECT_EQ(source.reads.front(), 0xF0000u);
        }
    }
}

TEST(SMBIOS, NoTableAnywhereRetriesOnEveryQuery)
{
    FakeSource source;
    SMBIOS s(false, source);
    EXPECT_STREQ(s.GetProductName(), "");
    EXPECT_EQ(uuidText(s), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(s.GetOemType224Flag(), 0);
    // A failed load is not remembered, so each of the three queries scans again. The constructor
    // adds no read of its own.
    EXPECT_EQ(source.reads.size(), 3u); // one window scan per query

    // A zero-byte kernel file is an empty table: no records, no fallback.
    FakeSource empty;
    vrsrvtest::writeFile(empty.kernelTablePath, "");
    SMBIOS e(true, empty);
    EXPECT_EQ(e.GetRecordCount(), 0);
    EXPECT_EQ(e.GetRecordByType(1, 0), nullptr);
    EXPECT_TRUE(empty.reads.empty());
}

TEST(SMBIOS, EntryPointFromTheEfiSystemTable)
{
    FakeSource tableSource;
    tableSource.generate("--oem224 1");
    const std::vector<uint8_t> table = tableSource.table();
    const uint32_t tableAddress = 0x7FA00000, epAddress = 0x7F9FF000;

    const struct {
        const char *name;
        std::string systab;
        bool found;
        // Two reads are the entry point and then the table. One read means that the entry point
        // had no anchors, and none means that the line gave no usable address.
        size_t reads;
    } cases[] = {
        {"0x form", "ACPI20=0x7fb7e014\nSMBIOS=0x7f9ff000\n", true, 2},
        {"bare hex", "SMBIOS=7F9FF000\n", true, 2},
        {"only SMBIOS3", "SMBIOS3=0x7f9ff000\nACPI=0x1\n", false, 0},
        {"zero address", "SMBIOS=0x0\n", false, 0},
        {"first SMBIOS line counts", "SMBIOS=0x1000\nSMBIOS=0x7f9ff000\n", false, 1},
        {"over 32 bits", "SMBIOS=0x17f9ff000\n", false, 0},
    };
    for (const auto &c : cases) {
        FakeSource source;
        vrsrvtest::writeFile(source.efiSystabPath, c.systab);
        source.memory[epAddress] = entryPoint(tableAddress, uint16_t(table.size()));
        source.memory[tableAddress] = table;
        // The read at 0x1000 succeeds, so that case fails on the missing anchors, and the second
        // SMBIOS line must not be tried.
        source.memory[0x1000] = std::vector<uint8_t>(64, 0x11); // no anchors there
        SMBIOS s(true, source);
        EXPECT_EQ(s.GetRecordCount() > 0, c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(s.GetOemType224Flag(), 1) << c.name;
        }
        // The flag query above adds no read, because a table once loaded is kept.
        EXPECT_EQ(source.reads.size(), c.reads) << c.name;
        for (uint64_t a : source.reads)
            EXPECT_NE(a, 0xF0000u) << c.name; // never the legacy window
    }
}

TEST(SMBIOS, ScanOfTheLegacyWindow)
{
    FakeSource tableSource;
    tableSource.generate("--product 'Odd Offset Mk7'");
    const std::vector<uint8_t> table = tableSource.table();
    const uint32_t tableAddress = 0x000E0000;

    std::vector<uint8_t> window(0x10000, 0);
    // A lone "_SM_" without "_DMI_" 16 bytes on is passed over.
    std::memcpy(window.data() + 0x100, "_SM_", 4);
    const std::vector<uint8_t> ep = entryPoint(tableAddress, uint16_t(table.size()));
    // 0x2001 is not a multiple of 16, so the scan must not step over paragraphs.
    std::copy(ep.begin(), ep.end(), window.begin() + 0x2001); // odd offset
    FakeSource source;
    source.memory[0xF0000] = window;
    source.memory[tableAddress] = table;
    SMBIOS s(true, source);
    EXPECT_STREQ(s.GetProductName(), "Odd Offset Mk7");

    // An entry point that does not fit whole at the window's end is not used.
    std::vector<uint8_t> edge(0x10000, 0);
    // These 21 bytes hold both anchors, which end at 16 + 5, but the length and address would lie
    // past the window. Matching anchors alone must not be enough.
    std::copy(ep.begin(), ep.begin() + 21, edge.end() - 21);
    FakeSource none;
    none.memory[0xF0000] = edge;
    none.memory[tableAddress] = table;
    SMBIOS t(true, none);
    EXPECT_EQ(t.GetRecordCount(), 0);
}

TEST(SMBIOS, UuidText)
{
    const uint8_t zero[16] = {};
    uint8_t counting[16];
    for (int i = 0; i < 16; ++i)
        counting[i] = uint8_t(i);
    vrsrv::String text("old");
    FormatSystemUuid(counting, text);
    // The first three groups are stored low byte first and are swapped for the text, so bytes 0 to
    // 3 print as 03020100. The last eight bytes keep their order, and earlier text is replaced.
    EXPECT_STREQ(text.c_str(), "03020100-0504-0706-0809-0A0B0C0D0E0F");
    FormatSystemUuid(zero, text);
    EXPECT_STREQ(text.c_str(), "00000000-0000-0000-0000-000000000000");
    const uint8_t high[16] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10,
                              0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x23};
    FormatSystemUuid(high, text);
    EXPECT_STREQ(text.c_str(), "98BADCFE-5476-1032-AABB-CCDDEEFF0123");
}

TEST(SMBIOS, ReadPhysicalMemoryFromAMemoryFile)
{
    TempDir dir;
    const std::string mem = dir.file("mem");
    std::vector<uint8_t> bytes(3 * 4096);
    // 13 is odd, so 256 bytes in a row all differ and a slightly misplaced read shows up.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 13);
    vrsrvtest::writeFile(mem, bytes.data(), bytes.size());
    const struct {
        // The file ends at 12288. The cases cross page borders, stop exactly at the end, pass it
        // by one byte, ask for nothing, and wrap around the 64-bit range.
        uint64_t address, length;
        bool ok;
    } cases[] = {
        {0, 16, true},   {4096, 100, true},           {4095, 2, true},
        {1, 8190, true}, {12288 - 31, 31, true},      {12288 - 30, 31, false},
        {0, 0, false},   {UINT64_MAX - 5, 10, false},
    };
    for (const auto &c : cases) {
        // At least one byte is allocated, so the zero-length case still passes a real pointer and
        // is refused for its length.
        std::vector<uint8_t> out(c.length ? c.length : 1, 0);
        EXPECT_EQ(ReadPhysicalMemoryFrom(mem.c_str(), c.address, out.data(), c.length), c.ok)
            << c.address << "+" << c.length;
        if (c.ok) {
            EXPECT_EQ(std::memcmp(out.data(), bytes.data() + c.address, c.length), 0);
        }
    }
    uint8_t b;
    EXPECT_FALSE(ReadPhysicalMemoryFrom(dir.file("missing").c_str(), 0, &b, 1));
}

// A reader built without a source takes the installed one; the scope's end
// puts the machine's own back, so no test leaks its table into the next.
TEST(SMBIOS, InstalledSourceServesReadersUntilTheScopeEnds)
{
    FakeSource source;
    ASSERT_EQ(vrsrvtest::run(vrsrvtest::smbiosGen() + " --out '" + source.kernelTablePath +
                             "' --product 'Seam Product'"),
              0);
    // Held as a copy, to be compared after the installed source has come and gone.
    const std::string builtInPath = SMBIOSSource::System().kernelTablePath;
    {
        // The scope closes before source is destroyed, so the installed pointer does not outlive
        // its object.
        vrsrvtest::ScopedSeams seams;
        seams.setSMBIOSSource(&source);
        EXPECT_EQ(&SMBIOSSource::System(), &source);
        SMBIOS reader(true);
        EXPECT_STREQ(reader.GetProductName(), "Seam Product");
    }
    EXPECT_NE(&SMBIOSSource::System(), &source);
    EXPECT_EQ(SMBIOSSource::System().kernelTablePath, builtInPath);
}
