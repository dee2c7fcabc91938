// The file section for callers: the file-area lightbar, the file list and
// reader, ZMODEM downloads and uploads, and the sysop's file tools (creating
// an area, importing a file that lies on the server).
#include "bbs/file_screens.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <memory>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "bbs/sysop.h"
#include "kit/ansi/layout.h"
#include "kit/ansi/sanitize.h"
#include "kit/zip/zip.h"
#include "kit/zmodem/zmodem.h"

namespace quorvalis::bbs {

namespace {

// Takes a caller from the list of file areas through one area's file list to a single file, and
// moves files both ways. showFileAreas hands the chosen area to browseFileArea, which reacts to
// keys by calling readFile, downloadFile or uploadFile and then reloads its list. The functions
// share the Visit, with its terminal, account and board, and the FileScreens, with the store and
// the upload limits. A download goes out by browser link when the connection can make one,
// otherwise by Zmodem, and is counted only once it has succeeded. An upload lands in a scratch
// directory first, and StoreReceived then takes it into the store file by file.
const LightbarScreens kFileAreaScreens = {
    "filareas.ans", "File Areas", "filareas", "No file areas available.",
    "None is open to your account yet -- ask the sysop to open one."};

// The widths 3, 30, 16, 10 and 16 with four spaces between them make 79 columns, the length of the
// rule in fallbackFileListColumns. A change to one width means a change to that heading and to the
// selected row as well.
const std::string kFallbackFileListRow =
    "\x1b[1;33m{NEWFLAG:-3} \x1b[0m{FILENAME:-30} {BY:-16} {SIZE:10} {DATE:16}";
// Same fields and widths as the plain row, so the text does not shift when the bar moves. The
// colours are set once at the start, because a change in between would break the bar.
const std::string kFallbackFileListRowSelected =
    "\x1b[47m\x1b[30m{NEWFLAG:-3} {FILENAME:-30} {BY:-16} {SIZE:10} {DATE:16}\x1b[0m";
// The placeholder names must match the keys that drawFileReader fills in.
const std::string fallbackFileReadMeta =
    "\x1b[1;32mFilename:  \x1b[1;37m{FILENAME:-40}\x1b[1;32m Size: \x1b[1;37m{SIZE}\r\n"
    "\x1b[1;32mUploaded:  \x1b[1;37m{DATE}\x1b[1;32m by \x1b[1;37m{BY}\r\n"
    "\x1b[1;32mDownloads: \x1b[1;37m{DOWNLOADS}\r\n"
    "\x1b[32m" +
    std::string(79, '-') + "\x1b[0m";
const std::string kFileListHint =
    "[Up/Down] Move   [Enter] View   [D] Download   [U] Upload   [Q] Back";
// Offers only the keys that make sense without a file to act on.
const std::string kEmptyFileListHint = "[U] Upload   [Q] Back";
const std::string kFileReaderHint =
    "[N/Right] Next  [P/Left] Prev  [Up/Dn] Scroll  [D] Download  [Q] Back to list";

// A description inside an upload is text from anywhere: it is kept short.
constexpr size_t kMaxDizBytes = 4096;

// Pairs the board's own templates with the built-in ones as fallback. browseFileArea calls this
// once and keeps the result for all its redraws.
ListTemplates FileListTemplates(const Board& board) {
  return LoadListTemplates(board, "fillist", kFallbackFileListRow, kFallbackFileListRowSelected,
                           fallbackFileListColumns);
}

// Takes the templates as an argument so that the browse loop need not load them for each key
// press; drawFileList is the variant that loads them itself.
Result<int> DrawFileListWith(Visit& v, const ListTemplates& tmpl, const file::Area& area,
                             const std::vector<file::File>& files, int selected, int offset,
                             const std::set<std::int64_t>& read) {
  Terminal& t = v.terminal();
  return DrawListScreen(
      t,
      ItemListScreen(renderFileListHeader(v, area), tmpl, files, selected, kFileListHint,
                     [&](const file::File& f) -> ansi::Vars {
                       // The keys are the placeholder names of the row templates. A file counts as
                       // new until its ID is in the caller's read set.
                       return {{"FILENAME", f.Filename},
                               {"BY", f.UploadedByName},
                               {"SIZE", ByteSizeText(f.SizeBytes)},
                               {"DATE", ListDate(t, f.UploadedAt)},
                               {"NEWFLAG", read.contains(f.ID) ? "" : "NEW"}};
                     }),
      offset);
}

// The names as one line of text for the caller's screen.
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    // The separator goes in front of each name but the first: a.zip and b.zip give "a.zip, b.zip",
    // and an empty list gives an empty string.
    if (!out.empty()) out += ", ";
    out += ansi::SanitizeLine(n);
  }
  return out;
}

// The description a ZIP carries as FILE_ID.DIZ (CP437), without control
// bytes; empty when there is none or the file is no ZIP.
std::string ZipDescription(const std::string& path) {
  auto z = zip::Reader::FromFile(path);
  // A file that cannot be read as a ZIP is an ordinary case, not an error: it is stored without a
  // description.
  if (!z.ok()) return "";
  const auto& names = z->Names();
  for (size_t i = 0; i < names.size(); ++i) {
    // Compared in upper case, so file_id.diz in any spelling is found.
    if (ToUpper(names[i]) != "FILE_ID.DIZ") continue;
    // Reads no more than the first kMaxDizBytes, so a huge entry cannot fill memory; a longer
    // description is cut there.
    auto raw = z->ReadPrefix(i, kMaxDizBytes);
    // The first matching entry decides. When it is empty or unreadable, the search does not go on
    // to another.
    if (!raw.ok() || raw->empty()) return "";
    return SanitizeDescription(*raw);
  }
  return "";
}

// What became of the files of one upload.
struct UploadOutcome {
  // Received holds the names as the store returned them, while skipped and failed hold the names
  // as they were sent.
  std::vector<std::string> received, skipped, failed;
};

// Stores the files received into dir in the area; what went wrong is logged.
UploadOutcome StoreReceived(Visit& v, const FileScreens& fs, const file::Area& area,
                            const std::string& dir, const std::vector<std::string>& names) {
  const user::User& u = v.account();
  const Board& board = v.board();
  file::Store& store = fs.store;
  UploadOutcome o;
  // Each file is handled by itself and ends up in exactly one of the three lists; a failure does
  // not stop the files after it.
  for (const std::string& name : names) {
    const std::string path = PathJoin(dir, name);
    // Opened in binary mode so that the bytes are stored unchanged. The same stream is handed to
    // the store further down.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      board.Warn("opening received upload %s from %s: %v", name, u.Username,
                 Error::FromErrno(errno, "open " + path));
      o.failed.push_back(name);
      continue;
    }
    struct stat st {};
    const auto size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // Asked again for each file, because the files stored before it in this loop have already used
    // up space.
    if (!fs.uploads.RoomToStore(store.files_dir(), size)) {
      board.Warn(
          "storing upload %s from %s into area %d: not enough free disk space (%s must stay free)",
          name, u.Username, area.ID, ByteSizeText(fs.uploads.min_free_bytes));
      o.failed.push_back(name);
      continue;
    }
    // ZipDescription opens the file by its path on its own, so the stream still stands at the
    // beginning when the store reads it.
    auto stored = store.UploadFile(area.ID, u.ID, name, ZipDescription(path), in);
    if (stored.ok()) {
      o.received.push_back(stored->Filename);
    } else if (Is(stored.error(), file::ErrDuplicateFilename)) {
      // A name that is already taken is a normal outcome: the caller is told, but no warning is
      // logged.
      o.skipped.push_back(name);
    } else {
      board.Warn("importing upload %s from %s into area %d: %v", name, u.Username, area.ID,
                 stored.error());
      o.failed.push_back(name);
    }
  }
  if (!o.received.empty()) {
    // One log line for the whole batch, with the names cleaned by JoinNames.
    board.Info("%s uploaded %s to file area %d", u.Username, JoinNames(o.received), area.ID);
  }
  return o;
}

// The caller's summary of an upload (transfer: how the transfer ended,
// logged when it failed).
std::string UploadSummary(Visit& v, const file::Area& area, const UploadOutcome& o,
                          const Error& transfer) {
  const std::string& who = v.account().Username;
  const std::string end = kReset + "\r\n";
  std::string out = kReset + "\r\n";
  if (!o.received.empty()) {
    out += Green() + "Received: " + JoinNames(o.received) + end;
  } else if (transfer.ok()) {
    // Said only when the transfer itself ended well. After a failed one, the last block explains
    // what happened, and both texts together would be confusing.
    out += Red() + "No files were received." + end;
  }
  if (!o.skipped.empty())
    out += Yellow() + "Skipped (already exists): " + JoinNames(o.skipped) + end;
  if (!o.failed.empty()) out += Red() + "Failed to store: " + JoinNames(o.failed) + end;
  if (transfer.failed()) {
    // A skipped duplicate counts as having come through, since it did arrive. If all that is left
    // are files that could not be stored, the caller reads that the upload failed.
    if (!o.received.empty() || !o.skipped.empty()) {
      v.board().Warn("zmodem upload into file area %d by %s ended early: %v", area.ID, who,
                     transfer);
      out += Yellow() + "Transfer ended early; the files above did make it through." + end;
    } else {
      v.board().Warn("zmodem upload into file area %d by %s: %v", area.ID, who, transfer);
      out += Red() + "Upload failed or was cancelled." + end;
    }
  }
  return out;
}

}  // namespace

// The headings follow the row template. By starts at column 35, after 3+1+30+1 characters; Size
// and Date end at columns 62 and 79, because those two columns are aligned to the right.
const std::string fallbackFileListColumns =
    std::string(4, ' ') + "Filename" + std::string(23, ' ') + "By" + std::string(21, ' ') + "Size" +
    std::string(13, ' ') + "Date\r\n" + std::string(79, '-');

// Keeps printable bytes and line feeds, CP437 letters from 0x80 up included. Carriage returns are
// dropped, so CR LF becomes LF, and a tab becomes one space. The escape byte goes but the rest of
// its sequence stays as text: "\x1b[1mHi\t1\r\n" gives "[1mHi 1".
std::string SanitizeDescription(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the comparison with
    // 0x20, so accented letters would be lost without the cast.
    const auto b = static_cast<unsigned char>(c);
    if (b == 0x1a) break;  // DOS end-of-file mark
    if (c == '\n' || (b >= 0x20 && b != 0x7f)) {
      out.push_back(c);
    } else if (c == '\t') {
      out.push_back(' ');
    }
  }
  // No trailing blank lines or spaces.
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// --- Lightbar ---

std::pair<std::vector<areaDisplayRow>, int> buildFileAreaDisplayRows(
    const std::vector<file::AreaWithStats>& areas, int selected,
    const std::string& divider_template, int width) {
  return BuildLightbarRows(areas, selected, divider_template, width);
}

Result<int> drawFileAreaLightbar(Visit& v, const std::vector<file::AreaWithStats>& areas,
                                 int selected, int offset) {
  return Lightbar(v.board(), kFileAreaScreens).Draw(v, areas, selected, offset);
}

Error showFileAreas(Visit& v, const FileScreens& f) {
  const user::User& u = v.account();
  // The lightbar gets a function instead of a finished list, so it can query the areas itself. The
  // caller's security level goes into that query.
  return Lightbar(v.board(), kFileAreaScreens)
      .Run<file::AreaWithStats>(
          v, [&] { return f.store.ListAreaStats(u.SecurityLevel, u.ID); },
          [&](const file::AreaWithStats& area) { return browseFileArea(v, f, area); });
}

// --- List ---

std::string renderFileListHeader(Visit& v, const file::Area& area) {
  return RenderAreaListHeader(v, "fillist.ans", area.Name);
}

Error drawEmptyFileList(Visit& v, const file::Area& area) {
  return v.terminal().Print(renderFileListHeader(v, area) + kReset +
                            "No files in this area yet -- press U to upload the first one, or Q "
                            "to go back.\r\n\r\n" +
                            White() + kEmptyFileListHint + kReset);
}

Result<int> drawFileList(Visit& v, const file::Area& area, const std::vector<file::File>& files,
                         int selected, int offset, const std::set<std::int64_t>& read) {
  return DrawFileListWith(v, FileListTemplates(v.board()), area, files, selected, offset, read);
}

// The files and read variables are shared by reference between the load, draw and key functions
// below, so a reload changes what the next draw shows. All of them must stay in scope until
// BrowseAreaList returns.
Error browseFileArea(Visit& v, const FileScreens& f, const file::Area& area) {
  const user::User& u = v.account();
  const ListTemplates tmpl = FileListTemplates(v.board());
  std::vector<file::File> files;
  std::set<std::int64_t> read;
  // One function for both places where U works: the empty list and the key handler of the filled
  // one.
  const auto upload = [&] { return uploadFile(v, f, area); };
  return BrowseAreaList(
      v.terminal(), files, read,
      [&]() -> Error {
        files = TRY(f.store.ListFiles(area.ID));
        read = TRY(f.store.ReadFileIDs(u.ID, area.ID));
        return {};
      },
      [&] { return drawEmptyFileList(v, area); }, 'u', upload,
      [&](int selected, int offset) {
        return DrawFileListWith(v, tmpl, area, files, selected, offset, read);
      },
      [&](const Key& k, int selected) -> Result<ListStep> {
        if (k.Type == KeyEnter) {
          // Selected is used as an index without a check, so this handler relies on being called
          // only while the list has files.
          TRY(readFile(v, f, area, files, selected));
        } else if (IsCharKey(k, 'd')) {
          TRY(downloadFile(v, f, files[static_cast<size_t>(selected)]));
        } else if (IsCharKey(k, 'u')) {
          TRY(upload());
        } else {
          // A key that means nothing here causes no trip to the store.
          return ListStep::kStay;
        }
        // Reading sets the read mark, a download raises the count and an upload adds files, so the
        // lists in memory may be out of date after any of them.
        return ListStep::kReload;
      });
}

// --- Reader ---

std::string renderFileReaderHeader(Visit& v, const file::Area& area, int index, int total) {
  return RenderAreaReaderHeader(v, "filread.ans", area.Name, "FILENUM", "FILECOUNT", index, total);
}

Result<int> drawFileReader(Visit& v, const file::Area& area, const std::vector<file::File>& files,
                           int index, int offset) {
  // Index counts from 0 and must lie within files; there is no check here.
  const file::File& f = files[static_cast<size_t>(index)];
  return DrawReaderScreen(v,
                          {renderFileReaderHeader(v, area, index, static_cast<int>(files.size())),
                           "filread",
                           fallbackFileReadMeta,
                           {{"FILENAME", f.Filename},
                            {"SIZE", ByteSizeText(f.SizeBytes)},
                            {"DATE", ReaderDate(v.terminal(), f.UploadedAt)},
                            {"BY", f.UploadedByName},
                            {"DOWNLOADS", std::to_string(f.DownloadCount)}},
                           f.Description,
                           kFileReaderHint},
                          offset);
}

Error readFile(Visit& v, const FileScreens& f, const file::Area& area,
               const std::vector<file::File>& files, int index) {
  // The reader gets the last valid index, not the count: with 5 files it moves between 0 and 4. An
  // empty list would give -1, so the caller must have at least one file.
  return RunReader(
      v.terminal(), index, static_cast<int>(files.size()) - 1,
      [&](int i) { return f.store.MarkFileRead(v.account().ID, files[static_cast<size_t>(i)].ID); },
      [&](int i, int offset) { return drawFileReader(v, area, files, i, offset); },
      [&](const Key& k, int i) -> Result<bool> {
        // The list is const here, so the download count in the header keeps its old value until
        // browseFileArea reloads.
        if (IsCharKey(k, 'd')) TRY(downloadFile(v, f, files[static_cast<size_t>(i)]));
        return false;
      });
}

// --- Transfers ---

Error downloadFile(Visit& v, const FileScreens& fs, const file::File& f) {
  Terminal& t = v.terminal();
  const user::User& u = v.account();
  struct stat st;
  // Checked before either way of sending starts, so a file gone from the disk gives a clear
  // message instead of a broken transfer. The path itself goes to the log and not to the caller.
  if (::stat(f.StoragePath.c_str(), &st) != 0) {
    v.board().Warn("stat %s for download by %s: %v", f.StoragePath, u.Username,
                   Error::FromErrno(errno, "stat " + f.StoragePath));
    return t.Print(kReset + Red() + "Could not open that file." + "\n");
  }
  if (DownloadLinker* linker = downloadLinker(v)) {
    // False means that offerDownloadLink has already told the caller why, so this ends quietly and
    // without counting a download.
    if (!TRY(offerDownloadLink(v, *linker, f.StoragePath, f.Filename, f.SizeBytes))) return {};
    TRY(fs.store.RecordDownload(f.ID));
    return PrintDone(t, "Download complete.");
  }
  TRY(t.Print(kReset + "\r\n" + Yellow() +
              Sprintf("Starting Zmodem download of %s (%s) -- your terminal should start "
                      "receiving automatically.",
                      ansi::SanitizeLine(f.Filename), ByteSizeText(f.SizeBytes)) +
              kReset + "\r\n"));
  zmodem::Transfer sent = SendByZmodem(t, f.StoragePath);
  // A failed transfer is logged and reported, but not returned as an error, so the caller gets
  // back to the file list.
  if (sent.Err.failed()) {
    v.board().Warn("zmodem download of %s by %s: %v", f.Filename, u.Username, sent.Err);
    return t.Print(kReset + Red() + "Download failed or was cancelled." + "\n");
  }
  // Has to come after the check above, otherwise cancelled transfers would be counted too.
  TRY(fs.store.RecordDownload(f.ID));
  return PrintDone(t, "Download complete.");
}

Error uploadFile(Visit& v, const FileScreens& fs, const file::Area& area) {
  Terminal& t = v.terminal();
  const user::User& u = v.account();
  const Board& board = v.board();
  // The checks of the caller, the area and the connection all come before the scratch directory is
  // made, so a refusal leaves nothing to clear away.
  if (!v.mayPost()) return {};
  if (!area.CanUpload(u.SecurityLevel)) {
    return t.Print(kReset + Red() + "You don't have access to upload here." + "\n");
  }
  // True means that the notice has been shown and the upload must end here.
  if (TRY(refuseUploadWithoutZmodem(v))) return {};
  // Has to stay in scope until StoreReceived is done, because the received files are read from
  // this directory.
  auto scratch = ScratchDir::Make("quorvalis-upload-");
  if (!scratch) return Errorf("upload: creating scratch dir: %w", scratch.error());
  file::Store& store = fs.store;
  // Both directories need room, since a file lies in the scratch directory and is then copied to
  // the store. They may be on different file systems.
  if (!TRY(fs.uploads.RoomForUpload(v, {scratch->path(), store.files_dir()}))) return {};
  TRY(t.Print(kReset + "\r\n" + Yellow() +
              "Ready to receive your file(s) via Zmodem -- start the upload in your terminal now." +
              kReset + "\r\n"));
  zmodem::Transfer got = ReceiveByZmodem(t, scratch->path(), fs.uploads.ReceiveLimits());
  // These two stop the upload before anything is stored, including files that had already arrived
  // in full. Any other error goes on to StoreReceived, so what came through before a broken
  // connection is kept.
  if (Is(got.Err, zmodem::ErrTooLarge) || Is(got.Err, zmodem::ErrDiskFull)) {
    board.Warn("zmodem upload into file area %d by %s stopped: %v", area.ID, u.Username, got.Err);
    return t.Print(fs.uploads.StoppedText(got.Err));
  }

  const UploadOutcome outcome = StoreReceived(v, fs, area, scratch->path(), got.Names);
  return t.Print(UploadSummary(v, area, outcome, got.Err));
}

DownloadLinker* downloadLinker(Visit& v) {
  // Gives null when the connection cannot make links, which is how the rest of the code tells the
  // two kinds of caller apart. The pointer refers to the terminal's own connection and must not be
  // deleted.
  return dynamic_cast<DownloadLinker*>(&v.terminal().Raw());
}

Result<bool> offerDownloadLink(Visit& v, DownloadLinker& linker, const std::string& path,
                               const std::string& name, std::uint64_t size) {
  Terminal& t = v.terminal();
  const user::User& u = v.account();
  // The link object is held until the function ends, because its URL is printed and its state is
  // asked after the wait for a key.
  Result<std::unique_ptr<DownloadLink>> link = linker.OfferDownload(path, name);
  if (!link.ok()) {
    v.board().Warn("download link for %s to %s: %v", name, u.Username, link.error());
    TRY(t.Print(kReset + Red() + "Could not make a download link." + "\n"));
    // False covers each case in which the caller has been told that no file went out; an error is
    // kept for a failing terminal.
    return false;
  }
  TRY(t.Print(kReset + "\n" + Yellow() +
              Sprintf("Download %s (%s) in your browser from this link -- it works once, for "
                      "the next 10 minutes:",
                      ansi::SanitizeLine(name), ByteSizeText(size)) +
              kReset + "\n\n" + Cyan() + (*link)->URL() + kReset + "\n\n" + White() +
              "Press any key once the download has finished." + kReset));
  // Kept as a result instead of being unwrapped at once, so that a finished download is still
  // logged when reading the key fails.
  Result<Key> key = t.ReadKey();
  // A download under way is waited for; a caller who hung up meanwhile
  // still has the file counted if it went out.
  const bool done = (*link)->Downloaded();
  if (done) v.board().Info("%s downloaded %s by link", u.Username, name);
  if (!key.ok()) return key.error();
  TRY(t.Print("\n"));
  if (!done) {
    TRY(t.Print(kReset + Red() + "The file was not downloaded; the link no longer works." +
                kReset + "\n"));
    return false;
  }
  return true;
}

Result<bool> refuseUploadWithoutZmodem(Visit& v) {
  // A connection that can hand out links belongs to a browser. For the others nothing is printed
  // and the upload goes on.
  if (downloadLinker(v) == nullptr) return false;
  TRY(v.terminal().Print(kReset + Yellow() +
                         "Uploads need Zmodem, which a web browser does not have: call by "
                         "Telnet or SSH with a terminal program to upload." +
                         kReset + "\n"));
  return true;
}

// --- Sysop tools ---

Error sysopCreateFileArea(Visit& v, const FileScreens& fs) {
  // Shares its dialogue with other kinds of area; only the prompts, the noun and the error for a
  // tag in use are specific to files.
  return CreateAreaIn(v, fs.store,
                      {"Minimum SL to download (0-255): ", "Minimum SL to upload (0-255): ",
                       "file area", file::ErrTagTaken});
}

Error sysopImportFile(Visit& v, const FileScreens& fs) {
  Terminal& t = v.terminal();
  const user::User& u = v.account();
  file::Store& store = fs.store;
  std::vector<file::Area> areas = TRY(store.AllAreas());
  // Stops before the prompts, since with no areas no number could be a valid answer.
  if (areas.empty()) {
    return t.Print(kReset + "\n" + "No file areas exist yet. Create one first." + "\n");
  }
  std::string list = kReset + "\n" + Cyan() + "File Areas" + kReset + "\n";
  for (size_t i = 0; i < areas.size(); i++) {
    list += Sprintf("%2d) %s", static_cast<int>(i + 1), ansi::SanitizeLine(areas[i].Name)) + "\n";
  }
  TRY(t.Print(list + kReset + "\n" + "Import into which area? " + Yellow()));
  auto choice = ParseInt(TrimSpace(TRY(t.ReadLine())));
  // The test for a parsed number has to come first, because the others dereference it. With 3
  // areas, 1 to 3 are accepted, while 0, 4 and an empty line are refused.
  if (!choice || *choice < 1 || *choice > static_cast<std::int64_t>(areas.size())) {
    return t.Print(kReset + Red() + "Invalid selection." + "\n");
  }
  // The list is numbered from 1 and the vector from 0, so choice 3 is areas[2].
  const file::Area& area = areas[static_cast<size_t>(*choice - 1)];
  TRY(t.Print(kReset + "Server-side file path: " + Yellow()));
  std::string path = TrimSpace(TRY(t.ReadLine()));
  // An empty path is the way to back out; an empty description further on is passed to the store
  // as it is.
  if (path.empty()) return PrintCancelled(t);
  TRY(t.Print(kReset + "Description: " + Yellow()));
  std::string description = TRY(t.ReadLine());
  auto imported = store.ImportFile(area.ID, u.ID, path, description);
  if (!imported) {
    // The one failure with a plain explanation, so it gets its own text and no warning in the log.
    if (Is(imported.error(), file::ErrDuplicateFilename)) {
      return t.Print(kReset + Red() + "A file with that name already exists in this area." + "\n");
    }
    v.board().Warn("%s: import into file area %d failed: %v", u.Username, area.ID,
                   imported.error());
    // The error text may contain the typed path or other foreign text, so it is cleaned as a whole
    // after formatting.
    return t.Print(kReset + Red() +
                   ansi::SanitizeLine(Sprintf("Import failed: %v", imported.error())) + "\n");
  }
  const std::string size = ByteSizeText(imported->SizeBytes);
  v.board().Info("%s imported %s (%s) into file area %d", u.Username, imported->Filename, size,
                 area.ID);
  return t.Print(kReset + Green() +
                 Sprintf("Imported %s (%s).", ansi::SanitizeLine(imported->Filename), size) + "\n");
}

}  // namespace quorvalis::bbs
