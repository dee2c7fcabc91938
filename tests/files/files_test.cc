// File transfers against the running bbs with lrzsz on the caller's side,
// over Telnet and over SSH: a download arrives byte-identical and is
// counted, an upload stores new files and skips existing ones, a cancelled
// upload is reported and logged, a missing stored file is reported, and
// keys typed right after a transfer reach the next screen.
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/format.h"
#include "base/net.h"
#include "db/db.h"
#include "file/file.h"
#include "kit/qwk/qwk.h"
#include "kit/zip/zip.h"
#include "lastcallers/lastcallers.h"
#include "telnet/scanner.h"
#include "testing/running_board.h"
#include "testing/testing.h"

namespace quorvalis {
namespace {

using namespace std::chrono_literals;

const std::string kLightbarHint = "[Up/Down] Move   [Enter] Select   [Q] Back";
const std::string kListHint =
    "[Up/Down] Move   [Enter] View   [D] Download   [U] Upload   [Q] Back";

// The caller's end of the line: a Telnet connection (Telnet commands
// removed on the way in, 0xFF doubled on the way out) or an ssh client
// without a terminal, whose pipes carry the bytes unchanged.
class Line {
 public:
  virtual ~Line() = default;
  virtual int ReadFd() = 0;
  // Data bytes of what was read from ReadFd; false at end of stream.
  virtual bool Decode(std::string& out) = 0;
  virtual void Write(std::string_view data) = 0;
};

class TelnetLine final : public Line {
 public:
  explicit TelnetLine(std::unique_ptr<TcpConn> c) : c_(std::move(c)) {}
  int ReadFd() override { return c_->fd(); }
  bool Decode(std::string& out) override {
    char buf[65536];
    c_->SetReadDeadline(std::chrono::steady_clock::now() + 10ms);
    auto n = c_->Read(buf);
    if (!n) return Is(n.error(), ErrTimeout);
    telnet_.AppendData(std::string_view(buf, *n), out);
    return true;
  }
  void Write(std::string_view data) override {
    std::string esc;
    for (char c : data) {
      esc += c;
      if (static_cast<unsigned char>(c) == 255) esc += c;
    }
    (void)c_->Write(esc);
  }

 private:
  std::unique_ptr<TcpConn> c_;
  telnet::StreamScanner telnet_;
};

class SshLine final : public Line {
 public:
  SshLine(int port, const std::string& known_hosts) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    // Made before fork: the child of a process with many threads may not
    // allocate.
    const std::string p = std::to_string(port);
    const std::string kh = "UserKnownHostsFile=" + known_hosts;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execlp("sshpass", "sshpass", "-p", "anything", "ssh", "-T", "-p", p.c_str(), "-o",
               "StrictHostKeyChecking=no", "-o", kh.c_str(), "caller@127.0.0.1", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~SshLine() override {
    ::close(to_);
    ::close(from_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int ReadFd() override { return from_; }
  bool Decode(std::string& out) override {
    char buf[65536];
    const ssize_t n = ::read(from_, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }
  void Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(to_, data.data(), data.size());
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

class Caller {
 public:
  explicit Caller(std::unique_ptr<Line> line) : line_(std::move(line)) {}

  bool Expect(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t at = seen_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      pollfd p{line_->ReadFd(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && !line_->Decode(seen_)) return false;
    }
  }
  void Send(const std::string& line) { line_->Write(line + "\r"); }
  void SendRaw(const std::string& bytes) { line_->Write(bytes); }
  const std::string& seen() const { return seen_; }

  // Runs an lrzsz program in dir with its standard input and output joined
  // to the line until it exits; returns its exit status. What the board
  // sends meanwhile is also kept for Expect, so text that follows the
  // transfer in the same read is not missed.
  int Transfer(const std::vector<std::string>& argv, const std::string& dir,
               const std::function<void()>& after_start = nullptr) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    std::vector<char*> args;  // made before fork, as above
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 2);
      ::close(in[1]);
      ::close(out[0]);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::signal(SIGPIPE, SIG_IGN);
    if (after_start) after_start();
    mark_ = seen_.size();
    for (;;) {
      pollfd p[2] = {{out[0], POLLIN, 0}, {line_->ReadFd(), POLLIN, 0}};
      if (::poll(p, 2, 1000) < 0) break;
      if (p[0].revents != 0) {
        char buf[65536];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line_->Write(std::string_view(buf, static_cast<size_t>(n)));
      }
      if (p[1].revents != 0) {
        const size_t before = seen_.size();
        if (!line_->Decode(seen_)) break;
        std::string_view got(seen_.data() + before, seen_.size() - before);
        while (!got.empty()) {
          const ssize_t n = ::write(in[1], got.data(), got.size());
          if (n <= 0) break;
          got.remove_prefix(static_cast<size_t>(n));
        }
      }
    }
    ::close(in[1]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  std::unique_ptr<Line> line_;
  std::string seen_;
  size_t mark_ = 0;
};

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  // Plenty of Telnet IAC and ZMODEM escape bytes.
  for (size_t i = 0; i < n; i += 97) s[i] = '\xff';
  for (size_t i = 5; i < n; i += 89) s[i] = '\x18';
  return s;
}

enum class Transport { kTelnet, kSsh };

class Files : public testing::BoardTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    // bbs finds sexyz on its search path, as an installed board does, and
    // makes its upload scratch directories where this test can look.
    const char* build = getenv("QUORVALIS_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    ::setenv("PATH", (std::string(build) + "/tools/sexyz:" + getenv("PATH")).c_str(), 1);
    ASSERT_TRUE(MkdirAll(tmp_.Join("scratch"), 0755).ok());
    ::setenv("TMPDIR", tmp_.Join("scratch").c_str(), 1);
    StartBoard({.bbs_keys = Sprintf("  files_dir: %s\n  max_upload_mb: 1\n", tmp_.Join("files")),
                .extra = "security:\n  approve_new_users: false\n"
                         "interbbs:\n  last_callers:\n    enabled: true\n    area: FSX_DAT\n",
                .listeners = testing::Listeners::kTelnetAndSsh});
  }

  std::unique_ptr<Caller> Call() {
    if (GetParam() == Transport::kTelnet) {
      auto c = Dial(Context().WithTimeout(5s), Sprintf("127.0.0.1:%d", port_));
      EXPECT_TRUE(c.ok());
      return std::make_unique<Caller>(std::make_unique<TelnetLine>(std::move(*c)));
    }
    return std::make_unique<Caller>(std::make_unique<SshLine>(ssh_port_, tmp_.Join("known_hosts")));
  }

  // The first caller registers as alice (and so becomes the sysop).
  void Register(Caller& c) {
    ASSERT_TRUE(c.Expect("Enter your handle: "));
    c.Send("alice");
    ASSERT_TRUE(c.Expect("(Y/n) "));
    c.Send("");
    ASSERT_TRUE(c.Expect("chars): "));
    c.Send("secret1");
    ASSERT_TRUE(c.Expect("Confirm password: "));
    c.Send("secret1");
    ASSERT_TRUE(c.Expect("Real name: "));
    c.Send("Alice A");
    ASSERT_TRUE(c.Expect("alice> "));
  }

  bool Logged(const std::string& level, const std::string& prefix) {
    return Int(Sprintf("SELECT COUNT(*) FROM logs WHERE level = '%s' AND message LIKE '%s%%'",
                       level, prefix)) > 0;
  }
};

TEST_P(Files, DownloadUploadCancelAndMissingFile) {
  auto c = Call();
  ASSERT_NO_FATAL_FAILURE(Register(*c));

  // The board's first file area with one 5 MB file, put there by the sysop
  // (alice, the first caller).
  file::Store store(*db_, tmp_.Join("files"));
  auto area = store.AreaByTag("general");
  ASSERT_TRUE(area.ok());
  const std::string big = RandomBytes(5 * 1000 * 1000, 7);
  ASSERT_TRUE(WriteFile(tmp_.Join("BIG.BIN"), big).ok());
  auto stored = store.ImportFile(area->ID, Int("SELECT id FROM users"), tmp_.Join("BIG.BIN"),
                                 "Five megabytes");
  ASSERT_TRUE(stored.ok()) << stored.error().Text();

  c->Send("F");
  ASSERT_TRUE(c->Expect("alice> "));
  c->Send("F");
  ASSERT_TRUE(c->Expect(kLightbarHint));
  c->SendRaw("\r");
  ASSERT_TRUE(c->Expect(kListHint)) << c->seen().substr(c->seen().size() - 1500);

  // Download; "q" typed the moment the board reports the end leaves the list.
  c->SendRaw("d");
  ASSERT_TRUE(c->Expect("Starting Zmodem download of BIG.BIN (5.0 MB)"));
  testing::TempDir got;
  EXPECT_EQ(c->Transfer({"rz", "-b"}, got.path()), 0);
  ASSERT_TRUE(c->Expect("Download complete."));
  c->SendRaw("q");
  ASSERT_TRUE(c->Expect(kLightbarHint)) << c->seen().substr(c->seen().size() - 300);
  EXPECT_TRUE(ReadFile(got.Join("BIG.BIN")).value_or("") == big);
  EXPECT_EQ(Int("SELECT download_count FROM files"), 1);

  // Upload three files, one of which the area has already.
  testing::TempDir out;
  ASSERT_TRUE(WriteFile(out.Join("a.txt"), "alpha\n").ok());
  ASSERT_TRUE(WriteFile(out.Join("b.bin"), RandomBytes(200000, 3)).ok());
  ASSERT_TRUE(WriteFile(out.Join("BIG.BIN"), "other bytes").ok());
  c->SendRaw("\r");
  ASSERT_TRUE(c->Expect(kListHint));
  c->SendRaw("u");
  ASSERT_TRUE(c->Expect("start the upload in your terminal now."));
  c->Transfer({"sz", "-b", "a.txt", "b.bin", "BIG.BIN"}, out.path());
  ASSERT_TRUE(c->Expect("Received: a.txt, b.bin"));
  ASSERT_TRUE(c->Expect("Skipped (already exists): BIG.BIN"));
  c->SendRaw("q");
  ASSERT_TRUE(c->Expect(kLightbarHint));
  EXPECT_EQ(ReadFile(tmp_.Join("files/general/b.bin")).value_or(""), RandomBytes(200000, 3));
  EXPECT_EQ(ReadFile(tmp_.Join("files/general/BIG.BIN")).value_or("").size(), big.size());

  // An upload cancelled before any file: the ZMODEM abort sequence.
  c->SendRaw("\r");
  ASSERT_TRUE(c->Expect(kListHint));
  c->SendRaw("u");
  ASSERT_TRUE(c->Expect("start the upload in your terminal now."));
  c->SendRaw(std::string(10, '\x18') + std::string(10, '\x08'));
  ASSERT_TRUE(c->Expect("Upload failed or was cancelled."));
  EXPECT_TRUE(testing::WaitFor([&] { return Logged("warn", "zmodem upload into file area"); }));
  ASSERT_TRUE(c->Expect(kListHint));

  // The stored bytes of the first file are gone.
  ASSERT_EQ(::unlink(stored->StoragePath.c_str()), 0);
  c->SendRaw("d");
  ASSERT_TRUE(c->Expect("Could not open that file."));
  EXPECT_TRUE(testing::WaitFor([&] { return Logged("warn", "stat " + stored->StoragePath); }));
  EXPECT_EQ(Int("SELECT download_count FROM files WHERE filename = 'BIG.BIN'"), 1);
  ASSERT_TRUE(c->Expect(kListHint));

  EXPECT_EQ(Int("SELECT COUNT(*) FROM files"), 3);
  // A caller who hangs up in the middle of an upload leaves no scratch
  // directory behind either.
  c->SendRaw("u");
  ASSERT_TRUE(c->Expect("start the upload in your terminal now."));
  auto scratch_dirs = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.Join("scratch"))) {
      n += e.path().filename().string().starts_with("quorvalis-upload-") ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(scratch_dirs(), 1);
  c.reset();
  EXPECT_TRUE(testing::WaitFor([&] { return scratch_dirs() == 0; }));
  EXPECT_TRUE(testing::WaitFor([&] { return Int("SELECT COUNT(*) FROM sessions") == 0; }));
}

// Uploads are bounded with a real ZMODEM sender on the line: one larger than
// bbs.max_upload_mb is stopped, the sender is cancelled, nothing is kept and
// the list takes keys again; a sent name that would drive a terminal is
// stored printable.
TEST_P(Files, UploadLimitAndHostileName) {
  auto c = Call();
  ASSERT_NO_FATAL_FAILURE(Register(*c));
  const std::string empty_hint = "[U] Upload   [Q] Back";
  c->Send("F");
  ASSERT_TRUE(c->Expect("alice> "));
  c->Send("F");
  ASSERT_TRUE(c->Expect(kLightbarHint));
  c->SendRaw("\r");
  ASSERT_TRUE(c->Expect(empty_hint));

  testing::TempDir out;
  ASSERT_TRUE(WriteFile(out.Join("huge.bin"), RandomBytes(3 * 1000 * 1000, 5)).ok());
  c->SendRaw("u");
  ASSERT_TRUE(c->Expect("start the upload in your terminal now."));
  EXPECT_NE(c->Transfer({"sz", "-b", "huge.bin"}, out.path()), 0);
  ASSERT_TRUE(
      c->Expect("Upload stopped: it was larger than the 1.0 MB allowed per upload; "
                "nothing of it was kept."))
      << c->seen().substr(c->seen().size() - std::min<size_t>(c->seen().size(), 600));
  ASSERT_TRUE(c->Expect(empty_hint));
  EXPECT_TRUE(testing::WaitFor([&] { return Logged("warn", "zmodem upload into file area"); }));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files"), 0);
  // The upload's scratch directory is gone with what it received.
  EXPECT_TRUE(testing::WaitFor([&] {
    for (const auto& e : std::filesystem::directory_iterator(tmp_.Join("scratch"))) {
      if (e.path().filename().string().starts_with("quorvalis-upload-")) return false;
    }
    return true;
  }));

  const std::string evil = "u\x1b]0;owned\x07.txt";
  ASSERT_TRUE(WriteFile(out.Join(evil), "x").ok());
  c->SendRaw("u");
  ASSERT_TRUE(c->Expect("start the upload in your terminal now."));
  EXPECT_EQ(c->Transfer({"sz", "-b", evil}, out.path()), 0);
  ASSERT_TRUE(c->Expect("Received: u_]0;owned_.txt"));
  ASSERT_TRUE(c->Expect(kListHint));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files WHERE filename = 'u_]0;owned_.txt'"), 1);
  EXPECT_EQ(c->seen().find("\x1b]0;owned"), std::string::npos);
  c->SendRaw("q");
  ASSERT_TRUE(c->Expect(kLightbarHint));
}

// QWK over the same line: a cancelled download marks nothing read, a packet
// downloaded marks what it carried, and a reply packet uploaded is routed.
// Every call, ended by logoff or by hanging up, goes on the last-callers list.
TEST_P(Files, QwkPacketAndRepliesThenLastCallers) {
  ASSERT_TRUE(db_->Run("INSERT INTO message_areas (tag, name) VALUES ('FSX_DAT', 'Calls')").ok());
  auto c = Call();
  ASSERT_NO_FATAL_FAILURE(Register(*c));

  const std::int64_t area = Int("SELECT id FROM message_areas WHERE tag = 'GENERAL'");
  ASSERT_GT(area, 0);
  for (const char* subject : {"First news", "A subject well beyond twenty-five bytes"}) {
    ASSERT_TRUE(db_->Run("INSERT INTO messages (area_id, from_name, to_name, subject, body) "
                         "VALUES (?, 'Far Away', 'alice', ?, 'Hello there')",
                         area, std::string(subject))
                    .ok());
  }
  c->Send("Q");
  ASSERT_TRUE(c->Expect("alice> "));
  c->Send("D");
  ASSERT_TRUE(c->Expect("Starting Zmodem download of your QWK packet (TESTBOAR.QWK, "));
  // The caller's program aborts once the sender has started talking.
  testing::TempDir nothing;
  c->Transfer({"sh", "-c",
               "head -c 1 >/dev/null; printf '\\030\\030\\030\\030\\030\\030\\030\\030"
               "\\030\\030\\010\\010\\010\\010\\010\\010\\010\\010\\010\\010'"},
              nothing.path());
  ASSERT_TRUE(c->Expect("Download failed or was cancelled."));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM message_reads"), 0);
  ASSERT_TRUE(c->Expect("alice> "));

  c->Send("D");
  ASSERT_TRUE(c->Expect("Starting Zmodem download of your QWK packet (TESTBOAR.QWK, "));
  testing::TempDir got;
  EXPECT_EQ(c->Transfer({"rz", "-b"}, got.path()), 0);
  ASSERT_TRUE(c->Expect("Download complete: 2 new message(s)."));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM message_reads"), 2);
  auto packet = zip::Reader::FromFile(got.Join("TESTBOAR.QWK"));
  ASSERT_TRUE(packet.ok());
  auto packed = qwk::ReadMessagesDAT(packet->Read(1, 1 << 20).value_or(""));
  ASSERT_TRUE(packed.ok());
  ASSERT_EQ(packed->size(), 2u);
  EXPECT_EQ(qwk::ParseQWKEKludges((*packed)[1].Text).first.Subject,
            "A subject well beyond twenty-five bytes");

  // Replies: one to the area, one netmail to a local user, one to a
  // conference this board does not have.
  auto reply = [](std::int64_t conference, const std::string& to, const std::string& subject) {
    qwk::PackedMessage m;
    m.Header.Number = conference;
    m.Header.To = to;
    m.Header.Subject = subject;
    m.Text = "Reply text";
    return m;
  };
  std::string dat;
  ASSERT_TRUE(
      qwk::WriteMessagesDAT(dat, {reply(area, "Far Away", "Re: First news"),
                                  reply(0, "alice", "Note to self"), reply(9999, "All", "Lost")})
          .ok());
  testing::TempDir out;
  auto rep = zip::Writer::Create(out.Join("TESTBOAR.REP"));
  ASSERT_TRUE(rep.ok());
  ASSERT_TRUE(rep->Add("TESTBOAR.MSG", dat).ok());
  ASSERT_TRUE(rep->Finish().ok());
  c->Send("U");
  ASSERT_TRUE(c->Expect("start the upload in your terminal now."));
  c->Transfer({"sz", "-b", "TESTBOAR.REP"}, out.path());
  ASSERT_TRUE(c->Expect("Replies processed: 1 posted, 1 netmail sent, 1 skipped"));
  ASSERT_TRUE(c->Expect("Not delivered: \"Lost\" to All -- conference 9999 does not exist here"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM messages WHERE subject = 'Re: First news'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM netmail_messages WHERE subject = 'Note to self'"), 1);
  ASSERT_TRUE(c->Expect("alice> "));

  auto calls = [&] {
    auto posts = lastcallers::Recent(*std::make_unique<message::Store>(*db_), "FSX_DAT", 15);
    return posts.ok() ? posts->size() : 0;
  };
  EXPECT_EQ(calls(), 0u);
  c->Send("G");
  EXPECT_TRUE(testing::WaitFor([&] { return calls() == 1; }));
  c.reset();

  // A second call that simply hangs up after logging in.
  c = Call();
  ASSERT_TRUE(c->Expect("Enter your handle: "));
  c->Send("alice");
  ASSERT_TRUE(c->Expect("Password: "));
  c->Send("secret1");
  // The note to self waits as unread netmail.
  ASSERT_TRUE(c->Expect("[Enter] Main menu"));
  c->SendRaw("\r");
  ASSERT_TRUE(c->Expect("alice> "));
  c.reset();
  EXPECT_TRUE(testing::WaitFor([&] { return calls() == 2; }));
}

INSTANTIATE_TEST_SUITE_P(Transports, Files, ::testing::Values(Transport::kTelnet, Transport::kSsh),
                         [](const auto& info) {
                           return info.param == Transport::kTelnet ? "Telnet" : "Ssh";
                         });

}  // namespace
}  // namespace quorvalis
