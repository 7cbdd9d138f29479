/*
 * Converts text from and to a code page given by number, and recognises UTF-8 that goes beyond
 * ASCII. Both directions take the same steps: 0 becomes the system's code page, UTF-8 is handled
 * directly, then a Qt converter is tried, then the system, and Latin-1 is the last resort, so
 * neither reports a failure. Keep the two orders alike, or text may be written with another
 * converter than it was read with. No state is kept between calls.
 */
#include "ftp/CodePage.h"

#include <QStringDecoder>
#include <QStringEncoder>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// Names of the Windows code pages that Qt's converters know under another name.
const char *CodecName(uint32_t codePage)
{
    // A number that is not listed gives null, and the callers then skip Qt's converters. A listed
    // name may still be unknown to the Qt in use, which is why they also ask isValid().
    switch (codePage) {
    case 65001:
        return "UTF-8";
    case 20127:
        return "US-ASCII";
    case 28591:
        return "ISO-8859-1";
    case 28592:
        return "ISO-8859-2";
    case 28595:
        return "ISO-8859-5";
    case 28597:
        return "ISO-8859-7";
    case 28605:
        return "ISO-8859-15";
    case 437:
        return "IBM437";
    case 850:
        return "IBM850";
    case 866:
        return "IBM866";
    case 874:
        return "windows-874";
    case 932:
        return "Shift_JIS";
    case 936:
        return "GBK";
    case 949:
        return "EUC-KR";
    case 950:
        return "Big5";
    case 1250:
        return "windows-1250";
    case 1251:
        return "windows-1251";
    case 1252:
        return "windows-1252";
    case 1253:
        return "windows-1253";
    case 1254:
        return "windows-1254";
    case 1255:
        return "windows-1255";
    case 1256:
        return "windows-1256";
    case 1257:
        return "windows-1257";
    case 1258:
        return "windows-1258";
    default:
        return nullptr;
    }
}

#ifdef Q_OS_WIN

// Qt without ICU converts only the Unicode encodings and Latin-1; Windows itself knows
// every code page installed. False when `codePage` is not one of them.
bool DecodeWithSystem(const QByteArray &bytes, uint32_t codePage, QString *text)
{
    if (!IsValidCodePage(codePage))
        return false;
    text->clear();
    // Windows answers a zero length with 0, the same as a failure, so empty input is settled
    // before the call.
    if (bytes.isEmpty())
        return true;
    // The first call has no output buffer and only measures; the second fills the text. With the
    // input length given, no terminating zero is counted or written.
    const int length =
        MultiByteToWideChar(codePage, 0, bytes.constData(), int(bytes.size()), nullptr, 0);
    if (length <= 0)
        return false;
    text->resize(length);
    MultiByteToWideChar(codePage, 0, bytes.constData(), int(bytes.size()),
                        reinterpret_cast<wchar_t *>(text->data()), length);
    return true;
}

bool EncodeWithSystem(const QString &text, uint32_t codePage, QByteArray *bytes)
{
    if (!IsValidCodePage(codePage))
        return false;
    bytes->clear();
    if (text.isEmpty())
        return true;
    // The cast works because wchar_t has 16 bits on Windows, like the units of a QString.
    const auto *wide = reinterpret_cast<const wchar_t *>(text.utf16());
    const int length =
        WideCharToMultiByte(codePage, 0, wide, int(text.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return false;
    bytes->resize(length);
    WideCharToMultiByte(codePage, 0, wide, int(text.size()), bytes->data(), length, nullptr,
                        nullptr);
    return true;
}

#else

bool DecodeWithSystem(const QByteArray &, uint32_t, QString *)
{
    return false;
}

bool EncodeWithSystem(const QString &, uint32_t, QByteArray *)
{
    return false;
}

#endif

} // namespace

uint32_t SystemCodePage()
{
#ifdef Q_OS_WIN
    return GetACP();
#else
    return 65001;
#endif
}

QString DecodeCodePage(const QByteArray &bytes, uint32_t codePage)
{
    if (codePage == 0)
        codePage = SystemCodePage();
    if (codePage == 65001)
        return QString::fromUtf8(bytes);
    if (const char *name = CodecName(codePage)) {
        QStringDecoder decoder(name);
        if (decoder.isValid())
            return decoder.decode(bytes);
    }
    QString text;
    if (DecodeWithSystem(bytes, codePage, &text))
        return text;
    return QString::fromLatin1(bytes);
}

QByteArray EncodeCodePage(const QString &text, uint32_t codePage)
{
    if (codePage == 0)
        codePage = SystemCodePage();
    if (codePage == 65001)
        return text.toUtf8();
    if (const char *name = CodecName(codePage)) {
        QStringEncoder encoder(name);
        if (encoder.isValid())
            return encoder.encode(text);
    }
    QByteArray bytes;
    if (EncodeWithSystem(text, codePage, &bytes))
        return bytes;
    // Unlike the fallback in decoding, this one can lose text: Latin-1 has no byte for characters
    // above U+00FF.
    return text.toLatin1();
}

bool IsMultiByteUtf8(const QByteArray &bytes)
{
    bool multiByte = false;
    for (qsizetype i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes.at(i));
        int follow;
        // min is the smallest code point that needs this length; it exposes overlong forms. C3 A9
        // gives 3 << 6 | 0x29 = 0xE9, at least 0x80 and accepted; C0 80 gives 0 and is refused.
        unsigned min;
        unsigned cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            follow = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            follow = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            follow = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is invalid: a lone C3 has size 1, and 0 + 1
        // >= 1.
        if (i + follow >= bytes.size())
            return false;
        for (int k = 1; k <= follow; ++k) {
            const auto f = static_cast<unsigned char>(bytes.at(i + k));
            if ((f & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (f & 0x3F);
        }
        // The lead byte test lets F5 to F7 through, but their values start at 0x140000 and are
        // caught by the upper limit. Surrogates are no characters in UTF-8.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        multiByte = true;
        i += follow + 1;
    }
    // Still false for empty or pure ASCII input, which is valid but gives no sign of UTF-8.
    return multiByte;
}
