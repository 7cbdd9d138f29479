#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

// One-time passwords of RFC 2289: the challenge a server puts in its reply
// to USER, and the six-word response computed from the pass phrase.

enum class OtpAlgorithm { Md4, Md5, Sha1 };

struct OtpChallenge
{
    OtpAlgorithm algorithm = OtpAlgorithm::Md5;
    /// How many times the folded hash is hashed again.
    int sequence = 0;
    /// As the server sent it; lowered before hashing.
    QString seed;
};

/// Highest sequence number accepted in a challenge. The count of hash rounds
/// comes from the server, so it is bounded to keep the client responsive.
inline constexpr int OtpMaxSequence = 9999;

/// The first "otp-md4", "otp-md5" or "otp-sha1" challenge in `reply`, with its
/// sequence number (0 to OtpMaxSequence) and a seed of 1 to 16 letters and
/// digits; nothing when the reply holds no such challenge.
std::optional<OtpChallenge> ParseOtpChallenge(const QString &reply);

/// The 64-bit one-time password: seed (lowered) and pass phrase hashed and
/// folded to 64 bits, then hashed and folded `sequence` more times.
uint64_t OtpKey(OtpAlgorithm algorithm, const QString &seed, const QByteArray &passPhrase,
                int sequence);

/// The six-word form of a 64-bit value: 64 bits and a 2-bit checksum,
/// eleven bits per word of the standard dictionary.
QString OtpSixWords(uint64_t key);

/// The response to `challenge` for the pass phrase `passPhrase` (UTF-8), in six words.
QString OtpResponse(const OtpChallenge &challenge, const QString &passPhrase);

/// The standard dictionary of RFC 2289, in index order.
extern const std::array<const char *, 2048> OtpWords;
