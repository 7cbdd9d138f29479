#include "settings/MachineSettings.h"

#ifdef PAYROLL_TEST_WIDGETS
#include <QApplication>
#else
#include <QCoreApplication>
#endif
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    // Test discovery runs the binaries outside CTest's environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Each test process has an update lock of its own: tests run side by side, and never
    // with the machine's.
    QTemporaryDir lockDir;
    if (lockDir.isValid())
        qputenv("PAYROLL_UPDATE_LOCK",
                QFile::encodeName(lockDir.filePath(QStringLiteral("update.lock"))));
#ifdef PAYROLL_TEST_WIDGETS
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    // No test reads the settings of the machine it runs on: they see none unless a test
    // writes its own.
    QTemporaryDir noMachineSettings;
    TMachineSettings::UseFileForTests(noMachineSettings.filePath(QStringLiteral("none.conf")));
    // Nor its proxy: the tests' servers are on loopback, and a test that wants a proxy sets
    // its own. (The programs the tests start inherit this.)
    for (const char *variable :
         {"ftp_proxy", "FTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        qunsetenv(variable);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
