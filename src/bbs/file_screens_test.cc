// The file section driven by scripted keys: layouts, sizes, the upload
// summary (with a stand-in transfer program), access, and the sysop tools.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/stdlog.h"
#include "base/strings.h"
#include "bbs/file_screens.h"
#include "bbs/scripted_caller.h"
#include "kit/ansi/layout.h"
#include "kit/zip/zip.h"
#include "testing/fake_conn.h"
#include "testing/fake_sexyz.h"
#include "testing/pair_conn.h"
#include "testing/testing.h"

namespace quorvalis::bbs {
namespace {

// Gives each test a fresh area on top of the scripted caller's setup, with helpers to stock it and
// to upload into it. Inside this unnamed namespace the class hides the struct of the same name
// from file_screens.h; the tests pass Files() where the screens want that struct.
class FileScreens : public ScriptedCaller {
 protected:
  void SetUp() override {
    ScriptedCaller::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the next line would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    area_ = *files_->CreateArea("files", "Files Area", "", "", 0, 0);
  }
  // Runs an upload on a Telnet pair; returns what the caller saw up to want.
  std::string UploadUntil(const std::string& want) {
    testing::TelnetPairConn conn;
    // The upload runs to its end before the caller's side is read. A refused or stopped upload
    // must still return no error here: the caller is told on screen and the session goes on.
    EXPECT_FALSE(RunOn(conn, alice_, [&](Visit& v) { return uploadFile(v, Files(), area_); })
                     .failed());
    return CallerSeesText(conn, want);
  }

  // Writes data under the temporary directory and imports it as the sysop, which yields a row with
  // its own ID and StoragePath. A failed import is recorded and gives a default File, and the test
  // continues.
  file::File Add(const std::string& name, const std::string& data, const std::string& desc = "") {
    ASSERT_TRUE_OR(WriteFile(tmp_.Join(name), data).ok());
    auto f = files_->ImportFile(area_.ID, sysop_.ID, tmp_.Join(name), desc);
    EXPECT_TRUE(f.ok()) << f.error().Text();
    return f.ok() ? *f : file::File();
  }
  // Records a failure and passes the result on without leaving the test. gtest's own ASSERT macros
  // return with no value, so they cannot stand in Add, which returns a File.
  static bool ASSERT_TRUE_OR(bool ok) {
    EXPECT_TRUE(ok);
    return ok;
  }

  file::Area area_;
};

TEST(ByteSize, DecimalUnits) {
  // Sizes below 1000 are plain bytes; above that each unit is 1000 of the one before, with one
  // decimal under 10 and none from 10 on. 9999 is 9.999 kB, which rounds up to "10 kB", not "10.0
  // kB".
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0 B"},          {7, "7 B"},
      {999, "999 B"},      {1000, "1.0 kB"},
      {1536, "1.5 kB"},    {9999, "10 kB"},
      {12000, "12 kB"},    {83000000, "83 MB"},
      {5000000, "5.0 MB"}, {1234567890123, "1.2 TB"},
  };
  for (const auto& [size, text] : cases) EXPECT_EQ(ByteSizeText(size), text) << size;
}

TEST(Description, ControlBytesDroppedLinesKept) {
  // ESC and BEL vanish but the printable rest of the sequence, "[31m", stays as text. CR goes, the
  // tab turns into a space, and the line ends left before the 0x1A mark are trimmed.
  EXPECT_EQ(SanitizeDescription("\x1b[31mRed\r\nGame v1.0\x07\n\tby me\n\n\x1a trailing"),
            "[31mRed\nGame v1.0\n by me");
  // Bytes from 0x80 up are CP437 characters, here shading blocks, and must not be taken for
  // control bytes.
  EXPECT_EQ(SanitizeDescription("\xb0\xb1\xb2 box"), "\xb0\xb1\xb2 box");
}

TEST_F(FileScreens, ListAndReaderLayoutsAtTwoSizes) {
  for (int i = 0; i < 30; i++) Add("FILE" + std::to_string(i) + ".ZIP", std::string(1536, 'x'));
  auto files = *files_->ListFiles(area_.ID);
  // Just the first file counts as read, so the selected FILE20.ZIP must carry the NEW mark.
  std::set<std::int64_t> read = {files[0].ID};
  for (auto [w, h] : std::vector<std::pair<int, int>>{{80, 24}, {80, 12}}) {
    int used = -1;
    const std::string out = Drive(
        alice_,
        [&](Visit& v) {
          auto r = drawFileList(v, area_, files, 20, 0, read);
          if (r.ok()) used = *r;
          return r.err();
        },
        {}, {w, h});
    // h - 1 line ends fill h lines exactly, with the hint on the last; one more would scroll the
    // header off the top.
    EXPECT_EQ(CountCRLF(out), h - 1) << out;
    const int rows = h - 7;  // header 2, heading 2, blank, status, hint
    // Starting from offset 0, row index 20 has to end up on the bottom line. At 24 lines rows is
    // 17 and the offset 4, with status 5-21; at 12 lines rows is 5 and the offset 16, with status
    // 17-21.
    EXPECT_EQ(used, 20 - rows + 1);
    EXPECT_NE(out.find(Sprintf("-- %d-21 of 30 --", 21 - rows + 1)), std::string::npos) << out;
    // The four leading spaces stand over the "NEW " mark. By begins 31 characters after Filename,
    // and Size ends 27 characters after By begins. The row checked next agrees: 10 + 21 for the
    // name, then 17 + 10 up to the end of "1.5 kB".
    EXPECT_NE(out.find("    Filename" + std::string(23, ' ') + "By" + std::string(21, ' ') +
                       "Size" + std::string(13, ' ') + "Date\r\n"),
              std::string::npos);
    EXPECT_NE(out.find("\x1b[47m\x1b[30mNEW FILE20.ZIP" + std::string(21, ' ') + "sysop" +
                       std::string(12, ' ') + "    1.5 kB "),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with(
        "\x1b[1;37m[Up/Down] Move   [Enter] View   [D] Download   [U] Upload   [Q] Back\x1b[0m"));

    const std::string r = Drive(
        alice_, [&](Visit& v) { return drawFileReader(v, area_, files, 0, 0).err(); }, {}, {w, h});
    EXPECT_EQ(CountCRLF(r), h - 1) << r;
    EXPECT_NE(r.find("\x1b[1;32mFilename:  \x1b[1;37mFILE0.ZIP"), std::string::npos);
    EXPECT_NE(r.find("\x1b[1;32mDownloads: \x1b[1;37m0"), std::string::npos);
    EXPECT_NE(
        r.find("[N/Right] Next  [P/Left] Prev  [Up/Dn] Scroll  [D] Download  [Q] Back to list"),
        std::string::npos);
    // One column stays free, because a character in the last column can make a terminal wrap and
    // upset the line count.
    for (const auto& line : Split(r, "\r\n")) EXPECT_LE(ansi::VisibleWidth(line), w - 1) << line;
  }
}

TEST_F(FileScreens, LightbarListEmptyAreaAndReaderMarksOpened) {
  file::Area empty = *files_->CreateArea("empty", "Empty Area", "", "", 0, 0);
  (void)empty;
  Add("ONE.TXT", "1", "First file");
  Add("TWO.TXT", "22", "Second file");
  // Lightbar, Enter on "Empty Area" (sorted first), q; Down, Enter, the first
  // unread is selected, Enter opens it, N to the second, q, q, q.
  std::string out = Drive(alice_, [&](Visit& v) { return showFileAreas(v, Files()); },
                          {"\r", "q", "\x1b[B", "\r", "\r", "n", "q", "q", "q"});
  EXPECT_NE(out.find("File Areas"), std::string::npos);
  EXPECT_NE(out.find("No files in this area yet -- press U to upload the first one, or Q to go "
                     "back.\r\n\r\n\x1b[1;37m[U] Upload   [Q] Back\x1b[0m"),
            std::string::npos);
  EXPECT_NE(out.find("Second file"), std::string::npos);
  // Both files count as read although Enter opened just one of them: moving with N marks a file
  // too.
  EXPECT_EQ(files_->ReadFileIDs(alice_.ID, area_.ID)->size(), 2u);

  // No visible area at all.
  ASSERT_TRUE(db_->Run("UPDATE file_areas SET min_sl_download = 100").ok());
  out = Drive(alice_, [&](Visit& v) { return showFileAreas(v, Files()); }, {});
  EXPECT_TRUE(out.ends_with("\x1b[0mNo file areas available. None is open to your account yet "
                            "-- ask the sysop to open one.\r\n"))
      << out;
}

TEST_F(FileScreens, MissingStoredFileIsReportedAndNotCounted) {
  file::File f = Add("GONE.ZIP", "bytes");
  // Removes the stored bytes but leaves the database row, so the download has a record and fails
  // at the file.
  ASSERT_EQ(::unlink(f.StoragePath.c_str()), 0);
  std::string out =
      Drive(alice_, [&](Visit& v) { return downloadFile(v, Files(), f); }, {});
  // The caller gets a general message; the path and the cause go to the log.
  EXPECT_EQ(out, "\x1b[0m\x1b[1;31mCould not open that file.\r\n");
  EXPECT_TRUE(Logged("warn", "stat " + f.StoragePath + " for download by alice: stat " +
                                 f.StoragePath + ": no such file or directory"));
  EXPECT_EQ(files_->FileByID(f.ID)->DownloadCount, 0);
}

TEST_F(FileScreens, UploadSummaries) {
  // Stored beforehand so that OLD.TXT in the first case meets a name already taken.
  Add("OLD.TXT", "old");
  // A ZIP whose FILE_ID.DIZ becomes the description.
  const std::string zip_path = tmp_.Join("src.zip");
  {
    auto z = zip::Writer::Create(zip_path);
    ASSERT_TRUE(z.ok());
    // The member name is in lower case, so finding the description must not depend on case.
    ASSERT_TRUE(z->Add("file_id.diz", "Cool Game v2\r\n\x1b[5mby Someone\x07\r\n").ok());
    ASSERT_TRUE(z->Finish().ok());
  }
  // script is the shell text run as the transfer program, with the receiving directory as its $4;
  // want is the tail of the caller's screen. log may hold %d for the area ID, and an empty log
  // skips the log check.
  struct Case {
    std::string name, script, want, log;
  } cases[] = {
      {"two stored, one skipped",
       "cd \"$4\" && cp " + zip_path + " GAME.ZIP && echo b > b.txt && echo o > OLD.TXT",
       "\x1b[0m\r\n\x1b[1;32mReceived: GAME.ZIP, b.txt\x1b[0m\r\n"
       "\x1b[1;33mSkipped (already exists): OLD.TXT\x1b[0m\r\n",
       "alice uploaded GAME.ZIP, b.txt to file area %d"},
      {"cancelled", "echo 'rz: cancelled' >&2; exit 1",
       "\x1b[0m\r\n\x1b[1;31mUpload failed or was cancelled.\x1b[0m\r\n",
       "zmodem upload into file area %d by alice: zmodem: transfer did not complete: rz: "
       "cancelled"},
      {"ended early", "cd \"$4\" && echo c > c.txt; exit 1",
       "\x1b[0m\r\n\x1b[1;32mReceived: c.txt\x1b[0m\r\n"
       "\x1b[1;33mTransfer ended early; the files above did make it through.\x1b[0m\r\n",
       "zmodem upload into file area %d by alice ended early: zmodem: transfer did not complete"},
      {"nothing", "exit 0", "\x1b[0m\r\n\x1b[1;31mNo files were received.\x1b[0m\r\n", ""},
  };
  // The files left in the receiving directory count for more than the exit status: exit 1 with
  // c.txt present keeps that file, exit 1 with nothing there is a failure, and exit 0 with nothing
  // reports that no files came.
  for (const Case& c : cases) {
    testing::FakeSexyz prog(c.script);
    testing::TelnetPairConn conn;
    // Typed during the transfer; the program never reads it, so the next
    // prompt gets it.
    ASSERT_TRUE(conn.Caller().Write("x").ok());
    Error err = RunOn(conn, alice_, [&](Visit& v) -> Error {
      TRY(uploadFile(v, Files(), area_));
      Key k = TRY(v.terminal().ReadKey());
      EXPECT_EQ(k.Rune, U'x') << c.name;
      return {};
    });
    ASSERT_FALSE(err.failed()) << c.name;
    const std::string seen =
        CallerSees(conn, [&](const std::string& so_far) { return so_far.ends_with(c.want); });
    EXPECT_TRUE(seen.ends_with(c.want)) << c.name << ": " << seen;
    EXPECT_NE(seen.find("Ready to receive your file(s) via Zmodem"), std::string::npos);
    if (!c.log.empty()) {
      // A line that starts with the user's name reports stored files and is logged as info; the
      // transfer failures are warnings.
      EXPECT_TRUE(Logged(c.log.starts_with("alice") ? "info" : "warn", Sprintf(c.log, area_.ID)))
          << c.name;
    }
    // The scratch directory must be emptied after a failed transfer as well as a good one.
    EXPECT_TRUE(prog.ScratchEmpty()) << c.name;
  }
  auto game = files_->ListFiles(area_.ID);
  ASSERT_TRUE(game.ok());
  bool found = false;
  for (const auto& f : *game) {
    if (f.Filename == "GAME.ZIP") {
      found = true;
      // "[5m" stays because it is plain text once its ESC is gone.
      EXPECT_EQ(f.Description, "Cool Game v2\n[5mby Someone");
    }
  }
  EXPECT_TRUE(found);
}

// Area names come with file echoes and file names with uploads and TICs:
// wherever the file screens print them they are text, never sequences for
// the caller's terminal (a window title, a bell, a screen reset).
TEST_F(FileScreens, OutsideNamesAreShownAsText) {
  // An escape sequence that sets the window title: ESC ] 0 ; then the text, ended by BEL.
  const std::string osc = "\x1b]0;owned\x07";
  file::Area evil = *files_->CreateArea("evil", "Evil" + osc, "", "", 0, 0);
  std::istringstream data("bytes");
  auto received = files_->Receive(evil.ID, "remote", "x" + osc + ".zip", "", data);
  ASSERT_TRUE(received.ok()) << received.error().Text();
  // The screens' own colours begin with ESC [, so a search for ESC alone would fail on correct
  // output. ESC ] and BEL are what the planted names would add.
  auto shown_safely = [&](const std::string& out) {
    EXPECT_EQ(out.find("\x1b]"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
  };
  // The lightbar, the area's list (Enter) and the reader (Enter): evil is
  // listed first (sorted by name); the empty list header is the fallback.
  std::string out = Drive(alice_, [&](Visit& v) { return showFileAreas(v, Files()); },
                          {"\r", "\r", "q", "q", "q"});
  // Each control byte turns into "?", here ESC and BEL, and the rest of the name stays readable.
  EXPECT_NE(out.find("\x1b[1;36mEvil?]0;owned?\x1b[0m"), std::string::npos) << out;
  shown_safely(out);
  out = Drive(sysop_, [&](Visit& v) { return sysopImportFile(v, Files()); }, {"x\r"});
  EXPECT_NE(out.find(" 1) Evil?]0;owned?\r\n"), std::string::npos) << out;
  shown_safely(out);

  testing::FakeSexyz prog("exit 0");
  out = Drive(alice_, [&](Visit& v) { return downloadFile(v, Files(), received->first); },
              {});
  EXPECT_NE(out.find("Starting Zmodem download of x?]0;owned?.zip (5 B)"), std::string::npos)
      << out;
  shown_safely(out);
}

// An uploaded name keeps its ordinary characters; its control bytes are
// stored (and so shown) as "_".
TEST_F(FileScreens, UploadedNamesAreStoredPrintable) {
  // The inner printf turns \033 and \007 into ESC and BEL, so the received file really has control
  // bytes in its name.
  testing::FakeSexyz prog(
      "cd \"$4\" && printf x > \"$(printf 'u\\033]0;owned\\007.txt')\" && printf y > plain.txt");
  testing::TelnetPairConn conn;
  ASSERT_FALSE(
      RunOn(conn, alice_, [&](Visit& v) { return uploadFile(v, Files(), area_); }).failed());
  const std::string want = "\x1b[1;32mReceived: plain.txt, u_]0;owned_.txt\x1b[0m\r\n";
  const std::string seen =
      CallerSees(conn, [&](const std::string& so_far) { return so_far.ends_with(want); });
  EXPECT_TRUE(seen.ends_with(want)) << seen;
  auto files = files_->ListFiles(area_.ID);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ(files->at(1).Filename, "u_]0;owned_.txt");
  EXPECT_TRUE(FileExists(PathJoin(PathJoin(tmp_.Join("files"), "files"), "u_]0;owned_.txt")));
}

// Bytes in the regular files directly under dir; 0 when there is no dir.
std::uint64_t DirBytes(const std::string& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  // The error_code forms make a missing directory end the loop at once with a sum of 0, where the
  // other forms would throw.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) n += it->file_size();
  }
  return n;
}

// Uploads cannot fill the disk: one upload is bounded in bytes, and uploads
// leave the configured free space, before, while and after receiving.
TEST_F(FileScreens, UploadsStopAtTheLimits) {
  const std::string files_dir = tmp_.Join("files");
  // The size of a pretend disk, so that the cases need no real shortage of space.
  constexpr std::uint64_t kDisk = 1'000'000'000;
  // In turn: 5000 bytes exceed the 4000 allowed; 5000 bytes leave kDisk - 5000 free where kDisk -
  // 4000 must stay; kDisk + 1 can never be free, so nothing starts; 500 bytes arrive, but 1400 -
  // 500 is below the 1000 to keep in the files directory. The sleep keeps the first two programs
  // running so that the limit can act during the transfer.
  struct Case {
    std::string name, script;
    std::uint64_t max_bytes, min_free;
    // Free bytes of a path; files_dir's own value when not 0.
    std::uint64_t files_dir_free;
    std::string want, log;
  } cases[] = {
      {"larger than allowed", "cd \"$4\" && head -c 5000 /dev/zero > big.bin && exec sleep 20",
       4000, 1000, 0,
       "\x1b[1;31mUpload stopped: it was larger than the 4.0 kB allowed per upload; nothing of "
       "it was kept.\x1b[0m\r\n",
       "zmodem upload into file area %d by alice stopped: zmodem: upload larger than allowed: "
       "more than 4.0 kB"},
      {"disk filling up", "cd \"$4\" && head -c 5000 /dev/zero > big.bin && exec sleep 20",
       1'000'000, kDisk - 4000, 0,
       "\x1b[1;31mUpload stopped: the board is short of disk space; nothing of it was kept."
       "\x1b[0m\r\n",
       ""},
      {"disk full before", "touch \"$(dirname \"$0\")/started\"", 1'000'000, kDisk + 1, 0,
       "\x1b[0m\x1b[1;31mUploads are closed for now: the board is short of disk space.\x1b[0m\r\n",
       ""},
      {"no room left to store", "cd \"$4\" && head -c 500 /dev/zero > a.bin", 1'000'000, 1000, 1400,
       "\x1b[1;31mFailed to store: a.bin\x1b[0m\r\n",
       "storing upload a.bin from alice into area %d: not enough free disk space (1.0 kB must stay "
       "free)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeSexyz prog(c.script);
    options_.MaxUploadBytes = c.max_bytes;
    options_.MinFreeDiskBytes = c.min_free;
    // Treats each directory as a disk of its own, so received bytes lower the free space of the
    // directory they land in. The last case overrides the files directory alone: receiving
    // succeeds and storing fails.
    options_.FreeDiskBytes = [&](const std::string& path) -> Result<std::uint64_t> {
      if (path == files_dir && c.files_dir_free != 0) return c.files_dir_free;
      return kDisk - DirBytes(path);
    };
    const std::string seen = UploadUntil(c.want);
    EXPECT_NE(seen.find(c.want), std::string::npos) << seen;
    if (!c.log.empty()) {
      EXPECT_TRUE(Logged("warn", Sprintf(c.log, area_.ID))) << c.log;
    }
    EXPECT_TRUE(files_->ListFiles(area_.ID)->empty());
    // The third script would create this file beside the program, so its absence shows that the
    // program was not run.
    EXPECT_FALSE(FileExists(PathJoin(prog.BinDir(), "started")));
    EXPECT_TRUE(prog.ScratchEmpty());
  }
}

TEST_F(FileScreens, UploadBelowLevelStartsNoTransfer) {
  ASSERT_TRUE(db_->Run("UPDATE file_areas SET min_sl_upload = 50").ok());
  // area_ was fetched in SetUp and does not follow the update, so both copies are raised and the
  // test holds whichever one uploadFile reads.
  area_.MinSLUpload = 50;
  testing::FakeSexyz prog("touch \"$4/should-not-run\"");
  std::string out =
      Drive(alice_, [&](Visit& v) { return uploadFile(v, Files(), area_); }, {});
  // Comparing the whole output shows that no transfer prompt came before the refusal.
  EXPECT_EQ(out, "\x1b[0m\x1b[1;31mYou don't have access to upload here.\r\n");
}

TEST_F(FileScreens, SysopCreatesAreaAndImports) {
  // The answers are tag, name, description, one left blank, then the download and upload levels.
  std::string out = Drive(sysop_, [&](Visit& v) { return sysopCreateFileArea(v, Files()); },
                          {"games\r", "Games\r", "Door games\r", "\r", "20\r", "30\r"});
  EXPECT_NE(out.find("Minimum SL to download (0-255): "), std::string::npos);
  EXPECT_NE(out.find("Minimum SL to upload (0-255): "), std::string::npos);
  EXPECT_TRUE(out.ends_with("\x1b[1;32mArea \"Games\" created.\r\n"));
  auto games = files_->AreaByTag("games");
  ASSERT_TRUE(games.ok());
  EXPECT_EQ(games->MinSLDownload, 20);
  EXPECT_EQ(games->MinSLUpload, 30);
  EXPECT_TRUE(Logged("info", "sysop created file area \"Games\" (games)"));
  // The tag differs from the first in case alone and still counts as taken.
  out = Drive(sysop_, [&](Visit& v) { return sysopCreateFileArea(v, Files()); },
              {"GAMES\r", "Again\r", "\r", "\r", "0\r", "0\r"});
  EXPECT_TRUE(out.ends_with("That tag is already in use.\r\n"));

  ASSERT_TRUE(WriteFile(tmp_.Join("NEW.TXT"), "1234567").ok());
  // The answers are the area's number in the printed list, counted from 1, the path on the server
  // and the description.
  out = Drive(sysop_, [&](Visit& v) { return sysopImportFile(v, Files()); },
              {"1\r", tmp_.Join("NEW.TXT") + "\r", " A file \r"});
  EXPECT_NE(out.find("\x1b[1;36mFile Areas\x1b[0m\r\n 1) Files Area\r\n 2) Games\r\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("\x1b[1;32mImported NEW.TXT (7 B).\r\n"));
  EXPECT_TRUE(Logged("info", Sprintf("sysop imported NEW.TXT (7 B) into file area %d", area_.ID)));
  // Spaces around a description are kept, whereas a path of spaces counts as blank and cancels, as
  // the cases below show.
  EXPECT_EQ(files_->ListFiles(area_.ID)->at(0).Description, " A file ");

  // In turn: a name already in the area, a number past the two areas, something that is no number,
  // and a blank path.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"1\r", tmp_.Join("NEW.TXT") + "\r", "\r"},
       "\x1b[1;31mA file with that name already exists in this area.\r\n"},
      {{"3\r"}, "\x1b[1;31mInvalid selection.\r\n"},
      {{"x\r"}, "\x1b[1;31mInvalid selection.\r\n"},
      {{"1\r", "  \r"}, "\x1b[0mCancelled.\r\n"},
  };
  for (const auto& [input, want] : cases) {
    out = Drive(sysop_, [&](Visit& v) { return sysopImportFile(v, Files()); }, input);
    EXPECT_TRUE(out.ends_with(want)) << out;
  }
  // The path names a directory, which the store refuses to import.
  out = Drive(sysop_, [&](Visit& v) { return sysopImportFile(v, Files()); },
              {"1\r", tmp_.path() + "\r", "\r"});
  EXPECT_NE(out.find("\x1b[1;31mImport failed: "), std::string::npos) << out;
  // The expected text comes from trying the same import on the store directly, so the check is not
  // tied to the wording of the error.
  EXPECT_TRUE(
      Logged("warn", "sysop: import into file area " + std::to_string(area_.ID) + " failed: " +
                         files_->ImportFile(area_.ID, sysop_.ID, tmp_.path(), "").error().Text()));

  ASSERT_TRUE(db_->Run("DELETE FROM file_areas").ok());
  out = Drive(sysop_, [&](Visit& v) { return sysopImportFile(v, Files()); }, {});
  EXPECT_EQ(out, "\x1b[0m\r\nNo file areas exist yet. Create one first.\r\n");
}

}  // namespace
}  // namespace quorvalis::bbs
