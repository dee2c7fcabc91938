/*
 * Opens a binkp session in either role, and leaves behind the peer's addresses, the files to offer
 * first and whether the peer speaks binkp/1.1. Both roles send their own introduction before
 * reading the peer's, so neither side waits for the other to begin. The originator then answers
 * any challenge found in that introduction, while the answerer looks up the expected password by
 * the addresses in it. An error from any step that goes through TRY ends the handshake at once.
 */
#include "binkp/handshake.h"

#include <openssl/crypto.h>
#include <sys/utsname.h>

#include <cctype>
#include <chrono>

#include "base/format.h"
#include "base/strings.h"
#include "base/version.h"

namespace quorvalis::binkp {

namespace {

// A version string without the prefix is returned whole.
std::string ProgramVersion() {
  std::string v(kMailerVersion);
  constexpr std::string_view prefix = "Quorvalis BBS v";
  if (v.rfind(prefix, 0) == 0) v.erase(0, prefix.size());
  return v;
}

// Gives for example "Linux/64" on a 64-bit build; if uname fails, the preset "Linux" stands.
std::string Platform() {
  utsname u{};
  std::string os = "Linux";
  if (::uname(&u) == 0) os = u.sysname;
  if (!os.empty()) os[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(os[0])));
  if (os.empty()) os = "Unknown";
  return Sprintf("%s/%d", os, sizeof(void*) * 8);
}

// The sizes must be compared first: CRYPTO_memcmp reads want.size() bytes from both sides and
// would run past a shorter got. Its running time does not depend on where the bytes differ.
bool SameSecret(std::string_view got, std::string_view want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

// "VER Script/1 binkp/1.0" leaves the flag as it was; no later line clears it once set.
void Handshake::NoteVersionLine(std::string_view arg) {
  auto words = Fields(arg);
  if (words.size() >= 2 && EqualFold(words.front(), "VER") &&
      EqualFold(words.back(), "binkp/1.1")) {
    peer_binkp11_ = true;
  }
}

Error Handshake::SendInfoAndAddress() {
  std::vector<OutFrame> frames;
  if (!cfg_.SysName.empty()) frames.push_back(CommandFrame(Command::M_NUL, "SYS " + cfg_.SysName));
  if (!cfg_.Sysop.empty()) frames.push_back(CommandFrame(Command::M_NUL, "ZYZ " + cfg_.Sysop));
  if (!cfg_.Location.empty()) {
    frames.push_back(CommandFrame(Command::M_NUL, "LOC " + cfg_.Location));
  }
  frames.push_back(CommandFrame(Command::M_NUL, "NDL 115200,TCP,BINKP"));
  frames.push_back(
      CommandFrame(Command::M_NUL, "TIME " + FormatTimeLine(std::chrono::system_clock::now())));
  std::string version = ProgramVersion();
  frames.push_back(CommandFrame(Command::M_NUL, "VER Quorvalis-BinkP/" + version + " binkp/1.1"));
  // No build time is stamped into this build: the version stands in for it.
  frames.push_back(CommandFrame(Command::M_NUL, "BUILD " + version + " " + Platform()));
  // M_ADR goes last because it ends the introduction: ReadIntroduction returns on it and reads
  // nothing further.
  frames.push_back(CommandFrame(Command::M_ADR, Join(cfg_.OurAddresses, " ")));
  return wire_.Write(frames);
}

::quorvalis::Result<std::vector<std::string>> Handshake::ReadIntroduction() {
  for (;;) {
    Frame f = TRY(wire_.ReadFromConn());
    if (f.is_data) return Error::New("unexpected data frame during handshake");
    // The command number is the payload's first byte, so an empty command frame has nothing to
    // switch on.
    if (f.payload.empty()) return Error::New("empty command frame during handshake");
    std::string arg(f.argument());
    switch (static_cast<Command>(f.command())) {
      case Command::M_NUL:
        NoteVersionLine(arg);
        // A line without a challenge keeps the one already found; if several carry one, the last
        // wins.
        if (auto c = ParseCRAMChallenge(arg)) challenge_ = *c;
        break;
      case Command::M_ADR:
        return Fields(arg);
      case Command::M_ERR:
      case Command::M_BSY:
        return PeerEnded(f);
      default:
        break;
    }
  }
}

Error Handshake::RunOriginator() {
  TRY(SendInfoAndAddress());
  // Must come before the password is chosen, since this call is what fills challenge_.
  remote_addresses_ = TRY(ReadIntroduction());
  files_ = cfg_.OutboundFiles;
  // Without a password the caller still says so with "-": answerers (binkd
  // among them) wait for an M_PWD before they go on.
  std::string pwd = "-";
  if (!cfg_.Password.empty()) {
    pwd = cfg_.Password;
    if (challenge_ && !cfg_.NoCRAM) pwd = "CRAM-MD5-" + CramDigest(cfg_.Password, *challenge_);
  }
  TRY(wire_.SendCommand(Command::M_PWD, pwd));
  for (;;) {
    Frame f = TRY(wire_.ReadFromConn());
    if (f.is_data || f.payload.empty()) return Error::New("malformed response to M_PWD");
    std::string arg(f.argument());
    switch (static_cast<Command>(f.command())) {
      case Command::M_NUL:
        NoteVersionLine(arg);
        break;
      case Command::M_OK:
        return {};
      case Command::M_ERR:
        return Errorf("authentication failed: %s", arg);
      default:
        return Errorf("unexpected response to M_PWD: %s %q", CommandName(f.command()), arg);
    }
  }
}

Error Handshake::RunAnswerer() {
  std::string challenge;
  // The challenge goes out ahead of our M_ADR, as an originator running this code looks for it
  // only up to that frame.
  if (!cfg_.Password.empty() || cfg_.PasswordsByAddress) {
    challenge = TRY(GenerateChallenge());
    TRY(wire_.SendCommand(Command::M_NUL, "OPT CRAM-MD5-" + challenge));
  }
  TRY(SendInfoAndAddress());
  const std::vector<std::string> addrs = TRY(ReadIntroduction());
  remote_addresses_ = addrs;
  // The default list. It stays when OutboundFilesFor returns nullopt or the caller sends no M_PWD;
  // a returned list replaces it, even an empty one.
  files_ = cfg_.OutboundFiles;
  std::string expected = cfg_.Password;
  if (cfg_.PasswordsByAddress) {
    auto pw = peer_.PasswordFor(addrs);
    if (!pw) {
      (void)wire_.SendCommand(Command::M_ERR, "unrecognized caller");
      return Errorf("peer address not recognized: %v", addrs);
    }
    // Replaces Config's password altogether. A known caller with an empty password is let in
    // whatever its M_PWD says.
    expected = *pw;
  }
  for (;;) {
    Frame f = TRY(wire_.ReadFromConn());
    if (!f.is_data && f.IsCommand(Command::M_NUL)) {
      NoteVersionLine(f.argument());
      continue;
    }
    if (!f.is_data && f.IsCommand(Command::M_PWD)) {
      std::string_view arg = f.argument();
      bool ok = true;
      if (!expected.empty()) {
        // The prefix is nine characters, so the digest starts at offset 9. Anything else is
        // compared as a plain password.
        if (arg.size() > 8 && arg.substr(0, 9) == "CRAM-MD5-" && !challenge.empty()) {
          ok = SameSecret(arg.substr(9), CramDigest(expected, challenge));
        } else {
          ok = SameSecret(arg, expected);
        }
      }
      if (!ok) {
        (void)wire_.SendCommand(Command::M_ERR, "authentication failed");
        return Error::New("peer authentication failed");
      }
      // Asked only once the password has passed, and before M_OK tells the caller to go on.
      if (auto files = peer_.OutboundFilesFor(addrs)) files_ = std::move(*files);
      return wire_.SendCommand(Command::M_OK, "");
    }
    if (!expected.empty()) {
      (void)wire_.SendCommand(Command::M_ERR, "password required");
      return Error::New("peer did not authenticate");
    }
    // No password asked for, and the caller went straight to its batch.
    wire_.PutBack(std::move(f));
    return {};
  }
}

}  // namespace quorvalis::binkp
