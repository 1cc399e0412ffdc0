/*
 * Finds the SMBIOS structure table, keeps a copy of it in memory and answers record, string and
 * field lookups from that copy. Loading tries the kernel's table file first and then an entry
 * point, located through the EFI system table or by scanning a memory window. One walk over the
 * records then counts them and notes the first of each type. LoadLinux() frees the old table, so
 * CountRecordsAndCreateIndex() must follow it before any lookup, as Load() does.
 */
#include "vrsrv/smbios.h"

#include "vrsrv/alloc.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/smbiossource.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const uint8_t kZeroUuid[16] = {};
const uint32_t kEntryPointLength = 31;
const uint32_t kScanWindowAddress = 0xF0000;
const uint32_t kScanWindowLength = 0x10000;
const long kMaxKernelTable = 0xFFFF;
const size_t kMaxSystabKey = 63;

void trace(const char *message)
{
    VRSRV_DEBUG(VRSRV_DEBUG_I, "%s", message);
}

bool isEntryPoint(const uint8_t *p)
{
    return std::memcmp(p, "_SM_", 4) == 0 && std::memcmp(p + 16, "_DMI_", 5) == 0;
}

// One "key=value" line of the EFI system table: true with the address
// when the key is "SMBIOS" (value hexadecimal, "0x" optional, 32 bits).
bool parseSystabLine(const char *line, bool &isSmbios, uint32_t &address)
{
    // Reported apart from the return value, so that the caller can tell a bad SMBIOS line from a
    // line with another key.
    isSmbios = false;
    const char *eq = std::strchr(line, '=');
    if (!eq || size_t(eq - line) > kMaxSystabKey)
        return false;
    if (size_t(eq - line) != 6 || std::strncmp(line, "SMBIOS", 6) != 0)
        return false;
    isSmbios = true;
    const char *p = eq + 1;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    uint64_t value = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        int v;
        if (*p >= '0' && *p <= '9')
            v = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            v = *p - 'A' + 10;
        else
            break;
        value = value << 4 | uint64_t(v);
        // digits still excludes the current one, so the ninth digit is what fails, leading zeros
        // included. "SMBIOS=0xf05b0" gives 0xF05B0; the line's newline ends the number.
        if (digits >= 8)
            return false;
    }
    if (!digits)
        return false;
    address = uint32_t(value);
    return true;
}

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

SMBIOS::SMBIOS(bool load) : SMBIOS(load, SMBIOSSource::System()) {}

SMBIOS::SMBIOS(bool load, SMBIOSSource &source) : mp_source(&source)
{
    if (load)
        (void)Load(); // every query answers from what was loaded, or nothing
}

SMBIOS::~SMBIOS()
{
    vrsrv::Free(mp_table);
    vrsrv::Free(mp_index);
}

bool SMBIOS::Load()
{
    trace("SMBIOS::Load() start\n");
    // A nonzero record count is the mark of a loaded table. A load that found nothing leaves it at
    // 0, so the next query tries again.
    if (m_recordCount)
        return true;
    LoadLinux();
    CountRecordsAndCreateIndex();
    trace("SMBIOS::Load() end\n");
    return m_recordCount != 0;
}

bool SMBIOS::EnsureLoaded()
{
    return m_recordCount != 0 || Load();
}

void SMBIOS::LoadLinux()
{
    trace("SMBIOS::LoadLinux() start\n");
    // Cleared before the search, so that a failure on both routes leaves no table and length 0.
    vrsrv::Free(mp_table);
    mp_table = nullptr;
    m_length = 0;
    if (GetTableFromKernel())
        return;
    FindTable();
}

bool SMBIOS::GetTableFromKernel()
{
    trace("GetTableFromKernel() start\n");
    bool ok = false;
    FILE *f = std::fopen(mp_source->kernelTablePath.c_str(), "rb");
    if (f) {
        long size = -1;
        if (std::fseek(f, 0, SEEK_END) == 0)
            size = std::ftell(f);
        // size is still -1 if seeking or ftell() failed. Larger files are refused before anything
        // is allocated.
        if (size >= 0 && size <= kMaxKernelTable && std::fseek(f, 0, SEEK_SET) == 0) {
            uint8_t *buffer = static_cast<uint8_t *>(vrsrv::Malloc(size_t(size)));
            // Only a complete read hands the buffer to mp_table. After a short one it is freed and
            // LoadLinux() goes on to FindTable().
            if (std::fread(buffer, 1, size_t(size), f) == size_t(size)) {
                mp_table = buffer;
                m_length = int32_t(size);
                ok = true;
            } else {
                vrsrv::Free(buffer);
            }
        }
        std::fclose(f);
    }
    trace("GetTableFromKernel() end\n");
    return ok;
}

void SMBIOS::FindTable()
{
    trace("FindTable() start\n");
    uint32_t tableAddress = 0;
    uint32_t tableLength = 0;
    FILE *systab = std::fopen(mp_source->efiSystabPath.c_str(), "r");
    if (systab) {
        uint32_t entry = 0;
        bool found = false;
        char *line = nullptr;
        size_t room = 0;
        while (!found && getline(&line, &room, systab) > 0) {
            bool isSmbios = false;
            uint32_t address = 0;
            const bool valid = parseSystabLine(line, isSmbios, address);
            if (isSmbios) {
                // The first SMBIOS line ends the search even when its value is malformed; entry is
                // then 0.
                found = true;
                entry = valid ? address : 0;
            }
        }
        // getline() allocated this buffer with malloc, so it goes back through std::free and not
        // vrsrv::Free.
        std::free(line);
        std::fclose(systab);
        // Once the EFI system table could be opened, the memory window is not scanned as a
        // fallback.
        if (!entry)
            return;
        uint8_t ep[kEntryPointLength];
        if (mp_source->ReadPhysicalMemory(entry, ep, sizeof ep) && isEntryPoint(ep)) {
            // The entry point holds the table length in bytes 22 and 23 and the address in bytes
            // 24 to 27, low byte first: 0x34 0x12 is 0x1234. Two bytes limit the length to 65535,
            // so it fits m_length.
            tableLength = uint32_t(ep[22]) | uint32_t(ep[23]) << 8;
            tableAddress = le32(ep + 24);
        }
    } else {
        uint8_t *window = static_cast<uint8_t *>(vrsrv::Malloc(kScanWindowLength));
        if (mp_source->ReadPhysicalMemory(kScanWindowAddress, window, kScanWindowLength)) {
            // Tries every byte offset. The last one is 65536 - 31 = 65505, so a candidate's fields
            // stay inside the window.
            for (uint32_t i = 0; i + kEntryPointLength <= kScanWindowLength; ++i) {
                if (isEntryPoint(window + i)) {
                    tableLength = uint32_t(window[i + 22]) | uint32_t(window[i + 23]) << 8;
                    tableAddress = le32(window + i + 24);
                    break;
                }
            }
        }
        vrsrv::Free(window);
    }
    trace("FindTable() end\n");
    if (!tableAddress || !tableLength)
        return;
    uint8_t *buffer = static_cast<uint8_t *>(vrsrv::Malloc(tableLength));
    if (!mp_source->ReadPhysicalMemory(tableAddress, buffer, tableLength)) {
        vrsrv::Free(buffer);
        return;
    }
    mp_table = buffer;
    m_length = int32_t(tableLength);
    trace("SMBIOS::LoadLinux() end\n");
}

void SMBIOS::CountRecordsAndCreateIndex()
{
    trace("SMBIOS::CountRecordsAndCreateIndex() start\n");
    if (mp_table) {
        // The old index may point into a table already freed, so it is rebuilt. Calloc leaves null
        // for types that do not occur, and a one-byte type cannot exceed the 256 entries.
        vrsrv::Free(mp_index);
        mp_index = static_cast<const uint8_t **>(vrsrv::Calloc(256, sizeof(const uint8_t *)));
        int32_t count = 0;
        for (const uint8_t *r = m_length > 0 ? mp_table : nullptr; r; r = GetNextRecord(r)) {
            ++count;
            if (!mp_index[r[0]])
                mp_index[r[0]] = r;
        }
        m_recordCount = count;
    }
    trace("SMBIOS::CountRecordsAndCreateIndex() end\n");
}

bool SMBIOS::InTable(const uint8_t *record) const
{
    return record && mp_table && record >= mp_table && record < mp_table + m_length;
}

const uint8_t *SMBIOS::GetFirstRecordOfType(int type)
{
    trace("SMBIOS::GetFirstRecordOfType() start\n");
    if (type < 0 || type > 255)
        return nullptr;
    trace("SMBIOS::GetFirstRecordOfType() end\n");
    // Without an index the walk starts at the first record whatever its type, and
    // GetRecordByType() sorts out the types.
    if (mp_index)
        return mp_index[type];
    return m_length > 0 ? mp_table : nullptr;
}

const uint8_t *SMBIOS::GetNextRecord(const uint8_t *record) const
{
    if (!InTable(record))
        return nullptr;
    const uint32_t length = uint32_t(m_length);
    const uint32_t offset = uint32_t(record - mp_table);
    // The record's length is its byte 1, which must lie in the table before it is read.
    if (offset + 1 >= length)
        return nullptr;
    // The string set begins after the formatted area and ends in two zeros.
    for (uint32_t p = offset + record[1]; p + 1 < length; ++p) {
        // A record at offset 0 with length 4 and the string "AB" has its two zeros at 6 and 7, so
        // the next record is at 8. If that would be at or past the table end, this was the last
        // record.
        if (mp_table[p] == 0 && mp_table[p + 1] == 0)
            return p + 2 < length ? mp_table + p + 2 : nullptr;
    }
    return nullptr;
}

const uint8_t *SMBIOS::GetRecordByType(int type, int n)
{
    trace("SMBIOS::GetRecordByType() start\n");
    if (n >= 0 && EnsureLoaded()) {
        for (const uint8_t *r = GetFirstRecordOfType(type); r; r = GetNextRecord(r)) {
            // GetNextRecord() steps to records of other types too; they must not count towards n.
            if (r[0] != type)
                continue;
            if (n == 0)
                return r;
            --n;
        }
    }
    trace("SMBIOS::GetRecordByType() end\n");
    return nullptr;
}

const char *SMBIOS::GetString(const uint8_t *record, int n)
{
    trace("SMBIOS::GetString() start\n");
    // Strings are numbered from 1, and 0 in a record's field means that it has none.
    if (n <= 0 || !record)
        return "";
    const char *result = "";
    if (InTable(record)) {
        const uint32_t length = uint32_t(m_length);
        const uint32_t offset = uint32_t(record - mp_table);
        // If the length byte is outside the table, p starts at the end and the loop does not run.
        uint32_t p = offset + 1 < length ? offset + record[1] : length;
        for (int k = 1; p < length && mp_table[p] != 0; ++k) {
            const void *end = std::memchr(mp_table + p, 0, length - p);
            // A string without its zero before the table end is absent.
            if (!end)
                break;
            // After a 4-byte record, "A" is at 4 and "BC" at 6. For n = 2 the first pass moves p
            // to 6 and the second returns "BC". For n = 3 p reaches the zero at 9 that closes the
            // set, and the result stays empty.
            if (k == n) {
                result = reinterpret_cast<const char *>(mp_table + p);
                break;
            }
            p = uint32_t(static_cast<const uint8_t *>(end) - mp_table) + 1;
        }
    }
    trace("SMBIOS::GetString() end\n");
    return result;
}

bool SMBIOS::HasField(const uint8_t *record, uint32_t offset, uint32_t width) const
{
    if (!InTable(record))
        return false;
    const uint64_t at = uint64_t(record - mp_table);
    if (at + 1 >= uint64_t(m_length))
        return false;
    // Summed in 64 bits so that a large offset plus width cannot wrap and pass. The UUID, 16 bytes
    // at offset 8, needs a record length of at least 24.
    const uint64_t end = uint64_t(offset) + width;
    return end <= record[1] && at + end <= uint64_t(m_length);
}

uint8_t SMBIOS::GetByte(const uint8_t *record, uint32_t offset) const
{
    return HasField(record, offset, 1) ? record[offset] : 0;
}

const char *SMBIOS::GetProductName()
{
    const uint8_t *r = GetRecordByType(1, 0);
    // Also covers a null r, since HasField() is false for anything outside the table.
    if (!HasField(r, 5, 1))
        return "";
    return GetString(r, r[5]);
}

const uint8_t *SMBIOS::GetSystemUUID()
{
    const uint8_t *r = GetRecordByType(1, 0);
    return HasField(r, 8, 16) ? r + 8 : kZeroUuid;
}

int SMBIOS::GetOemType224Flag()
{
    const uint8_t *r = GetRecordByType(224, 0);
    return HasField(r, 4, 1) ? (r[4] & 1) : 0;
}

SMBIOS &SharedSMBIOS()
{
    // Built once, on the first call, and the source in force at that moment is the one it keeps. A
    // source installed later does not reach it.
    static SMBIOS shared(false);
    return shared;
}

int GetOemType224Flag()
{
    return SharedSMBIOS().GetOemType224Flag();
}

void FormatSystemUuid(const uint8_t *uuid, vrsrv::String &out)
{
    const uint8_t *u = uuid ? uuid : kZeroUuid;
    // The first three groups are stored low byte first: 33 22 11 00 prints as 00112233 and 55 44
    // as 4455. The remaining bytes print in stored order.
    out.format("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", le32(u),
               unsigned(u[4] | u[5] << 8), unsigned(u[6] | u[7] << 8), u[8], u[9], u[10], u[11],
               u[12], u[13], u[14], u[15]);
}
