// Save and retrieve of one application token through the store, on the
// sandbox's swtpm, against the same TPM commands issued by tpm2-tools
// (BM_TpmSaveRetrieve) and issued bare through the ESAPI on one
// connection per operation (BM_TpmStoreVsEsys): the second ratio's
// inverse is the share of the store's time spent in the TPM commands.
#include "vrsrv/config.h"
#include "vrsrv/nvhandlecache.h"
#include "vrsrv/tpmrequesthandler.h"
#include "vrsrv/tpmutility.h"

#include "sandboxbench.h"

#include <benchmark/benchmark.h>

#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace Oxa::VNIC;

namespace {

const char kId[] = "5A1B2C3D-0000-4000-8000-000000000001";
const char kToken[] = "0123456789abcdef0123456789ABCDEF";
const char kSalt[] = "benchmark salt";
const char kAuth[] = "QZR_KOLWEX_BRASTYD";

// Both the store's configuration and the bare ESAPI calls take their connection string from here,
// so the two sides of that comparison talk to the same TPM.
std::string tcti()
{
    const char *t = std::getenv("KIV_SIM_SWTPM_TCTI");
    return t ? t : "";
}

// The index of the record, made by a first save.
uint32_t recordIndex(benchmark::State &state)
{
    vrsrv::Config config;
    config.tpmTcti = tcti();
    // The configuration is set before the first utility is created, and later utilities in the
    // process rely on it too.
    vrsrv::SetConfig(config);
    auto store = CreateTPMUtility();
    if (TPMRequestHandler::SaveAppToken(store.get(), vrsrv::String(kId), vrsrv::String(kToken),
                                        vrsrv::String(kSalt)) != 0) {
        state.SkipWithError("first save failed");
        // Zero doubles as the failure mark: each caller returns at once on it, with the error
        // already recorded in state.
        return 0;
    }
    return NvHandleCache::Instance().GetHandle().value;
}

// The first save happens in recordIndex, before the timed loop, so the loop measures saves over an
// existing record. Each pass creates one utility for the save and another for the retrieve, and
// the cost of creating them is part of the figure.
void BM_TpmSaveRetrieve(benchmark::State &state)
{
    if (!recordIndex(state))
        return;
    for (auto _ : state) {
        auto saver = CreateTPMUtility();
        if (TPMRequestHandler::SaveAppToken(saver.get(), vrsrv::String(kId), vrsrv::String(kToken),
                                            vrsrv::String(kSalt)) != 0)
            state.SkipWithError("save failed");
        auto reader = CreateTPMUtility();
        // kToken has 32 characters, so any other length means the retrieve did not bring back what
        // was saved.
        vrsrv::String token;
        if (TPMRequestHandler::RetrieveAppToken(reader.get(), vrsrv::String(kId),
                                                vrsrv::String(kSalt), token) != 0 ||
            token.length() != 32)
            state.SkipWithError("retrieve failed");
    }
}

// Does the same work through command-line tools, so the figure includes starting a shell and a
// tool process for each of the three commands in a pass.
void BM_TpmSaveRetrieve_Baseline(benchmark::State &state)
{
    const uint32_t index = recordIndex(state);
    if (!index)
        return;
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/kiv-tpm-bench.XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no scratch directory");
        return;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", index);
    // The index is named twice: as the area to access and, after -C, as the object whose password
    // authorises the access.
    const std::string base = std::string(" ") + hex + " -C " + hex + " -P " + kAuth;
    const std::string scratch = dir;
    const std::string read = "tpm2_nvread" + base + " -s 1024 -o " + scratch + "/nv";
    // Reads go to "nv" and writes come from "record". The cut runs once, before timing, so the
    // timed reads never alter what is written back.
    const std::string cut = "head -c 770 " + scratch + "/nv > " + scratch + "/record";
    const std::string write = "tpm2_nvwrite" + base + " -i " + scratch + "/record";
    if (std::system(read.c_str()) != 0 || std::system(cut.c_str()) != 0)
        state.SkipWithError("tpm2-tools failed");
    for (auto _ : state) {
        // Save: read the record, write it back; retrieve: read it.
        if (std::system(read.c_str()) != 0 || std::system(write.c_str()) != 0 ||
            std::system(read.c_str()) != 0)
            state.SkipWithError("tpm2-tools failed");
    }
    const int removed = std::system(("rm -rf " + scratch).c_str());
    (void)removed;
}

// The same measurement under a second name, which gives the ESAPI baseline a partner that differs
// only by the _Baseline suffix.
void BM_TpmStoreVsEsys(benchmark::State &state)
{
    BM_TpmSaveRetrieve(state);
}

// One operation's commands on a connection of its own: the NV buffer
// property, the index's public area, the read and (for a save) the write.
bool esysOperation(uint32_t index, bool write, std::vector<uint8_t> &record)
{
    TSS2_TCTI_CONTEXT *t = nullptr;
    ESYS_CONTEXT *esys = nullptr;
    // From here on ok gates each TPM command: after the first failure the remaining ones are
    // skipped, but control still reaches the cleanup at the end.
    bool ok =
        Tss2_TctiLdr_Initialize(tcti().c_str(), &t) == 0 && Esys_Initialize(&esys, t, nullptr) == 0;
    TPMI_YES_NO more;
    TPMS_CAPABILITY_DATA *cap = nullptr;
    ok = ok &&
         Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
                            TPM2_PT_NV_BUFFER_MAX, 1, &more, &cap) == 0;
    // The property's value is not used; the query is issued for its share of the time. After a
    // failure cap is still null, which Esys_Free accepts.
    Esys_Free(cap);
    // ESAPI calls take an ESYS_TR object and not the raw index, so the index is first turned into
    // one by reading its public area from the TPM.
    ESYS_TR object = ESYS_TR_NONE;
    ok = ok &&
         Esys_TR_FromTPMPublic(esys, index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &object) == 0;
    TPM2B_AUTH auth = {};
    auth.size = uint16_t(std::strlen(kAuth));
    std::memcpy(auth.buffer, kAuth, auth.size);
    // The password is kept with the object in this context; the ESYS_TR_PASSWORD sessions below
    // take it from there, so it must be set before the read.
    ok = ok && Esys_TR_SetAuth(esys, object, &auth) == 0;
    TPM2B_MAX_NV_BUFFER *data = nullptr;
    ok = ok && Esys_NV_Read(esys, object, object, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                            1024, 0, &data) == 0;
    if (ok && data)
        record.assign(data->buffer, data->buffer + 770);
    Esys_Free(data);
    // The write sends back the bytes just read, so the stored content stays the same from pass to
    // pass.
    if (ok && write) {
        TPM2B_MAX_NV_BUFFER buffer;
        buffer.size = uint16_t(record.size());
        std::memcpy(buffer.buffer, record.data(), record.size());
        ok = Esys_NV_Write(esys, object, object, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                           &buffer, 0) == 0;
    }
    // The ESYS context works over the TCTI context, so it is finalised first.
    if (esys)
        Esys_Finalize(&esys);
    if (t)
        Tss2_TctiLdr_Finalize(&t);
    return ok;
}

void BM_TpmStoreVsEsys_Baseline(benchmark::State &state)
{
    const uint32_t index = recordIndex(state);
    if (!index)
        return;
    std::vector<uint8_t> record;
    for (auto _ : state) {
        // A save is a read and a write, a retrieve a read alone; each opens its own connection, so
        // one pass makes two.
        if (!esysOperation(index, true, record) || !esysOperation(index, false, record))
            state.SkipWithError("ESAPI commands failed");
    }
}

BENCHMARK(BM_TpmSaveRetrieve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TpmSaveRetrieve_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TpmStoreVsEsys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TpmStoreVsEsys_Baseline)->Unit(benchmark::kMillisecond);

} // namespace

// Takes effect in both processes: outside it asks for a sandbox with "--swtpm", inside it runs the
// benchmarks registered above.
int main(int argc, char **argv)
{
    return kivbench::SandboxBenchmarkMain(argc, argv, {"--swtpm"});
}
