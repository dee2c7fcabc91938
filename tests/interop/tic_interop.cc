// File echoes against binkd: a hand-made TIC with its payload tossed into a
// file area, the file forwarded to a subscribed downlink as TIC + file with
// its Origin, Path and Seenby, TICs with a wrong password or CRC rejected,
// and TICs that would reach callers' files refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "binkd_peer.h"
#include "testing/testing.h"
#include "tic/tic.h"
#include "tosser/node_fixture.h"
#include "tosser/tosser.h"

namespace quorvalis::tosser {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using testing::Pattern;

std::string Tic(const std::string& file, const std::string& payload, const std::string& pw,
                std::uint32_t crc, const std::string& extra = "",
                const std::string& area = "FILES") {
  return Sprintf(
      "Area %s\r\nOrigin 2:5020/1\r\nFrom 2:5020/1\r\nTo 2:5020/2\r\nFile %s\r\n"
      "Size %d\r\nCrc %08x\r\nPath 2:5020/1 1700000000\r\nSeenby 2:5020/1\r\n%sPw %s\r\n",
      area, file, payload.size(), crc, extra, pw);
}

config::BinkpUplink Link(std::string address, std::string host, std::string password,
                         std::string tic_password, bool downlink) {
  config::BinkpUplink l;
  l.address = std::move(address);
  l.host = std::move(host);
  l.password = std::move(password);
  l.tic_password = std::move(tic_password);
  l.downlink = downlink;
  l.network = "fidonet";
  return l;
}

// Our hub, 2:5020/2, with the file base and the Filefix subscriptions.
struct Hub : fixture::FileNode {
  applog::Store log_store{*db};
  applog::Logger log{&log_store, "mailer"};
  Hub() {
    stores.sysop = "Sysop";
    stores.location = "Lab";
    stores.log = &log;
  }
  std::int64_t Logged(const std::string& pattern) {
    std::int64_t n = 0;
    EXPECT_TRUE(db->QueryRow("SELECT COUNT(*) FROM logs WHERE message LIKE ?",
                             [&](const db::Row& r) { n = r.Int(0); }, pattern)
                    .ok());
    return n;
  }
  std::vector<std::string> ours = {"2:5020/2"};

  std::vector<std::string> FileNames(std::int64_t area_id) {
    std::vector<std::string> out;
    auto list = files.ListFiles(area_id);
    for (const auto& f : *list) out.push_back(f.Filename);
    return out;
  }
};

TEST(TicInterop, TossedFromBinkdAndForwardedToASubscribedBinkd) {
  ASSERT_FALSE(testing::BinkdPeer::Path().empty()) << "binkd is not installed";
  Hub hub;
  auto area = hub.files.CreateArea("FILES", "Files", "", "fidonet", 0, 0);
  ASSERT_TRUE(area.ok());
  std::istringstream old("last week's list");
  auto old_list = hub.files.Receive(area->ID, "2:5020/1", "NODELIST.123", "", old);
  ASSERT_TRUE(old_list.ok());
  // Last week's list came by file echo too: a TIC may replace it.
  ASSERT_TRUE(hub.db->Run("INSERT INTO file_echo_files (file_id, link_host) VALUES (?, 'up')",
                          old_list->first.ID)
                  .ok());
  // Callers' files in the local area, and another network's file echo.
  auto general = hub.files.AreaByTag("general");
  ASSERT_TRUE(general.ok());
  auto foreign = hub.files.CreateArea("FSX_FILES", "fsxNet files", "", "fsxNet", 0, 0);
  ASSERT_TRUE(foreign.ok());
  const std::int64_t caller = hub.User("Caller");
  for (std::int64_t id : {general->ID, foreign->ID, area->ID}) {
    std::istringstream upload("a caller's upload");
    ASSERT_TRUE(hub.files.UploadFile(id, caller, "CALLER.ZIP", "", upload).ok());
  }

  // The downlink, 2:5020/3, answers our calls and subscribed to FILES.
  testing::BinkdPeer::Options down_opt;
  down_opt.address = "2:5020/3";
  down_opt.password = "Secret3";
  testing::BinkdPeer down(down_opt);
  std::string why;
  ASSERT_TRUE(down.Serve(&why)) << why << down.ReadLog();
  ASSERT_TRUE(hub.file_echo.Request(Sprintf("127.0.0.1:%d", down.port()), "FILES", "inbound").ok());

  auto listener = std::move(*Listen("127.0.0.1:0"));
  std::vector<config::BinkpUplink> links = {
      Link("2:5020/1", listener->Addr(), "Secret1", "TicIn", false),
      Link("2:5020/3", Sprintf("127.0.0.1:%d", down.port()), "Secret3", "TicOut", true)};

  // The uplink, binkd at 2:5020/1, calls us with one good pair and two bad.
  testing::BinkdPeer::Options up_opt;
  up_opt.our_host = listener->Addr();
  testing::BinkdPeer up(up_opt);
  const std::string list = Pattern(200000);
  up.Offer("NODELIST.130", list);
  up.Offer("0000a001.tic", Tic("NODELIST.130", list, "ticin", tic::UpdateCRC32(0, list),
                               "Desc Nodelist for day 130\r\nReplaces NODELIST.*\r\n"));
  up.Offer("BADPW.ZIP", "wrong password");
  up.Offer("0000a002.tic",
           Tic("BADPW.ZIP", "wrong password", "Guess", tic::UpdateCRC32(0, "wrong password")));
  up.Offer("BADCRC.ZIP", "damaged on the way");
  up.Offer("0000a003.tic", Tic("BADCRC.ZIP", "damaged on the way", "TicIn", 0x12345678));
  // A link must not reach callers' files: a TIC for the local area, one for
  // another network's area, and a Replaces * in its own.
  const std::string wipe = "replaces everything";
  const std::uint32_t wipe_crc = tic::UpdateCRC32(0, wipe);
  up.Offer("LOCAL.ZIP", wipe);
  up.Offer("0000a004.tic", Tic("LOCAL.ZIP", wipe, "TicIn", wipe_crc, "Replaces *\r\n", "general"));
  up.Offer("FOREIGN.ZIP", wipe);
  up.Offer("0000a005.tic",
           Tic("FOREIGN.ZIP", wipe, "TicIn", wipe_crc, "Replaces *\r\n", "FSX_FILES"));
  up.Offer("WIPE.ZIP", wipe);
  up.Offer("0000a006.tic", Tic("WIPE.ZIP", wipe, "TicIn", wipe_crc, "Replaces *\r\n"));

  quorvalis::Result<Result> answered = Error::New("no call");
  std::thread answer([&] {
    Context ctx = Context().WithTimeout(std::chrono::seconds(60));
    auto conn = listener->Accept(ctx);
    if (!conn) {
      answered = conn.error();
      return;
    }
    binkp::TcpStream stream(**conn);
    answered = Answer(ctx, stream, (*conn)->RemoteAddr(), hub.ours, "Hub", links, hub.stores);
    (void)(*conn)->Close();
  });
  up.PollOnce();
  answer.join();
  SCOPED_TRACE(up.ReadLog());
  ASSERT_TRUE(answered.ok()) << answered.error().Text();
  EXPECT_THAT(up.ReadLog(), HasSubstr("done (to 2:5020/2@fidonet, OK"));
  EXPECT_EQ(answered->ReceivedFiles, 2);
  EXPECT_EQ(answered->ReplacedFiles, 1);
  EXPECT_THAT(answered->SkippedFiles,
              UnorderedElementsAre("BADPW.ZIP", "BADCRC.ZIP", "LOCAL.ZIP", "FOREIGN.ZIP"));
  EXPECT_THAT(hub.FileNames(area->ID),
              UnorderedElementsAre("CALLER.ZIP", "NODELIST.130", "WIPE.ZIP"));
  EXPECT_THAT(hub.FileNames(general->ID), ::testing::ElementsAre("CALLER.ZIP"));
  EXPECT_THAT(hub.FileNames(foreign->ID), ::testing::ElementsAre("CALLER.ZIP"));
  EXPECT_EQ(hub.Logged("refusing TIC LOCAL.ZIP from 2:5020/1 (%) for file area general: it is a "
                       "local area"),
            1);
  EXPECT_EQ(hub.Logged("refusing TIC FOREIGN.ZIP from 2:5020/1 (%) for file area FSX_FILES: it "
                       "belongs to network fsxNet, not fidonet"),
            1);
  EXPECT_EQ(hub.Logged("TIC WIPE.ZIP from 2:5020/1 (%) for file area FILES: not replacing *, "
                       "which would match every file"),
            1);
  file::File stored;
  auto in_area = hub.files.ListFiles(area->ID);
  ASSERT_TRUE(in_area.ok());
  for (const auto& f : *in_area) {
    if (f.Filename == "NODELIST.130") stored = f;
  }
  EXPECT_EQ(*ReadFile(stored.StoragePath), list);
  EXPECT_EQ(stored.Description, "Nodelist for day 130");

  // Forwarded to the downlink on our next call, intact, with its TIC.
  auto polled = Poll(Context(), hub.ours, "Hub", links[1], links, hub.stores);
  ASSERT_TRUE(polled.ok()) << polled.error().Text() << down.ReadLog();
  ASSERT_TRUE(down.WaitSessionDone()) << down.ReadLog();
  // With it go WIPE.ZIP and the caller's upload to FILES (hatched here).
  EXPECT_EQ(polled->ForwardedFiles, 3);
  const std::string tic_name = Sprintf("%08x.tic", stored.ID);
  EXPECT_THAT(down.InboundNames(), ::testing::Contains(tic_name));
  EXPECT_THAT(down.InboundNames(), ::testing::Contains("NODELIST.130"));
  EXPECT_EQ(down.Inbound("NODELIST.130"), list);
  std::string tic = down.Inbound(tic_name);
  EXPECT_THAT(tic, HasSubstr(Sprintf("\r\nCrc %08X\r\n", tic::UpdateCRC32(0, list))));
  auto parsed = tic::Parse(tic);
  ASSERT_TRUE(parsed.ok()) << tic;
  EXPECT_EQ(parsed->Area, "FILES");
  EXPECT_EQ(parsed->Name, "NODELIST.130");
  EXPECT_EQ(parsed->SizeBytes, 200000);
  EXPECT_EQ(parsed->Password, "TicOut");
  // It keeps the Origin that hatched it; our Path line follows the one it
  // came with; Seenby has the sender, us and the downlink.
  EXPECT_EQ(parsed->Origin, "2:5020/1");
  ASSERT_EQ(parsed->Path.size(), 2u) << tic;
  EXPECT_EQ(parsed->Path[0], "2:5020/1 1700000000");
  EXPECT_THAT(parsed->Path[1],
              ::testing::MatchesRegex("2:5020/2 [0-9]+ [A-Z][a-z][a-z] [A-Z][a-z][a-z] [0-9][0-9] "
                                      "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] 20[0-9][0-9] UTC"));
  EXPECT_THAT(parsed->Seenby, UnorderedElementsAre("2:5020/1", "2:5020/2", "2:5020/3"));
  EXPECT_THAT(parsed->Replaces, ::testing::ElementsAre("NODELIST.*"));

  // Exactly once: the next call forwards nothing.
  auto again = Poll(Context(), hub.ours, "Hub", links[1], links, hub.stores);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->ForwardedFiles, 0);
}

// A TIC and its payload in two sessions with binkd: the TIC waits on disk
// after the first and the pair is tossed in the second.
TEST(TicInterop, PayloadASessionAfterItsTICIsTossed) {
  ASSERT_FALSE(testing::BinkdPeer::Path().empty()) << "binkd is not installed";
  Hub hub;
  auto area = hub.files.CreateArea("FILES", "Files", "", "fidonet", 0, 0);
  ASSERT_TRUE(area.ok());
  auto listener = std::move(*Listen("127.0.0.1:0"));
  std::vector<config::BinkpUplink> links = {
      Link("2:5020/1", listener->Addr(), "Secret1", "TicIn", false)};
  testing::BinkdPeer::Options up_opt;
  up_opt.our_host = listener->Addr();
  testing::BinkdPeer up(up_opt);
  auto session = [&]() -> quorvalis::Result<Result> {
    quorvalis::Result<Result> answered = Error::New("no call");
    std::thread answer([&] {
      Context ctx = Context().WithTimeout(std::chrono::seconds(60));
      auto conn = listener->Accept(ctx);
      if (!conn) {
        answered = conn.error();
        return;
      }
      binkp::TcpStream stream(**conn);
      answered = Answer(ctx, stream, (*conn)->RemoteAddr(), hub.ours, "Hub", links, hub.stores);
      (void)(*conn)->Close();
    });
    up.PollOnce();
    answer.join();
    return answered;
  };
  const std::string payload = Pattern(5000);
  up.Offer("0000b001.tic", Tic("LATE.ZIP", payload, "TicIn", tic::UpdateCRC32(0, payload)));
  auto first = session();
  ASSERT_TRUE(first.ok()) << first.error().Text() << up.ReadLog();
  EXPECT_EQ(first->ReceivedFiles, 0);
  EXPECT_TRUE(first->SkippedFiles.empty());  // waiting, not skipped
  EXPECT_TRUE(hub.FileNames(area->ID).empty());

  up.Offer("LATE.ZIP", payload);
  auto second = session();
  ASSERT_TRUE(second.ok()) << second.error().Text() << up.ReadLog();
  EXPECT_EQ(second->ReceivedFiles, 1);
  EXPECT_TRUE(second->SkippedFiles.empty());
  EXPECT_THAT(hub.FileNames(area->ID), ::testing::ElementsAre("LATE.ZIP"));
  EXPECT_EQ(*ReadFile((*hub.files.ListFiles(area->ID))[0].StoragePath), payload);
}

}  // namespace
}  // namespace quorvalis::tosser
