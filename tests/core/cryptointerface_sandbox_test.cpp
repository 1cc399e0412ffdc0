// Keys from the system's random device, on the real fixed path.
#include "core/cryptointerface.h"

#include <gtest/gtest.h>

namespace {

TEST(CryptoInterfaceDeviceTest, KeysComeFromTheRandomDevice)
{
    // ASSERT returns from the test on failure, so outside the sandbox no key is generated and the
    // device stays unread.
    ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD"))
        << "this test reads /dev/urandom and must run inside sim/sandbox";
    CCryptoInterface crypto;
    ASSERT_EQ(crypto.generateKey(CCryptoInterface::SessionKey), 0);
    ASSERT_EQ(crypto.generateKey(CCryptoInterface::MasterKey), 0);
    QString session, master;
    crypto.exportKey(CCryptoInterface::SessionKey, session, false);
    crypto.exportKey(CCryptoInterface::MasterKey, master, false);
    // No length is given, so a key is 32 bytes, written as 64 hex digits.
    EXPECT_EQ(session.size(), 64);
    EXPECT_EQ(master.size(), 64);
    EXPECT_NE(session, master);
    QString wrapped, plain, cipher;
    ASSERT_EQ(crypto.exportKey(CCryptoInterface::SessionKey, wrapped, true), 0);
    CCryptoInterface other;
    // The master key must go in before the wrapped session key, because the import below unwraps
    // with it.
    other.importKey(CCryptoInterface::MasterKey, master, false);
    ASSERT_EQ(other.importKey(CCryptoInterface::SessionKey, wrapped, true), 0);
    ASSERT_EQ(crypto.encrypt(QStringLiteral("secret"), cipher), 0);
    ASSERT_EQ(other.decrypt(cipher, plain), 0);
    EXPECT_EQ(plain, "secret");
}

} // namespace
