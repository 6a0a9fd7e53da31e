// The TCP connection under an IMAP session: one implementation file per platform.
#pragma once

#include <cstdint>
#include <string>

namespace cm {

struct TSocketResult {
  int Fd = -1;        // the connected socket; -1 when Error is set
  std::string Error;  // translated: why no connection was made
};

// Connects to host:port (a name or an address, IPv4 or IPv6), waiting at most timeoutSeconds
// for each address it tries; the socket is close-on-exec, so no gpg child ever holds it.
TSocketResult ConnectTcp(const std::string& host, uint16_t port, int timeoutSeconds);

// Waits until fd can be read; false after timeoutMs (or on an error).
bool WaitReadable(int fd, int timeoutMs);
// Waits until fd can be written; false after timeoutMs (or on an error).
bool WaitWritable(int fd, int timeoutMs);

// Makes reads and writes on fd return at once; the waits above then bound them.
void SetNonBlocking(int fd);

void CloseSocket(int fd);

}  // namespace cm
