/*
 * Turns the FTP client's events into prefixed text lines for one callback; each handler captures
 * its own copy of that callback, so the caller's object need not outlive this call.
 */
#include "update/FtpLogLines.h"

#include "ftp/FtpCli.h"
#include "ftp/FtpParse.h"

void BindFtpLogLines(TFtpClient &client, std::function<void(const QString &line)> log)
{
    client.OnCommand = [log](TCustomFtpCli *, QString &cmd) {
        log(QStringLiteral("Command ") + MaskedCommand(cmd));
    };
    client.OnDisplay = [log](TCustomFtpCli *, QString &msg) { log(QStringLiteral("FTP ") + msg); };
    client.OnError = [log](TCustomFtpCli *, QString &msg) {
        log(QStringLiteral("FTP Error ") + msg);
    };
    client.OnSessionConnected = [log](TCustomFtpCli *, uint16_t errCode) {
        log(QStringLiteral("FTP connect ") + QString::number(errCode));
    };
}
