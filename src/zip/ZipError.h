#pragma once

#include <QString>

#include <stdexcept>

/// Failure of the ZIP reader; what() is the message shown to the operator (UTF-8).
class EZipException : public std::runtime_error
{
public:
    explicit EZipException(const QString &message)
        : std::runtime_error(message.toUtf8().toStdString())
    {
    }
};
