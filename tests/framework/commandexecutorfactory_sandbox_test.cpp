// The executor factory through its seams, on the real state interface
// against the emulator inside sim/sandbox: the refusals, the values it
// derives from the parameter records, the writes before building and the
// graph of every row. A row whose classes are not all in the build is
// refused before anything is created; its layout is checked all the same,
// and the objects once they can be created.
#include "app/framework/commandexecutorfactory.h"
#include "frameworktestsupport.h"
#include "stateinterfacefixture.h"

#include "global.h"

#include <map>
#include <sstream>

namespace {

using namespace nstest;
using namespace statetest;
using frameworktest::ProbeExecutor;
using Factory = CCommandExecutorFactory;

// Carried by the exception both for an index without a row and for a row with a class that is not
// in the build. Tests that accept it therefore go on to look at the trace to tell the two apart.
const char kUnsupported[] = "Failed to initialize command execution object; unsupported command";

// Builds one parameter record as a caller would pass it; bare options such as "force" leave the
// value empty. The index member is 0 in each record, so what a test calls first or second is the
// place in the list.
HSharedPtr record(const char *name, const char *value = "")
{
    HSharedPtr r(new CHIntent);
    r->setClassName(QStringLiteral("parameter"));
    r->setString(QStringLiteral("parameter_name"), QLatin1String(name));
    r->setString(QStringLiteral("parameter_value"), QLatin1String(value));
    r->setInt(QStringLiteral("parameter_index"), 0);
    return r;
}

// The factory's flags; QU is the queued-update flag.
struct Flags {
    // Braced initialisers fill these in the order q1, q2, off, qu. The factory's constructor takes
    // off before q2, and create() does the reordering.
    bool q1;
    bool q2;
    bool off;
    bool qu;
};

// "Class(arg,...)": flags T/F, texts quoted, objects by position (#n),
// the caller's records P, other records [name=value].
std::string render(const QList<Factory::Creation> &creations, const HIntentList &params,
                   bool byNode)
{
    // One line is written per creation, in the order of the list, so comparing the text checks the
    // order of building as well as the arguments.
    std::ostringstream out;
    for (const Factory::Creation &c : creations) {
        out << c.className.toStdString() << "(";
        bool first = true;
        for (const Factory::Argument &a : c.arguments) {
            out << (first ? "" : ",");
            first = false;
            switch (a.kind) {
            case Factory::Argument::Flag:
                out << (a.flag ? "T" : "F");
                break;
            case Factory::Argument::Text:
                out << "'" << a.text.toStdString() << "'";
                break;
            case Factory::Argument::Object: {
                // A planned row has no objects yet, so the node number is the position. For a
                // built row the position is found by comparing object identities, so a class
                // handed the wrong instance shows a different #n even when that instance has the
                // right type.
                int position = a.node;
                if (!byNode)
                    for (int i = 0; i < creations.size(); ++i)
                        if (creations[i].object == a.object)
                            position = i;
                out << "#" << position;
                break;
            }
            case Factory::Argument::StateInterface:
                out << "state";
                break;
            case Factory::Argument::RestAdapter:
                out << "adapter";
                break;
            case Factory::Argument::RestInterface:
                out << "iface";
                break;
            case Factory::Argument::Parameters: {
                // P stands for a list of the same length whose entries compare equal one by one.
                // Two empty lists also match, so a class given no records by a caller without
                // records prints P.
                bool same = a.records.size() == params.size();
                for (int i = 0; same && i < params.size(); ++i)
                    same = a.records[i] == params[i];
                if (same) {
                    out << "P";
                    break;
                }
                out << "[";
                // A record that the factory made itself prints as name=value/class. "+index" is
                // added when the record has that member, so an expected text without it also
                // demands that the member is absent.
                for (const HSharedPtr &r : a.records) {
                    bool ok = false;
                    out << r->getString(QStringLiteral("parameter_name"), ok).toStdString() << "="
                        << r->getString(QStringLiteral("parameter_value"), ok).toStdString();
                    if (r->hasMember(QStringLiteral("parameter_index")))
                        out << "+index";
                    out << "/" << r->className().toStdString();
                }
                out << "]";
                break;
            }
            }
        }
        out << ")\n";
    }
    return out.str();
}

// The expected layout with the flag names replaced by the flags' values.
std::string expand(const std::vector<std::string> &lines, const Flags &f)
{
    // Whole tokens are looked up, so a literal T or F in a layout stays as written and demands
    // that value whatever the caller's flags are.
    const std::map<std::string, bool> names = {
        {"Q1", f.q1}, {"Q2", f.q2}, {"OFF", f.off}, {"QU", f.qu}};
    // The link names the running program, which is the path the register and set executors are
    // expected to receive.
    const std::string path = QFile::symLinkTarget("/proc/self/exe").toStdString();
    // The ".." stays in the expected text: the path must be the program's directory followed by
    // the relative name, not a normalised form of it.
    const std::string backup = "[FILENAME=" + CGlobal::applicationDirPath().toStdString() +
                               "/../config/backup_cfg.dat/CHIntent]";
    std::string out;
    for (const std::string &line : lines) {
        std::string token, result;
        // Translates the token collected so far and empties it for the next one. With q1 set and
        // q2 clear, "CHelpCommandExecutor(Q1,Q2,state)" becomes "CHelpCommandExecutor(T,F,state)".
        // An empty token, as between the brackets of "CSecurityUtilityLinux()", adds nothing.
        auto flush = [&] {
            const auto n = names.find(token);
            if (n != names.end())
                result += n->second ? "T" : "F";
            else if (token == "path")
                result += "'" + path + "'";
            else if (token == "BACKUP")
                result += backup;
            else
                result += token;
            token.clear();
        };
        for (char ch : line) {
            // Delimiters are copied through, so a piece that matches no name goes back unchanged
            // and the line keeps its shape.
            if (ch == '(' || ch == ',' || ch == ')') {
                flush();
                result += ch;
            } else {
                token += ch;
            }
        }
        // Takes what follows the last delimiter; for a line that ends in a closing bracket this is
        // empty.
        flush();
        out += result + "\n";
    }
    return out;
}

// Fixture that connects the factory's trace seam to m_trace. A test calls create() or derive() and
// then reads what the factory recorded: the derived values, and either the created objects or, for
// a refused row, the planned layout.
class ExecutorFactoryTest : public StateInterfaceTest
{
protected:
    // The base fixture has to be up first, because the agent registration and the later factory
    // calls work on its state interface and adapter. The seams belong to the class and not to a
    // factory object, so one assignment serves the factories made later in the test.
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        registerAgent();
        restart();
        Factory::testSeams().trace = &m_trace;
    }
    // Resets the seams as a whole. They outlive the fixture, so a trace pointer left in place
    // would point into a destroyed object, and substitutes would still answer in the next test.
    void TearDown() override
    {
        Factory::testSeams() = Factory::Seams();
        StateInterfaceTest::TearDown();
    }

    // One call: the call's result, or the exception's text in thrown.
    bool create(qint32 index, const HIntentList &params, const Flags &f,
                CCommandExecutorSharedPtr &out, std::string &thrown, bool installer = false)
    {
        // Starts from an empty trace, so what a test reads afterwards belongs to this call alone.
        // Anything needed from an earlier call must be read before the next one.
        m_trace = Factory::Trace();
        // A new factory per call, so the flags can change from call to call. Note the
        // constructor's order: off comes before q2.
        Factory factory(&state(), &adapter(), m_rest.get(), f.q1, f.off, f.q2, f.qu);
        thrown.clear();
        try {
            // The helper leaves out alone, which lets a test pass in a known executor and check
            // that a refused call did not replace it. Other exception types are not caught and
            // fail the test.
            return factory.createExecutor(index, params, out, installer);
        } catch (const std::runtime_error &e) {
            thrown = e.what();
        }
        return false;
    }
    // Runs the row and returns the values worked out from the records, whether or not the row
    // could then be built: the derived entry is recorded in both cases. The thrown text is dropped
    // on purpose.
    Factory::Derived derive(qint32 index, const HIntentList &params,
                            Flags f = {false, false, false, false}, bool installer = false)
    {
        CCommandExecutorSharedPtr out;
        std::string thrown;
        create(index, params, f, out, thrown, installer);
        EXPECT_EQ(m_trace.derived.size(), 1) << index;
        // A missing entry has already been reported by the check above; returning defaults keeps
        // last() from being called on an empty list.
        return m_trace.derived.isEmpty() ? Factory::Derived() : m_trace.derived.last();
    }
    // Reads the field from the emulator's resource, which shows what arrived there and not what
    // the client side has stored.
    std::string verify() { return resource(kProduct)["Verify"].asString(); }

    Factory::Trace m_trace;
};

// None of these four indices has a row in graphRows(), which covers 1 to 23 and 25 to 30: 24 is
// the gap inside the range, 31 the first value past it. The refusal comes before any value is
// derived, so even derived stays empty.
TEST_F(ExecutorFactoryTest, UnsupportedIndicesThrowAndBuildNothing)
{
    for (qint32 index : {0, 24, 31, -1}) {
        SCOPED_TRACE(index);
        // A real executor as the starting value separates "left untouched" from "reset to null",
        // which a null start could not show.
        const CCommandExecutorSharedPtr before(new ProbeExecutor(false, false, &state()));
        CCommandExecutorSharedPtr out = before;
        std::string thrown;
        EXPECT_FALSE(
            create(index, {record("serversettings")}, {false, false, false, true}, out, thrown));
        EXPECT_EQ(thrown, kUnsupported);
        EXPECT_EQ(out, before);
        EXPECT_TRUE(m_trace.derived.isEmpty());
        EXPECT_TRUE(m_trace.created.isEmpty());
        EXPECT_TRUE(m_trace.planned.isEmpty());
    }
}

// These rows end in a plain false with no exception, an outcome distinct from the unsupported
// refusal. Callers have to handle both.
TEST_F(ExecutorFactoryTest, FalseCasesBuildAndWriteNothing)
{
    struct Case {
        const char *name;
        qint32 index;
        HIntentList params;
        bool qu;
    };
    // Index 25 needs queued mode, even if a return code is given. Index 30 needs a "-p" record:
    // "-u" alone is not enough, and queued mode does not change that.
    const Case cases[] = {
        {"queued update without queued mode", 25, {record("kivreturncode", "1")}, false},
        {"queued update without records", 25, {}, false},
        {"appaccount create without -p", 30, {record("-u", "admin")}, true},
        {"appaccount create without records", 30, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CCommandExecutorSharedPtr before(new ProbeExecutor(false, false, &state()));
        CCommandExecutorSharedPtr out = before;
        std::string thrown;
        // Marks the request log just before the call, so the loop below judges the requests of
        // this call and not those of the setup. Reads are allowed; any other method fails the
        // case.
        const size_t from = mark();
        EXPECT_FALSE(create(c.index, c.params, {false, false, false, c.qu}, out, thrown));
        EXPECT_EQ(thrown, "");
        EXPECT_EQ(out, before);
        EXPECT_TRUE(m_trace.created.isEmpty());
        EXPECT_TRUE(m_trace.planned.isEmpty());
        for (const Request &r : requestsSince(from))
            EXPECT_EQ(r.method, "GET") << r.path;
    }
}

// Checks the values through derive(), so the results hold for rows that cannot be built yet as
// well. The graph test shows how the same values end up as constructor arguments.
TEST_F(ExecutorFactoryTest, DerivedValues)
{
    // Serves as a neutral record that pushes the interesting one to second place, which is how the
    // first-record rules are told from the any-position rules.
    const HSharedPtr user = record("OXAUSERNAME", "admin");
    // The serversettings scan, in any case and position, for every index.
    for (qint32 index : {2, 20, 1, 17}) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(derive(index, {user, record("SerVerSettings")}).serverSettings);
        EXPECT_TRUE(derive(index, {record("SERVERSETTINGS"), user}).serverSettings);
        // The name has to match in full apart from case; here the last letter is missing.
        EXPECT_FALSE(derive(index, {user, record("serversetting")}).serverSettings);
    }

    // ACTIVATE: only a first "force" drops the confirmation.
    EXPECT_TRUE(derive(12, {}).confirmation);
    EXPECT_FALSE(derive(12, {record("FORCE")}).confirmation);
    EXPECT_TRUE(derive(12, {user, record("force")}).confirmation);

    // VERSION looks at the first record only; VERIFY and IMPORTCONFIG at all.
    EXPECT_TRUE(derive(15, {record("Short")}).shortForm);
    // In second place "short" is ignored, while "Force" in the same place counts for index 17
    // below.
    EXPECT_FALSE(derive(15, {user, record("short")}).shortForm);
    EXPECT_TRUE(derive(17, {user, record("Force")}).force);
    EXPECT_FALSE(derive(17, {user}).force);
    EXPECT_TRUE(
        derive(7, {record("FILENAME", "/tmp/a"), record("ImportEverything")}).importEverything);
    EXPECT_FALSE(derive(7, {record("FILENAME", "/tmp/a")}).importEverything);

    // The return-code texts.
    EXPECT_EQ(derive(16, {}).returnCode, "1");
    EXPECT_EQ(derive(16, {record("KIVRETURNCODE", "0")}).returnCode, "0");
    EXPECT_EQ(derive(16, {user, record("kivreturncode", "0")}).returnCode, "1");
    EXPECT_EQ(derive(16, {}, {false, false, false, true}).returnCode, "1");
    // Index 25 follows the same first-record rule but falls back to an empty text: 3 in front
    // gives "3", and 3 behind the user record gives "".
    EXPECT_EQ(derive(25, {}, {false, false, false, true}).returnCode, "");
    EXPECT_EQ(derive(25, {record("kivreturncode", "3")}, {false, false, false, true}).returnCode,
              "3");
    EXPECT_EQ(
        derive(25, {user, record("kivreturncode", "3")}, {false, false, false, true}).returnCode,
        "");
    // Index 18 answers "x" although the record says 0, so the caller's code does not get through
    // here.
    EXPECT_EQ(derive(18, {record("kivreturncode", "0")}).returnCode, "x");

    // DEPLOY's options in any position.
    Factory::Derived d = derive(4, {user, record("NoAutoVerify")});
    EXPECT_TRUE(d.noAutoVerify);
    EXPECT_FALSE(d.offlineHighSecurity);
    // Both options hold at once, with another record between them and in the reverse order of the
    // names.
    d = derive(4, {record("offlineHighSecurity"), user, record("noautoverify")});
    EXPECT_TRUE(d.noAutoVerify);
    EXPECT_TRUE(d.offlineHighSecurity);

    // The installer flag, as given.
    EXPECT_TRUE(derive(10, {}, {false, false, false, false}, true).installer);
    EXPECT_FALSE(derive(10, {}).installer);

    // appaccount create: the last "-u" and "-p" count; no "-u" is no user.
    d = derive(30, {record("-p", "secret")});
    EXPECT_TRUE(d.passwordFound);
    EXPECT_EQ(d.user, "");
    // Upper-case switches match too, so "first" is taken from "-U" and then replaced by "second"
    // from the later "-u".
    d = derive(30, {record("-U", "first"), record("-P", "one"), record("-u", "second")});
    EXPECT_TRUE(d.passwordFound);
    EXPECT_EQ(d.user, "second");
    EXPECT_FALSE(derive(30, {record("-u", "admin")}).passwordFound);
}

// The check needs two things together: the stored requestor must be the OS administrator, compared
// without regard to case, and the call must be in queued mode. The third row has the right name
// without the mode, the last two the mode without the name.
TEST_F(ExecutorFactoryTest, ActivationCheckOnlyForTheAdministratorInQueuedMode)
{
    struct Case {
        const char *requestor;
        bool qu;
        bool check;
    };
    const Case cases[] = {
        {"os administrator", true, true},
        {"OS Administrator", true, true},
        {"OS Administrator", false, false},
        {"VRQuarry", true, false},
        {"", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.requestor << "' queued " << c.qu);
        // The requestor comes from the stored state and not from the records, so it must be in
        // place before the factory runs. If storing fails, the remaining rows would test the wrong
        // name, hence the ASSERT.
        ASSERT_EQ(state().setString(kVrKiv, "OperationRequestor", c.requestor), 0);
        EXPECT_EQ(derive(12, {}, {false, false, false, c.qu}).activationCheck, c.check);
    }
}

// The verify choice is stored as a side effect of createExecutor() and not by the executor it
// returns. That is why the test checks the state, the requests and the log, and never runs the
// result.
TEST_F(ExecutorFactoryTest, AutoVerifyIsWrittenBeforeBuilding)
{
    const HSharedPtr user = record("OXAUSERNAME", "admin");
    struct Case {
        const char *name;
        qint32 index;
        HIntentList params;
        bool qu;
        const char *written; // nullptr: nothing written
        const char *logText;
    };
    // The rows differ in when they write. Index 4 finds its options anywhere and skips the write
    // for offline high security, even next to noautoverify. Index 5 writes for an empty list or a
    // leading noautoverify, and not when a user record comes first. Index 21 writes for an empty
    // list. The log texts vary in case and closing newline between rows and are matched as they
    // stand, while the stored value keeps its mixed case.
    const Case cases[] = {
        {"DEPLOY", 4, {}, false, "autoVerify", "successfully set verify field to autoVerify\n"},
        {"DEPLOY noautoverify later",
         4,
         {user, record("NOAUTOVERIFY")},
         true,
         "noAutoVerify",
         "successfully set verify field to noAutoVerify\n"},
        {"DEPLOY offline high security",
         4,
         {record("offlinehighsecurity")},
         false,
         nullptr,
         nullptr},
        {"DEPLOY both",
         4,
         {record("noautoverify"), record("offlinehighsecurity")},
         false,
         nullptr,
         nullptr},
        {"DEPLOYREBOOT queued",
         5,
         {},
         true,
         "autoVerify",
         "successfully set verify field to autoverify\n"},
        {"DEPLOYREBOOT",
         5,
         {record("NoAutoVerify")},
         false,
         "noAutoVerify",
         "successfully set verify field to noautoverify"},
        {"DEPLOYREBOOT credential first",
         5,
         {user, record("noautoverify")},
         false,
         nullptr,
         nullptr},
        {"schedule", 21, {}, true, "autoVerify", "successfully set verify field to autoverify\n"},
        {"schedule with records", 21, {user}, false, nullptr, nullptr},
        {"DEPLOYFINISH", 16, {}, false, nullptr, nullptr},
        {"recover", 18, {}, false, nullptr, nullptr},
        {"queued update", 25, {}, true, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A value that no row writes, put back before each case. A skipped write then shows as
        // "unset" and not as the result of the case before.
        ASSERT_EQ(state().setString(kVrKiv, "Verify", "unset"), 0);
        // Several cases log the same text, for example index 5 queued and index 21 without
        // records, so the test compares counts before and after rather than asking whether the
        // text is there.
        const int before = c.logText ? loggedCount(QLatin1String(c.logText)) : 0;
        // Taken after the reset above, so the reset's own write is not counted as the factory's.
        const size_t from = mark();
        CCommandExecutorSharedPtr out;
        std::string thrown;
        create(c.index, c.params, {false, false, false, c.qu}, out, thrown);
        EXPECT_EQ(verify(), c.written ? c.written : "unset");
        // DEPLOY writes the namespace cache and the BMC only; the others go
        // through the state interface, which also stores the local document.
        const std::string local = documentObject(kData)["Verify"].toString().toStdString();
        EXPECT_EQ(local, c.written && c.index != 4 ? c.written : "unset");
        // Counts the requests other than GET that carry the quoted field name. Exactly one is
        // expected where something is written, so a second write of the same value fails as well.
        size_t writes = 0;
        for (const Request &r : requestsSince(from))
            writes += r.method != "GET" && r.body.find("\"Verify\"") != std::string::npos;
        EXPECT_EQ(writes, c.written ? 1u : 0u);
        if (c.logText)
            EXPECT_EQ(loggedCount(QLatin1String(c.logText)), before + 1);
        // The written choice stays when building fails afterwards.
        if (!thrown.empty())
            EXPECT_EQ(thrown, kUnsupported);
    }
}

// A failing write must not stop the row: building goes on, nothing is reported as set, and the
// stored field keeps its old value.
TEST_F(ExecutorFactoryTest, RefusedAutoVerifyWriteIsSilent)
{
    ASSERT_EQ(state().setString(kVrKiv, "Verify", "unset"), 0);
    // Set up after the reset to "unset", because that write still has to succeed.
    fail("PATCH", kProduct, 500, "{}", 20);
    for (const bool queued : {false, true}) {
        CCommandExecutorSharedPtr out;
        std::string thrown;
        create(5, {}, {false, false, false, queued}, out, thrown);
        create(4, {}, {false, false, false, queued}, out, thrown);
        // Building went on: refused only for the classes not built yet.
        EXPECT_TRUE(thrown.empty() || thrown == kUnsupported) << thrown;
    }
    fail("PATCH", kProduct, 500, "{}", 0);
    // These words open the success texts of indices 4 and 5 alike, so one search covers both
    // indices in both modes.
    EXPECT_FALSE(logged("successfully set verify field"));
    EXPECT_EQ(verify(), "unset");
}

// One expected object graph. Queued mode and the installer flag are fixed per row because they can
// change which classes appear; the other three flags are varied by the test and appear in the
// layout as names.
struct GraphRow {
    const char *name;
    qint32 index;
    HIntentList params;
    bool qu;
    bool installer;
    // One line per object in the order of creation. "#n" counts from zero within this list and
    // points to an earlier line, since an object must exist before it is passed on.
    std::vector<std::string> layout;
};

// Builds the table that GraphOfEveryRow walks. Long layouts are put together from shared pieces,
// so a change to a piece moves the numbers in the rows that use it.
std::vector<GraphRow> graphRows()
{
    const HSharedPtr user = record("OXAUSERNAME", "admin");
    // The block shared by the engine rows. Its numbers are fixed and assume that four lines stand
    // in front, which puts the service manager at #4, start at #5, stop at #6, register at #7,
    // deregister at #8 and verify at #9.
    const char *install[] = {
        "CStartCommandExecutor(Q1,Q2,#4,state,adapter,QU)",
        "CStopCommandExecutor(Q1,Q2,#4,adapter,state)",
        "CRegisterCommandExecutor(Q1,Q2,#4,#5,path,state,T,T)",
        "CDeregisterCommandExecutor(Q1,Q2,#4,#6,adapter,state,F,F)",
        "CVerifyCommandExecutor(Q1,Q2,state,#8,#4,T,F)",
    };
    // Joins head, service manager, install block and tail. The head must have exactly four lines:
    // with four, the first tail line is #10, which is the install executor that the schedule row
    // refers to. A longer or shorter head would make the block's fixed numbers point at the wrong
    // objects.
    auto chain = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.push_back("CVRToolsLinuxServiceManager(iface)");
        head.insert(head.end(), std::begin(install), std::end(install));
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // Seven lines ending with the set executor at #6, which the import rows then refer to. q2 is
    // the token to place: "Q2" passes the caller's flag on, while "T" for index 23 demands a set
    // flag whatever the caller gave. The backup exporter gets T there in either case.
    auto settings = [](const char *q2, const char *import) {
        const std::string q = q2;
        return std::vector<std::string>{
            "CVRToolsLinuxServiceManager(iface)",
            "CStartCommandExecutor(Q1," + q + ",#0,state,adapter,QU)",
            "CStopCommandExecutor(Q1," + q + ",#0,adapter,state)",
            "CRegisterCommandExecutor(Q1," + q + ",#0,#1,path,state,F,F)",
            "CDeregisterCommandExecutor(Q1," + q + ",#0,#2,adapter,state,F,F)",
            "CExportConfigCommandExecutor(Q1,T,T,state,BACKUP,F)",
            "CSetCommandExecutor(Q1," + q + ",state,P,#3,#4,#5,path," + import + ")"};
    };
    // Works on its own copy of the list, so the piece passed in stays usable. After settings() the
    // added line is #7.
    auto plus = [](std::vector<std::string> a, const std::string &b) {
        a.push_back(b);
        return a;
    };
    const std::vector<std::string> finishTail = {
        "CRegisterProviderCommandExecutor(Q1,Q2,state)",
    };
    // An index has more than one row where mode, records or installer change the graph. Index 4
    // has three shapes: the engine chain ending in the install executor, the queued form ending in
    // the queued update executor, and a single object for offline high security, which wins even
    // in queued mode. Quoted texts show the derived strings: index 16 passes '1' by default and
    // '0' from its record, while index 18 passes 'x' although its record says 1. Index 29 leaves
    // out both texts when no credentials are given.
    return {
        {"HELP", 1, {}, false, false, {"CHelpCommandExecutor(Q1,Q2,state)"}},
        {"STATUS",
         2,
         {user, record("serversettings")},
         true,
         false,
         {"CStatusCommandExecutor(Q1,Q2,state,OFF,T)"}},
        {"STAGE",
         3,
         {},
         false,
         false,
         {"CSecurityUtilityLinux()", "CClearStagingDirectoryCommandExecutor(Q1,Q2,state,T,QU)",
          "CStageCommandExecutor(Q1,Q2,adapter,state,#1,#0,OFF,QU)"}},
        {"STAGE queued",
         3,
         {},
         true,
         false,
         {"CSecurityUtilityLinux()", "CClearStagingDirectoryCommandExecutor(Q1,Q2,state,T,QU)",
          "CStageCommandExecutor(Q1,Q2,adapter,state,#1,#0,OFF,QU)"}},
        {"DEPLOY engine",
         4,
         {},
         false,
         false,
         chain({"CSecurityUtilityLinux()",
                "CClearStagingDirectoryCommandExecutor(Q1,Q2,state,T,QU)",
                "CStageCommandExecutor(Q1,Q2,adapter,state,#1,#0,OFF,F)",
                "CRebootCommandExecutor(Q1,Q2,state,T,QU)"},
               {"CInstallCommandExecutor(Q1,Q2,state,adapter,iface,#2,#3,#7,#9,#0,F,OFF)"})},
        {"DEPLOY queued",
         4,
         {},
         true,
         false,
         {"CSecurityUtilityLinux()", "CClearStagingDirectoryCommandExecutor(Q1,Q2,state,T,QU)",
          "CRebootCommandExecutor(Q1,Q2,state,F,T)",
          "COXAQueuedUpdateExecutor(Q1,Q2,state,adapter,#1,#2,#0,F,OFF,'')"}},
        {"DEPLOY offline high security",
         4,
         {record("noautoverify"), record("offlinehighsecurity")},
         true,
         false,
         {"CHighSecurityOfflineDeployCommandExecutor(Q1,Q2,state,OFF)"}},
        {"DEPLOYREBOOT engine",
         5,
         {},
         false,
         false,
         chain({"CSecurityUtilityLinux()",
                "CClearStagingDirectoryCommandExecutor(Q1,Q2,state,T,QU)",
                "CStageCommandExecutor(Q1,Q2,adapter,state,#1,#0,F,F)",
                "CRebootCommandExecutor(Q1,Q2,state,F,F)"},
               {"CInstallCommandExecutor(Q1,Q2,state,adapter,iface,#2,#3,#7,#9,#0,T,F)"})},
        {"DEPLOYREBOOT queued",
         5,
         {},
         true,
         false,
         {"CSecurityUtilityLinux()", "CClearStagingDirectoryCommandExecutor(Q1,Q2,state,T,QU)",
          "CRebootCommandExecutor(Q1,Q2,state,F,QU)",
          "COXAQueuedUpdateExecutor(Q1,Q2,state,adapter,#1,#2,#0,T,F,'')"}},
        {"SET", 6, {record("MODE", "autostage")}, false, false, settings("Q2", "F")},
        {"IMPORTCONFIG",
         7,
         {record("FILENAME", "/tmp/c"), record("importeverything")},
         true,
         false,
         plus(settings("Q2", "T"), "CImportConfigCommandExecutor(Q1,Q2,state,P,#6,T,OFF)")},
        {"EXPORTCONFIG",
         8,
         {record("FILENAME", "/tmp/c")},
         false,
         false,
         {"CExportConfigCommandExecutor(Q1,Q2,F,state,P,F)"}},
        {"REGISTER",
         9,
         {},
         false,
         false,
         {"CVRToolsLinuxServiceManager(iface)", "CStartCommandExecutor(Q1,Q2,#0,state,adapter,QU)",
          "CRegisterCommandExecutor(Q1,Q2,#0,#1,path,state,F,F)"}},
        {"DEREGISTER",
         10,
         {},
         true,
         false,
         {"CVRToolsLinuxServiceManager(iface)", "CStopCommandExecutor(Q1,Q2,#0,adapter,state)",
          "CDeregisterCommandExecutor(Q1,Q2,#0,#1,adapter,state,T,F)"}},
        {"DEREGISTER installer",
         10,
         {},
         false,
         true,
         {"CVRToolsLinuxServiceManager(iface)", "CStopCommandExecutor(Q1,Q2,#0,adapter,state)",
          "CDeregisterCommandExecutor(Q1,Q2,#0,#1,adapter,state,T,T)"}},
        {"CLEARSTAGING",
         11,
         {},
         true,
         false,
         {"CClearStagingDirectoryCommandExecutor(Q1,Q2,state,F,F)"}},
        {"ACTIVATE",
         12,
         {user, record("force")},
         false,
         false,
         {"CRebootCommandExecutor(Q1,Q2,state,T,QU)"}},
        {"ACTIVATE force",
         12,
         {record("force")},
         true,
         false,
         {"CRebootCommandExecutor(Q1,Q2,state,F,QU)"}},
        {"STOP",
         13,
         {},
         false,
         false,
         {"CVRToolsLinuxServiceManager(iface)", "CStopCommandExecutor(Q1,Q2,#0,adapter,state)"}},
        {"START",
         14,
         {},
         true,
         false,
         {"CVRToolsLinuxServiceManager(iface)",
          "CStartCommandExecutor(Q1,Q2,#0,state,adapter,QU)"}},
        {"VERSION",
         15,
         {record("short")},
         false,
         false,
         {"CVersionCommandExecutor(Q1,Q2,state,T)"}},
        {"VERSION long",
         15,
         {user, record("short")},
         false,
         false,
         {"CVersionCommandExecutor(Q1,Q2,state,F)"}},
        {"DEPLOYFINISH engine",
         16,
         {},
         false,
         false,
         {"CRebootCommandExecutor(Q1,Q2,state,F,QU)", "CVRToolsLinuxServiceManager(iface)",
          "CStartCommandExecutor(Q1,Q2,#1,state,adapter,QU)",
          "CStopCommandExecutor(Q1,Q2,#1,adapter,state)",
          "CRegisterCommandExecutor(Q1,Q2,#1,#2,path,state,T,T)",
          "CRegisterProviderCommandExecutor(Q1,Q2,state)",
          "CDeregisterCommandExecutor(Q1,Q2,#1,#3,adapter,state,F,F)",
          "CVerifyCommandExecutor(Q1,Q2,state,#6,#1,T,F)", "CSecurityUtilityLinux()",
          "CClearStagingDirectoryCommandExecutor(Q1,Q2,state,T,QU)",
          "CStageCommandExecutor(Q1,Q2,adapter,state,#9,#8,F,F)",
          "CInstallCommandExecutor(Q1,Q2,state,adapter,iface,#10,#0,#4,#7,#8,T,F)",
          "CInstallFinishCommandExecutor(Q1,Q2,state,adapter,iface,#0,#4,#7,#5,#11,'1',T,F,F)"}},
        {"DEPLOYFINISH queued",
         16,
         {record("kivreturncode", "0")},
         true,
         false,
         {"CClearStagingDirectoryCommandExecutor(Q1,Q2,state,T,QU)",
          "CRebootCommandExecutor(Q1,Q2,state,F,QU)", "CSecurityUtilityLinux()",
          "COXAQueuedUpdateExecutor(Q1,Q2,state,adapter,#0,#1,#2,F,F,'0')"}},
        {"VERIFY",
         17,
         {user, record("force")},
         false,
         false,
         {"CVRToolsLinuxServiceManager(iface)", "CStopCommandExecutor(Q1,Q2,#0,adapter,state)",
          "CDeregisterCommandExecutor(Q1,Q2,#0,#1,adapter,state,F,F)",
          "CVerifyCommandExecutor(Q1,Q2,state,#2,#0,F,T)"}},
        {"recover",
         18,
         {record("kivreturncode", "1")},
         true,
         false,
         {"CRebootCommandExecutor(Q1,Q2,state,F,QU)", "CVRToolsLinuxServiceManager(iface)",
          "CStartCommandExecutor(Q1,Q2,#1,state,adapter,QU)",
          "CStopCommandExecutor(Q1,Q2,#1,adapter,state)",
          "CRegisterCommandExecutor(Q1,Q2,#1,#2,path,state,F,F)",
          "CDeregisterCommandExecutor(Q1,Q2,#1,#3,adapter,state,F,F)",
          "CRegisterProviderCommandExecutor(Q1,Q2,state)",
          "CVerifyCommandExecutor(Q1,Q2,state,#5,#1,F,F)", "CSecurityUtilityLinux()",
          "CClearStagingDirectoryCommandExecutor(Q1,Q2,state,T,QU)",
          "CStageCommandExecutor(Q1,Q2,adapter,state,#9,#8,F,F)",
          "CInstallCommandExecutor(Q1,Q2,state,adapter,iface,#10,#0,#4,#7,#8,T,F)",
          "CInstallFinishCommandExecutor(Q1,Q2,state,adapter,iface,#0,#4,#7,#6,#11,'x',F,F,F)",
          "CRecoverCommandExecutor(Q1,Q2,state,adapter,#12)"}},
        {"ISSELFUPDATE", 19, {}, false, false, {"CIsSelfUpdateCommandExecutor(Q1,Q2,state)"}},
        {"CONFIGURE",
         20,
         {record("options", "BIOS"), record("serverSettings")},
         false,
         false,
         {"CConfigureCommandExecutor(Q1,Q2,P,state,iface,adapter,OFF,T)"}},
        {"schedule",
         21,
         {},
         true,
         false,
         chain({"CSecurityUtilityLinux()",
                "CClearStagingDirectoryCommandExecutor(Q1,Q2,state,T,QU)",
                "CStageCommandExecutor(Q1,Q2,adapter,state,#1,#0,OFF,F)",
                "CRebootCommandExecutor(Q1,Q2,state,T,QU)"},
               {"CInstallCommandExecutor(Q1,Q2,state,adapter,iface,#2,#3,#7,#9,#0,T,OFF)",
                "CScheduleCommandExecutor(Q1,Q2,state,#2,#10,OFF)"})},
        {"IMPORTKEYS",
         22,
         {record("dir", "/tmp")},
         false,
         false,
         {"CSecurityUtilityLinux()", "CImportKeysCommandExecutor(Q1,Q2,state,iface,#0,P)"}},
        {"IMPORTCONFIGFROMZPK",
         23,
         {record("FILENAME", "/tmp/z")},
         false,
         false,
         plus(settings("T", "T"),
              "CImportConfigFromZPKCommandExecutor(Q1,T,state,adapter,iface,P,#6)")},
        {"queued update",
         25,
         {record("kivreturncode", "7")},
         true,
         false,
         {"CClearStagingDirectoryCommandExecutor(Q1,Q2,state,T,QU)",
          "CRebootCommandExecutor(Q1,Q2,state,F,QU)", "CSecurityUtilityLinux()",
          "COXAQueuedUpdateExecutor(Q1,Q2,state,adapter,#0,#1,#2,F,F,'7')"}},
        {"CLEAROXACREDS", 26, {}, false, false, {"CClearOXACredsCommandExecutor(Q1,Q2,state)"}},
        {"ADDCERTIFICATE",
         27,
         {record("cert", "/tmp/c.pem")},
         false,
         false,
         {"CAddCertificateCommandExecutor(Q1,Q2,state,adapter,P)"}},
        {"CLEARCERTIFICATE",
         28,
         {},
         false,
         false,
         {"CDeleteCertificateCommandExecutor(Q1,Q2,state,adapter)"}},
        {"DELETE", 29, {}, false, false, {"CDeleteAppAccountCommandExecutor(Q1,Q2,state)"}},
        {"DELETE",
         29,
         {record("-u", "admin"), record("-p", "secret")},
         false,
         false,
         {"CDeleteAppAccountCommandExecutor(Q1,Q2,state,'admin','secret')"}},
        {"CREATE",
         30,
         {record("-u", "admin"), record("-p", "secret")},
         false,
         false,
         {"CCreateAppAccountCommandExecutor(Q1,Q2,state,'admin','secret')"}},
    };
}

// Compares the whole graph of each row, built or merely planned. The state is fixed before the
// loop so that the rows run under the same mode and requestor; with the OS administrator as
// requestor, the queued ACTIVATE row would get a different graph.
TEST_F(ExecutorFactoryTest, GraphOfEveryRow)
{
    ASSERT_EQ(state().setString(kVrKiv, "Mode", "AUTODEPLOYREBOOT"), 0);
    // The queued activation check has its own test.
    ASSERT_EQ(state().setString(kVrKiv, "OperationRequestor", "VRQuarry"), 0);
    for (const GraphRow &row : graphRows()) {
        // Q1 differs from Q2 in both sets, so a class that gets the two swapped prints different
        // letters. Each of Q1, Q2 and OFF is also seen set and clear, which proves that a literal
        // T or F in a layout really is constant.
        for (const Flags &f :
             {Flags{true, false, false, row.qu}, Flags{false, true, true, row.qu}}) {
            SCOPED_TRACE(testing::Message() << row.name << " Q1 " << f.q1 << " Q2 " << f.q2
                                            << " OFF " << f.off << " QU " << f.qu);
            const std::string expected = expand(row.layout, f);
            const CCommandExecutorSharedPtr before(new ProbeExecutor(false, false, &state()));
            CCommandExecutorSharedPtr out = before;
            std::string thrown;
            const bool built = create(row.index, row.params, f, out, thrown, row.installer);
            // The refusal must be complete: false result, untouched out, and nothing created. What
            // the factory left in planned still allows the layout to be checked.
            if (!thrown.empty()) {
                // A class of the row is not in the build yet.
                EXPECT_EQ(thrown, kUnsupported);
                EXPECT_FALSE(built);
                EXPECT_EQ(out, before);
                EXPECT_TRUE(m_trace.created.isEmpty());
                // The refusal has to be justified by at least one planned class that is not in the
                // build. Without this check, a row refused for another reason with the same text
                // would pass.
                bool missing = false;
                for (const Factory::Creation &c : m_trace.planned)
                    missing |= !Factory::isClassBuilt(c.className);
                EXPECT_TRUE(missing);
                // Planned entries have no objects to compare, so references are rendered from
                // their node numbers.
                EXPECT_EQ(render(m_trace.planned, row.params, true), expected);
                continue;
            }
            EXPECT_TRUE(built);
            // A built row fills created and leaves planned empty; the two lists are not filled
            // together.
            EXPECT_TRUE(m_trace.planned.isEmpty());
            // References are resolved by object identity here, so this checks the instances really
            // passed and not just the plan.
            EXPECT_EQ(render(m_trace.created, row.params, false), expected);
            ASSERT_FALSE(m_trace.created.isEmpty());
            EXPECT_NE(out, before);
        }
    }
}

// The counterpart to the ACTIVATE rows of the graph table: with the administrator as requestor and
// queued mode on, the reboot executor is joined by three more objects and the queued update
// executor comes last.
TEST_F(ExecutorFactoryTest, ActivateInQueuedModeAsksTheQueuedExecutor)
{
    ASSERT_EQ(state().setString(kVrKiv, "OperationRequestor", "os administrator"), 0);
    CCommandExecutorSharedPtr out;
    std::string thrown;
    create(12, {}, {false, true, false, true}, out, thrown);
    // An empty thrown means that the row was built. The same condition picks the rendering mode
    // below, and the two must agree. The reference points into m_trace, so it is good until the
    // next create().
    const QList<Factory::Creation> &layout = thrown.empty() ? m_trace.created : m_trace.planned;
    EXPECT_EQ(
        render(layout, {}, !thrown.empty()),
        expand({"CRebootCommandExecutor(Q1,Q2,state,T,T)",
                "CClearStagingDirectoryCommandExecutor(Q1,Q2,state,T,T)", "CSecurityUtilityLinux()",
                "COXAQueuedUpdateExecutor(Q1,Q2,state,adapter,#1,#0,#2,T,F,'')"},
               {false, true, false, true}));
}

// Two calls must not share a service manager or a security utility. Index 4 without records in
// normal mode is used because its graph holds exactly one of each.
TEST_F(ExecutorFactoryTest, EveryCallMakesItsOwnServiceObjects)
{
    // One factory serves both calls, unlike in create(), so an object kept inside the factory
    // between calls would be noticed.
    Factory factory(&state(), &adapter(), m_rest.get(), false, false, false, false);
    QList<quint64> managers, utilities;
    for (int call = 0; call < 2; ++call) {
        // Cleared per round, so the loop below collects the objects of this call alone.
        m_trace = Factory::Trace();
        CCommandExecutorSharedPtr out;
        try {
            factory.createExecutor(4, {}, out, false);
        } catch (const std::runtime_error &) {
        }
        // The swallowed refusal shows up here as an empty list. The objects exist only when the
        // row is built, so there is nothing to compare and the test is skipped rather than failed.
        if (m_trace.created.isEmpty())
            GTEST_SKIP() << "the deploy chain's executors are not in the build yet";
        for (const Factory::Creation &c : m_trace.created) {
            if (c.className == "CVRToolsLinuxServiceManager")
                managers.append(c.object);
            if (c.className == "CSecurityUtilityLinux")
                utilities.append(c.object);
        }
    }
    // One object per call gives two entries in each list. The sizes are asserted first because the
    // comparisons below index both lists.
    ASSERT_EQ(managers.size(), 2);
    ASSERT_EQ(utilities.size(), 2);
    EXPECT_NE(managers[0], managers[1]);
    EXPECT_NE(utilities[0], utilities[1]);
}

// Calls the static function directly, without a factory object, and checks the record it makes for
// the exporter. Both quiet values are run to show that the flag arrives as the first argument and
// leaves the rest alone.
TEST_F(ExecutorFactoryTest, BackupExporterNamesItsFileUnderTheProgram)
{
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        m_trace = Factory::Trace();
        std::string thrown;
        CCommandExecutorSharedPtr exporter;
        try {
            exporter = Factory::createBackupExporter(
                quiet, true, QStringLiteral("../config/backup_cfg_installing.dat"), &state(), true);
        } catch (const std::runtime_error &e) {
            thrown = e.what();
        }
        const QList<Factory::Creation> &layout = thrown.empty() ? m_trace.created : m_trace.planned;
        if (!thrown.empty())
            EXPECT_EQ(thrown, kUnsupported);
        else
            EXPECT_FALSE(exporter.isNull());
        // The relative name is joined to the program's directory and not to the working directory,
        // with ".." left in the text.
        const std::string file =
            CGlobal::applicationDirPath().toStdString() + "/../config/backup_cfg_installing.dat";
        EXPECT_EQ(render(layout, {}, !thrown.empty()),
                  std::string("CExportConfigCommandExecutor(") + (quiet ? "T" : "F") +
                      ",T,T,state,[FILENAME=" + file + "/CHIntent],T)\n");
        // Exactly the two members, in order.
        ASSERT_EQ(layout.size(), 1);
        // Counting from zero, the records are the fifth argument, after three flags and the state
        // interface. value(0) gives a null pointer for an empty list, which the next line turns
        // into a clear failure.
        const HSharedPtr r = layout[0].arguments[4].records.value(0);
        ASSERT_TRUE(r);
        // Goes through JSON so that any additional member shows up; render() prints name, value
        // and class and asks for the index member, but would not notice others.
        const QJsonObject o = QJsonDocument::fromJson(r->toJson().toUtf8()).object();
        EXPECT_EQ(o.keys(), (QStringList{"parameter_name", "parameter_value"}));
    }
}

// A substitute takes the place of a whole row. The three used here cover the possible outcomes: an
// executor, an exception and a null pointer.
TEST_F(ExecutorFactoryTest, SubstitutedRowRecordsTheCall)
{
    QList<Factory::SubstitutedCall> calls;
    Factory::testSeams().calls = &calls;
    const CCommandExecutorSharedPtr mine(new ProbeExecutor(false, false, &state()));
    // The lambda refers to the local executor, which is fine while this test runs; TearDown()
    // removes the substitutes before the next one.
    Factory::testSeams().substitutes.insert(18,
                                            [&](const Factory::SubstitutedCall &) { return mine; });
    Factory::testSeams().substitutes.insert(
        21, [](const Factory::SubstitutedCall &) -> CCommandExecutorSharedPtr {
            throw std::runtime_error("scripted");
        });
    // A null result is to be reported as false without an exception, like the rows that decline to
    // build.
    Factory::testSeams().substitutes.insert(
        25, [](const Factory::SubstitutedCall &) { return CCommandExecutorSharedPtr(); });

    HIntentList params{record("kivreturncode", "0")};
    CCommandExecutorSharedPtr out;
    std::string thrown;
    // The four flags alternate between set and clear, so two neighbouring fields swapped in the
    // recorded call would show in the checks below.
    EXPECT_TRUE(create(18, params, {true, false, true, false}, out, thrown, true));
    EXPECT_EQ(out, mine);
    // The call keeps its own copy of the records.
    params.first()->setString(QStringLiteral("parameter_value"), QStringLiteral("changed"));
    ASSERT_EQ(calls.size(), 1);
    const Factory::SubstitutedCall &call = calls.first();
    EXPECT_EQ(call.index, 18);
    EXPECT_TRUE(call.quietMode);
    EXPECT_FALSE(call.secondQuiet);
    EXPECT_TRUE(call.offline);
    EXPECT_FALSE(call.queuedUpdate);
    EXPECT_TRUE(call.installer);
    ASSERT_EQ(call.parameters.size(), 1);
    bool ok = false;
    // The caller's record now says "changed", but the recorded call still has "0". Copying the
    // list of pointers would not be enough for that; the record itself has to be copied.
    EXPECT_EQ(call.parameters.first()->getString(QStringLiteral("parameter_value"), ok), "0");

    // out still holds the executor of the first call and must be emptied, or the null check after
    // the throwing call would say nothing about that call.
    out.reset();
    EXPECT_FALSE(create(21, {}, {false, false, false, true}, out, thrown));
    EXPECT_EQ(thrown, "scripted");
    EXPECT_TRUE(out.isNull());
    EXPECT_FALSE(create(25, {}, {false, false, false, true}, out, thrown));
    EXPECT_EQ(thrown, "");
    // The calls that threw and that returned null are in the list too, so a call is recorded
    // whatever its substitute then does.
    EXPECT_EQ(calls.size(), 3);
    // Nothing was laid out or derived for the substituted rows.
    EXPECT_TRUE(m_trace.derived.isEmpty());
}

} // namespace
