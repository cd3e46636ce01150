// The part of the daemon that keeps root after the drop: a child process
// that reads nothing from the network. Over a socketpair it answers two
// one-byte requests from the unprivileged daemon:
//
//   'C'  credentials: the credential files decrypted anew (machine identity,
//        key file, both files) as ReadUserInfo does as root. Answer: '0'
//        then, per text, one length byte and the text; or '1' (no pair).
//   'R'  restart: runs the init system's restart command. Answer: 'r'.
//
// Anything else, or the daemon's end (end of file), ends the part. It takes
// no other input, so a fault in the daemon's network code gains at most
// these two answers.
#pragma once

#include <cstddef>
#include <string>

// Forks the part. `dropCapabilities`: it keeps uid 0 for files root owns
// but no capability (enough under systemd, where the restart goes through
// systemctl); under SysV it keeps root's capabilities for the init script.
// `closeFds` are closed in the part (the pid file, the start pipe). False
// with `error` when the fork or the socketpair failed.
bool StartPrivilegedPart(bool dropCapabilities, int closeFd1, int closeFd2, std::string& error);

// Client side, in the unprivileged daemon; registered as the credential
// source and the restart hook.
int AskCredentials(char* lpUserInfo0, size_t dwSize0, char* lpUserInfo1, size_t dwSize1);
void AskRestart();
