/*
 * Tests file forwarding from selection through the outbound bundle to the scheduler, against a
 * real database and file store in a temporary directory. The Hub fixture wires the stores to one
 * downlink; a test stores files, builds a bundle and, where delivery matters, reports names as
 * acknowledged through markSent. Selection is then run again, since a file dropping out of it is
 * the visible sign that its delivery was recorded.
 */
#include "forwarding/file_forward.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/files.h"
#include "base/format.h"
#include "testing/testing.h"
#include "tosser/outbound.h"
#include "tosser/schedule.h"

namespace quorvalis::forwarding {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A hub with a file base and one downlink, 2:5020/7, subscribed to FILES.
struct Hub {
  // Members are built in declaration order, and later ones use earlier ones: the directory must
  // exist before the database opens, the database before the stores, and the file store before
  // area_id creates its area. Destruction runs in reverse, so keep this order when adding members.
  testing::TempDir tmp;
  std::unique_ptr<db::Database> db = std::move(*db::Open(tmp.Join("data/q.sqlite")));
  netmail::Store netmail{*db};
  message::Store messages{*db};
  user::Store hub_users{*db};
  file::Store files{*db, tmp.Join("files")};
  areafix::FileStore subscriptions{*db};
  config::BinkpUplink link;
  std::int64_t area_id = files.CreateArea("FILES", "Files", "", "", 0, 0)->ID;

  Hub() {
    link.address = "2:5020/7";
    link.host = "down:1";
    link.tic_password = "TicPw";
    link.downlink = true;
    // The tag is requested in lower case although the area is FILES. Selection reports the
    // subscription's spelling, which is why the tests expect "files:A.ZIP".
    EXPECT_TRUE(subscriptions.Request(link.host, "files", areafix::kInbound).ok());
  }

  file::File Store(std::int64_t area, const std::string& name, const std::string& data,
                   const std::string& description = "") {
    std::istringstream in(data);
    return files.Receive(area, "2:5020/1", name, description, in)->first;
  }
  // Returns "tag:filename" in selection order. It dereferences the result even after a failed
  // expectation, so use it only where selection should succeed.
  std::vector<std::string> Selected() {
    std::vector<std::string> out;
    auto sel = RoutedOutboundFileForward(files, subscriptions, link);
    EXPECT_TRUE(sel.ok()) << sel.error().Text();
    for (const auto& f : *sel) out.push_back(f.AreaTag + ":" + f.File.Filename);
    return out;
  }
  // Builds what one session with the downlink would offer, with us as 2:5020/2. The fixture's link
  // is the only configured one, so Seenby gains no other recipients.
  quorvalis::Result<tosser::outboundBundle> Bundle() {
    tosser::Stores stores{.netmail = netmail,
                          .messages = messages,
                          .users = hub_users,
                          .file_subscriptions = &subscriptions,
                          .files = &files};
    const std::vector<config::BinkpUplink> links{link};
    return tosser::buildOutboundBundle({.stores = stores,
                                        .link = link,
                                        .all_links = links,
                                        .ours = *mail::ParseAddress("2:5020/2"),
                                        .link_address = *mail::ParseAddress(link.address),
                                        .system_name = "Hub"});
  }
};

TEST(FileForward, SelectsSubscribedFilesTheDownlinkLacks) {
  Hub h;
  h.Store(h.area_id, "A.ZIP", "a");
  file::File seen = h.Store(h.area_id, "B.ZIP", "b");
  ASSERT_TRUE(h.files.MarkSeenBy(seen.ID, "5020/7").ok());
  h.Store(h.area_id, "C.ZIP", "c");
  auto other = h.files.CreateArea("OTHER", "Other", "", "", 0, 0);
  h.Store(other->ID, "D.ZIP", "d");  // not subscribed
  // A subscription whose area does not exist is passed over.
  ASSERT_TRUE(h.subscriptions.Request(h.link.host, "GONE", areafix::kInbound).ok());
  // B.ZIP is missing because 5020/7 is in its SeenBy, and D.ZIP because its area has no
  // subscription. The unresolvable GONE tag does not disturb the rest.
  EXPECT_THAT(h.Selected(), ElementsAre("files:A.ZIP", "files:C.ZIP"));

  // A link that paused Filefix gets nothing until it resumes; its
  // subscriptions stay.
  ASSERT_TRUE(h.subscriptions.SetPaused(h.link.host, true).ok());
  EXPECT_TRUE(h.Selected().empty());
  ASSERT_TRUE(h.subscriptions.SetPaused(h.link.host, false).ok());
  EXPECT_THAT(h.Selected(), ElementsAre("files:A.ZIP", "files:C.ZIP"));

  // A file whose own TIC named the link in Seenby is not sent to it.
  ASSERT_TRUE(h.db->Run("INSERT INTO file_echo_files (file_id, link_host, origin, seenby) "
                        "SELECT id, 'up:1', '2:5020/9', '2:5020/9\n2:5020/7@fidonet' FROM files "
                        "WHERE filename = 'C.ZIP'")
                  .ok());
  // The stored value is 2:5020/7@fidonet, so this also checks that the domain is ignored when
  // matching. C.ZIP's own SeenBy is still unmarked; the trail alone excludes it.
  EXPECT_THAT(h.Selected(), ElementsAre("files:A.ZIP"));

  // A point's net/node is its boss node's: points get no files.
  h.link.address = "2:5020/7.1";
  EXPECT_TRUE(h.Selected().empty());
  h.link.address = "not an address";
  // Called directly because Selected() expects success.
  auto bad = RoutedOutboundFileForward(h.files, h.subscriptions, h.link);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("tosser: downlink address \"not an address\": ", 0), 0u);
}

TEST(FileForward, BundleOffersEachTICThenItsFileFromDisk) {
  Hub h;
  std::string big(300000, '\0');
  // Multiplying by 7 steps through all 256 byte values before repeating, so the payload includes
  // zero bytes, line breaks and high bytes that text handling would damage.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  // The description has three lines to show how it is split: the first becomes Desc and the other
  // two become Ldesc lines.
  file::File a = h.Store(h.area_id, "NODELIST.130", big, "Nodelist\nday 130\nof 2026");
  ASSERT_TRUE(h.files.SetReplaces(a.ID, {"NODELIST.*"}).ok());
  // An empty file is the lower edge: it must still be offered, with size 0 and CRC 00000000.
  file::File b = h.Store(h.area_id, "B.ZIP", "");
  auto bundle = h.Bundle();
  ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
  EXPECT_TRUE(bundle->packetName.empty());  // no mail: files only
  std::vector<std::string> names;
  for (const auto& f : bundle->outFiles) names.push_back(f.Name);
  // Each TIC is named after the file's ID as eight hex digits, so ID 1 gives 00000001.tic, and
  // comes directly before its file.
  EXPECT_THAT(names, ElementsAre(Sprintf("%08x.tic", a.ID), "NODELIST.130",
                                 Sprintf("%08x.tic", b.ID), "B.ZIP"));

  std::string tic = *mail::ReadAll(*bundle->outFiles[0].Data);
  // Hatched here: we are its Origin, the first Path line and the first
  // Seenby, followed by the link it goes to.
  const std::string path = tic.substr(tic.find("Path "), tic.find("\r\nSeenby") - tic.find("Path "));
  EXPECT_EQ(tic, Sprintf("Area files\r\nOrigin 2:5020/2\r\nFrom 2:5020/2\r\nFile NODELIST.130\r\n"
                         "Size 300000\r\nCrc %08X\r\nDesc Nodelist\r\nLdesc day 130\r\n"
                         "Ldesc of 2026\r\nReplaces NODELIST.*\r\n%s\r\nSeenby 2:5020/2\r\n"
                         "Seenby 2:5020/7\r\nPw TicPw\r\n",
                         tic::UpdateCRC32(0, big), path));
  EXPECT_THAT(path, ::testing::MatchesRegex("Path 2:5020/2 [0-9]+ [A-Z][a-z][a-z] [A-Z][a-z][a-z] "
                                            "[0-9][0-9] [0-9:]+ 20[0-9][0-9] UTC"));
  EXPECT_EQ(bundle->outFiles[1].Size, 300000);
  EXPECT_EQ(*mail::ReadAll(*bundle->outFiles[1].Data), big);
  EXPECT_EQ(bundle->outFiles[3].Size, 0);
  EXPECT_THAT(*mail::ReadAll(*bundle->outFiles[2].Data), HasSubstr("Crc 00000000\r\n"));

  // A stored file whose bytes are gone ends the build.
  ASSERT_TRUE(RemoveFile(b.StoragePath).ok());
  // B.ZIP is the last file, yet the whole build fails instead of returning a bundle without it.
  auto broken = h.Bundle();
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().Text(), HasSubstr("tosser: reading \"B.ZIP\" for forwarding: "));
}

TEST(FileForward, OneFileOfANamePerSession) {
  Hub h;
  auto other = h.files.CreateArea("OTHER", "Other", "", "", 0, 0);
  ASSERT_TRUE(h.subscriptions.Request(h.link.host, "OTHER", areafix::kInbound).ok());
  h.Store(h.area_id, "SAME.ZIP", "one");
  h.Store(other->ID, "SAME.ZIP", "two");
  // Both go, one per session (subscriptions are read newest first).
  std::vector<std::string> sent;
  for (int session = 0; session < 2; session++) {
    auto bundle = h.Bundle();
    ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
    // Two entries are one TIC and its file: the second SAME.ZIP is held back, since
    // acknowledgements are matched by name and could not tell the two apart.
    ASSERT_EQ(bundle->outFiles.size(), 2u);
    ASSERT_EQ(bundle->forwardedFiles.size(), 1u);
    sent.push_back(*mail::ReadAll(*bundle->outFiles[1].Data));
    tosser::Result result;
    // Marking the first file as sent is what lets the next round pick the other one; without it
    // both rounds would offer the same file.
    ASSERT_TRUE(bundle
                    ->markSent(result, {bundle->outFiles[0].Name, "SAME.ZIP"},
                               *mail::ParseAddress(h.link.address), h.netmail, h.messages)
                    .ok());
    EXPECT_EQ(result.ForwardedFiles, 1);
  }
  EXPECT_THAT(sent, ::testing::UnorderedElementsAre("one", "two"));
  EXPECT_TRUE(h.Selected().empty());
}

// A session cut while a large payload is under way has had the TIC
// acknowledged but not the file: the file is not forwarded yet, and both go
// again in the next session.
TEST(FileForward, MarkedOnlyOnceTICAndFileAreBothAcknowledged) {
  Hub h;
  file::File whole = h.Store(h.area_id, "A.ZIP", "a");
  file::File tic_only = h.Store(h.area_id, "B.ZIP", "b");
  file::File file_only = h.Store(h.area_id, "C.ZIP", "c");
  // Netmail for the downlink puts a packet in front of the files.
  ASSERT_TRUE(
      h.netmail.SendSystem("Robot", "2:5020/2", "Sysop", "2:5020/7", "Hi", "Body", false).ok());
  auto bundle = h.Bundle();
  ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
  // One packet plus a TIC and a payload for each of three files makes seven.
  ASSERT_EQ(bundle->outFiles.size(), 7u);
  EXPECT_EQ(bundle->outFiles[0].Name, bundle->packetName);

  // Not the packet: the netmail stays pending too.
  tosser::Result result;
  // The acknowledged names cover three cases: A.ZIP has both its TIC and its file, B.ZIP only its
  // TIC, and C.ZIP only its file.
  ASSERT_TRUE(bundle
                  ->markSent(result,
                             {Sprintf("%08x.tic", whole.ID), "A.ZIP",
                              Sprintf("%08x.tic", tic_only.ID), "C.ZIP"},
                             *mail::ParseAddress(h.link.address), h.netmail, h.messages)
                  .ok());
  EXPECT_EQ(result.ForwardedFiles, 1);
  EXPECT_EQ(result.Sent, 0);
  // Only the complete pair records the link's net/node. The other two keep an empty SeenBy and so
  // are selected again below.
  EXPECT_EQ(h.files.FileByID(whole.ID)->SeenBy, "5020/7");
  EXPECT_EQ(h.files.FileByID(tic_only.ID)->SeenBy, "");
  EXPECT_EQ(h.files.FileByID(file_only.ID)->SeenBy, "");
  EXPECT_THAT(h.Selected(), ElementsAre("files:B.ZIP", "files:C.ZIP"));
  EXPECT_EQ(h.netmail.PendingOutbound()->size(), 1u);
}

TEST(FileForward, WaitingFilesMakeTheScheduleCall) {
  Hub h;
  config::Config cfg;
  cfg.bbs.ftn_addresses = {"2:5020/2"};
  h.link.poll_disabled = true;  // called only for waiting mail
  cfg.binkp.uplinks = {h.link};
  tosser::UplinkPollStore polls{*h.db};
  applog::Store log_store{*h.db};
  applog::Logger log{&log_store, "mailer"};
  user::Store users{*h.db};
  std::vector<std::string> called;
  tosser::Scheduler scheduler(cfg, polls, h.netmail, h.messages, log,
                              [&](const Context&, const config::BinkpUplink& link) {
                                called.push_back(link.host);
                                return quorvalis::Result<tosser::Result>(tosser::Result{});
                              });
  scheduler.SetFileForwarding(&h.subscriptions, &h.files);
  auto now = std::chrono::system_clock::now();
  scheduler.checkUplinks(Context(), now);
  EXPECT_TRUE(called.empty());
  h.Store(h.area_id, "A.ZIP", "a");
  // The same time is passed again, so the newly stored file is the only thing that changed between
  // the two checks.
  scheduler.checkUplinks(Context(), now);
  EXPECT_THAT(called, ElementsAre("down:1"));
}

}  // namespace
}  // namespace quorvalis::forwarding
