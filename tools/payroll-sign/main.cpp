// payroll-sign: the publisher's side of signed update packages.
//   payroll-sign keygen NAME          writes NAME.pub and NAME.key (readable by its owner only)
//   payroll-sign sign NAME.key FILE   writes FILE.sig
//   payroll-sign verify NAME.pub FILE checks FILE.sig; exit 0 when it holds, 1 otherwise
//   payroll-sign --version            prints the version; --help the commands
// Exit status 64 for a usage error (an unknown command or option, a missing argument).

#include "sign/Signature.h"
#include "version/Version.h"

#include "ToolConsole.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>

#ifdef Q_OS_WIN
#include "files/PrivateFiles.h"
#endif

namespace {

// Gives the status every failure of a command ends with, so a caller can write `return Fail(...)`.
// The message goes to stderr, which keeps stdout for results.
int Fail(const QString &message)
{
    ToolConsole::WriteLine(stderr, QStringLiteral("payroll-sign: ") + message);
    return 1;
}

// Goes into the help text after "Commands:". It is read as Latin-1 there, so it must stay within
// that character set; the columns are aligned by hand.
const char Commands[] = "  keygen NAME          writes NAME.pub and NAME.key (readable by its "
                        "owner only)\n"
                        "  sign NAME.key FILE   writes FILE.sig\n"
                        "  verify NAME.pub FILE checks FILE.sig: exit status 0 when it holds, "
                        "1 otherwise\n";

/// Writes `text` to a new file (never over an existing one) with `permissions`. A file for
/// its owner only is made so before anything is written to it.
bool WriteNew(const QString &path, const QByteArray &text, QFile::Permissions permissions,
              QString *error)
{
    QFile file(path);
    // NewOnly makes the open itself fail when the path exists, so a file that appears after
    // Keygen's own check is still not overwritten. The permissions are passed to the open, so the
    // file is created with them and not narrowed later.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, permissions)) {
        *error = QStringLiteral("cannot create %1: %2").arg(path, file.errorString());
        return false;
    }
#ifdef Q_OS_WIN
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    // Only permissions without any group or other bit count as private: owner read and write gives
    // zero here and the file is restricted, while a public key with ReadGroup skips the call.
    // KeepToCurrentUser returns its error text, empty on success, and it must run while the file
    // is still empty.
    if (!(permissions & others) && !(*error = PrivateFiles::KeepToCurrentUser(path)).isEmpty()) {
        *error = QStringLiteral("cannot make %1 private: %2").arg(path, *error);
        file.close();
        // A leftover empty file would make NewOnly refuse the next attempt.
        file.remove();
        return false;
    }
#endif
    // A short write counts as a failure. The flush hands Qt's buffer to the system here, so an
    // error such as a full disk shows up now and not in the destructor, where nobody would see it.
    // The message is built before close(), which clears the error string.
    if (file.write(text) != text.size() || !file.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        file.close();
        file.remove();
        return false;
    }
    return true;
}

/// The key held in the text file `path`, of `size` bytes.
std::optional<QByteArray> ReadKey(const QString &path, int size, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // At most 4096 bytes are read, so a large file named by mistake is not loaded whole.
    auto key = Signature::FromText(file.read(4096), size);
    // Each path that returns no key has set `error`, so callers can pass it straight to Fail.
    if (!key)
        *error = QStringLiteral("%1 holds no %2 key")
                     .arg(path, size == Signature::SecretKeyBytes ? QStringLiteral("secret")
                                                                  : QStringLiteral("public"));
    return key;
}

int Keygen(const QString &name)
{
    const Signature::TKeyPair pair = Signature::GenerateKeyPair();
    QString error;
    const QString secretPath = name + QStringLiteral(".key");
    const QString publicPath = name + QStringLiteral(".pub");
    // Both names are checked before anything is written. With "release", an existing release.pub
    // stops the run before release.key is created; WriteNew alone would notice it only after the
    // secret key was on disk.
    if (QFile::exists(secretPath) || QFile::exists(publicPath))
        return Fail(QStringLiteral("%1 or %2 exists already; a key is never overwritten")
                        .arg(secretPath, publicPath));
    QByteArray secretText = Signature::ToText(pair.Secret);
    const bool written =
        WriteNew(secretPath, secretText, QFile::ReadOwner | QFile::WriteOwner, &error);
    // The text is overwritten before the result is looked at, so this happens on the failure path
    // too.
    secretText.fill('\0');
    if (!written)
        return Fail(error);
    // The public half comes second, so a failure here has just one file to take back. Its group
    // and other read bits keep WriteNew from restricting it to the current user.
    if (!WriteNew(publicPath, Signature::ToText(pair.Public),
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther,
                  &error)) {
        // A secret key without its public half is of no use, and would block the next try.
        QFile::remove(secretPath);
        return Fail(error);
    }
    ToolConsole::Write(stdout, publicPath +
                                   QStringLiteral(": public key (for PAYROLL_UPDATE_KEY) ") +
                                   QString::fromLatin1(Signature::ToText(pair.Public)));
    return 0;
}

int Sign(const QString &keyPath, const QString &file)
{
    QString error;
    auto key = ReadKey(keyPath, Signature::SecretKeyBytes, &error);
    if (!key)
        return Fail(error);
    const auto signature = Signature::SignFile(file, *key, &error);
    // The key is needed for the one call above only; it is overwritten before the early return
    // below.
    key->fill('\0');
    if (!signature)
        return Fail(error);
    // The suffix is added to the whole name: "update.zip" gives "update.zip.sig", the name Verify
    // looks for.
    const QString sigPath = file + QStringLiteral(".sig");
    QFile out(sigPath);
    // Unlike a key file, an existing signature is replaced, so a changed package can be signed
    // again under the same name.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(Signature::ToText(*signature)) < 0 || !out.flush())
        return Fail(QStringLiteral("cannot write %1: %2").arg(sigPath, out.errorString()));
    ToolConsole::WriteLine(stdout, sigPath + QStringLiteral(" written"));
    return 0;
}

int Verify(const QString &keyPath, const QString &file)
{
    QString error;
    const auto key = ReadKey(keyPath, Signature::PublicKeyBytes, &error);
    if (!key)
        return Fail(error);
    QFile sigFile(file + QStringLiteral(".sig"));
    if (!sigFile.open(QIODevice::ReadOnly))
        return Fail(
            QStringLiteral("cannot open %1: %2").arg(sigFile.fileName(), sigFile.errorString()));
    const auto signature = Signature::FromText(sigFile.read(4096), Signature::SignatureBytes);
    if (!signature)
        return Fail(QStringLiteral("%1 holds no signature").arg(sigFile.fileName()));
    // Valid is the one verdict that gives 0. A mismatch and an unreadable file both give 1, and
    // only the message tells them apart.
    switch (Signature::VerifyFile(file, *signature, *key, &error)) {
    case Signature::TVerdict::Valid:
        ToolConsole::WriteLine(
            stdout,
            QStringLiteral("%1: signature holds (key %2)").arg(file, Signature::KeyId(*key)));
        return 0;
    case Signature::TVerdict::Invalid:
        return Fail(QStringLiteral("%1: signature does not match the key").arg(file));
    case Signature::TVerdict::Unreadable:
        // Leaves the switch for the return below, which reports the reason VerifyFile put into
        // `error`.
        break;
    }
    return Fail(error);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("payroll-sign"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PAYROLL_VERSION));
    ToolConsole::Setup();

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The publisher's side of signed update packages."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("COMMAND"),
                                 QStringLiteral("keygen, sign or verify, with its arguments."),
                                 QStringLiteral("COMMAND ARGUMENTS..."));
    // A status means the run ends here, as after --help or a parse error; no value means it goes
    // on.
    if (const std::optional<int> status = ToolConsole::ParseOrExit(
            parser, QCoreApplication::arguments(),
            QStringLiteral("Commands:\n") + QLatin1String(Commands) +
                QStringLiteral("\nExit status: 0 done, 1 failed (or the "
                               "signature does not hold), 64 usage error.")))
        return *status;
    const QStringList args = parser.positionalArguments();
    // The counts include the command itself. "sign a.key" has two arguments and is not keygen, so
    // it is refused as a usage error. A new command must be added here as well as to the dispatch
    // below.
    const bool known = (args.size() == 2 && args[0] == QLatin1String("keygen")) ||
                       (args.size() == 3 &&
                        (args[0] == QLatin1String("sign") || args[0] == QLatin1String("verify")));
    if (!known)
        return ToolConsole::UsageError(
            args.isEmpty() ? QStringLiteral("a command is missing: keygen, sign or verify")
                           : QStringLiteral("usage: keygen NAME, sign NAME.key FILE or verify "
                                            "NAME.pub FILE, not \"%1\"")
                                 .arg(args.join(QLatin1Char(' '))));
    // Comes before the dispatch because all three commands call into Signature, and after the
    // usage check so that a mistyped command is reported as such even where the library cannot
    // start.
    if (!Signature::Initialise())
        return Fail(QStringLiteral("the signature library cannot be used here"));
    if (args.size() == 2 && args[0] == QLatin1String("keygen"))
        return Keygen(args[1]);
    if (args.size() == 3 && args[0] == QLatin1String("sign"))
        return Sign(args[1], args[2]);
    if (args.size() == 3 && args[0] == QLatin1String("verify"))
        return Verify(args[1], args[2]);
    return ToolConsole::UsageError(QStringLiteral("a command is missing"));
}
