#pragma once

// libcrypto's shared state, kept until the process is gone.

namespace quorvane::digest {

// By default libcrypto frees its shared state from an exit handler, and a
// thread that still uses it then (a keepalive monitor given up on, a client
// thread winding down) crashes the process after its work is done. Takes
// effect only before libcrypto's first use; later calls change nothing.
void keep_crypto_until_exit();

}  // namespace quorvane::digest
