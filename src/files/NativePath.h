#pragma once

#include <QByteArray>
#include <QString>

#ifdef _WIN32
#include <string>
#endif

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

/// `path` for a log line: each escaped byte shown as "\xNN". On Windows a path in its long
/// form (below) is shown in its ordinary one.
QString Shown(const QString &path);

/// The long form of the full path `full` (absolute and normalised, with "\\"): "\\?\"
/// before it, so that the file functions of Windows take it at any length and as it is, or
/// "\\?\UNC\" in place of the "\\" of a share (\\server\share\...). A path that has a
/// prefix already (\\?\, \\.\ for a device, \??\) is given back as it is, and so is one
/// that is not full (the form only holds for full paths).
QString LongPrefixed(const QString &full);
/// The ordinary form of a path that LongPrefixed gave: "\\?\" (or "\\?\UNC\") taken off
/// again. Any other path is given back as it is.
QString WithoutLongPrefix(const QString &path);

#ifdef _WIN32
/// `path` as every call of a Windows file function takes it: made full as the system makes
/// it (from the current directory, with "." and ".." resolved and "/" as "\\"), then in its
/// long form. Only for handing down: a log line shows the path as it was.
std::wstring Long(const QString &path);
std::wstring Long(const std::wstring &path);
#endif

} // namespace NativePath
