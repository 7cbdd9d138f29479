/*
 * Signs and checks files with libsodium's multi-part signature functions, and converts keys and
 * signatures to and from text. Signing and verifying share one path: a fresh state is initialised,
 * HashDevice feeds it the content block by block, and a final call makes or checks the signature.
 * Each operation has its own state, so nothing is shared between calls. Initialise has to succeed
 * before the other functions that use the library are called.
 */
#include "sign/Signature.h"

#include <QFile>

#include <sodium.h>

#include <array>

namespace Signature {

namespace {

constexpr qint64 BlockSize = 64 * 1024;

/// Feeds what is left of `file` to `state`; false with the reason when it cannot be read.
bool HashDevice(QIODevice &file, const QString &name, crypto_sign_state &state, QString *error)
{
    // Reading begins at the device's current position, so the caller must have placed it. A read
    // may return less than a full block, hence only `got` bytes are hashed; 0 is the end and a
    // negative count an error.
    std::array<unsigned char, BlockSize> block;
    for (;;) {
        const qint64 got = file.read(reinterpret_cast<char *>(block.data()), BlockSize);
        if (got < 0) {
            if (error)
                *error = QStringLiteral("cannot read %1: %2").arg(name, file.errorString());
            return false;
        }
        if (got == 0)
            return true;
        crypto_sign_update(&state, block.data(), static_cast<unsigned long long>(got));
    }
}

/// Feeds the whole file to `state`; false with the reason when it cannot be read.
bool HashFile(const QString &path, crypto_sign_state &state, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return false;
    }
    return HashDevice(file, path, state, error);
}

const unsigned char *Bytes(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

} // namespace

TKeyPair::~TKeyPair()
{
    // A pair that was moved from has an empty Secret and nothing to wipe. sodium_memzero is used
    // because a plain memset just before the memory is freed may be optimised away.
    if (!Secret.isEmpty())
        sodium_memzero(Secret.data(), size_t(Secret.size()));
}

bool Initialise()
{
    // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on failure,
    // so calling this again does no harm.
    return sodium_init() >= 0;
}

TKeyPair GenerateKeyPair()
{
    TKeyPair pair;
    // The library writes through bare pointers and checks no sizes, so both buffers need their
    // full length beforehand.
    pair.Public.resize(PublicKeyBytes);
    pair.Secret.resize(SecretKeyBytes);
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(pair.Public.data()),
                        reinterpret_cast<unsigned char *>(pair.Secret.data()));
    return pair;
}

QByteArray ToText(const QByteArray &bytes)
{
    return bytes.toBase64() + '\n';
}

std::optional<QByteArray> FromText(const QByteArray &text, int size)
{
    const QByteArray trimmed = text.trimmed();
    const auto decoded =
        QByteArray::fromBase64Encoding(trimmed, QByteArray::AbortOnBase64DecodingErrors);
    // Encoding the result again admits only the one canonical spelling. A 32-byte key takes 43
    // characters and one "=", which carry 258 bits for 256, and text with the two spare bits set
    // would otherwise decode to the same key.
    if (!decoded || decoded.decoded.size() != size || decoded.decoded.toBase64() != trimmed)
        return std::nullopt;
    return decoded.decoded;
}

std::optional<QByteArray> SignFile(const QString &path, const QByteArray &secretKey, QString *error)
{
    // The length is checked first because the library reads a fixed number of bytes from the
    // pointer, whatever the array holds.
    if (secretKey.size() != SecretKeyBytes) {
        if (error)
            *error = QStringLiteral("not a secret key");
        return std::nullopt;
    }
    crypto_sign_state state;
    crypto_sign_init(&state);
    if (!HashFile(path, state, error))
        return std::nullopt;
    QByteArray signature(SignatureBytes, '\0');
    crypto_sign_final_create(&state, reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                             Bytes(secretKey));
    return signature;
}

namespace {

TVerdict Verdict(crypto_sign_state &state, const QByteArray &signature, const QByteArray &publicKey)
{
    // The library takes the signature as writable; it is not changed.
    QByteArray copy = signature;
    return crypto_sign_final_verify(&state, reinterpret_cast<unsigned char *>(copy.data()),
                                    Bytes(publicKey)) == 0
               ? TVerdict::Valid
               : TVerdict::Invalid;
}

} // namespace

TVerdict VerifyFile(const QString &path, const QByteArray &signature, const QByteArray &publicKey,
                    QString *error)
{
    // Wrong lengths give Invalid before the file is touched, so `error` is left alone and a
    // missing file goes unnoticed in that case.
    if (signature.size() != SignatureBytes || publicKey.size() != PublicKeyBytes)
        return TVerdict::Invalid;
    crypto_sign_state state;
    crypto_sign_init(&state);
    if (!HashFile(path, state, error))
        return TVerdict::Unreadable;
    return Verdict(state, signature, publicKey);
}

TVerdict VerifyOpenFile(QIODevice &file, const QString &name, const QByteArray &signature,
                        const QByteArray &publicKey, QString *error)
{
    if (signature.size() != SignatureBytes || publicKey.size() != PublicKeyBytes)
        return TVerdict::Invalid;
    crypto_sign_state state;
    crypto_sign_init(&state);
    // HashDevice reads on from the current position, so without the rewind a handle already read
    // from would be checked only in part.
    if (!file.seek(0)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(name, file.errorString());
        return TVerdict::Unreadable;
    }
    if (!HashDevice(file, name, state, error))
        return TVerdict::Unreadable;
    return Verdict(state, signature, publicKey);
}

QString KeyId(const QByteArray &publicKey)
{
    return QString::fromLatin1(publicKey.left(8).toHex());
}

} // namespace Signature
