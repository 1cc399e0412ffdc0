#include "rest/redfishlib.h"

#include "kivsettings.h"
#include "testsupport.h"

#include "vrsrv/smbiossource.h"

#include <gtest/gtest.h>

#include <QString>

#include <cstdlib>

namespace {

struct StatusCase {
    const char *operation;
    int status;
    const char *text;
    int expected;
};

TEST(RedfishLibTest, ValidateOutputMapsEveryStatus)
{
    const StatusCase cases[] = {
        {"rawget", 200, "{\"a\":1}", 0},   {"rawget", 200, "plain text", 23},
        {"RAWGET", 200, "plain text", 0}, // the 23 check is case-sensitive
        {"rawpost", 200, "plain text", 0}, {"rawpost", 201, "", 0},
        {"rawpatch", 202, "", 32},         {"rawput", 204, "", 20},
        {"rawget", 400, "", 21},           {"rawget", 401, "", 22},
        {"rawget", 404, "", 72},           {"rawpatch", 412, "", 17},
        {"rawpost", 415, "", 99},          {"rawget", 500, "", 18},
        {"rawget", 503, "", 32},           {"rawget", 0, "", 32},
        {"rawdelete", 301, "", 32},        {"vrgooey", 500, "", 0},
        {"DownloadComp", 404, "", 0},
    };
    for (const StatusCase &c : cases)
        EXPECT_EQ(CRedfishLib::validateOutput(QString::fromLatin1(c.operation), c.status,
                                              QString::fromLatin1(c.text)),
                  c.expected)
            << c.operation << " " << c.status;
}

TEST(RedfishLibTest, LibraryCodesMapByRoad)
{
    const struct {
        int code;
        int channel;
        int vnic;
    } cases[] = {
        {0, 0, 0},   {-13, 128, 1}, {-8, 125, 1}, {-5, 124, 1}, {-11, 1, 131},
        {-12, 1, 1}, {-2, 1, 1},    {-1, 1, 1},   {-62, 1, 1},  {5, 1, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CRedfishLib::mapChannelError(c.code), c.channel) << c.code;
        EXPECT_EQ(CRedfishLib::mapVnicError(c.code), c.vnic) << c.code;
    }
}

TEST(RedfishLibTest, ETagIsTakenFromTheExactHeaderOnly)
{
    const struct {
        std::vector<std::pair<const char *, const char *>> headers;
        const char *expected;
    } cases[] = {
        {{{"ETag", "\"abc\""}}, "abc"},
        {{{"ETag", "W/\"weak1\""}}, "weak1"},
        {{{"etag", "\"lower\""}}, "lower"},
        {{{"Content-Type", "application/json"}}, ""},
        {{}, ""},
        {{{"ETag-Foo", "\"y\""}, {"ETag", "\"x\""}}, "x"},
        {{{"ETag-Foo", "\"y\""}}, ""},
        {{{"ETag", "bare"}}, "bare"},
        {{{"ETag", "\"open"}}, "open"},
        {{{"ETag", "\"first\""}, {"ETag", "\"second\""}}, "first"},
    };
    for (const auto &c : cases) {
        vrsrv::HeaderList headers;
        for (const auto &h : c.headers)
            headers.add(h.first, h.second);
        EXPECT_EQ(CRedfishLib::extractETag(headers), QString::fromLatin1(c.expected))
            << headers.toText().c_str();
    }
}

TEST(RedfishLibTest, BlobCommandsParseAsTheCallersWriteThem)
{
    const struct {
        const char *line;
        bool usable;
        const char *nameSpace;
        const char *key;
        const char *file;
    } cases[] = {
        {"--list --namespace tmp", true, "tmp", "", ""},
        {"--LIST --NAMESPACE tmp", true, "tmp", "", ""},
        {"--list --namespace  tmp", false, "", "", ""}, // two blanks: empty value
        {"--delete --key k1 --namespace tmp", true, "tmp", "k1", ""},
        {"--read --key k1 --namespace tmp", false, "tmp", "k1", ""},
        {"--read --key k1 --namespace tmp -f /tmp/out", true, "tmp", "k1", "/tmp/out"},
        {"--write --key k1 --namespace tmp -f /tmp/in", true, "tmp", "k1", "/tmp/in"},
        {"--write --key k1 -f /tmp/in", false, "", "k1", "/tmp/in"},
        {"--write --key k1 --namespace tmp", false, "tmp", "k1", ""},
        {"--bogus --namespace tmp --key k", false, "tmp", "k", ""},
        {"", false, "", "", ""},
        {"--list --namespace", false, "", "", ""},
        // Values holding option texts are refused.
        {"--write --key a-key --namespace tmp -f /tmp/in", false, nullptr, nullptr, nullptr},
        {"--write --key k --namespace tmp -f /tmp/my-file", false, nullptr, nullptr, nullptr},
        {"--read --key k --namespace x-namespace -f /tmp/o", false, nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        QString ns, key, file;
        EXPECT_EQ(CRedfishLib::parseBlobCommand(QString::fromLatin1(c.line), ns, key, file),
                  c.usable)
            << c.line;
        if (c.nameSpace) {
            EXPECT_EQ(ns, QString::fromLatin1(c.nameSpace)) << c.line;
            EXPECT_EQ(key, QString::fromLatin1(c.key)) << c.line;
            EXPECT_EQ(file, QString::fromLatin1(c.file)) << c.line;
        }
    }
}

TEST(RedfishLibTest, ComponentNamesMustBePlainFileNames)
{
    EXPECT_TRUE(CRedfishLib::isPlainFileName(QStringLiteral("bios-1.2.bin")));
    EXPECT_TRUE(CRedfishLib::isPlainFileName(QStringLiteral("with blank.rpm")));
    EXPECT_TRUE(CRedfishLib::isPlainFileName(QString(255, QLatin1Char('a'))));
    EXPECT_FALSE(CRedfishLib::isPlainFileName(QString(256, QLatin1Char('a'))));
    EXPECT_FALSE(CRedfishLib::isPlainFileName(QString()));
    EXPECT_FALSE(CRedfishLib::isPlainFileName(QStringLiteral("../x")));
    EXPECT_FALSE(CRedfishLib::isPlainFileName(QStringLiteral("..")));
    EXPECT_FALSE(CRedfishLib::isPlainFileName(QStringLiteral(".")));
    EXPECT_FALSE(CRedfishLib::isPlainFileName(QStringLiteral("a/b")));
    EXPECT_FALSE(
        CRedfishLib::isPlainFileName(QStringLiteral("a") + QChar(0) + QStringLiteral("b")));
}

TEST(RedfishLibTest, LoggedBodiesHideSecretsAndUriCredentials)
{
    const QString body = QStringLiteral(
        "{\"UserName\":\"admin\",\"Password\":\"s3cr3tPw\",\"Oem\":{\"AppSecret\":\"xyz\","
        "\"list\":[{\"token\":\"t0k\"}]},\"Image\":\"https://bob:hunter2@10.0.0.1/img.iso\"}");
    const QString logged = CRedfishLib::redactBodyForLog(body);
    for (const char *secret : {"s3cr3tPw", "xyz", "t0k", "hunter2", "bob:"})
        EXPECT_FALSE(logged.contains(QLatin1String(secret)))
            << secret << " in " << qPrintable(logged);
    EXPECT_TRUE(logged.contains(QLatin1String("admin")));
    EXPECT_TRUE(logged.contains(QLatin1String("10.0.0.1/img.iso")));
    EXPECT_TRUE(logged.contains(QLatin1String("<********>")));

    // Text that is not JSON is not shown at all.
    EXPECT_FALSE(CRedfishLib::redactBodyForLog(QStringLiteral("password=abc"))
                     .contains(QLatin1String("abc")));

    // Deep nesting stays bounded.
    QString deep;
    for (int i = 0; i < 200; ++i)
        deep += QStringLiteral("{\"a\":");
    deep += QStringLiteral("\"pw\"");
    for (int i = 0; i < 200; ++i)
        deep += QLatin1Char('}');
    EXPECT_FALSE(CRedfishLib::redactBodyForLog(deep).isEmpty());
}

TEST(RedfishLibTest, IdentityDefaultsToTheFixedApplicationId)
{
    EXPECT_EQ(CRedfishLib::applicationId(), QStringLiteral("97c8c1c8-ce67-0a32-c9fd-e3af2ce845b9"));
    EXPECT_STREQ(CRedfishLib::hostApplicationName(), "Integrated Tidewell Tools");
    EXPECT_EQ(
        CKivSettings::agentDefaults().at(QStringLiteral("app/secret")).fallback.toString().size(),
        72);
}

TEST(RedfishLibTest, TpmAbsenceFromTheTrustedModuleRecord)
{
    // The library reads the table once per process: one child for each.
    const struct {
        const char *options;
        bool absent;
    } cases[] = {{"--oem224 1", false}, {"--oem224 0", true}, {"--oem224 2", true}, {"", true}};
    for (const auto &c : cases) {
        vrsrvtest::TempDir dir;
        SMBIOSSource source;
        source.kernelTablePath = dir.file("DMI");
        source.efiSystabPath = dir.file("systab");
        source.physicalMemoryPath = dir.file("mem");
        ASSERT_EQ(vrsrvtest::run(vrsrvtest::smbiosGen() + " --out '" + source.kernelTablePath +
                                 "' " + c.options),
                  0);
        EXPECT_EXIT(
            {
                vrsrvtest::ScopedSeams seams;
                seams.setSMBIOSSource(&source);
                std::_Exit(CRedfishLib::isTpmAbsent() ? 1 : 0);
            },
            ::testing::ExitedWithCode(c.absent ? 1 : 0), "")
            << c.options;
    }
}

} // namespace
