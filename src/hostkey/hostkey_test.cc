#include "hostkey/hostkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "base/files.h"
#include "testing/testing.h"

namespace quorvalis::hostkey {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs a shell command line, returning its standard output and exit status.
std::pair<std::string, int> RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {"popen failed", -1};
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(LoadOrCreate, CreatesKeysOfEachTypeWithCommentThatOpenSSHReads) {
  struct Case {
    KeyType type;
    std::string name;     // libssh's
    std::string listing;  // ssh-keygen -l's bits and type
  };
  for (const Case& c : {Case{KeyType::kEd25519, "ssh-ed25519", "256 (ED25519)"},
                        Case{KeyType::kRSA, "ssh-rsa", "3072 (RSA)"}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    std::string dir = tmp.Join("data");
    std::string path = dir + "/ssh_host_key";
    auto signer = LoadOrCreate(path, c.type);
    ASSERT_TRUE(signer.ok()) << signer.error().Text();
    EXPECT_EQ((*signer)->Type(), c.name);

    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ModeOf(dir), 0700u);
    std::string text = *ReadFile(path);
    EXPECT_THAT(text, StartsWith("-----BEGIN OPENSSH PRIVATE KEY-----\n"));

    auto [listing, rc] = RunShell("ssh-keygen -l -f '" + path + "'");
    ASSERT_EQ(rc, 0) << listing;
    const std::string bits = c.listing.substr(0, c.listing.find(' '));
    const std::string kind = c.listing.substr(c.listing.find(' ') + 1);
    EXPECT_EQ(listing, bits + " " + (*signer)->Fingerprint() + " quorvalis bbs host key " + kind +
                           "\n");

    // The private half must match the public half: a signature made with
    // the file verifies against the public key stored in it.
    std::string data = tmp.Join("data.txt");
    ASSERT_TRUE(WriteFile(data, "sign me\n").ok());
    auto [sign_out, sign_rc] =
        RunShell("ssh-keygen -Y sign -q -f '" + path + "' -n test '" + data + "'");
    ASSERT_EQ(sign_rc, 0) << sign_out;
    auto [check_out, check_rc] =
        RunShell("ssh-keygen -Y check-novalidate -n test -s '" + data + ".sig' < '" + data + "'");
    EXPECT_EQ(check_rc, 0) << check_out;
    EXPECT_THAT(check_out, HasSubstr("Good"));
  }
}

TEST(LoadOrCreate, LaterStartsReuseTheKeyAndNewKeysDiffer) {
  testing::TempDir tmp;
  std::string path = tmp.Join("ssh_host_key");
  auto first = LoadOrCreate(path);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  std::string text = *ReadFile(path);
  auto second = LoadOrCreate(path);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ((*second)->Fingerprint(), (*first)->Fingerprint());
  EXPECT_EQ(*ReadFile(path), text);

  auto other = LoadOrCreate(tmp.Join("other_key"));
  ASSERT_TRUE(other.ok());
  EXPECT_NE((*other)->Fingerprint(), (*first)->Fingerprint());
}

TEST(LoadOrCreate, AcceptsAnyUnencryptedKeyTypeLeavingTheFileAlone) {
  struct Case {
    std::string keygen_type;
    std::string want_type;
  } cases[] = {
      {"ed25519", "ssh-ed25519"},
      {"rsa -b 2048", "ssh-rsa"},
      {"ecdsa -b 256", "ecdsa-sha2-nistp256"},
  };
  testing::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keygen_type);
    std::string path = tmp.Join("key_" + c.want_type);
    auto [out, rc] =
        RunShell("ssh-keygen -q -t " + c.keygen_type + " -N '' -C sysop -f '" + path + "'");
    ASSERT_EQ(rc, 0) << out;
    std::string text = *ReadFile(path);
    auto signer = LoadOrCreate(path);
    ASSERT_TRUE(signer.ok()) << signer.error().Text();
    EXPECT_EQ((*signer)->Type(), c.want_type);
    auto [listing, lrc] = RunShell("ssh-keygen -l -f '" + path + "'");
    EXPECT_THAT(listing, HasSubstr((*signer)->Fingerprint()));
    EXPECT_EQ(*ReadFile(path), text);
  }
}

TEST(LoadOrCreate, RefusesGarbageAndEncryptedKeys) {
  testing::TempDir tmp;
  std::string garbage = tmp.Join("garbage");
  ASSERT_TRUE(WriteFile(garbage, "this is not a key\n", 0600).ok());
  std::string encrypted = tmp.Join("encrypted");
  auto [out, rc] = RunShell("ssh-keygen -q -t ed25519 -N secret -f '" + encrypted + "'");
  ASSERT_EQ(rc, 0) << out;
  std::string empty = tmp.Join("empty");
  ASSERT_TRUE(WriteFile(empty, "", 0600).ok());

  for (const std::string& path : {garbage, encrypted, empty}) {
    auto signer = LoadOrCreate(path);
    ASSERT_FALSE(signer.ok()) << path;
    EXPECT_EQ(signer.error().Text(),
              "hostkey: parse " + path + ": no unencrypted private key found");
  }
  EXPECT_EQ(*ReadFile(garbage), "this is not a key\n");
}

TEST(LoadOrCreate, ReportsReadMkdirAndWriteFailures) {
  testing::TempDir tmp;
  // A directory where the key should be: not "does not exist", so no new key.
  std::string dir_path = tmp.Join("a_directory");
  ASSERT_TRUE(MkdirAll(dir_path, 0700).ok());
  auto read = LoadOrCreate(dir_path);
  ASSERT_FALSE(read.ok());
  EXPECT_THAT(read.error().Text(), StartsWith("hostkey: read " + dir_path + ": "));

  // A path below a regular file is unreadable, not missing.
  std::string file = tmp.Join("plain_file");
  ASSERT_TRUE(WriteFile(file, "x").ok());
  auto below_file = LoadOrCreate(file + "/key");
  ASSERT_FALSE(below_file.ok());
  EXPECT_THAT(below_file.error().Text(), StartsWith("hostkey: read " + file + "/key: "));

  // Nobody, root included, creates files or directories in /proc.
  auto mkdir = LoadOrCreate("/proc/quorvalis_dir/host_key");
  ASSERT_FALSE(mkdir.ok());
  EXPECT_THAT(mkdir.error().Text(), StartsWith("hostkey: mkdir /proc/quorvalis_dir: "));
  auto write = LoadOrCreate("/proc/quorvalis_host_key");
  ASSERT_FALSE(write.ok());
  EXPECT_THAT(write.error().Text(), StartsWith("hostkey: write /proc/quorvalis_host_key: "));
}

TEST(LoadOrCreate, KeyInTheWorkingDirectoryNeedsNoMkdir) {
  testing::TempDir tmp;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  auto signer = LoadOrCreate("host_key");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(signer.ok()) << signer.error().Text();
  EXPECT_EQ(ModeOf(tmp.Join("host_key")), 0600u);
}

}  // namespace
}  // namespace quorvalis::hostkey
