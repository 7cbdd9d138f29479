#pragma once

#include <QString>

#include <bitset>
#include <cstddef>
#include <initializer_list>

/// A set of enumeration values, one bit per value.
template <typename E, std::size_t N> class TEnumSet
{
public:
    constexpr TEnumSet() = default;
    // Not explicit, so a braced list such as {ftpFctUser, ftpFctPass} can be passed where a set is
    // expected. A value listed twice just sets the same bit again.
    TEnumSet(std::initializer_list<E> values)
    {
        for (E v : values)
            Include(v);
    }
    // std::bitset checks the position: a value of N or more throws std::out_of_range here, and
    // likewise in Include and Exclude, instead of touching other memory.
    bool Contains(E v) const { return m_bits.test(static_cast<std::size_t>(v)); }
    void Include(E v) { m_bits.set(static_cast<std::size_t>(v)); }
    void Exclude(E v) { m_bits.reset(static_cast<std::size_t>(v)); }
    // Looks at the bits alone: a set that holds ftpFctNone has bit 0 set and is therefore not
    // empty.
    bool Empty() const { return m_bits.none(); }
    void Clear() { m_bits.reset(); }
    bool operator==(const TEnumSet &) const = default;

private:
    std::bitset<N> m_bits;
};

// Unscoped like the other enumerations here, so all their enumerators share one scope; a new name
// must differ from every name in the others too.
enum TFtpState {
    ftpNotConnected,
    ftpReady,
    ftpInternalReady,
    ftpDnsLookup,
    ftpConnected,
    ftpAbort,
    ftpInternalAbort,
    ftpWaitingBanner,
    ftpWaitingResponse,
    ftpPasvReady,
};

enum TFtpRequest {
    ftpNone,
    ftpOpenAsync,
    ftpUserAsync,
    ftpPassAsync,
    ftpCwdAsync,
    ftpConnectAsync,
    ftpReceiveAsync,
    ftpDirAsync,
    ftpLsAsync,
    ftpPortAsync,
    ftpGetAsync,
    ftpDirectoryAsync,
    ftpListAsync,
    ftpSystemAsync,
    ftpSystAsync,
    ftpQuitAsync,
    ftpAbortXferAsync,
    ftpSizeAsync,
    ftpPutAsync,
    ftpAppendAsync,
    ftpFileSizeAsync,
    ftpRqAbort,
    ftpMkdAsync,
    ftpRmdAsync,
    ftpRenameAsync,
    ftpDeleAsync,
    ftpRenAsync,
    ftpRenToAsync,
    ftpRenFromAsync,
    ftpDeleteAsync,
    ftpMkdirAsync,
    ftpRmdirAsync,
    ftpPwdAsync,
    ftpQuoteAsync,
    ftpCDupAsync,
    ftpDoQuoteAsync,
    ftpTransmitAsync,
    ftpTypeSetAsync,
    ftpRestAsync,
    ftpRestGetAsync,
    ftpRestartGetAsync,
    ftpRestPutAsync,
    ftpRestartPutAsync,
    ftpMlsdAsync,
    ftpFeatAsync,
    ftpMlstAsync,
    ftpMdtmAsync,
    ftpMdtmyyAsync,
    ftpAuthAsync,
    ftpMfmtAsync,
    ftpMd5Async,
    ftpAccountAsync,
    ftpProtAsync,
    ftpPbszAsync,
    ftpModeZAsync,
    ftpOptsAsync,
    ftpCccAsync,
    ftpXCrcAsync,
    ftpClntAsync,
    ftpSitePaswdAsync,
    ftpSiteExecAsync,
    ftpSiteIndexAsync,
    ftpSiteZoneAsync,
    ftpSiteMsgAsync,
    ftpSiteCmlsdAsync,
    ftpSiteDmlsdAsync,
    ftpAlloAsync,
    ftpCombAsync,
    ftpXMd5Async,
    ftpConnectHostAsync,
    ftpReinAsync,
    ftpHostAsync,
    ftpLangAsync,
    ftpXCmlsdAsync,
    ftpXDmlsdAsync,
    ftpConnectFeatAsync,
    ftpConnectFeatHostAsync,
};

// ftpFctNone is 0 and ftpFctXDmlsd is 55, which makes the 56 bits of TFtpFctSet below. A value
// appended here needs the set widened as well, or Include throws for it.
enum TFtpFct {
    ftpFctNone,
    ftpFctOpen,
    ftpFctUser,
    ftpFctPass,
    ftpFctCwd,
    ftpFctSize,
    ftpFctMkd,
    ftpFctRmd,
    ftpFctRenFrom,
    ftpFctRenTo,
    ftpFctGet,
    ftpFctDir,
    ftpFctQuit,
    ftpFctSyst,
    ftpFctDele,
    ftpFctPwd,
    ftpFctQuote,
    ftpFctPut,
    ftpFctTypeSet,
    ftpFctRest,
    ftpFctCDup,
    ftpFctLs,
    ftpFctAppend,
    ftpFctPort,
    ftpFctAbortXfer,
    ftpFctMlsd,
    ftpFctFeat,
    ftpFctMlst,
    ftpFctMdtm,
    ftpFctMdtmyy,
    ftpFctAuth,
    ftpFctMfmt,
    ftpFctMd5,
    ftpFctAcct,
    ftpFctProt,
    ftpFctPbsz,
    ftpFctModeZ,
    ftpFctOpts,
    ftpFctCcc,
    ftpFctXCrc,
    ftpFctClnt,
    ftpFctSitePaswd,
    ftpFctSiteExec,
    ftpFctSiteIndex,
    ftpFctSiteZone,
    ftpFctSiteMsg,
    ftpFctSiteCmlsd,
    ftpFctSiteDmlsd,
    ftpFctAllo,
    ftpFctComb,
    ftpFctXMd5,
    ftpFctRein,
    ftpFctHost,
    ftpFctLang,
    ftpFctXCmlsd,
    ftpFctXDmlsd,
};
using TFtpFctSet = TEnumSet<TFtpFct, 56>;

// Values 0 to 4 match the five bits of TFtpOptions.
enum TFtpOption {
    ftpAcceptLF,
    ftpNoAutoResumeAt,
    ftpWaitUsingSleep,
    ftpBandwidthControl,
    ftpAutoDetectCodePage,
};
using TFtpOptions = TEnumSet<TFtpOption, 5>;

enum TFtpShareMode {
    ftpShareCompat,
    ftpShareExclusive,
    ftpShareDenyWrite,
    ftpShareDenyRead,
    ftpShareDenyNone,
};

enum TFtpConnectionType {
    ftpDirect,
    ftpProxy,
    ftpSocks4,
    ftpSocks4A,
    ftpSocks5,
    ftpHttpProxy,
};

enum TFtpDisplayFileMode { ftpLineByLine, ftpBinary };

// Runs from 0 to 30, matching the 31 bits of TFtpExtensions. ftpFeatNone occupies bit 0 like any
// other value, so including it makes a set non-empty.
enum TFtpExtension {
    ftpFeatNone,
    ftpFeatSize,
    ftpFeatRest,
    ftpFeatMDTMYY,
    ftpFeatMDTM,
    ftpFeatMLST,
    ftpFeatMFMT,
    ftpFeatMD5,
    ftpFeatAuthSSL,
    ftpFeatAuthTLS,
    ftpFeatProtP,
    ftpFeatProtC,
    ftpFeatModeZ,
    ftpFeatCcc,
    ftpFeatPbsz,
    ftpFeatXCrc,
    ftpFeatXMD5,
    ftpFeatSitePaswd,
    ftpFeatSiteExec,
    ftpFeatSiteIndex,
    ftpFeatSiteZone,
    ftpFeatSiteMsg,
    ftpFeatSiteCmlsd,
    ftpFeatSiteDmlsd,
    ftpFeatClnt,
    ftpFeatComb,
    ftpFeatUtf8,
    ftpFeatLang,
    ftpFeatHost,
    ftpFeatXCmlsd,
    ftpFeatXDmlsd,
};
using TFtpExtensions = TEnumSet<TFtpExtension, 31>;

enum TFtpTransMode { ftpTransModeStream, ftpTransModeZDeflate };

/// TLS of the control connection: none, explicit (AUTH TLS, or AUTH SSL for old
/// servers) or implicit (a TLS port; not offered by this client).
enum TFtpSslType { sslTypeNone, sslTypeAuthTls, sslTypeAuthSsl, sslTypeImplicit };

/// Display name of a state ("Waiting Response"); "unknown" for other values.
QString FtpStateName(TFtpState state);
/// Display name of a request type ("OpenAsync", "none"); "unknown" for other values.
QString FtpRequestName(TFtpRequest request);

/// What made the client's last request fail, recorded beside its error text
/// (ErrorMessage) where the client fails it. The text says it to a person; the
/// kind says it to a program, whatever the text's words.
enum class TFtpFailure {
    None,             ///< no failure since the request started
    Reply,            ///< the server's answer refused it; StatusCode holds the code
    Other,            ///< a failure of the client's own with no kind of its own
    LookupFailed,     ///< the host name could not be looked up (no name, no resolver)
    HostNotFound,     ///< the name has no address (Winsock 11001-11004)
    Refused,          ///< nothing accepts connections on the port (WSAECONNREFUSED)
    ConnectTimedOut,  ///< the connection attempt timed out in the network (WSAETIMEDOUT)
    ConnectFailed,    ///< the connection could not be made otherwise
    TimedOut,         ///< the blocking call waited Timeout seconds for an answer or data
    TooSlow,          ///< the transfer brought fewer than MinTransferBytes in Timeout seconds
    ConnectionClosed, ///< the server closed the control connection, without an error
    ConnectionLost,   ///< the control connection ended on a socket error
    /// the control connection ended during a transfer while its data connection was open
    /// (read to its end first, so that what it brought is kept)
    ControlLostInTransfer,
    NotConnected,       ///< a command found the control connection gone
    ReplyUnreadable,    ///< a reply line that cannot be read (too long, a zero byte)
    DataConnection,     ///< the data connection could not be made
    LocalFile,          ///< the local file could not be opened or written
    MoreThanAnnounced,  ///< more data came than the expected size
    TlsRefused,         ///< the server refused AUTH TLS
    TlsCannotStart,     ///< TLS could not start (control or data connection)
    CertificateRefused, ///< the server's certificate was not trusted or names another host
    TlsHandshakeFailed, ///< the control connection's TLS handshake failed otherwise
    DataTlsFailed,      ///< the data connection's TLS handshake failed
    Proxy,              ///< the SOCKS or HTTP proxy could not be reached or refused the tunnel
    Aborted,            ///< the request was aborted
};

/// The kind's name, as in the enumeration ("HostNotFound").
QString FtpFailureName(TFtpFailure failure);
