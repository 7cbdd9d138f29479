#pragma once

#include "ftp/FtpTypes.h"
#include "net/AsyncSocket.h"
#include "update/FtpLogLines.h"

#include <QString>

#include <functional>
#include <memory>

class QFile;
namespace ProxySetting {
struct TProxy;
}
class TCustomFtpCli;
class TFtpClient;

/// The download of the update package on a blocking FTP client: connect and log in,
/// change to the release directory, binary type, SIZE, then a passive RETR into the local
/// path. It owns no window and binds none of the client's events: whoever owns the client
/// shows its lines and its progress (and answers its abort). The download counts only
/// when the file holds exactly the bytes received, and SIZE's number when SIZE answered.
class TPackageDownload
{
public:
    /// Why a download did not count.
    enum class TFailure {
        None,               ///< counted
        Aborted,            ///< the abort flag was set
        HostNotFound,       ///< the server's name has no address
        ConnectionRefused,  ///< nothing accepts connections on that port
        TimedOut,           ///< Timeout seconds passed without an answer or data
        LoginRefused,       ///< the server refused the user name or password
        SessionRefused,     ///< the server refused the session otherwise (its greeting)
        DirectoryRefused,   ///< the server refused the change to Directory
        FileRefused,        ///< the server refused the file or its transfer
        LocalFile,          ///< the package could not be created or written
        MoreThanAnnounced,  ///< more bytes came than SIZE announced
        Incomplete,         ///< fewer bytes than announced, or the file lacks some
        ConnectionLost,     ///< the session ended while a step waited
        TooSlow,            ///< fewer than MinTransferBytes came within Timeout seconds
        SignatureMissing,   ///< a publisher key is set and the server has no signature
        SignatureMismatch,  ///< the signature was not made of this package with that key
        KeyInvalid,         ///< the publisher key set is no public key
        TlsRefused,         ///< TLS was asked for and the server does not offer it
        CertificateRefused, ///< the server's certificate is not trusted or names another host
        TlsFailed,          ///< a TLS handshake failed otherwise
        Other               ///< anything else; the client's error text says what
    };

    struct TResult
    {
        bool Counted = false;
        TFailure Failure = TFailure::None;
        /// The one log line that says why it did not count; empty when counted or aborted.
        QString Reason;
        /// The server refused the session for now (421: busy, a connection limit) and may
        /// take it later; no other refusal is worth a second try.
        bool TryLater = false;
        /// Bytes the retrieval received; 0 when it never ran.
        qint64 Received = 0;
        /// SIZE's answer, -1 when the server did not give one.
        qint64 Expected = -1;
        /// The package's signature held against the publisher key.
        bool Verified = false;
        /// The counted package, open for reading: the very file that was written and whose
        /// signature held, whatever becomes of its name. Null when not counted.
        std::shared_ptr<QFile> Package;
    };

    // Settings
    QString Host; ///< name or address, IPv6 without brackets
    QString Port = QStringLiteral("ftp");
    QString UserName = QStringLiteral("anonymous");
    QString PassWord; ///< for an anonymous login, the account name
    QString Directory = QStringLiteral("/Pub/windows/Release/autoupdate/");
    QString FileName = QStringLiteral("zpayroll.exe");
    /// Where the package goes. An old package of the running account is deleted first; a
    /// link or a file of another account at that name is refused, and the package is
    /// created new there, never through a link.
    QString LocalPath;
    bool Passive = true;
    /// Passive mode asks with EPSV on IPv4 too (it always does on IPv6).
    bool Epsv = false;
    /// A cap on the package's transfer in bytes per second (0: none); rates above 2 GiB/s
    /// are taken as 2 GiB/s.
    qint64 RateLimit = 0;
    /// The address family for a host that is not an IPv6 literal.
    TSocketFamily Family = sfIPv4;
    /// Explicit TLS (AUTH TLS, PROT P): the server must show a certificate for Host that
    /// the system's authorities, or those of CaFile, vouch for. Never falls back to plain FTP.
    bool Tls = false;
    /// PEM file of the certificate authorities to trust instead of the system's.
    QString CaFile;
    /// The proxy both connections go through, as a URL (ProxySetting: socks5://, socks5h://,
    /// socks4://, socks4a://, http://, ftp://); empty for none. A URL that cannot be used
    /// fails the run at once. Through SOCKS and HTTP the data connection is passive whatever
    /// Passive says; through an FTP proxy Passive holds.
    QString Proxy;
    /// Why the server setting cannot be used; the run fails at once with it when set.
    QString SetupError;
    /// Whether the package must carry the publisher's signature: with a PublisherKey the
    /// signature (FileName + ".sig") is fetched on the same session and the package counts
    /// only when it holds; without one the package counts unverified, and the log says so.
    bool CheckSignature = false;
    /// The publisher's public key in its text form (base64); empty when none is set.
    QString PublisherKey;
    /// Ends a counted download's session with QUIT; otherwise it stays open for the next.
    bool QuitWhenDone = false;
    /// Bytes the package's transfer must bring within every Timeout seconds once it has run
    /// that long (the client's MinTransferBytes): a trickle that never stops is cut. 0: none.
    qint64 MinTransferBytes = 1024;
    /// Writes the package under a name of its own (LocalPath + ".partial", with a note of
    /// SIZE's and MDTM's answers beside it in ".partial.info") that becomes LocalPath once it
    /// counts. A transfer cut short leaves it; the next run continues it with REST when the
    /// server's SIZE and MDTM are unchanged, else starts afresh. A continued package that
    /// does not count is deleted and fetched once more from the start.
    bool Resume = false;
    /// Stops the download once true; read between the steps and after the retrieval.
    const bool *AbortFlag = nullptr;

    // Events
    /// The download's own lines: "Connecting to H", "Connected H", the signature's line,
    /// "P downloaded", and the one line of a download that did not count (Reason).
    std::function<void(const QString &line)> OnLog;
    /// Raised just before the retrieval, with SIZE's answer (-1 when none).
    std::function<void(qint64 expected)> OnTransferStart;

    /// The download of the update package from `server` ("host", "host:port", "[v6]:port",
    /// each optionally as ftpes://… for TLS) as the updater makes it: anonymous, with the
    /// account name as password, into the temporary directory, checked against the publisher
    /// key set (Platform::UpdateKey), with TLS trusting Platform::UpdateCaFile when set.
    static TPackageDownload FromUpdateServer(const QString &server);

    /// Runs the whole download on `client`. A session left after a download that did not
    /// count is dropped, so the next run connects afresh.
    TResult Run(TFtpClient &client) const;

    /// What the server says of the package without sending it.
    struct TServerFacts
    {
        /// SIZE's answer, -1 when it gave none.
        qint64 Size = -1;
        /// MDTM's answer (YYYYMMDDHHMMSS[.sss], UTC), empty when it gave none.
        QString Modified;
        /// The package's signature as the server has it, fetched when a publisher key is set.
        QByteArray Signature;
        bool SignatureFetched = false;
    };
    /// Connects and logs in as Run does, asks SIZE and MDTM of the package and, when the
    /// package must carry a signature (CheckSignature with a PublisherKey), retrieves the
    /// signature into memory; then ends the session. Nothing is written. A result whose
    /// Failure is None when the facts came, else the failure as Run would have it (a
    /// missing signature included).
    TResult Probe(TFtpClient &client, TServerFacts &facts) const;

    /// What failed a client request, as the client left it: its status code and its error
    /// text (ErrorMessage, else LastResponse).
    struct TRequestFailure
    {
        int StatusCode = 0;
        QString Error;
        bool Connecting = false; ///< Connect failed, not a later step
        /// The server's "421" line that announced the end of the session; empty when none.
        QString ClosingReply;
        /// What the client says made it fail (FailureKind); None or Reply for the server's
        /// own answer, which StatusCode and Error give.
        TFtpFailure Kind = TFtpFailure::None;
    };
    /// The failure and its one line for a request that failed, on the server `host`:`port`
    /// with Timeout `timeoutSeconds`, retrieving `FileName` into `LocalPath`.
    TResult Classify(const TRequestFailure &failure, int timeoutSeconds) const;

    /// Gives `client` the connection type and proxy settings of `proxy` (none: direct).
    static void ApplyProxy(TFtpClient &client, const ProxySetting::TProxy &proxy);

private:
    /// One run of the download on one client: the steps and the state they share.
    class TRun;

    bool Aborted() const { return AbortFlag && *AbortFlag; }
    /// Gives `client` the server, account, mode, TLS and transfer settings.
    void SetUpClient(TFtpClient &client) const;
    /// Connects and logs in, changes to Directory and sets binary type; a result whose
    /// Failure is None when the session is ready, else the failure (Aborted included). A
    /// refused directory change ends it: the file of the login directory is not the package.
    TResult OpenSession(TFtpClient &client) const;
    /// The failure of the client's last request.
    TResult FailureOf(TFtpClient &client, bool connecting) const;
    /// The session is gone, or the server has said it goes (421).
    static bool SessionEnded(const TFtpClient &client);
    void Log(const QString &line) const;
};
