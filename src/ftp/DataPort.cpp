#include "ftp/DataPort.h"

#include <QStringList>

namespace {

/// A decimal number with optional blanks around it; no sign.
bool ToDecimal(const QString &text, int64_t &value)
{
    const QString digits = text.trimmed();
    // Ten digits always fit in int64_t, so the loop cannot overflow; the final comparison then
    // narrows the range to 32 bits.
    if (digits.isEmpty() || digits.size() > 10)
        return false;
    value = 0;
    for (QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        value = value * 10 + (c.unicode() - '0');
    }
    return value <= INT32_MAX;
}

/// The text of `s` before the first `sep` (empty when there is none), which is
/// then removed from `s` together with the separator.
QString TakeField(QString &s, QChar sep)
{
    const qsizetype at = s.indexOf(sep);
    if (at < 0)
        return QString();
    const QString field = s.left(at);
    s.remove(0, at + 1);
    return field;
}

QHostAddress Unmapped(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

} // namespace

PassiveReply ParsePasvReply(const QString &reply)
{
    PassiveReply result;
    QString s = reply;
    const qsizetype open = s.indexOf(QLatin1Char('('));
    if (open >= 0) {
        s.remove(0, open + 1);
    } else {
        // Without parentheses the six numbers start at the first digit after the reply
        // code (RFC 1123, 4.1.2.6).
        qsizetype at = 0;
        while (at < s.size() && s.at(at).isDigit())
            ++at;
        while (at < s.size() && !(s.at(at) >= QLatin1Char('0') && s.at(at) <= QLatin1Char('9')))
            ++at;
        s.remove(0, at);
    }

    for (int i = 0; i < 4; ++i)
        result.host += TakeField(s, QLatin1Char(',')) + QLatin1Char('.');
    result.host.chop(1);

    int64_t p1 = 0;
    int64_t p2 = 0;
    const bool p1ok = ToDecimal(TakeField(s, QLatin1Char(',')), p1);
    qsizetype close = s.indexOf(QLatin1Char(')'));
    if (open < 0) {
        // The last number ends with its digits, before the end of the text or a character
        // that is neither a letter nor a digit (a full stop, a blank).
        close = 0;
        while (close < s.size() && s.at(close) >= QLatin1Char('0') &&
               s.at(close) <= QLatin1Char('9'))
            ++close;
        if (close < s.size() && s.at(close).isLetterOrNumber())
            close = -1;
    }
    const bool p2ok = close >= 0 && ToDecimal(s.left(close), p2);
    if (p1ok && p2ok) {
        result.port = QString::number((p1 * 256 + p2) % 65536);
        result.valid = true;
    }
    return result;
}

PassiveReply ParseEpsvReply(const QString &reply)
{
    PassiveReply result;
    result.port = QStringLiteral("0");
    QChar delimiter;
    bool haveDelimiter = false;
    int count = 0;
    qsizetype portStart = 0;
    for (qsizetype i = 0; i < reply.size(); ++i) {
        const QChar c = reply.at(i);
        if (c == QLatin1Char('(')) {
            if (i + 1 < reply.size()) {
                // The character after the parenthesis is the delimiter, whatever it is. In
                // "(|||5001|)" the third one starts the port and the fourth ends it.
                delimiter = reply.at(i + 1);
                haveDelimiter = true;
            }
            continue;
        }
        if (!haveDelimiter || c != delimiter)
            continue;
        ++count;
        if (count == 3) {
            portStart = i + 1;
        } else if (count == 4) {
            result.port = reply.mid(portStart, i - portStart);
            int64_t port = 0;
            result.valid = ToDecimal(result.port, port) && port <= 65535;
            break;
        }
    }
    return result;
}

bool IsDottedIPv4(const QString &text)
{
    const QStringList fields = text.split(QLatin1Char('.'));
    if (fields.size() != 4)
        return false;
    for (const QString &field : fields) {
        if (field.isEmpty() || field.size() > 3)
            return false;
        int64_t value = 0;
        // ToDecimal tolerates blanks around a number, so they are ruled out here: "1. 2.3.4" is no
        // address.
        if (field != field.trimmed() || !ToDecimal(field, value) || value > 255)
            return false;
    }
    return true;
}

QString ActiveListenAddress(const QHostAddress &controlLocal, bool ipv6)
{
    const QHostAddress local = Unmapped(controlLocal);
    if (local.isNull() || local.isEqual(QHostAddress::AnyIPv4) ||
        local.isEqual(QHostAddress::AnyIPv6))
        return ipv6 ? QStringLiteral("::") : QStringLiteral("0.0.0.0");
    return local.toString();
}

bool IsIPv6Address(const QHostAddress &address)
{
    return Unmapped(address).protocol() == QAbstractSocket::IPv6Protocol;
}

QString ActivePortCommand(const QHostAddress &controlLocal, const QHostAddress &controlServer,
                          const QString &externalIPv4, uint16_t dataPort)
{
    const int high = dataPort >> 8;
    const int low = dataPort & 0xFF;
    if (IsIPv6Address(controlLocal)) {
        QHostAddress local = controlLocal;
        // A scope such as the one in fe80::1%eth0 has a meaning on this machine only, so it is not
        // sent.
        local.setScopeId(QString());
        return QStringLiteral("EPRT |2|%1|%2|").arg(local.toString()).arg(dataPort);
    }
    // A configured external address goes before the loopback case and the local address; text that
    // is no dotted IPv4 address is passed over. Port 5001 is sent as 19,137.
    if (IsDottedIPv4(externalIPv4)) {
        QString announced = externalIPv4;
        announced.replace(QLatin1Char('.'), QLatin1Char(','));
        return QStringLiteral("PORT %1,%2,%3").arg(announced).arg(high).arg(low);
    }
    if (Unmapped(controlServer) == QHostAddress(QHostAddress::LocalHost))
        return QStringLiteral("PORT 127,0,0,1,%1,%2").arg(high).arg(low);
    const quint32 v4 = Unmapped(controlLocal).toIPv4Address();
    return QStringLiteral("PORT %1,%2,%3,%4,%5,%6")
        .arg((v4 >> 24) & 0xFF)
        .arg((v4 >> 16) & 0xFF)
        .arg((v4 >> 8) & 0xFF)
        .arg(v4 & 0xFF)
        .arg(high)
        .arg(low);
}
