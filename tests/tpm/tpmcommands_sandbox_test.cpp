// The project's TPM layer against the sandbox's swtpm, directly and
// through the TCTI shim that plays a TPM with a smaller NV buffer.
#include "tpmtestsupport.h"
#include "vrsrv/tpmcommands.h"
#include "vrsrv/tpmdevice.h"

#include <gtest/gtest.h>

#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

using namespace vrsrv::tpm;

namespace {

const uint32_t kIndex = 0x01000900;
// Used both by the tpm2-tools helpers and by the layer under test, so each side can open an index
// the other one defined or wrote.
const std::string kAuth = "TEST_AUTH_VALUE_18";

// Multiplying by 7 alone repeats every 256 bytes, and then 256-byte pieces written in the wrong
// order would go unnoticed. Adding i / 256 shifts each block: byte 0 is 0, byte 256 is 1 and byte
// 512 is 2.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 7 + i / 256);
    return b;
}

Handle indexHandle()
{
    Handle h;
    h.value = kIndex;
    h.authValue.assign(kAuth.begin(), kAuth.end());
    return h;
}

class TpmLayer : public ::testing::Test
{
protected:
    void SetUp() override { tpmtest::resetTpm(); }

    // A failed ASSERT leaves only this helper, not the calling test, so the commands then stay
    // without a new binding.
    void connect(const std::string &tcti)
    {
        ASSERT_TRUE(device.Connect(tcti)) << device.LastError();
        tpm.Bind(&device);
    }

    // Declared before the commands that are bound to it, so it is destroyed after them.
    TpmDevice device;
    TpmCommands tpm;
};

} // namespace

// The TSS's log level is set while the program loads; a connect changes no
// environment variable, since another thread may read the environment.
// First in the file, so that no earlier connect of this process counts.
TEST_F(TpmLayer, ConnectLeavesTheEnvironmentAlone)
{
    ASSERT_NE(getenv("TSS2_LOG"), nullptr) << "set before main";
    unsetenv("TSS2_LOG");
    connect(tpmtest::swtpmTcti());
    // A command and a close are included so that the check covers a whole connection, not just its
    // start.
    tpm.GetRandom(8);
    device.Close();
    EXPECT_EQ(getenv("TSS2_LOG"), nullptr);
    // Put back for the tests that run later in the same process.
    setenv("TSS2_LOG", "all+NONE", 1);
}

TEST_F(TpmLayer, FailedCommandThrowsUnlessErrorsAllowed)
{
    connect(tpmtest::swtpmTcti());
    // The index doesn't exist after the reset in SetUp, so reading its public area is a dependable
    // failure. The code is kept for comparison with the one the exception carries.
    const uint32_t rc = tpm.AllowErrors().NV_ReadPublic(kIndex);
    EXPECT_NE(rc, 0u);
    EXPECT_EQ(tpm.LastResponseCode(), rc);
    // The allowance covers one command only.
    try {
        tpm.NV_ReadPublic(kIndex);
        FAIL() << "no exception";
    } catch (const TpmError &e) {
        EXPECT_EQ(e.responseCode(), rc);
        EXPECT_NE(std::string(e.what()).find(ResponseCodeName(rc)), std::string::npos);
    }
    EXPECT_NE(ResponseCodeName(rc).find("0x0000018B"), std::string::npos) << ResponseCodeName(rc);
}

TEST_F(TpmLayer, RandomBytes)
{
    connect(tpmtest::swtpmTcti());
    const Bytes a = tpm.GetRandom(32);
    const Bytes b = tpm.GetRandom(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(tpm.GetRandom(16).size(), 16u);
    EXPECT_NE(a, b);
}

TEST_F(TpmLayer, DefineReadWriteUndefine)
{
    connect(tpmtest::swtpmTcti());
    NvPublic pub;
    pub.index = kIndex;
    pub.attributes = kNvAuthRead | kNvAuthWrite;
    pub.dataSize = 1024;
    Bytes name;
    ASSERT_EQ(tpm.NV_DefineSpace(kRhOwner, indexHandle().authValue, pub, &name), 0u);
    EXPECT_EQ(name.size(), 34u); // algorithm id and SHA-256
    NvPublic read;
    ASSERT_EQ(tpm.NV_ReadPublic(kIndex, &read), 0u);
    // Exact equality holds only before the first write, since the TPM then sets the written bit
    // that is checked further down.
    EXPECT_EQ(read.attributes, kNvAuthRead | kNvAuthWrite);
    EXPECT_EQ(read.dataSize, 1024u);
    EXPECT_EQ(read.nameAlg, kAlgSha256);

    const Bytes data = pattern(770);
    ASSERT_EQ(tpm.NV_Write(indexHandle(), data, 0), 0u);
    Bytes back;
    ASSERT_EQ(tpm.NV_Read(indexHandle(), 770, 0, back), 0u);
    EXPECT_EQ(back, data);
    ASSERT_EQ(tpm.NV_ReadPublic(kIndex, &read), 0u);
    EXPECT_TRUE(read.attributes & kNvWritten);

    // A wrong authorization value is a response code, not data.
    Handle wrong = indexHandle();
    // Flips the lowest bit of the last character, turning 8 into 9, so the value keeps its length
    // and only its content is wrong. The buffer still holds 770 bytes from the good read, so
    // finding it empty shows that a failed read clears it.
    wrong.authValue.back() ^= 1;
    EXPECT_NE(tpm.AllowErrors().NV_Read(wrong, 16, 0, back), 0u);
    EXPECT_TRUE(back.empty());

    ASSERT_EQ(tpm.NV_UndefineSpace(kRhOwner, kIndex), 0u);
    device.Close();
    // Checked from outside: nothing left.
    EXPECT_TRUE(tpmtest::nvIndices().empty());
}

// The same command object must report 1024 and then 256, so the limit has to follow the connection
// and not be kept from the first one.
TEST_F(TpmLayer, NvBufferOfTheTpmAndOfTheShim)
{
    connect(tpmtest::swtpmTcti());
    EXPECT_EQ(tpm.NvBufferMax(), 1024u);
    device.Close();
    connect(tpmtest::shimTcti("nvmax=256"));
    EXPECT_EQ(tpm.NvBufferMax(), 256u);
}

TEST_F(TpmLayer, ShimRefusesNvCommandsLargerThanItsBuffer)
{
    tpmtest::nvDefine(kIndex, 1024, "authread|authwrite", kAuth);
    tpmtest::nvWrite(kIndex, kAuth, pattern(1024));
    // Straight through the ESAPI, without the layer's splitting.
    TSS2_TCTI_CONTEXT *tcti = nullptr;
    ASSERT_EQ(Tss2_TctiLdr_Initialize(tpmtest::shimTcti("nvmax=256").c_str(), &tcti),
              TSS2_RC_SUCCESS);
    ESYS_CONTEXT *esys = nullptr;
    ASSERT_EQ(Esys_Initialize(&esys, tcti, nullptr), TSS2_RC_SUCCESS);
    ESYS_TR object = ESYS_TR_NONE;
    // ESAPI calls take an object of their own in place of the raw index, and the authorization
    // value is attached to that object before the password session uses it.
    ASSERT_EQ(
        Esys_TR_FromTPMPublic(esys, kIndex, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &object), 0u);
    TPM2B_AUTH auth = {};
    auth.size = uint16_t(kAuth.size());
    std::copy(kAuth.begin(), kAuth.end(), auth.buffer);
    ASSERT_EQ(Esys_TR_SetAuth(esys, object, &auth), 0u);
    TPM2B_MAX_NV_BUFFER *data = nullptr;
    // 257 is one byte over the shim's limit and 256 is exactly at it, so the two reads fix the
    // boundary.
    EXPECT_EQ(Esys_NV_Read(esys, object, object, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, 257,
                           0, &data),
              0x1C4u);
    Esys_Free(data);
    data = nullptr;
    EXPECT_EQ(Esys_NV_Read(esys, object, object, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, 256,
                           0, &data),
              0u);
    Esys_Free(data);
    // The ESAPI context goes first because it still uses the TCTI, which it doesn't free when the
    // caller supplied it.
    Esys_Finalize(&esys);
    Tss2_TctiLdr_Finalize(&tcti);
}

TEST_F(TpmLayer, SplitReadsAndWritesOnASmallNvBuffer)
{
    tpmtest::nvDefine(kIndex, 1024, "authread|authwrite", kAuth);
    // The sizes cover even and uneven splits. With full pieces, 1024 bytes take four of 256, or
    // 500 + 500 + 24, or 1000 + 24.
    for (const char *options : {"nvmax=256", "nvmax=500", "nvmax=1000"}) {
        SCOPED_TRACE(options);
        connect(tpmtest::shimTcti(options));
        const Bytes data = pattern(1024);
        ASSERT_EQ(tpm.NV_Write(indexHandle(), data, 0), 0u);
        Bytes back;
        ASSERT_EQ(tpm.NV_Read(indexHandle(), 1024, 0, back), 0u);
        EXPECT_EQ(back, data);
        // An offset inside the index moves every piece.
        ASSERT_EQ(tpm.NV_Read(indexHandle(), 600, 300, back), 0u);
        EXPECT_EQ(back, Bytes(data.begin() + 300, data.begin() + 900));
        device.Close();
        // Checked with tpm2-tools straight on swtpm.
        EXPECT_EQ(tpmtest::nvRead(kIndex, kAuth, 1024), data);
        // Each round writes the same pattern, so without zeroing the index a write that did
        // nothing would pass on the previous round's data.
        tpmtest::nvWrite(kIndex, kAuth, Bytes(1024, 0));
    }
}

// Five indices exist but the shim returns two handles at a time, so the first answer stops at
// 0x01000841 and reports more. The query that starts at the last index finds just that one and
// reports no more, and its result replaces the earlier handles.
TEST_F(TpmLayer, HandleCapabilityPagesThroughTheShim)
{
    for (uint32_t i = 0; i < 5; ++i)
        tpmtest::nvDefine(0x01000840 + i, 8, "ownerread|ownerwrite", "");
    connect(tpmtest::shimTcti("caphandles=2"));
    bool more = false;
    CapabilityData data;
    ASSERT_EQ(tpm.GetCapability(kCapHandles, 0x01000835, 899, more, data), 0u);
    EXPECT_TRUE(data.present);
    EXPECT_EQ(data.capability, kCapHandles);
    EXPECT_TRUE(more);
    EXPECT_EQ(data.handles, (std::vector<uint32_t>{0x01000840, 0x01000841}));
    ASSERT_EQ(tpm.GetCapability(kCapHandles, 0x01000844, 899, more, data), 0u);
    EXPECT_FALSE(more);
    EXPECT_EQ(data.handles, (std::vector<uint32_t>{0x01000844}));
}

TEST_F(TpmLayer, NoDeviceNoCommands)
{
    EXPECT_FALSE(device.Connect("swtpm:host=127.0.0.1,port=1"));
    EXPECT_FALSE(device.LastError().empty());
    EXPECT_FALSE(device.IsConnected());
    EXPECT_FALSE(device.Connect("no-such-tcti-library"));
    // Binding a device that failed to connect is allowed. Commands then fail like any other: a
    // nonzero code when errors are allowed, otherwise a TpmError. An object never bound behaves
    // the same way with errors allowed.
    tpm.Bind(&device);
    EXPECT_NE(tpm.AllowErrors().NV_ReadPublic(kIndex), 0u);
    EXPECT_THROW(tpm.GetRandom(16), TpmError);
    TpmCommands unbound;
    Bytes out;
    EXPECT_NE(unbound.AllowErrors().NV_Read(indexHandle(), 16, 0, out), 0u);
}
