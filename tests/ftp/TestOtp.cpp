/*
 * Checks one-time password support: computing a 64-bit key from algorithm, seed, pass phrase and
 * count, writing the key as six short words, and finding a challenge inside a server's reply. A
 * table of standard vectors runs through two parameterized tests. One calls the key and word
 * functions directly, the other takes the path of a login, from reply text through the parsed
 * challenge to the response. Separate tests cover malformed challenges, extreme keys and the shape
 * of the word list that the encoding depends on.
 */
#include "ftp/Otp.h"

#include <gtest/gtest.h>

#include <QString>

#include <cctype>
#include <set>
#include <string>

namespace {

// One row holds the inputs and the same expected key twice, as hex digits and as words.
struct Vector
{
    const char *algorithm;
    const char *passPhrase;
    const char *seed;
    int count;
    const char *hex;
    const char *sixWords;
};

// The test vectors of RFC 2289, appendix C, plus one of its examples.
const Vector kVectors[] = {
    {"MD4", "This is a test.", "TeSt", 0, "D185 4218 EBBB 0B51", "ROME MUG FRED SCAN LIVE LACE"},
    {"MD4", "This is a test.", "TeSt", 1, "6347 3EF0 1CD0 B444", "CARD SAD MINI RYE COL KIN"},
    {"MD4", "This is a test.", "TeSt", 99, "C5E6 1277 6E6C 237A", "NOTE OUT IBIS SINK NAVE MODE"},
    {"MD4", "AbCdEfGhIjK", "alpha1", 0, "5007 6F47 EB1A DE4E", "AWAY SEN ROOK SALT LICE MAP"},
    {"MD4", "AbCdEfGhIjK", "alpha1", 1, "65D2 0D19 49B5 F7AB", "CHEW GRIM WU HANG BUCK SAID"},
    {"MD4", "AbCdEfGhIjK", "alpha1", 99, "D150 C82C CE6F 62D1", "ROIL FREE COG HUNK WAIT COCA"},
    {"MD4", "OTP's are good", "correct", 0, "849C 79D4 F6F5 5388", "FOOL STEM DONE TOOL BECK NILE"},
    {"MD4", "OTP's are good", "correct", 1, "8C09 92FB 2508 47B1", "GIST AMOS MOOT AIDS FOOD SEEM"},
    {"MD4", "OTP's are good", "correct", 99, "3F3B F4B4 145F D74B", "TAG SLOW NOV MIN WOOL KENO"},
    {"MD5", "This is a test.", "TeSt", 0, "9E87 6134 D904 99DD", "INCH SEA ANNE LONG AHEM TOUR"},
    {"MD5", "This is a test.", "TeSt", 1, "7965 E054 36F5 029F", "EASE OIL FUM CURE AWRY AVIS"},
    {"MD5", "This is a test.", "TeSt", 99, "50FE 1962 C496 5880", "BAIL TUFT BITS GANG CHEF THY"},
    {"MD5", "AbCdEfGhIjK", "alpha1", 0, "8706 6DD9 644B F206", "FULL PEW DOWN ONCE MORT ARC"},
    {"MD5", "AbCdEfGhIjK", "alpha1", 1, "7CD3 4C10 40AD D14B", "FACT HOOF AT FIST SITE KENT"},
    {"MD5", "AbCdEfGhIjK", "alpha1", 99, "5AA3 7A81 F212 146C", "BODE HOP JAKE STOW JUT RAP"},
    {"MD5", "OTP's are good", "correct", 0, "F205 7539 43DE 4CF9", "ULAN NEW ARMY FUSE SUIT EYED"},
    {"MD5", "OTP's are good", "correct", 1, "DDCD AC95 6F23 4937", "SKIM CULT LOB SLAM POE HOWL"},
    {"MD5", "OTP's are good", "correct", 99, "B203 E28F A525 BE47", "LONG IVY JULY AJAR BOND LEE"},
    {"SHA1", "This is a test.", "TeSt", 0, "BB9E 6AE1 979D 8FF4", "MILT VARY MAST OK SEES WENT"},
    {"SHA1", "This is a test.", "TeSt", 1, "63D9 3663 9734 385B", "CART OTTO HIVE ODE VAT NUT"},
    {"SHA1", "This is a test.", "TeSt", 99, "87FE C776 8B73 CCF9", "GAFF WAIT SKID GIG SKY EYED"},
    {"SHA1", "AbCdEfGhIjK", "alpha1", 0, "AD85 F658 EBE3 83C9", "LEST OR HEEL SCOT ROB SUIT"},
    {"SHA1", "AbCdEfGhIjK", "alpha1", 1, "D07C E229 B5CF 119B", "RITE TAKE GELD COST TUNE RECK"},
    {"SHA1", "AbCdEfGhIjK", "alpha1", 99, "27BC 7103 5AAF 3DC6", "MAY STAR TIN LYON VEDA STAN"},
    {"SHA1", "OTP's are good", "correct", 0, "D51F 3E99 BF8E 6F0B",
     "RUST WELT KICK FELL TAIL FRAU"},
    {"SHA1", "OTP's are good", "correct", 1, "82AE B52D 9437 74E4", "FLIT DOSE ALSO MEW DRUM DEFY"},
    {"SHA1", "OTP's are good", "correct", 99, "4F29 6A74 FE15 67EC",
     "AURA ALOE HURL WING BERG WAIT"},
    {"MD5", "A_Valid_Pass_Phrase", "AValidSeed", 99, "85C4 3EE0 3857 765B",
     "FOWL KID MASH DEAD DUAL OAF"},
};

// A name other than MD4 or MD5 counts as SHA1, and the comparison is case-sensitive, so a new row
// has to use the table's capitals.
OtpAlgorithm AlgorithmOf(const std::string &name)
{
    if (name == "MD4")
        return OtpAlgorithm::Md4;
    if (name == "MD5")
        return OtpAlgorithm::Md5;
    return OtpAlgorithm::Sha1;
}

QString GroupedHex(uint64_t key)
{
    // Padding to 16 digits matters because the groups are cut at fixed positions: key 1 must
    // become "0000 0000 0000 0001".
    const QString hex = QStringLiteral("%1").arg(key, 16, 16, QLatin1Char('0')).toUpper();
    return hex.mid(0, 4) + QLatin1Char(' ') + hex.mid(4, 4) + QLatin1Char(' ') + hex.mid(8, 4) +
           QLatin1Char(' ') + hex.mid(12, 4);
}

// Describes a row in readable form; the quotes, blanks and full stops in it are not allowed in a
// test name and are replaced at instantiation.
std::string Name(const Vector &v)
{
    return std::string(v.algorithm) + " \"" + v.passPhrase + "\" " + v.seed + " " +
           std::to_string(v.count);
}

// Empty because its sole task is to tie the parameter type to the tests below.
class OtpVectorTest : public ::testing::TestWithParam<Vector>
{
};

TEST_P(OtpVectorTest, KeyAndSixWords)
{
    const Vector &v = GetParam();
    const uint64_t key = OtpKey(AlgorithmOf(v.algorithm), QString::fromLatin1(v.seed),
                                QByteArray(v.passPhrase), v.count);
    // Checking the hex form before the words tells a hashing error from an encoding error: if this
    // passes and the next check fails, the word conversion is at fault.
    EXPECT_EQ(GroupedHex(key), QString::fromLatin1(v.hex));
    EXPECT_EQ(OtpSixWords(key), QString::fromLatin1(v.sixWords));
}

TEST_P(OtpVectorTest, ResponseToChallengeInAUserReply)
{
    const Vector &v = GetParam();
    // The first row becomes "331 Response to otp-md4 0 TeSt ext required." The challenge sits in
    // the middle of a sentence, so the parser has to find it there and stop after the seed.
    const QString reply = QStringLiteral("331 Response to otp-%1 %2 %3 ext required.")
                              .arg(QString::fromLatin1(v.algorithm).toLower())
                              .arg(v.count)
                              .arg(QString::fromLatin1(v.seed));
    const std::optional<OtpChallenge> challenge = ParseOtpChallenge(reply);
    // Must be a fatal check, because the next statement dereferences the optional.
    ASSERT_TRUE(challenge) << reply.toStdString();
    EXPECT_EQ(OtpResponse(*challenge, QString::fromLatin1(v.passPhrase)),
              QString::fromLatin1(v.sixWords));
}

INSTANTIATE_TEST_SUITE_P(Rfc2289, OtpVectorTest, ::testing::ValuesIn(kVectors),
                         [](const ::testing::TestParamInfo<Vector> &info) {
                             std::string name = Name(info.param);
                             // Test names may hold only letters, digits and underscores. The cast
                             // is needed because isalnum is undefined for negative char values.
                             for (char &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             // The index keeps names unique even if two rows became equal after
                             // the replacement. Row 0 is named "0_MD4__This_is_a_test___TeSt_0".
                             return std::to_string(info.index) + "_" + name;
                         });

TEST(OtpTest, ParseChallenge)
{
    // The accepted rows mark the limits: a count from 0 to 9999 and a seed of at most 16 ASCII
    // letters and digits. Sixteen letters pass and seventeen do not. 4294967297 is 2^32 + 1, which
    // would turn into a harmless-looking 1 if it were cut to 32 bits, so it has to be refused.
    static const struct
    {
        const char *reply;
        bool found;
        OtpAlgorithm algorithm;
        int sequence;
        const char *seed;
    } rows[] = {
        {"331 Response to otp-md5 499 ke1234 ext required for bob.", true, OtpAlgorithm::Md5, 499,
         "ke1234"},
        {"331 otp-md4 0 a", true, OtpAlgorithm::Md4, 0, "a"},
        {"331 otp-sha1 99 TeSt", true, OtpAlgorithm::Sha1, 99, "TeSt"},
        {"331 OTP-MD5 7 Seed1", true, OtpAlgorithm::Md5, 7, "Seed1"},
        {"331 otp-md5\t12  abcdefghijklmnop", true, OtpAlgorithm::Md5, 12, "abcdefghijklmnop"},
        {"331 otp-md5 9999 s", true, OtpAlgorithm::Md5, 9999, "s"},
        // The first challenge word decides.
        {"331 otp-sha1 5 first otp-md5 6 second", true, OtpAlgorithm::Sha1, 5, "first"},
        // No challenge, or one that breaks the rules.
        {"331 Password required for anonymous.", false, OtpAlgorithm::Md5, 0, ""},
        {"331 Please send your otp-md5-like reply", false, OtpAlgorithm::Md5, 0, ""},
        {"331 xotp-md5 499 ke1234", false, OtpAlgorithm::Md5, 0, ""},
        {"331 otp-md5 499", false, OtpAlgorithm::Md5, 0, ""},
        {"331 otp-md5 ke1234 499", false, OtpAlgorithm::Md5, 0, ""},
        {"331 otp-md5 -1 ke1234", false, OtpAlgorithm::Md5, 0, ""},
        {"331 otp-md5 499 abcdefghijklmnopq", false, OtpAlgorithm::Md5, 0, ""},
        {"331 otp-md5 499 ke-1234", false, OtpAlgorithm::Md5, 0, ""},
        {"331 otp-md5 499 ke1234.", false, OtpAlgorithm::Md5, 0, ""},
        {"331 otp-md5 499 k\xc3\xa9y", false, OtpAlgorithm::Md5, 0, ""},
        {"331 otp-md2 499 ke1234", false, OtpAlgorithm::Md5, 0, ""},
        // The sequence number sets the number of hash rounds: it is bounded.
        {"331 otp-md5 10000 ke1234", false, OtpAlgorithm::Md5, 0, ""},
        {"331 otp-md5 4294967297 ke1234", false, OtpAlgorithm::Md5, 0, ""},
        {"", false, OtpAlgorithm::Md5, 0, ""},
    };
    for (const auto &row : rows) {
        // Decoding as UTF-8 turns the bytes C3 A9 in one seed into a single accented letter, which
        // must be refused although it is a letter.
        const std::optional<OtpChallenge> challenge =
            ParseOtpChallenge(QString::fromUtf8(row.reply));
        ASSERT_EQ(challenge.has_value(), row.found) << row.reply;
        // In rows without a challenge the algorithm, sequence and seed are fillers and are not
        // compared.
        if (!challenge)
            continue;
        EXPECT_EQ(challenge->algorithm, row.algorithm) << row.reply;
        EXPECT_EQ(challenge->sequence, row.sequence) << row.reply;
        EXPECT_EQ(challenge->seed, QString::fromLatin1(row.seed)) << row.reply;
    }
}

TEST(OtpTest, SeedIsCaseInsensitive)
{
    // Both spellings must give the same key, so the seed's case has to be evened out before
    // hashing.
    EXPECT_EQ(OtpKey(OtpAlgorithm::Md5, QStringLiteral("TeSt"), "This is a test.", 3),
              OtpKey(OtpAlgorithm::Md5, QStringLiteral("test"), "This is a test.", 3));
}

TEST(OtpTest, SixWordsOfExtremeValues)
{
    // All zero bits: checksum 0, every index 0. All one bits: each 2-bit group
    // adds 3, 32 * 3 = 96, checksum 0: the last index ends in two zero bits.
    EXPECT_EQ(OtpSixWords(0), QStringLiteral("A A A A A A"));
    // The 64 key bits and 2 checksum bits make 66, or six indexes of 11 bits. Five of them are
    // 2047, "YOKE"; the last is 11111111100, or 2044, "YEAR".
    EXPECT_EQ(OtpSixWords(~uint64_t(0)), QStringLiteral("YOKE YOKE YOKE YOKE YOKE YEAR"));
    // The lowest bit alone: checksum 1, so the last eleven bits are 00000000 1 01.
    EXPECT_EQ(OtpSixWords(1), QStringLiteral("A A A A A ADA"));
}

TEST(OtpTest, DictionaryHasTheStandardShape)
{
    // 2048 distinct words of one to four capital letters; 571 short ones first.
    std::set<std::string> seen;
    int shortWords = 0;
    for (std::size_t i = 0; i < OtpWords.size(); ++i) {
        const std::string word = OtpWords[i];
        ASSERT_GE(word.size(), 1u) << i;
        ASSERT_LE(word.size(), 4u) << i;
        for (char c : word)
            ASSERT_TRUE(c >= 'A' && c <= 'Z') << word;
        if (word.size() < 4) {
            // A short word at index i must have exactly i short words before it. If a long word
            // stood at 571 and a short one at 572, the count would be 571 and the check would
            // fail.
            EXPECT_EQ(shortWords, static_cast<int>(i)) << word;
            ++shortWords;
        }
        seen.insert(word);
    }
    // The set drops repeats, so a duplicate in a list of 2048 words would leave fewer than 2048
    // here.
    EXPECT_EQ(seen.size(), 2048u);
    EXPECT_EQ(shortWords, 571);
}

} // namespace
