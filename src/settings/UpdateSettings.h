#pragma once

#include <QString>

// The updater's settings: the update server, the CA file for TLS and the publisher key.
// Each comes from the first source that gives it, in this order: the command line, the
// environment (PAYROLL_UPDATE_HOST, PAYROLL_UPDATE_CA, PAYROLL_UPDATE_KEY), Group Policy
// (Windows), the machine's settings (TMachineSettings: UpdateHost, UpdateCa, UpdateKey), the
// build setting of the environment variable's name. An empty or blank value is no value at any
// level: nobody turns a setting off with an empty one, so a machine that requires signed packages
// keeps requiring them.
namespace UpdateSettings {

/// Where a setting's value came from.
enum class TSource { CommandLine, Environment, Policy, Machine, Build, None };

struct TSetting
{
    QString Value;                  ///< trimmed; empty when no source gives one
    TSource Source = TSource::None; ///< None when no source gives one
};

/// One setting's value at each source; empty (or blank) where that source gives none.
struct TCandidates
{
    QString CommandLine;
    QString Environment;
    QString Policy;
    QString Machine;
    QString Build;
};

/// The value of the first source, in the order above, that gives one.
TSetting Choose(const TCandidates &candidates);

/// The update server ("host", "host:port", "[v6]:port", ftpes://… for TLS); `commandLine`
/// is the command line's value, empty when it gives none.
TSetting Host(const QString &commandLine = QString());
/// PEM file of the certificate authorities that vouch for a TLS server; empty for the
/// system's.
TSetting CaFile(const QString &commandLine = QString());
/// The publisher's public key (base64) packages must be signed with; no command line sets it.
TSetting Key();
/// The cap on the downloads' rate (PAYROLL_UPDATE_RATE_LIMIT, UpdateRateLimit), as
/// ParseRate reads it; no build setting.
TSetting RateLimit(const QString &commandLine = QString());

/// Reads a rate in bytes per second: a number (a decimal fraction allowed) with an optional
/// suffix k/K, m/M or g/G for 1024, 1024² or 1024³ bytes ("1k" is 1024, "1.5M" 1572864);
/// "0" is no cap. False for anything else, or a rate beyond 2^53 bytes per second.
bool ParseRate(const QString &text, qint64 *bytesPerSecond);

/// The proxy setting (a URL, ProxySetting): `commandLine` when `commandLineGiven` (an empty
/// value then says: no proxy, whatever else is set); else the environment's, as curl reads
/// it for FTP (ftp_proxy, FTP_PROXY, all_proxy, ALL_PROXY, the first that is set); else the
/// machine setting UpdateProxy (Group Policy's, then the installer's). No source: no proxy.
TSetting Proxy(const QString &commandLine = QString(), bool commandLineGiven = false);

/// The proxy URL of `proxy` for the server `host`: empty when none, or when the proxy
/// came from the environment or the machine setting and no_proxy (NO_PROXY) names the
/// host (ProxySetting::Bypassed). A proxy given on the command line is used for every host.
QString ProxyFor(const TSetting &proxy, const QString &host);

/// The log line that names the proxy (its password masked) and where it came from, e.g.
/// "Proxy socks5://127.0.0.1:1080 (from ALL_PROXY)"; empty when there is none. `option`
/// is the command line's option ("--proxy").
QString ProxyLine(const TSetting &proxy, const QString &option = QString());

/// The log line that says which server is used and where that setting came from, e.g.
/// "Update server updates.example.com (from the machine settings, /etc/xdg/…/settings.conf)"
/// or "… (from Group Policy, HKEY_LOCAL_MACHINE\SOFTWARE\Policies\payroll-updater)";
/// `option` is the command line's option that sets it ("--host").
QString HostLine(const TSetting &host, const QString &option = QString());

/// The cap `setting` gives in bytes per second (0: none), with the log's line about it in
/// `line`: the cap and where it came from, or why a value that is no rate is not used (and
/// no cap is); empty when no cap is set. `option` is the command line's option.
qint64 RateLimitOf(const TSetting &setting, QString *line, const QString &option = QString());

} // namespace UpdateSettings
