/*
 * Judges installed copies against the server's package without downloading it. The constructor
 * settles how the package kept from the last download relates to the server's: by size first, then
 * by signature, else by the noted size and modification time. Unless that stays Unknown, it opens
 * the kept package as a ZIP. Compare then has the package's member extracted into a sink that
 * checks it against an installed copy, and reads the result in the light of the earlier verdict.
 */
#include "update/PackageCheck.h"

#include "files/DirectoryEntries.h"
#include "files/NativePath.h"
#include "files/PrivateFiles.h"
#include "sign/Signature.h"
#include "update/PackageExtract.h"
#include "update/PartialPackage.h"
#include "zip/ZipFile.h"

#include <QFile>
#include <QIODevice>

#include <cstring>

#include <exception>

namespace {

/// Takes the bytes of a ZIP member and compares them with an open file as they come; stops
/// the extraction at the first difference.
class TComparingSink : public QIODevice
{
public:
    // The sink opens itself because QIODevice refuses writes to a device that is not open. The
    // file is compared from its current position, so it has to be handed over at its start.
    explicit TComparingSink(QFile &against) : FAgainst(against) { open(WriteOnly); }

    bool Differs() const { return FDiffers; }
    /// The file had bytes beyond the member's.
    bool LongerThanMember() { return !FAgainst.read(1).isEmpty(); }
    QString ReadError() const { return FReadError; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    // Returning -1 makes the write fail, which is how a difference or a read error ends the
    // extraction. FDiffers and FReadError tell the two apart afterwards.
    qint64 writeData(const char *data, qint64 size) override
    {
        const QByteArray theirs = FAgainst.read(size);
        // A short read counts as an error only when the file reports one. Otherwise the file has
        // simply ended early, which the next test treats as a difference.
        if (theirs.size() < size && FAgainst.error() != QFileDevice::NoError) {
            FReadError = FAgainst.errorString();
            return -1;
        }
        // Sizes are compared first, so memcmp never runs past a shorter block: 8192 bytes written
        // against 5000 left in the file is a difference at once.
        if (theirs.size() != size || std::memcmp(theirs.constData(), data, size_t(size)) != 0) {
            FDiffers = true;
            return -1;
        }
        return size;
    }

private:
    QFile &FAgainst;
    bool FDiffers = false;
    QString FReadError;
};

} // namespace

// FPackage starts as Unknown, so a branch that cannot decide only sets the reason.
TPackageCheck::TPackageCheck(const TPackageDownload &download,
                             const TPackageDownload::TServerFacts &facts)
{
    const QString &path = download.LocalPath;
    const TDirectoryEntries dir(TDirectoryEntries::DirectoryOf(path));
    QString why = dir.Error();
    std::unique_ptr<QFile> kept;
    if (why.isEmpty())
        why = PrivateFiles::NotOwnFile(path);
    // The fallback text covers an open that failed without giving a reason, so the message below
    // always has one.
    if (why.isEmpty() && !(kept = dir.OpenRead(TDirectoryEntries::NameOf(path), &why)))
        why = why.isEmpty() ? QStringLiteral("it cannot be read") : why;
    if (!why.isEmpty() || !kept) {
        FPackageReason =
            QStringLiteral("no package downloaded here earlier to compare with (%1: %2)")
                .arg(NativePath::Shown(path), why);
        return;
    }
    FKept = std::shared_ptr<QFile>(kept.release());
    const qint64 keptSize = FKept->size();

    // A negative size means the server gave none, and nothing is decided from it. Two known sizes
    // that differ settle the matter before any signature is looked at: 1000 bytes against 1200 is
    // Different.
    if (facts.Size >= 0 && facts.Size != keptSize) {
        FPackage = TPackage::Different;
        FPackageReason = QStringLiteral("the server's package has %1 bytes, the one downloaded "
                                        "here %2")
                             .arg(facts.Size)
                             .arg(keptSize);
    } else if (facts.SignatureFetched) {
        // The signature names the package: it holds for the one kept only when that is
        // the very file the publisher signed.
        const auto key =
            Signature::FromText(download.PublisherKey.toLatin1(), Signature::PublicKeyBytes);
        const auto signature = Signature::FromText(facts.Signature, Signature::SignatureBytes);
        QString error;
        const Signature::TVerdict verdict =
            key && signature && Signature::Initialise()
                ? Signature::VerifyOpenFile(*FKept, path, *signature, *key, &error)
                : Signature::TVerdict::Invalid;
        // Tested before the verdict, which is Invalid for a malformed signature too and would turn
        // the package into Different. Here it stays Unknown.
        if (!signature) {
            FPackageReason = QStringLiteral("the server's signature of the package is no "
                                            "signature");
        } else if (verdict == Signature::TVerdict::Valid) {
            FPackage = TPackage::Same;
            FPackageReason = QStringLiteral("the server's signature holds for the package "
                                            "downloaded here");
        } else if (verdict == Signature::TVerdict::Invalid) {
            FPackage = TPackage::Different;
            FPackageReason = QStringLiteral("the server's signature is not that of the package "
                                            "downloaded here");
        } else {
            FPackageReason = QStringLiteral("the package downloaded here cannot be read: ") + error;
        }
    } else {
        // Without a signature only the server's answers can say it: the same size and
        // modification time as when this package came.
        const QByteArray note = TPartialPackage(path).KeptNote();
        // The server's present answers are put in the same form as the note kept with the package,
        // so plain equality decides.
        const QByteArray now = TPartialPackage::Note(facts.Size, facts.Modified);
        // An empty note means the size or the modification time is missing; when both are, the
        // size is the one named.
        if (now.isEmpty()) {
            FPackageReason = QStringLiteral("the server gives no %1 of its package, and no "
                                            "publisher key is set to compare signatures")
                                 .arg(facts.Size < 0 ? QStringLiteral("size")
                                                     : QStringLiteral("modification time"));
        } else if (note.isEmpty()) {
            FPackageReason = QStringLiteral("the package downloaded here has no note of the "
                                            "server's size and modification time");
        } else if (note == now) {
            FPackage = TPackage::Same;
            FPackageReason = QStringLiteral("same size and modification time as the package "
                                            "downloaded here (no publisher key: nothing more "
                                            "can be compared)");
        } else {
            FPackage = TPackage::Different;
            FPackageReason =
                QStringLiteral("the server's package was modified %1, the one "
                               "downloaded here came when it read %2")
                    .arg(facts.Modified,
                         QString::fromUtf8(note.mid(note.indexOf("modified ") + 9).trimmed()));
        }
    }
    // Compare answers for an Unknown package before it needs the archive, so none is opened.
    if (FPackage == TPackage::Unknown)
        return;
    FZip = std::make_unique<TZipFile>();
    try {
        // Rewinds first, as the file may have been read for the signature check.
        FKept->seek(0);
        FZip->Open(FKept);
    } catch (const std::exception &error) {
        // The verdict on the package stands even when its ZIP cannot be opened. The empty FZip
        // then makes HoldsKeptFile return -1 with this text, and Compare reports the copy as
        // Unknown.
        FZipError = QString::fromUtf8(error.what());
        FZip.reset();
    }
}

// Defined here because deleting the unique_ptr member needs the complete TZipFile, which the
// header only declares.
TPackageCheck::~TPackageCheck() = default;

int TPackageCheck::HoldsKeptFile(const QString &path, QString *why) const
{
    if (!FZip) {
        *why = QStringLiteral("the package downloaded here cannot be read: ") + FZipError;
        return -1;
    }
    const TDirectoryEntries dir(TDirectoryEntries::DirectoryOf(path));
    QString reason = dir.Error();
    std::unique_ptr<QFile> copy;
    if (reason.isEmpty())
        copy = dir.OpenRead(TDirectoryEntries::NameOf(path), &reason);
    if (!copy) {
        *why = QStringLiteral("cannot read %1: %2").arg(NativePath::Shown(path), reason);
        return -1;
    }
    TComparingSink sink(*copy);
    try {
        FZip->ExtractTo(SystemFileName, sink);
    } catch (const std::exception &error) {
        // The sink's refusal surfaces as an exception, so a difference is looked for first: it is
        // an answer, not a failure.
        if (sink.Differs())
            return 0;
        *why = sink.ReadError().isEmpty() ? QString::fromUtf8(error.what())
                                          : QStringLiteral("cannot read %1: %2")
                                                .arg(NativePath::Shown(path), sink.ReadError());
        return -1;
    }
    // No difference so far means only that the copy begins with the whole member. A copy of 120
    // bytes that starts with a member of 100 still has bytes left and gives 0.
    return sink.LongerThanMember() ? 0 : 1;
}

// Combines the package verdict with the content of the copy. Only Same together with a matching
// file gives UpToDate, the one result that leaves `why` empty.
TPackageCheck::TCopy TPackageCheck::Compare(const QString &path, QString *why) const
{
    why->clear();
    if (FPackage == TPackage::Unknown) {
        *why = QStringLiteral("not known without downloading the server's package");
        return TCopy::Unknown;
    }
    QString unreadable;
    const int holds = HoldsKeptFile(path, &unreadable);
    if (FPackage == TPackage::Same) {
        if (holds == 1)
            return TCopy::UpToDate;
        if (holds == 0) {
            *why = QStringLiteral("it holds another file than the server's package");
            return TCopy::Behind;
        }
        *why = unreadable;
        return TCopy::Unknown;
    }
    // Another package on the server: a copy of the file of the one before is behind it;
    // any other file cannot be compared with a package not downloaded.
    if (holds == 1) {
        *why = QStringLiteral("it holds the file of the package downloaded here last, and the "
                              "server has another");
        return TCopy::Behind;
    }
    *why = holds == 0 ? QStringLiteral("not known without downloading the server's package")
                      : unreadable;
    return TCopy::Unknown;
}
