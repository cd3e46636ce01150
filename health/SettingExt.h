// Login supervision: supplies the credentials to each cycle, counts login
// failures, one login-error report, slowed attempts, renew on change.
#pragma once

#include <string>

#include "platform/platform.h"

extern DWORD g_dwLoginMonitoringCount;
extern DWORD g_dwLoginErrorWaitTime;
extern DWORD g_dwLoginErrorSupport;
extern DWORD g_dwLoginErrorCount;
extern std::string g_strPreviousUserInfo0;
extern std::string g_strPreviousUserInfo1;

void InitLoginErrorInfo();
void GetLoginErrorWaitTime();
DWORD GetLoginErrorSupport();
DWORD GetLoginMonitoringCount();
DWORD GetLoginErrorReport();
int IsLoginErrorReport();
int SetLoginErrorReport(DWORD dwFlag);
int CheckUserInfo(char* lpUserInfo0, DWORD dwSize0, char* lpUserInfo1, DWORD dwSize1);
void ReportLoginEvent();
int ExistsUserInfo();
