#pragma once

#include <QByteArray>
#include <QString>

// Paths as the operating system holds them. Windows names are UTF-16 and a QString carries
// them as they are. POSIX names are bytes, mostly UTF-8 but not always (names from old
// shares in Latin-1): a byte that is not part of valid UTF-8 is carried as the lone
// surrogate U+DC80 + byte, so a name read from the system gives back the same bytes.
namespace NativePath {

/// The text of the POSIX path `bytes`: UTF-8 decoded, undecodable bytes escaped as above.
QString Decode(const char *bytes, qsizetype size);
inline QString Decode(const QByteArray &bytes)
{
    return Decode(bytes.constData(), bytes.size());
}

/// The bytes of a path that Decode gave (or of any text): UTF-8, escaped bytes restored.
QByteArray Encode(const QString &path);

/// `path` for a log line: each escaped byte shown as "\xNN".
QString Shown(const QString &path);

} // namespace NativePath
