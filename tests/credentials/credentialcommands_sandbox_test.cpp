// The clear-credentials, clear-certificate and add-certificate commands
// on the real state interface, adapter and "CKIVOxaDetails" record,
// against the emulator's channel inside sim/sandbox --bmc --pci DIR.
#include "credentialcommandsfixture.h"

#include "app/credentials/addcertificatecommandexecutor.h"
#include "app/credentials/clearoxacredscommandexecutor.h"
#include "app/credentials/deletecertificatecommandexecutor.h"
#include "rest/zevadapter.h"

#include <strings.h>

#include <string>

namespace {

using namespace credtest;

// Runs both clear commands under each status on a freshly filled record. A refusal must return 15,
// add one log line and leave both halves alone. An accepted clear must return 0, empty its own
// half and keep the other.
TEST_F(CredentialCommandsTest, ClearTwinsByRequestStatus)
{
    struct Case {
        const char *status;
        int result;
    };
    const Case cases[] = {
        {"Installing", 15}, {"staging", 15}, {"Activating", 15}, {"Staged", 0}, {"Idle", 0},
    };
    for (const Case &c : cases) {
        for (const bool certificate : {false, true}) {
            SCOPED_TRACE(std::string(c.status) + (certificate ? " certificate" : " credentials"));
            // Refilled on every pass because an accepted clear empties half the record: after
            // "Staged" with credentials the user name is gone, and the certificate pass needs it
            // to show that it survives.
            storeBoth();
            requestStatus(QLatin1String(c.status));
            const QString user = stored("username"), certificatePath = stored("certificatepath");
            ASSERT_FALSE(user.isEmpty());
            ASSERT_FALSE(certificatePath.isEmpty());
            const char *refusal = certificate ? "Oxa certificates cannot be cleared in this state"
                                              : "Oxa credentials cannot be cleared in this state";
            // The log keeps growing across the passes, so the refusal is judged by the difference:
            // one more line for 15, none for 0.
            const int refusals = logCount(refusal);
            int result;
            if (certificate) {
                CDeleteCertificateCommandExecutor e(false, false, &state(), &adapter());
                result = e.execute();
            } else {
                CClearOXACredsCommandExecutor e(false, false, &state());
                result = e.execute();
            }
            EXPECT_EQ(result, c.result);
            if (c.result == 15) {
                EXPECT_EQ(logCount(refusal), refusals + 1);
                EXPECT_EQ(stored("username"), user);
                EXPECT_EQ(stored("certificatepath"), certificatePath);
                continue;
            }
            EXPECT_EQ(logCount(refusal), refusals);
            if (certificate) {
                EXPECT_TRUE(stored("certificatepath").isEmpty());
                EXPECT_TRUE(stored("privatekeypath").isEmpty());
                EXPECT_TRUE(stored("privatekeypassword").isEmpty());
                EXPECT_EQ(stored("username"), user);
            } else {
                EXPECT_TRUE(stored("username").isEmpty());
                EXPECT_TRUE(stored("password").isEmpty());
                EXPECT_EQ(stored("certificatepath"), certificatePath);
            }
            // The clear must leave the record readable and writable by its owner alone. modeOf()
            // gives 0 for a missing file, which fails here too.
            EXPECT_EQ(modeOf(kRecord), 0600u);
        }
    }
}

// The firmware counts for generation 5 only: 2.10 passes and 1.50 is refused, while generation 6
// passes even with 1.0.
TEST_F(CredentialCommandsTest, AddCertificateGateByTypeAndFirmware)
{
    struct Case {
        const char *facts;
        bool allowed;
    };
    const Case cases[] = {
        {R"({"security_state":3,"generation":5,"firmware_major":2,"firmware_minor":10})", true},
        {R"({"security_state":3,"generation":5,"firmware_major":1,"firmware_minor":50})", false},
        {R"({"security_state":3,"generation":6,"firmware_major":1,"firmware_minor":0})", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.facts);
        facts(c.facts);
        restart();
        const int support = logCount("Adding certificates is supported only for Oxa 5");
        // With no parameters given, a run that passes the gate still ends early with 1, which
        // tells it apart from the gate's 15 without any certificate.
        HIntentList none;
        CAddCertificateCommandExecutor e(false, false, &state(), &adapter(), none);
        // Allowed: it goes on to the missing certificate file.
        EXPECT_EQ(e.execute(), c.allowed ? 1 : 15);
        EXPECT_EQ(logCount("Adding certificates is supported only for Oxa 5"),
                  support + (c.allowed ? 0 : 1));
    }
}

// The file does exist at the given path, so the "not present" message can only come from the
// parameter name not being accepted. The names differ from FILENAME by case, by a trailing space
// and by being cut short.
TEST_F(CredentialCommandsTest, CertificateParameterMustBeNamedExactlyFilename)
{
    // A combination the gate lets through; otherwise the result would be 15 and say nothing about
    // the parameter name.
    facts(R"({"security_state":3,"generation":6,"firmware_major":1,"firmware_minor":0})");
    QDir().mkpath(QStringLiteral("/opt/kiv/vital"));
    QFile file{QString::fromLatin1(kCertificate)};
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a certificate\n");
    file.close();
    for (const char *name : {"filename", "FILENAME ", "FILE"}) {
        SCOPED_TRACE(name);
        HSharedPtr record(new CHIntent);
        record->setString(QStringLiteral("parameter_name"), QLatin1String(name));
        record->setString(QStringLiteral("parameter_value"), QLatin1String(kCertificate));
        // Taken before the command runs, so that only this pass's requests are searched below.
        const size_t from = mark();
        CAddCertificateCommandExecutor e(false, false, &state(), &adapter(), {record});
        EXPECT_EQ(e.execute(), 1);
        // The empty path, with the message's spaces simplified.
        EXPECT_GE(logCount("The file is not present in the provided location"), 1);
        // No connection test: the Managers collection is not read.
        for (const Request &r : requestsSince(from)) {
            // Trailing slashes are dropped and case is ignored, so "/redfish/v1/Managers/" is
            // caught as well. The size check keeps a bare "/" from becoming empty.
            std::string path = r.path;
            while (path.size() > 1 && path.back() == '/')
                path.pop_back();
            EXPECT_NE(strcasecmp(path.c_str(), "/redfish/v1/managers"), 0) << r.method;
        }
    }
    EXPECT_NE(stored("certificatepath"), QLatin1String(kCertificate));
}

TEST_F(CredentialCommandsTest, PromptsAsTheUserSeesThem)
{
    facts(R"({"security_state":3,"generation":6,"firmware_major":1,"firmware_minor":0})");
    writeFile(kCertificate, "certificate\n");
    writeFile(kPrivateKey, "key\n");
    const char kTyped[] = "Typed-Pw-58e1";
    const char kKeyPrompt[] = "Enter private key path :";
    const char kQuestion[] = "Does private key has an associated password(yes/no) :";
    // This text contains "password :", which makes onTerminal() hold the answer until echo is off.
    // The question above has "password(yes/no) :" instead, so it is answered at once.
    const char kPasswordPrompt[] = "Enter private key password :";
    struct Case {
        const char *name;
        std::string keyPath;
        std::string answer;
        bool asksPassword;
    };
    // An answer that merely contains yes leads to the password prompt, while an empty line counts
    // as no.
    const Case cases[] = {
        {"yes among other words", kPrivateKey, "Yes please", true},
        {"no", kPrivateKey, "no", false},
        {"empty line", kPrivateKey, "", false},
        {"missing key file", "/opt/kiv/vital/absent.key", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HSharedPtr record(new CHIntent);
        record->setString(QStringLiteral("parameter_name"), QStringLiteral("FILENAME"));
        record->setString(QStringLiteral("parameter_value"), QLatin1String(kCertificate));
        CAddCertificateCommandExecutor e(false, false, &state(), &adapter(), {record});
        // The command runs in a forked child, so only its exit status and the terminal text come
        // back. Answers are typed in order as their prompts appear; one whose prompt never shows
        // is never sent.
        const auto run =
            onTerminal([&e] { return e.execute(); },
                       {{kKeyPrompt, c.keyPath}, {kQuestion, c.answer}, {kPasswordPrompt, kTyped}});
        const std::string &shown = run.second;
        EXPECT_NE(shown.find(kKeyPrompt), std::string::npos) << shown;
        // The key path is echoed, the password is not.
        EXPECT_NE(shown.find(c.keyPath), std::string::npos) << shown;
        EXPECT_EQ(shown.find(kTyped), std::string::npos) << shown;
        EXPECT_EQ(shown.find(kPasswordPrompt) != std::string::npos, c.asksPassword) << shown;
        if (c.keyPath != kPrivateKey) {
            EXPECT_EQ(run.first, 1);
            // A missing key file must end the command before it asks about a password.
            EXPECT_EQ(shown.find(kQuestion), std::string::npos) << shown;
            EXPECT_NE(shown.find("The file " + c.keyPath + " is not present"), std::string::npos);
        } else {
            // Tested against the BMC: a printed outcome either way.
            EXPECT_TRUE(run.first == 0 || run.first == 1) << run.first;
            // The certificate and key are placeholder text, so the test accepts either outcome but
            // insists that one is printed. A time-out gives -1 and fails the check above.
            EXPECT_TRUE(shown.find("Successfully connected to Oxa") != std::string::npos ||
                        shown.find("Oxa connection was unsuccessful") != std::string::npos)
                << shown;
        }
    }
}

} // namespace
