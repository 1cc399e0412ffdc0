#pragma once

#include <QString>

// The message-registry key of a status-message id; empty for an id
// without one.
QString getMessageKey(int statusId);
