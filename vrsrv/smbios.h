#pragma once

#include "vrsrv/string.h"

#include <cstdint>

class SMBIOSSource;

// Reads the firmware's SMBIOS structure table and answers lookups on it.
// Records, strings and the UUID handed out point into the table and stay
// valid while the object lives. A field outside a record's formatted
// area or past the table end reads as absent.
class SMBIOS
{
public:
    explicit SMBIOS(bool load);
    // The same with another source of bytes (kept by reference).
    SMBIOS(bool load, SMBIOSSource &source);
    ~SMBIOS();
    SMBIOS(const SMBIOS &) = delete;
    SMBIOS &operator=(const SMBIOS &) = delete;

    [[nodiscard]] bool Load();
    [[nodiscard]] bool EnsureLoaded();
    void LoadLinux();
    void CountRecordsAndCreateIndex();

    const uint8_t *GetFirstRecordOfType(int type);
    const uint8_t *GetNextRecord(const uint8_t *record) const;
    const uint8_t *GetRecordByType(int type, int n);
    const uint8_t *GetSystemInformationRecord(int n) { return GetRecordByType(1, n); }
    const uint8_t *GetOemType224Record(int n) { return GetRecordByType(224, n); }
    // Never null: the empty string when absent.
    const char *GetString(const uint8_t *record, int n);
    const char *GetProductName();
    const uint8_t *GetSystemUUID();
    int GetOemType224Flag();

    // Whether [offset, offset + width) lies inside the record's formatted
    // area and inside the table.
    [[nodiscard]] bool HasField(const uint8_t *record, uint32_t offset, uint32_t width) const;
    // The byte at offset, or 0 when HasField is false.
    uint8_t GetByte(const uint8_t *record, uint32_t offset) const;

    [[nodiscard]] int32_t GetTableLength() const { return m_length; }
    [[nodiscard]] int32_t GetRecordCount() const { return m_recordCount; }
    const uint8_t *GetTable() const { return mp_table; }

private:
    [[nodiscard]] bool GetTableFromKernel();
    void FindTable();
    [[nodiscard]] bool InTable(const uint8_t *record) const;

    uint8_t *mp_table = nullptr;
    int32_t m_length = 0;
    int32_t m_recordCount = 0;
    const uint8_t **mp_index = nullptr;
    SMBIOSSource *mp_source;
};

// The process's shared reader, built without loading; it loads on its
// first query.
SMBIOS &SharedSMBIOS();
// Bit 0 of byte 4 of the shared reader's first type 224 record.
int GetOemType224Flag();
// The UUID as 36 upper-case hex characters, the first three groups
// little-endian.
void FormatSystemUuid(const uint8_t *uuid, vrsrv::String &out);
