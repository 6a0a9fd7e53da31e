// The system's certificate authorities on Linux: OpenSSL's own default places.
#include <openssl/ssl.h>

#include "imap/TlsRoots.h"

namespace cm {

bool AddSystemRoots(ssl_ctx_st* ctx) { return SSL_CTX_set_default_verify_paths(ctx) == 1; }

}  // namespace cm
