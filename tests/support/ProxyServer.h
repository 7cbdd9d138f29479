#pragma once

#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

/// A real proxy from Debian for one test, on 127.0.0.1 and a free port, with its
/// configuration in a private temporary directory; stopped by the destructor.
/// - Dante (danted): SOCKS 4 and 5, without authentication or with the user name and
///   password of a system user (its "username" method);
/// - tinyproxy: HTTP CONNECT, optionally with Basic authentication;
/// - ftp-proxy: the FTP proxy that logs in to user@host:port for its client;
/// - the SOCKS 4/4A relay of the tests (socks4-proxy.pl on IO::Socket::Socks): Dante
///   reads no 4A request.
/// Each runs as the user nobody, so that a fence by user id can tell its connections
/// from the client's. Only the server ports given may be reached through it.
class ProxyServer
{
public:
    enum TKind { Dante, Tinyproxy, FtpProxy, Socks4Relay };

    explicit ProxyServer(TKind kind);
    ~ProxyServer();
    ProxyServer(const ProxyServer &) = delete;
    ProxyServer &operator=(const ProxyServer &) = delete;

    /// The ports (FIRST..LAST ranges) the proxy may connect to; before start().
    void allowPorts(quint16 first, quint16 last) { m_allowed << qMakePair(first, last); }
    /// Dante: SOCKS 5 only with the user name and password of the system user `user`
    /// (SOCKS 4 is refused then). tinyproxy: Basic authentication with both.
    void requireLogin(const QString &user, const QString &password);

    /// Starts the proxy and waits (at most 10 s) until it accepts connections.
    bool start();
    QString errorString() const { return m_error; }
    /// The proxy's program is not installed (scripts/setup.sh installs it).
    bool unavailable() const { return m_unavailable; }
    quint16 port() const { return m_port; }
    /// What the proxy printed and logged.
    QString log() const;
    /// The user id the proxies run as.
    static int uid();

private:
    bool writeConfig();

    TKind m_kind;
    QTemporaryDir m_dir;
    QList<QPair<quint16, quint16>> m_allowed;
    QString m_user;
    QString m_password;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
    bool m_unavailable = false;
};

#define PROXY_START_OR_SKIP(proxy)                                                                 \
    do {                                                                                           \
        if (!(proxy).start()) {                                                                    \
            if ((proxy).unavailable())                                                             \
                GTEST_SKIP() << (proxy).errorString().toStdString();                               \
            FAIL() << (proxy).errorString().toStdString();                                         \
        }                                                                                          \
    } while (0)
