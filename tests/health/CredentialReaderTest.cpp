// The credential reader against files written by the openssl command line,
// in a sandbox root with a scripted dmidecode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "HealthTestSupport.h"
#include "health/ilousercheck.h"
#include "health/ilouserlib.h"

namespace {

// The identifier from dmidecode and the libcrypto candidate list outlive a single read, so the
// fixture resets both around a test: the identifier in SetUp, the list in TearDown. The sandbox
// and the two buffers are members, and gtest builds a new fixture object per test, so files and
// traces don't carry over.
class CredentialReaderTest : public ::testing::Test {
protected:
    // Each test starts as a new process would: no machine identifier known.
    void SetUp() override { ForgetMachineId(); }
    void TearDown() override {
        // A test may have pointed the loader at library paths that don't exist. Passing null and 0
        // goes back to the built-in list; without it the next test in this process couldn't
        // decrypt.
        SetOpenSSLCandidates(nullptr, 0);
        // Whatever happened, no credential reached the trace or the flow log.
        for (const std::string& file : {box.trace(), box.flowLog()}) {
            EXPECT_FALSE(Contains(file, kTestUser)) << "user name leaked into a log";
            EXPECT_FALSE(Contains(file, kTestPassword)) << "password leaked into a log";
        }
    }

    int Read() {
        // The 0x5A fill lets a test tell an untouched buffer from one that was zeroed or written.
        // It also means that a buffer the reader left alone has no terminating NUL, so compare it
        // as a string only after a successful read.
        std::memset(user, 0x5A, sizeof user);
        std::memset(password, 0x5A, sizeof password);
        return ReadUserInfo(user, sizeof user, password, sizeof password);
    }

    HealthSandbox box;
    // Room for 255 characters and the NUL, which is just what the longest password in the tests
    // needs.
    char user[256];
    char password[256];
};

TEST_F(CredentialReaderTest, DecryptsFilesWrittenByOpensslCommandLine) {
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        std::string dmidecodeUuid;  // what dmidecode prints; files are keyed for kTestUuid
    };
    // Padding adds 1 to 16 bytes, up to a whole 16-byte block. An empty password thus becomes one
    // 16-byte block, and 255 characters plus one padding byte make 256, the largest file the
    // reader takes. One character more would give 272 bytes, which the failure table expects to be
    // refused.
    const std::vector<Case> cases = {
        {"plain", kTestUser, kTestPassword, kTestUuid},
        {"uuid printed in lower case", kTestUser, kTestPassword, "4c4c4544-0042-3510-8052-b4c04f4e4b32"},
        {"empty password is one block", kTestUser, "", kTestUuid},
        {"255-byte password fills 256 bytes", kTestUser, std::string(255, 'p'), kTestUuid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        box.writeCredentials(c.user, c.password);
        box.setUuid(c.dmidecodeUuid);
        // Without this the identifier kept from the first case would serve the later ones, and the
        // lower-case dmidecode output would not be looked at.
        ForgetMachineId();
        // Must stop the test on failure: the comparisons below read the buffers as C strings, and
        // after a failed read they may still hold the unterminated fill.
        ASSERT_EQ(0, Read());
        EXPECT_TRUE(c.user == user) << "UserInfo0 differs";
        EXPECT_TRUE(c.password == password) << "UserInfo1 differs";
        EXPECT_TRUE(Contains(box.trace(), "Get UserInfo succeeded!"));
    }
    // Looks at the file left by the last case, so the 255-byte password has to stay at the end of
    // the table: 255 + 1 byte of padding = 256.
    EXPECT_EQ(256, static_cast<int>(ReadWholeFile(box.path("/etc/.VEQiLO1")).size()));
}

// The setup function damages one thing in an otherwise working sandbox. All listed texts must
// appear in the trace, in no checked order, and other trace lines are allowed.
struct FailureCase {
    const char* name;
    std::function<void(HealthSandbox&)> setup;
    std::vector<std::string> traces;  // expected trace texts
};

TEST_F(CredentialReaderTest, FailuresAreTracedAndReadFails) {
    static const char* const kNoLibrary[] = {"/nonexistent/libcrypto.so.3", "libcrypto-missing.so.99"};
    const std::string keyFile = box.path("/opt/veq/halvorn/etc/credential.key");
    const std::vector<FailureCase> cases = {
        {"files of another machine",
         [](HealthSandbox& b) { b.setUuid("4C4C4544-0042-3510-8052-B4C04F4E4B33"); },
         {"<EVP_DecryptFinal_ex failed.", "AES_Decrypt UserInfo0 failed.", "get UserInfo0 failed."}},
        {"empty first file", [](HealthSandbox& b) { b.writeFile("/etc/.VEQiLO0", "", 0600); },
         {"read UserInfo0 failed.", "get UserInfo0 failed."}},
        {"second file over 256 bytes",
         [](HealthSandbox& b) { b.writeCredentialFile(1, std::string(256, 'x')); },
         {"UserInfo1 is not a regular file of at most 256 bytes (272 bytes), refused.", "get UserInfo1 failed."}},
        {"first file not a multiple of the block size",
         [](HealthSandbox& b) { b.writeFile("/etc/.VEQiLO0", std::string(20, 'c'), 0600); },
         {"<EVP_DecryptFinal_ex failed.", "get UserInfo0 failed."}},
        {"UUID not settable",
         [](HealthSandbox& b) { b.setDmidecodeOutput("System Information\n\tUUID: Not Settable\n"); },
         {"failed to get the key. NULL or invalid size."}},
        {"no UUID line", [](HealthSandbox& b) { b.setDmidecodeOutput("System Information\n"); },
         {"failed to get the key."}},
        {"UUID with a character that is no letter or digit",
         [](HealthSandbox& b) { b.setUuid("4C4C4544-0042-3510-8052-B4C04F4E4B3!"); },
         {"failed to encryption. Invalid Key."}},
        {"UUID with a blank inside",
         [](HealthSandbox& b) { b.setDmidecodeOutput("\tUUID: 4C4C4544-0042-3510-8052 B4C04F4E4B3\n"); },
         {"failed to encryption. Invalid Key."}},
        {"very long UUID line",
         [](HealthSandbox& b) { b.setDmidecodeOutput("\tUUID: " + std::string(200000, 'A') + "\n"); },
         {"failed to get the key. NULL or invalid size."}},
        {"binary dmidecode output",
         [](HealthSandbox& b) {
             std::string junk("\tUUID: 4C4C\0\xff\xfe-0042\x01\x02", 20);
             for (int i = 0; i < 5000; ++i) junk += static_cast<char>(i * 37);
             b.setDmidecodeOutput(junk);
         },
         {"failed to get the key."}},
        {"dmidecode missing", [](HealthSandbox& b) { b.writeFile("/usr/sbin/dmidecode", "", 0644); },
         {"failed to get the key."}},
        {"no libcrypto", [](HealthSandbox&) { SetOpenSSLCandidates(kNoLibrary, 2); },
         {"<Load libcrypto.so failed."}},
        {"key file missing", [&](HealthSandbox&) { ::unlink(keyFile.c_str()); },
         {"open key file " + keyFile + " failed. errno=No such file or directory."}},
        {"key file without the second IV",
         [](HealthSandbox& b) { b.writeKeyFile(std::string(kKeyHex) + "\n" + kIv0Hex + "\n"); },
         {"key file " + keyFile + " is malformed at line 3"}},
        {"key file with a short key",
         [](HealthSandbox& b) {
             b.writeKeyFile(std::string(kKeyHex).substr(2) + "\n" + kIv0Hex + "\n" + kIv1Hex + "\n");
         },
         {"key file " + keyFile + " is malformed at line 1"}},
        {"key file with a stray fourth line",
         [](HealthSandbox& b) {
             b.writeKeyFile(std::string(kKeyHex) + "\n" + kIv0Hex + "\n" + kIv1Hex + "\nzz\n");
         },
         {"key file " + keyFile + " is malformed at line 4"}},
        {"key file replaced by a link to a valid one",
         [&](HealthSandbox& b) {
             const std::string real = b.path("/opt/veq/halvorn/etc/real.key");
             ::rename(keyFile.c_str(), real.c_str());
             if (::symlink(real.c_str(), keyFile.c_str()) != 0) ADD_FAILURE() << "symlink";
         },
         {"open key file " + keyFile + " failed. errno=Too many levels of symbolic links."}},
        {"key file of another owner",
         [&](HealthSandbox&) {
             if (::chown(keyFile.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << "chown";
         },
         {"key file " + keyFile + " belongs to uid "}},
        {"key file with a non-hex digit",
         [](HealthSandbox& b) {
             std::string iv = kIv1Hex;
             iv[5] = 'g';
             b.writeKeyFile(std::string(kKeyHex) + "\n" + kIv0Hex + "\n" + iv + "\n");
         },
         {"key file " + keyFile + " is malformed at line 3"}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(keyFile.c_str());  // a fresh file of ours, whatever the last case left there
        box.writeDefaultKeyFile();
        box.setUuid(kTestUuid);
        box.writeFile("/usr/sbin/dmidecode", "#!/bin/sh\ncat \"$QMXSMSRV_ROOT/dmi.out\"\n", 0755);
        box.writeCredentials(kTestUser, kTestPassword);
        SetOpenSSLCandidates(nullptr, 0);
        box.clearLogs();
        ForgetMachineId();
        c.setup(box);

        EXPECT_EQ(-1, Read());
        const std::string trace = box.trace();
        for (const std::string& text : c.traces) EXPECT_TRUE(Contains(trace, text)) << "missing trace: " << text;
        EXPECT_FALSE(Contains(trace, "Get UserInfo succeeded!"));
        // Key material never reaches the trace either.
        EXPECT_FALSE(Contains(trace, std::string(kKeyHex).substr(0, 16)));
        EXPECT_FALSE(Contains(trace, std::string(kIv1Hex).substr(0, 16)));
        // A failure on the first file leaves the second buffer alone.
        if (Contains(trace, "get UserInfo0 failed.")) {
            EXPECT_EQ(0x5A, static_cast<unsigned char>(password[0]));
        }
    }
}

// The identifier is the UUID's 32 letters and digits; blanks around it go,
// one inside makes the line no identifier.
TEST_F(CredentialReaderTest, MachineIdentifierIsThirtyTwoLettersOrDigits) {
    box.writeFile("/usr/sbin/dmidecode", "#!/bin/sh\ncat \"$QMXSMSRV_ROOT/dmi.out\"\n", 0755);
    // Without dashes a UUID has 8 + 4 + 4 + 4 + 12 = 32 characters. The rows with a blank or tab
    // inside have 31 letters and digits, so the blank brings them to 32 and a length check alone
    // would accept them. The last row has 31 and fails on length. The second row shows that the
    // letters keep their case.
    const struct {
        const char* output;
        const char* id;  // nullptr: none
    } cases[] = {
        {"\tUUID: 4C4C4544-0042-3510-8052-B4C04F4E4B33\n", "4C4C4544004235108052B4C04F4E4B33"},
        {"UUID:\t 4c4c4544-0042-3510-8052-b4c04f4e4b33 \t\r\n", "4c4c4544004235108052b4c04f4e4b33"},
        {"\tUUID: 4C4C4544-0042-3510-8052 B4C04F4E4B3\n", nullptr},
        {"\tUUID: 4C4C4544-0042-3510-8052\tB4C04F4E4B3\n", nullptr},
        {"\tUUID: 4C4C4544-0042-3510-8052-B4C04F4E4B3\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        box.setDmidecodeOutput(c.output);
        char key[33] = {};
        // There is no ForgetMachineId in this loop: MakeKey asks dmidecode on every call, and the
        // keeping of the identifier happens in the read above it.
        const int result = MakeKey(key);
        EXPECT_EQ(result, c.id ? 0 : -1);
        if (c.id) {
            EXPECT_STREQ(key, c.id);
        }
    }
}

// dmidecode runs at the first read and again only after a failed decryption:
// the identifier cannot change while the machine runs.
TEST_F(CredentialReaderTest, MachineIdentifierIsAskedForOnceAndAgainAfterAFailedDecryption) {
    const std::string counter = box.path("/dmi.count");
    // The script appends one line to the counter file per run before it prints the UUID, so the
    // number of newlines is the number of runs.
    box.writeFile("/usr/sbin/dmidecode",
                  "#!/bin/sh\necho x >> \"$QMXSMSRV_ROOT/dmi.count\"\ncat \"$QMXSMSRV_ROOT/dmi.out\"\n", 0755);
    box.setUuid(kTestUuid);
    box.writeCredentials(kTestUser, kTestPassword);
    auto runs = [&] {
        const std::string text = ReadWholeFile(counter);
        return std::count(text.begin(), text.end(), '\n');
    };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, Read());
    EXPECT_EQ(1, runs()) << "one dmidecode run for three reads";

    // Files of another machine: the kept identifier fails to decrypt, so it
    // is dropped, and the next read asks dmidecode again.
    const std::string other = "4C4C4544-0042-3510-8052-B4C04F4E4B33";
    // The files are now keyed for another UUID while dmidecode still reports the old one.
    box.writeCredentialFile(0, kTestUser, other);
    box.writeCredentialFile(1, kTestPassword, other);
    EXPECT_EQ(-1, Read());
    // Still one run: the failing read drops the identifier but does not ask dmidecode and try
    // again within the same call.
    EXPECT_EQ(1, runs());
    box.setUuid(other);
    EXPECT_EQ(0, Read()) << "identifier read again after the failed decryption";
    EXPECT_EQ(2, runs());
    EXPECT_TRUE(kTestUser == std::string(user));
}

TEST_F(CredentialReaderTest, MissingCredentialFilesFailSilently) {
    for (int missing : {1, 0}) {
        SCOPED_TRACE(missing);
        // Restores both files, so exactly one is missing in each round.
        box.writeCredentials(kTestUser, kTestPassword);
        ::unlink(box.path(missing == 0 ? "/etc/.VEQiLO0" : "/etc/.VEQiLO1").c_str());
        box.clearLogs();
        EXPECT_EQ(-1, Read());
        const std::string trace = box.trace();
        EXPECT_FALSE(Contains(trace, "failed")) << trace;
        EXPECT_FALSE(Contains(trace, "refused")) << trace;
        // With only the second file gone the first could still be decrypted; no success may be
        // traced for half a pair.
        EXPECT_FALSE(Contains(trace, "decode succeed.")) << trace;
    }
}

TEST_F(CredentialReaderTest, TextLongerThanTheDestinationIsRefused) {
    box.writeCredentials(kTestUser, std::string(40, 'q'));
    char small0[64];
    // 40 characters and the NUL need 41 bytes, so the password misses by just one.
    char small1[40];
    EXPECT_EQ(-1, ReadUserInfo(small0, sizeof small0, small1, sizeof small1));
    EXPECT_TRUE(Contains(box.trace(), "UserInfoLen < decryptedtext_len, failed."));
    // Compares all 40 bytes, not a C string. The buffer starts uninitialised, so the zeros must
    // come from ReadUserInfo.
    EXPECT_EQ(std::string(40, '\0'), std::string(small1, sizeof small1)) << "destination must be left zeroed";
}

TEST(CredentialReaderUnit, StripStringCleansTheUuidText) {
    struct Case {
        std::string in;
        const char* out;  // nullptr: null result
    };
    // Blanks at both ends go and one inside stays, the text ends at the first newline after it,
    // and the separator is dropped wherever it stands. Empty input gives null, but input made only
    // of separators gives an empty string, so callers have to tell the two apart.
    const std::vector<Case> cases = {
        {"", nullptr},
        {" \t4C4C-45 44\t \r\n", "4C4C45 44"},
        {" ab-cd\nef-gh\n", "abcd"},
        {"----", ""},
    };
    for (const Case& c : cases) {
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back('\0');
        const char* got = stripstring(buf.data(), '-');
        if (!c.out) {
            EXPECT_EQ(nullptr, got) << c.in;
        } else {
            ASSERT_NE(nullptr, got) << c.in;
            EXPECT_STREQ(c.out, got) << c.in;
        }
    }
    EXPECT_EQ(nullptr, stripstring(nullptr, '-'));
}

}  // namespace
