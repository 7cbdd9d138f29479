#include "ftp/FtpCli.h"

#include <QIODevice>

// Not built yet: each routine reports that it is unavailable.

namespace {
void Unavailable(const char *name)
{
    throw FtpException(QStringLiteral("%1 is not available yet").arg(QLatin1String(name)));
}
} // namespace

void TCustomFtpCli::PortAsync()
{
    Unavailable("PortAsync");
}

void TCustomFtpCli::AbortXferAsync()
{
    Unavailable("AbortXferAsync");
}

void TCustomFtpCli::ExecGetAsync()
{
    Unavailable("ExecGetAsync");
}

void TCustomFtpCli::ExecDirAsync()
{
    Unavailable("ExecDirAsync");
}

void TCustomFtpCli::ExecLsAsync()
{
    Unavailable("ExecLsAsync");
}

void TCustomFtpCli::ExecMlsdAsync()
{
    Unavailable("ExecMlsdAsync");
}

void TCustomFtpCli::ExecSiteDmlsdAsync()
{
    Unavailable("ExecSiteDmlsdAsync");
}

void TCustomFtpCli::ExecXDmlsdAsync()
{
    Unavailable("ExecXDmlsdAsync");
}

void TCustomFtpCli::ExecPutAsync()
{
    Unavailable("ExecPutAsync");
}

void TCustomFtpCli::ExecAppendAsync()
{
    Unavailable("ExecAppendAsync");
}

void TCustomFtpCli::Next1GetAsync()
{
    Unavailable("Next1GetAsync");
}

void TCustomFtpCli::Next2GetAsync()
{
    Unavailable("Next2GetAsync");
}

void TCustomFtpCli::Next3GetAsync()
{
    Unavailable("Next3GetAsync");
}

void TCustomFtpCli::TransferStatistics()
{
    Unavailable("TransferStatistics");
}

QIODevice *TCustomFtpCli::CreateLocalFileStream(const QString &, TLocalFileMode)
{
    Unavailable("CreateLocalFileStream");
    return nullptr;
}

void TCustomFtpCli::LocalStreamWrite(const char *, int)
{
    Unavailable("LocalStreamWrite");
}

void TCustomFtpCli::PrepareGetDataSocket(const QString &, const QString &)
{
    Unavailable("PrepareGetDataSocket");
}

void TCustomFtpCli::DataSocketGetSessionConnected(TAsyncSocket *, uint16_t) {}
void TCustomFtpCli::DataSocketGetSessionAvailable(TAsyncSocket *, uint16_t) {}
void TCustomFtpCli::DataSocketGetDataAvailable(TAsyncSocket *, uint16_t) {}
void TCustomFtpCli::DataSocketGetSessionClosed(TAsyncSocket *, uint16_t) {}

void TCustomFtpCli::StartGetTransfer(TFtpRequest)
{
    Unavailable("StartGetTransfer");
}
