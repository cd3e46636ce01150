// Controller generation and address check, asked once when monitoring
// starts. Source 7 asks the collector without credentials (the controller has
// an address of its own), source 6 with them. The credentials stay in two
// 256-byte buffers on this stack and are wiped before the function returns;
// they never reach a log line or a trace.
#include "bridge/PyCompat.h"

#include "bridge/QmxiloInfo.h"

#include <string.h>

#include "bridge/PyError.h"
#include "bridge/PyRelease.h"
#include "bridge/PyStop.h"
#include "bridge/QmxDateTime.h"
#include "common/LogFile.h"
#include "common/Notify.h"
#include "common/Process.h"
#include "common/StringOperation.h"
#include "platform/platform.h"

#define QMX_TRACE_SOURCE "QmxiloInfo"

uint32_t g_dwProdGenRetryWait = 60000;

namespace {

constexpr int32_t kSourceNoCredentials = 7;
constexpr int32_t kSourceWithCredentials = 6;
constexpr DWORD kCredentialSize = 256;
constexpr int kRetryCount = 3;
// Names where the collector took the generation from, when it says so.
constexpr const char* kSourceClause = "generation from ";

// Product text of the last get_prodgen answer that parsed, for the line that
// names the generation's source.
std::string s_strLastProduct;
// Status of the last get_prodgen call.
int32_t s_iLastProdGenStatus = -1;
ProdGenCallbacks s_callbacks;

struct CredentialBuffers {
    char szUserInfo0[kCredentialSize];
    char szUserInfo1[kCredentialSize];
    CredentialBuffers() { Wipe(); }
    ~CredentialBuffers() { Wipe(); }
    void Wipe() {
        explicit_bzero(szUserInfo0, sizeof szUserInfo0);
        explicit_bzero(szUserInfo1, sizeof szUserInfo1);
    }
};

}  // namespace

void SetProdGenCallbacks(const ProdGenCallbacks& callbacks) { s_callbacks = callbacks; }

std::string GenerationSourceText(const std::string& product) {
    size_t at = product.find(kSourceClause);
    if (at == std::string::npos) return "product text \"" + product + "\"";
    at += std::string(kSourceClause).size();
    size_t end = product.find(';', at);
    return product.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

int32_t GetProdGenMain() {
    QMX_TRACE(0, ">");
    CredentialBuffers credentials;
    int32_t iProdGen = 0;
    s_strLastProduct.clear();
    PyObject* pModule = nullptr;
    try {
        {
            // At start a stop request does not interrupt: a failed call here
            // would read as an unknown generation and be reported.
            QmxPyCall call(QmxPyCall::kAbandonOnly);
            pModule = PyImport_ImportModule("qmxsmsrv");
        }
        if (!pModule) {
            WriteLog("NULL", "PyImport_ImportModule", LOG_LEVEL_ERROR, 0);
            QMX_TRACE(1, "PyImport_ImportModule NULL.");
            QMX_TRACE_PY_ERROR("import qmxsmsrv");
        }
    } catch (...) {
        pModule = nullptr;
        WriteLog("Fail", "PyImport_ImportModule", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "PyImport_ImportModule failed.");
        QMX_TRACE_PY_ERROR("import qmxsmsrv");
    }

    if (pModule) {
        int32_t iSource = kSourceNoCredentials;
        if (IsIpAssigned(pModule) != 1) {
            if (s_callbacks.readCredentials)
                s_callbacks.readCredentials(credentials.szUserInfo0, kCredentialSize, credentials.szUserInfo1,
                                            kCredentialSize);
            // Whatever the reader left, the strings end inside their buffers.
            credentials.szUserInfo0[kCredentialSize - 1] = '\0';
            credentials.szUserInfo1[kCredentialSize - 1] = '\0';
            iSource = kSourceWithCredentials;
        }
        iProdGen = GetProdGen(pModule, iSource, credentials.szUserInfo0, credentials.szUserInfo1);
        if (iProdGen == 0) {
            credentials.Wipe();
            iProdGen = RetryGetProdGen(pModule, credentials.szUserInfo0, credentials.szUserInfo1);
        }
    }
    {
        // Its finalisers are collector code: as marked as the call.
        QmxPyCall call(QmxPyCall::kAbandonOnly);
        QmxPyCLEAR(pModule, "pModule");
    }

    WriteLog("iLO=" + IntToString(iProdGen, 10, 1), "GetProdGenMain", LOG_LEVEL_INFO, 1);
    if (iProdGen != 0 && !s_strLastProduct.empty()) {
        WriteLog("Source=" + GenerationSourceText(s_strLastProduct), "GetProdGenMain", LOG_LEVEL_INFO, 0);
        QMX_TRACE(3, "PRODGEN source : %s", GenerationSourceText(s_strLastProduct).c_str());
    }
    s_strLastProduct.clear();
    QMX_TRACE(3, "PRODGEN : %d", iProdGen);
    return iProdGen;
}

int32_t IsIpAssigned(PyObject* pModule) {
    int32_t bIpAssigned = 0;
    PyObject* pIsIpFunc = nullptr;
    try {
        {
            QmxPyCall call(QmxPyCall::kAbandonOnly);
            pIsIpFunc = QmxPyCallMethod(pModule, "is_ip_assigned", "");
        }
        if (!pIsIpFunc) {
            WriteLog("IsIpAssigned NULL", "PyObject_CallMethod", LOG_LEVEL_ERROR, 0);
            QMX_TRACE(1, "PyObject_CallMethod NULL.");
            QMX_TRACE_PY_ERROR("is_ip_assigned");
        }
    } catch (...) {
        pIsIpFunc = nullptr;
        WriteLog("IsIpAssigned Fail", "PyObject_CallMethod", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "PyObject_CallMethod failed.");
        QMX_TRACE_PY_ERROR("is_ip_assigned");
    }

    if (pIsIpFunc) {
        try {
            int iValue = 0;
            if (PyArg_Parse(pIsIpFunc, "i", &iValue)) {
                bIpAssigned = iValue;
            } else {
                bIpAssigned = 0;
                WriteLog("IsIpAssigned False", "PyArg_Parse", LOG_LEVEL_ERROR, 0);
                QMX_TRACE(1, "PyArg_Parse get pIsIpFunc false.");
                QMX_TRACE_PY_ERROR("is_ip_assigned result");
            }
        } catch (...) {
            bIpAssigned = 0;
            WriteLog("IsIpAssigned Fail", "PyArg_Parse", LOG_LEVEL_ERROR, 0);
            QMX_TRACE(1, "PyArg_Parse get bIpAssigned failed.");
            QMX_TRACE_PY_ERROR("is_ip_assigned result");
        }
    }
    {
        // Its finalisers are collector code: as marked as the call.
        QmxPyCall call(QmxPyCall::kAbandonOnly);
        QmxPyCLEAR(pIsIpFunc, "pIsIpFunc");
    }

    WriteLog("IpAssigned=" + IntToString(bIpAssigned, 10, 1), "IsIpAssigned", LOG_LEVEL_INFO, 0);
    QMX_TRACE(3, "IsIpAssigned : %d", bIpAssigned);
    return bIpAssigned;
}

int32_t GetProdGen(PyObject* pModule, int32_t source, const char* credential0, const char* credential1) {
    WriteLog("GetSrc=" + IntToString(source, 10, 1), "GetProdGen", LOG_LEVEL_INFO, 0);
    int32_t iStatus = -1;
    int32_t iProdGen = 0;
    PyObject* pProdGenFunc = nullptr;
    try {
        {
            QmxPyCall call(QmxPyCall::kAbandonOnly);
            pProdGenFunc = QmxPyCallMethod(pModule, "get_prodgen", "ssi", credential0, credential1, source);
        }
        if (!pProdGenFunc) {
            WriteLog("GetProdGen NULL", "PyObject_CallMethod", LOG_LEVEL_ERROR, 0);
            QMX_TRACE(1, "PyObject_CallMethod NULL.");
            QMX_TRACE_PY_ERROR("get_prodgen");
        }
    } catch (...) {
        pProdGenFunc = nullptr;
        WriteLog("GetProdGen Fail", "PyObject_CallMethod", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "PyObject_CallMethod failed.");
        QMX_TRACE_PY_ERROR("get_prodgen");
    }

    if (pProdGenFunc) {
        int iParsed = -1;
        bool parsed = false;
        try {
            const char* pszProdGen = nullptr;
            parsed = PyArg_ParseTuple(pProdGenFunc, "is", &iParsed, &pszProdGen) != 0;
            if (!parsed) {
                WriteLog("GetProdGen False", "PyArg_ParseTuple", LOG_LEVEL_ERROR, 0);
                QMX_TRACE(1, "PyArg_ParseTuple get ProdGen false.");
                QMX_TRACE_PY_ERROR("get_prodgen result");
            } else if (pszProdGen) {
                WriteLog(std::string("PRODGEN=") + pszProdGen, "GetProdGen", LOG_LEVEL_INFO, 0);
                QMX_TRACE(0, "PRODGEN = %s", pszProdGen);
                s_strLastProduct = pszProdGen;
                iProdGen = PickupProdGen(pszProdGen);
            }
        } catch (...) {
            parsed = false;
            iProdGen = 0;
            WriteLog("GetProdGen Fail", "PyArg_ParseTuple", LOG_LEVEL_ERROR, 0);
            QMX_TRACE(1, "PyArg_ParseTuple get ProdGen failed.");
            QMX_TRACE_PY_ERROR("get_prodgen result");
        }
        // As for the controller time: a half-parsed result is never a success.
        iStatus = (parsed || iParsed != 200) ? iParsed : -1;
    }

    s_iLastProdGenStatus = iStatus;
    if (iStatus != 200) {
        WriteLog("GetProdGen Status=" + IntToString(iStatus, 10, 1), "CallMethod", LOG_LEVEL_ERROR, 0);
        QMX_TRACE(1, "ProdGen Status : %d", iStatus);
        iProdGen = 0;
    }
    {
        // Its finalisers are collector code: as marked as the call.
        QmxPyCall call(QmxPyCall::kAbandonOnly);
        QmxPyCLEAR(pProdGenFunc, "pProdGenFunc");
    }
    return iProdGen;
}

int32_t RetryGetProdGen(PyObject* pModule, const char* credential0, const char* credential1) {
    for (int attempt = 0; attempt < kRetryCount; ++attempt) {
        // The retries take minutes: tell the operator now why the controller
        // cannot be read and when the next try comes.
        if (s_callbacks.noteRetry)
            s_callbacks.noteRetry(s_iLastProdGenStatus, static_cast<unsigned>(kRetryCount - attempt),
                                  g_dwProdGenRetryWait / 1000);
        // The loop is alive while it waits: the watchdog must not end it.
        if (WaitPingingWatchdog(g_hServerStopEvent, g_dwProdGenRetryWait) != WAIT_TIMEOUT_QMX) {
            QMX_TRACE(3, "<Stop requested while waiting to ask for the controller generation.");
            return 0;
        }
        int32_t iProdGen = GetProdGen(pModule, kSourceNoCredentials, credential0, credential1);
        if (iProdGen != 0) {
            NotifyStatus("Controller generation read, first cycle running");
            return iProdGen;
        }
    }
    return 0;
}

int32_t PickupProdGen(std::string text) { return StringToInt(GetRightString(text, "iLO"), 10); }
