/*
 * Checks that files are signed and verified with a key pair, and that keys and signatures survive
 * being written as base64 text. Tests with several inputs go through a table of named cases: the
 * loop puts the name into the trace and applies the same expectations to each row, so a new case
 * is usually just a new row. Files are made in a temporary tree and key pairs are generated on the
 * spot, so no stored key is needed. The error pointer of signing and checking is optional, so
 * calls that fail are made both with and without it.
 */
#include "sign/Signature.h"

#include "NoiseBytes.h"
#include "TempTree.h"

#include <QRegularExpression>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace {

// Larger than one read block of the signer and not a whole number of blocks, so that the
// last, short block is hashed too.
constexpr int MultiBlockSize = 3 * 64 * 1024 + 1234;

// Returns a copy with the lowest bit of one byte inverted, so the result differs from the input in
// that byte whatever its value: 0x61 becomes 0x60. The parameter is taken by value, so the
// caller's array stays as it was. The index has to lie inside the array, which rules out an empty
// one.
QByteArray Flipped(QByteArray bytes, qsizetype index)
{
    bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
    return bytes;
}

class SignatureTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite, so the tests can use the signer without
    // initialising it themselves.
    static void SetUpTestSuite() { ASSERT_TRUE(Signature::Initialise()); }

    TempTree tree;
};

// ---------------------------------------------------------------------------------------------
// Signing and checking

TEST_F(SignatureTest, SignedFilesVerifyWhateverTheirSize)
{
    // The sizes are 0, 23, 65536 and 197842 bytes: nothing to read, less than a block, a block
    // with no rest, and three blocks plus 1234 bytes.
    const struct
    {
        const char *name;
        QByteArray content;
    } cases[] = {
        {"empty", QByteArray()},
        {"small", QByteArrayLiteral("PayrollSys release 7.4\n")},
        {"exactly one block", Noise(64 * 1024)},
        {"several blocks and a short one", Noise(MultiBlockSize)},
    };
    const Signature::TKeyPair pair = Signature::GenerateKeyPair();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = tree.File(QString::fromLatin1(c.name), c.content);
        QString error;
        const auto signature = Signature::SignFile(path, pair.Secret, &error);
        // Ends the whole test, not just this round, because the optional is dereferenced below.
        ASSERT_TRUE(signature) << qPrintable(error);
        EXPECT_EQ(signature->size(), Signature::SignatureBytes);
        EXPECT_EQ(Signature::VerifyFile(path, *signature, pair.Public, &error),
                  Signature::TVerdict::Valid)
            << qPrintable(error);
        // The signature is a function of the content and the key only.
        EXPECT_EQ(Signature::SignFile(path, pair.Secret, nullptr), signature);
    }
}

// Starts from a genuine file, signature and public key, and spoils one of the three per case. A
// signature or key of the wrong size has to come out as Invalid too, not as a verdict of another
// kind.
TEST_F(SignatureTest, AnyChangeToFileSignatureOrKeyMakesItInvalid)
{
    const Signature::TKeyPair pair = Signature::GenerateKeyPair();
    const Signature::TKeyPair otherPair = Signature::GenerateKeyPair();
    const QByteArray content = Noise(MultiBlockSize);
    const QString original = tree.File(QStringLiteral("original"), content);
    const auto signature = Signature::SignFile(original, pair.Secret, nullptr);
    ASSERT_TRUE(signature);
    // Differs from the original in a single bit and is signed with the same secret key. Its
    // signature is therefore genuine and well formed, and can fail on the original only because
    // the content is not the one it was made for.
    const QString other = tree.File(QStringLiteral("other"), Flipped(content, 0));
    const auto otherSignature = Signature::SignFile(other, pair.Secret, nullptr);
    ASSERT_TRUE(otherSignature);

    struct TInputs
    {
        QByteArray file;
        QByteArray signature;
        QByteArray publicKey;
    };
    // The lambdas with [&] read the key pairs and the second signature in place, so those have to
    // outlive the table.
    const struct
    {
        const char *name;
        std::function<void(TInputs &)> change;
    } cases[] = {
        {"first byte of the file flipped", [](TInputs &in) { in.file = Flipped(in.file, 0); }},
        {"middle byte of the file flipped",
         [](TInputs &in) { in.file = Flipped(in.file, in.file.size() / 2); }},
        {"last byte of the file flipped",
         [](TInputs &in) { in.file = Flipped(in.file, in.file.size() - 1); }},
        {"file one byte short", [](TInputs &in) { in.file.chop(1); }},
        {"file one byte longer", [](TInputs &in) { in.file.append('\0'); }},
        {"first byte of the signature flipped",
         [](TInputs &in) { in.signature = Flipped(in.signature, 0); }},
        {"last byte of the signature flipped",
         [](TInputs &in) { in.signature = Flipped(in.signature, in.signature.size() - 1); }},
        {"signature of another file", [&](TInputs &in) { in.signature = *otherSignature; }},
        {"signature all zeros",
         [](TInputs &in) { in.signature = QByteArray(Signature::SignatureBytes, '\0'); }},
        {"signature one byte short", [](TInputs &in) { in.signature.chop(1); }},
        {"signature one byte longer", [](TInputs &in) { in.signature.append('\0'); }},
        {"signature empty", [](TInputs &in) { in.signature.clear(); }},
        {"another public key", [&](TInputs &in) { in.publicKey = otherPair.Public; }},
        {"public key flipped", [](TInputs &in) { in.publicKey = Flipped(in.publicKey, 5); }},
        {"public key one byte short", [](TInputs &in) { in.publicKey.chop(1); }},
        {"public key empty", [](TInputs &in) { in.publicKey.clear(); }},
        {"secret key given as the public key", [&](TInputs &in) { in.publicKey = pair.Secret; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies of the genuine inputs for each round, so that one case's change does not
        // carry over into the next.
        TInputs in{content, *signature, pair.Public};
        c.change(in);
        // The same name is used in each round, so the test counts on the new content replacing the
        // old. If the first tampered file stayed in place, the later cases would be Invalid
        // because of it and prove nothing of their own.
        const QString path = tree.File(QStringLiteral("tampered"), in.file);
        QString error;
        EXPECT_EQ(Signature::VerifyFile(path, in.signature, in.publicKey, &error),
                  Signature::TVerdict::Invalid);
        EXPECT_EQ(Signature::VerifyFile(path, in.signature, in.publicKey, nullptr),
                  Signature::TVerdict::Invalid);
    }
    // The untouched inputs still hold, so the cases above fail for their change alone.
    EXPECT_EQ(Signature::VerifyFile(original, *signature, pair.Public, nullptr),
              Signature::TVerdict::Valid);
}

// A file that cannot be read says nothing about its signature, so the verdict is kept apart from
// Invalid. Signature and key are genuine here, which leaves the path as the cause.
TEST_F(SignatureTest, FileThatCannotBeReadIsUnreadableAndNamed)
{
    const Signature::TKeyPair pair = Signature::GenerateKeyPair();
    const auto signature =
        Signature::SignFile(tree.File(QStringLiteral("signed")), pair.Secret, nullptr);
    ASSERT_TRUE(signature);
    const struct
    {
        const char *name;
        QString path;
    } cases[] = {
        {"missing file", tree.Path(QStringLiteral("no-such-package.zip"))},
        {"directory", tree.Dir(QStringLiteral("a-directory"))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_EQ(Signature::VerifyFile(c.path, *signature, pair.Public, &error),
                  Signature::TVerdict::Unreadable);
        EXPECT_TRUE(error.contains(c.path)) << qPrintable(error);
        EXPECT_EQ(Signature::VerifyFile(c.path, *signature, pair.Public, nullptr),
                  Signature::TVerdict::Unreadable);

        // The text left by VerifyFile already contains the path. Without the clear, the check
        // below would pass even if SignFile wrote no message.
        error.clear();
        EXPECT_FALSE(Signature::SignFile(c.path, pair.Secret, &error));
        EXPECT_TRUE(error.contains(c.path)) << qPrintable(error);
        EXPECT_FALSE(Signature::SignFile(c.path, pair.Secret, nullptr));
    }
}

// The file is readable, so the key is the one thing left to refuse. With 64 bytes expected, the
// keys tried have 0, 32, 63 and 65; the longest begins with the whole genuine key, which catches a
// signer that merely uses the first 64 bytes.
TEST_F(SignatureTest, SignFileRefusesAKeyOfTheWrongSize)
{
    const Signature::TKeyPair pair = Signature::GenerateKeyPair();
    const QString path = tree.File(QStringLiteral("package"));
    const struct
    {
        const char *name;
        QByteArray key;
    } cases[] = {
        {"empty", QByteArray()},
        {"the public key", pair.Public},
        {"one byte short", pair.Secret.left(Signature::SecretKeyBytes - 1)},
        {"one byte longer", pair.Secret + QByteArray(1, '\0')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_FALSE(Signature::SignFile(path, c.key, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(Signature::SignFile(path, c.key, nullptr));
    }
}

// ---------------------------------------------------------------------------------------------
// Keys

TEST_F(SignatureTest, GeneratedKeyPairsHaveTheirSizesAndDiffer)
{
    const Signature::TKeyPair first = Signature::GenerateKeyPair();
    const Signature::TKeyPair second = Signature::GenerateKeyPair();
    EXPECT_EQ(first.Public.size(), Signature::PublicKeyBytes);
    EXPECT_EQ(first.Secret.size(), Signature::SecretKeyBytes);
    // A generator that started from a fixed seed on each call would pass the size checks above and
    // fail here.
    EXPECT_NE(first.Public, second.Public);
    EXPECT_NE(first.Secret, second.Secret);
}

// The id is the first 8 bytes of the public key in lower-case hex, two characters per byte: a key
// that begins with 0a ff has an id that begins with "0aff". Keys that share those 8 bytes share
// the id, which two freshly generated ones practically never do.
TEST_F(SignatureTest, KeyIdIsSixteenHexCharactersAndTellsKeysApart)
{
    const Signature::TKeyPair first = Signature::GenerateKeyPair();
    const Signature::TKeyPair second = Signature::GenerateKeyPair();
    const QRegularExpression hex(QStringLiteral("^[0-9a-f]{16}$"));
    for (const auto *pair : {&first, &second}) {
        const QString id = Signature::KeyId(pair->Public);
        EXPECT_TRUE(hex.match(id).hasMatch()) << qPrintable(id);
        EXPECT_EQ(id, QString::fromLatin1(pair->Public.left(8).toHex()));
        EXPECT_EQ(Signature::KeyId(pair->Public), id);
    }
    EXPECT_NE(Signature::KeyId(first.Public), Signature::KeyId(second.Public));
}

// ---------------------------------------------------------------------------------------------
// Text form

TEST_F(SignatureTest, TextFormRoundTrips)
{
    const Signature::TKeyPair pair = Signature::GenerateKeyPair();
    const auto signature =
        Signature::SignFile(tree.File(QStringLiteral("package")), pair.Secret, nullptr);
    ASSERT_TRUE(signature);
    const struct
    {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"public key", pair.Public},
        {"secret key", pair.Secret},
        {"signature", *signature},
        {"all ones", QByteArray(Signature::PublicKeyBytes, '\xff')},
        {"all zeros", QByteArray(Signature::SignatureBytes, '\0')},
    };
    // Standard base64 alphabet, padding and a line end. 32 bytes give 44 characters with one '=',
    // 64 bytes give 88 with two, hence the {0,2}.
    const QRegularExpression oneLine(QStringLiteral("^[A-Za-z0-9+/]+={0,2}\n$"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray text = Signature::ToText(c.bytes);
        EXPECT_TRUE(oneLine.match(QString::fromLatin1(text)).hasMatch()) << text.constData();
        EXPECT_EQ(Signature::FromText(text, int(c.bytes.size())), c.bytes);
    }
}

// The expected value is an optional, in which no value means that the text is refused.
TEST_F(SignatureTest, FromTextTakesOnlyOneCanonicalBase64TextOfTheSize)
{
    const QByteArray key = Noise(Signature::PublicKeyBytes);
    const QByteArray text = key.toBase64(); // 43 characters and one '='
    // 32 bytes are ten groups of three and a rest of two, so 11 groups of 4 characters make 44,
    // the last one padded with a single '='. The cases that edit the text by position or padding
    // rely on this.
    ASSERT_EQ(text.size(), 44);
    ASSERT_TRUE(text.endsWith('=') && !text.endsWith("=="));
    const QByteArray ones(Signature::PublicKeyBytes, '\xff'); // "////...", "____..." in url form
    const QByteArray zeros(Signature::PublicKeyBytes, '\0');  // "AAAA...A="
    QByteArray nonCanonicalZeros = zeros.toBase64();
    // The last character before the '=' carries 4 bits of data and 2 that are unused. 'A' stands
    // for 0 and 'B' for 1, so a lenient decoder reads 32 zero bytes from either text, and one key
    // would have several spellings.
    nonCanonicalZeros[42] = 'B'; // sets one of the two unused low bits

    // 31, 32 and 33 bytes all encode to 44 characters, with two, one and no '=', so the length of
    // the text cannot tell them apart and the decoded size has to be compared. White space is
    // accepted around the text but not inside it.
    const struct
    {
        const char *name;
        QByteArray text;
        int size;
        std::optional<QByteArray> expected;
    } cases[] = {
        {"bare", text, Signature::PublicKeyBytes, key},
        {"trailing newline", text + '\n', Signature::PublicKeyBytes, key},
        {"trailing CR LF", text + "\r\n", Signature::PublicKeyBytes, key},
        {"surrounding white space", " \t\n" + text + " \t\r\n", Signature::PublicKeyBytes, key},
        {"all ones", ones.toBase64(), Signature::PublicKeyBytes, ones},
        {"one byte short", key.left(31).toBase64(), Signature::PublicKeyBytes, std::nullopt},
        {"one byte longer", (key + 'x').toBase64(), Signature::PublicKeyBytes, std::nullopt},
        {"a signature's length", Noise(Signature::SignatureBytes).toBase64(),
         Signature::PublicKeyBytes, std::nullopt},
        {"32 bytes where 64 are asked for", text, Signature::SecretKeyBytes, std::nullopt},
        {"non-base64 character", QByteArray(text).replace(10, 1, "!"), Signature::PublicKeyBytes,
         std::nullopt},
        {"url-safe alphabet", ones.toBase64(QByteArray::Base64UrlEncoding),
         Signature::PublicKeyBytes, std::nullopt},
        {"embedded space", QByteArray(text).insert(20, ' '), Signature::PublicKeyBytes,
         std::nullopt},
        {"embedded newline", QByteArray(text).insert(20, '\n'), Signature::PublicKeyBytes,
         std::nullopt},
        {"missing padding", text.chopped(1), Signature::PublicKeyBytes, std::nullopt},
        {"extra padding", text + '=', Signature::PublicKeyBytes, std::nullopt},
        {"unused bits set", nonCanonicalZeros, Signature::PublicKeyBytes, std::nullopt},
        {"two lines", text + '\n' + text + '\n', Signature::PublicKeyBytes, std::nullopt},
        {"empty", QByteArray(), Signature::PublicKeyBytes, std::nullopt},
        {"white space only", " \n", Signature::PublicKeyBytes, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Signature::FromText(c.text, c.size), c.expected) << c.text.constData();
    }
}

} // namespace
