#include "files/NativePath.h"

#include <QStringDecoder>

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#endif

namespace NativePath {

namespace {

constexpr char16_t EscapeBase = 0xDC00; // U+DC80..U+DCFF stand for the bytes 0x80..0xFF

bool IsEscape(char16_t c)
{
    return c >= 0xDC80 && c <= 0xDCFF;
}

// Length of the valid UTF-8 sequence at `s` (at most `left` bytes), 0 when there is none:
// no overlong forms, no encoded surrogates, nothing above U+10FFFF.
int SequenceLength(const unsigned char *s, qsizetype left)
{
    const unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    int length = 0;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || s[1] < low || s[1] > high)
        return 0;
    for (int i = 2; i < length; ++i)
        if (s[i] < 0x80 || s[i] > 0xBF)
            return 0;
    return length;
}

// UTF-8 as it is: a leading EF BB BF is the character U+FEFF of a name, not a byte-order
// mark to drop (QString::fromUtf8 drops it).
QString Utf8(const char *bytes, qsizetype size)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(bytes, size));
}

} // namespace

QString Decode(const char *bytes, qsizetype size)
{
    const auto *s = reinterpret_cast<const unsigned char *>(bytes);
    qsizetype at = 0;
    // Nearly every name is valid UTF-8: then Qt's decoder does it all.
    while (at < size) {
        const int length = SequenceLength(s + at, size - at);
        if (length == 0)
            break;
        at += length;
    }
    if (at == size)
        return Utf8(bytes, size);

    QString text = Utf8(bytes, at);
    while (at < size) {
        const int length = SequenceLength(s + at, size - at);
        if (length == 0) {
            text += QChar(char16_t(EscapeBase + s[at]));
            ++at;
        } else {
            text += Utf8(bytes + at, length);
            at += length;
        }
    }
    return text;
}

QByteArray Encode(const QString &path)
{
    bool escaped = false;
    for (const QChar c : path)
        if (IsEscape(c.unicode())) {
            escaped = true;
            break;
        }
    if (!escaped)
        return path.toUtf8();

    QByteArray bytes;
    bytes.reserve(path.size() * 2);
    qsizetype start = 0;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t c = path.at(i).unicode();
        // A low surrogate after a high one is half of a real character.
        const bool paired = i > 0 && QChar::isHighSurrogate(path.at(i - 1).unicode());
        if (IsEscape(c) && !paired) {
            bytes += QStringView(path).mid(start, i - start).toUtf8();
            bytes += char(c - EscapeBase);
            start = i + 1;
        }
    }
    bytes += QStringView(path).mid(start).toUtf8();
    return bytes;
}

QString Shown(const QString &path)
{
#ifdef _WIN32
    if (const QString ordinary = WithoutLongPrefix(path); ordinary.size() != path.size())
        return Shown(ordinary);
#endif
    QString shown;
    shown.reserve(path.size());
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t c = path.at(i).unicode();
        const bool paired = i > 0 && QChar::isHighSurrogate(path.at(i - 1).unicode());
        if (IsEscape(c) && !paired)
            shown +=
                QStringLiteral("\\x") + QString::number(unsigned(c - EscapeBase), 16).toUpper();
        else
            shown += path.at(i);
    }
    return shown;
}

namespace {

const QLatin1String LongPrefix("\\\\?\\");
const QLatin1String LongUncPrefix("\\\\?\\UNC\\");

bool HasPrefix(const QString &path)
{
    return path.startsWith(LongPrefix) || path.startsWith(QLatin1String("\\\\.\\")) ||
           path.startsWith(QLatin1String("\\??\\"));
}

} // namespace

QString LongPrefixed(const QString &full)
{
    if (HasPrefix(full))
        return full;
    if (full.size() >= 3 && full.at(0).isLetter() && full.at(0).unicode() < 0x80 &&
        full.at(1) == QLatin1Char(':') && full.at(2) == QLatin1Char('\\'))
        return LongPrefix + full;
    // \\server\share: a share needs both names.
    if (full.startsWith(QLatin1String("\\\\")) && full.indexOf(QLatin1Char('\\'), 2) > 2)
        return LongUncPrefix + full.mid(2);
    return full;
}

QString WithoutLongPrefix(const QString &path)
{
    if (path.startsWith(LongUncPrefix))
        return QStringLiteral("\\\\") + path.mid(LongUncPrefix.size());
    if (path.startsWith(LongPrefix) && path.size() >= 7 && path.at(5) == QLatin1Char(':') &&
        path.at(6) == QLatin1Char('\\'))
        return path.mid(LongPrefix.size());
    return path;
}

#ifdef _WIN32

namespace {

/// Whether the system would make nothing else of `path` than it is: a drive's or a share's
/// full path with "\\" alone, no "." or ".." and no name ending in a dot or a space (the
/// system drops those), no empty name but a separator at the end. Most paths handed down
/// are such, put together from a listing's names.
bool IsFullAndNormal(const std::wstring &path)
{
    size_t at = 0;
    if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\' &&
        ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')))
        at = 3;
    else if (path.size() > 2 && path[0] == L'\\' && path[1] == L'\\')
        at = 2;
    else
        return false;
    if (path.find(L'/') != std::wstring::npos)
        return false;
    while (at < path.size()) {
        const size_t end = std::min(path.find(L'\\', at), path.size());
        if (end == at)
            return false;
        const wchar_t last = path[end - 1];
        if (last == L'.' || last == L' ')
            return false;
        at = end + 1;
    }
    return true;
}

} // namespace

std::wstring Long(const std::wstring &path)
{
    if (path.empty() || HasPrefix(QString::fromStdWString(path.substr(0, 4))))
        return path;
    if (IsFullAndNormal(path))
        return LongPrefixed(QString::fromStdWString(path)).toStdWString();
    // Otherwise the system's own rules make the path full: those the same call without the
    // prefix would have applied.
    std::wstring full(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length =
            GetFullPathNameW(path.c_str(), DWORD(full.size()), full.data(), nullptr);
        if (length == 0)
            return path;
        if (length < full.size()) {
            full.resize(length);
            return LongPrefixed(QString::fromStdWString(full)).toStdWString();
        }
        full.assign(length, L'\0');
    }
    return path;
}

std::wstring Long(const QString &path)
{
    return Long(path.toStdWString());
}

#endif

} // namespace NativePath
