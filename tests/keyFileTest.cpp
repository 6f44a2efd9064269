// SPDX-License-Identifier: Apache-2.0
#include "keyfile/keyFile.h"
#include "keyfile/keyFileBytes.h"
#include "keyfile/keySetting.h"

#include "support/environment.h"
#include "support/files.h"
#include "support/process.h"
#include "support/testKeys.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <sys/stat.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdlib>
#include <functional>

using namespace Qx::PlemvarDecrypt;
using QxTest::KeyFormat;
using QxTest::writeFile;

namespace {

// One test key for the whole suite; generating keys is the slow part.
const EVP_PKEY* suiteKey() {
    static const QxTest::PkeyPtr key = QxTest::generateRsaKey();
    return key.get();
}

std::string pkcs8Pem() {
    return QxTest::encodePrivateKey(suiteKey(), KeyFormat::pemPkcs8);
}

std::string expectedComponent(const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(suiteKey(), name, &bn), 1);
    std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return bytes;
}

struct KeyFileCase {
    const char* name;
    // Makes the file in the directory and returns the path to hand the reader.
    std::function<std::string(const QxTest::TempDir&)> make;
    KeyFileError error = KeyFileError::none;
    // Why the case has no Windows counterpart; null where it has.
    const char* posixOnly = nullptr;
    // The refusal's fine kind, where the error alone does not show what the file holds.
    Refusal refusal = Refusal::none;
};

constexpr const char* noModeBits = "Windows has no mode bits: the key file's ACL protects it";
constexpr const char* noSymlinks = "symbolic links need a privilege on Windows";

#if defined(_WIN32)
constexpr bool onWindows = true;
#else
constexpr bool onWindows = false;
#endif

// Skips the case where it cannot be made.
#define QX_SKIP_IF_POSIX_ONLY(testCase)                                                            \
    if (onWindows && (testCase).posixOnly)                                                         \
    GTEST_SKIP() << (testCase).posixOnly

std::ostream& operator<<(std::ostream& out, const KeyFileCase& c) {
    return out << c.name;
}

std::string keyWithMode(const QxTest::TempDir& dir, mode_t mode) {
    return writeFile(dir.file("key.pem"), pkcs8Pem(), mode);
}

#if defined(_WIN32)
// Only the POSIX-only cases use these, and they are skipped before their files are made.
[[noreturn]] std::string posixOnlyFile() {
    throw std::logic_error("a POSIX-only case was run on Windows");
}
std::string keyOwnedBy(const QxTest::TempDir&, int, bool) {
    posixOnlyFile();
}
std::string linkTo(const QxTest::TempDir&, const std::string&) {
    posixOnlyFile();
}
std::string fifo(const QxTest::TempDir&) {
    posixOnlyFile();
}
std::string keyWithExactMode(const QxTest::TempDir&, mode_t) {
    posixOnlyFile();
}
bool notRoot() {
    return true;
}
const std::string characterDevice = "NUL"; // unused: _stat64 does not find it, the case skips
#else
std::string keyOwnedBy(const QxTest::TempDir& dir, mode_t mode, uid_t owner) {
    const std::string path = keyWithMode(dir, mode);
    if (chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0)
        throw std::runtime_error("chown failed");
    return path;
}

std::string linkTo(const QxTest::TempDir& dir, const std::string& target) {
    const std::string link = dir.file("link.pem");
    if (symlink(target.c_str(), link.c_str()) != 0)
        throw std::runtime_error("symlink failed");
    return link;
}

std::string fifo(const QxTest::TempDir& dir) {
    const std::string path = dir.file("fifo");
    if (mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    return path;
}

// A mode the system may quietly drop bits of (set-group-ID, for a group not the test's own):
// the case would test another mode.
std::string keyWithExactMode(const QxTest::TempDir& dir, mode_t mode) {
    const std::string path = keyWithMode(dir, mode);
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || (info.st_mode & 07777) != mode)
        throw std::runtime_error("the key file did not keep its mode");
    return path;
}

// The file is not root's: as root, hand it to another user; otherwise it is ours already.
uid_t notRoot() {
    return geteuid() == 0 ? 65534 : geteuid();
}

const std::string characterDevice = "/dev/zero";
#endif

class RefusedKeyFile : public testing::TestWithParam<KeyFileCase> {};

TEST_P(RefusedKeyFile, GivesNoKeyAndTheFacts) {
    QX_SKIP_IF_POSIX_ONLY(GetParam());
    const QxTest::TempDir dir;
    const std::string path = GetParam().make(dir);
    const LoadedKey key = loadKey(path);
    EXPECT_EQ(key.rsa, nullptr);
    EXPECT_EQ(key.status.error, GetParam().error);
    EXPECT_EQ(errorOf(key.status.refusal), key.status.error);
    EXPECT_EQ(key.status.path, path);
    if (GetParam().refusal != Refusal::none) {
        EXPECT_EQ(key.status.refusal, GetParam().refusal);
    }

    // Disagreement shows only once the key is assembled; every other refusal comes from reading.
    KeyComponents components;
    const KeyFileStatus status = readKeyFile(path, components);
    if (GetParam().error == KeyFileError::inconsistent) {
        EXPECT_TRUE(status.ok());
    } else {
        EXPECT_EQ(status.error, GetParam().error);
        EXPECT_TRUE(components.n.empty() && components.d.empty() && components.p.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedKeyFile,
    testing::Values(
        KeyFileCase{"Missing", [](auto& dir) { return dir.file("absent.pem"); },
                    KeyFileError::notFound},
        KeyFileCase{"DanglingLink", [](auto& dir) { return linkTo(dir, dir.file("absent")); },
                    KeyFileError::notFound, noSymlinks},
        KeyFileCase{"Directory", [](auto& dir) { return dir.path(); },
                    KeyFileError::notRegularFile},
        // Opening must not wait for a writer.
        KeyFileCase{"Fifo", [](auto& dir) { return fifo(dir); }, KeyFileError::notRegularFile,
                    "Windows has no FIFOs in its file system"},
        KeyFileCase{"CharacterDevice", [](auto&) { return characterDevice; },
                    KeyFileError::notRegularFile,
                    "the C runtime cannot look a Windows device (NUL) up by its name"},
        KeyFileCase{"OneByteOver64KiB",
                    [](auto& dir) {
                        std::string bytes = pkcs8Pem();
                        bytes.resize(maxKeyFileSize + 1, '\n');
                        return writeFile(dir.file("big.pem"), bytes);
                    },
                    KeyFileError::tooLarge},
        KeyFileCase{"Empty", [](auto& dir) { return writeFile(dir.file("k"), ""); },
                    KeyFileError::notParsable},
        KeyFileCase{"Garbage", [](auto& dir) { return writeFile(dir.file("k"), "not a key\n"); },
                    KeyFileError::notParsable},
        KeyFileCase{"TruncatedPem",
                    [](auto& dir) {
                        const std::string pem = pkcs8Pem();
                        return writeFile(dir.file("k"), pem.substr(0, pem.size() / 2));
                    },
                    KeyFileError::notParsable},
        KeyFileCase{"TruncatedDer",
                    [](auto& dir) {
                        const std::string der =
                            QxTest::encodePrivateKey(suiteKey(), KeyFormat::derPkcs1);
                        return writeFile(dir.file("k"), der.substr(0, der.size() - 1));
                    },
                    KeyFileError::notParsable},
        KeyFileCase{"EncryptedPkcs8Pem",
                    [](auto& dir) {
                        return writeFile(dir.file("k"), QxTest::encodeEncryptedPrivateKey(
                                                            suiteKey(), KeyFormat::pemPkcs8));
                    },
                    KeyFileError::encrypted},
        KeyFileCase{"EncryptedPkcs1Pem",
                    [](auto& dir) {
                        return writeFile(dir.file("k"), QxTest::encodeEncryptedPrivateKey(
                                                            suiteKey(), KeyFormat::pemPkcs1));
                    },
                    KeyFileError::encrypted},
        KeyFileCase{"EncryptedPkcs8Der",
                    [](auto& dir) {
                        return writeFile(dir.file("k"), QxTest::encodeEncryptedPrivateKey(
                                                            suiteKey(), KeyFormat::derPkcs8));
                    },
                    KeyFileError::encrypted},
        KeyFileCase{"PublicKeyOnly",
                    [](auto& dir) {
                        return writeFile(dir.file("k"), QxTest::encodePublicKeyPem(suiteKey()));
                    },
                    KeyFileError::publicOnly},
        KeyFileCase{"EcKey",
                    [](auto& dir) {
                        return writeFile(dir.file("k"),
                                         QxTest::encodePrivateKey(QxTest::generateEcKey().get(),
                                                                  KeyFormat::pemPkcs8));
                    },
                    KeyFileError::notRsa},
        KeyFileCase{"RsaPssKey",
                    [](auto& dir) {
                        return writeFile(dir.file("k"),
                                         QxTest::encodePrivateKey(
                                             QxTest::generateRsaKey(1024, 2, "RSA-PSS").get(),
                                             KeyFormat::pemPkcs8));
                    },
                    KeyFileError::notRsa},
        KeyFileCase{"ThreePrimes",
                    [](auto& dir) {
                        return writeFile(dir.file("k"), QxTest::encodePrivateKey(
                                                            QxTest::generateRsaKey(1024, 3).get(),
                                                            KeyFormat::pemPkcs1));
                    },
                    KeyFileError::tooManyPrimes},
        // Only PEM and DER, PKCS #8 and PKCS #1, though OpenSSL reads more.
        KeyFileCase{
            "MicrosoftKeyBlob",
            [](auto& dir) { return writeFile(dir.file("k"), QxTest::encodeMsBlob(suiteKey())); },
            KeyFileError::notParsable},
        KeyFileCase{"MicrosoftPvk",
                    [](auto& dir) {
                        return writeFile(dir.file("k"), QxTest::encodePvk(suiteKey(), false));
                    },
                    KeyFileError::notParsable},
        KeyFileCase{
            "EncryptedMicrosoftPvk",
            [](auto& dir) { return writeFile(dir.file("k"), QxTest::encodePvk(suiteKey(), true)); },
            KeyFileError::encrypted},
        KeyFileCase{"DerWithTrailingBytes",
                    [](auto& dir) {
                        return writeFile(dir.file("k"),
                                         QxTest::encodePrivateKey(suiteKey(), KeyFormat::derPkcs1) +
                                             "trailing");
                    },
                    KeyFileError::notParsable},
        KeyFileCase{"Pkcs1Version1WithTwoPrimes",
                    [](auto& dir) {
                        std::string der = QxTest::encodePrivateKey(suiteKey(), KeyFormat::derPkcs1);
                        const std::size_t version = 2 + (der[1] & 0x7f) + 2;
                        if (der.compare(version - 2, 2, "\x02\x01") != 0 || der[version] != 0)
                            throw std::runtime_error("unexpected PKCS #1 layout");
                        der[version] = 1;
                        return writeFile(dir.file("k"), der);
                    },
                    KeyFileError::notParsable, nullptr, Refusal::versionOneTwoPrimes},
        // A key has one PKCS #8 wrapper: one more is refused on its own, before any is read
        // deeper, so that wrappers nested thousands deep cannot use up a host thread's stack.
        KeyFileCase{"DerPkcs8WrappedTwice",
                    [](auto& dir) {
                        return writeFile(dir.file("k"),
                                         QxTest::wrappedInPkcs8(QxTest::encodePrivateKey(
                                             suiteKey(), KeyFormat::derPkcs8)));
                    },
                    KeyFileError::notParsable, nullptr, Refusal::nestedTooDeep},
        KeyFileCase{"PemPkcs8NestedThousandsDeep",
                    [](auto& dir) {
                        std::string der = QxTest::encodePrivateKey(suiteKey(), KeyFormat::derPkcs8);
                        for (int i = 0; i < 1500; ++i)
                            der = QxTest::wrappedInPkcs8(der);
                        const std::string text = QxTest::toBase64(der, true);
                        std::string pem = "-----BEGIN PRIVATE KEY-----\n";
                        for (std::size_t at = 0; at < text.size(); at += 64)
                            pem += text.substr(at, 64) + "\n";
                        pem += "-----END PRIVATE KEY-----\n";
                        if (pem.size() > maxKeyFileSize)
                            throw std::runtime_error("the nested file is too large");
                        return writeFile(dir.file("k"), pem);
                    },
                    KeyFileError::notParsable, nullptr, Refusal::nestedTooDeep},
        KeyFileCase{"PemWithCommentHeader",
                    [](auto& dir) {
                        std::string pem = QxTest::encodePrivateKey(suiteKey(), KeyFormat::pemPkcs1);
                        pem.insert(pem.find('\n') + 1, "Comment: deployed key\n\n");
                        return writeFile(dir.file("k"), pem);
                    },
                    KeyFileError::notParsable, nullptr, Refusal::headerLines},
        // What openssl pkcs12 -nokeys writes: attribute lines, then a certificate only.
        KeyFileCase{"CertificateExportWithBagAttributes",
                    [](auto& dir) {
                        return writeFile(dir.file("k"),
                                         "Bag Attributes\n    friendlyName: host\n"
                                         "subject=CN = host\n-----BEGIN CERTIFICATE-----\n"
                                         "MIIBAAAA\n-----END CERTIFICATE-----\n");
                    },
                    KeyFileError::notParsable, nullptr, Refusal::noPrivateKey},
        KeyFileCase{"TwoPrivateKeys",
                    [](auto& dir) {
                        return writeFile(
                            dir.file("k"),
                            QxTest::encodePublicKeyPem(suiteKey()) + pkcs8Pem() +
                                QxTest::encodePrivateKey(suiteKey(), KeyFormat::pemPkcs1));
                    },
                    KeyFileError::notParsable, nullptr, Refusal::severalPrivateKeys},
        KeyFileCase{"Pkcs1UnknownVersion",
                    [](auto& dir) {
                        // SEQUENCE (long length), then INTEGER version 0: made 2.
                        std::string der = QxTest::encodePrivateKey(suiteKey(), KeyFormat::derPkcs1);
                        const std::size_t version = 2 + (der[1] & 0x7f) + 2;
                        if (der.compare(version - 2, 2, "\x02\x01") != 0 || der[version] != 0)
                            throw std::runtime_error("unexpected PKCS #1 layout");
                        der[version] = 2;
                        return writeFile(dir.file("k"), der);
                    },
                    KeyFileError::notParsable},
        // One OAEP block with SHA-1 takes 42 bytes around its plaintext, and an empty plaintext
        // is a failure: nothing could ever decrypt.
        KeyFileCase{"ModulusOf42Bytes",
                    [](auto& dir) {
                        QxTest::PkeyPtr key;
                        do
                            key = QxTest::smallRsaKey(168);
                        while (EVP_PKEY_get_size(key.get()) != 42);
                        return writeFile(dir.file("k"),
                                         QxTest::encodePrivateKey(key.get(), KeyFormat::pemPkcs1));
                    },
                    KeyFileError::tooSmall},
        KeyFileCase{"ComponentsDisagree",
                    [](auto& dir) {
                        return writeFile(
                            dir.file("k"),
                            QxTest::encodePrivateKey(QxTest::withAlteredComponent(
                                                         suiteKey(), OSSL_PKEY_PARAM_RSA_EXPONENT1)
                                                         .get(),
                                                     KeyFormat::pemPkcs1));
                    },
                    KeyFileError::inconsistent},
        KeyFileCase{"OthersMayRead", [](auto& dir) { return keyWithMode(dir, 0604); },
                    KeyFileError::tooOpen, noModeBits},
        KeyFileCase{"OthersMayWrite", [](auto& dir) { return keyWithMode(dir, 0602); },
                    KeyFileError::tooOpen, noModeBits},
        KeyFileCase{"OthersMayRun", [](auto& dir) { return keyWithMode(dir, 0601); },
                    KeyFileError::tooOpen, noModeBits},
        KeyFileCase{"EveryoneMayRead", [](auto& dir) { return keyWithMode(dir, 0644); },
                    KeyFileError::tooOpen, noModeBits},
        KeyFileCase{"GroupMayWrite", [](auto& dir) { return keyWithMode(dir, 0620); },
                    KeyFileError::tooOpen, noModeBits},
        KeyFileCase{"GroupMayRun", [](auto& dir) { return keyWithMode(dir, 0610); },
                    KeyFileError::tooOpen, noModeBits},
        // The owner's bits and the set-user-ID, set-group-ID and sticky bits are not looked at,
        // and do not excuse the rest.
        KeyFileCase{"OthersMayReadSpecialBitsSet",
                    [](auto& dir) { return keyWithMode(dir, 07604); }, KeyFileError::tooOpen,
                    noModeBits},
        KeyFileCase{"GroupMayReadNotRootsFile",
                    [](auto& dir) { return keyOwnedBy(dir, 0640, notRoot()); },
                    KeyFileError::tooOpen, noModeBits},
        // The checks apply to the file behind a link.
        KeyFileCase{"LinkToOpenFile", [](auto& dir) { return linkTo(dir, keyWithMode(dir, 0644)); },
                    KeyFileError::tooOpen, noSymlinks}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RefusedKeyFile, GivesTheModeAndTheGrantAtFault) {
    if (onWindows)
        GTEST_SKIP() << noModeBits;
    const QxTest::TempDir dir;
    const std::string path = keyWithMode(dir, 0644);
    KeyComponents components;
    const KeyFileStatus status = readKeyFile(path, components);
    EXPECT_EQ(status.refusal, Refusal::everyoneMay);
    EXPECT_EQ(status.file.mode, 0644u);
    EXPECT_EQ(status.grant.who, AclTag::other);
    EXPECT_EQ(status.grant.permissions, 4u);
}

class AcceptedKeyFile : public testing::TestWithParam<KeyFileCase> {};

TEST_P(AcceptedKeyFile, GivesTheKeysComponents) {
    QX_SKIP_IF_POSIX_ONLY(GetParam());
    const QxTest::TempDir dir;
    const std::string path = GetParam().make(dir);
    KeyComponents components;
    const KeyFileStatus status = readKeyFile(path, components);
    ASSERT_TRUE(status.ok()) << static_cast<int>(status.refusal);
    EXPECT_EQ(status.refusal, Refusal::none);
    EXPECT_TRUE(status.path.empty());
    EXPECT_EQ(components.n, expectedComponent(OSSL_PKEY_PARAM_RSA_N));
    EXPECT_EQ(components.e, expectedComponent(OSSL_PKEY_PARAM_RSA_E));
    EXPECT_EQ(components.d, expectedComponent(OSSL_PKEY_PARAM_RSA_D));
    EXPECT_EQ(components.p, expectedComponent(OSSL_PKEY_PARAM_RSA_FACTOR1));
    EXPECT_EQ(components.q, expectedComponent(OSSL_PKEY_PARAM_RSA_FACTOR2));
    EXPECT_EQ(components.dP, expectedComponent(OSSL_PKEY_PARAM_RSA_EXPONENT1));
    EXPECT_EQ(components.dQ, expectedComponent(OSSL_PKEY_PARAM_RSA_EXPONENT2));
    EXPECT_EQ(components.qInv, expectedComponent(OSSL_PKEY_PARAM_RSA_COEFFICIENT1));

    const LoadedKey key = loadKey(path);
    ASSERT_NE(key.rsa, nullptr) << static_cast<int>(key.status.refusal);
    EXPECT_TRUE(key.status.ok());
}

KeyFileCase format(const char* name, KeyFormat keyFormat) {
    return {name,
            [keyFormat](auto& dir) {
                return writeFile(dir.file("key"), QxTest::encodePrivateKey(suiteKey(), keyFormat));
            },
            KeyFileError::none};
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedKeyFile,
    testing::Values(
        format("PemPkcs8", KeyFormat::pemPkcs8), format("PemPkcs1", KeyFormat::pemPkcs1),
        format("DerPkcs8", KeyFormat::derPkcs8), format("DerPkcs1", KeyFormat::derPkcs1),
        KeyFileCase{"OwnerReadOnly",
                    [](auto& dir) {
                        return keyWithMode(dir, 0400);
                    }},
        // Only the group's and others' bits count, as for OpenSSH's and PostgreSQL's key files.
        KeyFileCase{"OwnerMayRun", [](auto& dir) { return keyWithExactMode(dir, 0700); },
                    KeyFileError::none, noModeBits},
        KeyFileCase{"OwnerMayReadAndRun", [](auto& dir) { return keyWithExactMode(dir, 0500); },
                    KeyFileError::none, noModeBits},
        KeyFileCase{"SetUserId", [](auto& dir) { return keyWithExactMode(dir, 04600); },
                    KeyFileError::none, noModeBits},
        KeyFileCase{"SetGroupId", [](auto& dir) { return keyWithExactMode(dir, 02600); },
                    KeyFileError::none, noModeBits},
        KeyFileCase{"Sticky", [](auto& dir) { return keyWithExactMode(dir, 01600); },
                    KeyFileError::none, noModeBits},
        KeyFileCase{"EveryBitTheOwnerMaySet",
                    [](auto& dir) { return keyWithExactMode(dir, 07700); }, KeyFileError::none,
                    noModeBits},
        KeyFileCase{"LinkToPrivateFile",
                    [](auto& dir) { return linkTo(dir, keyWithMode(dir, 0600)); },
                    KeyFileError::none, noSymlinks},
        // The one private key, whatever other blocks stand around it.
        KeyFileCase{"PublicKeyBeforeTheKey",
                    [](auto& dir) {
                        return writeFile(dir.file("k"),
                                         QxTest::encodePublicKeyPem(suiteKey()) + pkcs8Pem());
                    }},
        KeyFileCase{"KeyBetweenOtherBlocks",
                    [](auto& dir) {
                        const std::string pub = QxTest::encodePublicKeyPem(suiteKey());
                        return writeFile(
                            dir.file("k"),
                            "text before\n" + pub +
                                QxTest::encodePrivateKey(suiteKey(), KeyFormat::pemPkcs1) + pub);
                    }},
        // A BEGIN line without its END starts no block, even where a later block ends as it
        // would (a file appended to after a write that stopped halfway).
        KeyFileCase{"TruncatedBlockBeforeTheKey",
                    [](auto& dir) {
                        const std::string pem = pkcs8Pem();
                        return writeFile(dir.file("k"), pem.substr(0, pem.size() / 2) + "\n" + pem);
                    }},
        KeyFileCase{"CrlfLinesAroundTheKey",
                    [](auto& dir) {
                        std::string pem = QxTest::encodePublicKeyPem(suiteKey()) +
                                          QxTest::encodePrivateKey(suiteKey(), KeyFormat::pemPkcs1);
                        for (std::size_t at = 0; (at = pem.find('\n', at)) != std::string::npos;
                             at += 2)
                            pem.insert(at, "\r");
                        return writeFile(dir.file("k"), pem);
                    }},
        KeyFileCase{"Exactly64KiB",
                    [](auto& dir) {
                        std::string bytes = pkcs8Pem();
                        bytes.resize(maxKeyFileSize, '\n');
                        return writeFile(dir.file("big.pem"), bytes);
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AcceptedKeyFile, GroupMayReadRootsFile) {
#if defined(_WIN32)
    GTEST_SKIP() << noModeBits;
#else
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a root-owned file";
    const QxTest::TempDir dir;
    const std::string path = keyOwnedBy(dir, 0640, 0);
    KeyComponents components;
    EXPECT_TRUE(readKeyFile(path, components).ok());
#endif
}

// The smallest modulus whose block holds a plaintext of one byte.
TEST(AcceptedKeyFile, ModulusOf43Bytes) {
    QxTest::PkeyPtr small;
    do
        small = QxTest::smallRsaKey(172);
    while (EVP_PKEY_get_size(small.get()) != 43);
    const QxTest::TempDir dir;
    const std::string path =
        writeFile(dir.file("k"), QxTest::encodePrivateKey(small.get(), KeyFormat::pemPkcs1));
    const LoadedKey key = loadKey(path);
    EXPECT_NE(key.rsa, nullptr) << static_cast<int>(key.status.refusal);
}

// The access ACL, set with setfacl (package acl) on a 0600 file of the test's own user, and
// another user that is not the test's.
struct AclCase {
    const char* name;
    std::vector<std::string> entries; // setfacl -m arguments in turn; {other}: not the test's id
    Refusal refusal = Refusal::none;  // none where the key is accepted
    AclGrant grant{};                 // the entry at fault; id 0 stands for {other}
};

std::ostream& operator<<(std::ostream& out, const AclCase& c) {
    return out << c.name;
}

class KeyFileAcl : public testing::TestWithParam<AclCase> {};

TEST_P(KeyFileAcl, IsHeldToTheRule) {
#if defined(_WIN32)
    GTEST_SKIP()
        << "POSIX ACLs: on Windows the key file's own ACL, the administrator's, protects it";
#else
    const QxTest::TempDir dir;
    const std::string path = keyWithMode(dir, 0600);
    const std::string other = geteuid() == 1 ? "2" : "1";
    for (std::string entry : GetParam().entries) {
        if (const std::size_t at = entry.find("{other}"); at != std::string::npos)
            entry.replace(at, 7, other);
        const QxTest::ProcessResult set =
            QxTest::runProcess({"/usr/bin/setfacl", "-m", entry, path}, {}, "");
        if (set.err.find("not supported") != std::string::npos)
            GTEST_SKIP() << "the temporary directory's file system keeps no ACLs: " << set.err;
        ASSERT_EQ(set.exitCode, 0) << "setfacl (package acl): " << set.err;
    }
    KeyComponents components;
    const KeyFileStatus status = readKeyFile(path, components);
    EXPECT_EQ(status.refusal, GetParam().refusal);
    if (GetParam().refusal == Refusal::none)
        return;
    EXPECT_EQ(status.error, KeyFileError::tooOpen);
    EXPECT_EQ(status.grant.who, GetParam().grant.who);
    EXPECT_EQ(status.grant.id, static_cast<unsigned>(std::stoul(other)));
    EXPECT_EQ(status.grant.permissions, GetParam().grant.permissions);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyFileAcl,
    testing::Values(
        AclCase{"AnotherUserReads", {"u:{other}:r"}, Refusal::userThroughAcl, {AclTag::user, 0, 4}},
        AclCase{"AnotherUserReadsOnlyThroughTheMask", {"u:{other}:r", "m::-"}},
        AclCase{
            "AnotherUserChanges", {"u:{other}:w"}, Refusal::userThroughAcl, {AclTag::user, 0, 2}},
        AclCase{
            "NamedGroupChanges", {"g:{other}:w"}, Refusal::groupMayChange, {AclTag::group, 0, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

class KeyFileSetting : public testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv(keyFileVariable))
            saved_ = value;
    }
    void TearDown() override {
        if (saved_)
            QxTest::setVariable(keyFileVariable, *saved_);
        else
            QxTest::unsetVariable(keyFileVariable);
    }

private:
    std::optional<std::string> saved_;
};

TEST_F(KeyFileSetting, TheVariableNamesTheFile) {
    QxTest::setVariable(keyFileVariable, "/srv/keys/host.pem");
    EXPECT_EQ(configuredKeyPath(), "/srv/keys/host.pem");
}

TEST_F(KeyFileSetting, UnsetOrEmptyMeansTheDefault) {
    QxTest::unsetVariable(keyFileVariable);
    EXPECT_EQ(configuredKeyPath(), defaultKeyPath());
    QxTest::setVariable(keyFileVariable, "");
    EXPECT_EQ(configuredKeyPath(), defaultKeyPath());
    const std::string suffix = "/QxPlemvarDecrypt10/decryption-key.pem";
    EXPECT_EQ(defaultKeyPath().substr(defaultKeyPath().size() - suffix.size()), suffix);
}

} // namespace
