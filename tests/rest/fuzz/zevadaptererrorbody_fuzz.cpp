// The error-body examination of the REST call path over arbitrary answer
// bytes: no crash, no unbounded nesting, and a reset is asked for only
// when the id it stored names an invalid session.
#include "rest/zevadapter.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString response =
        QString::fromUtf8(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    CRestAdapter::m_lastOxaMessageId = QStringLiteral("-");
    const bool reset = CRestAdapter::examineErrorBody(response);
    if (reset && !CRestAdapter::m_lastOxaMessageId.contains(QLatin1String("NoValidSession"),
                                                            Qt::CaseInsensitive))
        __builtin_trap();
    if (CRestAdapter::m_lastOxaMessageId != QLatin1String("-") &&
        !response.contains(QLatin1Char('{')))
        __builtin_trap();
    return 0;
}
