// POSIX sockets: getaddrinfo, a connect that gives up after a while, poll.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "env/Translate.h"
#include "imap/ImapSocket.h"

namespace cm {
namespace {

bool WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Connects one address without blocking for longer than the timeout; returns errno or 0.
int ConnectOne(const addrinfo* a, int timeoutSeconds, int* out) {
  const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) return errno;
  const int flags = fcntl(fd, F_GETFL);
  (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int code = 0;
  if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
    code = errno;
    if (code == EINPROGRESS) {
      code = ETIMEDOUT;
      if (WaitFor(fd, POLLOUT, timeoutSeconds * 1000)) {
        socklen_t len = sizeof code;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) code = errno;
      }
    }
  }
  if (code != 0) {
    close(fd);
    return code;
  }
  (void)fcntl(fd, F_SETFL, flags);
  // A command and its literal go out at once: IMAP waits for each answer, so Nagle's delay
  // would hold every small write until the server's delayed acknowledgement.
  const int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  *out = fd;
  return 0;
}

}  // namespace

TSocketResult ConnectTcp(const std::string& host, uint16_t port, int timeoutSeconds) {
  // A server that drops the connection must end a write with an error, not end the program.
  signal(SIGPIPE, SIG_IGN);
  TSocketResult result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (gai != 0) {
    result.Error =
        TrFormat("The server \"%s\" was not found: %s.", host.c_str(), gai_strerror(gai));
    return result;
  }
  int code = 0;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    code = ConnectOne(a, timeoutSeconds, &result.Fd);
    if (code == 0) break;
  }
  freeaddrinfo(list);
  if (result.Fd < 0)
    result.Error = TrFormat("Cannot connect to %s, port %u: %s.", host.c_str(),
                            static_cast<unsigned>(port), std::strerror(code));
  return result;
}

bool WaitReadable(int fd, int timeoutMs) { return WaitFor(fd, POLLIN, timeoutMs); }
bool WaitWritable(int fd, int timeoutMs) { return WaitFor(fd, POLLOUT, timeoutMs); }

void SetNonBlocking(int fd) { (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void CloseSocket(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace cm
