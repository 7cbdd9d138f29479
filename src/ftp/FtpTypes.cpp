/*
 * Turns the FTP client's state, request and failure values into text. States and requests are
 * looked up by position, so each table must run in the order of its enumeration, while failure
 * kinds go through a switch that names each value itself. All three functions answer "unknown" for
 * a value without a name, so a number cast to the enumeration needs no check beforehand. They
 * share no state and return a new QString on each call.
 */
#include "ftp/FtpTypes.h"

#include <iterator>

QString FtpStateName(TFtpState state)
{
    // The position in this table is the numeric value of the state, so a state added to or moved
    // in TFtpState needs the same change here.
    static const char *const names[] = {
        "Not Connected", "Ready",          "Internal Ready", "DNS Lookup",       "Connected",
        "Abort",         "Internal Abort", "Waiting Banner", "Waiting Response", "PASV Ready",
    };
    // As an unsigned index a negative value becomes very large, so the one comparison with the
    // table size covers both ends. ftpWaitingResponse is 8 and gives "Waiting Response"; 10 is the
    // first value outside and gives "unknown".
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
    // Stops the build when a request is added to the enumeration without an entry here, or the
    // reverse. It compares only the counts: two swapped names still compile, so the order has to
    // be kept by hand.
    static_assert(std::size(names) == ftpConnectFeatHostAsync + 1);
    const auto index = static_cast<std::size_t>(request);
    // The range is tested first because names[index] may be read only inside the table. The null
    // entry at index 16, ftpAbortXferAsync, must be caught before fromLatin1 so that it also reads
    // "unknown".
    if (index >= std::size(names) || names[index] == nullptr)
        return QStringLiteral("unknown");
    return QString::fromLatin1(names[index]);
}

QString FtpFailureName(TFtpFailure failure)
{
    // With no default label, a compiler that warns about unhandled enumerators can point out a
    // kind added later. A value outside the enumeration matches no case and reaches the return
    // after the switch.
    switch (failure) {
    case TFtpFailure::None:
        return QStringLiteral("None");
    case TFtpFailure::Reply:
        return QStringLiteral("Reply");
    case TFtpFailure::Other:
        return QStringLiteral("Other");
    case TFtpFailure::LookupFailed:
        return QStringLiteral("LookupFailed");
    case TFtpFailure::HostNotFound:
        return QStringLiteral("HostNotFound");
    case TFtpFailure::Refused:
        return QStringLiteral("Refused");
    case TFtpFailure::ConnectTimedOut:
        return QStringLiteral("ConnectTimedOut");
    case TFtpFailure::ConnectFailed:
        return QStringLiteral("ConnectFailed");
    case TFtpFailure::TimedOut:
        return QStringLiteral("TimedOut");
    case TFtpFailure::TooSlow:
        return QStringLiteral("TooSlow");
    case TFtpFailure::ConnectionClosed:
        return QStringLiteral("ConnectionClosed");
    case TFtpFailure::ConnectionLost:
        return QStringLiteral("ConnectionLost");
    case TFtpFailure::ControlLostInTransfer:
        return QStringLiteral("ControlLostInTransfer");
    case TFtpFailure::NotConnected:
        return QStringLiteral("NotConnected");
    case TFtpFailure::ReplyUnreadable:
        return QStringLiteral("ReplyUnreadable");
    case TFtpFailure::DataConnection:
        return QStringLiteral("DataConnection");
    case TFtpFailure::LocalFile:
        return QStringLiteral("LocalFile");
    case TFtpFailure::MoreThanAnnounced:
        return QStringLiteral("MoreThanAnnounced");
    case TFtpFailure::TlsRefused:
        return QStringLiteral("TlsRefused");
    case TFtpFailure::TlsCannotStart:
        return QStringLiteral("TlsCannotStart");
    case TFtpFailure::CertificateRefused:
        return QStringLiteral("CertificateRefused");
    case TFtpFailure::TlsHandshakeFailed:
        return QStringLiteral("TlsHandshakeFailed");
    case TFtpFailure::DataTlsFailed:
        return QStringLiteral("DataTlsFailed");
    case TFtpFailure::Aborted:
        return QStringLiteral("Aborted");
    case TFtpFailure::Proxy:
        return QStringLiteral("Proxy");
    }
    return QStringLiteral("unknown");
}
