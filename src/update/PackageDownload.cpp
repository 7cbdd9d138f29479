#include "update/PackageDownload.h"

#include "files/DirectoryEntries.h"
#include "files/LocalFileStream.h"
#include "files/PrivateFiles.h"
#include "ftp/FtpCli.h"
#include "settings/ProxySetting.h"
#include "settings/UpdateSettings.h"
#include "update/DownloadFailure.h"
#include "update/PackageSignature.h"
#include "update/PartialPackage.h"
#include "update/Platform.h"

#include <QFile>
#include <QHostAddress>

#include <algorithm>
#include <limits>

namespace {

using TFailure = TPackageDownload::TFailure;
using TResult = TPackageDownload::TResult;

bool Failing(const TResult &result)
{
    return result.Failure != TFailure::None;
}

} // namespace

/// The steps of one download on one client and what they share: the package's size and
/// note, where it is written, and the reader of what was written.
class TPackageDownload::TRun
{
public:
    TRun(const TPackageDownload &download, TFtpClient &client)
        : FDownload(download), FClient(client), FPartial(download.LocalPath),
          FTarget(download.Resume ? FPartial.Path() : download.LocalPath)
    {
    }

    TResult Download();

private:
    /// What one retrieval of the package came to.
    struct TAttempt
    {
        TResult Outcome;
        bool Resumed = false;
        qint64 OnDisk = 0;
        /// The file could be created; otherwise Outcome says why not.
        bool Created = true;
    };

    /// Asks the server for the file's size and, to continue a partial package, its
    /// modification time; a failure result when the session ended meanwhile.
    TResult AskServer();
    /// The package, created new or continued (when not `fresh`), written and judged.
    TAttempt Attempt(bool fresh);
    /// The file the retrieval writes: the partial package of an earlier run, open at its
    /// end, or a new file; null with `why` when it cannot be created.
    std::unique_ptr<LocalFileStream> OpenTarget(bool fresh, qint64 &resumeAt, QString &why);
    /// Retrieves the package into `package`, with REST at `resumeAt` when above 0.
    bool Retrieve(LocalFileStream &package, qint64 resumeAt);
    /// The outcome of a retrieval: whether what is in the file is the package.
    TResult Judge(bool got, bool flushed, qint64 onDisk, const QString &flushError);
    /// A counted package takes its name and is made durable; a failure when it cannot.
    TResult Adopt(TResult outcome, LocalFileStream &package);
    /// What a failed attempt leaves on disk; true when the package is fetched again from
    /// the start.
    bool Settle(const TAttempt &attempt);
    /// Prepares the fetch from the start, on a new session when the server ended this one.
    TResult StartAgain(const TResult &outcome);
    /// The counted package, handed over.
    TResult Done();
    /// Drops a session left after a failure, logs the reason, and returns `outcome`.
    TResult Finish(TResult outcome);
    TResult AbortedResult() const;
    /// The failure of the client's last request, with what the run knows of the package.
    TResult RequestFailed(bool connecting) const;
    /// A step that failed on a session the server ended, or after an abort.
    TResult EndedOrAborted() const;

    const TPackageDownload &FDownload;
    TFtpClient &FClient;
    TPartialPackage FPartial;
    /// With Resume the package is written under a name of its own and takes the package's
    /// name only once it counts; without, it is written at the package's name.
    const QString FTarget;
    TResult FResult;
    QByteArray FNote;
    std::shared_ptr<QFile> FReader;
};

TPackageDownload TPackageDownload::FromUpdateServer(const QString &server)
{
    const ServerAddress::HostAndPort target = ServerAddress::Parse(server);
    TPackageDownload download;
    download.Host = target.host;
    download.Port = target.port;
    download.Tls = target.tls;
    download.CaFile = Platform::UpdateCaFile();
    download.SetupError = target.error;
    download.Proxy = UpdateSettings::ProxyFor(UpdateSettings::Proxy(), target.host);
    download.PassWord = Platform::AccountName();
    download.LocalPath = Platform::TempDirectory() + download.FileName;
    download.CheckSignature = true;
    download.PublisherKey = Platform::UpdateKey();
    return download;
}

TPackageDownload::TResult TPackageDownload::Classify(const TRequestFailure &failure,
                                                     int timeoutSeconds) const
{
    return TDownloadFailure(*this).Classify(failure, timeoutSeconds);
}

void TPackageDownload::ApplyProxy(TFtpClient &client, const ProxySetting::TProxy &proxy)
{
    using ProxySetting::TKind;
    TSocketProxy tunnel;
    tunnel.Host = proxy.Host;
    tunnel.Port = proxy.Port;
    tunnel.User = proxy.User;
    tunnel.Password = proxy.Password;
    client.SetTunnelProxy(tunnel);
    client.SetSocksRemoteLookup(proxy.Kind == TKind::Socks5h);
    client.SetProxyServer(proxy.Kind == TKind::Ftp ? proxy.Host : QString());
    client.SetProxyPort(proxy.Kind == TKind::Ftp ? proxy.Port : QStringLiteral("ftp"));
    switch (proxy.Kind) {
    case TKind::None:
        client.SetConnectionType(ftpDirect);
        break;
    case TKind::Socks4:
        client.SetConnectionType(ftpSocks4);
        break;
    case TKind::Socks4A:
        client.SetConnectionType(ftpSocks4A);
        break;
    case TKind::Socks5:
    case TKind::Socks5h:
        client.SetConnectionType(ftpSocks5);
        break;
    case TKind::Http:
        client.SetConnectionType(ftpHttpProxy);
        break;
    case TKind::Ftp:
        client.SetConnectionType(ftpProxy);
        break;
    }
}

TPackageDownload::TResult TPackageDownload::Run(TFtpClient &client) const
{
    TResult refused;
    const ProxySetting::TProxy proxy = ProxySetting::Parse(Proxy);
    if (!SetupError.isEmpty())
        refused = TDownloadFailure::Failed(TFailure::Other, SetupError);
    else if (!proxy.Error.isEmpty())
        refused = TDownloadFailure::Failed(TFailure::Other, proxy.Error);
    // The old package goes now; a name held by a link or by another account stops the
    // download before anything goes out.
    else if (const QString why = PrivateFiles::ClearOwnFile(LocalPath); !why.isEmpty())
        refused = TDownloadFailure::CannotWrite(LocalPath, why);
    if (Failing(refused)) {
        Log(refused.Reason);
        return refused;
    }
    // The note of the package that went says nothing of the next.
    TPartialPackage(LocalPath).DropKeptNote();
    SetUpClient(client);
    return TRun(*this, client).Download();
}

TPackageDownload::TResult TPackageDownload::Probe(TFtpClient &client, TServerFacts &facts) const
{
    facts = {};
    const QString proxyError = ProxySetting::Parse(Proxy).Error;
    if (!SetupError.isEmpty() || !proxyError.isEmpty()) {
        const TResult refused = TDownloadFailure::Failed(
            TFailure::Other, SetupError.isEmpty() ? proxyError : SetupError);
        Log(refused.Reason);
        return refused;
    }
    SetUpClient(client);
    const auto finish = [&](TResult outcome) {
        if (Failing(outcome) && client.Connected())
            client.AbortAsync();
        if (!outcome.Reason.isEmpty())
            Log(outcome.Reason);
        return outcome;
    };
    if (TResult failure = OpenSession(client); Failing(failure))
        return finish(failure);
    client.SetHostFileName(FileName);
    if (client.Size())
        facts.Size = client.SizeResult();
    else if (SessionEnded(client))
        return finish(Aborted() ? TDownloadFailure::Failed(TFailure::Aborted, {})
                                : FailureOf(client, false));
    if (client.Mdtm() && client.LastResponse().startsWith(QLatin1String("213 ")))
        facts.Modified = client.LastResponse().mid(4).trimmed();
    else if (SessionEnded(client))
        return finish(Aborted() ? TDownloadFailure::Failed(TFailure::Aborted, {})
                                : FailureOf(client, false));
    if (Aborted())
        return finish(TDownloadFailure::Failed(TFailure::Aborted, {}));
    if (CheckSignature && !PublisherKey.isEmpty()) {
        const auto reopen = [this](TFtpClient &again) { return OpenSession(again); };
        if (TResult failure = TPackageSignature(*this, reopen).FetchText(client, facts.Signature);
            Failing(failure))
            return finish(failure);
        facts.SignatureFetched = true;
    }
    if (client.Connected())
        client.Quit();
    return {};
}

void TPackageDownload::SetUpClient(TFtpClient &client) const
{
    const bool ipv6 = QHostAddress(Host).protocol() == QAbstractSocket::IPv6Protocol;
    client.SetHostName(Host);
    client.SetPort(Port);
    client.SetSocketFamily(ipv6 ? sfIPv6 : Family);
    client.SetUserName(UserName);
    client.SetPassWord(PassWord);
    ApplyProxy(client, ProxySetting::Parse(Proxy));
    client.SetPassive(Passive);
    client.SetUseEpsv(Epsv);
    TFtpOptions options = client.Options();
    if (RateLimit > 0) {
        options.Include(ftpBandwidthControl);
        client.SetBandwidthLimit(int(std::min<qint64>(RateLimit, std::numeric_limits<int>::max())));
        client.SetBandwidthSampling(1000);
    } else {
        options.Exclude(ftpBandwidthControl);
    }
    client.SetOptions(options);
    client.SetSslType(Tls ? sslTypeAuthTls : sslTypeNone);
    client.SetTlsCaFile(CaFile);
    client.SetMinTransferBytes(MinTransferBytes);
}

TResult TPackageDownload::TRun::Download()
{
    if (TResult failure = FDownload.OpenSession(FClient); Failing(failure))
        return Finish(failure);
    FClient.SetHostFileName(FDownload.FileName);
    FClient.SetLocalFileName(FDownload.LocalPath);
    if (FDownload.Aborted())
        return Finish(AbortedResult());
    if (TResult failure = AskServer(); Failing(failure))
        return Finish(failure);
    if (FDownload.OnTransferStart)
        FDownload.OnTransferStart(FResult.Expected);
    if (FDownload.Aborted())
        return Finish(AbortedResult());

    bool fresh = FNote.isEmpty();
    for (;;) {
        const TAttempt attempt = Attempt(fresh);
        if (attempt.Outcome.Counted) {
            FResult = attempt.Outcome;
            return Done();
        }
        if (!attempt.Created || !Settle(attempt))
            return Finish(attempt.Outcome);
        // A continued package that fails counts for nothing: it is fetched once more from
        // the start, on this session when the server kept it.
        if (TResult failure = StartAgain(attempt.Outcome); Failing(failure))
            return Finish(failure);
        fresh = true;
    }
}

TResult TPackageDownload::TRun::AskServer()
{
    // "213 0" is a size too: only a refused SIZE leaves it unknown.
    if (FClient.Size())
        FResult.Expected = FClient.SizeResult();
    else if (SessionEnded(FClient))
        return EndedOrAborted();
    // What the server says of the file now decides whether a partial package of an earlier
    // run may be continued: the same size and the same modification time.
    QString modified;
    if (FDownload.Resume && FResult.Expected > 0) {
        if (FClient.Mdtm() && FClient.LastResponse().startsWith(QLatin1String("213 ")))
            modified = FClient.LastResponse().mid(4).trimmed();
        else if (SessionEnded(FClient))
            return EndedOrAborted();
    }
    FNote = TPartialPackage::Note(FResult.Expected, modified);
    return {};
}

TPackageDownload::TRun::TAttempt TPackageDownload::TRun::Attempt(bool fresh)
{
    TAttempt attempt;
    qint64 resumeAt = 0;
    QString createError;
    std::unique_ptr<LocalFileStream> package = OpenTarget(fresh, resumeAt, createError);
    if (!package) {
        attempt.Created = false;
        attempt.Outcome = TDownloadFailure::CannotWrite(FTarget, createError);
        return attempt;
    }
    attempt.Resumed = resumeAt > 0;
    const bool got = Retrieve(*package, resumeAt);
    FResult.Received = FClient.ByteCount() + resumeAt;
    // The last buffered bytes reach the file here, and the disk: a full disk says so
    // now, and a package counted is never lost to a power cut before it is used.
    const bool flushed = package->SyncToDisk();
    attempt.OnDisk = package->size();
    FReader = std::shared_ptr<QFile>(package->OpenReader());
    const QString flushError = package->errorString();

    attempt.Outcome = Judge(got, flushed, attempt.OnDisk, flushError);
    attempt.Outcome.Received = FResult.Received;
    attempt.Outcome.Expected = FResult.Expected;
    if (attempt.Outcome.Counted)
        attempt.Outcome = Adopt(attempt.Outcome, *package);
    return attempt;
}

std::unique_ptr<LocalFileStream> TPackageDownload::TRun::OpenTarget(bool fresh, qint64 &resumeAt,
                                                                    QString &why)
{
    if (FDownload.Resume && !fresh) {
        if (std::unique_ptr<LocalFileStream> partial = FPartial.Open(FNote, resumeAt))
            return partial;
    }
    // The package is created new, for this account alone, and never through a link: what
    // was at the name since the check before the session is refused, not written into or
    // through.
    why = PrivateFiles::ClearOwnFile(FTarget);
    if (why.isEmpty() && FDownload.Resume)
        why = PrivateFiles::ClearOwnFile(FPartial.InfoPath());
    if (!why.isEmpty())
        return nullptr;
    std::unique_ptr<LocalFileStream> package;
    try {
        package = std::make_unique<LocalFileStream>(FTarget, LocalFileStream::CreateNew,
                                                    LocalFileStream::DenyAll);
    } catch (const std::exception &error) {
        // "Cannot create file "P". REASON": the reason is what the line needs.
        why = QString::fromUtf8(error.what()).section(QStringLiteral("\". "), 1);
        return nullptr;
    }
    if (FDownload.Resume && !FNote.isEmpty())
        FPartial.WriteNote(FNote);
    return package;
}

bool TPackageDownload::TRun::Retrieve(LocalFileStream &package, qint64 resumeAt)
{
    FClient.SetExpectedSize(FResult.Expected);
    FClient.SetLocalStream(&package);
    bool got = false;
    if (resumeAt > 0) {
        FDownload.Log(
            QStringLiteral("Resuming at %1 of %2 bytes").arg(resumeAt).arg(FResult.Expected));
        const TFtpOptions options = FClient.Options();
        TFtpOptions noAuto = options;
        noAuto.Include(ftpNoAutoResumeAt);
        FClient.SetOptions(noAuto);
        FClient.SetResumeAt(resumeAt);
        got = FClient.RestGet();
        FClient.SetOptions(options);
    } else {
        got = FClient.Get();
    }
    FClient.SetLocalStream(nullptr);
    FClient.SetLocalFileName(FDownload.LocalPath);
    return got;
}

TResult TPackageDownload::TRun::Judge(bool got, bool flushed, qint64 onDisk,
                                      const QString &flushError)
{
    TResult outcome = FResult;
    const qint64 expected = FResult.Expected;
    const qint64 received = FResult.Received;
    if (FDownload.Aborted())
        return AbortedResult();
    if (!got)
        return RequestFailed(false);
    if (!flushed || !FReader)
        return TDownloadFailure::CannotWrite(
            FTarget, flushed ? QStringLiteral("it cannot be read back") : flushError);
    if (expected >= 0 && received > expected) {
        outcome.Failure = TFailure::MoreThanAnnounced;
        outcome.Reason = QStringLiteral("Download failed: %1 sent more than the %2 bytes it "
                                        "announced for %3")
                             .arg(FDownload.Host)
                             .arg(expected)
                             .arg(FDownload.FileName);
    } else if (expected >= 0 && received != expected) {
        outcome.Failure = TFailure::Incomplete;
        outcome.Reason = QStringLiteral("Download incomplete: %1 of %2 bytes received, %3 not used")
                             .arg(received)
                             .arg(expected)
                             .arg(FTarget);
    } else if (onDisk != received) {
        outcome.Failure = TFailure::Incomplete;
        outcome.Reason =
            QStringLiteral("Download incomplete: %1 holds %2 of the %3 bytes received, not used")
                .arg(FTarget)
                .arg(onDisk)
                .arg(received);
    } else if (FDownload.CheckSignature) {
        const auto reopen = [this](TFtpClient &client) { return FDownload.OpenSession(client); };
        outcome = TPackageSignature(FDownload, reopen).Check(FClient, *FReader, FResult);
    } else {
        outcome.Counted = true;
    }
    return outcome;
}

TResult TPackageDownload::TRun::Adopt(TResult outcome, LocalFileStream &package)
{
    if (FDownload.Resume) {
        // The package takes its name as it is, open: what was checked is what is used.
        if (const QString why = package.RenameTo(FDownload.LocalPath); !why.isEmpty()) {
            TResult failure = TDownloadFailure::CannotWrite(FDownload.LocalPath, why);
            failure.Received = outcome.Received;
            failure.Expected = outcome.Expected;
            return failure;
        }
        FPartial.KeepNote();
    }
    // The package's name on stable storage too, before anything uses it.
    QString ignored;
    TDirectoryEntries(TDirectoryEntries::DirectoryOf(FDownload.LocalPath)).Sync(&ignored);
    return outcome;
}

bool TPackageDownload::TRun::Settle(const TAttempt &attempt)
{
    // A transfer cut short keeps what it brought for the next run when it may be
    // continued; a package found wrong, or one that is no use, goes.
    const TFailure failure = attempt.Outcome.Failure;
    const bool afresh = attempt.Resumed && TPartialPackage::Refetch(failure);
    FReader.reset();
    if (!FDownload.Resume) {
        // Nothing empty or unverified stays where the next step would take it from.
        if (attempt.OnDisk == 0 || failure == TFailure::SignatureMissing ||
            failure == TFailure::SignatureMismatch || failure == TFailure::KeyInvalid)
            QFile::remove(FDownload.LocalPath);
    } else if (!TPartialPackage::Keep(FNote, attempt.OnDisk, afresh, failure)) {
        FPartial.Drop();
    }
    return afresh;
}

TResult TPackageDownload::TRun::StartAgain(const TResult &outcome)
{
    if (!outcome.Reason.isEmpty())
        FDownload.Log(outcome.Reason);
    FDownload.Log(QStringLiteral("Fetching %1 again from the start").arg(FDownload.FileName));
    if (!SessionEnded(FClient))
        return {};
    if (FClient.Connected())
        FClient.AbortAsync();
    if (TResult failure = FDownload.OpenSession(FClient); Failing(failure))
        return failure;
    FClient.SetHostFileName(FDownload.FileName);
    FClient.SetLocalFileName(FDownload.LocalPath);
    return {};
}

TResult TPackageDownload::TRun::Done()
{
    FResult.Package = std::move(FReader);
    FDownload.Log(FDownload.LocalPath + QStringLiteral(" downloaded"));
    if (FDownload.QuitWhenDone && FClient.Connected())
        FClient.Quit();
    return Finish(FResult);
}

TResult TPackageDownload::TRun::Finish(TResult outcome)
{
    // A session left open after a failure would refuse every later download ("already
    // connected" with the failed result); a completed download keeps its session.
    if (!outcome.Counted && FClient.Connected())
        FClient.AbortAsync();
    if (!outcome.Reason.isEmpty())
        FDownload.Log(outcome.Reason);
    return outcome;
}

TResult TPackageDownload::TRun::AbortedResult() const
{
    TResult result = FResult;
    result.Failure = TFailure::Aborted;
    return result;
}

TResult TPackageDownload::TRun::RequestFailed(bool connecting) const
{
    TResult failure = FDownload.FailureOf(FClient, connecting);
    failure.Received = FResult.Received;
    failure.Expected = FResult.Expected;
    return failure;
}

TResult TPackageDownload::TRun::EndedOrAborted() const
{
    return FDownload.Aborted() ? AbortedResult() : RequestFailed(false);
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
    const ProxySetting::TProxy proxy = ProxySetting::Parse(Proxy);
    Log(QStringLiteral("Connecting to ") + Host +
        (proxy.Kind == ProxySetting::TKind::None
             ? QString()
             : QStringLiteral(" through proxy ") + proxy.Shown));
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
            failure = TDownloadFailure::Failed(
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
