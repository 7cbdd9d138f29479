/*
 * Turns a port given as text into a number, or -1 when that fails. Decimal text is parsed
 * directly. A name goes to the system's services database on Unix and then to the built-in table,
 * which is the sole source elsewhere.
 */
#include "net/AsyncSocket.h"

#include <QtGlobal>

#include <iterator>

#ifdef Q_OS_UNIX
#include <arpa/inet.h>
#include <netdb.h>
#endif

namespace {

struct Service
{
    const char *name;
    int port;
};

// Used when the system's services database is missing or lacks the name.
constexpr Service kKnownServices[] = {
    {"ftp-data", 20}, {"ftp", 21},     {"ssh", 22},        {"telnet", 23}, {"smtp", 25},
    {"domain", 53},   {"http", 80},    {"www", 80},        {"pop3", 110},  {"nntp", 119},
    {"imap", 143},    {"https", 443},  {"ftps-data", 989}, {"ftps", 990},  {"imaps", 993},
    {"pop3s", 995},   {"socks", 1080},
};

} // namespace

int ResolvePort(const QString &port, const QString &proto)
{
    const QString text = port.trimmed();
    if (text.isEmpty())
        return -1;

    bool numeric = true;
    for (QChar c : text) {
        // isDigit() also accepts digits of other scripts, hence the ASCII limit. A sign fails too,
        // so "-1" is looked up as a name.
        if (!c.isDigit() || c.unicode() > 127) {
            numeric = false;
            break;
        }
    }
    if (numeric) {
        bool ok = false;
        const uint value = text.toUInt(&ok);
        // 65535 passes; 65536, or a number too large for uint, gives -1.
        return ok && value <= 65535 ? int(value) : -1;
    }

#ifdef Q_OS_UNIX
    const QByteArray name = text.toLatin1();
    const QByteArray protocol = (proto.isEmpty() ? QStringLiteral("tcp") : proto).toLatin1();
    if (const servent *entry = ::getservbyname(name.constData(), protocol.constData()))
        return ntohs(static_cast<uint16_t>(entry->s_port));
#else
    Q_UNUSED(proto);
#endif
    for (const Service &s : kKnownServices) {
        if (text.compare(QLatin1String(s.name), Qt::CaseInsensitive) == 0)
            return s.port;
    }
    return -1;
}
