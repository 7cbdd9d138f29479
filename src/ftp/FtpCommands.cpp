#include "ftp/FtpCli.h"

#include <QIODevice>

// Not built yet: each routine reports that it is unavailable.

namespace {
void Unavailable(const char *name)
{
    throw FtpException(QStringLiteral("%1 is not available yet").arg(QLatin1String(name)));
}
} // namespace

void TCustomFtpCli::UserAsync()
{
    Unavailable("UserAsync");
}

void TCustomFtpCli::PassAsync()
{
    Unavailable("PassAsync");
}

void TCustomFtpCli::AcctAsync()
{
    Unavailable("AcctAsync");
}

void TCustomFtpCli::CwdAsync()
{
    Unavailable("CwdAsync");
}

void TCustomFtpCli::SizeAsync()
{
    Unavailable("SizeAsync");
}

void TCustomFtpCli::TypeSetAsync()
{
    Unavailable("TypeSetAsync");
}

void TCustomFtpCli::TypeBinaryAsync()
{
    Unavailable("TypeBinaryAsync");
}

void TCustomFtpCli::TypeAsciiAsync()
{
    Unavailable("TypeAsciiAsync");
}

void TCustomFtpCli::QuitAsync()
{
    Unavailable("QuitAsync");
}

void TCustomFtpCli::SystAsync()
{
    Unavailable("SystAsync");
}

void TCustomFtpCli::PwdAsync()
{
    Unavailable("PwdAsync");
}

void TCustomFtpCli::CDupAsync()
{
    Unavailable("CDupAsync");
}

void TCustomFtpCli::MkdAsync()
{
    Unavailable("MkdAsync");
}

void TCustomFtpCli::RmdAsync()
{
    Unavailable("RmdAsync");
}

void TCustomFtpCli::DeleAsync()
{
    Unavailable("DeleAsync");
}

void TCustomFtpCli::RenFromAsync()
{
    Unavailable("RenFromAsync");
}

void TCustomFtpCli::RenToAsync()
{
    Unavailable("RenToAsync");
}

void TCustomFtpCli::QuoteAsync()
{
    Unavailable("QuoteAsync");
}

void TCustomFtpCli::RestAsync()
{
    Unavailable("RestAsync");
}

void TCustomFtpCli::FeatAsync()
{
    Unavailable("FeatAsync");
}

void TCustomFtpCli::MlstAsync()
{
    Unavailable("MlstAsync");
}

void TCustomFtpCli::MdtmAsync()
{
    Unavailable("MdtmAsync");
}

void TCustomFtpCli::MdtmyyAsync()
{
    Unavailable("MdtmyyAsync");
}

void TCustomFtpCli::MfmtAsync()
{
    Unavailable("MfmtAsync");
}

void TCustomFtpCli::Md5Async()
{
    Unavailable("Md5Async");
}

void TCustomFtpCli::XMd5Async()
{
    Unavailable("XMd5Async");
}

void TCustomFtpCli::XCrcAsync()
{
    Unavailable("XCrcAsync");
}

void TCustomFtpCli::ModeZAsync()
{
    Unavailable("ModeZAsync");
}

void TCustomFtpCli::OptsAsync()
{
    Unavailable("OptsAsync");
}

void TCustomFtpCli::ClntAsync()
{
    Unavailable("ClntAsync");
}

void TCustomFtpCli::AlloAsync()
{
    Unavailable("AlloAsync");
}

void TCustomFtpCli::CombAsync()
{
    Unavailable("CombAsync");
}

void TCustomFtpCli::SitePaswdAsync()
{
    Unavailable("SitePaswdAsync");
}

void TCustomFtpCli::SiteExecAsync()
{
    Unavailable("SiteExecAsync");
}

void TCustomFtpCli::SiteIndexAsync()
{
    Unavailable("SiteIndexAsync");
}

void TCustomFtpCli::SiteZoneAsync()
{
    Unavailable("SiteZoneAsync");
}

void TCustomFtpCli::SiteMsgAsync()
{
    Unavailable("SiteMsgAsync");
}

void TCustomFtpCli::SiteCmlsdAsync()
{
    Unavailable("SiteCmlsdAsync");
}

void TCustomFtpCli::XCmlsdAsync()
{
    Unavailable("XCmlsdAsync");
}

void TCustomFtpCli::ReinAsync()
{
    Unavailable("ReinAsync");
}

void TCustomFtpCli::HostAsync()
{
    Unavailable("HostAsync");
}

void TCustomFtpCli::LangAsync()
{
    Unavailable("LangAsync");
}

void TCustomFtpCli::AuthAsync()
{
    Unavailable("AuthAsync");
}

void TCustomFtpCli::PbszAsync()
{
    Unavailable("PbszAsync");
}

void TCustomFtpCli::ProtAsync()
{
    Unavailable("ProtAsync");
}

void TCustomFtpCli::CccAsync()
{
    Unavailable("CccAsync");
}

void TCustomFtpCli::QuitDone()
{
    Unavailable("QuitDone");
}

void TCustomFtpCli::AutoResumeAt()
{
    Unavailable("AutoResumeAt");
}
