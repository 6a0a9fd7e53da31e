// TLS under the IMAP session. libetpan's own TLS does not check who the server is; this layer
// does, so a password never goes to a server that cannot prove its name.
#include "imap/TlsStream.h"

#include <libetpan/libetpan.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdlib>

#include "env/Translate.h"
#include "imap/ImapSocket.h"
#include "imap/TlsRoots.h"

namespace cm {
namespace {

struct TTlsData {
  SSL_CTX* Ctx = nullptr;
  SSL* Ssl = nullptr;
  int Fd = -1;
  int TimeoutMs = 0;
  std::function<void()> Pump;
};

// Waits in steps of 100 ms, pumping between them, until fd is ready or the timeout is over.
bool WaitPumping(TTlsData* d, bool forWrite) {
  for (int waited = 0; waited < d->TimeoutMs; waited += 100) {
    if (forWrite ? WaitWritable(d->Fd, 100) : WaitReadable(d->Fd, 100)) return true;
    if (d->Pump) d->Pump();
  }
  return false;
}

// Waits for what OpenSSL wants next; false on a timeout or when it wants nothing we can give.
bool WaitForTls(TTlsData* d, int result) {
  switch (SSL_get_error(d->Ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return WaitPumping(d, false);
    case SSL_ERROR_WANT_WRITE:
      return WaitPumping(d, true);
    default:
      return false;
  }
}

ssize_t TlsRead(mailstream_low* s, void* buf, size_t count) {
  auto* d = static_cast<TTlsData*>(s->data);
  const int n = static_cast<int>(count > INT_MAX ? INT_MAX : count);
  for (;;) {
    const int r = SSL_read(d->Ssl, buf, n);
    if (r > 0) return r;
    if (SSL_get_error(d->Ssl, r) == SSL_ERROR_ZERO_RETURN) return 0;
    if (!WaitForTls(d, r)) return -1;
  }
}

ssize_t TlsWrite(mailstream_low* s, const void* buf, size_t count) {
  auto* d = static_cast<TTlsData*>(s->data);
  const int n = static_cast<int>(count > INT_MAX ? INT_MAX : count);
  for (;;) {
    const int r = SSL_write(d->Ssl, buf, n);
    if (r > 0) return r;
    if (!WaitForTls(d, r)) return -1;
  }
}

int TlsClose(mailstream_low* s) {
  auto* d = static_cast<TTlsData*>(s->data);
  if (d->Ssl != nullptr) (void)SSL_shutdown(d->Ssl);
  CloseSocket(d->Fd);
  d->Fd = -1;
  return 0;
}

int TlsGetFd(mailstream_low* s) { return static_cast<TTlsData*>(s->data)->Fd; }

void FreeData(TTlsData* d) {
  if (d->Ssl != nullptr) SSL_free(d->Ssl);
  if (d->Ctx != nullptr) SSL_CTX_free(d->Ctx);
  delete d;
}

// libetpan's layers free themselves with their data.
void TlsFree(mailstream_low* s) {
  FreeData(static_cast<TTlsData*>(s->data));
  free(s);
}

void TlsCancel(mailstream_low*) {}

mailstream_low_driver kTlsDriver = {TlsRead, TlsWrite, TlsClose, TlsGetFd, TlsFree, TlsCancel,
                                    nullptr, nullptr,  nullptr,  nullptr,  nullptr};

std::string OpenSslReason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return Tr("the connection was closed");
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

bool IsAddress(const std::string& host) {
  return host.find(':') != std::string::npos ||
         host.find_first_not_of("0123456789.") == std::string::npos;
}

// The context: who is trusted, and no protocol older than TLS 1.2.
std::string MakeContext(TTlsData* d, const std::string& caFile) {
  d->Ctx = SSL_CTX_new(TLS_client_method());
  if (d->Ctx == nullptr) return TrFormat("TLS cannot be set up: %s.", OpenSslReason().c_str());
  (void)SSL_CTX_set_min_proto_version(d->Ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(d->Ctx, SSL_VERIFY_PEER, nullptr);
  const bool system = AddSystemRoots(d->Ctx);
  if (!caFile.empty() && SSL_CTX_load_verify_locations(d->Ctx, caFile.c_str(), nullptr) != 1)
    return TrFormat("Cannot read the certificate authority file \"%s\": %s.", caFile.c_str(),
                    OpenSslReason().c_str());
  if (!system && caFile.empty())
    return Tr(
        "The system's certificate authorities cannot be read: give the certificate file "
        "of the server's certificate authority.");
  ERR_clear_error();
  return {};
}

// The name the certificate must carry, and the name the server is told (SNI) when it is one.
std::string NameTheServer(TTlsData* d, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(d->Ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool set = IsAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                   : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1 &&
                                         SSL_set_tlsext_host_name(d->Ssl, host.c_str()) == 1;
  return set ? std::string() : TrFormat("\"%s\" is no host name TLS can check.", host.c_str());
}

std::string Handshake(TTlsData* d, const std::string& host) {
  for (;;) {
    const int r = SSL_connect(d->Ssl);
    if (r == 1) return {};
    const long verify = SSL_get_verify_result(d->Ssl);
    if (verify != X509_V_OK)
      return TrFormat(
          "The certificate of %s cannot be trusted: %s. Nothing was sent to the server. If it "
          "has a certificate authority of its own, give that authority's certificate file.",
          host.c_str(), X509_verify_cert_error_string(verify));
    if (!WaitForTls(d, r))
      return TrFormat("The TLS connection to %s failed: %s.", host.c_str(),
                      OpenSslReason().c_str());
  }
}

}  // namespace

TTlsOpen OpenTlsLow(int fd, const std::string& host, const std::string& caFile, int timeoutSeconds,
                    std::function<void()> pump) {
  TTlsOpen result;
  auto* d = new TTlsData;
  d->Fd = fd;
  // Every wait is bounded by the timeout: a server that stops in the middle of a record ends
  // the read instead of holding the run.
  SetNonBlocking(fd);
  d->TimeoutMs = timeoutSeconds * 1000;
  d->Pump = std::move(pump);
  result.Error = MakeContext(d, caFile);
  if (result.Error.empty()) {
    d->Ssl = SSL_new(d->Ctx);
    if (d->Ssl == nullptr || SSL_set_fd(d->Ssl, fd) != 1)
      result.Error = TrFormat("TLS cannot be set up: %s.", OpenSslReason().c_str());
  }
  if (result.Error.empty()) result.Error = NameTheServer(d, host);
  if (result.Error.empty()) {
    result.Error = Handshake(d, host);
    result.Untrusted = !result.Error.empty() && SSL_get_verify_result(d->Ssl) != X509_V_OK;
  } else {
    result.Untrusted = d->Ctx != nullptr;  // no authorities to trust
  }
  if (!result.Error.empty()) {
    FreeData(d);
    return result;
  }
  result.Low = mailstream_low_new(d, &kTlsDriver);
  if (result.Low == nullptr) {
    FreeData(d);
    result.Error = Tr("Not enough memory.");
  }
  return result;
}

}  // namespace cm
