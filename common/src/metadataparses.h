#pragma once

#include <QtGlobal>

// How many times a metadata document file was parsed in this process:
// reads of an unchanged file are served from its first parse.
qint64 metadataParseCount();
