// The SSH server's host keys: each loaded from its file, or created there on
// first start (in the OpenSSH private-key format, file 0600), so that callers
// see the same host keys on every start. The board keeps an Ed25519 key and,
// for clients that know only RSA (rsa-sha2-256/512), an RSA key of 3072 bits.
//
// Thread-safety: a Signer is immutable once made and may be shared.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

struct ssh_key_struct;

namespace quorvalis::hostkey {

// The comment written into a key this program creates.
inline constexpr const char* kComment = "quorvalis bbs host key";
// The size of an RSA key this program creates.
inline constexpr int kRSABits = 3072;

// The kind of key LoadOrCreate creates when the file does not exist yet.
enum class KeyType { kEd25519, kRSA };

// A private host key the SSH server signs its key exchange with.
class Signer {
 public:
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // Parses an unencrypted private key in any format and type libssh reads.
  static Result<std::shared_ptr<const Signer>> Parse(const std::string& text);

  // The key file's text; the SSH server imports its own copy from it.
  const std::string& Text() const { return text_; }
  // The key's SSH type name, e.g. "ssh-ed25519" or "ssh-rsa".
  std::string Type() const;
  // The public key's fingerprint as OpenSSH prints it: "SHA256:<base64>".
  std::string Fingerprint() const;

 private:
  Signer(std::string text, ssh_key_struct* key) : text_(std::move(text)), key_(key) {}
  std::string text_;
  ssh_key_struct* key_;
};

// Reads the key at path, or creates a new key of the type there when the
// file does not exist (its directory made with 0700 if missing). An existing
// file is used whatever its type. Errors:
// "hostkey: read %s: %w", "hostkey: parse %s: %w", "hostkey: generate: %w",
// "hostkey: mkdir %s: %w", "hostkey: write %s: %w",
// "hostkey: signer: %w".
Result<std::shared_ptr<const Signer>> LoadOrCreate(const std::string& path,
                                                   KeyType type = KeyType::kEd25519);

// A fresh Ed25519 key in the OpenSSH private-key format ("openssh-key-v1",
// PEM-armoured, unencrypted) with the given comment.
Result<std::string> NewEd25519PEM(const std::string& comment);
// A fresh RSA key of the given size, in the same format.
Result<std::string> NewRSAPEM(const std::string& comment, int bits = kRSABits);

}  // namespace quorvalis::hostkey
