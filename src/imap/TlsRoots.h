// The certificate authorities the system trusts, for the TLS context: one file per platform.
#pragma once

struct ssl_ctx_st;

namespace cm {

// Adds the system's trusted certificate authorities to the context; false when none could be
// read.
bool AddSystemRoots(ssl_ctx_st* ctx);

}  // namespace cm
