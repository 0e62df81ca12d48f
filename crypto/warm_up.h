// Readies OpenSSL before the first cryptographic step needs it. The first fetch of an
// algorithm loads the configuration and the default provider and the first random bytes seed
// the generator, a few milliseconds in a fresh process: done on a thread of its own while the
// card is being talked to, a short-lived program's login does not wait for them.
#pragma once

namespace halvesta::crypto {

// Fetches the digests and ciphers of the PIN proofs and secure messaging and draws random
// bytes once, then frees the calling thread's own OpenSSL state: for a thread that does no
// other OpenSSL work. Safe to call any number of times; failures are ignored (the real use
// reports them).
void warm_up() noexcept;

}  // namespace halvesta::crypto
