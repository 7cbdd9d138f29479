#pragma once

#include "ftp/LocalFileStream.h"

#include <QString>

#include <stdexcept>

/// True when nobody holds the file: an exclusive open succeeds.
inline bool FileReleased(const QString &path)
{
    try {
        LocalFileStream probe(path, LocalFileStream::OpenWrite, LocalFileStream::DenyAll);
        return true;
    } catch (const std::runtime_error &) {
        return false;
    }
}
