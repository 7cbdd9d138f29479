#include "update/PackageDownload.h"

#include "files/DirectoryEntries.h"
#include "files/LocalFileStream.h"
#include "files/PrivateFiles.h"
#include "ftp/FtpCli.h"
#include "ftp/FtpParse.h"
#include "sign/Signature.h"
#include "update/Platform.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>

namespace {

using TFailure = TPackageDownload::TFailure;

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
    const TFtpFailure kind = failure.Kind;
    const QString &host = Host;

    if (kind == TFtpFailure::TooSlow) {
        static const QRegularExpression numbers(
            QStringLiteral("(\\d+) bytes in the last (\\d+) seconds"));
        const QRegularExpressionMatch slow = numbers.match(error);
        return Failed(TFailure::TooSlow, QStringLiteral("too slow: %1 bytes in the last %2 seconds "
                                                        "from %3")
                                             .arg(slow.captured(1), slow.captured(2), host));
    }
    // The server said why it ended the session (RFC 959's 421): its words are the reason,
    // whichever request met the close.
    const bool sessionGone = kind == TFtpFailure::ConnectionClosed ||
                             kind == TFtpFailure::ConnectionLost ||
                             kind == TFtpFailure::NotConnected;
    if (!failure.ClosingReply.isEmpty() && (status == 421 || sessionGone)) {
        TResult result =
            connecting
                ? Failed(
                      TFailure::SessionRefused,
                      QStringLiteral("%1 refused the session: %2").arg(host, failure.ClosingReply))
                : Failed(
                      TFailure::ConnectionLost,
                      QStringLiteral("%1 closed the session: %2").arg(host, failure.ClosingReply));
        result.TryLater = connecting;
        return result;
    }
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
    case TFtpFailure::ReplyUnreadable: // the client's own protocol error, no server's answer
        return Failed(TFailure::Other, error);
    case TFtpFailure::Refused:
        return Failed(
            TFailure::ConnectionRefused,
            QStringLiteral("%1 refused the connection on port %2").arg(host, ShownPort(Port)));
    case TFtpFailure::ConnectTimedOut:
        return Failed(
            TFailure::TimedOut,
            QStringLiteral("time-out, no answer from %1 on port %2").arg(host, ShownPort(Port)));
    case TFtpFailure::ConnectFailed:
        return Failed(TFailure::Other, QStringLiteral("cannot connect to %1 on port %2: %3")
                                           .arg(host, ShownPort(Port), error.mid(4)));
    // TLS: the session ends before any login when protection cannot be had.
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
    // A close without an error is the server's own doing, not a failure of the network.
    case TFtpFailure::ConnectionClosed:
        return Failed(TFailure::ConnectionLost,
                      QStringLiteral("%1 closed the connection").arg(host));
    case TFtpFailure::ConnectionLost:
    case TFtpFailure::NotConnected:
        return Failed(TFailure::ConnectionLost,
                      QStringLiteral("the connection to %1 was lost (%2)").arg(host, error));
    case TFtpFailure::LocalFile:
        // Without a reason of the system's the failure reads as the request's status says.
        if (const QString reason = LocalFileReason(error); !reason.isEmpty())
            return Failed(TFailure::LocalFile,
                          QStringLiteral("cannot write %1: %2").arg(LocalPath, reason));
        break;
    case TFtpFailure::MoreThanAnnounced: {
        static const QRegularExpression announced(QStringLiteral("\\d+"));
        return Failed(TFailure::MoreThanAnnounced,
                      QStringLiteral("%1 sent more than the %2 bytes it announced for %3")
                          .arg(host, announced.match(error, 4).captured(0), FileName));
    }
    default:
        // The server's answer, or a failure the client gives no kind of its own (an abort
        // keeps the last reply's status): the status code says the rest.
        break;
    }
    return ServerRefusal(status, error, connecting);
}

TPackageDownload::TResult TPackageDownload::ServerRefusal(int status, const QString &error,
                                                          bool connecting) const
{
    if (connecting) {
        if (status == 530 || status == 332 || status == 532)
            return Failed(TFailure::LoginRefused,
                          QStringLiteral("%1 refused the login: %2").arg(Host, error));
        if (status >= 400 && status < 600) {
            TResult result = Failed(TFailure::SessionRefused,
                                    QStringLiteral("%1 refused the session: %2").arg(Host, error));
            // 421: busy or going down for now (RFC 959), a refusal that asks to come back. A
            // refused greeting leaves the close's 500 as the status and the 421 as the text.
            result.TryLater = status == 421 || error.startsWith(QLatin1String("421"));
            return result;
        }
    } else if (status >= 400 && status < 600) {
        return Failed(TFailure::FileRefused,
                      QStringLiteral("%1 refused %2: %3").arg(Host, FileName, error));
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
        result =
            Failed(TFailure::LocalFile, QStringLiteral("cannot write %1: %2").arg(LocalPath, why));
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
    client.SetMinTransferBytes(MinTransferBytes);

    const auto failed = [&](bool connecting) {
        TResult failure = FailureOf(client, connecting);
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

    if (TResult failure = OpenSession(client); failure.Failure != TFailure::None)
        return finish(failure);
    client.SetHostFileName(FileName);
    client.SetLocalFileName(LocalPath);
    if (Aborted())
        return finish(aborted());
    // "213 0" is a size too: only a refused SIZE leaves it unknown.
    if (client.Size())
        result.Expected = client.SizeResult();
    else if (SessionEnded(client))
        return finish(Aborted() ? aborted() : failed(false));
    // What the server says of the file now decides whether a partial package of an earlier
    // run may be continued: the same size and the same modification time.
    QString modified;
    if (Resume && result.Expected > 0) {
        if (client.Mdtm() && client.LastResponse().startsWith(QLatin1String("213 ")))
            modified = client.LastResponse().mid(4).trimmed();
        else if (SessionEnded(client))
            return finish(Aborted() ? aborted() : failed(false));
    }
    const QByteArray note = PartialNote(result.Expected, modified);
    if (OnTransferStart)
        OnTransferStart(result.Expected);
    if (Aborted())
        return finish(aborted());

    // With Resume the package is written under a name of its own and takes the package's
    // name only once it counts; without, it is written at the package's name.
    const QString target = Resume ? PartialPath() : LocalPath;
    bool fresh = note.isEmpty();
    std::shared_ptr<QFile> reader;
    for (;;) {
        qint64 resumeAt = 0;
        std::unique_ptr<LocalFileStream> package;
        if (Resume && !fresh)
            package = OpenPartial(note, resumeAt);
        if (!package) {
            // The package is created new, for this account alone, and never through a link:
            // what was at the name since the check above is refused, not written into or
            // through.
            QString createError = PrivateFiles::ClearOwnFile(target);
            if (createError.isEmpty() && Resume)
                createError = PrivateFiles::ClearOwnFile(InfoPath());
            if (createError.isEmpty()) {
                try {
                    package = std::make_unique<LocalFileStream>(target, LocalFileStream::CreateNew,
                                                                LocalFileStream::DenyAll);
                } catch (const std::exception &error) {
                    // "Cannot create file "P". REASON": the reason is what the line needs.
                    createError =
                        QString::fromUtf8(error.what()).section(QStringLiteral("\". "), 1);
                }
            }
            if (!package)
                return finish(
                    Failed(TFailure::LocalFile,
                           QStringLiteral("cannot write %1: %2").arg(target, createError)));
            if (Resume && !note.isEmpty())
                WriteNote(note);
        }
        const bool resumed = resumeAt > 0;
        client.SetExpectedSize(result.Expected);
        client.SetLocalStream(package.get());
        bool got = false;
        if (resumed) {
            Log(QStringLiteral("Resuming at %1 of %2 bytes").arg(resumeAt).arg(result.Expected));
            const TFtpOptions options = client.Options();
            TFtpOptions noAuto = options;
            noAuto.Include(ftpNoAutoResumeAt);
            client.SetOptions(noAuto);
            client.SetResumeAt(resumeAt);
            got = client.RestGet();
            client.SetOptions(options);
        } else {
            got = client.Get();
        }
        client.SetLocalStream(nullptr);
        client.SetLocalFileName(LocalPath);
        result.Received = client.ByteCount() + resumeAt;
        // The last buffered bytes reach the file here, and the disk: a full disk says so
        // now, and a package counted is never lost to a power cut before it is used.
        const bool flushed = package->SyncToDisk();
        const qint64 onDisk = package->size();
        reader = std::shared_ptr<QFile>(package->OpenReader());
        const QString flushError = package->errorString();

        TResult outcome = result;
        if (Aborted()) {
            outcome = aborted();
        } else if (!got) {
            outcome = failed(false);
        } else if (!flushed || !reader) {
            outcome = Failed(
                TFailure::LocalFile,
                QStringLiteral("cannot write %1: %2")
                    .arg(target, flushed ? QStringLiteral("it cannot be read back") : flushError));
        } else if (result.Expected >= 0 && result.Received > result.Expected) {
            outcome.Failure = TFailure::MoreThanAnnounced;
            outcome.Reason = QStringLiteral("Download failed: %1 sent more than the %2 bytes it "
                                            "announced for %3")
                                 .arg(Host)
                                 .arg(result.Expected)
                                 .arg(FileName);
        } else if (result.Expected >= 0 && result.Received != result.Expected) {
            outcome.Failure = TFailure::Incomplete;
            outcome.Reason =
                QStringLiteral("Download incomplete: %1 of %2 bytes received, %3 not used")
                    .arg(result.Received)
                    .arg(result.Expected)
                    .arg(target);
        } else if (onDisk != result.Received) {
            outcome.Failure = TFailure::Incomplete;
            outcome.Reason =
                QStringLiteral(
                    "Download incomplete: %1 holds %2 of the %3 bytes received, not used")
                    .arg(target)
                    .arg(onDisk)
                    .arg(result.Received);
        } else if (CheckSignature) {
            outcome = CheckPackageSignature(client, *reader, result);
        } else {
            outcome.Counted = true;
        }
        outcome.Received = result.Received;
        outcome.Expected = result.Expected;

        if (outcome.Counted && Resume) {
            // The package takes its name as it is, open: what was checked is what is used.
            if (const QString why = package->RenameTo(LocalPath); !why.isEmpty()) {
                outcome = Failed(TFailure::LocalFile,
                                 QStringLiteral("cannot write %1: %2").arg(LocalPath, why));
                outcome.Received = result.Received;
                outcome.Expected = result.Expected;
            } else {
                QFile::remove(InfoPath());
            }
        }
        if (outcome.Counted) {
            // The package's name on stable storage too, before anything uses it.
            QString ignored;
            TDirectoryEntries(TDirectoryEntries::DirectoryOf(LocalPath)).Sync(&ignored);
        }
        package.reset();
        if (outcome.Counted) {
            result = outcome;
            break;
        }
        // A transfer cut short keeps what it brought for the next run when it may be
        // continued; a package found wrong, or one that is no use, goes.
        const bool afresh = resumed && Refetch(outcome.Failure);
        const bool keep =
            Resume && !note.isEmpty() && onDisk > 0 && !afresh && !ContentWrong(outcome.Failure);
        reader.reset();
        if (!Resume) {
            // Nothing empty or unverified stays where the next step would take it from.
            if (onDisk == 0 || outcome.Failure == TFailure::SignatureMissing ||
                outcome.Failure == TFailure::SignatureMismatch ||
                outcome.Failure == TFailure::KeyInvalid)
                QFile::remove(LocalPath);
        } else if (!keep) {
            DropPartial();
        }
        // A continued package that fails counts for nothing: it is fetched once more from the
        // start, on this session when the server kept it.
        if (afresh) {
            if (!outcome.Reason.isEmpty())
                Log(outcome.Reason);
            Log(QStringLiteral("Fetching %1 again from the start").arg(FileName));
            fresh = true;
            if (SessionEnded(client)) {
                if (client.Connected())
                    client.AbortAsync();
                if (TResult failure = OpenSession(client); failure.Failure != TFailure::None)
                    return finish(failure);
                client.SetHostFileName(FileName);
                client.SetLocalFileName(LocalPath);
            }
            continue;
        }
        return finish(outcome);
    }
    result.Package = std::move(reader);
    Log(LocalPath + QStringLiteral(" downloaded"));
    if (QuitWhenDone && client.Connected())
        client.Quit();
    return finish(result);
}

TPackageDownload::TResult
TPackageDownload::CheckPackageSignature(TFtpClient &client, QFile &package, TResult result) const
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
    // The server may end its session right after the package: the signature comes on a
    // new one.
    if (!client.Connected()) {
        if (TResult failure = OpenSession(client); failure.Failure != TFailure::None) {
            failure.Received = result.Received;
            failure.Expected = result.Expected;
            return failure;
        }
    }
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
        if (client.FailureKind() == TFtpFailure::MoreThanAnnounced)
            return failed(TFailure::SignatureMismatch, mismatch);
        TRequestFailure request{client.StatusCode(), error, false, client.ClosingReply(),
                                client.FailureKind()};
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

QString TPackageDownload::PartialPath() const
{
    return LocalPath + QStringLiteral(".partial");
}

QString TPackageDownload::InfoPath() const
{
    return LocalPath + QStringLiteral(".partial.info");
}

QByteArray TPackageDownload::PartialNote(qint64 size, const QString &modified)
{
    if (size <= 0 || modified.isEmpty())
        return {};
    return "size " + QByteArray::number(size) + "\nmodified " + modified.toUtf8() + '\n';
}

bool TPackageDownload::ContentWrong(TFailure failure)
{
    return failure == TFailure::MoreThanAnnounced || failure == TFailure::SignatureMissing ||
           failure == TFailure::SignatureMismatch || failure == TFailure::KeyInvalid;
}

bool TPackageDownload::Refetch(TFailure failure)
{
    // Wrong in size or signature, or REST refused (no data came): a fresh start may do.
    return failure == TFailure::MoreThanAnnounced || failure == TFailure::Incomplete ||
           failure == TFailure::SignatureMismatch || failure == TFailure::FileRefused;
}

std::unique_ptr<LocalFileStream> TPackageDownload::OpenPartial(const QByteArray &note,
                                                               qint64 &resumeAt) const
{
    resumeAt = 0;
    // Only this account's own regular files are taken up, the note read without following
    // a link.
    if (PrivateFiles::KindOf(InfoPath()) != PrivateFiles::TKind::File ||
        !PrivateFiles::NotOwnFile(InfoPath()).isEmpty() ||
        PrivateFiles::KindOf(PartialPath()) != PrivateFiles::TKind::File)
        return nullptr;
    QFile info(InfoPath());
    if (!info.open(QIODevice::ReadOnly) || info.read(4096) != note)
        return nullptr;
    std::unique_ptr<LocalFileStream> partial;
    try {
        partial = std::make_unique<LocalFileStream>(PartialPath(), LocalFileStream::OpenOwn,
                                                    LocalFileStream::DenyAll);
    } catch (const std::exception &) {
        return nullptr;
    }
    const qint64 size = partial->size();
    const qint64 whole = note.mid(5, note.indexOf('\n') - 5).toLongLong();
    if (size <= 0 || size >= whole || !partial->seek(size))
        return nullptr;
    resumeAt = size;
    return partial;
}

void TPackageDownload::WriteNote(const QByteArray &note) const
{
    try {
        LocalFileStream info(InfoPath(), LocalFileStream::CreateNew, LocalFileStream::DenyAll);
        if (info.write(note) == note.size() && info.flush())
            return;
    } catch (const std::exception &) {
    }
    // Without its note the partial package is never continued.
    QFile::remove(InfoPath());
}

void TPackageDownload::DropPartial() const
{
    if (PrivateFiles::NotOwnFile(InfoPath()).isEmpty())
        QFile::remove(InfoPath());
    if (PrivateFiles::NotOwnFile(PartialPath()).isEmpty())
        QFile::remove(PartialPath());
}

TPackageDownload::TResult TPackageDownload::FailureOf(TFtpClient &client, bool connecting) const
{
    TRequestFailure request;
    request.StatusCode = client.StatusCode();
    request.Error = client.ErrorMessage().isEmpty() ? client.LastResponse() : client.ErrorMessage();
    request.Connecting = connecting;
    request.ClosingReply = client.ClosingReply();
    request.Kind = client.FailureKind();
    return Classify(request, client.Timeout());
}

bool TPackageDownload::SessionEnded(const TFtpClient &client)
{
    // 421 closes the session whatever request it answers, even before the close itself
    // has been seen.
    return !client.Connected() || client.StatusCode() == 421;
}

TPackageDownload::TResult TPackageDownload::OpenSession(TFtpClient &client) const
{
    TResult aborted;
    aborted.Failure = TFailure::Aborted;
    Log(QStringLiteral("Connecting to ") + Host);
    // After an abort (which also ends the client's request) nothing more is sent.
    if (!client.Connect())
        return Aborted() ? aborted : FailureOf(client, true);
    if (Aborted())
        return aborted;
    Log(QStringLiteral("Connected ") + client.HostName());

    // A refused directory change ends the download: a file of that name in the directory
    // the login left is no release. A refused type is not fatal (the retrieval then tells);
    // a step that lost the session ends the download with its own reason.
    client.SetHostDirName(Directory);
    if (!client.Cwd()) {
        if (Aborted())
            return aborted;
        TResult failure = FailureOf(client, false);
        if (failure.Failure == TFailure::FileRefused) {
            const QString reply =
                client.ErrorMessage().isEmpty() ? client.LastResponse() : client.ErrorMessage();
            failure = Failed(
                TFailure::DirectoryRefused,
                QStringLiteral("%1 refused the directory %2: %3").arg(Host, Directory, reply));
        }
        return failure;
    }
    client.SetMultiThreaded(false);
    client.SetBinary(true);
    if (Aborted())
        return aborted;
    if (!client.TypeSet() && SessionEnded(client))
        return Aborted() ? aborted : FailureOf(client, false);
    if (Aborted())
        return aborted;
    return {};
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
