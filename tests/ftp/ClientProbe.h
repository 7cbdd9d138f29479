#pragma once

#include "QStringPrinter.h"
#include "WaitUntil.h"

#include "ftp/FtpCli.h"

#include <QStringList>

#include <cstddef>
#include <vector>

/// Records what a client reports through its events: shown lines, errors,
/// commands, request ends and session events.
struct ClientProbe
{
    struct Done
    {
        TFtpRequest type;
        uint16_t code;
    };

    explicit ClientProbe(TCustomFtpCli &client) : cli(client)
    {
        cli.OnDisplay = [this](TCustomFtpCli *, QString &msg) { display << msg; };
        cli.OnError = [this](TCustomFtpCli *, QString &msg) { errors << msg; };
        cli.OnCommand = [this](TCustomFtpCli *, QString &cmd) { commands << cmd; };
        cli.OnRequestDone = [this](TCustomFtpCli *, TFtpRequest type, uint16_t code) {
            done.push_back({type, code});
        };
        cli.OnSessionConnected = [this](TCustomFtpCli *, uint16_t code) {
            connected.push_back(code);
        };
        cli.OnSessionClosed = [this](TCustomFtpCli *, uint16_t code) { closed.push_back(code); };
    }

    /// Runs the event loop until the client is ready and `count` requests have
    /// ended in all, at most `seconds`.
    bool WaitDone(std::size_t count = 1, int seconds = 5)
    {
        return WaitUntil([&] { return cli.State() == ftpReady && done.size() >= count; }, seconds);
    }

    /// Lines shown through OnDisplay that contain `text`.
    QStringList Shown(const QString &text) const { return display.filter(text); }

    TCustomFtpCli &cli;
    QStringList display;
    QStringList errors;
    QStringList commands;
    std::vector<Done> done;
    std::vector<uint16_t> connected;
    std::vector<uint16_t> closed;
};
