// C++-only helpers shared by the engine's cryptographic sources: the digests
// fetched once per process and owning wrappers of OpenSSL objects.
#ifndef TOVELSSH_CRYPTO_INTERNAL_HPP
#define TOVELSSH_CRYPTO_INTERNAL_HPP

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace tovelssh::crypto {

const EVP_MD *digest(int algorithm);    // TOVELSSH_HASH_*; nullptr when unknown
const char *digest_name(int algorithm); // "SHA256" and so on
const EVP_MD *sha3_256();
const EVP_MD *sha3_512();
const EVP_MD *shake128();
const EVP_MD *shake256();
EVP_MAC *hmac();

struct PkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); } };
struct BnFree { void operator()(BIGNUM *p) const { BN_clear_free(p); } };
struct BnCtxFree { void operator()(BN_CTX *p) const { BN_CTX_free(p); } };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); } };
struct ParamFree { void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); } };

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;

} // namespace tovelssh::crypto

#endif
