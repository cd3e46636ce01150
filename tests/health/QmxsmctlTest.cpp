// The operator tool writes key and credential files that the daemon's reader
// decrypts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "HealthTestSupport.h"
#include "health/ilousercheck.h"

namespace {

const std::string kTool = QMX_BINARY_DIR "/tools/qmxsmctl";

// Runs the built tool as a separate process and reads its files back with the daemon functions
// linked into the test. Each test gets a new box, so the key file and the UUID start from the
// defaults.
class QmxsmctlTest : public ::testing::Test {
protected:
    int Run(const std::string& args, const std::string& input = "") {
        output.clear();
        return RunShell(QmxShellQuote(kTool) + " " + args, input, &output);
    }
    // A missing file gives -1, which equals no mode, so comparing with 0600 also proves that the
    // file exists. The mask keeps the set-id and sticky bits, so a stray one fails the comparison
    // too.
    int Mode(const std::string& path) const {
        struct stat st;
        return ::stat(box.path(path).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
    // Runs while box still exists, so both logs can be read. Run replaces output, so the text
    // checked here is that of the latest run.
    void TearDown() override {
        EXPECT_FALSE(Contains(output, kTestPassword)) << "password shown by the tool";
        for (const std::string& file : {box.trace(), box.flowLog()})
            EXPECT_FALSE(Contains(file, kTestPassword)) << "password leaked into a log";
    }

    HealthSandbox box;
    std::string output;
};

const char* const kKeyFile = "/opt/veq/halvorn/etc/credential.key";

TEST_F(QmxsmctlTest, KeyGenerateWritesAPrivateKeyFileAndRefusesToOverwrite) {
    ::unlink(box.path(kKeyFile).c_str());
    // The sandbox starts with a default key file; had it not been removed above, this run without
    // --force would be refused.
    ASSERT_EQ(0, Run("key generate")) << output;
    EXPECT_EQ(0600, Mode(kKeyFile));
    CREDENTIALKEYINFO first;
    ASSERT_EQ(0, LoadCredentialKey(&first, nullptr, 0)) << "generated key file does not parse";
    // Kept to show that the refused run leaves the bytes alone and that the forced one changes
    // them.
    const std::string content = box.readFile(kKeyFile);

    EXPECT_NE(0, Run("key generate"));
    EXPECT_TRUE(Contains(output, "refusing to overwrite")) << output;
    EXPECT_EQ(content, box.readFile(kKeyFile));

    ASSERT_EQ(0, Run("key generate --force")) << output;
    EXPECT_EQ(0600, Mode(kKeyFile));
    EXPECT_NE(content, box.readFile(kKeyFile)) << "values are not fresh";
}

// No controller here: the login is not tried (see tests/tools for the try).
TEST_F(QmxsmctlTest, CredentialsRoundTripThroughTheDaemonReader) {
    // The tool takes the user name from the first line of stdin and the password from the second.
    ASSERT_EQ(0, Run("credentials --no-login-check", std::string(kTestUser) + "\n" + kTestPassword + "\n")) << output;
    EXPECT_EQ(0600, Mode("/etc/.VEQiLO0"));
    EXPECT_EQ(0600, Mode("/etc/.VEQiLO1"));
    char user[256] = {0};
    char password[256] = {0};
    ASSERT_EQ(0, ReadUserInfo(user, sizeof user, password, sizeof password));
    EXPECT_TRUE(std::string(kTestUser) == user) << "user name differs";
    EXPECT_TRUE(std::string(kTestPassword) == password) << "password differs";

    // Same machine, same key: a rewrite with a last line without newline works too.
    ASSERT_EQ(0, Run("credentials --no-login-check", "other-user\nother-pass")) << output;
    ASSERT_EQ(0, ReadUserInfo(user, sizeof user, password, sizeof password));
    EXPECT_STREQ("other-user", user);

    // Written for another machine: this one cannot read them.
    box.setUuid("4C4C4544-0042-3510-8052-B4C04F4E4B99");
    // The UUID is half of each file's key. The tool writes under the one ending in 99 and the
    // reader then runs under the one ending in 32, so decryption has to fail with -1.
    ASSERT_EQ(0, Run("credentials --no-login-check", std::string(kTestUser) + "\n" + kTestPassword + "\n"))
        << output;
    box.setUuid(kTestUuid);
    EXPECT_EQ(-1, ReadUserInfo(user, sizeof user, password, sizeof password));
}

TEST_F(QmxsmctlTest, CredentialsRefuseBadInputWithoutTouchingTheFiles) {
    struct Case {
        const char* name;
        std::string args;
        std::string input;
        int status;
        std::string message;
    };
    // Status 1 goes with bad input on stdin, status 2 with a wrong command line. The password of
    // 256 characters is one over the limit of 255 bytes.
    const std::vector<Case> cases = {
        {"password missing", "credentials", std::string(kTestUser) + "\n", 1, "no password"},
        {"nothing on stdin", "credentials", "", 1, "no user name"},
        {"password on the command line", std::string("credentials ") + "secret", "", 2, "unexpected argument"},
        {"password too long", "credentials", std::string(kTestUser) + "\n" + std::string(256, 'p') + "\n", 1,
         "longer than 255 bytes"},
        {"empty user name", "credentials", std::string("\n") + kTestPassword + "\n", 1, "user name is empty"},
    };
    // Known old contents let each case show that a refusal comes before either file is replaced.
    box.writeFile("/etc/.VEQiLO0", "old0", 0600);
    box.writeFile("/etc/.VEQiLO1", "old1", 0600);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, Run(c.args, c.input));
        EXPECT_TRUE(Contains(output, c.message)) << output;
        EXPECT_EQ("old0", box.readFile("/etc/.VEQiLO0"));
        EXPECT_EQ("old1", box.readFile("/etc/.VEQiLO1"));
    }
    ::unlink(box.path(kKeyFile).c_str());
    // Both input lines are valid here, so the message has to point to the absent key file, with
    // its path below the sandbox root.
    EXPECT_EQ(1, Run("credentials", std::string(kTestUser) + "\n" + kTestPassword + "\n"));
    EXPECT_TRUE(Contains(output, box.path(kKeyFile))) << "message does not name the key file: " << output;
}

TEST_F(QmxsmctlTest, HelpOnEveryCommand) {
    for (const char* args : {"--help", "credentials --help", "key --help", "key generate --help"}) {
        EXPECT_EQ(0, Run(args)) << args;
        EXPECT_TRUE(Contains(output, "Usage: qmxsmctl")) << args << ": " << output;
    }
    // An unknown command, a missing subcommand and an unknown option all count as usage errors
    // with status 2.
    EXPECT_EQ(2, Run("frobnicate"));
    EXPECT_EQ(2, Run("key"));
    EXPECT_EQ(2, Run("key generate --sideways"));
}

}  // namespace
