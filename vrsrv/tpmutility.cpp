/*
 * Opens and closes the TPM session around a store operation and runs the token cipher. ConnectTPM
 * takes the cross-process semaphore before it opens the device and binds it to m_tpm;
 * DisconnectTPM goes the other way, so the semaphore is given up last. Both go by m_connected, and
 * a call that finds its work already done only logs a warning. EncryptDecrypt uses no connection
 * and works on its form alone. It mixes the system UUID into the key, so a record does not decrypt
 * on a machine with another UUID.
 */
#include "vrsrv/tpmutility.h"

#include "vrsrv/apptokenconstants.h"
#include "vrsrv/config.h"
#include "vrsrv/nvhandlecache.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/smbios.h"
#include "vrsrv/tpmdevice.h"
#include "vrsrv/tpmlog.h"
#include "vrsrv/tpmsemaphore.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace Oxa {
namespace VNIC {

namespace {

TPMLogContext contextOf(const vrsrv::String &hostAppId, const char *method)
{
    return TPMLogContext(hostAppId, vrsrv::apptoken::kComponentTpmUtility, vrsrv::String(method));
}

void logException(const TPMLogContext &context, const char *prefix, const std::exception &e)
{
    vrsrv::String text(prefix);
    text.append(e.what());
    TPMLog(context, TPMLogMessage{TPMLOG_ERROR, text});
}

// Wipes what it holds when it goes out of scope.
struct SecretBytes {
    Bytes bytes;
    ~SecretBytes() { Cleanse(bytes); }
};

} // namespace

TPMUtility::TPMUtility()
    : m_connected(false), mp_nvHandleCache(&NvHandleCache::Instance()), mp_semaphore(nullptr)
{
}

TPMUtility::~TPMUtility()
{
    // The commands object works on the bound device, so it is unbound before the device is
    // destroyed.
    m_tpm.Bind(nullptr);
    mp_device.reset();
}

// Whoever holds the semaphore must call Release first: the destructor run here closes only the
// lock file, and the semaphore would stay taken. With no object this does nothing.
void TPMUtility::DeleteSemaphore()
{
    delete mp_semaphore;
    mp_semaphore = nullptr;
}

bool TPMUtility::ConnectTPM(const vrsrv::String &hostAppId)
{
    const TPMLogContext context = contextOf(hostAppId, "ConnectTPM");
    // Tells the clean-up at the end whether WaitSignal succeeded. Release posts an open semaphore
    // without asking who took it, so releasing one not taken here could raise its count from 1 to
    // 2 and let two processes in at once.
    bool held = false;
    try {
        if (m_connected) {
            TPMLog(context, TPMLOG_WARN, "Already Connected !");
            return true;
        }
        DeleteSemaphore();
        mp_semaphore = new CTPMSemaphore(&context);
        if (!mp_semaphore->IsValid()) {
            DeleteSemaphore();
            TPMLog(context, TPMLOG_ERROR, "Semaphore object or CreateSeamphore creation failed.");
            return false;
        }
        if (mp_semaphore->WaitSignal(&context) != 0) {
            DeleteSemaphore();
            TPMLog(context, TPMLOG_ERROR, "Semaphore WaitSignal failed.");
            return false;
        }
        held = true;
        TPMLog(context, TPMLOG_INFO, "Semaphore object grabbed successfully.");
        mp_device.reset(new vrsrv::tpm::TpmDevice);
        if (mp_device->Connect(vrsrv::GetConfig().tpmTcti)) {
            m_tpm.Bind(mp_device.get());
            m_connected = true;
            return true;
        }
        // The device is closed while the semaphore is still held, so the next holder does not meet
        // a TPM this process has open.
        mp_device.reset();
        TPMLog(context, TPMLOG_ERROR, "TPM_ConnectTPMFailed");
        mp_semaphore->Release(&context);
        DeleteSemaphore();
        return false;
    } catch (const std::exception &e) {
        logException(context, "Generic Exception ", e);
    } catch (...) {
        TPMLog(context, TPMLOG_ERROR, "Unknown Exception");
    }
    m_tpm.Bind(nullptr);
    mp_device.reset();
    if (held && mp_semaphore)
        mp_semaphore->Release(&context);
    DeleteSemaphore();
    return false;
}

void TPMUtility::DisconnectTPM(const vrsrv::String &hostAppId)
{
    const TPMLogContext context = contextOf(hostAppId, "DisconnectTPM");
    try {
        if (m_connected) {
            // Same order as in ConnectTPM's failure path: unbind, close the device, and only then
            // let the next process in.
            m_tpm.Bind(nullptr);
            mp_device.reset();
            m_connected = false;
            if (mp_semaphore && mp_semaphore->IsValid()) {
                mp_semaphore->Release(&context);
                TPMLog(context, TPMLOG_INFO, "Semaphore object released successfully.");
            }
            DeleteSemaphore();
        } else {
            TPMLog(context, TPMLOG_WARN, "Already Disconnected !");
        }
    } catch (const std::exception &e) {
        logException(context, "Generic Exception ", e);
        DeleteSemaphore();
    } catch (...) {
        TPMLog(context, TPMLOG_ERROR, "Unknown Exception");
        DeleteSemaphore();
    }
}

void TPMUtility::EncryptDecrypt(EncryptDecryptResponseForm &form)
{
    const TPMLogContext context = contextOf(form.hostAppId, "EncryptDecrypt");
    EVP_CIPHER_CTX *cipher = nullptr;
    try {
        // Must come before the copy into the fixed iv array below, which a longer IV would
        // overrun.
        if (form.recordKey.size() != AppTokenFixedBlob::kKeySize ||
            form.iv.size() != AppTokenFixedBlob::kIvSize)
            throw std::invalid_argument("record key or IV of the wrong length");
        vrsrv::String uuid;
        FormatSystemUuid(SharedSMBIOS().GetSystemUUID(), uuid);

        SecretBytes material;
        // The order record key, UUID text, salt is part of the stored format: change it and
        // existing tokens no longer decrypt. SecretBytes wipes the material and the key on the
        // throwing paths too.
        material.bytes = form.recordKey;
        material.bytes.insert(material.bytes.end(), uuid.data(), uuid.data() + uuid.length());
        material.bytes.insert(material.bytes.end(), form.salt.begin(), form.salt.end());
        SecretBytes key;
        key.bytes.resize(32);
        unsigned int keyLength = 0;
        if (EVP_Digest(material.bytes.data(), material.bytes.size(), key.bytes.data(), &keyLength,
                       EVP_sha256(), nullptr) != 1 ||
            keyLength != key.bytes.size())
            throw std::runtime_error("SHA-256 of the key material failed");

        // The record's IV is only read; the cipher works on its own copy.
        unsigned char iv[AppTokenFixedBlob::kIvSize];
        std::copy(form.iv.begin(), form.iv.end(), iv);
        cipher = EVP_CIPHER_CTX_new();
        if (!cipher || EVP_CipherInit_ex(cipher, EVP_aes_256_cfb128(), nullptr, key.bytes.data(),
                                         iv, form.encrypt ? 1 : 0) != 1)
            throw std::runtime_error("AES-256-CFB128 set-up failed");
        EVP_CIPHER_CTX_set_padding(cipher, 0);
        // CFB gives as many bytes as it takes, so the extra IV length is only headroom. A 20-byte
        // token gives produced = 20 and tail = 0, and the resize below cuts the buffer from 20 +
        // kIvSize back to 20.
        Bytes output(form.input.size() + AppTokenFixedBlob::kIvSize);
        int produced = 0;
        int tail = 0;
        if (EVP_CipherUpdate(cipher, output.data(), &produced, form.input.data(),
                             int(form.input.size())) != 1 ||
            EVP_CipherFinal_ex(cipher, output.data() + produced, &tail) != 1)
            throw std::runtime_error("AES-256-CFB128 failed");
        EVP_CIPHER_CTX_free(cipher);
        cipher = nullptr;
        OPENSSL_cleanse(iv, sizeof iv);
        output.resize(size_t(produced + tail));
        // After the swap the form's former buffer belongs to the local vector, which frees it
        // without wiping, so it is wiped first.
        Cleanse(form.output);
        form.output.swap(output);
        form.status = 0;
        TPMLog(context, TPMLOG_INFO, "Success");
    } catch (const std::exception &e) {
        // The pointer is null before the context is made and again after it was freed above, and
        // freeing null does nothing, so no path frees it twice.
        EVP_CIPHER_CTX_free(cipher);
        form.status = VRSRV_RC_Exception;
        logException(context, "Generic Exception ", e);
    }
}

} // namespace VNIC
} // namespace Oxa
