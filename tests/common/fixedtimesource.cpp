#include "fixedtimesource.h"

#include "global.h"

ScopedTimeSource::ScopedTimeSource(CTimeSource *source)
{
    CGlobal::setTimeSource(source);
}

ScopedTimeSource::~ScopedTimeSource()
{
    CGlobal::setTimeSource(nullptr);
}
