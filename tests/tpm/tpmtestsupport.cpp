/*
 * Runs tpm2-tools command lines through a shell and turns what they print into values that tests
 * can compare. The nv helpers build their command lines and hand them to tool(), which collects
 * the output and reports a failed command to gtest; the readers then parse that text or load a
 * file from a temporary directory. Defined indices live on in the TPM between calls, so a test
 * that counts them has to call resetTpm() first.
 */
#include "tpmtestsupport.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tpmtest {

std::string swtpmTcti()
{
    const char *tcti = std::getenv("KIV_SIM_SWTPM_TCTI");
    return tcti ? tcti : "swtpm:host=127.0.0.1,port=2321";
}

std::string shimTcti(const std::string &options)
{
    return std::string(KIV_TCTI_SHIM) + ":" + options + ";" + swtpmTcti();
}

std::string tool(const std::string &command, bool allowFailure)
{
    std::string out;
    // With stderr joined in, the failure message below carries the tool's own complaint.
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run: " << command;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int status = pclose(pipe);
    // pclose gives a wait status, not the bare exit code: a tool that exits with 1 shows up here
    // as 256.
    if (status != 0 && !allowFailure) {
        ADD_FAILURE() << command << " failed (" << status << "): " << out;
        return "";
    }
    return out;
}

void resetTpm()
{
    tool("tpm2_clear");
    tool("tpm2_dictionarylockout --clear-lockout");
}

std::vector<uint32_t> nvIndices()
{
    std::vector<uint32_t> out;
    std::istringstream lines(tool("tpm2_getcap handles-nv-index"));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find("0x");
        // stoul stops at the first character that is no hex digit, so "- 0x1000835" gives
        // 0x01000835; lines without "0x" are skipped.
        if (at != std::string::npos)
            out.push_back(uint32_t(std::stoul(line.substr(at), nullptr, 16)));
    }
    return out;
}

std::vector<uint32_t> nvIndicesInStoreRange()
{
    std::vector<uint32_t> out;
    for (uint32_t index : nvIndices())
        if (index >= 0x01000835 && index <= 0x01000BB7)
            out.push_back(index);
    return out;
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

namespace {
// The number after "key: " on the first line holding key at or after from.
uint32_t field(const std::string &text, const std::string &key, size_t from = 0)
{
    const size_t at = text.find(key, from);
    if (at == std::string::npos)
        return 0;
    // Base 0 lets the prefix decide: "0x40004" is read as hex, "1024" as decimal.
    return uint32_t(std::stoul(text.substr(at + key.size()), nullptr, 0));
}
} // namespace

NvInfo nvInfo(uint32_t index)
{
    const std::string text = tool("tpm2_nvreadpublic " + hex(index));
    NvInfo info;
    // "value: " stands under several headings, so the search starts at the wanted one. A missing
    // heading gives npos, and field() then returns 0.
    info.nameAlg = field(text, "value: ", text.find("hash algorithm:"));
    info.attributes = field(text, "value: ", text.find("attributes:"));
    info.size = field(text, "size: ");
    info.hasPolicy = text.find("authorization policy: ") != std::string::npos &&
                     text.find("authorization policy: \n") == std::string::npos;
    return info;
}

void nvDefine(uint32_t index, uint32_t size, const std::string &attributes, const std::string &auth)
{
    // The single quotes keep the shell from taking the bar in authread|authwrite for a pipe.
    tool("tpm2_nvdefine " + hex(index) + " -C o -s " + std::to_string(size) + " -a '" + attributes +
         "'" + (auth.empty() ? "" : " -p '" + auth + "'"));
}

void nvWrite(uint32_t index, const std::string &auth, const Bytes &data, uint32_t offset)
{
    vrsrvtest::TempDir dir;
    vrsrvtest::writeFile(dir.file("in"), data.data(), data.size());
    // Naming the index itself after -C authorizes the write with the index's own value, not the
    // owner's.
    tool("tpm2_nvwrite " + hex(index) + " -C " + hex(index) + " -P '" + auth + "' --offset " +
         std::to_string(offset) + " -i " + dir.file("in"));
}

Bytes nvRead(uint32_t index, const std::string &auth, uint32_t size, uint32_t offset)
{
    vrsrvtest::TempDir dir;
    tool("tpm2_nvread " + hex(index) + " -C " + hex(index) + " -P '" + auth + "' -s " +
         std::to_string(size) + " --offset " + std::to_string(offset) + " -o " + dir.file("out"));
    return vrsrvtest::readBytes(dir.file("out"));
}

void nvUndefine(uint32_t index)
{
    tool("tpm2_nvundefine " + hex(index) + " -C o");
}

vrsrv::Config testConfig(const std::string &tcti, uint32_t semaphoreWaitMs)
{
    vrsrv::Config config;
    config.tpmTcti = tcti;
    config.tpmSemaphoreWaitMs = semaphoreWaitMs;
    return config;
}

} // namespace tpmtest
