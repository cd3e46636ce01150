// qmxsmctl key: the key file of the credential files.
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "ToolCommand.h"
#include "ToolUtil.h"
#include "health/ilousercheck.h"
#include "health/ilouserlib.h"
#include "platform/platform.h"

namespace {

void HelpKey(FILE* out) {
    std::fprintf(out,
                 "Usage: %s key generate [--force]\n"
                 "       %s key [generate] --help\n"
                 "\n"
                 "Subcommands:\n"
                 "  generate   write a new key file with fresh random values\n",
                 kToolName, kToolName);
}

// Shows the path through the same QmxRootPath call as RunGenerate, so the help names the file that
// would really be written.
void HelpGenerate(FILE* out) {
    std::fprintf(out,
                 "Usage: %s key generate [--force]\n"
                 "\n"
                 "Writes a new key file\n"
                 "  %s\n"
                 "(mode 0600) with a random 32-byte key value and the two random 16-byte IVs\n"
                 "of the credential files, as three lines of hexadecimal digits.\n"
                 "\n"
                 "An existing key file is never replaced unless --force is given. After a\n"
                 "new key, the credential files must be written again with\n"
                 "'%s credentials'.\n"
                 "\n"
                 "Options:\n"
                 "  --force   replace an existing key file\n",
                 kToolName, QmxRootPath(QMX_CREDENTIAL_KEY_FILE).c_str(), kToolName);
}

// Writes the high half of each byte first, so 0x3F becomes "3f". The line end is part of the call:
// three calls make the three lines of the key file.
void AppendHex(std::string& out, const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    out += '\n';
}

int RunGenerate(int argc, char** argv) {
    bool force = false;
    for (int i = 1; i < argc; ++i) {
        if (IsHelpOption(argv[i])) {
            HelpGenerate(stdout);
            return kExitOk;
        }
        if (std::strcmp(argv[i], "--force") == 0) {
            force = true;
            continue;
        }
        return ToolUsageError("key generate", std::string("unexpected argument '") + argv[i] + "'");
    }
    const std::string path = QmxRootPath(QMX_CREDENTIAL_KEY_FILE);
    struct stat st;
    // lstat looks at the link itself, so even a symbolic link to nothing counts as an existing key
    // file and needs --force.
    if (!force && ::lstat(path.c_str(), &st) == 0) {
        ToolError("refusing to overwrite " + path + " (use --force; the credential files must then be written again)");
        return kExitFailure;
    }

    CREDENTIALKEYINFO info;
    // One call fills the key and both IVs together, so a failure leaves no half-random set in use;
    // nothing has been written at that point.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&info), static_cast<int>(sizeof info)) != 1) {
        ToolError("cannot get random bytes from libcrypto");
        return kExitFailure;
    }
    std::string text =
        "# Credential key: key value (64 hex digits), then the IVs of /etc/.VEQiLO0 and /etc/.VEQiLO1.\n";
    // Room for two digits per byte and three line ends. Without it the appends could move the
    // string to a new buffer and leave key digits in the freed one, which the wipe below does not
    // reach.
    text.reserve(text.size() + 2 * sizeof info + 3);
    AppendHex(text, info.key, sizeof info.key);
    AppendHex(text, info.iv[0], sizeof info.iv[0]);
    AppendHex(text, info.iv[1], sizeof info.iv[1]);
    // The binary copy is wiped as soon as the hexadecimal text exists.
    QmxSecureZero(&info, sizeof info);

    std::string error;
    bool ok = WritePrivateFile(path, reinterpret_cast<const unsigned char*>(text.data()), text.size(), force, error);
    // Done before ok is examined, so the digits are cleared on failure too. text is not empty
    // here, as it starts with the '#' line.
    QmxSecureZero(&text[0], text.size());
    if (!ok) {
        ToolError(error);
        return kExitFailure;
    }
    std::printf("Key file written to %s.\n", path.c_str());
    if (force) std::printf("Write the credential files again with '%s credentials'.\n", kToolName);
    return kExitOk;
}

int RunKey(int argc, char** argv) {
    if (argc < 2) return ToolUsageError("key", "missing subcommand");
    if (IsHelpOption(argv[1])) {
        HelpKey(stdout);
        return kExitOk;
    }
    // Shifted by one so that argv[0] is "generate" and the loop in RunGenerate starts at its
    // options. "key generate --help" therefore prints the longer help from there.
    if (std::strcmp(argv[1], "generate") == 0) return RunGenerate(argc - 1, argv + 1);
    return ToolUsageError("key", std::string("unknown subcommand '") + argv[1] + "'");
}

}  // namespace

const ToolCommand g_commandKey = {"key", "manage the key file of the credential files", RunKey, HelpKey};
