#pragma once

#include "update/PackageDownload.h"

#include <QByteArray>

#include <functional>

class QFile;

/// The check of a package against the publisher's signature: FileName + ".sig", fetched
/// into memory on the package's session (or a new one when the server ended it), must be
/// the signature of the very file written, made with the publisher key.
class TPackageSignature
{
public:
    using TResult = TPackageDownload::TResult;
    using TFailure = TPackageDownload::TFailure;
    /// Opens a session on the client again: a result whose Failure is None when it is ready.
    using TReopen = std::function<TResult(TFtpClient &client)>;

    TPackageSignature(const TPackageDownload &download, TReopen reopen)
        : FDownload(download), FReopen(std::move(reopen))
    {
    }

    /// `result` (the package's, with Received and Expected) counted when the signature
    /// holds for `package`, or counted unverified when no publisher key is set; otherwise
    /// the failure.
    TResult Check(TFtpClient &client, QFile &package, TResult result) const;

    /// Retrieves the signature's text into `text` on the client's session (or a new one when
    /// the server ended it): a result whose Failure is None when it came, else why not
    /// (SignatureMissing when the server refused it).
    TResult FetchText(TFtpClient &client, QByteArray &text) const;

private:
    /// Retrieves the signature's text into `text`; true when it came.
    bool Fetch(TFtpClient &client, QByteArray &text) const;
    /// The failure of a signature that did not come.
    TResult NotFetched(TFtpClient &client, const TResult &result) const;
    TResult Verify(QFile &package, const QByteArray &text, const QByteArray &key,
                   TResult result) const;
    bool Aborted() const { return FDownload.AbortFlag && *FDownload.AbortFlag; }
    void Log(const QString &line) const;

    const TPackageDownload &FDownload;
    TReopen FReopen;
};
