#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <optional>

// Detached Ed25519 signatures of whole files (the pre-hashed form, so a file of any size
// is read in blocks), and the text form keys and signatures are kept in: base64 on one line.
namespace Signature {

constexpr int PublicKeyBytes = 32;
constexpr int SecretKeyBytes = 64;
constexpr int SignatureBytes = 64;

/// A publisher's key pair; the secret half is wiped when the pair goes.
struct TKeyPair
{
    QByteArray Public;
    QByteArray Secret;
    TKeyPair() = default;
    TKeyPair(const TKeyPair &) = delete;
    TKeyPair &operator=(const TKeyPair &) = delete;
    TKeyPair(TKeyPair &&) = default;
    ~TKeyPair();
};

/// Readies the library; false when it cannot be used (no random source).
bool Initialise();

/// A fresh key pair from the system's random source.
TKeyPair GenerateKeyPair();

/// `bytes` as the text form: base64 and a line end.
QByteArray ToText(const QByteArray &bytes);
/// The bytes of a text form holding exactly `size` bytes; surrounding white space is
/// allowed, anything else (other characters, another length) gives nothing.
std::optional<QByteArray> FromText(const QByteArray &text, int size);

/// The signature of the file at `path` made with `secretKey`; nothing, with the reason in
/// `error`, when the file cannot be read or the key is not a secret key.
std::optional<QByteArray> SignFile(const QString &path, const QByteArray &secretKey,
                                   QString *error);

enum class TVerdict {
    Valid,     ///< the signature was made of this file with the key's secret half
    Invalid,   ///< it was not (another file, another key, a damaged signature)
    Unreadable ///< the file could not be read; `error` says why
};
/// Checks `signature` (raw bytes) of the file at `path` against `publicKey` (raw bytes).
TVerdict VerifyFile(const QString &path, const QByteArray &signature, const QByteArray &publicKey,
                    QString *error);

/// The same check of the open `file` (`name` for messages), read from its start: what is
/// checked is what the handle reads, whatever becomes of the file's name meanwhile.
TVerdict VerifyOpenFile(QIODevice &file, const QString &name, const QByteArray &signature,
                        const QByteArray &publicKey, QString *error);

/// A short fingerprint of a public key for log lines: its first 8 bytes in hex.
QString KeyId(const QByteArray &publicKey);

} // namespace Signature
