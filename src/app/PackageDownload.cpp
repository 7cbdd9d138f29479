#include "app/PackageDownload.h"

#include "app/Platform.h"
#include "files/PrivateFiles.h"
#include "ftp/FtpCli.h"
#include "ftp/FtpParse.h"
#include "ftp/LocalFileStream.h"
#include "sign/Signature.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>

namespace {

using TFailure = TPackageDownload::TFailure;

// Socket error numbers the client puts at the end of its own connect texts ("(#10061)").
constexpr int HostNotFoundCode = 11001;
constexpr int NoDataRecordCode = 11004;
constexpr int TimedOutCode = 10060;
constexpr int RefusedCode = 10061;

int SocketErrorIn(const QString &text)
{
    static const QRegularExpression code(QStringLiteral("\\(#(\\d+)\\)\\s*$"));
    const QRegularExpressionMatch match = code.match(text);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

/// The text after "PREFIX PATH: ", for the client's own local-file texts.
QString ReasonAfter(const QString &text, const QString &prefix)
{
    if (!text.startsWith(prefix))
        return {};
    const qsizetype colon = text.indexOf(QStringLiteral(": "), prefix.size());
    return colon < 0 ? QString() : text.mid(colon + 2);
}

QString ShownPort(const QString &port)
{
    return port == QLatin1String("ftp") ? QStringLiteral("21") : port;
}

TPackageDownload::TResult Failed(TFailure failure, const QString &why)
{
    TPackageDownload::TResult result;
    result.Failure = failure;
    result.Reason = QStringLiteral("Download failed: ") + why;
    return result;
}

} // namespace

TPackageDownload::TResult TPackageDownload::Classify(const TRequestFailure &failure,
                                                     int timeoutSeconds) const
{
    const QString &error = failure.Error;
    const int status = failure.StatusCode;
    const bool connecting = failure.Connecting;
    const QString &host = Host;
    const QString &port = Port;
    const QString &fileName = FileName;
    const QString &localPath = LocalPath;

    if (error.startsWith(QLatin1String("426 Timeout")))
        return Failed(
            TFailure::TimedOut,
            QStringLiteral("time-out, no answer from %1 for %2 %3")
                .arg(host)
                .arg(timeoutSeconds)
                .arg(timeoutSeconds == 1 ? QStringLiteral("second") : QStringLiteral("seconds")));
    const int socketError = SocketErrorIn(error);
    if (error.startsWith(QLatin1String("500 DNS lookup error"))) {
        if (socketError >= HostNotFoundCode && socketError <= NoDataRecordCode)
            return Failed(TFailure::HostNotFound, QStringLiteral("host %1 not found").arg(host));
        return Failed(TFailure::Other, error);
    }
    if (error.startsWith(QLatin1String("500 Connect error"))) {
        if (socketError == RefusedCode)
            return Failed(
                TFailure::ConnectionRefused,
                QStringLiteral("%1 refused the connection on port %2").arg(host, ShownPort(port)));
        if (socketError == TimedOutCode)
            return Failed(TFailure::TimedOut,
                          QStringLiteral("time-out, no answer from %1 on port %2")
                              .arg(host, ShownPort(port)));
        return Failed(TFailure::Other, QStringLiteral("cannot connect to %1 on port %2: %3")
                                           .arg(host, ShownPort(port), error.mid(4)));
    }
    // TLS: the session ends before any login when protection cannot be had.
    if (error.contains(QLatin1String(" TLS refused by the server - ")))
        return Failed(TFailure::TlsRefused,
                      QStringLiteral("%1 does not offer TLS: %2")
                          .arg(host, error.section(QStringLiteral(" - "), 1)));
    if (error.startsWith(QLatin1String("500 TLS handshake with "))) {
        const QString why = error.section(QStringLiteral(" - "), 1);
        const QString certificate = QStringLiteral("certificate refused: ");
        if (why.startsWith(certificate))
            return Failed(TFailure::CertificateRefused,
                          QStringLiteral("the certificate of %1 was refused: %2")
                              .arg(host, why.mid(certificate.size())));
        return Failed(TFailure::TlsFailed,
                      QStringLiteral("TLS handshake with %1 failed: %2").arg(host, why));
    }
    if (error.startsWith(QLatin1String("500 TLS cannot start - ")) ||
        error.startsWith(QLatin1String("550 TLS cannot start on the data connection - ")))
        return Failed(TFailure::TlsFailed, QStringLiteral("TLS with %1 cannot start: %2")
                                               .arg(host, error.section(QStringLiteral(" - "), 1)));
    if (error.startsWith(QLatin1String("550 TLS handshake on the data connection failed - ")))
        return Failed(TFailure::TlsFailed,
                      QStringLiteral("TLS on the data connection to %1 failed: %2")
                          .arg(host, error.section(QStringLiteral(" - "), 1)));
    if (error.startsWith(QLatin1String("500 Control connection closed")) ||
        error.startsWith(QLatin1String("550 not connected")))
        return Failed(TFailure::ConnectionLost,
                      QStringLiteral("the connection to %1 was lost (%2)").arg(host, error));

    // The client's own texts about the local file and the announced size.
    for (const QString &prefix : {QStringLiteral("550 Unable to write local file "),
                                  QStringLiteral("Unable to open local file ")}) {
        const QString reason = ReasonAfter(error, prefix);
        if (!reason.isEmpty())
            return Failed(TFailure::LocalFile,
                          QStringLiteral("cannot write %1: %2").arg(localPath, reason));
    }
    // The package is written through a stream of the download's own.
    const QString streamError = QStringLiteral("550 Unable to write to the local stream: ");
    if (error.startsWith(streamError))
        return Failed(TFailure::LocalFile, QStringLiteral("cannot write %1: %2")
                                               .arg(localPath, error.mid(streamError.size())));
    if (error.startsWith(QLatin1String("550 More data than the "))) {
        static const QRegularExpression announced(QStringLiteral("^550 More data than the (\\d+)"));
        return Failed(TFailure::MoreThanAnnounced,
                      QStringLiteral("%1 sent more than the %2 bytes it announced for %3")
                          .arg(host, announced.match(error).captured(1), fileName));
    }

    // The client's own protocol errors ("500 Reply line ...") are no answer of the server.
    if (error.startsWith(QLatin1String("500 Reply line")))
        return Failed(TFailure::Other, error);

    // What is left is the server's own answer.
    if (connecting) {
        if (status == 530 || status == 332 || status == 532)
            return Failed(TFailure::LoginRefused,
                          QStringLiteral("%1 refused the login: %2").arg(host, error));
        if (status >= 400 && status < 600)
            return Failed(TFailure::SessionRefused,
                          QStringLiteral("%1 refused the session: %2").arg(host, error));
    } else if (status >= 400 && status < 600) {
        return Failed(TFailure::FileRefused,
                      QStringLiteral("%1 refused %2: %3").arg(host, fileName, error));
    }
    return Failed(TFailure::Other, error.isEmpty() ? QStringLiteral("no reason given") : error);
}

TPackageDownload TPackageDownload::FromUpdateServer(const QString &server)
{
    const Platform::HostAndPort target = Platform::SplitHostAndPort(server);
    TPackageDownload download;
    download.Host = target.host;
    download.Port = target.port;
    download.Tls = target.tls;
    download.CaFile = Platform::UpdateCaFile();
    download.SetupError = target.error;
    download.PassWord = Platform::AccountName();
    download.LocalPath = Platform::TempDirectory() + download.FileName;
    download.CheckSignature = true;
    download.PublisherKey = Platform::UpdateKey();
    return download;
}

TPackageDownload::TResult TPackageDownload::Run(TFtpClient &client) const
{
    TResult result;
    if (!SetupError.isEmpty()) {
        result = Failed(TFailure::Other, SetupError);
        Log(result.Reason);
        return result;
    }
    // The old package goes now; a name held by a link or by another account stops the
    // download before anything goes out.
    if (const QString why = PrivateFiles::ClearOwnFile(LocalPath); !why.isEmpty()) {
        result = Failed(TFailure::LocalFile,
                        QStringLiteral("cannot write %1: %2").arg(LocalPath, why));
        Log(result.Reason);
        return result;
    }

    const bool ipv6 = QHostAddress(Host).protocol() == QAbstractSocket::IPv6Protocol;
    client.SetHostName(Host);
    client.SetPort(Port);
    client.SetSocketFamily(ipv6 ? sfIPv6 : Family);
    client.SetUserName(UserName);
    client.SetPassWord(PassWord);
    client.SetPassive(Passive);
    client.SetConnectionType(ftpDirect);
    client.SetSslType(Tls ? sslTypeAuthTls : sslTypeNone);
    client.SetTlsCaFile(CaFile);

    const auto failed = [&](bool connecting) {
        TRequestFailure request;
        request.StatusCode = client.StatusCode();
        request.Error =
            client.ErrorMessage().isEmpty() ? client.LastResponse() : client.ErrorMessage();
        request.Connecting = connecting;
        TResult failure = Classify(request, client.Timeout());
        failure.Received = result.Received;
        failure.Expected = result.Expected;
        return failure;
    };
    const auto aborted = [&result] {
        result.Failure = TFailure::Aborted;
        return result;
    };
    // A session left open after a failure would refuse every later download ("already
    // connected" with the failed result); a completed download keeps its session.
    const auto finish = [&](TResult outcome) {
        if (!outcome.Counted && client.Connected())
            client.AbortAsync();
        if (!outcome.Reason.isEmpty())
            Log(outcome.Reason);
        return outcome;
    };

    Log(QStringLiteral("Connecting to ") + Host);
    // After an abort (which also ends the client's request) nothing more is sent.
    if (!client.Connect())
        return finish(Aborted() ? aborted() : failed(true));
    if (Aborted())
        return finish(aborted());
    Log(QStringLiteral("Connected ") + client.HostName());

    // A refused directory change or type is not fatal (the retrieval then tells); a step
    // that lost the session ends the download with its own reason.
    client.SetHostDirName(Directory);
    if (!client.Cwd() && !client.Connected())
        return finish(Aborted() ? aborted() : failed(false));
    client.SetMultiThreaded(false);
    client.SetBinary(true);
    if (Aborted())
        return finish(aborted());
    if (!client.TypeSet() && !client.Connected())
        return finish(Aborted() ? aborted() : failed(false));
    client.SetHostFileName(FileName);
    client.SetLocalFileName(LocalPath);
    if (Aborted())
        return finish(aborted());
    // "213 0" is a size too: only a refused SIZE leaves it unknown.
    if (client.Size())
        result.Expected = client.SizeResult();
    else if (!client.Connected())
        return finish(Aborted() ? aborted() : failed(false));
    client.SetExpectedSize(result.Expected);
    if (OnTransferStart)
        OnTransferStart(result.Expected);
    if (Aborted())
        return finish(aborted());

    // The package is created new, for this account alone, and never through a link: what
    // was at the name since the check above is refused, not written into or through.
    std::unique_ptr<LocalFileStream> package;
    QString createError = PrivateFiles::ClearOwnFile(LocalPath);
    if (createError.isEmpty()) {
        try {
            package = std::make_unique<LocalFileStream>(LocalPath, LocalFileStream::CreateNew,
                                                        LocalFileStream::DenyAll);
        } catch (const std::exception &error) {
            // "Cannot create file "P". REASON": the reason is what the line needs.
            createError = QString::fromUtf8(error.what()).section(QStringLiteral("\". "), 1);
        }
    }
    if (!package)
        return finish(Failed(TFailure::LocalFile,
                             QStringLiteral("cannot write %1: %2").arg(LocalPath, createError)));
    client.SetLocalStream(package.get());
    const bool got = client.Get();
    client.SetLocalStream(nullptr);
    client.SetLocalFileName(LocalPath);
    result.Received = client.ByteCount() + client.ResumeAt();
    // The last buffered bytes reach the file here; a full disk says so now.
    const bool flushed = package->flush();
    const qint64 onDisk = package->size();
    std::shared_ptr<QFile> reader(package->OpenReader());
    const QString flushError = package->errorString();
    package.reset();
    // An empty file is no package of any use; a failed one that holds bytes stays.
    const auto dropEmpty = [&] {
        reader.reset();
        if (onDisk == 0)
            QFile::remove(LocalPath);
    };
    if (Aborted()) {
        dropEmpty();
        return finish(aborted());
    }
    if (!got) {
        dropEmpty();
        return finish(failed(false));
    }
    if (!flushed || !reader)
        return finish(Failed(TFailure::LocalFile,
                             QStringLiteral("cannot write %1: %2")
                                 .arg(LocalPath, flushed ? QStringLiteral("it cannot be read back")
                                                         : flushError)));

    if (result.Expected >= 0 && result.Received > result.Expected) {
        result.Failure = TFailure::MoreThanAnnounced;
        result.Reason = QStringLiteral("Download failed: %1 sent more than the %2 bytes it "
                                       "announced for %3")
                            .arg(Host)
                            .arg(result.Expected)
                            .arg(FileName);
    } else if (result.Expected >= 0 && result.Received != result.Expected) {
        result.Failure = TFailure::Incomplete;
        result.Reason = QStringLiteral("Download incomplete: %1 of %2 bytes received, %3 not used")
                            .arg(result.Received)
                            .arg(result.Expected)
                            .arg(LocalPath);
    } else if (onDisk != result.Received) {
        result.Failure = TFailure::Incomplete;
        result.Reason =
            QStringLiteral("Download incomplete: %1 holds %2 of the %3 bytes received, not used")
                .arg(LocalPath)
                .arg(onDisk)
                .arg(result.Received);
    } else if (CheckSignature) {
        result = CheckPackageSignature(client, *reader, result);
    } else {
        result.Counted = true;
    }
    if (result.Counted) {
        result.Package = std::move(reader);
        Log(LocalPath + QStringLiteral(" downloaded"));
        if (QuitWhenDone)
            client.Quit();
    } else if (result.Failure == TFailure::SignatureMissing ||
               result.Failure == TFailure::SignatureMismatch ||
               result.Failure == TFailure::KeyInvalid) {
        // Nothing unverified stays where the next step would take it from.
        reader.reset();
        QFile::remove(LocalPath);
    }
    return finish(result);
}

TPackageDownload::TResult TPackageDownload::CheckPackageSignature(TFtpClient &client,
                                                                  QFile &package,
                                                                  TResult result) const
{
    const auto failed = [&result](TFailure failure, const QString &reason) {
        result.Failure = failure;
        result.Reason = reason;
        return result;
    };
    if (PublisherKey.isEmpty()) {
        Log(QStringLiteral("Package not verified: no publisher key is set"));
        result.Counted = true;
        return result;
    }
    const auto key = Signature::FromText(PublisherKey.toLatin1(), Signature::PublicKeyBytes);
    if (!key || !Signature::Initialise())
        return failed(TFailure::KeyInvalid,
                      QStringLiteral("Package not used: the publisher key set is not a valid key"));

    // The signature comes on the same session into memory, at most MaxSignatureText bytes;
    // its few bytes are no progress the owner's bar or label would show.
    constexpr qint64 MaxSignatureText = 4096;
    const QString sigName = FileName + QStringLiteral(".sig");
    QBuffer text;
    text.open(QIODevice::WriteOnly);
    const TFtpProgress64 progress = client.OnProgress64;
    client.OnProgress64 = [this](TCustomFtpCli *, qint64, bool &abort) { abort = Aborted(); };
    client.SetHostFileName(sigName);
    client.SetLocalStream(&text);
    client.SetExpectedSize(MaxSignatureText);
    const bool got = client.Get();
    client.SetLocalStream(nullptr);
    client.SetHostFileName(FileName);
    client.SetLocalFileName(LocalPath);
    client.OnProgress64 = progress;
    if (Aborted()) {
        result.Failure = TFailure::Aborted;
        return result;
    }
    const QString mismatch = QStringLiteral("Package signature does not match the publisher's key");
    if (!got) {
        const QString error =
            client.ErrorMessage().isEmpty() ? client.LastResponse() : client.ErrorMessage();
        if (error.startsWith(QLatin1String("550 More data than the ")))
            return failed(TFailure::SignatureMismatch, mismatch);
        TRequestFailure request{client.StatusCode(), error, false};
        TResult why = Classify(request, client.Timeout());
        if (why.Failure != TFailure::FileRefused) {
            why.Received = result.Received;
            why.Expected = result.Expected;
            return why;
        }
        return failed(TFailure::SignatureMissing,
                      QStringLiteral("Package signature missing: %1 refused %2: %3")
                          .arg(Host, sigName, error));
    }
    const auto signature = Signature::FromText(text.data(), Signature::SignatureBytes);
    if (!signature)
        return failed(TFailure::SignatureMismatch, mismatch);
    QString error;
    switch (Signature::VerifyOpenFile(package, LocalPath, *signature, *key, &error)) {
    case Signature::TVerdict::Valid:
        Log(QStringLiteral("Package signature verified (publisher key %1)")
                .arg(Signature::KeyId(*key)));
        result.Counted = true;
        result.Verified = true;
        return result;
    case Signature::TVerdict::Invalid:
        return failed(TFailure::SignatureMismatch, mismatch);
    case Signature::TVerdict::Unreadable:
        break;
    }
    return failed(TFailure::LocalFile, QStringLiteral("Download failed: ") + error);
}

void TPackageDownload::Log(const QString &line) const
{
    if (OnLog)
        OnLog(line);
}

void BindFtpLogLines(TFtpClient &client, std::function<void(const QString &line)> log)
{
    client.OnCommand = [log](TCustomFtpCli *, QString &cmd) {
        log(QStringLiteral("Command ") + MaskedCommand(cmd));
    };
    client.OnDisplay = [log](TCustomFtpCli *, QString &msg) { log(QStringLiteral("FTP ") + msg); };
    client.OnError = [log](TCustomFtpCli *, QString &msg) {
        log(QStringLiteral("FTP Error ") + msg);
    };
    client.OnSessionConnected = [log](TCustomFtpCli *, uint16_t errCode) {
        log(QStringLiteral("FTP connect ") + QString::number(errCode));
    };
}
