#pragma once

#include <QString>

// The proxy setting's form: one URL, as --proxy, the environment's proxy variables and the
// machine setting UpdateProxy give it.
//   socks5://[user:password@]host[:port]   SOCKS 5, the name of the server resolved here
//   socks5h://...                          SOCKS 5, the proxy resolves the name
//   socks4://[user@]host[:port]            SOCKS 4 (the user id), resolved here
//   socks4a://[user@]host[:port]           SOCKS 4A, the proxy resolves the name
//   http://[user:password@]host[:port]     HTTP CONNECT, with Basic authentication
//   ftp://host[:port]                      an FTP proxy: USER user@server[:port]
// A URL without a scheme is an HTTP proxy. The port is 1080 when none is given (21 for
// ftp://), as curl takes it. The user name and password may be percent-encoded.
namespace ProxySetting {

enum class TKind { None, Socks4, Socks4A, Socks5, Socks5h, Http, Ftp };

struct TProxy
{
    TKind Kind = TKind::None;
    QString Host; ///< name or address, an IPv6 address without brackets
    QString Port; ///< decimal
    QString User;
    QString Password;
    /// Why the URL cannot be used; Kind is then None.
    QString Error;
    /// The URL as a line may show it: the password masked.
    QString Shown;
};

/// Reads a proxy URL; an empty (or blank) text is no proxy (Kind None, no Error).
TProxy Parse(const QString &url);

/// `url` with the password of its user part masked, for a line that echoes a setting that
/// could not even be parsed.
QString Masked(const QString &url);

/// Whether `host` is one that `noProxy` (curl's no_proxy: a comma-separated list of host
/// names, domains, addresses and address ranges like 10.0.0.0/8, or "*" for all) says to
/// reach without a proxy. A name matches itself and every name below it ("example.com" and
/// ".example.com" both match "ftp.example.com"); case does not count.
bool Bypassed(const QString &noProxy, const QString &host);

} // namespace ProxySetting
