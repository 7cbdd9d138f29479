/*
 * Turns a proxy URL into a TProxy and decides which hosts go around the proxy. Parse works on a
 * shrinking copy of the text: it cuts off the scheme, then the user part, and splits what is left
 * into host and port. The first check that fails returns through Refused, whose text shows the URL
 * as Masked rewrites it. Bypassed stands apart from this and compares a host with a
 * comma-separated list. Beyond constants the functions share no state, so they can be called in
 * any order.
 */
#include "settings/ProxySetting.h"

#include <QHostAddress>
#include <QStringList>
#include <QUrl>

namespace ProxySetting {

namespace {

const QString PasswordMask = QStringLiteral("****");

struct TScheme
{
    const char *name;
    TKind kind;
    const char *defaultPort;
};

const TScheme Schemes[] = {
    {"socks4", TKind::Socks4, "1080"}, {"socks4a", TKind::Socks4A, "1080"},
    {"socks5", TKind::Socks5, "1080"}, {"socks5h", TKind::Socks5h, "1080"},
    {"http", TKind::Http, "1080"},     {"ftp", TKind::Ftp, "21"},
};

/// A host a proxy can be named by: letters, digits, '-', '_' and '.' with a letter or
/// digit in it, or a numeric address.
bool IsHost(const QString &host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    QHostAddress address;
    // Comes before the character check, which would refuse the colons of an IPv6 address.
    if (address.setAddress(host))
        return true;
    bool alnum = false;
    for (QChar c : host) {
        // isLetterOrNumber accepts letters of every script, so anything beyond ASCII has to be
        // turned away first.
        if (c.unicode() > 127)
            return false;
        if (c.isLetterOrNumber())
            alnum = true;
        else if (c != QLatin1Char('-') && c != QLatin1Char('.') && c != QLatin1Char('_'))
            return false;
    }
    return alnum;
}

TProxy Refused(const QString &url, const QString &why)
{
    // Starts from a fresh TProxy, so a refused URL hands back none of the parts parsed so far.
    TProxy proxy;
    proxy.Error = QStringLiteral("proxy %1 cannot be used: %2").arg(Masked(url), why);
    return proxy;
}

/// The user part of `rest` ("user:password@" before the host), split off.
QString TakeUserInfo(QString &rest)
{
    // The host part never holds an '@': the last one ends the user part, whose password
    // may hold one unencoded.
    const qsizetype at = rest.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return {};
    const QString info = rest.left(at);
    rest = rest.mid(at + 1);
    return info;
}

} // namespace

QString Masked(const QString &url)
{
    const qsizetype scheme = url.indexOf(QLatin1String("://"));
    const qsizetype start = scheme < 0 ? 0 : scheme + 3;
    const qsizetype at = url.lastIndexOf(QLatin1Char('@'));
    if (at < start)
        return url;
    const qsizetype colon = url.indexOf(QLatin1Char(':'), start);
    // A first colon behind the '@' belongs to the port, as in "user@host:1080", and there is no
    // password to hide.
    if (colon < 0 || colon > at)
        return url;
    return url.left(colon + 1) + PasswordMask + url.mid(at);
}

TProxy Parse(const QString &url)
{
    const QString text = url.trimmed();
    // Blank text is no error: the result is a default TProxy with no Error set.
    if (text.isEmpty())
        return {};
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c.isSpace())
            return Refused(text, QStringLiteral("it holds blanks or control characters"));
    }
    TProxy proxy;
    QString rest = text;
    QString scheme = QStringLiteral("http");
    if (const qsizetype at = rest.indexOf(QLatin1String("://")); at >= 0) {
        scheme = rest.left(at).toLower();
        rest = rest.mid(at + 3);
    }
    const TScheme *found = nullptr;
    for (const TScheme &s : Schemes) {
        if (scheme == QLatin1String(s.name))
            found = &s;
    }
    if (!found) {
        if (scheme == QLatin1String("https"))
            return Refused(text, QStringLiteral("HTTPS proxies are not offered; use http://"));
        return Refused(text,
                       QStringLiteral("unknown scheme %1:// (socks4, socks4a, socks5, socks5h, "
                                      "http or ftp)")
                           .arg(scheme));
    }
    proxy.Kind = found->kind;
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    // Runs before the user part is split off, so a '/', '?' or '#' in a password must be
    // percent-encoded too.
    if (rest.contains(QLatin1Char('/')) || rest.contains(QLatin1Char('?')) ||
        rest.contains(QLatin1Char('#')))
        return Refused(text, QStringLiteral("a proxy URL has no path"));

    const QString userInfo = TakeUserInfo(rest);
    if (!userInfo.isEmpty()) {
        // Split before decoding, so an encoded colon stays in its part: "a%3Ab:c" gives user "a:b"
        // and password "c". Without a colon, left(-1) returns the whole text as the user.
        const qsizetype colon = userInfo.indexOf(QLatin1Char(':'));
        proxy.User = QUrl::fromPercentEncoding(userInfo.left(colon).toUtf8());
        if (colon >= 0)
            proxy.Password = QUrl::fromPercentEncoding(userInfo.mid(colon + 1).toUtf8());
    }
    if (proxy.Kind == TKind::Ftp && (!proxy.User.isEmpty() || !proxy.Password.isEmpty()))
        return Refused(text, QStringLiteral("an FTP proxy takes no user name or password; the "
                                            "server's login goes through it"));
    if ((proxy.Kind == TKind::Socks4 || proxy.Kind == TKind::Socks4A) && !proxy.Password.isEmpty())
        return Refused(text, QStringLiteral("SOCKS 4 takes a user id but no password"));

    // host, host:port, [v6], [v6]:port
    QString port = QString::fromLatin1(found->defaultPort);
    if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
        if (close < 0)
            return Refused(text, QStringLiteral("the IPv6 address has no closing bracket"));
        // For "[::1]:8080" the bracket closes at 4, so the host is "::1" and ":8080" remains for
        // the port.
        proxy.Host = rest.mid(1, close - 1);
        const QString after = rest.mid(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(QLatin1Char(':')))
                return Refused(text, QStringLiteral("text after the IPv6 address"));
            port = after.mid(1);
        }
        QHostAddress v6;
        if (!v6.setAddress(proxy.Host) || v6.protocol() != QAbstractSocket::IPv6Protocol)
            return Refused(text, QStringLiteral("no IPv6 address in the brackets"));
    } else {
        const qsizetype colon = rest.lastIndexOf(QLatin1Char(':'));
        proxy.Host = colon < 0 ? rest : rest.left(colon);
        // A colon with nothing behind it replaces the default port with an empty text, which the
        // number check below refuses.
        if (colon >= 0)
            port = rest.mid(colon + 1);
    }
    if (!IsHost(proxy.Host))
        return Refused(text, QStringLiteral("no proxy host"));
    bool numeric = false;
    const int number = port.toInt(&numeric);
    // toInt accepts a leading '+', hence the separate test.
    if (!numeric || number < 1 || number > 65535 || port.startsWith(QLatin1Char('+')))
        return Refused(text, QStringLiteral("the port must be a number from 1 to 65535"));
    // Written anew from the number, so "0080" becomes "80".
    proxy.Port = QString::number(number);

    QString shownUser;
    if (!proxy.User.isEmpty() || !proxy.Password.isEmpty())
        shownUser = QString::fromUtf8(QUrl::toPercentEncoding(proxy.User)) +
                    (proxy.Password.isEmpty() ? QString() : QLatin1Char(':') + PasswordMask) +
                    QLatin1Char('@');
    // IsHost lets a colon through only in a numeric address, so one here means IPv6, which needs
    // its brackets back.
    const bool v6 = proxy.Host.contains(QLatin1Char(':'));
    proxy.Shown = QString::fromLatin1(found->name) + QStringLiteral("://") + shownUser +
                  (v6 ? QLatin1Char('[') + proxy.Host + QLatin1Char(']') : proxy.Host) +
                  QLatin1Char(':') + proxy.Port;
    return proxy;
}

bool Bypassed(const QString &noProxy, const QString &host)
{
    QString name = host.trimmed().toLower();
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    while (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    // An empty host is not bypassed, even by "*".
    if (name.isEmpty())
        return false;
    QHostAddress address;
    const bool numeric = address.setAddress(name);
    for (QString entry : noProxy.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        entry = entry.trimmed().toLower();
        if (entry.isEmpty())
            continue;
        // Only a lone "*" is a wildcard; "*.example.com" is compared as plain text.
        if (entry == QLatin1String("*"))
            return true;
        // Keeps what follows the bracket, so "[fe80::]/10" becomes "fe80::/10".
        if (entry.startsWith(QLatin1Char('[')) && entry.contains(QLatin1Char(']')))
            entry = entry.mid(1, entry.indexOf(QLatin1Char(']')) - 1) +
                    entry.mid(entry.indexOf(QLatin1Char(']')) + 1);
        if (numeric) {
            if (entry.contains(QLatin1Char('/'))) {
                const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(entry);
                if (!subnet.first.isNull() && address.isInSubnet(subnet))
                    return true;
                continue;
            }
            QHostAddress other;
            if (other.setAddress(entry) && other.isEqual(address))
                return true;
            continue;
        }
        while (entry.startsWith(QLatin1Char('.')))
            entry = entry.mid(1);
        while (entry.endsWith(QLatin1Char('.')))
            entry.chop(1);
        if (!entry.isEmpty() && (name == entry || name.endsWith(QLatin1Char('.') + entry)))
            return true;
    }
    return false;
}

} // namespace ProxySetting
