/*
 * Checks how a failed request becomes a download result, and where the updater's download gets its
 * key and CA file, all without a connection. The tests fill in a request failure by hand, pass it
 * to Classify with the time-out in seconds, and compare the kind of failure, the line for the user
 * and whether another try is worth while. The last test sets the machine's settings and the
 * environment, then looks at the download that FromUpdateServer builds. Reasons are compared word
 * for word, so a change of wording in Classify has to be made here too.
 */
#include "update/PackageDownload.h"

#include "QStringPrinter.h"
#include "ScopedEnv.h"
#include "ScopedMachineSettings.h"

#include <gtest/gtest.h>

namespace {

using TFailure = TPackageDownload::TFailure;

// The fields up to connecting describe the request that failed; failure and reason are what
// Classify has to make of it.
struct ClassifyRow
{
    const char *name;
    TFtpFailure kind; ///< what the client records beside the text
    // Does not settle the outcome by itself: 500 stands beside a host not found, a lost connection
    // and a refused certificate, which the kind tells apart.
    int status;
    // May begin with a status code or not. The row for a file that cannot be created has none, and
    // its reason still reads in the same form as the one for a full disk.
    const char *error;
    // True while the session is being set up. With the kind Reply it decides between a refused
    // login or session and a refused file; a time-out reads the same either way.
    bool connecting;
    TFailure failure;
    const char *reason;
};

TEST(PackageDownloadTest, EveryFailureReadsAsOneLine)
{
    // How much of the client's text survives depends on the kind. A server's reply is quoted with
    // its code. A failed connect loses the code and keeps the rest, error number included. A proxy
    // failure also loses "Connect error - " and the number at the end, so "(#20002)" goes while
    // "(connection not allowed by ruleset)" stays. The count 96271 has to be taken out of the
    // text, as no other field holds it.
    const ClassifyRow rows[] = {
        {"timeout", TFtpFailure::TimedOut, 426, "426 Timeout", true, TFailure::TimedOut,
         "Download failed: time-out, no answer from updates.example for 15 seconds"},
        {"timeout in transfer", TFtpFailure::TimedOut, 426, "426 Timeout", false,
         TFailure::TimedOut,
         "Download failed: time-out, no answer from updates.example for 15 seconds"},
        {"name unknown", TFtpFailure::HostNotFound, 500,
         "500 DNS lookup error - Host not found (#11001)", true, TFailure::HostNotFound,
         "Download failed: host updates.example not found"},
        {"name without address", TFtpFailure::HostNotFound, 500,
         "500 DNS lookup error - No data record (#11004)", true, TFailure::HostNotFound,
         "Download failed: host updates.example not found"},
        {"lookup refused otherwise", TFtpFailure::LookupFailed, 500,
         "500 DNS lookup error - empty host name", true, TFailure::Other,
         "Download failed: 500 DNS lookup error - empty host name"},
        {"refused", TFtpFailure::Refused, 500, "500 Connect error - Connection refused (#10061)",
         true, TFailure::ConnectionRefused,
         "Download failed: updates.example refused the connection on port 2121"},
        {"connect timed out", TFtpFailure::ConnectTimedOut, 500,
         "500 Connect error - Connection timed out (#10060)", true, TFailure::TimedOut,
         "Download failed: time-out, no answer from updates.example on port 2121"},
        {"unreachable", TFtpFailure::ConnectFailed, 500,
         "500 Connect error - Network is unreachable (#10051)", true, TFailure::Other,
         "Download failed: cannot connect to updates.example on port 2121: Connect error - "
         "Network is unreachable (#10051)"},
        {"login refused", TFtpFailure::Reply, 530, "530 Login incorrect.", true,
         TFailure::LoginRefused,
         "Download failed: updates.example refused the login: 530 Login incorrect."},
        {"greeting refused", TFtpFailure::Reply, 421, "421 Too many users", true,
         TFailure::SessionRefused,
         "Download failed: updates.example refused the session: 421 Too many users"},
        {"file refused", TFtpFailure::Reply, 550, "550 Failed to open file.", false,
         TFailure::FileRefused,
         "Download failed: updates.example refused zpayroll.exe: 550 Failed to open file."},
        {"data connection refused", TFtpFailure::Reply, 425, "425 Can't open data connection.",
         false, TFailure::FileRefused,
         "Download failed: updates.example refused zpayroll.exe: 425 Can't open data "
         "connection."},
        {"disk full", TFtpFailure::LocalFile, 550,
         "550 Unable to write local file /tmp/zpayroll.exe: No space left on device", false,
         TFailure::LocalFile,
         "Download failed: cannot write /tmp/zpayroll.exe: No space left on device"},
        {"file cannot be created", TFtpFailure::LocalFile, 550,
         "Unable to open local file /tmp/zpayroll.exe: Permission denied", false,
         TFailure::LocalFile, "Download failed: cannot write /tmp/zpayroll.exe: Permission denied"},
        {"more than announced", TFtpFailure::MoreThanAnnounced, 550,
         "550 More data than the 96271 bytes announced for zpayroll.exe", false,
         TFailure::MoreThanAnnounced,
         "Download failed: updates.example sent more than the 96271 bytes it announced for "
         "zpayroll.exe"},
        {"control closed", TFtpFailure::ConnectionLost, 500,
         "500 Control connection closed - Connection reset by peer (#10054)", false,
         TFailure::ConnectionLost,
         "Download failed: the connection to updates.example was lost (500 Control connection "
         "closed - Connection reset by peer (#10054))"},
        {"not connected", TFtpFailure::NotConnected, 550, "550 not connected", false,
         TFailure::ConnectionLost,
         "Download failed: the connection to updates.example was lost (550 not connected)"},
        {"reply protocol error", TFtpFailure::ReplyUnreadable, 500,
         "500 Reply line holds a zero byte", false, TFailure::Other,
         "Download failed: 500 Reply line holds a zero byte"},
        {"nothing said", TFtpFailure::None, 0, "", false, TFailure::Other,
         "Download failed: no reason given"},
        {"AUTH refused", TFtpFailure::TlsRefused, 530,
         "530 TLS refused by the server - 530 Please login with USER and PASS.", true,
         TFailure::TlsRefused,
         "Download failed: updates.example does not offer TLS: 530 Please login with USER and "
         "PASS."},
        {"certificate for another name", TFtpFailure::CertificateRefused, 500,
         "500 TLS handshake with updates.example failed - certificate refused: The host name did "
         "not match any of the valid hosts for this certificate",
         true, TFailure::CertificateRefused,
         "Download failed: the certificate of updates.example was refused: The host name did not "
         "match any of the valid hosts for this certificate"},
        {"handshake cut", TFtpFailure::TlsHandshakeFailed, 500,
         "500 TLS handshake with updates.example failed - the server closed the connection "
         "during the TLS handshake",
         true, TFailure::TlsFailed,
         "Download failed: TLS handshake with updates.example failed: the server closed the "
         "connection during the TLS handshake"},
        {"CA file unreadable", TFtpFailure::TlsCannotStart, 500,
         "500 TLS cannot start - StartTls: cannot read the CA file /etc/ca.pem: No such file or "
         "directory",
         true, TFailure::TlsFailed,
         "Download failed: TLS with updates.example cannot start: StartTls: cannot read the CA "
         "file /etc/ca.pem: No such file or directory"},
        {"data connection handshake", TFtpFailure::DataTlsFailed, 550,
         "550 TLS handshake on the data connection failed - the server closed the connection "
         "during the TLS handshake",
         false, TFailure::TlsFailed,
         "Download failed: TLS on the data connection to updates.example failed: the server "
         "closed the connection during the TLS handshake"},
        {"proxy refused", TFtpFailure::Proxy, 500,
         "500 Connect error - Proxy 10.0.0.5:1080 refused the connection to 192.0.2.7:2121: "
         "SOCKS5 reply 2 (connection not allowed by ruleset) (#20002)",
         true, TFailure::Other,
         "Download failed: Proxy 10.0.0.5:1080 refused the connection to 192.0.2.7:2121: SOCKS5 "
         "reply 2 (connection not allowed by ruleset)"},
        {"proxy not there", TFtpFailure::Proxy, 500,
         "500 Connect error - Proxy 10.0.0.5:1080 could not be reached: Connection refused "
         "(#10061)",
         true, TFailure::Other,
         "Download failed: Proxy 10.0.0.5:1080 could not be reached: Connection refused"},
        {"proxy refused the data connection", TFtpFailure::Proxy, 550,
         "Unable to establish data connection - Proxy 10.0.0.5:3128 refused the connection to "
         "updates.example:40012: HTTP/1.1 403 Forbidden (#21403)",
         false, TFailure::Other,
         "Download failed: data connection: Proxy 10.0.0.5:3128 refused the connection to "
         "updates.example:40012: HTTP/1.1 403 Forbidden"},
    };
    TPackageDownload download;
    download.Host = QStringLiteral("updates.example");
    // Not the standard port, so the reasons that name 2121 show that the number comes from the
    // download and is not fixed in the text.
    download.Port = QStringLiteral("2121");
    download.LocalPath = QStringLiteral("/tmp/zpayroll.exe");
    for (const ClassifyRow &row : rows) {
        SCOPED_TRACE(row.name);
        TPackageDownload::TRequestFailure request;
        request.StatusCode = row.status;
        request.Error = QString::fromUtf8(row.error);
        request.Connecting = row.connecting;
        request.Kind = row.kind;
        // 15 is the time-out in seconds that the time-out rows repeat. The row where connecting
        // itself timed out names the port instead and gives no number of seconds.
        const TPackageDownload::TResult result = download.Classify(request, 15);
        EXPECT_FALSE(result.Counted);
        EXPECT_EQ(result.Failure, row.failure);
        EXPECT_EQ(result.Reason.toStdString(), row.reason);
    }
}

// Only a session refused for now (421) is worth another try.
TEST(PackageDownloadTest, OnlyABusyServerIsTriedLater)
{
    // Another try needs three things together: a reply from the server, the code 421, and a
    // session still being set up. The row with 421 after the login lacks only the last of them.
    const struct
    {
        const char *name;
        TFtpFailure kind;
        // In the first row this is 500 although the server said 421, so the status alone cannot be
        // what marks a server as busy.
        int status;
        const char *error;
        bool connecting;
        // Goes into ClosingReply. It is filled in the rows where the server answered 421, whether
        // or not another try is due.
        const char *closing;
        bool tryLater;
    } rows[] = {
        {"greeting 421, then the close", TFtpFailure::Reply, 500,
         "421 There are too many connected users, please try later.", true,
         "421 There are too many connected users, please try later.", true},
        {"USER answered 421", TFtpFailure::Reply, 421, "421 Too many users", true,
         "421 Too many users", true},
        {"login refused", TFtpFailure::Reply, 530, "530 Login incorrect.", true, "", false},
        {"greeting 520", TFtpFailure::Reply, 520, "520 Go away", true, "", false},
        {"file refused", TFtpFailure::Reply, 550, "550 Failed to open file.", false, "", false},
        {"421 after the login", TFtpFailure::Reply, 421, "421 Service not available", false,
         "421 Service not available", false},
        {"refused connection", TFtpFailure::Refused, 500,
         "500 Connect error - Connection refused (#10061)", true, "", false},
    };
    TPackageDownload download;
    download.Host = QStringLiteral("updates.example");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TPackageDownload::TRequestFailure request;
        request.StatusCode = row.status;
        request.Error = QString::fromUtf8(row.error);
        request.Connecting = row.connecting;
        request.ClosingReply = QString::fromUtf8(row.closing);
        request.Kind = row.kind;
        const TPackageDownload::TResult result = download.Classify(request, 15);
        EXPECT_EQ(result.TryLater, row.tryLater) << result.Reason.toStdString();
        if (row.tryLater) {
            EXPECT_EQ(result.Reason, QStringLiteral("Download failed: updates.example refused the "
                                                    "session: ") +
                                         QString::fromUtf8(row.error));
        }
    }
}

TEST(PackageDownloadTest, TheStandardPortIsShownAsANumber)
{
    // Port is not set, so the reason shows what a download uses by default, and that has to read
    // as 21.
    TPackageDownload download;
    download.Host = QStringLiteral("updates.example");
    TPackageDownload::TRequestFailure request;
    request.StatusCode = 500;
    request.Error = QStringLiteral("500 Connect error - Connection refused (#10061)");
    request.Connecting = true;
    request.Kind = TFtpFailure::Refused;
    EXPECT_EQ(download.Classify(request, 1).Reason,
              QStringLiteral("Download failed: updates.example refused the connection on port 21"));
    // The request is used again with only its text and kind changed. Its status stays 500, yet the
    // outcome has to be a time-out, so the status does not decide it.
    request.Error = QStringLiteral("426 Timeout");
    request.Kind = TFtpFailure::TimedOut;
    // A time-out of 1 gives the singular "second", where 15 gives "seconds" in the table above.
    EXPECT_EQ(
        download.Classify(request, 1).Reason,
        QStringLiteral("Download failed: time-out, no answer from updates.example for 1 second"));
}

// The updater's download takes the publisher key and the CA file from the machine's settings
// when the environment gives none; an empty variable does not take the key away.
TEST(PackageDownloadTest, TheMachinesKeyAndCaFileReachTheDownload)
{
    // Used only as text here: the download has to hold the same characters, and no signature is
    // checked with it.
    const QString key = QStringLiteral("3q2+7wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    // Lives until the end of the test, so each row finds the same key and CA file in the settings
    // and differs only in its environment.
    ScopedMachineSettings machine({{QStringLiteral("UpdateKey"), key},
                                   {QStringLiteral("UpdateCa"), QStringLiteral("/etc/ca.pem")}});
    // An unset, an empty and a blank key variable all fall back to the machine's key; for the CA
    // file the rows cover unset and empty. The last row shows that a value in the environment goes
    // before the settings.
    static const struct
    {
        const char *keyVariable; ///< nullptr: unset
        const char *caVariable;
        // @MACHINE@ stands for the key in the settings and is replaced by it before the
        // comparison.
        const char *key, *ca;
    } rows[] = {
        {nullptr, nullptr, "@MACHINE@", "/etc/ca.pem"},
        {"", "", "@MACHINE@", "/etc/ca.pem"},
        {"  ", nullptr, "@MACHINE@", "/etc/ca.pem"},
        {"user-key", "/home/op/ca.pem", "user-key", "/home/op/ca.pem"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.keyVariable ? row.keyVariable : "unset");
        // Keeps unset apart from empty: nullptr becomes no value, while an empty text becomes a
        // value of length zero.
        const auto value = [](const char *text) {
            return text ? std::optional<QByteArray>(text) : std::nullopt;
        };
        // Both variables have to be in place before FromUpdateServer runs. The two objects last to
        // the end of this pass, and the next row makes its own pair.
        ScopedEnv keyEnv("PAYROLL_UPDATE_KEY", value(row.keyVariable));
        ScopedEnv caEnv("PAYROLL_UPDATE_CA", value(row.caVariable));
        const TPackageDownload download =
            TPackageDownload::FromUpdateServer(QStringLiteral("ftpes://updates.example"));
        // No row sets this: a download from the update server has to ask for the signature in each
        // of these environments.
        EXPECT_TRUE(download.CheckSignature);
        EXPECT_EQ(download.PublisherKey, QString::fromLatin1(row.key).replace("@MACHINE@", key));
        EXPECT_EQ(download.CaFile, QString::fromLatin1(row.ca));
    }
}

} // namespace
