#pragma once

#include <QString>

// Two random keys kept as hex text: the session key encrypts secrets, the
// master key wraps the session key for storage. Results: 0 success, 1
// failure.
class CCryptoInterface
{
public:
    enum KeyType { SessionKey = 0, MasterKey = 1 };

    CCryptoInterface();
    explicit CCryptoInterface(int keyLength);
    ~CCryptoInterface();
    CCryptoInterface(const CCryptoInterface &) = delete;
    CCryptoInterface &operator=(const CCryptoInterface &) = delete;

    int generateKey(int keyType);
    int exportKey(int keyType, QString &out, bool wrap);
    int importKey(int keyType, const QString &in, bool wrap);
    int encrypt(const QString &plainText, QString &out);
    int decrypt(const QString &cipherText, QString &out);

    int keyLength() const { return m_keyLength; }

    // The key that wraps a session key while no master key is set; from
    // the settings file at start-up. Empty reads as the all-zero key.
    static void setWrapKey(const QString &key);
    // Where generateKey reads its random bytes; tests point it elsewhere.
    static void setRandomSource(const QString &path);

private:
    QString wrappingKey() const;

    QString m_masterKey;
    int m_keyLength;
    QString m_sessionKey;
};
