// Credential reader, in process: the key file and the credential file
// contents. The first byte picks
//   the key file: accepted exactly when a reference reading of its format
//     (three hex lines of 64, 32, 32 digits; blank and '#' lines skipped)
//     accepts it, with the same key and IVs; a refusal leaves no key material
//     and an error text of the fixed form, cut to the buffer, never content;
//   a credential file of fuzzed bytes, or the ciphertext of a fuzzed text
//     under the reader's key: the text read equals an independent decryption
//     when the file is 1..256 bytes and the text fits the caller's buffer
//     (then it is terminated and the rest of the buffer is zero), else the
//     read fails and leaves the buffer zero or untouched.
// Detail tracing is on; no trace line may hold a credential or key text.
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "common/LogFile.h"
#include "health/ilousercheck.h"
#include "health/ilouserlib.h"
#include "platform/platform.h"

namespace {

// Put into every secret the harness writes; it must never reach the trace.
const std::string kMarker = "<<secret:7f3a>>";
const unsigned char kKey[32] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA,
                                0xCB, 0xDC, 0xED, 0xFE, 0x0F, 0x01, 0x12, 0x23, 0x34, 0x45, 0x56,
                                0x67, 0x78, 0x89, 0x9A, 0xAB, 0xBC, 0xCD, 0xDE, 0xEF, 0xF0};
const unsigned char kIv[16] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17,
                               0x28, 0x39, 0x4A, 0x5B, 0x6C, 0x7D, 0x8E, 0x9F};

std::string g_tracePath;

std::string Crypt(bool encrypt, const std::string& input, bool& ok) {
    std::vector<unsigned char> out(input.size() + 32);
    int len = 0, last = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const unsigned char* in = reinterpret_cast<const unsigned char*>(input.data());
    ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey, kIv, encrypt ? 1 : 0) == 1 &&
         EVP_CipherUpdate(ctx, out.data(), &len, in, static_cast<int>(input.size())) == 1 &&
         EVP_CipherFinal_ex(ctx, out.data() + len, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(len + last)) : std::string();
}

void CheckTraceClean() {
    const std::string trace = fuzz::ReadFile(g_tracePath);
    FUZZ_CHECK(trace.find(kMarker) == std::string::npos, "no secret text reaches the trace");
    ::unlink(g_tracePath.c_str());
}

// ---- Key file ----------------------------------------------------------------

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 0 with the material, or -1 with the line the error text names.
int ReferenceKeyFile(const std::string& text, CREDENTIALKEYINFO& info, int& line) {
    unsigned char* targets[3] = {info.key, info.iv[0], info.iv[1]};
    const size_t sizes[3] = {32, 16, 16};
    int found = 0;
    line = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string body = text.substr(pos, end - pos);
        pos = end + 1;
        ++line;
        const char* blanks = " \t\r";
        size_t b = body.find_first_not_of(blanks);
        if (b == std::string::npos) continue;
        body = body.substr(b, body.find_last_not_of(blanks) - b + 1);
        if (body[0] == '#') continue;
        if (found == 3 || body.size() != 2 * sizes[found]) return -1;
        for (size_t i = 0; i < sizes[found]; ++i) {
            int hi = HexDigit(body[2 * i]), lo = HexDigit(body[2 * i + 1]);
            if (hi < 0 || lo < 0) return -1;
            targets[found][i] = static_cast<unsigned char>(hi * 16 + lo);
        }
        ++found;
    }
    ++line;
    return found == 3 ? 0 : -1;
}

void CheckKeyFile(FuzzedDataProvider& in) {
    const size_t errorSize = in.ConsumeIntegralInRange<size_t>(0, 400);
    const std::string text = in.ConsumeRemainingBytesAsString();
    const std::string path = fuzz::Root() + QMX_CREDENTIAL_KEY_FILE;
    fuzz::WriteFile(path, text, 0600);

    CREDENTIALKEYINFO expected{};
    int line = 0;
    const int expectedResult = text.size() > 4096 ? -1 : ReferenceKeyFile(text, expected, line);

    CREDENTIALKEYINFO info;
    std::memset(&info, 0x5A, sizeof info);
    std::unique_ptr<char[]> error(new char[errorSize ? errorSize : 1]);
    std::memset(error.get(), 0x5A, errorSize ? errorSize : 1);
    const int result = LoadCredentialKey(&info, errorSize ? error.get() : nullptr, errorSize);
    CheckTraceClean();

    FUZZ_CHECK(result == expectedResult, "the key file is accepted exactly when its format is met");
    if (result == 0) {
        FUZZ_CHECK(std::memcmp(&info, &expected, sizeof info) == 0, "key and IVs as the file gives them");
        return;
    }
    const CREDENTIALKEYINFO zero{};
    FUZZ_CHECK(std::memcmp(&info, &zero, sizeof info) == 0, "a refused key file leaves no key material");
    if (errorSize == 0) return;
    const std::string message =
        text.size() > 4096
            ? "key file " + path + " is not a readable regular file of at most 4096 bytes"
            : "key file " + path + " is malformed at line " + std::to_string(line) +
                  ": expected the key (64 hex digits), then the IVs of .VEQiLO0 and .VEQiLO1 (32 hex digits each)";
    FUZZ_CHECK(::strnlen(error.get(), errorSize) < errorSize, "the error text is terminated within its buffer");
    FUZZ_CHECK(std::string(error.get()) == message.substr(0, errorSize - 1),
               "the error text names the file and line, never the content");
}

// ---- Credential file -----------------------------------------------------------

void CheckCredentialFile(const std::string& file, size_t bufferSize) {
    const std::string path = fuzz::Root() + g_ilofile[0];
    fuzz::WriteFile(path, file, 0600);

    bool decrypted = false;
    const std::string plain = Crypt(false, file, decrypted);
    const bool fits = !file.empty() && file.size() <= QMX_CREDENTIAL_MAX_FILE;
    const bool expectOk = bufferSize > 0 && fits && decrypted && plain.size() < bufferSize;

    std::unique_ptr<char[]> buffer(new char[bufferSize ? bufferSize : 1]);
    std::memset(buffer.get(), 0x5A, bufferSize ? bufferSize : 1);
    const int result = ReadUserInfoFromFile(path.c_str(), kKey, kIv, buffer.get(), bufferSize, "UserInfo0");
    CheckTraceClean();

    if (!expectOk) {
        FUZZ_CHECK(result == -1, "a file that is empty, too long, undecryptable or too large for the buffer fails");
        for (size_t i = 0; i < bufferSize; ++i)
            FUZZ_CHECK(buffer[i] == 0 || buffer[i] == 0x5A, "a failed read leaves no text behind");
        return;
    }
    FUZZ_CHECK(result == static_cast<int>(plain.size()), "the length read is the plaintext's");
    FUZZ_CHECK(std::memcmp(buffer.get(), plain.data(), plain.size()) == 0, "the text read is the plaintext");
    for (size_t i = plain.size(); i < bufferSize; ++i)
        FUZZ_CHECK(buffer[i] == 0, "the text is terminated and the rest of the buffer is zero");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& root = fuzz::Root();
    g_strLogFilePath.clear();
    fuzz::WriteFile(root + "/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE/SOFTWARE/VEQ/DUVARERA/LOG/"
                           "QMXSMSRV_INTERNAL/V_DETAIL",
                    "1");
    g_tracePath = root + "/opt/veq/halvorn/log/trace.log";
    TraceLogInit(g_tracePath.c_str(), "QMXsmsrv", 4096, 1, 0);
    if (LoadOpenSSLDLL() != 0 || LoadOpenSSLFunc_Decode() != 0) {
        std::fprintf(stderr, "libcrypto could not be bound\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0:
            CheckKeyFile(in);
            break;
        case 1: {
            const size_t bufferSize = in.ConsumeIntegralInRange<size_t>(0, 300);
            CheckCredentialFile(in.ConsumeRemainingBytesAsString(), bufferSize);
            break;
        }
        default: {
            const size_t bufferSize = in.ConsumeIntegralInRange<size_t>(0, 300);
            const size_t at = in.ConsumeIntegralInRange<size_t>(0, 300);
            std::string text = in.ConsumeRemainingBytesAsString();
            text.insert(at < text.size() ? at : text.size(), kMarker);
            bool ok = false;
            const std::string file = Crypt(true, text, ok);
            FUZZ_CHECK(ok, "the reference encryption works");
            CheckCredentialFile(file, bufferSize);
            break;
        }
    }
    return 0;
}
