#pragma once

#include "ClientProbe.h"
#include "FakeFtpServer.h"

#include "ftp/FtpCli.h"

#include <gtest/gtest.h>

#include <QStringList>

/// A client pointed at a scripted fake server, with its events recorded.
class FakeServerTest : public ::testing::Test
{
protected:
    FakeServerTest()
    {
        cli.SetHostName(srv.host());
        cli.SetPort(QString::number(srv.port()));
        cli.SetUserName(QStringLiteral("anonymous"));
        cli.SetPassWord(QStringLiteral("guest@"));
    }

    /// Logs in with ConnectAsync and waits for its end; true when it succeeded.
    bool Login()
    {
        const std::size_t before = probe.done.size();
        cli.ConnectAsync();
        return probe.WaitDone(before + 1) && probe.done.back().code == 0;
    }

    /// Runs one request and waits for its end; the ErrCode of OnRequestDone, or -1
    /// when the request did not end.
    int Run(void (TCustomFtpCli::*routine)())
    {
        const std::size_t before = probe.done.size();
        (cli.*routine)();
        if (!probe.WaitDone(before + 1))
            return -1;
        return probe.done.back().code;
    }

    /// Commands the server received from the `from`-th on.
    QStringList Received(qsizetype from = 0) const { return srv.commands().mid(from); }

    FakeFtpServer srv;
    TCustomFtpCli cli;
    ClientProbe probe{cli};
};
