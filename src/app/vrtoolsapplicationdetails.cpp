#include "vrtoolsapplication.h"

#include "global.h"
#include "logger.h"

namespace {

constexpr int kDetailsWidth = 100;
constexpr int kDetailsAuditKind = 7;

// One row of the block: padded to one short of the width and closed by the
// frame, so the logger's wrapping puts each row on a line of its own. A
// longer row is kept whole.
QString detailsRow(const QString &label, const QString &value)
{
    QString row = QStringLiteral("|          %1: %2").arg(label, value);
    row = row.leftJustified(kDetailsWidth - 1, QLatin1Char(' '));
    row += QLatin1Char('|');
    return row;
}

} // namespace

void CVRTOOLSApplication::printOSAndOxaDetails()
{
    QString rows;

    int type = 0;
    float version = 0;
    if (m_restAdapter.getFirmwareVersion(type, version) == 0) {
        rows += detailsRow(QStringLiteral("OXA Type"), QStringLiteral("Oxa%1").arg(type));
        rows += detailsRow(QStringLiteral("Firmware Version"),
                           QString::number(double(version), 'f', 2));
    }

    QString osName;
    QString osVersion;
    if (CGlobal::getOsInfo(osName, osVersion)) {
        rows += detailsRow(QStringLiteral("OS Name"), osName);
        rows += detailsRow(QStringLiteral("OS Version"), osVersion);
    }

    if (rows.isEmpty())
        return;

    const QString frame(kDetailsWidth, QLatin1Char('-'));
    const QString block =
        QStringLiteral("OS and Oxa details:\n") + frame + QLatin1Char('\n') + rows + frame;
    KIV_LOG_AS(LOG_SOURCE, CLogger::INFO, block, kDetailsAuditKind);
}
