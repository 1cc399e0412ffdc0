// The session over the local channel (types 5 and 6) against the emulator
// inside sim/sandbox --bmc --pci DIR: logins by security state, the legacy
// service's header suppression, the re-login after an access refusal,
// repository downloads and the blob-store route.
#include "redfishlibsandbox.h"

#include "vrsrv/channelsecurity.h"
#include "vrsrv/oxastatus.h"

#include <QFile>

#include <cerrno>

#include <string>

namespace {

// SetUp registers this account with the emulator, so a session built with the pair can log in on
// the user road. The password is also put on the log's forbidden list there.
const char kUser[] = "chanadmin";
const char kPassword[] = "Chan-Pw-4411-secret";
// SetUp creates this resource in the emulator's tree. Its body carries an "Id" member, which the
// tests look for in the output as proof that a GET really arrived.
const char kResource[] = "/redfish/v1/Managers/1";
// The management commands behind the status query and the Redfish route.
const int kStatusCommand = 0x0002;
// Faults set on this command hit the Redfish requests of a session and leave the status command
// working, so a test can fail a rawget after detection has succeeded.
const int kBlobCommand = 0x011C;
// Start of the line logged after a login, followed by a space and the return code. Tests count it
// to count logins, and append a code to check the result.
const char kLoginLine[] = "In CRedfishLib(), retCode of login is";

// Fixture for sessions over the channel. A test first sets generation and security state with
// facts(), then builds a CRedfishLib, because the constructor already detects the type and logs
// in. Requests go through call(), which returns the result code and leaves the body in m_out and
// the tag in m_etag. Expectations are then read from three places: that result, the emulator's
// request log since a mark, and the count of lines in the session's log.
class RedfishLibChannelTest : public sessiontest::SessionSandboxTest
{
protected:
    RedfishLibChannelTest() : SessionSandboxTest("channel") {}
    void SetUp() override
    {
        SessionSandboxTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the commands below would run against an emulator that may not have started.
        if (HasFatalFailure())
            return;
        resource(kResource);
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        m_bmc.command("security-user", user);
        // Registered before a test builds its session, so a password written during the very first
        // login is also reported by leaked().
        m_log.forbid(QLatin1String(kPassword));
    }
    // The next count requests of this method and path are answered with status, after which the
    // resource answers normally again. The call is qualified because this member hides the base
    // one, which also takes a body.
    void fail(const std::string &method, const std::string &path, int status, int count = 1)
    {
        SessionSandboxTest::fail(method, path, status, "{}", count);
    }
    // The "redfish" entries of the channel's request log since the mark.
    Json::Value redfishRequests(uint64_t mark)
    {
        Json::Value out(Json::arrayValue);
        // The log can hold entries of other kinds, so only those with method, path and headers are
        // kept. Log order is preserved, which lets tests take the last element as the newest
        // request.
        for (const Json::Value &r : m_bmc.requests(mark))
            if (r.isMember("method") && r.isMember("path") && r.isMember("headers"))
                out.append(r);
        return out;
    }
};

TEST_F(RedfishLibChannelTest, UserLoginOutsideProductionReachesTheTree)
{
    // Generation 5 in security state 4, the state read back below as "High Security". It has to be
    // set before the session exists, since the constructor acts on it.
    facts(5, 4);
    CRedfishLib s(QLatin1String(kUser), QLatin1String(kPassword), true);
    EXPECT_TRUE(s.oxaDetected());
    EXPECT_EQ(s.oxaType(), 5);
    // Marked after construction, so that whatever the constructor sent stays out of the list
    // examined below.
    const uint64_t mark = m_bmc.requestMark();
    EXPECT_EQ(call(s, "rawget", QLatin1String(kResource)), 0);
    EXPECT_TRUE(m_out.contains(QLatin1String("\"Id\"")));
    EXPECT_FALSE(m_etag.isEmpty());
    const Json::Value requests = redfishRequests(mark);
    // Fatal, because the index below is size() - 1, which would wrap around to a huge unsigned
    // value on an empty list.
    ASSERT_GE(requests.size(), 1u);
    EXPECT_TRUE(hasHeader(requests[requests.size() - 1], "OData-Version"));
    EXPECT_TRUE(m_log.text().contains(QLatin1String("Passing available Oxa credentials to login")));
    QString state;
    // The return value is an error flag: false means the state was read and its text stored in the
    // argument.
    EXPECT_FALSE(s.getSecurityState(state));
    EXPECT_EQ(state, QStringLiteral("High Security"));
    // Types 5 and 6 never make the session valid for the adapter.
    EXPECT_FALSE(s.isSessionValid());
    EXPECT_TRUE(m_log.leaked().isEmpty());
}

TEST_F(RedfishLibChannelTest, LegacyServiceSendsNoODataVersion)
{
    facts(6, 4);
    // The false as third argument selects the legacy service. The test above passes true and finds
    // the OData-Version header that must be missing here.
    CRedfishLib s(QLatin1String(kUser), QLatin1String(kPassword), false);
    const uint64_t mark = m_bmc.requestMark();
    EXPECT_EQ(call(s, "rawpatch", QLatin1String(kResource), QStringLiteral("{\"Name\":\"x\"}")), 0);
    const Json::Value requests = redfishRequests(mark);
    ASSERT_GE(requests.size(), 1u);
    const Json::Value &patch = requests[requests.size() - 1];
    EXPECT_FALSE(hasHeader(patch, "OData-Version"));
    bool provider = false;
    // Each header is logged as a pair of name and value. The result is accumulated over the list,
    // so the provider header may stand at any position.
    for (const Json::Value &h : patch["headers"])
        provider = provider || (h[0].asString() == "X-QRTP-ZEV-PROVIDER-ID" &&
                                h[1].asString() == "VRKIV-PROVIDER");
    EXPECT_TRUE(provider);
}

TEST_F(RedfishLibChannelTest, NoUserOutsideProductionMakesNoLogin)
{
    facts(6, 4);
    CRedfishLib s(QString(), QString(), true);
    EXPECT_EQ(s.oxaType(), 6);
    EXPECT_FALSE(m_log.text().contains(QLatin1String("Passing available Oxa credentials")));
    // An access refusal (125) with nothing stored to log in with: no
    // re-login and no repeat.
    const uint64_t mark = m_bmc.requestMark();
    // Just one refusal is armed. Had the session repeated the GET, the second one would have been
    // answered and the call would return 0 with two requests, so 125 with one request proves that
    // no repeat took place.
    fail("GET", kResource, 401);
    EXPECT_EQ(call(s, "rawget", QLatin1String(kResource)), 125);
    EXPECT_EQ(redfishRequests(mark).size(), 1u);
    EXPECT_FALSE(m_log.text().contains(QLatin1String("Unable to login to Oxa")));
}

TEST_F(RedfishLibChannelTest, AccessRefusalWithCredentialsLogsInAgainOnce)
{
    facts(5, 4);
    CRedfishLib s(QLatin1String(kUser), QLatin1String(kPassword), true);
    const uint64_t mark = m_bmc.requestMark();
    // One refusal: the first GET gets the 401, the session logs in again, and the second GET is
    // answered. That makes two requests and result 0.
    fail("GET", kResource, 401);
    EXPECT_EQ(call(s, "rawget", QLatin1String(kResource)), 0);
    EXPECT_EQ(redfishRequests(mark).size(), 2u);
    EXPECT_TRUE(m_out.contains(QLatin1String("\"Id\"")));

    // A repeat refused again is not repeated once more.
    const uint64_t again = m_bmc.requestMark();
    // Two refusals cover the call and its one repeat. A third GET would have succeeded, so result
    // 125 with two requests shows that the session stopped there.
    fail("GET", kResource, 401, 2);
    EXPECT_EQ(call(s, "rawget", QLatin1String(kResource)), 125);
    EXPECT_EQ(redfishRequests(again).size(), 2u);
}

// Each case builds a fresh session and checks which login road was logged, the login's return code
// and whether the tree can be read afterwards. In state 3 the login succeeds with or without a
// user. In state 4 a user without a password ends in code -1 and a GET result of 32, although the
// type is still detected.
TEST_F(RedfishLibChannelTest, LoginByStateAndCredentials)
{
    const struct {
        const char *what;
        int generation;
        int securityState;
        const char *user;
        const char *password;
        const char *line;
        int code;
        int getResult; // a GET of the tree afterwards
    } cases[] = {
        {"Production, nothing stored", 5, 3, "", "", "Performing login in production mode", 0, 0},
        {"Production, a user", 6, 3, kUser, kPassword,
         "Oxa is in production mode, passing default credentials", 0, 0},
        {"High Security, a user", 6, 4, kUser, kPassword,
         "Passing available Oxa credentials to login", 0, 0},
        {"a user without password", 5, 4, kUser, "", "Channel is  NULL", -1, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        facts(c.generation, c.securityState);
        // Generation and security state are remembered outside the session object. Without both
        // resets a case could run on the values of the one before, for example generation 5 where
        // 6 was just set.
        vrsrv::ResetGenerationCache();
        vrsrv::ResetChannelSecurityState();
        // The log keeps growing over the cases, so the line is checked as an increase of one and
        // not as an absolute count.
        const int before = logCount(c.line);
        CRedfishLib s(QLatin1String(c.user), QLatin1String(c.password), true);
        EXPECT_EQ(s.oxaType(), c.generation);
        EXPECT_EQ(logCount(c.line), before + 1);
        EXPECT_TRUE(m_log.text().contains(
            QStringLiteral("%1 %2\n").arg(QLatin1String(kLoginLine)).arg(c.code)))
            << qPrintable(m_log.text().right(600));
        EXPECT_EQ(call(s, "rawget", QLatin1String(kResource)), c.getResult);
        // Let the emulator come to rest before the next case changes its facts.
        ASSERT_TRUE(m_bmc.waitIdle());
    }
}

// Makes two certificates signed by the same CA and registers only one with the BMC. The first
// session has no user and must succeed by certificate alone. The second offers the unregistered
// certificate together with a user, and must end up logged in as that user.
TEST_F(RedfishLibChannelTest, CertificateRoadAndItsFallBackToTheUser)
{
    // A client certificate with a pass phrase on its key, made here.
    vrsrvtest::TempDir dir;
    const char phrase[] = "Key-Phrase-3187";
    m_log.forbid(QLatin1String(phrase));
    // Quoted because the path becomes part of a shell command line.
    const std::string ca = sessiontest::quoted(dir.file("ca"));
    // The CA key is written without encryption (-nodes), so the signing step in the loop below
    // needs no pass phrase for it.
    ASSERT_EQ(vrsrvtest::run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca "
                             "-keyout " +
                             ca + ".key -out " + ca + ".pem >/dev/null 2>&1"),
              0);
    // Both keys are encrypted with the phrase, so the session can use them only if it passes the
    // phrase on correctly.
    for (const char *name : {"client", "stranger"}) {
        const std::string base = sessiontest::quoted(dir.file(name));
        const std::string command =
            "openssl req -newkey rsa:2048 -subj /CN=" + std::string(name) + " -keyout " + base +
            ".key -out " + base + ".csr -passout pass:" + phrase +
            " >/dev/null 2>&1 && openssl x509 -req -in " + base + ".csr -CA " + ca +
            ".pem -CAkey " + ca + ".key -CAcreateserial -days 2 -out " + base +
            ".pem >/dev/null 2>&1";
        ASSERT_EQ(vrsrvtest::run(command), 0);
    }
    // Only this certificate becomes known to the BMC. The other one differs by its missing
    // registration, not by its issuer.
    Json::Value client;
    client["cert_file"] = dir.file("client.pem");
    m_bmc.command("security-client", client);
    facts(5, 4);
    const QString key = QString::fromStdString(dir.file("client.key"));
    {
        // The session lives in its own block so that it is destroyed before the wait and the state
        // reset that precede the second session.
        CRedfishLib s(QString(), QString(), true, QString::fromStdString(dir.file("client.pem")),
                      key, QLatin1String(phrase));
        EXPECT_EQ(logCount("Passing available Oxa certificate to login"), 1);
        EXPECT_EQ(logCount("Passing available Oxa credentials to login"), 0);
        EXPECT_TRUE(m_log.text().contains(QStringLiteral("%1 0").arg(QLatin1String(kLoginLine))))
            << qPrintable(m_log.text());
        EXPECT_EQ(call(s, "rawget", QLatin1String(kResource)), 0);
        // An access refusal logs in again with the stored certificate.
        const int logins = logCount(kLoginLine);
        fail("GET", kResource, 401);
        EXPECT_EQ(call(s, "rawget", QLatin1String(kResource)), 0);
        EXPECT_EQ(logCount(kLoginLine), logins + 1);
        // One line from the constructor's login and one from the login after the 401.
        EXPECT_EQ(logCount("Passing available Oxa certificate to login"), 2);
    }
    ASSERT_TRUE(m_bmc.waitIdle());
    // Makes the next session determine the channel's security state afresh instead of reusing what
    // the first one found.
    vrsrv::ResetChannelSecurityState();

    // A certificate the BMC does not know: the user road, on a channel
    // closed and created again.
    CRedfishLib s(QLatin1String(kUser), QLatin1String(kPassword), true,
                  QString::fromStdString(dir.file("stranger.pem")),
                  QString::fromStdString(dir.file("stranger.key")), QLatin1String(phrase));
    // The counts run from the start of the test: two certificate logins by the first session plus
    // the failed attempt of this one. The single channel close and the single credentials line
    // both belong to the fallback.
    EXPECT_EQ(logCount("Passing available Oxa certificate to login"), 3);
    EXPECT_EQ(logCount("Channel close return code is"), 1);
    EXPECT_EQ(logCount("Passing available Oxa credentials to login"), 1);
    EXPECT_EQ(call(s, "rawget", QLatin1String(kResource)), 0);
    EXPECT_TRUE(m_log.leaked().isEmpty()) << qPrintable(m_log.leaked().join(','));
    // Searches the log directory as well, beyond the messages held in m_log. The token is taken
    // from s, so this has to run while the session still exists.
    const QStringList leaked =
        secretsInLogDirectory({QByteArray(phrase), QByteArray(kPassword), token(s)});
    EXPECT_TRUE(leaked.isEmpty()) << qPrintable(leaked.join(','));
}

TEST_F(RedfishLibChannelTest, SilentStatusCommandIsDetectedOnceMoreAfterTenSeconds)
{
    facts(5, 4);
    // Installed before the session is built, because the pause happens inside the constructor and
    // is read from m_time.m_sleeps afterwards.
    useSteppingClock();
    Json::Value f;
    f["type"] = "silence";
    f["command"] = kStatusCommand;
    // A count of -1 keeps the fault active until clear-faults, so the second detection attempt
    // fails as well.
    f["count"] = -1;
    m_bmc.fault(f);
    CRedfishLib s(QLatin1String(kUser), QLatin1String(kPassword), true);
    EXPECT_FALSE(s.oxaDetected());
    EXPECT_EQ(s.oxaType(), 0);
    ASSERT_EQ(m_time.m_sleeps.size(), 1u);
    EXPECT_EQ(agentSleeps(10000), 1);
    EXPECT_EQ(logCount("Detection of Oxa failed. Will retry again after 10 seconds."), 1);
    // Two lines for two attempts, one before and one after the single ten-second pause. With no
    // type found, the constructor then skips the login.
    EXPECT_EQ(logCount("Error value from DetectOXA is : -1 "), 2) << qPrintable(m_log.text());
    EXPECT_EQ(logCount(" Invalid oxa type detected. Login not performed"), 1);

    // The session stays usable: the next type query detects again, with
    // no pause.
    m_bmc.command("clear-faults");
    ASSERT_TRUE(m_bmc.waitIdle());
    useQuickClock();
    EXPECT_TRUE(s.isOxaDetected());
    EXPECT_EQ(s.oxaType(), 5);
    // Two queries were made above but only one recheck is logged: once a type has been found it is
    // not detected again.
    EXPECT_EQ(logCount("Rechecking detection of oxa type.."), 1);
    EXPECT_EQ(m_time.m_sleeps.size(), 1u);
}

// A request that fails with an I/O error leads to one new login and one repeat in state 4. In
// state 3 the error is handed to the caller as 128.
TEST_F(RedfishLibChannelTest, IoErrorLogsInAgainOnlyOutsideProduction)
{
    // Library -13 comes from a silent Redfish request or a refused write,
    // twice: the library resets the channel and tries once more itself.
    const struct {
        const char *what;
        const char *fault;
        int securityState;
        bool credentials;
        int expected;
        bool relogin;
    } cases[] = {
        {"silence outside Production", "silence", 4, true, 0, true},
        {"refused write outside Production", "write-error", 4, true, 0, true},
        {"refused write in Production", "write-error", 3, false, 128, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        facts(5, c.securityState);
        // The facts were just changed, so the remembered generation is dropped before the new
        // session detects it.
        vrsrv::ResetGenerationCache();
        useSteppingClock();
        CRedfishLib s(c.credentials ? QLatin1String(kUser) : QLatin1String(""),
                      c.credentials ? QLatin1String(kPassword) : QLatin1String(""), true);
        ASSERT_TRUE(s.oxaDetected());
        // Taken after construction, so the constructor's own login does not count as a re-login.
        const int logins = logCount(kLoginLine);
        Json::Value f;
        f["type"] = c.fault;
        f["command"] = kBlobCommand;
        // Exactly the two tries the library makes for one call. The session's repeat, if there is
        // one, meets a working channel and returns 0.
        f["count"] = 2;
        if (std::string(c.fault) == "write-error")
            f["errno"] = EIO;
        m_bmc.fault(f);
        const uint64_t mark = m_bmc.requestMark();
        EXPECT_EQ(call(s, "rawget", QLatin1String(kResource)), c.expected);
        EXPECT_EQ(logCount(kLoginLine), logins + (c.relogin ? 1 : 0));
        if (c.relogin)
            EXPECT_TRUE(m_out.contains(QLatin1String("\"Id\"")));
        // The silenced requests reach the emulator, the refused writes do
        // not; a repeat is one request more.
        const bool silent = std::string(c.fault) == "silence";
        // Silence gives 2 + 1 = 3 requests, refused writes outside Production 0 + 1 = 1, and
        // refused writes in Production none.
        EXPECT_EQ(redfishRequests(mark).size(), (silent ? 2u : 0u) + (c.relogin ? 1u : 0u));
        m_bmc.command("clear-faults");
        useQuickClock();
    }
}

TEST_F(RedfishLibChannelTest, RepeatThatFailsAgainIsNotRepeated)
{
    facts(5, 4);
    CRedfishLib s(QLatin1String(kUser), QLatin1String(kPassword), true);
    const int logins = logCount(kLoginLine);
    Json::Value f;
    f["type"] = "write-error";
    f["command"] = kBlobCommand;
    f["errno"] = EIO;
    // One more than the four writes of the call and its repeat. A further round would use up the
    // fifth refusal and then succeed, so both the result and the remaining count would change.
    f["count"] = 5;
    m_bmc.fault(f);
    EXPECT_EQ(call(s, "rawget", QLatin1String(kResource)), 128);
    // The repeat logs in again for its own 128 but sends nothing more.
    EXPECT_EQ(logCount(kLoginLine), logins + 2);
    // Four of the five writes refused: the call and its one repeat, each
    // tried twice by the library.
    const Json::Value faults = m_bmc.command("info")["faults"];
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0]["count"].asInt(), 1);
}

// One session is kept while the emulator's state changes beneath it, so each text has to come from
// a new query and not from what was found at login.
TEST_F(RedfishLibChannelTest, SecurityStateTexts)
{
    const struct {
        int state;
        const char *text;
    } cases[] = {{3, "Production"}, {4, "High Security"}, {5, "FIPS"}, {6, "CNSA"}, {9, ""}};
    facts(5, 4);
    CRedfishLib s(QLatin1String(kUser), QLatin1String(kPassword), true);
    for (const auto &c : cases) {
        facts(5, c.state);
        vrsrv::ResetGenerationCache();
        QString state;
        // The expected error flag is derived from the table: true where no text is listed, as for
        // state 9, and false for the four named states.
        EXPECT_EQ(s.getSecurityState(state), *c.text == 0) << c.state;
        EXPECT_EQ(state, QLatin1String(c.text)) << c.state;
    }
}

// Reads generation and firmware version by two roads, through the open session and through the
// static call that needs none, and expects the same outcome from both. A version text that does
// not match the pattern fails with a warning, while a failed status command fails without one.
TEST_F(RedfishLibChannelTest, FirmwareVersionFromTheStatusCommand)
{
    facts(5, 4);
    CRedfishLib s(QLatin1String(kUser), QLatin1String(kPassword), true);
    const struct {
        const char *what;
        int generation;
        bool silent; // the status command fails: an empty version text
        bool failed;
        float version;
        bool warned;
    } cases[] = {
        {"a match", 6, false, false, 3.07f, false},
        {"a generation the pattern does not know", 9, false, true, 0, true},
        {"no version text", 5, true, true, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value f;
        f["generation"] = c.generation;
        f["firmware_major"] = 3;
        // The minor number fills two decimals: major 3 and minor 7 give 3.07, not 3.7.
        f["firmware_minor"] = 7;
        m_bmc.command("facts", f);
        if (c.silent) {
            // The library resets the channel and waits for it to answer.
            useSteppingClock();
            Json::Value fault;
            fault["type"] = "channel-error";
            fault["command"] = kStatusCommand;
            fault["count"] = -1;
            m_bmc.fault(fault);
        }
        const int warnings = logCount("Unable to get firmwareversion");
        for (bool ownChannel : {false, true}) {
            // Both start at -1, a value no case expects, so a call that reports success without
            // filling them is noticed.
            int generation = -1;
            float version = -1;
            const bool failed = ownChannel
                                    ? CRedfishLib::getFirmwareVersionNoSession(generation, version)
                                    : s.getFirmwareVersion(generation, version);
            EXPECT_EQ(failed, c.failed) << ownChannel;
            if (!c.failed) {
                EXPECT_EQ(generation, c.generation);
                EXPECT_FLOAT_EQ(version, c.version);
            }
        }
        // Both roads log the warning, hence two lines for a case that warns.
        EXPECT_EQ(logCount("Unable to get firmwareversion"), warnings + (c.warned ? 2 : 0));
        // The channel fault was set with count -1 and would otherwise carry on past its case.
        m_bmc.command("clear-faults");
        useQuickClock();
        ASSERT_TRUE(m_bmc.waitIdle());
    }
}

TEST_F(RedfishLibChannelTest, ChannelDownloadArrivesByteEqual)
{
    facts(5, 4);
    CRedfishLib s(QLatin1String(kUser), QLatin1String(kPassword), true);
    vrsrvtest::TempDir dir;
    // The channel road refuses an empty component (the library reads at
    // least one chunk).
    for (int size : {5000, 20000}) {
        std::string bytes(size_t(size), '\0');
        // The pattern starts 1, 14, 27 and, since 13 is odd, runs through all 256 byte values
        // before repeating. Zero bytes are among them, so handling the data as text would show up
        // in the comparison.
        for (int i = 0; i < size; ++i)
            bytes[size_t(i)] = char((i * 13 + 1) & 0xff);
        Json::Value put;
        put["name"] = "c" + std::to_string(size) + ".bin";
        // Sent as hex because the command travels as JSON, which cannot carry arbitrary bytes.
        put["hex"] = vrsrvtest::toHex(bytes.data(), bytes.size());
        m_bmc.command("repo-put", put);
        const std::string dest = dir.file("d" + std::to_string(size));
        EXPECT_EQ(call(s, "downloadcomp", QString::fromStdString(put["name"].asString()),
                       QString::fromStdString(dest)),
                  0)
            << size << qPrintable(m_log.text().right(1500));
        EXPECT_EQ(vrsrvtest::readFile(dest), bytes) << size;
        EXPECT_TRUE(m_etag.isEmpty());
    }
    EXPECT_EQ(call(s, "downloadcomp", QStringLiteral("../c0.bin"),
                   QString::fromStdString(dir.file("bad"))),
              1);
}

TEST_F(RedfishLibChannelTest, BlobRouteAgainstTheStore)
{
    // Every exchange here is answered: the library's own bounds, not the
    // quick ones, so a loaded machine's slow emulator is not taken for a
    // silent one.
    m_seams.config().channelDefaultTimeoutMs = vrsrv::Config().channelDefaultTimeoutMs;
    m_seams.config().channelExchangeTimeoutMs = vrsrv::Config().channelExchangeTimeoutMs;
    m_seams.config().channelDeviceReadTimeoutMs = vrsrv::Config().channelDeviceReadTimeoutMs;
    m_seams.apply();
    facts(5, 3);
    CRedfishLib s(QString(), QString(), true);
    vrsrvtest::TempDir dir;
    const std::string in = dir.file("in.txt");
    {
        // The inner block destroys the QFile, which flushes and closes it, before the session
        // reads the file by name.
        QFile f(QString::fromStdString(in));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("chunk-data");
    }
    EXPECT_EQ(
        call(s, "vrgooey", QString::fromStdString("--write --key k1 --namespace tmp -f " + in)), 0);
    Json::Value get;
    get["namespace"] = "tmp";
    get["name"] = "k1";
    // Read straight from the emulator's store, so the write is checked independently of the
    // route's own read. 10 is the length of the text.
    EXPECT_EQ(m_bmc.command("blob-get", get)["hex"].asString(), vrsrvtest::toHex("chunk-data", 10));

    // The command name and the options are accepted in upper case too. The output holds one key
    // per line, each ended by a newline.
    EXPECT_EQ(call(s, "VRGOOEY", QStringLiteral("--LIST --NAMESPACE tmp")), 0);
    EXPECT_EQ(m_out, QStringLiteral("k1\n"));

    const std::string out = dir.file("out.txt");
    EXPECT_EQ(
        call(s, "vrgooey", QString::fromStdString("--read --key k1 --namespace tmp -f " + out)), 0);
    EXPECT_EQ(vrsrvtest::readFile(out), "chunk-data");

    // A missing file writes nothing and leaves the blob as it was.
    EXPECT_EQ(
        call(s, "vrgooey",
             QString::fromStdString("--write --key k1 --namespace tmp -f " + dir.file("missing"))),
        1);
    EXPECT_EQ(m_bmc.command("blob-get", get)["hex"].asString(), vrsrvtest::toHex("chunk-data", 10));
    // An existing empty file writes an empty blob.
    const std::string empty = dir.file("empty");
    // Opening for writing creates the file, and the temporary QFile closes it at the end of the
    // statement, leaving it with zero bytes.
    QFile(QString::fromStdString(empty)).open(QIODevice::WriteOnly);
    EXPECT_EQ(
        call(s, "vrgooey", QString::fromStdString("--write --key k2 --namespace tmp -f " + empty)),
        0);
    // Only the name changes; the namespace set earlier still applies.
    get["name"] = "k2";
    EXPECT_EQ(m_bmc.command("blob-get", get)["size"].asUInt64(), 0u);

    // Without -f there is no target file, so the read is turned down with 1 and a message about
    // the empty argument.
    EXPECT_EQ(call(s, "vrgooey", QStringLiteral("--read --key k1 --namespace tmp")), 1);
    EXPECT_TRUE(m_log.text().contains(
        QLatin1String("Cannot read from the blob, one of the argument value is empty")));
    // An unknown operation also gives 1, and the log line repeats the whole argument text.
    EXPECT_EQ(call(s, "vrgooey", QStringLiteral("--frob --key k1 --namespace tmp")), 1);
    EXPECT_TRUE(m_log.text().contains(QLatin1String(
        "--frob --key k1 --namespace tmp is not a valid Blob operation, could not perform.")));

    // The store still holds k1 and k2 here. Finding only k2 afterwards shows that the delete took
    // the named key and nothing else.
    EXPECT_EQ(call(s, "vrgooey", QStringLiteral("--delete --key k1 --namespace tmp")), 0);
    Json::Value list;
    list["namespace"] = "tmp";
    const Json::Value names = m_bmc.command("blob-list", list)["names"];
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].asString(), "k2");
    EXPECT_TRUE(m_etag.isEmpty());
}

// Two ways of reporting a store status: 2 gets its own text naming the namespace, 7 falls to the
// general line with the number. The caller sees 1 in both cases, so only the log tells them apart.
TEST_F(RedfishLibChannelTest, BlobStoreStatusesGiveOne)
{
    facts(5, 3);
    CRedfishLib s(QString(), QString(), true);
    const struct {
        int status;
        const char *line;
    } cases[] = {{2, "Invalid namespace: tmp"}, {7, "BLOB Store error code = 7"}};
    for (const auto &c : cases) {
        Json::Value fault;
        fault["op"] = "list";
        fault["status"] = c.status;
        m_bmc.command("blob-fault", fault);
        EXPECT_EQ(call(s, "vrgooey", QStringLiteral("--list --namespace tmp")), 1) << c.status;
        EXPECT_TRUE(m_log.text().contains(QLatin1String(c.line)))
            << c.line << qPrintable(m_log.text().right(800));
    }
}

TEST_F(RedfishLibChannelTest, BlobRouteWithoutAnsweringNode)
{
    facts(5, 3);
    CRedfishLib s(QString(), QString(), true);
    // The nodes are removed only after the session is built, so the constructor still had a
    // channel and the error comes from the blob call itself.
    m_bmc.setNodes(0);
    EXPECT_EQ(call(s, "vrgooey", QStringLiteral("--list --namespace tmp")), 1);
    EXPECT_TRUE(m_log.text().contains(QLatin1String("Can't communicate with Oxa.")))
        << qPrintable(m_log.text().right(800));
}

} // namespace
