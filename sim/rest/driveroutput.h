#pragma once

#include "hintent.h"

#include <QString>

#include <iostream>

// What every kiv-rest command prints: one line at a time, flushed, so a
// test reading the pipe sees each line as it is written.
namespace restdriver {

inline void print(const QString &line)
{
    std::cout << line.toStdString() << '\n';
    std::cout.flush();
}

inline int printResult(int result)
{
    print(QStringLiteral("result: %1").arg(result));
    return result;
}

inline void printRecord(const CHIntent &record)
{
    print(QStringLiteral("record: %1").arg(record.toJson()));
}

} // namespace restdriver
