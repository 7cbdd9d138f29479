#include "files/PrivateFiles.h"

#include "QStringPrinter.h"
#include "SystemHelpers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifdef Q_OS_WIN
#include <aclapi.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using PrivateFiles::TKind;

/// Lets everybody write to the directory `path`: mode 0777 on POSIX, an entry for Everyone
/// in its access list on Windows. Empty when done.
QString OpenToEverybody(const QString &path)
{
#ifdef Q_OS_WIN
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone))
        return QStringLiteral("no SID for everybody");
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = FILE_ALL_ACCESS;
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
    PACL acl = nullptr;
    DWORD code = SetEntriesInAclW(1, &access, nullptr, &acl);
    std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    if (code == ERROR_SUCCESS)
        code = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, acl, nullptr);
    LocalFree(acl);
    FreeSid(everyone);
    return code == ERROR_SUCCESS ? QString() : qt_error_string(int(code));
#else
    return chmod(QFile::encodeName(path).constData(), 0777) == 0 ? QString()
                                                                 : QStringLiteral("chmod failed");
#endif
}

TEST(PrivateFilesTest, AWorkingDirectoryIsMadePrivateOrRefused)
{
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());

    // Made where it is missing, parents and all, for the running account alone.
    const QString made = work.filePath(QStringLiteral("state/payroll-update"));
    EXPECT_EQ(PrivateFiles::EnsurePrivateDirectory(made), QString());
    EXPECT_EQ(PrivateFiles::KindOf(made), TKind::Directory);
    if (!SystemHelpers::UnderWine()) {
        EXPECT_EQ(SystemHelpers::OthersWhoMayOpen(made), QString());
    }
    // Taken as it is the next time.
    EXPECT_EQ(PrivateFiles::EnsurePrivateDirectory(made), QString());

    // One that others may write to is refused.
    const QString open = work.filePath(QStringLiteral("open"));
    ASSERT_TRUE(QDir().mkpath(open));
    ASSERT_EQ(OpenToEverybody(open), QString());
    const QString why = PrivateFiles::EnsurePrivateDirectory(open);
#ifdef Q_OS_WIN
    EXPECT_EQ(why, QStringLiteral("its access list lets other accounts write to it"));
#else
    EXPECT_EQ(why, QStringLiteral("its mode 0777 lets other accounts in (it must be 0700)"));
#endif

    // So is a link in its place, even to a private directory, and a file.
    const SystemHelpers::DirectoryLink link(made, work.filePath(QStringLiteral("link")));
    if (link.Error().isEmpty()) {
        EXPECT_FALSE(
            PrivateFiles::EnsurePrivateDirectory(work.filePath(QStringLiteral("link"))).isEmpty());
    }
    QFile file(work.filePath(QStringLiteral("file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(PrivateFiles::EnsurePrivateDirectory(file.fileName()),
              QStringLiteral("it is not a directory"));
}

TEST(PrivateFilesTest, OnlyTheAccountsOwnFileIsClearedFromAName)
{
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString name = work.filePath(QStringLiteral("zpayroll.exe"));

    EXPECT_EQ(PrivateFiles::ClearOwnFile(name), QString()); // nothing there
    QFile own(name);
    ASSERT_TRUE(own.open(QIODevice::WriteOnly));
    own.close();
    EXPECT_EQ(PrivateFiles::ClearOwnFile(name), QString());
    EXPECT_EQ(PrivateFiles::KindOf(name), TKind::Missing);

    ASSERT_TRUE(QDir().mkdir(name));
    EXPECT_EQ(PrivateFiles::ClearOwnFile(name),
              QStringLiteral("something other than a file is in its place"));
    EXPECT_EQ(PrivateFiles::KindOf(name), TKind::Directory);
    ASSERT_TRUE(QDir().rmdir(name));

#ifndef Q_OS_WIN
    if (geteuid() == 0) {
        QFile theirs(name);
        ASSERT_TRUE(theirs.open(QIODevice::WriteOnly));
        theirs.close();
        ASSERT_EQ(chown(QFile::encodeName(name).constData(), 65534, 65534), 0);
        EXPECT_EQ(PrivateFiles::ClearOwnFile(name),
                  QStringLiteral("a file of another account (uid 65534) is in its place"));
        EXPECT_EQ(PrivateFiles::KindOf(name), TKind::File);
    }
#endif
}

#ifndef Q_OS_WIN
// A transfer's exclusive share mode is an exclusive flock on POSIX: the file it writes is
// refused at once, as Windows refuses to remove a file open without sharing.
TEST(PrivateFilesTest, AFileAnotherTransferHoldsIsRefused)
{
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString name = work.filePath(QStringLiteral("zpayroll.exe"));
    QFile held(name);
    ASSERT_TRUE(held.open(QIODevice::WriteOnly));
    ASSERT_EQ(flock(held.handle(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(PrivateFiles::ClearOwnFile(name),
              QStringLiteral("it is being used by another process"));
    EXPECT_EQ(PrivateFiles::KindOf(name), TKind::File);
    held.close();
    EXPECT_EQ(PrivateFiles::ClearOwnFile(name), QString());
    EXPECT_EQ(PrivateFiles::KindOf(name), TKind::Missing);
}
#endif

} // namespace
