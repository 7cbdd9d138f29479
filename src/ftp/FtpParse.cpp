/*
 * Turns the bytes and text of the control connection into lines, numbers and strings, and makes
 * commands and text fit to show. ReplyLineLength finds a line in the received bytes, StripLineEnd
 * trims it, and IsFinalReplyLine tells whether the reply ends there. The Get routines chain: each
 * returns the index where it stopped, which serves as the start of the next call. Nothing is kept
 * between calls.
 */
#include "ftp/FtpParse.h"

namespace {

bool IsBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r') ||
           c == QLatin1Char('\n');
}

int SkipBlanks(const QString &text, int pos)
{
    while (pos < text.size() && IsBlank(text.at(pos)))
        ++pos;
    return pos;
}

bool IsDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Digits are gathered in the unsigned type because its overflow wraps, while signed overflow would
// be undefined.
template <typename T> int GetNumber(const QString &text, int pos, T &value)
{
    using U = std::make_unsigned_t<T>;
    U magnitude = 0;
    pos = SkipBlanks(text, pos);
    bool negative = false;
    if (pos < text.size() &&
        (text.at(pos) == QLatin1Char('+') || text.at(pos) == QLatin1Char('-'))) {
        negative = text.at(pos) == QLatin1Char('-');
        ++pos;
    }
    while (pos < text.size() && IsDigit(text.at(pos))) {
        magnitude = magnitude * 10u + static_cast<U>(text.at(pos).unicode() - '0');
        ++pos;
    }
    // Negating while still unsigned also covers the lowest value, whose magnitude has no positive
    // signed form.
    if (negative)
        magnitude = U(0) - magnitude;
    value = static_cast<T>(magnitude);
    return pos;
}

} // namespace

int GetInteger(const QString &text, int pos, int &value)
{
    return GetNumber(text, pos, value);
}

int GetInt64(const QString &text, int pos, int64_t &value)
{
    return GetNumber(text, pos, value);
}

int GetQuotedString(const QString &text, int pos, QString &value)
{
    value.clear();
    pos = SkipBlanks(text, pos);
    if (pos >= text.size() || text.at(pos) != QLatin1Char('"'))
        return pos;
    ++pos;
    while (pos < text.size()) {
        const QChar c = text.at(pos);
        if (c == QLatin1Char('"')) {
            // A doubled quote must be tested before the closing one: "a""b" gives a"b. Without a
            // closing quote, the rest of the text is the value.
            if (pos + 1 < text.size() && text.at(pos + 1) == QLatin1Char('"')) {
                value += c;
                pos += 2;
                continue;
            }
            return pos + 1;
        }
        value += c;
        ++pos;
    }
    return pos;
}

int GetNextString(const QString &text, int pos, QString &value)
{
    pos = SkipBlanks(text, pos);
    const int start = pos;
    // Only a space ends the word; a tab or line end stays in it.
    while (pos < text.size() && text.at(pos) != QLatin1Char(' '))
        ++pos;
    value = text.mid(start, pos - start);
    return pos;
}

int ReplyLineLength(const QByteArray &pending, bool acceptLF)
{
    for (int i = 0; i < pending.size(); ++i) {
        const char c = pending.at(i);
        if (c == '\0')
            return 0;
        if (acceptLF) {
            if (c == '\n')
                return i + 1;
        } else if (c == '\r' && i + 1 < pending.size() && pending.at(i + 1) == '\n') {
            // A CR that is the last byte so far does not count, so the line is found once its LF
            // has arrived. "220 ok\r\n" gives 8.
            return i + 2;
        }
    }
    return 0;
}

QByteArray StripLineEnd(const QByteArray &line)
{
    qsizetype end = line.size();
    while (end > 0 && (line.at(end - 1) == '\r' || line.at(end - 1) == '\n'))
        --end;
    return line.left(end);
}

bool IsFinalReplyLine(const QString &line, int &code)
{
    if (line.isEmpty() || !IsDigit(line.at(0)))
        return false;
    const int end = GetInteger(line, 0, code);
    // "230-Hello" stops at index 3 on the hyphen, so more lines follow; "230 Hello" and a bare
    // "230" are final.
    return !(end < line.size() && line.at(end) == QLatin1Char('-'));
}

QString MaskedCommand(const QString &command)
{
    const QString mask = QString::fromLatin1(PasswordMask);
    // The prefix is cut from the command itself, so its letter case stays as typed. The mask has a
    // fixed length and does not show how long the password is.
    if (command.startsWith(QLatin1String("PASS "), Qt::CaseInsensitive))
        return command.left(5) + mask;
    if (command.startsWith(QLatin1String("SITE PSWD "), Qt::CaseInsensitive))
        return command.left(10) + mask + QLatin1Char(' ') + mask;
    return command;
}

QString TerminalSafeText(const QString &text)
{
    QString safe = text;
    for (QChar &c : safe) {
        if (c != QLatin1Char('\t') && c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    }
    return safe;
}
