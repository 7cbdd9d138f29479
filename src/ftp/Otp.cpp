/*
 * Answers a one-time password challenge found in a server's reply. ParseOtpChallenge extracts
 * algorithm, count and seed; OtpResponse passes them with the pass phrase to OtpKey, which repeats
 * HashFold to get a 64-bit key, and OtpSixWords spells that key with words from the dictionary.
 * The functions keep no state between calls, and a malformed challenge yields an empty optional
 * rather than an error.
 */
#include "ftp/Otp.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QStringList>

namespace {

// Compares ranges because QChar's own letter and digit tests also accept characters outside ASCII.
bool IsAsciiAlnum(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// Keeps out what toInt would accept besides digits, such as a sign: "+5" and "-1" fail here.
bool IsAsciiDigits(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

std::optional<OtpAlgorithm> AlgorithmOf(const QString &word)
{
    if (word.compare(QLatin1String("otp-md4"), Qt::CaseInsensitive) == 0)
        return OtpAlgorithm::Md4;
    if (word.compare(QLatin1String("otp-md5"), Qt::CaseInsensitive) == 0)
        return OtpAlgorithm::Md5;
    if (word.compare(QLatin1String("otp-sha1"), Qt::CaseInsensitive) == 0)
        return OtpAlgorithm::Sha1;
    return std::nullopt;
}

uint32_t BigEndian32(const QByteArray &bytes, int at)
{
    uint32_t value = 0;
    // The cast to uint8_t stops sign extension: a byte of 0x80 in a signed char would otherwise
    // set all the higher bits of the value.
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<uint8_t>(bytes.at(at + i));
    return value;
}

// Hashes `data` and folds the digest to 8 bytes (RFC 2289, appendix A).
QByteArray HashFold(OtpAlgorithm algorithm, const QByteArray &data)
{
    QByteArray folded(8, '\0');
    if (algorithm == OtpAlgorithm::Sha1) {
        // The five big-endian words of the digest are folded into two, and
        // each word is stored least significant byte first.
        const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha1);
        uint32_t words[5];
        for (int i = 0; i < 5; ++i)
            words[i] = BigEndian32(digest, 4 * i);
        // Word 0 ends as words 0, 2 and 4 combined by XOR, word 1 as words 1 and 3.
        words[0] ^= words[2];
        words[1] ^= words[3];
        words[0] ^= words[4];
        // A word of 0x01020304 is stored as the bytes 04 03 02 01.
        for (int w = 0; w < 2; ++w)
            for (int i = 0; i < 4; ++i)
                folded[4 * w + i] = static_cast<char>((words[w] >> (8 * i)) & 0xFF);
        return folded;
    }
    const QByteArray digest = QCryptographicHash::hash(
        data, algorithm == OtpAlgorithm::Md4 ? QCryptographicHash::Md4 : QCryptographicHash::Md5);
    // MD4 and MD5 digests have 16 bytes; the second half is folded onto the first.
    for (int i = 0; i < 8; ++i)
        folded[i] = static_cast<char>(digest.at(i) ^ digest.at(i + 8));
    return folded;
}

} // namespace

std::optional<OtpChallenge> ParseOtpChallenge(const QString &reply)
{
    // Splits at line breaks too, so a challenge may stand anywhere in the reply. In "331 otp-md5
    // 95 ab1234" the match is at word 1, the count is 95 and the seed is "ab1234".
    const QStringList words =
        reply.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < words.size(); ++i) {
        const std::optional<OtpAlgorithm> algorithm = AlgorithmOf(words.at(i));
        if (!algorithm)
            continue;
        // The first challenge word decides; a malformed challenge is no challenge.
        if (i + 2 >= words.size())
            return std::nullopt;
        const QString &sequence = words.at(i + 1);
        const QString &seed = words.at(i + 2);
        // Nine digits reach at most 999999999, which fits an int, so toInt below cannot overflow.
        if (!IsAsciiDigits(sequence) || sequence.size() > 9)
            return std::nullopt;
        const int count = sequence.toInt();
        if (count > OtpMaxSequence)
            return std::nullopt;
        if (seed.isEmpty() || seed.size() > 16)
            return std::nullopt;
        for (QChar c : seed)
            if (!IsAsciiAlnum(c))
                return std::nullopt;
        return OtpChallenge{*algorithm, count, seed};
    }
    return std::nullopt;
}

uint64_t OtpKey(OtpAlgorithm algorithm, const QString &seed, const QByteArray &passPhrase,
                int sequence)
{
    // This first round is not counted in `sequence`: 0 returns its result directly, and 95 makes
    // 96 rounds altogether.
    QByteArray key = HashFold(algorithm, seed.toLower().toLatin1() + passPhrase);
    for (int i = 0; i < sequence; ++i)
        key = HashFold(algorithm, key);
    uint64_t value = 0;
    // The first byte of the folded hash becomes the most significant one of the value.
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | static_cast<uint8_t>(key.at(i));
    return value;
}

QString OtpSixWords(uint64_t key)
{
    // The checksum is the sum of the 32 two-bit groups of the key, modulo 4;
    // it follows the key as bits 64 and 65 of a 66-bit string.
    unsigned checksum = 0;
    for (int shift = 0; shift < 64; shift += 2)
        checksum += static_cast<unsigned>((key >> shift) & 3);
    checksum &= 3;

    // Numbers the 66 bits from the left: index 0 is the top bit of the key, 64 and 65 are the high
    // and low checksum bits.
    auto bit = [&](int index) -> unsigned {
        if (index < 64)
            return static_cast<unsigned>((key >> (63 - index)) & 1);
        return (checksum >> (65 - index)) & 1;
    };
    QStringList words;
    // Six words of eleven bits use up the 66 bits, and eleven bits cannot exceed 2047, the last
    // dictionary index. For key 1 the checksum is 1, so the last word takes bits 55 to 65, ending
    // in 101, and has index 5; the other five have index 0.
    for (int w = 0; w < 6; ++w) {
        unsigned index = 0;
        for (int b = 0; b < 11; ++b)
            index = (index << 1) | bit(11 * w + b);
        words << QLatin1String(OtpWords[index]);
    }
    return words.join(QLatin1Char(' '));
}

QString OtpResponse(const OtpChallenge &challenge, const QString &passPhrase)
{
    return OtpSixWords(
        OtpKey(challenge.algorithm, challenge.seed, passPhrase.toUtf8(), challenge.sequence));
}
