// qmxsmctl credentials: writes the two credential files of this machine,
// after the controller accepted the pair in a login through the collector.
#include "bridge/PyCompat.h"

#include <openssl/evp.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "CollectorSession.h"
#include "ToolCommand.h"
#include "ToolUtil.h"
#include "bridge/PyError.h"
#include "health/ilousercheck.h"
#include "health/ilouserlib.h"
#include "platform/platform.h"
#include "service/qmxsmsrv.h"

namespace {

// ReadSecretLine() stores at most QMX_CREDENTIAL_MAX_TEXT bytes in this area, so at least two zero
// bytes follow the text.
constexpr size_t kLineArea = QMX_CREDENTIAL_MAX_TEXT + 2;
constexpr const char* kNoLoginCheck = "--no-login-check";
// The source argument with which the daemon's start asks for the product
// with credentials.
constexpr int kSourceWithCredentials = 6;
// Status that TryLogin() reports as a refused pair. Other failures count as a login that could not
// be tried.
constexpr int kStatusLogin = 401;

// One line of secret input. The area starts zeroed, so `text` can also be used as a C string, and
// it is wiped on destruction. Copying is ruled out so that no second area comes into being.
struct Secret {
    char text[kLineArea];
    size_t len = 0;
    Secret() { std::memset(text, 0, sizeof text); }
    ~Secret() { QmxSecureZero(text, sizeof text); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
};

// End means the input stopped before a single byte was read. An empty line is Ok with length 0,
// and RunCredentials() turns that down itself.
enum class LineResult { Ok, End, TooLong, Nul, Error };

// Reads one line from fd byte by byte, so nothing of the secret stays in a
// stdio buffer. The line end is dropped; a last line without one counts.
LineResult ReadSecretLine(int fd, Secret& out) {
    bool any = false;
    bool tooLong = false;
    bool nul = false;
    out.len = 0;
    for (;;) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        // A signal that interrupts the read is no input error, so the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LineResult::Error;
        if (n == 0) {
            // Input "abc" without a newline ends here with `any` set and counts as a line. With no
            // byte read at all there is no line.
            if (!any) return LineResult::End;
            break;
        }
        any = true;
        if (c == '\n') break;
        if (c == '\0') nul = true;
        // The rest of an overlong line is still read, up to its end, but not stored. Stopping at
        // once would leave the remainder in the input for whoever reads next.
        if (out.len >= QMX_CREDENTIAL_MAX_TEXT) {
            tooLong = true;
            continue;
        }
        out.text[out.len++] = c;
    }
    if (tooLong) {
        QmxSecureZero(out.text, sizeof out.text);
        out.len = 0;
        return LineResult::TooLong;
    }
    // A NUL is reported because the text is later passed on as a C string, which would end at that
    // byte. An overlong line has already returned above, so TooLong wins when both apply.
    return nul ? LineResult::Nul : LineResult::Ok;
}

// The prompt goes to standard error, which keeps it out of redirected output. It is flushed before
// the read, so it is visible while the operator types.
LineResult PromptLine(const char* prompt, bool echo, Secret& out) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    struct termios saved;
    bool restore = false;
    // If the terminal settings cannot be read, the line is still read, with the terminal left as
    // it is.
    if (!echo && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
        struct termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // With ECHO off, ECHONL still shows the newline, so the next message starts on its own
        // line.
        quiet.c_lflag |= ECHONL;
        // TCSAFLUSH also discards input typed before this point, so keys pressed ahead of the
        // prompt do not become part of the password.
        restore = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    LineResult result = ReadSecretLine(STDIN_FILENO, out);
    // Done for every result of the read, a failed one too, but not when the change itself failed.
    if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    return result;
}

// Turns each failed result into its message, with `what` naming the line concerned. The caller
// just has to stop on false.
bool CheckLine(LineResult result, const char* what) {
    switch (result) {
        case LineResult::Ok:
            return true;
        case LineResult::End:
            ToolError(std::string("no ") + what + " on standard input (expected two lines: user name, password)");
            return false;
        case LineResult::TooLong:
            ToolError(std::string(what) + " is longer than 255 bytes");
            return false;
        case LineResult::Nul:
            ToolError(std::string(what) + " contains a NUL byte");
            return false;
        case LineResult::Error:
            ToolError(std::string("cannot read standard input: ") + std::strerror(errno));
            return false;
    }
    return false;
}

// AES-256-CBC with PKCS#7 padding: exactly what the daemon's reader expects.
int Encrypt(const unsigned char* key, const unsigned char* iv, const Secret& plain, unsigned char* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return -1;
    int len = 0;
    int finalLen = 0;
    int result = -1;
    // The chain stops at the first step that fails and leaves `result` at -1. The context is freed
    // below in either case.
    if (EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
        EVP_EncryptUpdate(ctx, out, &len, reinterpret_cast<const unsigned char*>(plain.text),
                          static_cast<int>(plain.len)) == 1 &&
        EVP_EncryptFinal_ex(ctx, out + len, &finalLen) == 1)
        result = len + finalLen;
    EVP_CIPHER_CTX_free(ctx);
    return result;
}

// Zeroes a buffer it does not own when the scope ends. Declare it after the buffer: objects are
// destroyed in reverse order, so the memory still exists when it is wiped.
struct Wipe {
    void* p;
    size_t n;
    ~Wipe() { QmxSecureZero(p, n); }
};

void HelpCredentials(FILE* out) {
    std::fprintf(out,
                 "Usage: %s credentials [%s] [--help]\n"
                 "\n"
                 "Stores the controller login for this machine: the user name in\n"
                 "  %s\n"
                 "and the password in\n"
                 "  %s\n"
                 "(mode 0600), each encrypted with AES-256-CBC under a key bound to this\n"
                 "machine's system UUID (dmidecode, needs root) and the key file\n"
                 "  %s\n"
                 "Files written on another machine, or before the key file changed, cannot\n"
                 "be read by the daemon.\n"
                 "\n"
                 "The user name and the password are read from standard input, one line\n"
                 "each; on a terminal they are prompted for, the password without echo.\n"
                 "They are never taken from the command line. Each is 1 to 255 bytes.\n"
                 "\n"
                 "Before anything is written, the pair is tried: the collector\n"
                 "%s/bin/qmxsmsrv logs in to the controller with it,\n"
                 "as the daemon's start does (get_prodgen), with the collector settings\n"
                 "%s/etc/qmxsmsrv-collector.conf. Nothing is written when the\n"
                 "controller refuses the pair, nor when the login cannot be tried (the\n"
                 "controller unreachable, the collector settings missing or wrong, TLS).\n"
                 "After writing, the files are read back the way the daemon reads them.\n"
                 "\n"
                 "Options:\n"
                 "  %s  store without trying the login (the controller is not\n"
                 "                    reachable or not set up yet)\n"
                 "\n"
                 "Exit status: 0 stored, 1 refused or not stored, 2 usage error.\n",
                 kToolName, kNoLoginCheck, QmxRootPath(g_ilofile[0]).c_str(), QmxRootPath(g_ilofile[1]).c_str(),
                 QmxRootPath(QMX_CREDENTIAL_KEY_FILE).c_str(), QmxRootPath("/opt/veq/halvorn").c_str(),
                 QmxRootPath("/opt/veq/halvorn").c_str(), kNoLoginCheck);
}

#if QMX_PY3
// Strict UTF-8 as the interpreter decodes it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool IsUtf8(const Secret& text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.text);
    size_t i = 0;
    while (i < text.len) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t more = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;  // range of the byte after the first
        // C0 and C1 could begin nothing but overlong forms, so they fall through to the refusal
        // below.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            // The narrowed range refuses overlong forms: E0 80 80 fails because 80 is below A0.
            if (c == 0xE0) low = 0xA0;
            // This keeps surrogates out: ED A0 80 fails because A0 is above 9F.
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) low = 0x90;
            // F4 8F BF BF is U+10FFFF, the highest code point. A second byte of 90 would go beyond
            // it.
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // The length is tested first, so a character cut off at the end is refused before its
        // missing bytes are looked at. E2 82 at the very end leaves 2 bytes, which is not more
        // than 2.
        if (text.len - i <= more || p[i + 1] < low || p[i + 1] > high) return false;
        for (size_t k = 2; k <= more; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += more + 1;
    }
    return true;
}
#endif

// Tells the operator how to store a pair that cannot be tried now.
int CannotTry(const std::string& why) {
    ToolError("the login could not be tried, so nothing was written: " + Printable(why));
    std::fprintf(stderr, "To store the user name and password without trying them, run '%s credentials %s'.\n",
                 kToolName, kNoLoginCheck);
    return kExitFailure;
}

// Logs in with the pair through the collector, the daemon's way: the
// interpreter started as the daemon starts it, the credentials passed as the
// daemon passes them (in memory only) to the call its start makes with them.
// That call reads the manager, which needs an accepted login with sessions
// and with HTTP Basic alike.
int TryLogin(const Secret& user, const Secret& password) {
#if QMX_PY3
    // The interpreter would refuse the text, and its refusal names the byte.
    if (!IsUtf8(user) || !IsUtf8(password)) {
        ToolError("the user name or the password is not valid UTF-8, which the collector cannot use; "
                  "nothing was written");
        return kExitFailure;
    }
#endif
    GetQmxDirPath();
    std::printf("Trying the login on the controller...\n");
    std::fflush(stdout);
    CollectorSession collector;
    std::string error;
    // An early return is enough here: the session's destructor closes whatever open() had got to.
    if (!collector.open(error)) return CannotTry(error);
    // -1 marks a call that gave no usable answer, and `error` then holds the reason.
    int status = -1;
    std::string answer;
    {
        // The braces around this matter: the result must be released before collector.close() may
        // finalise the interpreter. For the same reason the answer is copied out of the tuple into
        // a string.
        PyHold result(QmxPyCallMethod(collector.module(), "get_prodgen", "ssi", user.text, password.text,
                                      kSourceWithCredentials));
        const char* text = nullptr;
        if (!result.object) {
            error = "get_prodgen raised " + QmxTakePyError();
        } else if (!PyArg_ParseTuple(result.object, "is", &status, &text)) {
            status = -1;
            error = "get_prodgen answered no (status, text) pair: " + QmxTakePyError();
        } else {
            answer = text ? text : "";
        }
    }
    // Asked for before close(), which drops the module that last_error() is called on.
    const std::string why = status == 200 ? std::string() : collector.lastError();
    // Ends the collector's session now: no login stays open on the controller.
    collector.close();
    if (status == 200) {
        std::printf("The controller accepted the login (%s).\n", Printable(answer).c_str());
        return kExitOk;
    }
    if (status == kStatusLogin) {
        ToolError("the controller refused the user name or password (" +
                  Printable(why.empty() ? "status 401" : why) + "); nothing was written");
        return kExitFailure;
    }
    // For -1 the text set above stays. For other statuses the collector's own words are preferred,
    // with the bare number as a fallback.
    if (status != -1)
        error = why.empty() ? "get_prodgen answered status " + std::to_string(status) : why;
    return CannotTry(error);
}

// Checks what it can before it asks for anything: arguments, key file and machine UUID come first,
// so the operator does not type a password that could not be stored. After that come the input,
// the trial login, the writing and the read-back, in that order.
int RunCredentials(int argc, char** argv) {
    bool tryLogin = true;
    for (int i = 1; i < argc; ++i) {
        if (IsHelpOption(argv[i])) {
            HelpCredentials(stdout);
            return kExitOk;
        }
        if (std::strcmp(argv[i], kNoLoginCheck) == 0) {
            tryLogin = false;
            continue;
        }
        return ToolUsageError("credentials", std::string("unexpected argument '") + argv[i] +
                                                 "' (the user name and password are read from standard input)");
    }

    CREDENTIALKEYINFO info;
    Wipe infoWipe{&info, sizeof info};
    char why[512] = {0};
    if (LoadCredentialKey(&info, why, sizeof why) != 0) {
        ToolError(std::string(why) + " (create one with '" + kToolName + " key generate')");
        return kExitFailure;
    }
    unsigned char idBytes[16];
    Wipe idWipe{idBytes, sizeof idBytes};
    if (GetMachineIdBytes(idBytes) != 0) {
        ToolError("cannot read this machine's system UUID with " + QmxRootPath("/usr/sbin/dmidecode") +
                  " (it needs root and a UUID in the SMBIOS system information)");
        return kExitFailure;
    }

    Secret user;
    Secret password;
    // Prompts are shown just for a terminal. Piped input is read as two bare lines, so a script
    // needs no special option.
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    // If the user name is not accepted, the || ends the test and the password is neither prompted
    // for nor read.
    if (!CheckLine(terminal ? PromptLine("User name: ", true, user) : ReadSecretLine(STDIN_FILENO, user),
                   "user name") ||
        !CheckLine(terminal ? PromptLine("Password: ", false, password) : ReadSecretLine(STDIN_FILENO, password),
                   "password"))
        return kExitFailure;
    if (user.len == 0 || password.len == 0) {
        ToolError(user.len == 0 ? "the user name is empty" : "the password is empty");
        return kExitFailure;
    }
    // Nothing has been written up to here, so a refused or untried login leaves the existing files
    // as they were.
    if (tryLogin) {
        int tried = TryLogin(user, password);
        if (tried != kExitOk) return tried;
    }

    // The order is fixed: index 0 is the user name and 1 the password, and the same index picks
    // the file name, the IV and the key. Swapping the two would store each under the other's name
    // and key.
    const Secret* texts[2] = {&user, &password};
    for (int i = 0; i < 2; ++i) {
        unsigned char fileKey[32];
        unsigned char cipher[QMX_CREDENTIAL_MAX_FILE + 16];
        // Made anew in each round, so the key of the first file is wiped before the second is
        // derived.
        Wipe keyWipe{fileKey, sizeof fileKey};
        MakeFileKey(i, idBytes, &info, fileKey);
        int len = Encrypt(fileKey, info.iv[i], *texts[i], cipher);
        // The length is at least 16 on success, because padding is added to the shortest text too,
        // so a negative value is a clear failure mark.
        if (len < 0) {
            ToolError("encryption failed for " + QmxRootPath(g_ilofile[i]));
            return kExitFailure;
        }
        std::string error;
        if (!WritePrivateFile(QmxRootPath(g_ilofile[i]), cipher, static_cast<size_t>(len), true, error)) {
            ToolError(error);
            return kExitFailure;
        }
    }

    // Read back through the daemon's own reader (its libcrypto binding included).
    char check0[256] = {0};
    char check1[256] = {0};
    // Both wipes come before the read, so the decrypted text is cleared on the failure return as
    // well.
    Wipe check0Wipe{check0, sizeof check0};
    Wipe check1Wipe{check1, sizeof check1};
    // The lengths are compared as well as the bytes, since memcmp() alone would accept "admin1"
    // for a stored "admin". strlen() gives the true length because input with a NUL byte was
    // refused earlier.
    bool same = ReadUserInfo(check0, sizeof check0, check1, sizeof check1) == 0 &&
                std::strlen(check0) == user.len && std::memcmp(check0, user.text, user.len) == 0 &&
                std::strlen(check1) == password.len && std::memcmp(check1, password.text, password.len) == 0;
    if (!same) {
        ToolError("the files were written, but the daemon's reader cannot decrypt them back (see its trace)");
        return kExitFailure;
    }
    std::printf("Credentials written to %s and %s.\n", QmxRootPath(g_ilofile[0]).c_str(),
                QmxRootPath(g_ilofile[1]).c_str());
    return kExitOk;
}

}  // namespace

// Ties the command name to its two functions, which are local to this unit and reached from
// outside through this object.
const ToolCommand g_commandCredentials = {"credentials", "store the controller login for this machine",
                                          RunCredentials, HelpCredentials};
