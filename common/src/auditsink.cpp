/*
 * Defines the sink interface's destructor out of line, which anchors its vtable here.
 */
#include "auditsink.h"

CAuditSink::~CAuditSink() = default;
