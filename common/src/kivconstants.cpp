/*
 * Copies the fixed request states, once and on first call, into one shared list.
 */
#include "kivconstants.h"

const QStringList &KIVConst::requestStates()
{
    static const QStringList states = [] {
        QStringList list;
        for (const QLatin1String &state : REQUEST_STATES)
            list << QString(state);
        return list;
    }();
    return states;
}
