#include "tic/tic_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/format.h"
#include "forwarding/links.h"
#include "kit/zip/zip.h"
#include "testing/testing.h"
#include "tosser/inbound.h"
#include "tosser/node_fixture.h"

namespace quorvalis::tic {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr const char* kLinkAddress = "2:5020/1";
constexpr const char* kLinkHost = "uplink:24554";
constexpr const char* kLinkNetwork = "fidonet";

constexpr const char* kTicPassword = "Secret";

// One system with a file base, receiving from one link whose TIC password
// is kTicPassword.
struct TicSystem : tosser::fixture::FileNode {
  applog::Store log_store{*db};
  applog::Logger log{&log_store, "mailer"};
  std::vector<std::string> passwords{kTicPassword};
  std::unique_ptr<ticSession> tic;
  tosser::Result result;

  TicSystem() {
    stores.log = &log;
    tic = NewSession();
  }
  std::unique_ptr<ticSession> NewSession() {
    return std::make_unique<ticSession>(tosser::TicStores(stores), passwords, kLinkAddress,
                                        kLinkHost, kLinkNetwork);
  }
  // Hands one received file to the session, as a BinkP session would.
  Error Receive(const std::string& name, const std::string& data) {
    binkp::InboundFile f;
    f.Name = name;
    f.Size = static_cast<std::int64_t>(data.size());
    mail::StringReader in(data);
    config::BinkpUplink link;
    link.address = kLinkAddress;
    link.host = kLinkHost;
    return tosser::handleInboundFile(f, in, {.stores = stores, .link = link, .tic = tic.get()},
                                     result);
  }
  std::vector<file::File> FilesOf(const std::string& tag) {
    auto area = files.AreaByTag(tag);
    if (!area) return {};
    return *files.ListFiles(area->ID);
  }
  std::vector<std::string> Outcomes() {
    std::vector<std::string> out;
    EXPECT_TRUE(db->Query("SELECT filename, outcome FROM inbound_archive ORDER BY id",
                          [&](const db::Row& r) { out.push_back(r.Text(0) + "=" + r.Text(1)); })
                    .ok());
    return out;
  }
  std::int64_t Logged(const std::string& message) {
    std::int64_t n = 0;
    EXPECT_TRUE(db->QueryRow(
                      "SELECT COUNT(*) FROM logs WHERE message = ?",
                      [&](const db::Row& r) { n = r.Int(0); }, message)
                    .ok());
    return n;
  }
  std::int64_t Unfinished() { return static_cast<std::int64_t>(archive.Unfinished()->size()); }
};

config::BinkpUplink Link(const std::string& host, const std::string& tic_password) {
  config::BinkpUplink l;
  l.address = kLinkAddress;
  l.host = host;
  l.tic_password = tic_password;
  l.network = kLinkNetwork;
  return l;
}

// A TIC with the link's password; a Pw line in extra overrides it.
std::string Tic(const std::string& area, const std::string& file, const std::string& payload,
                const std::string& extra = "") {
  return Sprintf("Area %s\r\nFile %s\r\nSize %d\r\nCrc %08X\r\nOrigin 2:5020/1\r\nPw %s\r\n%s",
                 area, file, payload.size(), UpdateCRC32(0, payload), kTicPassword, extra);
}

TEST(TicSession, PairsInEitherOrderAndStoresOnce) {
  const std::string payload = "nodelist bytes\r\n";
  for (bool tic_first : {true, false}) {
    for (bool archived : {true, false}) {
      SCOPED_TRACE(Sprintf("tic first %t, archived %t", tic_first, archived));
      TicSystem s;
      if (!archived) s.stores.archive = nullptr;
      s.tic = s.NewSession();
      std::string tic = Tic("NODELIST", "foo.zip", payload, "Desc Daily list\r\n");
      if (tic_first) {
        ASSERT_TRUE(s.Receive("FOO.TIC", tic).ok());
        ASSERT_TRUE(s.Receive("FOO.ZIP", payload).ok());
      } else {
        ASSERT_TRUE(s.Receive("FOO.ZIP", payload).ok());
        ASSERT_TRUE(s.Receive("FOO.TIC", tic).ok());
      }
      s.tic->Finish(s.result);
      EXPECT_EQ(s.result.ReceivedFiles, 1);
      EXPECT_TRUE(s.result.SkippedFiles.empty());
      auto stored = s.FilesOf("NODELIST");
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0].Filename, "foo.zip");  // the TIC's spelling
      EXPECT_EQ(stored[0].Description, "Daily list");
      EXPECT_EQ(stored[0].UploadedByName, "2:5020/1");
      EXPECT_EQ(*ReadFile(stored[0].StoragePath), payload);
      // The sender has it: never forwarded back.
      EXPECT_EQ(stored[0].SeenBy, "5020/1");
      EXPECT_TRUE(s.files.AreaByTag("NODELIST")->Pending);
      if (archived) {
        EXPECT_EQ(s.Unfinished(), 0);
        EXPECT_THAT(s.Outcomes(), UnorderedElementsAre("FOO.TIC=ok", "FOO.ZIP=ok"));
      }
    }
  }
}

TEST(TicSession, RejectedPairsAreSkippedAndStoreNothing) {
  const std::string payload(99, 'x');
  struct Case {
    const char* name;
    std::string tic;
    std::vector<std::string> passwords;
  };
  const std::vector<std::string> ours{kTicPassword};
  const Case cases[] = {
      {"wrong password", Tic("FILES", "a.zip", payload, "Pw wrong\r\n"), ours},
      {"no password", "Area FILES\r\nFile a.zip\r\n", ours},
      {"link without a TIC password", Tic("FILES", "a.zip", payload), {}},
      {"size 100 for 99 bytes", "Area FILES\r\nFile a.zip\r\nSize 100\r\nPw Secret\r\n", ours},
      {"crc differs", "Area FILES\r\nFile a.zip\r\nCrc DEADBEEF\r\nPw Secret\r\n", ours},
      {"area leaving files_dir", Tic("../up", "a.zip", payload), ours},
      {"area with a slash", Tic("a/b", "a.zip", payload), ours},
      {"name that is no file", Tic("FILES", "..", payload), ours},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TicSystem s;
    s.passwords = c.passwords;
    s.tic = s.NewSession();
    std::string name = Parse(c.tic)->Name;
    const size_t areas = s.files.AreasForSysop()->size();
    ASSERT_TRUE(s.Receive("a.tic", c.tic).ok());
    ASSERT_TRUE(s.Receive(name, payload).ok());
    s.tic->Finish(s.result);
    EXPECT_THAT(s.result.SkippedFiles, ElementsAre(name));
    EXPECT_EQ(s.result.ReceivedFiles, 0);
    EXPECT_EQ(s.files.AreasForSysop()->size(), areas);  // not even a pending area
    EXPECT_FALSE(FileExists(s.tmp.Join("files")));
    EXPECT_FALSE(FileExists(s.tmp.Join("up")));
    EXPECT_THAT(s.Outcomes(), UnorderedElementsAre("a.tic=skipped", name + "=skipped"));
  }
}

// A link without a TIC password could otherwise add files to any area and,
// with Replaces, delete what is there: its TICs are refused, every one,
// with one warning a session; the same at a restart.
TEST(TicSession, LinkWithoutTICPasswordIsRefused) {
  TicSystem s;
  s.passwords.clear();
  s.tic = s.NewSession();
  auto uploads = s.files.CreateArea("UPLOADS", "Uploads", "", "", 0, 0);
  ASSERT_TRUE(uploads.ok());
  for (const char* name : {"ONE.ZIP", "TWO.ZIP", "THREE.ZIP"}) {
    std::istringstream in("a caller's upload");
    ASSERT_TRUE(s.files.Receive(uploads->ID, "caller", name, "", in).ok());
  }
  const std::string payload = "replacement";
  ASSERT_TRUE(s.Receive("w.tic", Tic("UPLOADS", "WIPE.ZIP", payload, "Replaces *\r\n")).ok());
  ASSERT_TRUE(s.Receive("WIPE.ZIP", payload).ok());
  ASSERT_TRUE(s.Receive("n.tic", Tic("NEWAREA", "NEW.ZIP", payload)).ok());
  ASSERT_TRUE(s.Receive("NEW.ZIP", payload).ok());
  s.tic->Finish(s.result);
  EXPECT_THAT(s.result.SkippedFiles, ElementsAre("WIPE.ZIP", "NEW.ZIP"));
  EXPECT_EQ(s.result.ReceivedFiles, 0);
  EXPECT_EQ(s.result.ReplacedFiles, 0);
  EXPECT_EQ(s.FilesOf("UPLOADS").size(), 3u);
  EXPECT_FALSE(s.files.AreaByTag("NEWAREA").ok());
  EXPECT_EQ(s.Int("SELECT COUNT(*) FROM logs WHERE level = 'warn' AND message = 'refusing TIC "
                  "files from 2:5020/1 (uplink:24554): no tic_password is configured for this "
                  "link'"),
            1);

  // Halves kept by two sessions the process did not finish meet the same
  // rule at the restart.
  s.tic = s.NewSession();
  ASSERT_TRUE(s.Receive("late.tic", Tic("UPLOADS", "LATE.ZIP", payload, "Replaces *\r\n")).ok());
  s.tic = s.NewSession();
  ASSERT_TRUE(s.Receive("LATE.ZIP", payload).ok());
  s.tic.reset();
  auto restarted = tosser::TossUnfinished({Link(kLinkHost, "")}, s.stores);
  ASSERT_TRUE(restarted.ok()) << restarted.error().Text();
  EXPECT_THAT(restarted->SkippedFiles, ElementsAre("LATE.ZIP"));
  EXPECT_EQ(s.FilesOf("UPLOADS").size(), 3u);
}

TEST(TicSession, PasswordsAndMalformedTICs) {
  TicSystem s;
  s.passwords = {"Right", "Other"};
  s.tic = s.NewSession();
  const std::string payload = "data";
  // Any accepted password, in any case.
  ASSERT_TRUE(s.Receive("a.tic", Tic("FILES", "a.zip", payload, "PW oTHER\r\n")).ok());
  ASSERT_TRUE(s.Receive("a.zip", payload).ok());
  EXPECT_EQ(s.result.ReceivedFiles, 1);
  // A TIC without Area is skipped under its own name; so is one too large to
  // be a TIC (it is never read whole).
  ASSERT_TRUE(s.Receive("bad.tic", "File b.zip\r\n").ok());
  ASSERT_TRUE(s.Receive("huge.tic", std::string(100000, 'A')).ok());
  EXPECT_THAT(s.result.SkippedFiles, ElementsAre("bad.tic", "huge.tic"));

  EXPECT_THAT(forwarding::acceptedTICPasswords(
                  Link("h", "A"), {Link("h", "a"), Link("x", "X"), Link("h", ""), Link("h", "B")}),
              ElementsAre("A", "B"));
}

// A half without its partner waits for later sessions of the link (its
// archive entry finished), and is paired there; one that waited longer than
// the pairing time is reported skipped and removed.
TEST(TicSession, HalvesWaitForLaterSessionsOfTheLink) {
  TicSystem s;
  const std::string payload = "came a session later";
  ASSERT_TRUE(s.Receive("late.tic", Tic("FILES", "late.zip", payload)).ok());
  ASSERT_TRUE(s.Receive("ORPHAN.ZIP", "payload").ok());
  EXPECT_EQ(s.Unfinished(), 2);  // both wait on disk, listed as unfinished
  s.tic->Finish(s.result);
  EXPECT_TRUE(s.result.SkippedFiles.empty());
  EXPECT_EQ(s.Unfinished(), 0);
  EXPECT_THAT(s.Outcomes(), UnorderedElementsAre("late.tic=skipped", "ORPHAN.ZIP=skipped"));
  EXPECT_EQ(s.Int("SELECT COUNT(*) FROM tic_waiting"), 2);
  const std::string dir = WaitingDir(s.archive);

  // Another link's session does not take them.
  tosser::Result other_result;
  ticSession other(tosser::TicStores(s.stores), s.passwords, "2:5020/9", "other:1", kLinkNetwork);
  other.Finish(other_result);
  EXPECT_EQ(s.Int("SELECT COUNT(*) FROM tic_waiting"), 2);

  // The link's next session brings the payload: the pair is tossed.
  s.tic = s.NewSession();
  s.result = tosser::Result();
  ASSERT_TRUE(s.Receive("LATE.ZIP", payload).ok());
  EXPECT_EQ(s.result.ReceivedFiles, 1);
  ASSERT_EQ(s.FilesOf("FILES").size(), 1u);
  EXPECT_EQ(*ReadFile(s.FilesOf("FILES")[0].StoragePath), payload);
  s.tic->Finish(s.result);
  EXPECT_TRUE(s.result.SkippedFiles.empty());
  EXPECT_EQ(s.Int("SELECT COUNT(*) FROM tic_waiting"), 1);  // ORPHAN.ZIP waits on

  // Past the pairing time it is reported and its copy removed.
  std::string orphan_path;
  ASSERT_TRUE(s.db->QueryRow("SELECT path FROM tic_waiting",
                             [&](const db::Row& r) { orphan_path = r.Text(0); })
                  .ok());
  EXPECT_EQ(PathDir(orphan_path), dir);
  EXPECT_TRUE(FileExists(orphan_path));
  ASSERT_TRUE(s.db->Run("UPDATE tic_waiting SET received_at = datetime('now', '-8 days')").ok());
  s.tic = s.NewSession();
  s.result = tosser::Result();
  s.tic->Finish(s.result);
  EXPECT_THAT(s.result.SkippedFiles, ElementsAre("ORPHAN.ZIP (file with no matching TIC)"));
  EXPECT_EQ(s.Int("SELECT COUNT(*) FROM tic_waiting"), 0);
  EXPECT_FALSE(FileExists(orphan_path));
}

// Without a pairing time (or without the archive) a lone half is skipped at
// the end of its session.
TEST(TicSession, UnmatchedFilesAreSkippedAtTheEndWithoutPairingDays) {
  TicSystem s;
  s.stores.tic_pairing_days = 0;
  s.tic = s.NewSession();
  ASSERT_TRUE(s.Receive("lonely.tic", Tic("FILES", "never.zip", "x")).ok());
  ASSERT_TRUE(s.Receive("ORPHAN.ZIP", "payload").ok());
  s.tic->Finish(s.result);
  EXPECT_THAT(s.result.SkippedFiles,
              UnorderedElementsAre("lonely.tic (TIC with no matching file)",
                                   "ORPHAN.ZIP (file with no matching TIC)"));
  EXPECT_EQ(s.Unfinished(), 0);
  EXPECT_EQ(s.Int("SELECT COUNT(*) FROM tic_waiting"), 0);
}

TEST(TicSession, WaitingFilesAreKeptAfterARestart) {
  TicSystem s;
  config::BinkpUplink link = Link(kLinkHost, kTicPassword);
  // A payload and a TIC wait for their partners when the process stops: the
  // session ends without finishing either.
  ASSERT_TRUE(s.Receive("ALONE.ZIP", "payload").ok());
  ASSERT_TRUE(s.Receive("late.tic", Tic("FILES", "late.zip", "x")).ok());
  s.tic.reset();
  EXPECT_EQ(s.Unfinished(), 2);

  auto restarted = tosser::TossUnfinished({link}, s.stores);
  ASSERT_TRUE(restarted.ok()) << restarted.error().Text();
  EXPECT_TRUE(restarted->SkippedFiles.empty());
  EXPECT_EQ(restarted->ReceivedFiles, 0);
  EXPECT_EQ(s.Unfinished(), 0);
  EXPECT_EQ(s.Int("SELECT COUNT(*) FROM tic_waiting"), 2);
}

TEST(TicSession, PairInterruptedBeforeTossingIsTossedAtRestart) {
  TicSystem s;
  config::BinkpUplink link = Link(kLinkHost, kTicPassword);
  const std::string payload = "both halves were kept";
  ASSERT_TRUE(s.Receive("LATER.ZIP", payload).ok());
  s.tic.reset();  // stopped before the TIC arrived in that session...
  // ...and the TIC was kept by a session the process did not finish either.
  s.tic = s.NewSession();
  ASSERT_TRUE(s.Receive("later.tic", Tic("FILES", "later.zip", payload)).ok());
  s.tic.reset();
  auto restarted = tosser::TossUnfinished({link}, s.stores);
  ASSERT_TRUE(restarted.ok()) << restarted.error().Text();
  EXPECT_EQ(restarted->ReceivedFiles, 1);
  EXPECT_TRUE(restarted->SkippedFiles.empty());
  EXPECT_EQ(s.FilesOf("FILES").size(), 1u);
}

// Replaces removes only what came by file echo into the TIC's own area:
// never a caller's upload, never another area's file, and a pattern made of
// wildcards alone removes nothing.
TEST(TicSession, ReplacesOnlyEchoFilesInTheTICsArea) {
  TicSystem s;
  auto nodelist = s.files.CreateArea("NODELIST", "Nodelists", "", kLinkNetwork, 0, 0);
  auto other = s.files.CreateArea("OTHER", "Other", "", kLinkNetwork, 0, 0);
  // Earlier file echoes into both areas, and a caller's upload of a
  // matching name into NODELIST.
  for (const char* tag : {"NODELIST", "OTHER"}) {
    for (const char* name : {"NODELIST.123", "NEWS.TXT"}) {
      ASSERT_TRUE(s.Receive(Sprintf("%s%s.tic", tag, name), Tic(tag, name, "old")).ok());
      ASSERT_TRUE(s.Receive(name, "old").ok());
    }
  }
  std::istringstream upload("a caller's own");
  ASSERT_TRUE(s.files.UploadFile(nodelist->ID, s.User("Caller"), "NODELIST.UPL", "", upload).ok());
  s.result = tosser::Result();

  const std::string payload = "new list";
  ASSERT_TRUE(s.Receive("n.tic", Tic("NODELIST", "NODELIST.130", payload,
                                     "Replaces NODELIST.*\r\nReplaces ../OTHER/*\r\n"
                                     "Replaces *.*\r\nReplaces *\r\n"))
                  .ok());
  ASSERT_TRUE(s.Receive("NODELIST.130", payload).ok());
  EXPECT_EQ(s.result.ReplacedFiles, 1);
  std::vector<std::string> names;
  for (const auto& f : s.FilesOf("NODELIST")) names.push_back(f.Filename);
  EXPECT_THAT(names, UnorderedElementsAre("NEWS.TXT", "NODELIST.130", "NODELIST.UPL"));
  // Passed on without the patterns that were refused.
  EXPECT_THAT(s.FilesOf("NODELIST").back().Replaces, ElementsAre("NODELIST.*", "../OTHER/*"));
  EXPECT_EQ(s.FilesOf("OTHER").size(), 2u);
  EXPECT_TRUE(FileExists(s.tmp.Join("files/OTHER/NODELIST.123")));
  EXPECT_FALSE(FileExists(s.tmp.Join("files/NODELIST/NODELIST.123")));
  EXPECT_EQ(s.Int("SELECT COUNT(*) FROM logs WHERE message LIKE '%not replacing *.*, which "
                  "would match every file%'"),
            1);

  // The same name again stores nothing and counts nothing.
  ASSERT_TRUE(s.Receive("n2.tic", Tic("NODELIST", "NODELIST.130", "other")).ok());
  ASSERT_TRUE(s.Receive("NODELIST.130", "other").ok());
  EXPECT_EQ(s.result.ReceivedFiles, 1);
  EXPECT_EQ(*ReadFile(s.tmp.Join("files/NODELIST/NODELIST.130")), payload);
}

TEST(TicSession, MatchesEveryFile) {
  for (const char* p : {"*", "*.*", " *.* ", "?*", "**", "*.???"})
    EXPECT_TRUE(MatchesEveryFile(p)) << p;
  for (const char* p : {"NODELIST.*", "*.ZIP", "????????.???", "A*", ""}) {
    EXPECT_FALSE(MatchesEveryFile(p)) << p;
  }
}

// A link's TICs land only in file echoes of its own network: not in a local
// area (callers' files), not in another network's; each refusal is logged
// with the link and the area, and nothing changes there.
TEST(TicSession, TICsLandOnlyInTheLinksNetwork) {
  TicSystem s;
  auto general = s.files.AreaByTag("general");  // every board has it, local
  ASSERT_TRUE(general.ok());
  ASSERT_EQ(general->Network, "");
  auto foreign = s.files.CreateArea("FSX_FILES", "fsxNet files", "", "fsxNet", 0, 0);
  auto own = s.files.CreateArea("FIDO_FILES", "Fido files", "", "FidoNet", 0, 0);
  const std::int64_t caller = s.User("Caller");
  for (const auto* a : {&*general, &*foreign, &*own}) {
    std::istringstream in("a caller's upload");
    auto up = s.files.UploadFile(a->ID, caller, "KEEP.ZIP", "", in);
    ASSERT_TRUE(up.ok()) << up.error().Text();
  }
  const std::string payload = "from the link";
  for (const char* tag : {"GENERAL", "general", "FSX_FILES", "FIDO_FILES", "NEW_FIDO"}) {
    const std::string name = Sprintf("%s.ZIP", tag);
    ASSERT_TRUE(s.Receive(Sprintf("%s.tic", tag), Tic(tag, name, payload,
                                                      "Replaces *\r\n"
                                                      "Replaces KEEP.*\r\n"))
                    .ok());
    ASSERT_TRUE(s.Receive(name, payload).ok());
  }
  EXPECT_THAT(s.result.SkippedFiles, ElementsAre("GENERAL.ZIP", "general.ZIP", "FSX_FILES.ZIP"));
  EXPECT_EQ(s.result.ReceivedFiles, 2);
  EXPECT_EQ(s.result.ReplacedFiles, 0);  // KEEP.ZIP is an upload everywhere
  for (const char* tag : {"general", "FSX_FILES"}) {
    ASSERT_EQ(s.FilesOf(tag).size(), 1u) << tag;
    EXPECT_EQ(s.FilesOf(tag)[0].Filename, "KEEP.ZIP");
  }
  EXPECT_EQ(s.FilesOf("FIDO_FILES").size(), 2u);
  auto fresh = s.files.AreaByTag("NEW_FIDO");
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->Pending);
  EXPECT_EQ(fresh->Network, kLinkNetwork);
  for (const char* line :
       {"refusing TIC GENERAL.ZIP from 2:5020/1 (uplink:24554) for file area general: it is a "
        "local area",
        "refusing TIC FSX_FILES.ZIP from 2:5020/1 (uplink:24554) for file area FSX_FILES: it "
        "belongs to network fsxNet, not fidonet"}) {
    EXPECT_EQ(s.Logged(line), 1) << line;
  }

  // A link without a network feeds nothing.
  s.tic = std::make_unique<ticSession>(tosser::TicStores(s.stores), s.passwords, kLinkAddress,
                                       kLinkHost, "");
  s.result = tosser::Result();
  ASSERT_TRUE(s.Receive("x.tic", Tic("FIDO_FILES", "X.ZIP", payload)).ok());
  ASSERT_TRUE(s.Receive("X.ZIP", payload).ok());
  EXPECT_THAT(s.result.SkippedFiles, ElementsAre("X.ZIP"));
}

TEST(TicSession, HostileFileNamesStayInTheArea) {
  TicSystem s;
  const std::string payload = "not yours";
  for (const std::string name : {"../x", "/etc/passwd"}) {
    ASSERT_TRUE(s.Receive("h.tic", Tic("FILES", name, payload)).ok());
    ASSERT_TRUE(s.Receive(name, payload).ok());
  }
  EXPECT_EQ(s.result.ReceivedFiles, 2);
  std::vector<std::string> names;
  for (const auto& f : s.FilesOf("FILES")) names.push_back(f.StoragePath);
  EXPECT_THAT(names, ElementsAre(s.tmp.Join("files/FILES/x"), s.tmp.Join("files/FILES/passwd")));
  EXPECT_FALSE(FileExists(s.tmp.Join("x")));
  EXPECT_FALSE(FileExists(s.tmp.Join("files/x")));
  EXPECT_NE(*ReadFile("/etc/passwd"), payload);
}

TEST(TicSession, DescriptionFromTheZipsDiz) {
  testing::TempDir tmp;
  auto zipWith = [&](const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
    auto w = zip::Writer::Create(tmp.Join(name));
    for (const auto& [entry, data] : entries) EXPECT_TRUE(w->Add(entry, data).ok());
    EXPECT_TRUE(w->Finish().ok());
    return tmp.Join(name);
  };
  EXPECT_EQ(descriptionFromZipDIZ(
                zipWith("a.zip", {{"README", "no"},
                                  {"FILE_ID.DIZ", std::string("Great game\r\nv1.0 \r\n") + '\0'},
                                  {"desc.sdi", "later"}})),
            "Great game\r\nv1.0");
  // The base name counts; an empty entry is passed over.
  EXPECT_EQ(descriptionFromZipDIZ(
                zipWith("b.zip", {{"docs/file_id.diz", ""}, {"sub/DESC.SDI", "From SDI"}})),
            "From SDI");
  EXPECT_EQ(descriptionFromZipDIZ(zipWith("c.zip", {{"x.txt", "y"}})), "");
  // A description file over 8 KiB gives its first 8 KiB.
  std::string long_diz(8192, 'a');
  long_diz += "bbbb";
  EXPECT_EQ(descriptionFromZipDIZ(zipWith("long.zip", {{"FILE_ID.DIZ", long_diz}})),
            std::string(8192, 'a'));
  ASSERT_TRUE(WriteFile(tmp.Join("plain"), "not a zip").ok());
  EXPECT_EQ(descriptionFromZipDIZ(tmp.Join("plain")), "");

  // Through a session: a TIC without description lines takes the DIZ.
  TicSystem s;
  std::string payload = *ReadFile(zipWith("game.zip", {{"FILE_ID.DIZ", "Great game  \r\n"}}));
  ASSERT_TRUE(s.Receive("g.tic", Tic("GAMES", "game.zip", payload)).ok());
  ASSERT_TRUE(s.Receive("game.zip", payload).ok());
  ASSERT_EQ(s.FilesOf("GAMES").size(), 1u);
  EXPECT_EQ(s.FilesOf("GAMES")[0].Description, "Great game");
}

}  // namespace
}  // namespace quorvalis::tic
