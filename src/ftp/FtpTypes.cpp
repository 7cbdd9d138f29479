/*
 * Gives the display names of connection states and request types, such as those in the "Not ready"
 * messages of the request engine. Both functions use the enum value as an index into a constant
 * table and answer "unknown" for a value without a name, so callers can pass the result straight
 * into a message.
 */
#include "ftp/FtpTypes.h"

#include <iterator>

QString FtpStateName(TFtpState state)
{
    // The position is the enum value, so a state added in the middle of TFtpState needs its name
    // at the same place here.
    static const char *const names[] = {
        "Not Connected", "Ready",          "Internal Ready", "DNS Lookup",       "Connected",
        "Abort",         "Internal Abort", "Waiting Banner", "Waiting Response", "PASV Ready",
    };
    // A negative value turns into a huge index, so the single upper bound check catches both ends.
    const auto index = static_cast<std::size_t>(state);
    if (index >= std::size(names))
        return QStringLiteral("unknown");
    return QString::fromLatin1(names[index]);
}

QString FtpRequestName(TFtpRequest request)
{
    // Indexed by TFtpRequest; ftpAbortXferAsync has no display name.
    static const char *const names[] = {
        "none",
        "OpenAsync",
        "UserAsync",
        "PassAsync",
        "CwdAsync",
        "ConnectAsync",
        "ReceiveAsync",
        "DirAsync",
        "LsAsync",
        "PortAsync",
        "GetAsync",
        "DirectoryAsync",
        "ListAsync",
        "SystemAsync",
        "SystAsync",
        "QuitAsync",
        nullptr,
        "SizeAsync",
        "PutAsync",
        "AppendAsync",
        "FileSizeAsync",
        "RqAbort",
        "MkdAsync",
        "RmdAsync",
        "RenameAsync",
        "DeleAsync",
        "RenAsync",
        "RenToAsync",
        "RenFromAsync",
        "DeleteAsync",
        "MkdirAsync",
        "RmdirAsync",
        "PwdAsync",
        "QuoteAsync",
        "CDupAsync",
        "DoQuoteAsync",
        "TransmitAsync",
        "TypeSetAsync",
        "RestAsync",
        "RestGetAsync",
        "RestartGetAsync",
        "RestPutAsync",
        "RestartPutAsync",
        "MlsdAsync",
        "FeatAsync",
        "MlstAsync",
        "MdtmAsync",
        "MdtmyyAsync",
        "AuthAsync",
        "MfmtAsync",
        "Md5Async",
        "AccountAsync",
        "ProtAsync",
        "PbszAsync",
        "ModeZAsync",
        "OptsAsync",
        "CCCAsync",
        "XCrcAsync",
        "ClntAsync",
        "SitePaswdAsync",
        "SiteExecAsync",
        "SiteIndexAsync",
        "SiteZoneAsync",
        "SiteMagAsync",
        "SiteCmlsdAsync",
        "SiteDmlsdAsync",
        "AlloAsync",
        "CombAsync",
        "XMd5Async",
        "ConnectHostAsync",
        "ReinAsync",
        "HostAsync",
        "LangAsync",
        "XCmlsdAsync",
        "XDmlsdAsync",
        "ConnectFeatAsync",
        "ConnectFeatHostAsync",
    };
    // Stops the build when a request type is added without a name, as long as
    // ftpConnectFeatHostAsync stays the last one. It checks the count only; two swapped names
    // would pass.
    static_assert(std::size(names) == ftpConnectFeatHostAsync + 1);
    const auto index = static_cast<std::size_t>(request);
    // The bound is tested first, since names[index] may be read only within the table.
    if (index >= std::size(names) || names[index] == nullptr)
        return QStringLiteral("unknown");
    return QString::fromLatin1(names[index]);
}
