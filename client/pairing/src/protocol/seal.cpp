// AES-256-GCM envelopes of the pairing messages.
#include "tc/pairing/seal.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "tc/pairing/labels.hpp"
#include "tc/pairing/messages.hpp"
#include "wire.hpp"

namespace tc::pairing {
namespace {

constexpr const char* kInitFailed = "Could not initialize pairing encryption.";
constexpr const char* kNotAuthenticated = "The encrypted pairing message could not be authenticated.";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Runs before any cipher work, so start can rely on a key of the right length and a well-formed
// id.
void check_arguments(const Bytes& key, std::string_view id) {
  if (key.size() != kKeySize || !is_pairing_id(id)) wire::fail(wire::kInvalidMessage);
}

// Key, nonce and the associated data (the pairing label and the pairing id)
// set up on a fresh context.
CipherCtx start(bool encrypt, const Bytes& key, const unsigned char* nonce, std::string_view id) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The order matters: the cipher comes first, then the nonce length, and only then the key and
  // nonce, which are read at that length. The final -1 keeps the direction chosen in the first
  // call.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, -1) != 1)
    throw std::runtime_error(kInitFailed);
  int ignored = 0;
  // A null output marks the input as associated data: it is authenticated but not encrypted. Both
  // sides must feed the label and the id in this order, and an envelope opened under another id
  // fails its tag check.
  if (EVP_CipherUpdate(ctx.get(), nullptr, &ignored, reinterpret_cast<const unsigned char*>(kPairingLabel.data()),
                       static_cast<int>(kPairingLabel.size())) != 1 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &ignored, reinterpret_cast<const unsigned char*>(id.data()),
                       static_cast<int>(id.size())) != 1)
    throw std::runtime_error(kNotAuthenticated);
  return ctx;
}

// Wipes the buffer before throwing, since it may already hold decrypted but unverified bytes.
[[noreturn]] void refuse(Bytes& output) {
  tc::wipe(output);
  throw std::runtime_error(kNotAuthenticated);
}

}  // namespace

// The envelope is the nonce, the ciphertext and the tag in a row. Each call draws a new random
// nonce, which GCM needs because a nonce must not repeat under the same key.
Bytes seal(const Bytes& plaintext, const Bytes& key, std::string_view id) {
  check_arguments(key, id);
  if (plaintext.size() > kMaxMessageSize) wire::fail(wire::kInvalidMessage);
  Bytes envelope = random_bytes(kNonceSize);
  // Growing the buffer keeps the nonce in front. It has to happen before pointers into the buffer
  // are passed on, as it may move the data.
  envelope.resize(kNonceSize + plaintext.size() + kTagSize);
  CipherCtx ctx = start(true, key, envelope.data(), id);
  int length = 0;
  int final_length = 0;
  // GCM adds no padding, so both lengths together must equal the plaintext's. The tag can be
  // fetched only after the final step.
  if (EVP_EncryptUpdate(ctx.get(), envelope.data() + kNonceSize, &length, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), envelope.data() + kNonceSize + length, &final_length) != 1 ||
      static_cast<std::size_t>(length) + static_cast<std::size_t>(final_length) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          envelope.data() + kNonceSize + plaintext.size()) != 1)
    refuse(envelope);
  return envelope;
}

// Splits the envelope by position and returns the plaintext only once its tag has verified under
// the same key and id.
Bytes open(const Bytes& envelope, const Bytes& key, std::string_view id) {
  check_arguments(key, id);
  // The lower bound also keeps the subtraction below from wrapping. An envelope of exactly nonce
  // and tag is valid and opens to an empty plaintext.
  if (envelope.size() < kNonceSize + kTagSize || envelope.size() > kMaxEnvelopeSize)
    wire::fail(wire::kInvalidMessage);
  const std::size_t size = envelope.size() - kNonceSize - kTagSize;
  Bytes plaintext(size);
  CipherCtx ctx = start(false, key, envelope.data(), id);
  int length = 0;
  int final_length = 0;
  // The tag is set before the final step, which fails unless it verifies.
  unsigned char tag[kTagSize];
  // Copied out because the control call takes a pointer to non-const data, while the envelope is
  // const.
  std::copy(envelope.end() - kTagSize, envelope.end(), tag);
  if (EVP_DecryptUpdate(ctx.get(), plaintext.data(), &length, envelope.data() + kNonceSize,
                        static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + length, &final_length) != 1 ||
      static_cast<std::size_t>(length) + static_cast<std::size_t>(final_length) != size)
    refuse(plaintext);
  return plaintext;
}

}  // namespace tc::pairing
