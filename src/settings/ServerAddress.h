#pragma once

#include <QString>
#include <QStringList>

// The update server setting's form: a comma-separated list of servers, each "host",
// "host:port" or "[v6addr]:port", optionally as ftp:// or ftpes:// (explicit TLS).
namespace ServerAddress {

/// One server of the setting split into its parts.
struct HostAndPort
{
    QString host;      ///< name or address, without the brackets of an IPv6 address
    QString port;      ///< the port given, or "ftp" when none was
    bool ipv6 = false; ///< the host was written as a bracketed IPv6 address
    bool tls = false;  ///< written as ftpes://: explicit TLS (AUTH TLS)
    QString error;     ///< why the setting cannot be used (a scheme not offered); empty when it can
};

/// Splits "host", "host:port" or "[v6addr]:port", each optionally after "ftp://" or
/// "ftpes://" (explicit TLS) and before a closing "/"; a bare IPv6 address without
/// brackets is taken whole as the host.
HostAndPort Parse(const QString &value);

/// The servers of a setting that lists several, comma-separated ("a, b:2121,
/// ftpes://c"), in order; blank entries are dropped. Each is one server as Parse reads it.
QStringList SplitList(const QString &setting);

} // namespace ServerAddress
