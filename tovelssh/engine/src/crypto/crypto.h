/* The crypto layer: OpenSSL helpers (random bytes, digests, wiping secrets;
 * crypto_util.h), the key agreements of the key exchange (crypto_kex.h),
 * ML-KEM-768 (mlkem.h), private keys and public-key blobs (key_private.h),
 * and the cipher, MAC and host-key method tables (method_tables.h).
 *
 * Nothing here sends or receives. It calls up into two parts of the
 * transport layer, by design: the wire buffer, since keys and signatures are
 * SSH wire blobs read and written with the one bounded buffer API, and the
 * session record, whose allocator and error record every engine function
 * shares. */
#ifndef TOVELSSH_CRYPTO_H
#define TOVELSSH_CRYPTO_H

#include "crypto_kex.h"
#include "crypto_util.h"
#include "key_private.h"
#include "method_tables.h"
#include "mlkem.h"

#endif
