/*
 * Checks that the built programs carry the build's version. The first test runs each command-line
 * tool with --version and compares its exit and its output. On Windows a second test starts
 * nothing: it reads the version resource out of each program file through VersionResource and
 * compares the list with the expected values in the same order.
 */
#include "QStringPrinter.h"
#include "SystemHelpers.h"
#include "version/Version.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#ifdef Q_OS_WIN
#include <windows.h>

#include <vector>
#endif

namespace {

const struct
{
    const char *name;
    const char *path;
} Tools[] = {
    {"payroll-update", PAYROLL_UPDATE_BINARY},
    {"ftpget", FTPGET_BINARY},
    {"payroll-sign", PAYROLL_SIGN_BINARY},
};

// One version for all: each tool names itself and the build's version, and does nothing else.
TEST(VersionTest, EveryToolPrintsTheVersion)
{
    for (const auto &tool : Tools) {
        SCOPED_TRACE(tool.name);
        QProcess process;
        process.start(SystemHelpers::BuiltProgram(tool.path), {QStringLiteral("--version")});
        // False when the program could not start as well as after a minute without an end; the
        // assertion then ends the test, so later tools are not run.
        ASSERT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
        // Trimming drops the line end, which differs between systems; extra output before or after
        // the version still fails.
        EXPECT_EQ(
            QString::fromUtf8(process.readAllStandardOutput()).trimmed(),
            QStringLiteral("%1 %2").arg(QLatin1String(tool.name), QLatin1String(PAYROLL_VERSION)));
    }
}

#ifdef Q_OS_WIN
/// The version resource of the program `path`: its fixed file version as "a.b.c.d" and the
/// string values named in `names` (from the US English, Unicode block).
QStringList VersionResource(const QString &path, const QStringList &names)
{
    const std::wstring file = QDir::toNativeSeparators(path).toStdWString();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0)
        return {};
    // Holds the whole resource; the pointers VerQueryValueW hands out below point into it, so it
    // must outlive them.
    std::vector<char> data(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data()))
        return {};
    QStringList values;
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void **>(&fixed), &length) || !fixed)
        return {};
    values << QStringLiteral("%1.%2.%3.%4")
                  .arg(HIWORD(fixed->dwFileVersionMS))
                  .arg(LOWORD(fixed->dwFileVersionMS))
                  .arg(HIWORD(fixed->dwFileVersionLS))
                  .arg(LOWORD(fixed->dwFileVersionLS));
    for (const QString &name : names) {
        const std::wstring key =
            (QStringLiteral("\\StringFileInfo\\040904b0\\") + name).toStdWString();
        wchar_t *text = nullptr;
        length = 0;
        if (VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void **>(&text), &length) &&
            text)
            values << QString::fromWCharArray(text);
        else
            values << QString();
    }
    return values;
}

// Explorer, installers and inventories read the version from the program files themselves.
TEST(VersionTest, EveryProgramCarriesTheVersionInItsResource)
{
    const QStringList names = {QStringLiteral("ProductVersion"), QStringLiteral("FileVersion"),
                               QStringLiteral("ProductName"), QStringLiteral("OriginalFilename")};
    const QString version = QLatin1String(PAYROLL_VERSION);
    const char *const programs[] = {PAYROLL_UPDATE_BINARY, FTPGET_BINARY, PAYROLL_SIGN_BINARY,
                                    PAYROLL_UPDATER_BINARY};
    for (const char *program : programs) {
        const QString path = SystemHelpers::BuiltProgram(program);
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(VersionResource(path, names),
                  QStringList({version + QStringLiteral(".0"), version, version,
                               QStringLiteral("Payroll Updater"), QFileInfo(path).fileName()}));
    }
}
#endif

} // namespace
