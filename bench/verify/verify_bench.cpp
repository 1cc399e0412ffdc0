// verifyStagedComponents over 300 rpms signed by a known key and 100
// listed ".nqexe" files with the 4,011-line list, against one
// "sha512sum -c" over the list and one "rpm --checksig" over the rpms;
// the difference is the service's per-package signer queries. And
// verifyPackageFile on a 200 MiB listed file against sha512sum of it.
#include "engines/verify/securityutilitylinux.h"

#include "global.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const QString kStaging = QStringLiteral("/var/tmp/kiv/benchstaging");
const QString kLarge = QStringLiteral("/var/tmp/kiv/benchlarge/bench-large.nqexe");
const QString kTestset = QStringLiteral(TESTSET_DIR);

// True means the program started and ended normally within the limits, one minute to start and ten
// to finish; its exit code is not part of the answer. The output is copied to out only after the
// program has ended.
bool runTool(const QString &program, const QStringList &arguments, const QString &dir = QString(),
             QByteArray *out = nullptr)
{
    QProcess p;
    if (!dir.isEmpty())
        p.setWorkingDirectory(dir);
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(program, arguments);
    if (!p.waitForStarted(60000) || !p.waitForFinished(600000))
        return false;
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit;
}

// Full paths, so the result does not depend on the working directory of the program that receives
// them.
QStringList rpmPaths()
{
    QStringList paths;
    for (const QString &name : QDir(kStaging).entryList({QStringLiteral("*.rpm")}, QDir::Files))
        paths << kStaging + QLatin1Char('/') + name;
    return paths;
}

// Builds the staging directory once per process for both staged benchmarks. The library may call a
// benchmark function several times while it settles on an iteration count, so the outcome is kept.
// A failure is kept as well: done is set before the work and ok stays false, so later calls fail
// at once without trying again.
bool prepareStaging()
{
    static bool done = false, ok = false;
    if (done)
        return ok;
    done = true;
    (void)CGlobal::setWorkingDirectory();
    QDir().mkpath(kStaging);
    QByteArray built;
    if (!runTool(QStringLiteral(MAKE_PACKAGES_PATH),
                 {QStringLiteral("--testset"), kTestset, QStringLiteral("--out"),
                  QStringLiteral("/var/tmp/kiv/benchbuild"), QStringLiteral("--sign"),
                  QStringLiteral("known1"), QStringLiteral("rpm"), QStringLiteral("bench"),
                  QStringLiteral("1.0")},
                 QString(), &built))
        return false;
    // The packaging tool prints the path of the rpm it made; trimmed drops the line end that would
    // otherwise become part of the file name.
    const QString signedRpm = QString::fromLocal8Bit(built).trimmed();
    // The signature covers the content, not the name: one build, 300 names.
    for (int i = 0; i < 300; ++i) {
        // The number is padded to three digits, so i = 7 gives bench-007.rpm. QFile::copy never
        // overwrites: a file of that name left in the staging directory makes the preparation
        // fail.
        if (!QFile::copy(signedRpm,
                         kStaging +
                             QStringLiteral("/bench-%1.rpm").arg(i, 3, 10, QLatin1Char('0'))))
            return false;
    }
    const QString bench = kTestset + QStringLiteral("/bench");
    for (const QString &name : QDir(bench).entryList({QStringLiteral("*.nqexe")}, QDir::Files)) {
        if (!QFile::copy(bench + QLatin1Char('/') + name, kStaging + QLatin1Char('/') + name))
            return false;
    }
    CSecurityUtilityLinux service;
    // One untimed verification shows that the service accepts the directory before either side is
    // measured.
    ok = service.verifyStagedComponents(kStaging) == 0;
    return ok;
}

// The service object is created anew in each pass, so nothing held in the object itself carries
// over to the next one.
void BM_VerifyStaged(benchmark::State &state)
{
    if (!prepareStaging()) {
        state.SkipWithError("staging directory could not be verified");
        return;
    }
    for (auto _ : state) {
        CSecurityUtilityLinux service;
        if (service.verifyStagedComponents(kStaging) != 0)
            state.SkipWithError("verification failed");
    }
}

void BM_VerifyStaged_Baseline(benchmark::State &state)
{
    if (!prepareStaging()) {
        state.SkipWithError("staging directory could not be verified");
        return;
    }
    // Listed before the loop, so reading the directory is not timed.
    const QStringList rpms = rpmPaths();
    // Both tools run in kStaging because the digest list is named without a path.
    for (auto _ : state) {
        // The script: one digest run over the list, one signature run.
        if (!runTool(QStringLiteral("sha512sum"),
                     {QStringLiteral("-c"), QStringLiteral("zpkUnsignedComponents.sha512")},
                     kStaging) ||
            !runTool(QStringLiteral("rpm"), QStringList{QStringLiteral("--checksig")} + rpms,
                     kStaging))
            state.SkipWithError("baseline failed");
    }
}

// Follows the same once-per-process pattern as prepareStaging, and both large-file benchmarks
// share the result.
bool prepareLarge()
{
    static bool done = false, ok = false;
    if (done)
        return ok;
    done = true;
    QDir().mkpath(QFileInfo(kLarge).absolutePath());
    QFile f(kLarge);
    // WriteOnly truncates, so a file left from an earlier run is replaced and does not stand in
    // the way.
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // 200 blocks of 1 MiB give 209,715,200 bytes; a short write counts as failure, since the
    // throughput figures assume the full size.
    const QByteArray zeros(1024 * 1024, '\0');
    for (int i = 0; i < 200; ++i) {
        if (f.write(zeros) != zeros.size())
            return false;
    }
    // Closing flushes what QFile still buffers; without it the service could read a file that is
    // not yet complete.
    f.close();
    // The flag is global and is not set back here, so whatever runs later in this process sees it
    // too. The staged benchmarks are registered ahead of the large-file ones and so come first by
    // default.
    CGlobal::m_isUbuntu = true; // the figure is the digest, not the key query
    CSecurityUtilityLinux service;
    ok = service.verifyPackageFile(kLarge) == 0;
    return ok;
}

void BM_VerifyPackageFile(benchmark::State &state)
{
    if (!prepareLarge()) {
        state.SkipWithError("large file could not be verified");
        return;
    }
    for (auto _ : state) {
        CSecurityUtilityLinux service;
        if (service.verifyPackageFile(kLarge) != 0)
            state.SkipWithError("verification failed");
    }
    // Must match the size written by prepareLarge: 3 iterations report 629,145,600 bytes.
    state.SetBytesProcessed(state.iterations() * 200LL * 1024 * 1024);
}

void BM_VerifyPackageFile_Baseline(benchmark::State &state)
{
    if (!prepareLarge()) {
        state.SkipWithError("large file could not be verified");
        return;
    }
    for (auto _ : state) {
        if (!runTool(QStringLiteral("sha512sum"), {kLarge}))
            state.SkipWithError("sha512sum failed");
    }
    // The same byte count as for the service, so the two throughput figures can be compared
    // directly.
    state.SetBytesProcessed(state.iterations() * 200LL * 1024 * 1024);
}

// Real time: the work is in child processes.
BENCHMARK(BM_VerifyStaged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyStaged_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyPackageFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyPackageFile_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// Outside a sandbox: run again inside one with a Red Hat identity.
int runInSandbox(int argc, char **argv)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    // Words before "--" are options for the sandbox; those after it are the program and its own
    // arguments.
    std::vector<std::string> words = {
        KIV_SANDBOX_PATH, "--build", KIV_BUILD_PATH, "--os", "rhel8", "--", self};
    for (int i = 1; i < argc; ++i)
        words.push_back(argv[i]);
    std::vector<char *> args;
    // The pointers lead into the strings in words, so words must not change between here and
    // execv.
    for (std::string &word : words)
        args.push_back(&word[0]);
    args.push_back(nullptr);
    execv(KIV_SANDBOX_PATH, args.data());
    perror(KIV_SANDBOX_PATH);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    // The variable is what tells the two processes apart: if it were missing inside the sandbox,
    // the program would try to start another one instead of measuring.
    if (!getenv("KIV_SIM_RECORD"))
        return runInSandbox(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows, so anything left is a mistake on the
    // command line.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
