/*
 * Runs the form's download step against a local FTP server and checks which packages get past the
 * signature check to extraction. One package, two key pairs and two signatures are made once; each
 * table row then chooses what the server holds, which key the updater's environment has and how
 * the deciding log line begins. Every row gets its own temporary directory, server and form, so
 * nothing carries over. After a single click the log, the form's paths, its buttons and the files
 * on disk must all agree with the row.
 */
#include "ScopedEnv.h"
#include "TestableForm.h"
#include "VsftpdServer.h"
#include "ZipBuilder.h"

#include "sign/Signature.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

const QString Release = QStringLiteral("Pub/windows/Release/autoupdate/");

// Only the payroll entry varies, so packages built from different payrolls have different bytes,
// and a signature made for one does not fit the other.
QByteArray Package(const QByteArray &payroll)
{
    return ZipBuilder()
        .Stub(QByteArray(300, 'S'))
        .Add("readme.txt", "update notes")
        .Add("PayrollSys.zip", payroll)
        .Build();
}

/// The signature text of `bytes` made with `secret`, as the publisher's tool writes it.
QByteArray SignatureText(const QTemporaryDir &dir, const QByteArray &bytes,
                         const QByteArray &secret)
{
    // Each call overwrites the same file, which is fine because the signature is complete before
    // the call returns. An empty result means that writing or signing failed.
    const QString path = dir.filePath(QStringLiteral("to-sign.bin"));
    if (!WriteFile(path, bytes))
        return {};
    const auto signature = Signature::SignFile(path, secret, nullptr);
    return signature ? Signature::ToText(*signature) : QByteArray();
}

// Works on its own copy, so the caller's bytes stay intact for later rows. XOR with 1 changes the
// byte whatever its value; `at` must lie inside the array.
QByteArray Flipped(QByteArray bytes, qsizetype at)
{
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
}

/// What the server holds and which key the updater has, for one download.
struct SignedCase
{
    const char *name;
    /// The package and its .sig as served; a null .sig is not on the server.
    std::function<std::pair<QByteArray, QByteArray>(
        const QByteArray &package, const QByteArray &goodSig, const QByteArray &otherSig)>
        serve;
    // Publisher and Other stand for the public halves of the two key pairs, None leaves the
    // variable unset, and Garbage sets a text that is no key.
    enum Key { Publisher, Other, None, Garbage } key;
    /// The line the download ends with (its prefix); the package counts only when it is
    /// "Package signature verified" or "Package not verified".
    QString line;
    bool counts;
};

TEST(SignedPackageTest, OnlyAVerifiedPackageReachesTheExtraction)
{
    ASSERT_TRUE(Signature::Initialise());
    QTemporaryDir keys;
    ASSERT_TRUE(keys.isValid());
    const Signature::TKeyPair publisher = Signature::GenerateKeyPair();
    const Signature::TKeyPair other = Signature::GenerateKeyPair();
    const QByteArray payroll(150000, 'N');
    const QByteArray package = Package(payroll);
    const QByteArray goodSig = SignatureText(keys, package, publisher.Secret);
    const QByteArray otherFileSig =
        SignatureText(keys, Package("another release"), publisher.Secret);
    ASSERT_FALSE(goodSig.isEmpty());

    using P = std::pair<QByteArray, QByteArray>;
    // Altered bytes, a malformed signature and the wrong key all end in this one line. Only a
    // missing signature and an invalid key setting have lines of their own.
    const QString mismatch = QStringLiteral("Package signature does not match the publisher's key");
    const SignedCase rows[] = {
        {"signed",
         [](auto &pkg, auto &sig, auto &) {
             return P{pkg, sig};
         },
         SignedCase::Publisher,
         QStringLiteral("Package signature verified (publisher key %1)")
             .arg(Signature::KeyId(publisher.Public)),
         true},
        {"no key set",
         [](auto &pkg, auto &, auto &) {
             // Without a key the package counts even though the server has no signature for it.
             return P{pkg, QByteArray()};
         },
         SignedCase::None, QStringLiteral("Package not verified: no publisher key is set"), true},
        {"flipped byte in the package",
         [](auto &pkg, auto &sig, auto &) {
             return P{Flipped(pkg, pkg.size() / 2), sig};
         },
         SignedCase::Publisher, mismatch, false},
        {"flipped byte in the signature",
         [](auto &pkg, auto &sig, auto &) {
             // The flip is made in the decoded signature and encoded again, so the text stays well
             // formed and only the signature's value is wrong.
             const QByteArray raw = *Signature::FromText(sig, Signature::SignatureBytes);
             return P{pkg, Signature::ToText(Flipped(raw, 10))};
         },
         SignedCase::Publisher, mismatch, false},
        {"signature of another file",
         [](auto &pkg, auto &, auto &other) {
             // A genuine signature by the right key, but made over a different package.
             return P{pkg, other};
         },
         SignedCase::Publisher, mismatch, false},
        {"truncated signature",
         [](auto &pkg, auto &sig, auto &) {
             return P{pkg, sig.left(sig.size() / 2)};
         },
         SignedCase::Publisher, mismatch, false},
        {"empty signature",
         [](auto &pkg, auto &, auto &) {
             // Empty but not null, so a .sig of zero length is served; a null array would leave
             // the file off the server.
             return P{pkg, QByteArray("")};
         },
         SignedCase::Publisher, mismatch, false},
        {"oversized signature",
         [](auto &pkg, auto &sig, auto &) {
             // The good signature is still there, followed by blanks. The padding is the only
             // difference from the first row, so it alone must cause the refusal.
             return P{pkg, sig + QByteArray(8000, ' ')};
         },
         SignedCase::Publisher, mismatch, false},
        {"wrong key",
         [](auto &pkg, auto &sig, auto &) {
             return P{pkg, sig};
         },
         SignedCase::Other, mismatch, false},
        {"no signature on the server",
         [](auto &pkg, auto &, auto &) {
             // The same server content as in the row without a key, but with a key set the missing
             // signature now rejects the package. The text after the 550 reply code is left open,
             // as only the prefix is compared.
             return P{pkg, QByteArray()};
         },
         SignedCase::Publisher,
         QStringLiteral("Package signature missing: 127.0.0.1 refused zpayroll.exe.sig: 550 "),
         false},
        {"key set is no key",
         [](auto &pkg, auto &sig, auto &) {
             // A key setting that cannot be used must not fall back to the behaviour of having
             // none: even a correctly signed package is refused.
             return P{pkg, sig};
         },
         SignedCase::Garbage,
         QStringLiteral("Package not used: the publisher key set is not a valid key"), false},
    };

    for (const SignedCase &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir temp;
        ASSERT_TRUE(temp.isValid());
        // Points the step's downloads at this row's directory, where the checks below look for the
        // package and the extracted file.
        ScopedEnv tmpEnv(TempDirVariable, TempDirValue(temp.path()));
        ScopedEnv userEnv(AccountVariable, "operator");
        // Stays without a value for None, so the variable is removed instead of being set to an
        // empty string.
        std::optional<QByteArray> key;
        switch (row.key) {
        case SignedCase::Publisher:
            key = Signature::ToText(publisher.Public).trimmed();
            break;
        case SignedCase::Other:
            key = Signature::ToText(other.Public).trimmed();
            break;
        case SignedCase::Garbage:
            key = QByteArray("not-a-key");
            break;
        case SignedCase::None:
            break;
        }
        ScopedEnv keyEnv("PAYROLL_UPDATE_KEY", key);

        VsftpdServer server;
        const auto [served, sig] = row.serve(package, goodSig, otherFileSig);
        ASSERT_TRUE(server.addFile(Release + QStringLiteral("zpayroll.exe"), served));
        // Tests for null, not for empty, so that the row with the empty signature still gets its
        // file.
        if (!sig.isNull()) {
            ASSERT_TRUE(server.addFile(Release + QStringLiteral("zpayroll.exe.sig"), sig));
        }
        VSFTPD_START_OR_SKIP(server);
        ScopedEnv hostEnv("PAYROLL_UPDATE_HOST",
                          QStringLiteral("%1:%2").arg(server.host()).arg(server.port()).toUtf8());

        // An installed copy the steps must not reach unless the package counts.
        const QString installed = temp.filePath(QStringLiteral("drive/PayrollSys.zip"));
        QDir().mkpath(temp.filePath(QStringLiteral("drive")));
        ASSERT_TRUE(WriteFile(installed, "old payroll"));

        // Built only after the environment is in place, so whatever the form reads at construction
        // already belongs to this row.
        TestableForm form;
        form.show();
        // The only click in the test: a package that counts goes on to extraction by itself, and
        // the step is over when click() returns.
        form.findChild<QPushButton *>("ButtonDownload")->click();
        const QStringList log = form.LogLines();
        const QString all = log.join(QLatin1Char('\n'));
        // filter() matches anywhere in a line, so the check on startsWith() below pins the text to
        // the beginning.
        const QStringList matching = log.filter(row.line);
        ASSERT_EQ(matching.size(), 1) << all.toStdString();
        EXPECT_TRUE(matching.first().startsWith(row.line)) << all.toStdString();

        const QString packagePath =
            QDir::toNativeSeparators(temp.filePath(QStringLiteral("zpayroll.exe")));
        const QString extracted = temp.filePath(QStringLiteral("PayrollSys.zip"));
        if (row.counts) {
            EXPECT_EQ(form.localfilename, packagePath);
            EXPECT_EQ(ReadFile(extracted), payroll);
            // The signature's line comes before the package counts.
            EXPECT_LT(log.indexOf(matching.first()),
                      log.indexOf(packagePath + QStringLiteral(" downloaded")));
        } else {
            EXPECT_TRUE(form.localfilename.isEmpty());
            EXPECT_TRUE(form.localsysfile.isEmpty());
            EXPECT_FALSE(QFile::exists(extracted)) << "nothing unverified is extracted";
            EXPECT_FALSE(QFile::exists(packagePath)) << "the unverified package is removed";
            EXPECT_TRUE(log.filter(QStringLiteral(" downloaded")).isEmpty()) << all.toStdString();
            EXPECT_FALSE(form.findChild<QPushButton *>("ButtonExtract")->isEnabled());
            EXPECT_FALSE(form.findChild<QPushButton *>("ButtonReplace")->isEnabled());
            // The last line says why.
            EXPECT_EQ(log.last(), matching.first());
        }
        // Holds for every row: even an accepted package is only extracted here, and the installed
        // copy waits for the replace step.
        EXPECT_EQ(ReadFile(installed), "old payroll");
    }
}

} // namespace
