// Our BinkP sessions against binkd, both ways: our Dial with binkd answering,
// and binkd polling our Answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "binkd_peer.h"
#include "binkp/binkp.h"
#include "binkp/function_peer.h"
#include "testing/testing.h"

namespace quorvalis::binkp {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Comparing checksums makes a mismatch print two numbers instead of megabytes of file data.
std::uint32_t Crc(std::string_view s) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

using testing::Pattern;

// Builds an outbound file over a reader held by shared_ptr. Copies of the result share that reader
// and its position, so each session needs a newly made file.
OutboundFile MemFile(const std::string& name, std::string data) {
  OutboundFile f;
  f.Name = name;
  // The size has to be taken before data is moved into the reader below.
  f.Size = static_cast<std::int64_t>(data.size());
  // This fixed time appears as 1700000000 in the frames that the skip and resume tests match, so
  // changing it means changing those patterns.
  f.ModTime = TimePoint(std::chrono::seconds(1700000000));
  f.Data = std::make_shared<mail::StringReader>(std::move(data));
  return f;
}

// The files both sides offer: the sizes that matter around the frame limit,
// a 5 MB file, and names with spaces.
std::map<std::string, std::string> TestFiles(const std::string& prefix) {
  // Gives seven files, six by size plus the one with spaces, which is where the 7 in the expected
  // "S/R: 7/7" comes from.
  std::map<std::string, std::string> files;
  const size_t sizes[] = {0, 1, 32767, 32768, 100000, 5 * 1024 * 1024};
  // Seeding from the first letter keeps the two sides' seeds apart: "b" uses 98 to 104 and "q" 113
  // to 119.
  int seed = prefix.size() > 0 ? prefix[0] : 0;
  for (size_t s : sizes) files[Sprintf("%s%d.bin", prefix, s)] = Pattern(s, seed++);
  files[prefix + "name with spaces.pkt"] = Pattern(1234, seed++);
  return files;
}

// Our side's Peer: keeps what it receives.
struct Inbox : FunctionPeer {
  // The callback captures this, so an Inbox has to stay where it was built and outlive the session
  // using it.
  Inbox() { ReceiveFileFn = Fn(); }
  std::mutex mu;
  std::map<std::string, std::string> files;
  std::function<Error(const InboundFile&, mail::ByteReader&)> Fn() {
    return [this](const InboundFile& info, mail::ByteReader& r) -> Error {
      // The whole file is read before the lock is taken. A read error leaves through TRY with
      // files untouched, so an interrupted file has no entry here.
      std::string data = TRY(mail::ReadAll(r));
      std::lock_guard lock(mu);
      files[info.Name] = std::move(data);
      return {};
    };
  }
};

// Collects the session's frames as text, one per line with the direction first: "send" and "M_PWD
// ***" become "send M_PWD ***". Tests search this text for frames and their order. The lock lets
// Get copy it while a session on another thread may still be recording.
struct Transcript : SessionRecorder {
  std::mutex mu;
  std::string text;
  void RecordFrame(std::string_view direction, std::string_view line) override {
    std::lock_guard lock(mu);
    text += std::string(direction) + " " + std::string(line) + "\n";
  }
  std::string Get() {
    std::lock_guard lock(mu);
    return text;
  }
};

using testing::BinkdPeer;

// binkd as 2:5020/1 answering calls (with more configuration lines), or
// calling us at host; we are 2:5020/2.
BinkdPeer::Options Listening(std::vector<std::string> extra = {}) {
  BinkdPeer::Options o;
  // This sets binkd's outgoing block size. Of the TestFiles sizes, 32767 fills one block exactly
  // and 32768 puts a single byte into a second.
  o.extra_lines = {"oblksize 32767"};
  o.extra_lines.insert(o.extra_lines.end(), extra.begin(), extra.end());
  return o;
}
BinkdPeer::Options Calling(std::string host) {
  BinkdPeer::Options o = Listening();
  o.our_host = std::move(host);
  return o;
}

// A failed ASSERT_TRUE returns from this helper only, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the test as well.
void Serve(BinkdPeer& binkd) {
  std::string why;
  ASSERT_TRUE(binkd.Serve(&why)) << why << binkd.ReadLog();
}

// The password is left unset for each test to choose. The configuration keeps the bare log
// pointer, so the Transcript must outlive the session.
Config Ours(Transcript* log) {
  Config c;
  c.OurAddresses = {"2:5020/2"};
  c.SysName = "Quorvalis Test";
  c.Sysop = "Test";
  c.Location = "Lab";
  c.Recorder = log;
  return c;
}

// Walks the wanted files only, so extra received files go unnoticed here; the callers' checks on
// the name lists catch those. They also cover the empty file, because looking up a missing name in
// inbox.files yields an empty string that would compare equal.
void ExpectSameFiles(const std::map<std::string, std::string>& want,
                     const std::function<std::string(const std::string&)>& got) {
  for (const auto& [name, data] : want) {
    std::string g = got(name);
    EXPECT_EQ(g.size(), data.size()) << name;
    EXPECT_EQ(Crc(g), Crc(data)) << name;
  }
}

std::vector<std::string> Names(const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  for (const auto& [name, data] : files) out.push_back(name);
  return out;
}

class BinkdTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test gets as far as starting
  // an empty path.
  void SetUp() override {
    // scripts/install-deps.sh installs it; a missing peer is a broken setup, not a skip.
    ASSERT_FALSE(BinkdPeer::Path().empty()) << "binkd is not installed";
  }
};

TEST_F(BinkdTest, DialBinkdWithCRAM) {
  BinkdPeer binkd(Listening());
  auto from_binkd = TestFiles("b");
  // The files are in the outbox before binkd starts, so they are there to be sent when our call
  // arrives.
  binkd.Offer(from_binkd);
  ASSERT_NO_FATAL_FAILURE(Serve(binkd));
  const int port = binkd.port();

  Inbox inbox;
  Transcript log;
  Config c = Ours(&log);
  // Must equal the default password in BinkdPeer::Options, which Listening leaves as it is.
  c.Password = "Secret1";
  auto ours = TestFiles("q");
  for (const auto& [name, data] : ours) c.OutboundFiles.push_back(MemFile(name, data));
  SessionSummary res;
  Error err = Dial(Context().WithTimeout(std::chrono::seconds(60)), Sprintf("127.0.0.1:%d", port),
                   c, inbox, &res);
  ASSERT_TRUE(err.ok()) << err.Text() << "\n" << binkd.ReadLog();
  // binkd is a separate process and may write its closing log line after Dial has returned, so the
  // checks on its log and inbound wait for that line.
  ASSERT_TRUE(binkd.WaitSessionDone());

  EXPECT_THAT(log.Get(), HasSubstr("send M_PWD CRAM-MD5-***"));
  EXPECT_THAT(res.RemoteAddresses, ::testing::ElementsAre("2:5020/1@fidonet"));
  EXPECT_THAT(res.FilesSent, UnorderedElementsAreArray(Names(ours)));
  EXPECT_THAT(res.FilesReceived, UnorderedElementsAreArray(Names(from_binkd)));
  ExpectSameFiles(ours, [&](const std::string& n) { return binkd.Inbound(n); });
  ExpectSameFiles(from_binkd, [&](const std::string& n) { return inbox.files[n]; });
  // binkd's own verdict on the session: it sent 7 files and received 7.
  EXPECT_THAT(binkd.ReadLog(), HasSubstr("done (from 2:5020/2@fidonet, OK, S/R: 7/7 ("));
}

// No password on either side: we still send M_PWD "-" (binkd waits for one)
// and go on only after its M_OK "non-secure".
TEST_F(BinkdTest, DialBinkdWithoutPassword) {
  BinkdPeer::Options opt = Listening();
  // A "-" in the node line means no password to binkd. The -md flag, which demands CRAM-MD5, is
  // dropped with it, and c.Password stays unset on our side.
  opt.password = "-";
  opt.node_flags = "";
  BinkdPeer binkd(opt);
  auto from_binkd = TestFiles("b");
  binkd.Offer(from_binkd);
  ASSERT_NO_FATAL_FAILURE(Serve(binkd));
  const int port = binkd.port();

  Inbox inbox;
  Transcript log;
  Config c = Ours(&log);
  std::map<std::string, std::string> ours = {{"q.pkt", Pattern(40000, 3)}};
  c.OutboundFiles = {MemFile("q.pkt", ours["q.pkt"])};
  SessionSummary res;
  Error err = Dial(Context().WithTimeout(std::chrono::seconds(60)), Sprintf("127.0.0.1:%d", port),
                   c, inbox, &res);
  ASSERT_TRUE(err.ok()) << err.Text() << "\n" << log.Get() << binkd.ReadLog();
  ASSERT_TRUE(binkd.WaitSessionDone());
  const std::string t = log.Get();
  EXPECT_THAT(t, HasSubstr("send M_PWD ***"));
  EXPECT_THAT(t, HasSubstr("recv M_OK non-secure"));
  // Compares positions in the transcript. If no M_FILE were sent, find would give npos and this
  // would still pass, so the FilesSent check below is what shows that the file went out.
  EXPECT_LT(t.find("recv M_OK"), t.find("send M_FILE"));
  EXPECT_THAT(res.FilesSent, ::testing::ElementsAre("q.pkt"));
  EXPECT_THAT(res.FilesReceived, UnorderedElementsAreArray(Names(from_binkd)));
  ExpectSameFiles(from_binkd, [&](const std::string& n) { return inbox.files[n]; });
  // A session without a password delivers to binkd's non-secure inbound.
  EXPECT_EQ(Crc(testing::ReadAll(binkd.File("inbu/q.pkt"))), Crc(ours["q.pkt"]));
  // The counts are binkd's own: it sent the seven offered files and received our one.
  EXPECT_THAT(binkd.ReadLog(), HasSubstr("done (from 2:5020/2@fidonet, OK, S/R: 7/1 ("));
}

TEST_F(BinkdTest, DialBinkdWithWrongPassword) {
  BinkdPeer binkd(Listening());
  ASSERT_NO_FATAL_FAILURE(Serve(binkd));
  const int port = binkd.port();
  Inbox inbox;
  Transcript log;
  Config c = Ours(&log);
  c.Password = "Wrong";
  c.OutboundFiles = {MemFile("a.bin", "abc")};
  SessionSummary res;
  Error err = Dial(Context().WithTimeout(std::chrono::seconds(60)), Sprintf("127.0.0.1:%d", port),
                   c, inbox, &res);
  // Only the prefix is compared, since the rest of the text comes after the part our side fixes.
  EXPECT_THAT(err.Text(), ::testing::StartsWith("binkp: handshake: authentication failed: "));
  EXPECT_TRUE(res.FilesSent.empty());
  // binkd logs " done (" for a failed session too, so the same wait works here.
  ASSERT_TRUE(binkd.WaitSessionDone()) << binkd.ReadLog();
  EXPECT_FALSE(binkd.HasInbound("a.bin"));
  EXPECT_THAT(binkd.ReadLog(), ::testing::ContainsRegex("[Bb]ad password|[Ii]ncorrect password"));
}

// Runs our Answer for one call on a free port.
class OurAnswerer {
 public:
  // The listener is bound before the thread starts, so Host() is valid as soon as the constructor
  // returns. peer is kept by reference and must outlive this object, which is why tests declare
  // the Inbox first.
  OurAnswerer(Config cfg, Peer& peer) : cfg_(std::move(cfg)), peer_(peer) {
    listener_ = std::move(*Listen("127.0.0.1:0"));
    thread_ = std::thread([this] {
      // Takes a single connection. A second call would need a new OurAnswerer.
      auto conn = listener_->Accept(ctx_);
      if (!conn) {
        err_ = conn.error();
        return;
      }
      err_ = Answer(ctx_, **conn, cfg_, peer_, &result_);
      (void)(*conn)->Close();
    });
  }
  ~OurAnswerer() {
    // Cancelling first makes a pending Accept or Answer give up, so the join doesn't sit out the
    // timeout when a test ends before any call came in.
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  std::string Host() const { return listener_->Addr(); }
  // Joining the thread is what makes err_ and result_ readable from the test, so call result()
  // only after this. Calling it again skips the join and returns the same error.
  Error Wait() {
    if (thread_.joinable()) thread_.join();
    return err_;
  }
  const SessionSummary& result() const { return result_; }

 private:
  // The 60 seconds start at construction and cover both the wait for a call and the session
  // itself.
  Context ctx_ = Context().WithTimeout(std::chrono::seconds(60));
  Config cfg_;
  Peer& peer_;
  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
  Error err_;
  SessionSummary result_;
};

TEST_F(BinkdTest, BinkdPollsOurAnswer) {
  Inbox inbox;
  Transcript log;
  Config c = Ours(&log);
  auto ours = TestFiles("q");
  std::vector<std::string> asked;
  c.PasswordsByAddress = true;
  // Runs on the answerer's thread and writes asked by reference, so the test reads asked only
  // after Wait.
  inbox.PasswordForAddresses = [&](const std::vector<std::string>& addrs) {
    asked = addrs;
    return std::pair<std::string, bool>("Secret1", true);
  };
  inbox.OutboundFilesForAddresses = [&](const std::vector<std::string>&) {
    std::vector<OutboundFile> files;
    for (const auto& [name, data] : ours) files.push_back(MemFile(name, data));
    return files;
  };
  OurAnswerer answerer(c, inbox);
  // The answerer comes first because binkd's node line needs the address and port it was given.
  BinkdPeer binkd(Calling(answerer.Host()));
  auto from_binkd = TestFiles("b");
  binkd.Offer(from_binkd);
  // Blocks until binkd exits while the answerer's thread serves the call. The process being gone,
  // its log needs no WaitSessionDone.
  EXPECT_EQ(binkd.PollOnce(), 0) << binkd.ReadLog();
  Error err = answerer.Wait();
  ASSERT_TRUE(err.ok()) << err.Text() << "\n" << log.Get() << binkd.ReadLog();
  EXPECT_THAT(asked, ::testing::Contains("2:5020/1@fidonet"));
  EXPECT_THAT(log.Get(), HasSubstr("recv M_PWD CRAM-MD5-***"));
  EXPECT_THAT(answerer.result().FilesSent, UnorderedElementsAreArray(Names(ours)));
  EXPECT_THAT(answerer.result().FilesReceived, UnorderedElementsAreArray(Names(from_binkd)));
  ExpectSameFiles(ours, [&](const std::string& n) { return binkd.Inbound(n); });
  ExpectSameFiles(from_binkd, [&](const std::string& n) { return inbox.files[n]; });
  EXPECT_THAT(binkd.ReadLog(), HasSubstr("done (to 2:5020/2@fidonet, OK"));
}

TEST_F(BinkdTest, BinkdPollsOurAnswerWithWrongPassword) {
  Inbox inbox;
  Transcript log;
  Config c = Ours(&log);
  c.PasswordsByAddress = true;
  inbox.PasswordForAddresses = [&](const std::vector<std::string>&) {
    // binkd logs in with "Secret1", so any other string here makes its digest fail our check.
    return std::pair<std::string, bool>("Other", true);
  };
  OurAnswerer answerer(c, inbox);
  BinkdPeer binkd(Calling(answerer.Host()));
  binkd.Offer({{"b.bin", "data"}});
  EXPECT_EQ(binkd.PollOnce(), 0) << binkd.ReadLog();
  EXPECT_EQ(answerer.Wait().Text(), "binkp: handshake: peer authentication failed");
  EXPECT_TRUE(inbox.files.empty());
  EXPECT_THAT(binkd.ReadLog(), HasSubstr("authentication failed"));
  EXPECT_THAT(binkd.ReadLog(), ::testing::Not(HasSubstr(", OK")));
  // binkd removes an offered file only once it is confirmed, so its presence shows that the failed
  // login lost nothing.
  EXPECT_TRUE(FileExists(binkd.File("obox/b.bin")));
}

TEST_F(BinkdTest, SkippedFileStaysUnsentAndSessionCompletes) {
  // The extra line has binkd refuse names ending in .skp, while taken.pkt, sent in the same
  // session, is accepted.
  BinkdPeer binkd(Listening({"skip all 0 *.skp"}));
  ASSERT_NO_FATAL_FAILURE(Serve(binkd));
  const int port = binkd.port();
  Inbox inbox;
  Transcript log;
  Config c = Ours(&log);
  c.Password = "Secret1";
  c.OutboundFiles = {MemFile("refused.skp", Pattern(5000, 1)),
                     MemFile("taken.pkt", Pattern(5000, 2))};
  SessionSummary res;
  Error err = Dial(Context().WithTimeout(std::chrono::seconds(60)), Sprintf("127.0.0.1:%d", port),
                   c, inbox, &res);
  ASSERT_TRUE(err.ok()) << err.Text() << "\n" << log.Get();
  // M_SKIP repeats the name, size and time we announced, here the 5000 bytes and MemFile's fixed
  // time.
  EXPECT_THAT(log.Get(), HasSubstr("recv M_SKIP refused.skp 5000 1700000000"));
  EXPECT_THAT(res.FilesSent, ::testing::ElementsAre("taken.pkt"));
  EXPECT_FALSE(binkd.HasInbound("refused.skp"));
  EXPECT_EQ(Crc(binkd.Inbound("taken.pkt")), Crc(Pattern(5000, 2)));
}

// Yields the first `limit` bytes of data, then fails: an interrupted upload.
class FailingReader final : public mail::ByteReader {
 public:
  FailingReader(std::string data, size_t limit) : data_(std::move(data)), limit_(limit) {}
  quorvalis::Result<size_t> Read(std::span<char> buf) override {
    // Reaching the limit is an error and not an end of file. With limit 98301 and a 40000-byte
    // buffer, reads give 40000, 40000 and 18301 bytes, and the fourth fails. The limit must not
    // exceed the data's length, because the copy below is bounded by the limit alone.
    if (pos_ >= limit_) return Error::New("disk gone");
    size_t n = std::min(buf.size(), limit_ - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t limit_;
  size_t pos_ = 0;
};

// Makes two calls to one running binkd: the first breaks off partway, and the second offers the
// same file again and must continue from what binkd kept.
TEST_F(BinkdTest, InterruptedFileIsResumedOnBinkdsRequest) {
  BinkdPeer binkd(Listening());
  ASSERT_NO_FATAL_FAILURE(Serve(binkd));
  const int port = binkd.port();
  const std::string data = Pattern(300000, 5);
  {
    Inbox inbox;
    Transcript log;
    Config c = Ours(&log);
    c.Password = "Secret1";
    OutboundFile f = MemFile("resume.bin", "");
    // Size announces all 300000 bytes although the reader stops after 3 * 32767 = 98301. Name,
    // size and time have to be the same in both sessions, as they identify the partial file to
    // binkd.
    f.Size = static_cast<std::int64_t>(data.size());
    f.Data = std::make_shared<FailingReader>(data, 3 * 32767);
    c.OutboundFiles = {f};
    SessionSummary res;
    Error err = Dial(Context().WithTimeout(std::chrono::seconds(60)), Sprintf("127.0.0.1:%d", port),
                     c, inbox, &res);
    EXPECT_EQ(err.Text(), "binkp: sending: read outbound file resume.bin: disk gone");
    // The second call must not start until binkd has finished with the first session and its
    // partial file.
    ASSERT_TRUE(binkd.WaitSessionDone());
  }
  Inbox inbox;
  Transcript log;
  Config c = Ours(&log);
  c.Password = "Secret1";
  c.OutboundFiles = {MemFile("resume.bin", data)};
  SessionSummary res;
  Error err = Dial(Context().WithTimeout(std::chrono::seconds(60)), Sprintf("127.0.0.1:%d", port),
                   c, inbox, &res);
  ASSERT_TRUE(err.ok()) << err.Text() << "\n" << log.Get() << binkd.ReadLog();
  // The offset only has to be above zero, since it depends on how much binkd had stored when the
  // first session broke off. Our second M_FILE must then carry a nonzero offset too.
  EXPECT_THAT(log.Get(),
              ::testing::ContainsRegex("recv M_GET resume.bin 300000 1700000000 [1-9][0-9]*"));
  EXPECT_THAT(log.Get(),
              ::testing::ContainsRegex("send M_FILE resume.bin 300000 1700000000 [1-9][0-9]*"));
  EXPECT_THAT(res.FilesSent, ::testing::ElementsAre("resume.bin"));
  // Compares the complete file, so a resumed part joined at the wrong offset would show up here.
  EXPECT_EQ(Crc(binkd.Inbound("resume.bin")), Crc(data));
}

}  // namespace
}  // namespace quorvalis::binkp
