// TLS under the IMAP session: OpenSSL with the program's own certificate and host-name checks,
// handed to libetpan as one of its stream layers.
#pragma once

#include <functional>
#include <string>

struct _mailstream_low;

namespace cm {

struct TTlsOpen {
  _mailstream_low* Low = nullptr;  // owned by the libetpan stream it is given to
  std::string Error;               // translated: why no trusted connection was made
  bool Untrusted = false;          // the certificate was the reason (or the authority file)
};

// Runs a TLS handshake over the connected socket fd and returns it as a libetpan stream layer.
// The server's certificate must chain to a certificate authority of the system's store or of
// caFile (PEM; empty for none) and name host (a name, or an address given as one), else the
// handshake fails with the reason and what the user can do. At least TLS 1.2. Reads and
// writes that wait longer than timeoutSeconds fail. On failure fd is left open for the caller.
// While it waits for the network, pump (when set) is called every 100 ms: a window stays
// responsive.
TTlsOpen OpenTlsLow(int fd, const std::string& host, const std::string& caFile, int timeoutSeconds,
                    std::function<void()> pump = {});

}  // namespace cm
