// The combined report and the execution-details error code over
// arbitrary bytes as the report file, in a private temporary directory.
#include "engines/engine/vrruxadapter.h"
#include "global.h"
#include "logger.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

// Writes one input into both report files, then runs the combined report parser twice, with verify
// off and on, and the error code reader once. It traps when the parser returns anything but 0 or
// 1, or returns 1 with entries in the list.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One directory serves the whole process; each input overwrites both files.
    static QTemporaryDir dir;
    if (!dir.isValid())
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    for (const QString &name : {QStringLiteral("RUX_Combined_Report_1.xml"),
                                QStringLiteral("RUX_Execution_Details_1.xml")}) {
        QFile f(dir.filePath(name));
        // A failed write ends the run early, so no input is judged by partly written files.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
            return 0;
    }
    for (const bool verify : {false, true}) {
        // A fresh adapter, so nothing carries over between the two modes.
        CVRRUXAdapter adapter(dir.path(), dir.path(), nullptr, false, true);
        HIntentList needs;
        bool agent = false;
        bool nothing = false;
        QString agentFile;
        const int result = adapter.parseCombinedReport(needs, agent, agentFile, nothing, verify);
        if (result != 0 && result != 1)
            __builtin_trap();
        if (result == 1 && !needs.isEmpty())
            __builtin_trap();
        (void)adapter.getFailedDependencyComponents();
    }
    (void)CVRRUXAdapter::getExecutionErrorCode(dir.path());
    return 0;
}
