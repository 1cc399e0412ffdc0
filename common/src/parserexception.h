#pragma once

#include <QString>

#include <exception>

// A condition text that breaks the grammar; the message says where.
class CParserException : public std::exception
{
public:
    explicit CParserException(const QString &message);
    ~CParserException() override;

    QString m_message;
};
