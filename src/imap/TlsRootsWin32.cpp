// The system's certificate authorities on Windows: the "ROOT" store, copied into OpenSSL's.
#include <windows.h>
// wincrypt.h needs the types of windows.h first (a block of its own keeps the order).
#include <wincrypt.h>
// wincrypt names clash with OpenSSL's; OpenSSL's win.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "imap/TlsRoots.h"

namespace cm {

bool AddSystemRoots(ssl_ctx_st* ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return false;
  X509_STORE* roots = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (cert == nullptr) continue;
    if (X509_STORE_add_cert(roots, cert) == 1) ++added;
    X509_free(cert);
  }
  CertCloseStore(store, 0);
  return added > 0;
}

}  // namespace cm
