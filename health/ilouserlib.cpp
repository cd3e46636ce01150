// libcrypto is bound at run time for each credential read and unloaded again,
// so the daemon runs (without credentials) where no supported version exists.
#include "health/ilouserlib.h"

#include <dlfcn.h>

#include <cstddef>

#include "platform/platform.h"

// Decrypts AES-256-CBC data through libcrypto function pointers held in file-wide state. The calls
// have a fixed order: LoadOpenSSLDLL opens a library, LoadOpenSSLFunc_Decode resolves the entry
// points from its handle, AES_Decrypt calls through them, and FreeOpensslDLL drops pointers and
// handle together. No lock guards this state, so two threads must not run the sequence at once.
#define QMX_TRACE_SOURCE "ilouserlib"

namespace {

// Hand-written signatures with libcrypto's opaque types as void*. They must match the library's C
// interface, because dlsym carries no type information.
typedef void* (*EVP_CIPHER_CTX_new_t)();
typedef void (*EVP_CIPHER_CTX_free_t)(void*);
typedef int (*EVP_DecryptInit_ex_t)(void*, const void*, void*, const unsigned char*, const unsigned char*);
typedef int (*EVP_DecryptUpdate_t)(void*, unsigned char*, int*, const unsigned char*, int);
typedef int (*EVP_DecryptFinal_ex_t)(void*, unsigned char*, int*);
typedef const void* (*EVP_aes_256_cbc_t)();

// Fixed install locations first, then the loader's own search by soname.
const char* const kDefaultCandidates[] = {
    "/usr/lib64/libcrypto.so.10", "/usr/lib64/libcrypto.so.1.1", "/usr/lib64/libcrypto.so.3",
    "libcrypto.so.3",             "libcrypto.so.1.1",            "libcrypto.so.10",
};

const char* const* g_candidates = kDefaultCandidates;
size_t g_candidateCount = sizeof(kDefaultCandidates) / sizeof(kDefaultCandidates[0]);

// The pointers below are valid only while this handle stays open.
void* hOpenssllib = nullptr;
EVP_CIPHER_CTX_new_t pEVP_CIPHER_CTX_new = nullptr;
EVP_CIPHER_CTX_free_t pEVP_CIPHER_CTX_free = nullptr;
EVP_DecryptInit_ex_t pEVP_DecryptInit_ex = nullptr;
EVP_DecryptUpdate_t pEVP_DecryptUpdate = nullptr;
EVP_DecryptFinal_ex_t pEVP_DecryptFinal_ex = nullptr;
EVP_aes_256_cbc_t pEVP_aes_256_cbc = nullptr;

void ClearFunctions() {
    pEVP_CIPHER_CTX_new = nullptr;
    pEVP_CIPHER_CTX_free = nullptr;
    pEVP_DecryptInit_ex = nullptr;
    pEVP_DecryptUpdate = nullptr;
    pEVP_DecryptFinal_ex = nullptr;
    pEVP_aes_256_cbc = nullptr;
}

}  // namespace

// Writing through a volatile pointer makes each store count as a side effect, even if the buffer
// is never read again.
void QmxSecureZero(void* p, size_t n) {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
}

// Takes effect at the next LoadOpenSSLDLL; a library already open stays in use. With a null list,
// count is ignored.
void SetOpenSSLCandidates(const char* const* list, size_t count) {
    if (list) {
        g_candidates = list;
        g_candidateCount = count;
    } else {
        g_candidates = kDefaultCandidates;
        g_candidateCount = sizeof(kDefaultCandidates) / sizeof(kDefaultCandidates[0]);
    }
}

int LoadOpenSSLDLL() {
    QMX_TRACE(0, ">");
    // Closes a library left from an earlier load, so its handle is not lost and no pointer into it
    // survives.
    FreeOpensslDLL();
    for (size_t i = 0; i < g_candidateCount; ++i) {
        // The first candidate that opens wins. If it lacks a function, binding fails later without
        // trying the next one.
        hOpenssllib = dlopen(g_candidates[i], RTLD_LAZY);
        if (hOpenssllib) {
            QMX_TRACE(0, "<Load libcrypto.so succeed.");
            return 0;
        }
    }
    QMX_TRACE(1, "<Load libcrypto.so failed.");
    return -1;
}

namespace {

template <typename T>
bool BindFunction(const char* name, T& function) {
    // Clears any older error, so the text read below belongs to this dlsym call.
    dlerror();
    void* sym = dlsym(hOpenssllib, name);
    if (!sym) {
        const char* why = dlerror();
        TraceLog(1, QMX_TRACE_SOURCE, "LoadOpenSSLFunc_Decode", __LINE__, "<Load %s error:%s.", name,
                 why ? why : "symbol is null");
        return false;
    }
    function = reinterpret_cast<T>(sym);
    TraceLog(0, QMX_TRACE_SOURCE, "LoadOpenSSLFunc_Decode", __LINE__, "load func %s ok", name);
    return true;
}

}  // namespace

int LoadOpenSSLFunc_Decode() {
    QMX_TRACE(0, ">");
    if (!hOpenssllib) {
        QMX_TRACE(1, "<Load %s error:%s.", "EVP_CIPHER_CTX_new", "libcrypto is not loaded");
        return -1;
    }
    // Stops at the first missing function. The cleanup then clears those already bound and closes
    // the library, so a retry must begin with LoadOpenSSLDLL.
    if (!BindFunction("EVP_CIPHER_CTX_new", pEVP_CIPHER_CTX_new) ||
        !BindFunction("EVP_CIPHER_CTX_free", pEVP_CIPHER_CTX_free) ||
        !BindFunction("EVP_DecryptInit_ex", pEVP_DecryptInit_ex) ||
        !BindFunction("EVP_DecryptUpdate", pEVP_DecryptUpdate) ||
        !BindFunction("EVP_DecryptFinal_ex", pEVP_DecryptFinal_ex) ||
        !BindFunction("EVP_aes_256_cbc", pEVP_aes_256_cbc)) {
        FreeOpensslDLL();
        return -1;
    }
    QMX_TRACE(0, "<");
    return 0;
}

void FreeOpensslDLL() {
    ClearFunctions();
    if (hOpenssllib) {
        dlclose(hOpenssllib);
        hOpenssllib = nullptr;
    }
}

// The plaintext area must hold ciphertext_len + 16 bytes: libcrypto may write
// one block beyond the input during the update step.
int AES_Decrypt(const unsigned char* ciphertext, int ciphertext_len, const unsigned char* key,
                const unsigned char* iv, unsigned char* plaintext) {
    QMX_TRACE(0, ">");
    // A length of 0 passes here but still ends in -1, since padded CBC needs at least one whole
    // block.
    if (!ciphertext || !key || !iv || !plaintext || ciphertext_len < 0) {
        QMX_TRACE(1, "<Invalid parameter.ciphertext:%p, key:%p, iv:%p, plaintext:%p", static_cast<const void*>(ciphertext),
                  static_cast<const void*>(key), static_cast<const void*>(iv), static_cast<void*>(plaintext));
        return -1;
    }
    if (!pEVP_CIPHER_CTX_new || !pEVP_CIPHER_CTX_free || !pEVP_DecryptInit_ex || !pEVP_DecryptUpdate ||
        !pEVP_DecryptFinal_ex || !pEVP_aes_256_cbc) {
        QMX_TRACE(1, "<libcrypto functions are not bound.");
        return -1;
    }
    void* ctx = pEVP_CIPHER_CTX_new();
    if (!ctx) {
        QMX_TRACE(1, "<EVP_CIPHER_CTX_new failed.");
        return -1;
    }
    int result = -1;
    int len = 0;
    int finalLen = 0;
    // Key and IV come without lengths: the cipher reads 32 and 16 bytes.
    if (pEVP_DecryptInit_ex(ctx, pEVP_aes_256_cbc(), nullptr, key, iv) != 1) {
        QMX_TRACE(1, "<EVP_DecryptInit_ex failed.");
    } else if (pEVP_DecryptUpdate(ctx, plaintext, &len, ciphertext, ciphertext_len) != 1) {
        QMX_TRACE(1, "<EVP_DecryptUpdate failed.");
    } else if (pEVP_DecryptFinal_ex(ctx, plaintext + len, &finalLen) != 1) {
        // Bad padding or a length that is no multiple of 16 ends here. The update step may already
        // have written plaintext, so the caller must wipe the buffer on failure too.
        QMX_TRACE(1, "<EVP_DecryptFinal_ex failed.");
    } else {
        QMX_TRACE(0, "decode succeed.");
        // For 20 bytes of text in a 32-byte ciphertext, the update writes 16, the final step 4,
        // and the result is 20. No terminating zero is added.
        result = len + finalLen;
    }
    // Freeing the context also cleanses the expanded key it holds.
    pEVP_CIPHER_CTX_free(ctx);
    return result;
}
