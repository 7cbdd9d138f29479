#pragma once

#include "files/LocalFileStream.h"

#include "SystemHelpers.h"

#include <QString>

#include <stdexcept>

/// True when nobody holds the file: an exclusive open succeeds.
inline bool FileReleased(const QString &path)
{
#ifdef Q_OS_WIN
    // Windows refuses an open that shares nothing while another handle is open.
    return !SystemHelpers::HeldOpen(path);
#else
    try {
        LocalFileStream probe(path, LocalFileStream::OpenWrite, LocalFileStream::DenyAll);
        return true;
    } catch (const std::runtime_error &) {
        return false;
    }
#endif
}
