#pragma once

#include "update/PackageDownload.h"

#include <QString>

#include <memory>

class QFile;
class TZipFile;

/// Whether the installed copies hold the package on the server, told without downloading
/// it: from what the server says of it (SIZE, MDTM, its signature) against the package the
/// last download left at the download's LocalPath, and from that package's payroll file
/// against each copy, byte for byte. What cannot be told so is said to be unknown, never
/// up to date.
class TPackageCheck
{
public:
    /// The package on the server against the one downloaded here last.
    enum class TPackage {
        Same,      ///< it is that package: its signature holds for it, or (no publisher key)
                   ///< SIZE and MDTM are those it was downloaded under
        Different, ///< it is another package (another size, another signature, another note)
        Unknown    ///< there is none to compare with, or the server's answers do not tell
    };
    /// One installed copy.
    enum class TCopy {
        UpToDate, ///< holds the payroll file of the server's package
        Behind,   ///< holds another file, or the file of a package the server no longer has
        Unknown   ///< cannot be told (no package to compare with, or unreadable)
    };

    /// For the download `download` (its LocalPath, FileName and PublisherKey) and what the
    /// server said, `facts`.
    TPackageCheck(const TPackageDownload &download, const TPackageDownload::TServerFacts &facts);
    ~TPackageCheck();
    TPackageCheck(const TPackageCheck &) = delete;
    TPackageCheck &operator=(const TPackageCheck &) = delete;

    TPackage Package() const { return FPackage; }
    /// Why Package() is what it is, as the log shows it.
    QString PackageReason() const { return FPackageReason; }

    /// The state of the installed file `path`; `why` says why when it is Unknown or Behind.
    TCopy Compare(const QString &path, QString *why) const;

private:
    /// Whether the copy at `path` holds the payroll file of the package downloaded here:
    /// 1 yes, 0 no, -1 unknown (`why`).
    int HoldsKeptFile(const QString &path, QString *why) const;

    TPackage FPackage = TPackage::Unknown;
    QString FPackageReason;
    std::shared_ptr<QFile> FKept;
    std::unique_ptr<TZipFile> FZip;
    QString FZipError;
};
