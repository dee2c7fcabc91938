/*
 * Checks the nodelist code at three levels: parsing of lines, reading of plain and zipped files,
 * and imports into a database. MakeNodelist builds a large list together with the entries it
 * should yield, and Trickle feeds text in small reads to show that entries arrive before the list
 * has been read to the end. SyncTest sets up file, log and database stores in a temporary
 * directory; its tests put files in areas, call Sync or Replace and compare the rows, import
 * records and log lines left behind.
 */
#include "nodelist/nodelist.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <span>
#include <sstream>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "file/file.h"
#include "testing/testing.h"

namespace quorvalis::nodelist {
namespace {

std::string Addr(const Entry& e) { return Sprintf("%d:%d/%d", e.Zone, e.Net, e.Node); }

std::vector<std::string> Addrs(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(Addr(e));
  return out;
}

// A nodelist in the published form with the entries it must yield: several
// zones, each with regions, hosts, a hub and nodes of every kind, flags with
// values, comments, a Boss line, one malformed line and the closing Ctrl-Z.
struct Fixture {
  std::string text;
  std::vector<Entry> expected;
};

// Yields 3544 entries: each of the 4 zones has its zone line, 5 regions and 40 nets, and a net has
// a host, a hub and 20 nodes, so 1 + 5 + 40 * 22 = 886 a zone.
Fixture MakeNodelist(const std::string& network) {
  Fixture f;
  std::ostringstream out;
  // Writes a line and its expected entry from the same arguments, so the two cannot drift apart.
  // Underscores go into the text as they are and become spaces in the entry.
  auto add = [&](const std::string& keyword, std::int64_t zone, std::int64_t net, std::int64_t node,
                 const std::string& name, const std::string& location, const std::string& sysop,
                 const std::string& flags) {
    f.expected.push_back({network, zone, net, node, keyword, ReplaceAll(name, "_", " "),
                          ReplaceAll(location, "_", " "), ReplaceAll(sysop, "_", " "), flags});
    // The second field depends on the kind of line: the zone for Zone, the net when node is 0,
    // else the node. For zone 1, net 1011, node 100 the line begins Hub,100. The comma before the
    // flags is left out with them, giving seven fields.
    out << keyword << ',' << (keyword == "Zone" ? zone : (node == 0 ? net : node)) << ',' << name
        << ',' << location << ',' << sysop << ",-Unpublished-,300" << (flags.empty() ? "" : ",")
        << flags << "\r\n";
  };
  out << ";A " << network << " Nodelist for Friday, December 11, 2026 -- Day number 345 : 04711\r\n"
      << ";\r\n;S This list is for the use of the network's members only.\r\n;\r\n";
  // Picked by node % 6: remainders 3, 4 and 5 give Pvt, Hold and Down, and the rest an empty
  // keyword, so nodes 1 and 2 are plain and node 3 is Pvt.
  const char* kinds[] = {"", "", "", "Pvt", "Hold", "Down"};
  for (int zone = 1; zone <= 4; zone++) {
    add("Zone", zone, zone, 0, Sprintf("Zone_%d_Coordinator", zone), "Somewhere",
        Sprintf("Zc_%d", zone), "CM,INA:z" + std::to_string(zone) + ".example.net,IBN");
    out << ";\r\n; ----- Regions of zone " << zone << " -----\r\n";
    for (int region = 1; region <= 5; region++) {
      // The digits are stacked so that nets stay distinct: zone 2, region 3 gives 203, and its
      // host 4 gives 2034.
      int region_net = zone * 100 + region;
      add("Region", zone, region_net, 0, Sprintf("Region_%d", region_net), "Far_Away", "Rc_Name",
          "CM,IBN");
      for (int host = 1; host <= 8; host++) {
        int net = region_net * 10 + host;
        add("Host", zone, net, 0, Sprintf("Net_%d", net), "City_Centre", "Nc_Name",
            "CM,MO,INA:net" + std::to_string(net) + ".example.org,IBN:24555");
        add("Hub", zone, net, 100, Sprintf("Hub_%d", net), "Hub_Town", "Hub_Sysop", "XA,ITN");
        for (int node = 1; node <= 20; node++) {
          std::string kind = kinds[node % 6];
          std::string flags = node % 4 == 0 ? ""
                                            : "CM,XA,INA:bbs" + std::to_string(node) +
                                                  ".example.com,IBN,ITN:60177,U,ENC";
          add(kind, zone, net, node, Sprintf("BBS_%d_%d", net, node), "Some_Place",
              Sprintf("Jane_Doe_%d", node), flags);
        }
        // True once, in net 2034. Neither line goes through add, so expected holds nothing for
        // them, and the lines that follow must still give their entries.
        if (zone == 2 && region == 3 && host == 4) {
          // Damaged in transit: the line must cost only itself.
          out << "Pvt,1x2,Broken,Nowhere,Nobody,-Unpublished-,300,MO\r\n";
          out << "Boss,2:999/1\r\n";
        }
      }
    }
  }
  // No line break follows, so this byte is left for the parser's Finish, which has to trim it to
  // nothing.
  out << "\x1a";
  f.text = out.str();
  return f;
}

std::string WriteZip(const testing::TempDir& tmp, const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string path = tmp.Join(name);
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [entry, data] : entries) {
    if (!entry.empty() && entry.back() == '/') {
      EXPECT_GE(zip_dir_add(z, entry.c_str(), 0), 0);
      continue;
    }
    // The 0 tells libzip not to free the buffer. It does not copy the bytes either and reads them
    // in zip_close, so entries has to stay alive until then.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    EXPECT_GE(zip_file_add(z, entry.c_str(), s, ZIP_FL_OVERWRITE), 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  return path;
}

TEST(Parse, LineRules) {
  const std::string header =
      "Zone,2,Europe,Here,Zc_Name,-Unpublished-,300,CM\n"
      "Region,24,Germany,Here,Rc_Name,-Unpublished-,300,CM\n"
      "Host,240,Net_240,Here,Nc_Name,-Unpublished-,300,CM\n";
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> addresses;
  };
  const std::vector<Case> cases = {
      {"the four kinds of line",
       header + ",1,My_BBS,Berlin,Jane_Doe,-Unpublished-,300,CM,IBN\n",
       {"2:2/0", "2:24/0", "2:240/0", "2:240/1"}},
      {"a node before any zone is dropped; region and host give zone 0",
       ",5,Early,X,Y,-,300\nHost,7,N,X,Y,-,300\n,6,Late,X,Y,-,300\n",
       {"0:7/0"}},
      {"boss lines never give an entry",
       "Zone,2,E,H,Z,-,300\nBoss,2:240/1\n,3,B,X,Y,-,300\n",
       {"2:2/0", "2:2/3"}},
      {"comments, Ctrl-Z lines and blank lines are ignored",
       ";S comment,1,2,3,4,5\n\x1a\n\r\n  \nZone,3,E,H,Z,-,300\x1a\x1a\r\n",
       {"3:3/0"}},
      {"too few fields or no number",
       "Zone,2,E,H,Z\nZone,2,E,H\nZone,two,E,H,Z,-,300\n",
       {"2:2/0"}},
      {"the number may carry spaces", "Zone, 4 ,E,H,Z,-,300\n", {"4:4/0"}},
      {"a later zone starts over",
       header + "Zone,3,N,H,Z,-,300\n,9,A,B,C,-,300\n",
       {"2:2/0", "2:24/0", "2:240/0", "3:3/0", "3:3/9"}},
  };
  for (const Case& c : cases) {
    auto entries = Parse("fidonet", c.text);
    ASSERT_TRUE(entries.ok()) << c.name;
    EXPECT_EQ(Addrs(*entries), c.addresses) << c.name;
  }

  // Uses the case by its index, so it has to stay first in the list.
  auto entries = Parse("fidonet", cases[0].text);
  const Entry& node = entries->back();
  EXPECT_EQ(node.Network, "fidonet");
  EXPECT_EQ(node.Keyword, "");
  EXPECT_EQ(node.Name, "My BBS");
  EXPECT_EQ(node.Location, "Berlin");
  EXPECT_EQ(node.Sysop, "Jane Doe");
  EXPECT_EQ(node.Flags, "CM,IBN");
  EXPECT_EQ(entries->front().Keyword, "Zone");

  // Names are CP437 on the wire.
  auto umlaut = Parse("fidonet", "Zone,2,J\x84ger_BBS,M\x81nchen,Zc,-,300\n");
  ASSERT_TRUE(umlaut.ok());
  // In CP437 byte 0x84 is a with umlaut and 0x81 is u with umlaut; both come back as UTF-8.
  EXPECT_EQ(umlaut->at(0).Name, "J\u00e4ger BBS");
  EXPECT_EQ(umlaut->at(0).Location, "M\u00fcnchen");
  EXPECT_EQ(umlaut->at(0).Flags, "");

  // The semicolon and kMaxLine letters make a line one byte over the limit. Being a comment does
  // not excuse it, as the length is checked before the content, and the good Zone line before it
  // is not returned.
  auto too_long = Parse("fidonet", "Zone,2,E,H,Z,-,300\n;" + std::string(kMaxLine, 'x') + "\n");
  EXPECT_FALSE(too_long.ok());
}

// Hands a text out a little at a time and tells how much it has handed out.
class Trickle final : public mail::ByteReader {
 public:
  explicit Trickle(std::string text) : text_(std::move(text)) {}
  // Gives at most 4096 bytes a call, however large buf is, and reports the end as ErrEOF in a call
  // of its own, after the last bytes.
  quorvalis::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == text_.size()) return Error(ErrEOF);
    size_t n = std::min({buf.size(), text_.size() - pos_, size_t{4096}});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  size_t pos() const { return pos_; }

 private:
  std::string text_;
  size_t pos_ = 0;
};

TEST(Parse, EntriesAreHandedOverAsTheTextArrives) {
  Fixture f = MakeNodelist("fidonet");
  // The list has to be many reads long, or the check on read_at_first would hold even for a parser
  // that waited for the end.
  ASSERT_GT(f.text.size(), 50u * 4096);
  Trickle in(f.text);
  std::vector<Entry> got;
  size_t read_at_first = 0;
  Error err = Parse("fidonet", in, [&](Entry e) {
    if (got.empty()) read_at_first = in.pos();
    got.push_back(std::move(e));
    return Error();
  });
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(got, f.expected);
  EXPECT_LE(read_at_first, 4096u);  // not after reading the whole list

  // A line split across reads is whole; the last line needs no line break.
  Trickle cut(std::string(4090, ';') + "\nZone,2,Spl" + "it,H,Z,-,300\nZone,3,Last,H,Z,-,300");
  // The semicolons and their line break fill 4091 bytes, so a full 4096-byte read ends after
  // "Zone," and the rest of that line comes with the next one. got still holds the entries of the
  // first list and has to be emptied.
  got.clear();
  ASSERT_TRUE(Parse("n", cut, [&](Entry e) {
                got.push_back(std::move(e));
                return Error();
              }).ok());
  EXPECT_EQ(Addrs(got), (std::vector<std::string>{"2:2/0", "3:3/0"}));
  EXPECT_EQ(got[0].Name, "Split");

  // The sink's failure ends the parse; an endless line ends it at the limit.
  static constexpr ErrorKind kStop{"stop"};
  Trickle again(f.text);
  EXPECT_TRUE(Is(Parse("n", again, [](Entry) { return Error(kStop); }), kStop));
  Trickle endless(std::string(kMaxLine * 4, 'x'));
  Error too_long = Parse("n", endless, [](Entry) { return Error(); });
  EXPECT_EQ(too_long.Text(), Sprintf("nodelist: a line longer than %d bytes", kMaxLine));
  // With full reads the 16th brings the held text to exactly 65536 bytes, which is still allowed;
  // the 17th goes over, with 69632 of 262144 bytes handed out.
  EXPECT_LE(endless.pos(), kMaxLine + 4096);
}

TEST(ReadFile, RealisticListPlainAndZippedGiveEveryEntry) {
  testing::TempDir tmp;
  Fixture f = MakeNodelist("fidonet");
  ASSERT_GT(Split(f.text, "\n").size(), 3000u);
  std::string plain = tmp.Join("NODELIST.345");
  ASSERT_TRUE(WriteFile(plain, f.text).ok());
  // The directory entry comes first and has to be passed over; x.txt comes after the list and must
  // not be read.
  std::string zipped =
      WriteZip(tmp, "NODELIST.Z45", {{"docs/", ""}, {"NODELIST.345", f.text}, {"x.txt", "no"}});

  auto from_plain = ReadFile("fidonet", "NODELIST.345", plain);
  ASSERT_TRUE(from_plain.ok()) << from_plain.error().Text();
  EXPECT_EQ(from_plain->size(), f.expected.size());
  EXPECT_EQ(*from_plain, f.expected);
  auto from_zip = ReadFile("fidonet", "NODELIST.Z45", zipped);
  ASSERT_TRUE(from_zip.ok()) << from_zip.error().Text();
  EXPECT_EQ(*from_zip, f.expected);
}

TEST(ReadFile, Failures) {
  testing::TempDir tmp;
  std::string only_dir = WriteZip(tmp, "EMPTY.Z01", {{"nodelist/", ""}});
  EXPECT_EQ(ReadFile("n", "EMPTY.Z01", only_dir).error().Text(),
            "nodelist: EMPTY.Z01: an empty archive");

  std::string broken = tmp.Join("BROKEN.Z02");
  // The four signature bytes send ReadFile down the archive path, where the rest of the content
  // fails.
  ASSERT_TRUE(WriteFile(broken, std::string("PK\x03\x04", 4) + "not really a zip").ok());
  auto bad = ReadFile("n", "BROKEN.Z02", broken);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("nodelist: BROKEN.Z02: ", 0), 0u) << bad.error().Text();

  auto missing = ReadFile("n", "GONE.003", tmp.Join("GONE.003"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Text().rfind("nodelist: ", 0), 0u);
}

TEST(IsNodelistName, DayNumberExtensions) {
  for (const char* yes : {"NODELIST.123", "nodelist.z23", "NODELIST.Z99", "net_5-list.007"}) {
    EXPECT_TRUE(IsNodelistName(yes)) << yes;
  }
  // The name part allows no space, dot or slash and may not be empty, which rules out NODE
  // LIST.123, ../NODELIST.123 and .123. The whole name must match, so .bak after a good extension
  // fails as well.
  for (const char* no : {"NODELIST.TXT", "NODELIST.1234", "NODELIST.A23", "NODE LIST.123", ".123",
                         "NODELIST.12", "NODELIST.123.bak", "../NODELIST.123"}) {
    EXPECT_FALSE(IsNodelistName(no)) << no;
  }
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::Open(tmp_.Join("q.sqlite"));
    ASSERT_TRUE(d.ok());
    db_ = std::move(*d);
    files_ = std::make_unique<file::Store>(*db_, tmp_.Join("files"));
    logs_ = std::make_unique<applog::Store>(*db_);
    log_ = std::make_unique<applog::Logger>(logs_.get(), "mailer");
  }

  std::int64_t Area(const std::string& tag, const std::string& network) {
    auto a = files_->CreateArea(tag, tag, "", network, 0, 0);
    EXPECT_TRUE(a.ok());
    return a->ID;
  }
  // Stores a received file with the given upload time.
  void Put(std::int64_t area, const std::string& name, const std::string& data,
           const std::string& uploaded_at) {
    std::istringstream in(data);
    auto f = files_->Receive(area, "2:1/1", name, "", in);
    ASSERT_TRUE(f.ok());
    // Candidates sorts by uploaded_at, so the time is set by hand; otherwise files stored within
    // one test could tie and fall back to the id.
    ASSERT_TRUE(
        db_->Run("UPDATE files SET uploaded_at = ? WHERE id = ?", uploaded_at, f->first.ID).ok());
  }
  // The name is part of the text because old and new lists in these tests share addresses, such as
  // 2:2/0 in both Old and Half, and the address alone would not tell them apart.
  std::vector<std::string> Rows(const std::string& network) {
    std::vector<std::string> out;
    EXPECT_TRUE(db_->Query(
                       "SELECT zone, net, node, name FROM nodelist_entries WHERE network = ? "
                       "ORDER BY zone, net, node",
                       [&](const db::Row& r) {
                         out.push_back(
                             Sprintf("%d:%d/%d %s", r.Int(0), r.Int(1), r.Int(2), r.Text(3)));
                       },
                       network)
                    .ok());
    return out;
  }
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    EXPECT_TRUE(db_->Query("SELECT level, message FROM logs ORDER BY id",
                           [&](const db::Row& r) { out.push_back(r.Text(0) + " " + r.Text(1)); })
                    .ok());
    return out;
  }

  // Destroyed from the bottom up: the logger goes before the log store it was given, both stores
  // before the database, and the database before its directory.
  testing::TempDir tmp_;
  // The 123 ms at the end let the check of ImportedAt notice a time cut to whole seconds on its
  // way through the database.
  testing::FakeClock clock_{Clock::TimePoint(std::chrono::milliseconds(1765432100123))};
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<file::Store> files_;
  std::unique_ptr<applog::Store> logs_;
  std::unique_ptr<applog::Logger> log_;
};

TEST_F(SyncTest, ImportsTheNewestListOfEachNetworkOnce) {
  std::int64_t fido = Area("FIDONODE", "fidonet");
  std::int64_t fido2 = Area("FIDOINFO", "fidonet");
  std::int64_t local = Area("UPLOADS", "");
  // The newer upload wins even though it was stored first (smaller id).
  Put(fido, "NODELIST.107", "Zone,2,New,H,Z,-,300\n,1,A,B,C,-,300\n", "2026-04-17 10:00:00");
  Put(fido2, "NODELIST.100", "Zone,2,Old,H,Z,-,300\n", "2026-04-10 10:00:00");
  // Newer than both lists, but its name is not a nodelist name, so it must not hide NODELIST.107.
  Put(fido, "README.TXT", "not a nodelist", "2026-04-18 10:00:00");
  // The newest nodelist of all, in an area with an empty network, which Candidates leaves out.
  Put(local, "NODELIST.200", "Zone,9,Local,H,Z,-,300\n", "2026-04-19 10:00:00");
  // A network with rows but no file area any more is left as it is.
  ASSERT_TRUE(
      Replace(*db_, "othernet", "OTHER.001", {{"othernet", 5, 5, 0, "Zone", "O", "", "", ""}})
          .ok());

  auto cands = Candidates(*db_);
  ASSERT_TRUE(cands.ok());
  ASSERT_EQ(cands->size(), 1u);
  EXPECT_EQ(cands->at(0).Network, "fidonet");
  EXPECT_EQ(cands->at(0).Filename, "NODELIST.107");

  auto [n, err] = Sync(*db_, false, *log_, clock_);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(n, 1);
  EXPECT_EQ(Rows("fidonet"), (std::vector<std::string>{"2:2/0 New", "2:2/1 A"}));
  EXPECT_EQ(Rows("othernet"), (std::vector<std::string>{"5:5/0 O"}));
  EXPECT_EQ(
      LogLines(),
      (std::vector<std::string>{"info nodelist: imported NODELIST.107 for fidonet (2 systems)"}));
  auto imports = Imports(*db_);
  ASSERT_TRUE(imports.ok());
  // One record comes from Sync and one from Replace; they are ordered by network, so fidonet is
  // first.
  ASSERT_EQ(imports->size(), 2u);
  EXPECT_EQ(imports->at(0).Network, "fidonet");
  EXPECT_EQ(imports->at(0).Filename, "NODELIST.107");
  EXPECT_EQ(imports->at(0).Entries, 2);
  EXPECT_EQ(imports->at(0).ImportedAt, clock_.Now());
  EXPECT_EQ(imports->at(1).Network, "othernet");

  // Unchanged (in any letter case): skipped unless forced.
  ASSERT_TRUE(db_->Run("UPDATE nodelist_imports SET filename = 'nodelist.107'").ok());
  EXPECT_EQ(Sync(*db_, false, *log_, clock_).first, 0);
  EXPECT_EQ(Sync(*db_, true, *log_, clock_).first, 1);
}

TEST_F(SyncTest, UnusableFilesKeepThePreviousRows) {
  std::int64_t fido = Area("FIDONODE", "fidonet");
  std::int64_t other = Area("OTHERNODE", "othernet");
  Put(fido, "NODELIST.100", "Zone,2,Old,H,Z,-,300\n", "2026-04-10 10:00:00");
  Put(other, "OTHERNET.100", "Zone,7,Other,H,Z,-,300\n", "2026-04-10 10:00:00");
  ASSERT_EQ(Sync(*db_, false, *log_, clock_).first, 2);

  // A list that fails part-way, after entries were read: they are not kept.
  Put(fido, "NODELIST.104", "Zone,2,Half,H,Z,-,300\n;" + std::string(kMaxLine, 'x') + "\n",
      "2026-04-14 10:00:00");
  // The error stays empty, since an unreadable list is logged and passed over; half is 0 because
  // nothing was imported.
  auto [half, half_err] = Sync(*db_, false, *log_, clock_);
  EXPECT_TRUE(half_err.ok());
  EXPECT_EQ(half, 0);
  // The Half row had been inserted and Old deleted when the long line came, so this shows the
  // rollback of both.
  EXPECT_EQ(Rows("fidonet"), (std::vector<std::string>{"2:2/0 Old"}));
  EXPECT_EQ(LogLines().back(), Sprintf("warn nodelist NODELIST.104: nodelist: a line longer than "
                                       "%d bytes",
                                       kMaxLine));

  // A newer list that yields nothing, and one that cannot be read.
  Put(fido, "NODELIST.107", ";only comments\n", "2026-04-17 10:00:00");
  Put(other, "OTHERNET.Z07", std::string("PK\x03\x04", 4) + "junk", "2026-04-17 10:00:00");
  auto [n, err] = Sync(*db_, false, *log_, clock_);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Rows("fidonet"), (std::vector<std::string>{"2:2/0 Old"}));
  EXPECT_EQ(Rows("othernet"), (std::vector<std::string>{"7:7/0 Other"}));
  auto lines = LogLines();
  ASSERT_FALSE(lines.empty());
  // The fidonet list of comments logs nothing, so the last line concerns othernet.
  EXPECT_EQ(lines.back().rfind("warn nodelist OTHERNET.Z07: nodelist: OTHERNET.Z07: ", 0), 0u)
      << lines.back();
  // No record was written, so the damaged file is tried again next time.
  auto imports = Imports(*db_);
  ASSERT_TRUE(imports.ok());
  EXPECT_EQ(imports->at(1).Filename, "OTHERNET.100");
  EXPECT_EQ(Sync(*db_, false, *log_, clock_).first, 0);
  // One more line, not two: the damaged archive is reported again, while the list of comments is
  // read again in silence.
  EXPECT_EQ(LogLines().size(), lines.size() + 1);
}

TEST_F(SyncTest, AFailedReplaceRollsBackWhole) {
  ASSERT_TRUE(
      Replace(*db_, "fidonet", "NODELIST.100", {{"fidonet", 2, 2, 0, "Zone", "Old", "", "", ""}})
          .ok());
  // Make one insert fail half-way through the new list.
  ASSERT_TRUE(db_->Exec("CREATE TEMP TRIGGER boom BEFORE INSERT ON nodelist_entries "
                        "WHEN NEW.name = 'boom' BEGIN SELECT RAISE(ABORT, 'boom'); END")
                  .ok());
  Error err = Replace(*db_, "fidonet", "NODELIST.107",
                      {{"fidonet", 2, 2, 0, "Zone", "New", "", "", ""},
                       {"fidonet", 2, 2, 1, "", "boom", "", "", ""}});
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.Text().rfind("nodelist: ", 0), 0u);
  EXPECT_EQ(Rows("fidonet"), (std::vector<std::string>{"2:2/0 Old"}));
  // The import record is written in the same transaction as the rows, so it still names the
  // earlier file.
  EXPECT_EQ(Imports(*db_)->at(0).Filename, "NODELIST.100");

  // The same address twice: the later line wins; the count is of lines given.
  ASSERT_TRUE(Replace(*db_, "fidonet", "NODELIST.108",
                      {{"fidonet", 2, 2, 0, "Zone", "First", "", "", ""},
                       {"fidonet", 2, 2, 0, "Zone", "Second", "", "", ""}})
                  .ok());
  EXPECT_EQ(Rows("fidonet"), (std::vector<std::string>{"2:2/0 Second"}));
  EXPECT_EQ(Imports(*db_)->at(0).Entries, 2);
}

}  // namespace
}  // namespace quorvalis::nodelist
