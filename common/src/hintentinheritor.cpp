/*
 * Gives a record its bookkeeping members, then flags it as persistable.
 */
#include "hintentinheritor.h"

void CHIntentInheritor::enablePersistence()
{
    addBookkeepingMembers();
    m_persistable = true;
}
