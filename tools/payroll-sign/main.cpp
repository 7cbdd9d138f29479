// payroll-sign: the publisher's side of signed update packages.
//   payroll-sign keygen NAME          writes NAME.pub and NAME.key (readable by its owner only)
//   payroll-sign sign NAME.key FILE   writes FILE.sig
//   payroll-sign verify NAME.pub FILE checks FILE.sig; exit 0 when it holds, 1 otherwise
//   payroll-sign --version            prints the version

#include "sign/Signature.h"
#include "version/Version.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>

#ifdef Q_OS_WIN
#include "files/PrivateFiles.h"
#endif

namespace {

int Fail(const QString &message)
{
    std::fprintf(stderr, "payroll-sign: %s\n", qPrintable(message));
    return 1;
}

int Usage()
{
    std::fputs("usage: payroll-sign keygen NAME\n"
               "       payroll-sign sign NAME.key FILE\n"
               "       payroll-sign verify NAME.pub FILE\n"
               "       payroll-sign --version\n",
               stderr);
    return 2;
}

/// Writes `text` to a new file (never over an existing one) with `permissions`. A file for
/// its owner only is made so before anything is written to it.
bool WriteNew(const QString &path, const QByteArray &text, QFile::Permissions permissions,
              QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, permissions)) {
        *error = QStringLiteral("cannot create %1: %2").arg(path, file.errorString());
        return false;
    }
#ifdef Q_OS_WIN
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    if (!(permissions & others) && !(*error = PrivateFiles::KeepToCurrentUser(path)).isEmpty()) {
        *error = QStringLiteral("cannot make %1 private: %2").arg(path, *error);
        file.close();
        file.remove();
        return false;
    }
#endif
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
    auto key = Signature::FromText(file.read(4096), size);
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
    if (QFile::exists(secretPath) || QFile::exists(publicPath))
        return Fail(QStringLiteral("%1 or %2 exists already; a key is never overwritten")
                        .arg(secretPath, publicPath));
    QByteArray secretText = Signature::ToText(pair.Secret);
    const bool written =
        WriteNew(secretPath, secretText, QFile::ReadOwner | QFile::WriteOwner, &error);
    secretText.fill('\0');
    if (!written)
        return Fail(error);
    if (!WriteNew(publicPath, Signature::ToText(pair.Public),
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther,
                  &error)) {
        // A secret key without its public half is of no use, and would block the next try.
        QFile::remove(secretPath);
        return Fail(error);
    }
    std::printf("%s: public key (for PAYROLL_UPDATE_KEY) %s", qPrintable(publicPath),
                Signature::ToText(pair.Public).constData());
    return 0;
}

int Sign(const QString &keyPath, const QString &file)
{
    QString error;
    auto key = ReadKey(keyPath, Signature::SecretKeyBytes, &error);
    if (!key)
        return Fail(error);
    const auto signature = Signature::SignFile(file, *key, &error);
    key->fill('\0');
    if (!signature)
        return Fail(error);
    const QString sigPath = file + QStringLiteral(".sig");
    QFile out(sigPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(Signature::ToText(*signature)) < 0 || !out.flush())
        return Fail(QStringLiteral("cannot write %1: %2").arg(sigPath, out.errorString()));
    std::printf("%s written\n", qPrintable(sigPath));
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
    switch (Signature::VerifyFile(file, *signature, *key, &error)) {
    case Signature::TVerdict::Valid:
        std::printf("%s: signature holds (key %s)\n", qPrintable(file),
                    qPrintable(Signature::KeyId(*key)));
        return 0;
    case Signature::TVerdict::Invalid:
        return Fail(QStringLiteral("%1: signature does not match the key").arg(file));
    case Signature::TVerdict::Unreadable:
        break;
    }
    return Fail(error);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args == QStringList{QStringLiteral("--version")}) {
        std::printf("payroll-sign %s\n", PAYROLL_VERSION);
        return 0;
    }
    if (!Signature::Initialise())
        return Fail(QStringLiteral("the signature library cannot be used here"));
    if (args.size() == 2 && args[0] == QLatin1String("keygen"))
        return Keygen(args[1]);
    if (args.size() == 3 && args[0] == QLatin1String("sign"))
        return Sign(args[1], args[2]);
    if (args.size() == 3 && args[0] == QLatin1String("verify"))
        return Verify(args[1], args[2]);
    return Usage();
}
