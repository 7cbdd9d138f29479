#pragma once

#include "update/PackageDownload.h"

#include <optional>

/// Why a request of the download failed, in the download's terms: the failure and its one
/// log line, from the kind the client recorded, its status code and its text (whose numbers
/// and reasons the line repeats).
class TDownloadFailure
{
public:
    using TResult = TPackageDownload::TResult;
    using TFailure = TPackageDownload::TFailure;
    using TRequestFailure = TPackageDownload::TRequestFailure;

    /// For the download's server (Host, Port), file (FileName) and package (LocalPath).
    explicit TDownloadFailure(const TPackageDownload &download) : FDownload(download) {}

    /// The failure and its line for `failure`, with Timeout `timeoutSeconds`.
    TResult Classify(const TRequestFailure &failure, int timeoutSeconds) const;

    /// A result that failed so: "Download failed: " + `why`.
    static TResult Failed(TFailure failure, const QString &why);
    /// The package (or its partial file) at `path` could not be written, for `why`.
    static TResult CannotWrite(const QString &path, const QString &why);

private:
    /// The session's end the server announced (421), or the loss of the connection.
    std::optional<TResult> SessionEnd(const TRequestFailure &failure) const;
    /// The lookup, the connect and the time-outs.
    std::optional<TResult> NoAnswer(TFtpFailure kind, const QString &error,
                                    int timeoutSeconds) const;
    std::optional<TResult> Tls(TFtpFailure kind, const QString &error) const;
    /// The client's own verdicts on the transfer: the local file, the announced size.
    std::optional<TResult> Transfer(TFtpFailure kind, const QString &error) const;
    /// The server refused the request with `status` and `error`.
    TResult Refusal(int status, const QString &error, bool connecting) const;

    const TPackageDownload &FDownload;
};
