/*
 * Runs downloads in active mode, where the client listens on a data port, announces it with PORT
 * and the server connects back. The fixture joins a scripted server, a client and a recorder of
 * its events; Login has to come before Get when a transfer is meant to run, as it opens the
 * session and turns passive mode off. What was announced is read back from the commands the server
 * received. The port range cases first look for ports that are really free, then occupy some of
 * them to see which one the client picks or how it refuses.
 */
#include "ClientProbe.h"
#include "FakeFtpServer.h"
#include "WaitUntil.h"

#include "ftp/FtpCli.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Byte i is (i * 13 + 5) mod 256: 5, 18, 31, and at i = 20 the sum 265 wraps to 9. As 13 is odd,
// 256 neighbouring bytes all differ, so content shifted by less than that does not compare equal.
QByteArray Pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 13 + 5) & 0xFF);
    return bytes;
}

/// `count` consecutive free ports on 127.0.0.1, or an empty list.
std::vector<quint16> FreePorts(int count)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return {};
        const quint16 first = probe.serverPort();
        // Keeps first + i within 16 bits: for two ports, 65533 is the highest start accepted,
        // giving 65533 and 65534.
        if (first > 65535 - count)
            continue;
        // The probe has to let go of its port, or the first listen below would find it in use.
        probe.close();
        // Holds the listeners open together until the whole run is proven free. They close when
        // this scope ends, so the caller gets ports that were free a moment ago, not a
        // reservation.
        std::vector<std::unique_ptr<QTcpServer>> held;
        for (int i = 0; i < count; ++i) {
            auto server = std::make_unique<QTcpServer>();
            if (!server->listen(QHostAddress::LocalHost, quint16(first + i)))
                break;
            held.push_back(std::move(server));
        }
        // A listen that failed leaves the list short, and the next attempt starts from another
        // port the system picks.
        if (int(held.size()) == count) {
            std::vector<quint16> ports;
            for (int i = 0; i < count; ++i)
                ports.push_back(quint16(first + i));
            return ports;
        }
    }
    return {};
}

class ActiveModeTest : public ::testing::Test
{
protected:
    ActiveModeTest() : probe(cli) {}

    // A failed ASSERT leaves this method but not the test that called it.
    void Login()
    {
        cli.SetHostName(srv.host());
        cli.SetPort(QString::number(srv.port()));
        cli.SetUserName(QStringLiteral("anonymous"));
        cli.SetPassWord(QStringLiteral("guest"));
        cli.SetPassive(false);
        cli.ConnectAsync();
        ASSERT_TRUE(probe.WaitDone(1));
        ASSERT_EQ(probe.done.back().code, 0);
    }

    /// Starts GetAsync; true when the request ended (false when it was refused
    /// at once through OnError and never ends).
    bool Get()
    {
        cli.SetHostFileName(QStringLiteral("f.bin"));
        cli.SetLocalFileName(dir.filePath(QStringLiteral("f.bin")));
        // The login's end is already counted, so the wait is for one more: after Login this is 1
        // and the download makes it 2.
        const std::size_t before = probe.done.size();
        cli.GetAsync();
        return probe.WaitDone(before + 1);
    }

    // A file that cannot be opened reads as empty, which fails the comparison with content that is
    // not.
    QByteArray Local() const
    {
        QFile file(dir.filePath(QStringLiteral("f.bin")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    /// Data ports announced in PORT commands, in order.
    std::vector<int> AnnouncedPorts() const
    {
        // PORT carries the port as two bytes, high one first: "PORT 127,0,0,1,195,80" means 195 *
        // 256 + 80 = 50000. An announcement of another address does not match and is not counted.
        static const QRegularExpression port(QStringLiteral("^PORT 127,0,0,1,(\\d+),(\\d+)$"));
        std::vector<int> ports;
        for (const QString &command : srv.commands()) {
            const QRegularExpressionMatch m = port.match(command);
            if (m.hasMatch())
                ports.push_back(m.captured(1).toInt() * 256 + m.captured(2).toInt());
        }
        return ports;
    }

    FakeFtpServer srv;
    TCustomFtpCli cli;
    // Declared after cli because members are built in this order and the probe sets its handlers
    // on the client.
    ClientProbe probe;
    QTemporaryDir dir;
};

TEST_F(ActiveModeTest, PortForALoopbackServerAndTheServerConnectsBack)
{
    const QByteArray content = Pattern(100000);
    srv.addFile(QStringLiteral("f.bin"), content);
    Login();
    ASSERT_TRUE(Get());
    EXPECT_EQ(cli.RequestResult(), 0) << cli.LastResponse().toStdString();
    EXPECT_EQ(Local(), content);
    EXPECT_EQ(cli.ByteCount(), content.size());
    const std::vector<int> ports = AnnouncedPorts();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_GT(ports.front(), 0);
    // Without this a fall back to passive mode could still deliver the right content.
    EXPECT_EQ(srv.commands().filter(QStringLiteral("PASV")).size(), 0);
    EXPECT_EQ(srv.dataConnectionCount(), 1);
    EXPECT_EQ(probe.Shown(QStringLiteral("bytes received/sent in ")).size(), 1);
}

TEST_F(ActiveModeTest, PortRangeIsWalkedFromOneTransferToTheNext)
{
    const std::vector<quint16> free = FreePorts(2);
    if (free.empty())
        GTEST_SKIP() << "no two consecutive free ports";
    srv.addFile(QStringLiteral("f.bin"), Pattern(10));
    cli.SetDataPortRangeStart(free[0]);
    cli.SetDataPortRangeEnd(free[1]);
    Login();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Get());
        EXPECT_EQ(cli.RequestResult(), 0) << cli.LastResponse().toStdString();
    }
    // Three transfers over two ports show both the step to the next port and the return to the
    // start of the range.
    EXPECT_EQ(AnnouncedPorts(), std::vector<int>({free[0], free[1], free[0]}));
}

TEST_F(ActiveModeTest, BusyPortsAreSkipped)
{
    const std::vector<quint16> free = FreePorts(2);
    if (free.empty())
        GTEST_SKIP() << "no two consecutive free ports";
    QTcpServer busy;
    ASSERT_TRUE(busy.listen(QHostAddress::LocalHost, free[0]));
    srv.addFile(QStringLiteral("f.bin"), Pattern(10));
    cli.SetDataPortRangeStart(free[0]);
    cli.SetDataPortRangeEnd(free[1]);
    Login();
    ASSERT_TRUE(Get());
    EXPECT_EQ(cli.RequestResult(), 0) << cli.LastResponse().toStdString();
    // The busy port is passed over before anything is announced, so the server sees a single PORT
    // with the second port.
    EXPECT_EQ(AnnouncedPorts(), std::vector<int>({free[1]}));
}

TEST_F(ActiveModeTest, RangeRefusals)
{
    const std::vector<quint16> free = FreePorts(2);
    if (free.empty())
        GTEST_SKIP() << "no two consecutive free ports";
    // Offsets pick from the two free ports and `busy` says how many of them, from the first on,
    // are occupied. The reversed row starts at free[0] + 1 and ends at free[0], and is refused
    // with both ports free.
    static const struct
    {
        const char *name;
        int startOffset;
        int endOffset;
        int busy;
        const char *error;
    } rows[] = {
        {"both ports in use", 0, 1, 2, "All ports in DataPortRange are in use"},
        {"the single port in use", 0, 0, 1, "All ports in DataPortRange are in use"},
        {"reversed range", 1, 0, 0, "DataPortRangeEnd must be greater than DataPortRangeStart"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // These hide the fixture's members of the same names, so every row has its own session and
        // its own counts.
        FakeFtpServer srv;
        TCustomFtpCli cli;
        ClientProbe probe(cli);
        // Lives for one row: its listeners close at the end of the pass, and the next row can
        // occupy the same ports again.
        std::vector<std::unique_ptr<QTcpServer>> busy;
        for (int i = 0; i < row.busy; ++i) {
            busy.push_back(std::make_unique<QTcpServer>());
            ASSERT_TRUE(busy.back()->listen(QHostAddress::LocalHost, free[std::size_t(i)]));
        }
        cli.SetDataPortRangeStart(free[std::size_t(row.startOffset)]);
        cli.SetDataPortRangeEnd(free[std::size_t(row.endOffset)]);
        cli.SetHostName(srv.host());
        cli.SetPort(QString::number(srv.port()));
        cli.SetUserName(QStringLiteral("anonymous"));
        cli.SetPassWord(QStringLiteral("guest"));
        cli.ConnectAsync();
        ASSERT_TRUE(probe.WaitDone(1));
        const int commandsBefore = srv.commands().size();
        cli.SetHostFileName(QStringLiteral("f.bin"));
        cli.SetLocalFileName(dir.filePath(QStringLiteral("f.bin")));
        cli.GetAsync();
        // Checked before the event loop runs again, so the refusal has to come from within
        // GetAsync itself.
        EXPECT_EQ(probe.errors, QStringList({QString::fromLatin1(row.error)}));
        // Gives a command sent by mistake time to reach the server before its log is compared.
        PumpEvents(50);
        EXPECT_EQ(srv.commands().size(), commandsBefore) << "no command is sent";
        // The one end on record is that of the login.
        EXPECT_EQ(probe.done.size(), 1u) << "a refused request does not end";
        EXPECT_EQ(cli.State(), ftpReady);
    }
}

TEST_F(ActiveModeTest, PortWithoutAConnection)
{
    QStringList errors;
    cli.OnError = [&](TCustomFtpCli *, QString &msg) { errors << msg; };
    // There is no Login here, so the request has to be refused before a data socket is opened.
    cli.SetPassive(false);
    cli.SetLocalFileName(dir.filePath(QStringLiteral("f.bin")));
    cli.GetAsync();
    EXPECT_EQ(errors, QStringList({QStringLiteral("FTP component not connected")}));
    EXPECT_EQ(cli.DataSocket()->State(), wsClosed) << "nothing listens";
}

} // namespace
