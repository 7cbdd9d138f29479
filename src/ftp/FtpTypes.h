/*
 * Gives the FTP code its vocabulary as plain enumerations, plus a small typed set built on
 * std::bitset. A set uses the numeric value of an enumerator as its bit position, so the
 * enumerations that have a set alias count up from zero without gaps. The aliases state their
 * number of bits by hand, which ties each one to the length of the enumeration above it. Two
 * functions turn states and request types into text for display.
 */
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
