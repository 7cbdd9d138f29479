#pragma once

#include <QHostAddress>
#include <QString>

#include <cstdint>

// Pure pieces of the data-port negotiation: reading the server's passive-mode
// replies (227 of RFC 959, 229 of RFC 2428) and writing the PORT and EPRT
// commands.

/// What a passive-mode reply names. `host` is empty for a 229 reply.
struct PassiveReply
{
    QString host;
    QString port;
    /// False when the reply holds no usable port: the port fields are missing
    /// or are not decimal numbers, or the port lies outside 0..65535.
    bool valid = false;
};

/// Reads "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)". The host text is the
/// four host fields as written (blanks kept), joined by "."; the port is
/// (p1 * 256 + p2) modulo 65536 in decimal.
PassiveReply ParsePasvReply(const QString &reply);

/// Reads "229 Entering Extended Passive Mode (|||port|)": the character after
/// "(" is the delimiter and the port is the text between its third and fourth
/// occurrence; "0" (and not valid) when fewer than four are found.
PassiveReply ParseEpsvReply(const QString &reply);

/// True for four dot-separated decimal fields of 0..255 ("192.0.2.17").
bool IsDottedIPv4(const QString &text);

/// The command that announces a listening data port in active mode: EPRT when
/// the control connection's local address is IPv6, else PORT with
/// `externalIPv4` when it is a dotted address, 127,0,0,1 when the server is
/// 127.0.0.1, or the control connection's local IPv4 address.
QString ActivePortCommand(const QHostAddress &controlLocal, const QHostAddress &controlServer,
                          const QString &externalIPv4, uint16_t dataPort);

/// The address an active-mode listener binds: the control connection's local address (an
/// IPv4-mapped one as IPv4), or the family's any-address when it has none.
QString ActiveListenAddress(const QHostAddress &controlLocal, bool ipv6);

/// True when `address` is an IPv6 address that is not an IPv4-mapped one.
bool IsIPv6Address(const QHostAddress &address);
