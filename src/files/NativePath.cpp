#include "files/NativePath.h"

#include <QStringDecoder>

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

} // namespace NativePath
