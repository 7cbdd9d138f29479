#include "update/PackageSignature.h"

#include "ftp/FtpCli.h"
#include "sign/Signature.h"

#include <QBuffer>
#include <QFile>

namespace {

/// Bytes of the signature's text taken at most.
constexpr qint64 MaxSignatureText = 4096;

QString SignatureName(const TPackageDownload &download)
{
    return download.FileName + QStringLiteral(".sig");
}

QString Mismatch()
{
    return QStringLiteral("Package signature does not match the publisher's key");
}

TPackageSignature::TResult Failing(TPackageSignature::TResult result,
                                   TPackageSignature::TFailure failure, const QString &reason)
{
    result.Failure = failure;
    result.Reason = reason;
    return result;
}

} // namespace

TPackageSignature::TResult TPackageSignature::Check(TFtpClient &client, QFile &package,
                                                    TResult result) const
{
    if (FDownload.PublisherKey.isEmpty()) {
        Log(QStringLiteral("Package not verified: no publisher key is set"));
        result.Counted = true;
        return result;
    }
    const auto key =
        Signature::FromText(FDownload.PublisherKey.toLatin1(), Signature::PublicKeyBytes);
    if (!key || !Signature::Initialise())
        return Failing(result, TFailure::KeyInvalid,
                       QStringLiteral("Package not used: the publisher key set is not a valid "
                                      "key"));

    // The server may end its session right after the package: the signature comes on a
    // new one.
    if (!client.Connected()) {
        if (TResult failure = FReopen(client); failure.Failure != TFailure::None) {
            failure.Received = result.Received;
            failure.Expected = result.Expected;
            return failure;
        }
    }
    QByteArray text;
    const bool got = Fetch(client, text);
    if (Aborted()) {
        result.Failure = TFailure::Aborted;
        return result;
    }
    if (!got)
        return NotFetched(client, result);
    return Verify(package, text, *key, result);
}

TPackageSignature::TResult TPackageSignature::FetchText(TFtpClient &client, QByteArray &text) const
{
    if (!client.Connected()) {
        if (TResult failure = FReopen(client); failure.Failure != TFailure::None)
            return failure;
    }
    const bool got = Fetch(client, text);
    if (Aborted()) {
        TResult aborted;
        aborted.Failure = TFailure::Aborted;
        return aborted;
    }
    return got ? TResult{} : NotFetched(client, TResult{});
}

bool TPackageSignature::Fetch(TFtpClient &client, QByteArray &text) const
{
    // The signature comes on the same session into memory, at most MaxSignatureText bytes;
    // its few bytes are no progress the owner's bar or label would show.
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    const TFtpProgress64 progress = client.OnProgress64;
    client.OnProgress64 = [this](TCustomFtpCli *, qint64, bool &abort) { abort = Aborted(); };
    client.SetHostFileName(SignatureName(FDownload));
    client.SetLocalStream(&buffer);
    client.SetExpectedSize(MaxSignatureText);
    const bool got = client.Get();
    client.SetLocalStream(nullptr);
    client.SetHostFileName(FDownload.FileName);
    client.SetLocalFileName(FDownload.LocalPath);
    client.OnProgress64 = progress;
    text = buffer.data();
    return got;
}

TPackageSignature::TResult TPackageSignature::NotFetched(TFtpClient &client,
                                                         const TResult &result) const
{
    const QString error =
        client.ErrorMessage().isEmpty() ? client.LastResponse() : client.ErrorMessage();
    // More than a signature's text is no signature of this package.
    if (client.FailureKind() == TFtpFailure::MoreThanAnnounced)
        return Failing(result, TFailure::SignatureMismatch, Mismatch());
    const TPackageDownload::TRequestFailure request{client.StatusCode(), error, false,
                                                    client.ClosingReply(), client.FailureKind()};
    TResult why = FDownload.Classify(request, client.Timeout());
    if (why.Failure != TFailure::FileRefused) {
        why.Received = result.Received;
        why.Expected = result.Expected;
        return why;
    }
    return Failing(result, TFailure::SignatureMissing,
                   QStringLiteral("Package signature missing: %1 refused %2: %3")
                       .arg(FDownload.Host, SignatureName(FDownload), error));
}

TPackageSignature::TResult TPackageSignature::Verify(QFile &package, const QByteArray &text,
                                                     const QByteArray &key, TResult result) const
{
    const auto signature = Signature::FromText(text, Signature::SignatureBytes);
    if (!signature)
        return Failing(result, TFailure::SignatureMismatch, Mismatch());
    QString error;
    switch (Signature::VerifyOpenFile(package, FDownload.LocalPath, *signature, key, &error)) {
    case Signature::TVerdict::Valid:
        Log(QStringLiteral("Package signature verified (publisher key %1)")
                .arg(Signature::KeyId(key)));
        result.Counted = true;
        result.Verified = true;
        return result;
    case Signature::TVerdict::Invalid:
        return Failing(result, TFailure::SignatureMismatch, Mismatch());
    case Signature::TVerdict::Unreadable:
        break;
    }
    return Failing(result, TFailure::LocalFile, QStringLiteral("Download failed: ") + error);
}

void TPackageSignature::Log(const QString &line) const
{
    if (FDownload.OnLog)
        FDownload.OnLog(line);
}
