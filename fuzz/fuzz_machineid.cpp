// Machine identifier from the dmidecode output, and the whole credential read
// that depends on it. The fuzzed bytes are what the scripted dmidecode
// prints (the rooted grep is the system grep reading bytes as text). A
// reference takes the UUID the way the reader is documented to: the first
// "UUID:" in the first 99 bytes of the UUID lines, blanks around it and
// dashes dropped, exactly 32 letters or digits (a blank inside makes the
// line malformed). The first byte picks
//   MakeKey: succeeds exactly when the reference finds an identifier, and
//     gives that identifier;
//   ReadUserInfo with credential files keyed for the reference identifier:
//     succeeds exactly when the identifier is 32 hex digits, and then gives
//     the two texts, terminated; fails when there is no identifier.
// Detail tracing is on; no trace line may hold a credential text.
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/LogFile.h"
#include "health/ilousercheck.h"
#include "health/ilouserlib.h"
#include "platform/platform.h"

namespace {

const std::string kMarker = "<<secret:7f3a>>";
const std::string kUser = "operator" + kMarker;
const std::string kPassword = kMarker + "pass word";
const char* const kKeyHex = "00112233445566778899aabbccddeeff102132435465768798a9bacbdcedfe0f";
const char* const kIv0Hex = "a0b1c2d3e4f5061728394a5b6c7d8e9f";
const char* const kIv1Hex = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::string g_tracePath;

std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Encrypt(const unsigned char* key, const unsigned char* iv, const std::string& text) {
    std::vector<unsigned char> out(text.size() + 32);
    int len = 0, last = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + len, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    FUZZ_CHECK(ok, "the reference encryption works");
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(len + last));
}

// The identifier the reader should take from this dmidecode output; empty
// when there is none.
std::string ReferenceIdentifier(const std::string& output) {
    std::string lines;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(pos, end - pos);
        if (line.find("UUID") != std::string::npos) lines += line + "\n";
        pos = end + 1;
    }
    std::string window = lines.substr(0, 99);
    window = window.substr(0, window.find('\0'));
    const size_t marker = window.find("UUID:");
    if (marker == std::string::npos) return std::string();
    std::string rest = window.substr(marker + 5);
    rest = rest.substr(0, rest.find('\n'));
    size_t b = 0;
    while (b < rest.size() && (rest[b] == ' ' || rest[b] == '\t')) ++b;
    size_t e = rest.size();
    while (e > b && (rest[e - 1] == ' ' || rest[e - 1] == '\t' || rest[e - 1] == '\r')) --e;
    std::string id;
    for (size_t i = b; i < e; ++i)
        if (rest[i] != '-') id += rest[i];
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::string();
    return id.size() == 32 ? id : std::string();
}

bool AllHex(const std::string& text) {
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

void CheckTraceClean() {
    const std::string trace = fuzz::ReadFile(g_tracePath);
    FUZZ_CHECK(trace.find(kMarker) == std::string::npos, "no credential text reaches the trace");
    ::unlink(g_tracePath.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& root = fuzz::Root();
    g_strLogFilePath.clear();
    fuzz::MakeDirs(root + "/usr/sbin");
    fuzz::MakeDirs(root + "/bin");
    fuzz::WriteFile(root + "/usr/sbin/dmidecode", "#!/bin/sh\nexec cat \"$QMXSMSRV_ROOT/dmi.out\"\n", 0755);
    fuzz::WriteFile(root + "/bin/grep", "#!/bin/sh\nLC_ALL=C exec /bin/grep -a \"$@\"\n", 0755);
    fuzz::WriteFile(root + QMX_CREDENTIAL_KEY_FILE, std::string(kKeyHex) + "\n" + kIv0Hex + "\n" + kIv1Hex + "\n", 0600);
    fuzz::WriteFile(root + "/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE/SOFTWARE/VEQ/DUVARERA/LOG/"
                           "QMXSMSRV_INTERNAL/V_DETAIL",
                    "1");
    g_tracePath = root + "/opt/veq/halvorn/log/trace.log";
    TraceLogInit(g_tracePath.c_str(), "QMXsmsrv", 4096, 1, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool wholeRead = (data[0] & 1) != 0;
    const std::string output(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string& root = fuzz::Root();
    fuzz::WriteFile(root + "/dmi.out", output);
    const std::string id = ReferenceIdentifier(output);

    if (!wholeRead) {
        char key[33];
        std::memset(key, 0x5A, sizeof key);
        const int result = MakeKey(key);
        CheckTraceClean();
        FUZZ_CHECK(result == (id.empty() ? -1 : 0), "an identifier is found exactly when the output holds one");
        if (result == 0) FUZZ_CHECK(std::string(key, 32) == id, "the identifier is the UUID without dashes");
        return 0;
    }

    // Credential files keyed for the reference identifier (any bytes when
    // there is none).
    std::vector<unsigned char> idBytes(16, 0);
    if (!id.empty() && AllHex(id)) idBytes = FromHex(id);
    const std::vector<unsigned char> value = FromHex(kKeyHex);
    std::vector<unsigned char> key0(idBytes), key1(value.begin() + 16, value.end());
    key0.insert(key0.end(), value.begin(), value.begin() + 16);
    key1.insert(key1.end(), idBytes.begin(), idBytes.end());
    fuzz::WriteFile(root + g_ilofile[0], Encrypt(key0.data(), FromHex(kIv0Hex).data(), kUser), 0600);
    fuzz::WriteFile(root + g_ilofile[1], Encrypt(key1.data(), FromHex(kIv1Hex).data(), kPassword), 0600);

    // Every input is another machine: the reader keeps the identifier of the
    // previous one until a decryption fails.
    ForgetMachineId();
    char user[256], password[256];
    std::memset(user, 0x5A, sizeof user);
    std::memset(password, 0x5A, sizeof password);
    const int result = ReadUserInfo(user, sizeof user, password, sizeof password);
    CheckTraceClean();
    if (id.empty()) {
        FUZZ_CHECK(result == -1, "no identifier, no credentials");
    } else if (AllHex(id)) {
        FUZZ_CHECK(result == 0, "credentials keyed for the machine's identifier are read");
        FUZZ_CHECK(kUser == user && kPassword == password, "the credentials read are the ones written, terminated");
    }
    return 0;
}
