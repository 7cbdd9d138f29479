#include "update/DownloadFailure.h"

#include <QRegularExpression>

namespace {

/// The text after the first ": " of one of the client's local-file texts ("Unable to open
/// local file P: REASON"); empty when there is none.
QString LocalFileReason(const QString &text)
{
    const qsizetype colon = text.indexOf(QStringLiteral(": "));
    return colon < 0 ? QString() : text.mid(colon + 2);
}

/// The rest of the client's text after its " - ", where it puts the reason of a TLS failure.
QString ReasonAfterDash(const QString &text)
{
    return text.section(QStringLiteral(" - "), 1);
}

QString ShownPort(const QString &port)
{
    return port == QLatin1String("ftp") ? QStringLiteral("21") : port;
}

} // namespace

TDownloadFailure::TResult TDownloadFailure::Failed(TFailure failure, const QString &why)
{
    TResult result;
    result.Failure = failure;
    result.Reason = QStringLiteral("Download failed: ") + why;
    return result;
}

TDownloadFailure::TResult TDownloadFailure::CannotWrite(const QString &path, const QString &why)
{
    return Failed(TFailure::LocalFile, QStringLiteral("cannot write %1: %2").arg(path, why));
}

TDownloadFailure::TResult TDownloadFailure::Classify(const TRequestFailure &failure,
                                                     int timeoutSeconds) const
{
    const QString &error = failure.Error;
    if (failure.Kind == TFtpFailure::TooSlow) {
        static const QRegularExpression numbers(
            QStringLiteral("(\\d+) bytes in the last (\\d+) seconds"));
        const QRegularExpressionMatch slow = numbers.match(error);
        return Failed(TFailure::TooSlow,
                      QStringLiteral("too slow: %1 bytes in the last %2 seconds "
                                     "from %3")
                          .arg(slow.captured(1), slow.captured(2), FDownload.Host));
    }
    if (std::optional<TResult> result = SessionEnd(failure))
        return *result;
    if (std::optional<TResult> result = NoAnswer(failure.Kind, error, timeoutSeconds))
        return *result;
    if (std::optional<TResult> result = Tls(failure.Kind, error))
        return *result;
    if (std::optional<TResult> result = Transfer(failure.Kind, error))
        return *result;
    // The proxy's own line names it and its answer; only the client's code around it goes.
    if (failure.Kind == TFtpFailure::Proxy) {
        QString line = error.mid(std::max<qsizetype>(0, error.indexOf(QLatin1String("Proxy "))));
        line.remove(QRegularExpression(QStringLiteral(" \\(#\\d+\\)$")));
        return Failed(TFailure::Other,
                      error.startsWith(QLatin1String("Unable to establish data connection"))
                          ? QStringLiteral("data connection: ") + line
                          : line);
    }
    // The client's own protocol errors are no answer of the server.
    if (failure.Kind == TFtpFailure::ReplyUnreadable)
        return Failed(TFailure::Other, error);
    // The server's answer, or a failure the client gives no kind of its own (an abort keeps
    // the last reply's status): the status code says the rest.
    return Refusal(failure.StatusCode, error, failure.Connecting);
}

std::optional<TDownloadFailure::TResult>
TDownloadFailure::SessionEnd(const TRequestFailure &failure) const
{
    const QString &host = FDownload.Host;
    const bool sessionGone = failure.Kind == TFtpFailure::ConnectionClosed ||
                             failure.Kind == TFtpFailure::ConnectionLost ||
                             failure.Kind == TFtpFailure::ControlLostInTransfer ||
                             failure.Kind == TFtpFailure::NotConnected;
    // The server said why it ended the session (RFC 959's 421): its words are the reason,
    // whichever request met the close.
    if (!failure.ClosingReply.isEmpty() && (failure.StatusCode == 421 || sessionGone)) {
        TResult result =
            failure.Connecting
                ? Failed(
                      TFailure::SessionRefused,
                      QStringLiteral("%1 refused the session: %2").arg(host, failure.ClosingReply))
                : Failed(
                      TFailure::ConnectionLost,
                      QStringLiteral("%1 closed the session: %2").arg(host, failure.ClosingReply));
        result.TryLater = failure.Connecting;
        return result;
    }
    // A close without an error is the server's own doing, not a failure of the network.
    if (failure.Kind == TFtpFailure::ConnectionClosed)
        return Failed(TFailure::ConnectionLost,
                      QStringLiteral("%1 closed the connection").arg(host));
    if (failure.Kind == TFtpFailure::ControlLostInTransfer)
        return Failed(TFailure::ConnectionLost,
                      QStringLiteral("the control connection to %1 was lost during the transfer "
                                     "of %2, its data connection still open (%3)")
                          .arg(host, FDownload.FileName, failure.Error));
    if (sessionGone)
        return Failed(
            TFailure::ConnectionLost,
            QStringLiteral("the connection to %1 was lost (%2)").arg(host, failure.Error));
    return std::nullopt;
}

std::optional<TDownloadFailure::TResult>
TDownloadFailure::NoAnswer(TFtpFailure kind, const QString &error, int timeoutSeconds) const
{
    const QString &host = FDownload.Host;
    const QString port = ShownPort(FDownload.Port);
    switch (kind) {
    case TFtpFailure::TimedOut:
        return Failed(
            TFailure::TimedOut,
            QStringLiteral("time-out, no answer from %1 for %2 %3")
                .arg(host)
                .arg(timeoutSeconds)
                .arg(timeoutSeconds == 1 ? QStringLiteral("second") : QStringLiteral("seconds")));
    case TFtpFailure::HostNotFound:
        return Failed(TFailure::HostNotFound, QStringLiteral("host %1 not found").arg(host));
    case TFtpFailure::LookupFailed:
        return Failed(TFailure::Other, error);
    case TFtpFailure::Refused:
        return Failed(TFailure::ConnectionRefused,
                      QStringLiteral("%1 refused the connection on port %2").arg(host, port));
    case TFtpFailure::ConnectTimedOut:
        return Failed(TFailure::TimedOut,
                      QStringLiteral("time-out, no answer from %1 on port %2").arg(host, port));
    case TFtpFailure::ConnectFailed:
        return Failed(
            TFailure::Other,
            QStringLiteral("cannot connect to %1 on port %2: %3").arg(host, port, error.mid(4)));
    default:
        return std::nullopt;
    }
}

std::optional<TDownloadFailure::TResult> TDownloadFailure::Tls(TFtpFailure kind,
                                                               const QString &error) const
{
    // The session ends before any login when protection cannot be had.
    const QString &host = FDownload.Host;
    switch (kind) {
    case TFtpFailure::TlsRefused:
        return Failed(
            TFailure::TlsRefused,
            QStringLiteral("%1 does not offer TLS: %2").arg(host, ReasonAfterDash(error)));
    case TFtpFailure::CertificateRefused:
        return Failed(TFailure::CertificateRefused,
                      QStringLiteral("the certificate of %1 was refused: %2")
                          .arg(host, error.section(QStringLiteral(" - certificate refused: "), 1)));
    case TFtpFailure::TlsHandshakeFailed:
        return Failed(
            TFailure::TlsFailed,
            QStringLiteral("TLS handshake with %1 failed: %2").arg(host, ReasonAfterDash(error)));
    case TFtpFailure::TlsCannotStart:
        return Failed(
            TFailure::TlsFailed,
            QStringLiteral("TLS with %1 cannot start: %2").arg(host, ReasonAfterDash(error)));
    case TFtpFailure::DataTlsFailed:
        return Failed(TFailure::TlsFailed,
                      QStringLiteral("TLS on the data connection to %1 failed: %2")
                          .arg(host, ReasonAfterDash(error)));
    default:
        return std::nullopt;
    }
}

std::optional<TDownloadFailure::TResult> TDownloadFailure::Transfer(TFtpFailure kind,
                                                                    const QString &error) const
{
    if (kind == TFtpFailure::LocalFile) {
        // Without a reason of the system's the failure reads as the request's status says.
        if (const QString reason = LocalFileReason(error); !reason.isEmpty())
            return CannotWrite(FDownload.LocalPath, reason);
    } else if (kind == TFtpFailure::MoreThanAnnounced) {
        static const QRegularExpression announced(QStringLiteral("\\d+"));
        return Failed(
            TFailure::MoreThanAnnounced,
            QStringLiteral("%1 sent more than the %2 bytes it announced for %3")
                .arg(FDownload.Host, announced.match(error, 4).captured(0), FDownload.FileName));
    }
    return std::nullopt;
}

TDownloadFailure::TResult TDownloadFailure::Refusal(int status, const QString &error,
                                                    bool connecting) const
{
    const QString &host = FDownload.Host;
    if (connecting) {
        if (status == 530 || status == 332 || status == 532)
            return Failed(TFailure::LoginRefused,
                          QStringLiteral("%1 refused the login: %2").arg(host, error));
        if (status >= 400 && status < 600) {
            TResult result = Failed(TFailure::SessionRefused,
                                    QStringLiteral("%1 refused the session: %2").arg(host, error));
            // 421: busy or going down for now (RFC 959), a refusal that asks to come back. A
            // refused greeting leaves the close's 500 as the status and the 421 as the text.
            result.TryLater = status == 421 || error.startsWith(QLatin1String("421"));
            return result;
        }
    } else if (status >= 400 && status < 600) {
        return Failed(TFailure::FileRefused,
                      QStringLiteral("%1 refused %2: %3").arg(host, FDownload.FileName, error));
    }
    return Failed(TFailure::Other, error.isEmpty() ? QStringLiteral("no reason given") : error);
}
