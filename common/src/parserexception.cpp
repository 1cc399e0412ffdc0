/*
 * Keeps the given message in a public member for catchers.
 */
#include "parserexception.h"

CParserException::CParserException(const QString &message) : m_message(message) {}

CParserException::~CParserException() = default;
