// Windows sockets: WSAStartup once, getaddrinfo, a connect that gives up after a while, WSAPoll.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "env/Translate.h"
#include "imap/ImapSocket.h"

namespace cm {
namespace {

// Runs WSAStartup on the first call only and remembers the outcome for the life of the program, so
// a failed start is not tried again. The static's initialization is thread-safe, so two first
// calls cannot both run it.
bool Started() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Timeout (0) and failure (-1) both come back as false. WSAPoll also counts a socket whose only
// event is an error or a hang-up, so true does not prove that the connection is good.
bool WaitFor(int fd, short events, int timeoutMs) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), events, 0};
  return WSAPoll(&p, 1, timeoutMs) > 0;
}

// Turns a Winsock or getaddrinfo code into the system's text in UTF-8, or "error N" when the
// system has none.
std::string ErrorText(int code) {
  wchar_t* text = nullptr;
  // No insert arguments are passed, so placeholders in the text must be left alone. On failure the
  // pointer stays null and the text empty.
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (text != nullptr) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The length -1 makes n count the closing null, which the string keeps outside its size.
    out.resize(n > 0 ? n - 1 : 0);
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    LocalFree(text);
  }
  // The callers' messages put their own full stop after this text.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
    out.pop_back();
  return out.empty() ? "error " + std::to_string(code) : out;
}

// Returns 0 or a Winsock code. *out is written only on success, so the caller's -1 survives each
// failed address.
int ConnectOne(const addrinfo* a, int timeoutSeconds, int* out) {
  // No inheritance: a gpg child must never hold the connection.
  SOCKET s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  u_long on = 1;
  // Non-blocking for the connect alone, which then reports WSAEWOULDBLOCK at once and leaves the
  // waiting to WaitFor.
  ioctlsocket(s, FIONBIO, &on);
  int code = 0;
  if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
    code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) {
      // Stands if the wait ends without an event; otherwise SO_ERROR overwrites it with the real
      // outcome, 0 for connected.
      code = WSAETIMEDOUT;
      if (WaitFor(static_cast<int>(s), POLLWRNORM, timeoutSeconds * 1000)) {
        int len = sizeof code;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &len) != 0)
          code = WSAGetLastError();
      }
    }
  }
  if (code != 0) {
    closesocket(s);
    return code;
  }
  // The socket is handed over in blocking mode; SetNonBlocking changes that later.
  u_long off = 0;
  ioctlsocket(s, FIONBIO, &off);
  // A command and its literal go out at once (see the POSIX file).
  const BOOL noDelay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  *out = static_cast<int>(s);
  return 0;
}

}  // namespace

TSocketResult ConnectTcp(const std::string& host, uint16_t port, int timeoutSeconds) {
  TSocketResult result;
  // Must come before getaddrinfo, which fails until Winsock is started.
  if (!Started()) {
    result.Error = Tr("The network cannot be used (WSAStartup failed).");
    return result;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (gai != 0) {
    result.Error =
        TrFormat("The server \"%s\" was not found: %s.", host.c_str(), ErrorText(gai).c_str());
    return result;
  }
  int code = 0;
  // The first address that connects wins. Each gets the full timeout, so two silent ones at 120 s
  // take 240 s, and the error shown is that of the last one tried.
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    code = ConnectOne(a, timeoutSeconds, &result.Fd);
    if (code == 0) break;
  }
  freeaddrinfo(list);
  if (result.Fd < 0)
    result.Error = TrFormat("Cannot connect to %s, port %u: %s.", host.c_str(),
                            static_cast<unsigned>(port), ErrorText(code).c_str());
  return result;
}

bool WaitReadable(int fd, int timeoutMs) { return WaitFor(fd, POLLRDNORM, timeoutMs); }
bool WaitWritable(int fd, int timeoutMs) { return WaitFor(fd, POLLWRNORM, timeoutMs); }

void SetNonBlocking(int fd) {
  u_long on = 1;
  ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on);
}

void CloseSocket(int fd) {
  if (fd >= 0) closesocket(static_cast<SOCKET>(fd));
}

}  // namespace cm
