#include "hostkey/hostkey.h"

#include <libssh/libssh.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "base/files.h"
#include "base/format.h"

namespace quorvalis::hostkey {

namespace {

constexpr size_t kSeedSize = 32;       // Ed25519 private seed
constexpr size_t kPublicSize = 32;     // Ed25519 public key
constexpr size_t kPEMLineLength = 70;  // as ssh-keygen wraps its base64
constexpr size_t kBlockSize = 8;       // padding unit of an unencrypted private section

// Fills buf from the kernel's secure random source, waiting for it to be seeded.
Error SecureRandom(unsigned char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = ::getrandom(buf, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "getrandom");
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

struct KeyPair {
  unsigned char seed[kSeedSize];
  unsigned char pub[kPublicSize];
};

Result<KeyPair> GenerateEd25519() {
  KeyPair kp{};
  TRY(SecureRandom(kp.seed, sizeof kp.seed));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kp.seed, sizeof kp.seed),
      EVP_PKEY_free);
  if (!pkey) return Error::New("deriving the Ed25519 public key failed");
  size_t len = sizeof kp.pub;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), kp.pub, &len) != 1 || len != sizeof kp.pub) {
    return Error::New("reading the Ed25519 public key failed");
  }
  return kp;
}

void PutUint32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void PutString(std::string& out, std::string_view s) {
  PutUint32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

std::string_view Bytes(const unsigned char* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// The "openssh-key-v1" layout: magic, cipher and KDF "none", one public key
// blob, then the private section (two equal check words, the key, its
// comment, padding 1, 2, 3... to the block size), all PEM-armoured. key is
// the private key as that section holds it (type name and fields).
std::string MarshalOpenSSH(const std::string& pub_blob, const std::string& key, uint32_t check,
                           const std::string& comment) {
  std::string priv;
  PutUint32(priv, check);
  PutUint32(priv, check);
  priv += key;
  PutString(priv, comment);
  for (char pad = 1; priv.size() % kBlockSize != 0; ++pad) priv.push_back(pad);

  std::string blob("openssh-key-v1", 15);  // with its terminating NUL
  PutString(blob, "none");
  PutString(blob, "none");
  PutString(blob, "");
  PutUint32(blob, 1);
  PutString(blob, pub_blob);
  PutString(blob, priv);

  std::string b64(4 * ((blob.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(blob.data()),
                          static_cast<int>(blob.size()));
  b64.resize(static_cast<size_t>(n));

  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += kPEMLineLength) {
    pem += b64.substr(i, kPEMLineLength);
    pem += '\n';
  }
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  std::fill(priv.begin(), priv.end(), '\0');
  std::fill(blob.begin(), blob.end(), '\0');
  return pem;
}

std::string MarshalEd25519(const KeyPair& kp, uint32_t check, const std::string& comment) {
  std::string pub_blob;
  PutString(pub_blob, "ssh-ed25519");
  PutString(pub_blob, Bytes(kp.pub, sizeof kp.pub));
  std::string key;
  PutString(key, "ssh-ed25519");
  PutString(key, Bytes(kp.pub, sizeof kp.pub));
  // OpenSSH keeps the 64-byte form: seed followed by the public key.
  PutString(key, std::string(Bytes(kp.seed, sizeof kp.seed)) +
                     std::string(Bytes(kp.pub, sizeof kp.pub)));
  std::string pem = MarshalOpenSSH(pub_blob, key, check, comment);
  std::fill(key.begin(), key.end(), '\0');
  return pem;
}

// An SSH mpint: big-endian, with a leading zero byte when the top bit is set.
void PutMpint(std::string& out, const BIGNUM* bn) {
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(0, 1, '\0');
  PutString(out, bytes);
  std::fill(bytes.begin(), bytes.end(), '\0');
}

Result<std::string> MarshalRSA(int bits, uint32_t check, const std::string& comment) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_RSA_gen(static_cast<unsigned int>(bits)), EVP_PKEY_free);
  if (!pkey) return Error::New("generating the RSA key failed");
  using BN = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
  auto param = [&](const char* name) -> Result<BN> {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey.get(), name, &bn) != 1 || bn == nullptr) {
      return Errorf("reading the RSA key's %s failed", name);
    }
    return BN(bn, BN_clear_free);
  };
  BN n = TRY(param(OSSL_PKEY_PARAM_RSA_N));
  BN e = TRY(param(OSSL_PKEY_PARAM_RSA_E));
  BN d = TRY(param(OSSL_PKEY_PARAM_RSA_D));
  BN p = TRY(param(OSSL_PKEY_PARAM_RSA_FACTOR1));
  BN q = TRY(param(OSSL_PKEY_PARAM_RSA_FACTOR2));
  BN iqmp = TRY(param(OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
  std::string pub_blob;
  PutString(pub_blob, "ssh-rsa");
  PutMpint(pub_blob, e.get());
  PutMpint(pub_blob, n.get());
  std::string key;
  PutString(key, "ssh-rsa");
  for (const BIGNUM* part : {n.get(), e.get(), d.get(), iqmp.get(), p.get(), q.get()}) {
    PutMpint(key, part);
  }
  std::string pem = MarshalOpenSSH(pub_blob, key, check, comment);
  std::fill(key.begin(), key.end(), '\0');
  return pem;
}

Result<uint32_t> CheckWord() {
  unsigned char b[4];
  TRY(SecureRandom(b, sizeof b));
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Refuses every passphrase prompt: host keys are unencrypted, and libssh's
// fallback would otherwise ask on the terminal.
int NoPassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

}  // namespace

Signer::~Signer() { ssh_key_free(key_); }

Result<std::shared_ptr<const Signer>> Signer::Parse(const std::string& text) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, NoPassphrase, nullptr, &key) != SSH_OK ||
      key == nullptr) {
    return Error::New("no unencrypted private key found");
  }
  if (ssh_key_is_private(key) != 1) {
    ssh_key_free(key);
    return Error::New("no unencrypted private key found");
  }
  return std::shared_ptr<const Signer>(new Signer(text, key));
}

std::string Signer::Type() const {
  const char* name = ssh_key_type_to_char(ssh_key_type(key_));
  return name ? name : "unknown";
}

std::string Signer::Fingerprint() const {
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key_, &pub) != SSH_OK) return "";
  unsigned char* hash = nullptr;
  size_t len = 0;
  std::string out;
  if (ssh_get_publickey_hash(pub, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == 0) {
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    if (text) {
      out = text;
      ssh_string_free_char(text);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(pub);
  return out;
}

Result<std::string> NewEd25519PEM(const std::string& comment) {
  KeyPair kp = TRY_WRAP(GenerateEd25519(), "hostkey: generate");
  uint32_t check = TRY_WRAP(CheckWord(), "hostkey: generate");
  std::string pem = MarshalEd25519(kp, check, comment);
  std::fill(std::begin(kp.seed), std::end(kp.seed), 0);
  return pem;
}

Result<std::string> NewRSAPEM(const std::string& comment, int bits) {
  uint32_t check = TRY_WRAP(CheckWord(), "hostkey: generate");
  return TRY_WRAP(MarshalRSA(bits, check, comment), "hostkey: generate");
}

Result<std::shared_ptr<const Signer>> LoadOrCreate(const std::string& path, KeyType type) {
  Result<std::string> existing = ReadFile(path);
  if (existing.ok()) {
    Result<std::shared_ptr<const Signer>> signer = Signer::Parse(*existing);
    if (!signer.ok()) return Errorf("hostkey: parse %s: %w", path, signer.error());
    return signer;
  }
  if (!Is(existing.error(), ErrNotExist)) {
    return Errorf("hostkey: read %s: %w", path, existing.error());
  }

  std::string pem =
      TRY(type == KeyType::kRSA ? NewRSAPEM(kComment, kRSABits) : NewEd25519PEM(kComment));
  std::string dir = PathDir(path);
  if (dir != ".") {
    Error err = MkdirAll(dir, 0700);
    if (err.failed()) return Errorf("hostkey: mkdir %s: %w", dir, err);
  }
  Error err = WriteFile(path, pem, 0600);
  if (err.failed()) return Errorf("hostkey: write %s: %w", path, err);
  Result<std::shared_ptr<const Signer>> signer = Signer::Parse(pem);
  if (!signer.ok()) return Errorf("hostkey: signer: %w", signer.error());
  return signer;
}

}  // namespace quorvalis::hostkey
