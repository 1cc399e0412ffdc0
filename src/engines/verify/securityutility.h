#pragma once

#include <QString>

// The verification interface every command reaches the package and engine
// checks through. Each operation answers 0 (false) when verified and
// non-zero (true) otherwise; callers treat any non-zero answer as failed.
class CSecurityUtility
{
public:
    virtual ~CSecurityUtility() = default;
    // The component packages directly in the directory.
    virtual int verifyStagedComponents(const QString &directory) = 0;
    // rpm's own signature check of one package.
    virtual bool verifyRpmSignature(const QString &rpmPath) = 0;
    // The engine's files in the directory against an embedded engine list.
    virtual int verifyRUXFiles(const QString &directory) = 0;
    // The maker's keys in rpm's key store; the flag tells whether one was.
    virtual int importKnownKeys(bool &knownKeyPresent) = 0;
    // Whether the package names one of the maker's key ids.
    virtual bool verifyKnownSigner(const QString &rpmPath) = 0;
};
