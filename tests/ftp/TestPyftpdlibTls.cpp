/*
 * Downloads a file of a little over 1 MiB over TLS from a Python FTP server run as a child
 * process, and compares the received bytes with the original. The content is written below a
 * temporary root before the server starts on that root, and the port comes from the first line the
 * server prints. One blocking client for each data connection mode then connects, fetches and
 * quits three times. Closing the server's standard input asks it to end.
 */
#include "TestCertificates.h"

#include "ftp/FtpCli.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// An active-mode download under TLS from pyftpdlib, whose server connects the data
// connection as soon as PORT is answered and starts its side of the handshake only with
// the transfer command: a client that starts its handshake at once is cut off.

namespace {

QByteArray RandomBytes(int size)
{
    QByteArray bytes(size, '\0');
    // The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
    QRandomGenerator generator(20250117);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

TEST(PyftpdlibTlsTest, ActiveModeHandshakeFollowsTheTransferCommand)
{
    const QString python = QStringLiteral("/usr/bin/python3");
    // A non-zero result covers both a failed import and an interpreter that could not be started,
    // for which execute() returns a negative value. Either way the test is skipped, not failed.
    if (QProcess::execute(python,
                          {QStringLiteral("-c"), QStringLiteral("import pyftpdlib, OpenSSL")}) != 0)
        GTEST_SKIP() << "python3-pyftpdlib is not installed (scripts/setup.sh)";
    TestCertificates certificates;
    ASSERT_TRUE(certificates.make()) << certificates.errorString().toStdString();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("pub")));
    // The odd 333 bytes keep the size off a multiple of a power-of-two block, so the transfer must
    // also get a short last piece right.
    const QByteArray content = RandomBytes(1024 * 1024 + 333);
    {
        // The inner scope closes the file, and so flushes it, before the server can read it.
        QFile file(root.filePath(QStringLiteral("pub/package.bin")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QProcess server;
    server.start(python, {QStringLiteral(PAYROLL_TEST_SUPPORT_DIR "/pyftpdlib_tls_server.py"),
                          certificates.certificateFile(TestCertificates::Localhost),
                          certificates.keyFile(TestCertificates::Localhost), root.path()});
    ASSERT_TRUE(server.waitForStarted(5000));
    QByteArray portLine;
    // The line may arrive in pieces, so the output is gathered until its line end, for at most 100
    // waits of 100 ms, about ten seconds.
    for (int i = 0; i < 100 && !portLine.contains('\n'); ++i) {
        server.waitForReadyRead(100);
        portLine += server.readAllStandardOutput();
    }
    const int port = portLine.trimmed().toInt();
    // toInt() gives 0 for empty or non-numeric text, so a server that failed before printing its
    // port stops the test here with its error output.
    ASSERT_GT(port, 0) << server.readAllStandardError().toStdString();

    QTemporaryDir dir;
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        TFtpClient cli;
        QStringList shown;
        cli.OnDisplay = [&shown](TCustomFtpCli *, QString &msg) { shown << msg; };
        cli.SetHostName(QStringLiteral("localhost"));
        cli.SetPort(QString::number(port));
        cli.SetUserName(QStringLiteral("anonymous"));
        cli.SetPassWord(QStringLiteral("operator"));
        cli.SetSslType(sslTypeAuthTls);
        cli.SetTlsCaFile(certificates.caFile());
        cli.SetTimeout(10);
        cli.SetPassive(passive);
        // Every one of several downloads: a handshake that raced the command would fail
        // some of them.
        for (int round = 0; round < 3; ++round) {
            // Quit() ended the previous session, so each round logs in anew with the same client
            // object.
            ASSERT_TRUE(cli.Connect()) << cli.LastResponse().toStdString();
            const QString local = dir.filePath(QStringLiteral("package-%1.bin").arg(round));
            cli.SetHostDirName(QStringLiteral("/pub"));
            cli.SetBinary(true);
            cli.SetHostFileName(QStringLiteral("package.bin"));
            cli.SetLocalFileName(local);
            // The chain stops at the first command that fails, so the response printed belongs to
            // that command.
            ASSERT_TRUE(cli.Cwd() && cli.TypeSet() && cli.Get())
                << cli.LastResponse().toStdString() << "\n"
                << shown.join(QLatin1Char('\n')).toStdString();
            QFile file(local);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_TRUE(file.readAll() == content) << "the downloaded bytes differ";
            EXPECT_TRUE(cli.Quit());
        }
    }
    // The child sees the end of its input. It is killed only if it still runs after five seconds.
    server.closeWriteChannel();
    if (!server.waitForFinished(5000))
        server.kill();
}

} // namespace
