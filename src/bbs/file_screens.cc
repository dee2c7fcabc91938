// The file section for callers: the file-area lightbar, the file list and
// reader, ZMODEM downloads and uploads, and the sysop's file tools (creating
// an area, importing a file that lies on the server).
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <memory>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "bbs/screens.h"
#include "kit/ansi/layout.h"
#include "kit/ansi/sanitize.h"
#include "kit/zip/zip.h"
#include "kit/zmodem/zmodem.h"

namespace quorvalis::bbs {

namespace {

const LightbarScreens kFileAreaScreens = {"filareas.ans", "File Areas", "filareas",
                                          "No file areas available."};

const std::string fallbackFileListRow =
    "\x1b[1;33m{NEWFLAG:-3} \x1b[0m{FILENAME:-30} {BY:-16} {SIZE:10} {DATE:16}";
const std::string fallbackFileListRowSelected =
    "\x1b[47m\x1b[30m{NEWFLAG:-3} {FILENAME:-30} {BY:-16} {SIZE:10} {DATE:16}\x1b[0m";
const std::string fallbackFileReadMeta =
    "\x1b[1;32mFilename:  \x1b[1;37m{FILENAME:-40}\x1b[1;32m Size: \x1b[1;37m{SIZE}\r\n"
    "\x1b[1;32mUploaded:  \x1b[1;37m{DATE}\x1b[1;32m by \x1b[1;37m{BY}\r\n"
    "\x1b[1;32mDownloads: \x1b[1;37m{DOWNLOADS}\r\n"
    "\x1b[32m" +
    std::string(79, '-') + "\x1b[0m";
const std::string kFileListHint =
    "[Up/Down] Move   [Enter] View   [D] Download   [U] Upload   [Q] Back";
const std::string kEmptyFileListHint = "[U] Upload   [Q] Back";
const std::string kFileReaderHint =
    "[N/Right] Next  [P/Left] Prev  [Up/Dn] Scroll  [D] Download  [Q] Back to list";

// A description inside an upload is text from anywhere: it is kept short.
constexpr size_t kMaxDizBytes = 4096;

ListTemplates FileListTemplates(Server& s) {
  return loadListTemplates(s, "fillist", fallbackFileListRow, fallbackFileListRowSelected,
                           fallbackFileListColumns);
}

int firstUnreadFileIndex(const std::vector<file::File>& files, const std::set<std::int64_t>& read) {
  for (size_t i = 0; i < files.size(); i++) {
    if (!read.contains(files[i].ID)) return static_cast<int>(i);
  }
  return static_cast<int>(files.size()) - 1;
}

Result<int> drawFileListWith(Server& s, Terminal& t, const ListTemplates& tmpl,
                             const file::Area& area, const std::vector<file::File>& files,
                             int selected, int offset, const std::set<std::int64_t>& read) {
  ListScreen screen;
  screen.Header = renderFileListHeader(s, t, area);
  screen.Columns = tmpl.Columns;
  screen.Rows = static_cast<int>(files.size());
  screen.SelectedRow = selected;
  screen.RenderRow = [&](int i) {
    const file::File& f = files[static_cast<size_t>(i)];
    ansi::Vars vars = {{"FILENAME", f.Filename},
                       {"BY", f.UploadedByName},
                       {"SIZE", ByteSizeText(f.SizeBytes)},
                       {"DATE", listDate(t, f.UploadedAt)},
                       {"NEWFLAG", read.contains(f.ID) ? "" : "NEW"}};
    return ansi::Render(i == selected ? tmpl.Selected : tmpl.Row, vars);
  };
  screen.Hint = kFileListHint;
  return drawListScreen(t, screen, offset);
}

// A fresh scratch directory, removed with its contents when this goes away.
class ScratchDir {
 public:
  ~ScratchDir() {
    if (!path_.empty()) (void)RemoveAll(path_);
  }
  Error Create(const std::string& pattern) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = PathJoin(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", pattern + "XXXXXX");
    if (mkdtemp(templ.data()) == nullptr) return Error::FromErrno(errno, "mkdtemp " + templ);
    path_ = templ;
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The names as one line of text for the caller's screen.
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += ansi::SanitizeLine(n);
  }
  return out;
}

// The description a ZIP carries as FILE_ID.DIZ (CP437), without control
// bytes; empty when there is none or the file is no ZIP.
std::string ZipDescription(const std::string& path) {
  auto z = zip::Reader::FromFile(path);
  if (!z.ok()) return "";
  const auto& names = z->Names();
  for (size_t i = 0; i < names.size(); ++i) {
    if (ToUpper(names[i]) != "FILE_ID.DIZ") continue;
    auto raw = z->ReadPrefix(i, kMaxDizBytes);
    if (!raw.ok() || raw->empty()) return "";
    return sanitizeDescription(*raw);
  }
  return "";
}

}  // namespace

const std::string fallbackFileListColumns =
    std::string(4, ' ') + "Filename" + std::string(23, ' ') + "By" + std::string(21, ' ') + "Size" +
    std::string(13, ' ') + "Date\r\n" + std::string(79, '-');

std::string sanitizeDescription(std::string_view raw) {
  std::string out;
  for (char c : raw) {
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
  return buildLightbarRows(areas, selected, divider_template, width);
}

Result<int> drawFileAreaLightbar(Server& s, Terminal& t, const user::User& u,
                                 const std::vector<file::AreaWithStats>& areas, int selected,
                                 int offset) {
  return Lightbar(s, kFileAreaScreens).Draw(t, u, areas, selected, offset);
}

Error showFileAreas(Server& s, Terminal& t, user::User& u) {
  Lightbar bar(s, kFileAreaScreens);
  return bar.Run<file::AreaWithStats>(
      t, u, [&] { return s.options().Files->ListAreaStats(u.SecurityLevel, u.ID); },
      [&](const file::AreaWithStats& area) { return browseFileArea(s, t, u, area); });
}

// --- List ---

std::string renderFileListHeader(Server& s, Terminal& t, const file::Area& area) {
  return renderScreenHeader(
      s, t, "fillist.ans", {{"BBSNAME", s.options().BBSName}, {"AREANAME", area.Name}},
      "\x1b[2J\x1b[H" + Reset + "\n" + Cyan() + ansi::SanitizeLine(area.Name) + Reset + "\n");
}

Error drawEmptyFileList(Server& s, Terminal& t, const file::Area& area) {
  return t.Print(renderFileListHeader(s, t, area) + Reset + "(no files yet)\r\n\r\n" + White() +
                 kEmptyFileListHint + Reset);
}

Result<int> drawFileList(Server& s, Terminal& t, const file::Area& area,
                         const std::vector<file::File>& files, int selected, int offset,
                         const std::set<std::int64_t>& read) {
  return drawFileListWith(s, t, FileListTemplates(s), area, files, selected, offset, read);
}

Error browseFileArea(Server& s, Terminal& t, user::User& u, const file::Area& area) {
  file::Store& store = *s.options().Files;
  const ListTemplates tmpl = FileListTemplates(s);
  int selected = -1;
  int offset = 0;
  for (;;) {
    std::vector<file::File> files = TRY(store.ListFiles(area.ID));
    std::set<std::int64_t> read = TRY(store.ReadFileIDs(u.ID, area.ID));
    if (files.empty()) {
      TRY(drawEmptyFileList(s, t, area));
      Key k = TRY(t.ReadKey());
      if (IsCharKey(k, 'u')) {
        TRY(uploadFile(s, t, u, area));
      } else if (k.Type == KeyEscape || IsCharKey(k, 'q')) {
        return {};
      }
      continue;
    }
    const int last = static_cast<int>(files.size()) - 1;
    if (selected == -1) {
      selected = firstUnreadFileIndex(files, read);
      offset = selected;
    } else if (selected > last) {
      selected = last;
    }
    ListStep step = TRY(navigateList(
        t, selected, last,
        [&]() -> Error {
          offset = TRY(drawFileListWith(s, t, tmpl, area, files, selected, offset, read));
          return {};
        },
        [&](const Key& k) -> Result<ListStep> {
          if (k.Type == KeyEnter) {
            TRY(readFile(s, t, u, area, files, selected));
          } else if (IsCharKey(k, 'd')) {
            TRY(downloadFile(s, t, u, files[static_cast<size_t>(selected)]));
          } else if (IsCharKey(k, 'u')) {
            TRY(uploadFile(s, t, u, area));
          } else {
            return ListStep::kStay;
          }
          return ListStep::kReload;
        }));
    if (step == ListStep::kBack) return {};
  }
}

// --- Reader ---

std::string renderFileReaderHeader(Server& s, Terminal& t, const file::Area& area, int index,
                                   int total) {
  return renderScreenHeader(s, t, "filread.ans",
                            {{"BBSNAME", s.options().BBSName},
                             {"AREANAME", area.Name},
                             {"FILENUM", std::to_string(index + 1)},
                             {"FILECOUNT", std::to_string(total)}},
                            Reset + "\n" + Cyan() + ansi::SanitizeLine(area.Name) + Reset + "\n");
}

Result<int> drawFileReader(Server& s, Terminal& t, const file::Area& area,
                           const std::vector<file::File>& files, int index, int offset) {
  const file::File& f = files[static_cast<size_t>(index)];
  ansi::Vars vars = {{"FILENAME", f.Filename},
                     {"SIZE", ByteSizeText(f.SizeBytes)},
                     {"DATE", readerDate(t, f.UploadedAt)},
                     {"BY", f.UploadedByName},
                     {"DOWNLOADS", std::to_string(f.DownloadCount)}};
  std::string header = renderFileReaderHeader(s, t, area, index, static_cast<int>(files.size()));
  std::string meta = ansi::RenderLayout(
      loadOptionalScreen(s, "filread-meta.ans", fallbackFileReadMeta), vars, t.Width());
  std::string footer = loadOptionalScreen(s, "filread-footer.ans", fallbackMsgReadFooter);
  return drawBodyWindow(t, header, meta, footer, f.Description, kFileReaderHint, offset);
}

Error readFile(Server& s, Terminal& t, user::User& u, const file::Area& area,
               const std::vector<file::File>& files, int index) {
  file::Store& store = *s.options().Files;
  int offset = 0;
  const int last = static_cast<int>(files.size()) - 1;
  for (;;) {
    TRY(store.MarkFileRead(u.ID, files[static_cast<size_t>(index)].ID));
    const int max_offset = TRY(drawFileReader(s, t, area, files, index, offset));
    offset = std::min(offset, max_offset);
    Key k = TRY(t.ReadKey());
    const ReaderKey r = applyReaderKey(k, index, offset, max_offset, last);
    if (r == ReaderKey::kQuit) return {};
    if (r == ReaderKey::kOther && IsCharKey(k, 'd')) {
      TRY(downloadFile(s, t, u, files[static_cast<size_t>(index)]));
    }
  }
}

// --- Transfers ---

Error downloadFile(Server& s, Terminal& t, user::User& u, const file::File& f) {
  struct stat st;
  if (::stat(f.StoragePath.c_str(), &st) != 0) {
    s.Warn("stat %s for download by %s: %v", f.StoragePath, u.Username,
           Error::FromErrno(errno, "stat " + f.StoragePath));
    return t.Print(Reset + Red() + "Could not open that file." + "\n");
  }
  TRY(t.Print(Reset + "\r\n" + Yellow() +
              Sprintf("Starting Zmodem download of %s (%s) -- your terminal should start "
                      "receiving automatically.",
                      ansi::SanitizeLine(f.Filename), ByteSizeText(f.SizeBytes)) +
              Reset + "\r\n"));
  zmodem::Transfer sent = zmodem::Send(t.Raw(), f.StoragePath);
  t.PushBack(sent.Leftover);
  if (sent.Err.failed()) {
    s.Warn("zmodem download of %s by %s: %v", f.Filename, u.Username, sent.Err);
    return t.Print(Reset + Red() + "Download failed or was cancelled." + "\n");
  }
  TRY(s.options().Files->RecordDownload(f.ID));
  return t.Print(Reset + Green() + "Download complete." + "\n");
}

namespace {

Result<std::uint64_t> freeBytes(Server& s, const std::string& path) {
  return s.options().FreeDiskBytes ? s.options().FreeDiskBytes(path) : FreeDiskBytes(path);
}

// Whether storing bytes more under dir leaves MinFreeDiskBytes free; an
// unknown amount does not hold an upload up.
bool roomToStore(Server& s, const std::string& dir, std::uint64_t bytes) {
  auto free = freeBytes(s, dir);
  return !free.ok() || (*free >= bytes && *free - bytes >= s.options().MinFreeDiskBytes);
}

}  // namespace

zmodem::ReceiveLimits uploadLimits(Server& s) {
  zmodem::ReceiveLimits limits;
  limits.MaxBytes = s.options().MaxUploadBytes;
  limits.MinFreeBytes = s.options().MinFreeDiskBytes;
  limits.FreeBytes = s.options().FreeDiskBytes;
  return limits;
}

Result<bool> roomForUpload(Server& s, Terminal& t, const user::User& u,
                           const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (roomToStore(s, path, 0)) continue;
    auto free = freeBytes(s, path);
    s.Warn("upload by %s refused: %s free at %s, %s must stay free", u.Username,
           ByteSizeText(free.value_or(0)), path, ByteSizeText(s.options().MinFreeDiskBytes));
    TRY(t.Print(Reset + Red() + "Uploads are closed for now: the board is short of disk space." +
                Reset + "\r\n"));
    return false;
  }
  return true;
}

std::string uploadStoppedText(Server& s, const Error& stopped) {
  const std::string why = Is(stopped, zmodem::ErrTooLarge)
                              ? Sprintf("it was larger than the %s allowed per upload",
                                        ByteSizeText(s.options().MaxUploadBytes))
                              : std::string("the board is short of disk space");
  return Reset + "\r\n" + Red() + "Upload stopped: " + why + "; nothing of it was kept." + Reset +
         "\r\n";
}

Error uploadFile(Server& s, Terminal& t, user::User& u, const file::Area& area) {
  if (!s.mayPost(t, u)) return {};
  if (!area.CanUpload(u.SecurityLevel)) {
    return t.Print(Reset + Red() + "You don't have access to upload here." + "\n");
  }
  ScratchDir scratch;
  if (Error err = scratch.Create("quorvalis-upload-"); err.failed()) {
    return Errorf("upload: creating scratch dir: %w", err);
  }
  file::Store& store = *s.options().Files;
  if (!TRY(roomForUpload(s, t, u, {scratch.path(), store.files_dir()}))) return {};
  TRY(t.Print(Reset + "\r\n" + Yellow() +
              "Ready to receive your file(s) via Zmodem -- start the upload in your terminal now." +
              Reset + "\r\n"));
  zmodem::Transfer got = zmodem::Receive(t.Raw(), scratch.path(), uploadLimits(s));
  t.PushBack(got.Leftover);
  if (Is(got.Err, zmodem::ErrTooLarge) || Is(got.Err, zmodem::ErrDiskFull)) {
    s.Warn("zmodem upload into file area %d by %s stopped: %v", area.ID, u.Username, got.Err);
    return t.Print(uploadStoppedText(s, got.Err));
  }

  std::vector<std::string> received, skipped, failed;
  for (const std::string& name : got.Names) {
    const std::string path = PathJoin(scratch.path(), name);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      s.Warn("opening received upload %s from %s: %v", name, u.Username,
             Error::FromErrno(errno, "open " + path));
      failed.push_back(name);
      continue;
    }
    struct stat st {};
    const auto size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (!roomToStore(s, store.files_dir(), size)) {
      s.Warn(
          "storing upload %s from %s into area %d: not enough free disk space (%s must stay free)",
          name, u.Username, area.ID, ByteSizeText(s.options().MinFreeDiskBytes));
      failed.push_back(name);
      continue;
    }
    auto stored = store.UploadFile(area.ID, u.ID, name, ZipDescription(path), in);
    if (stored.ok()) {
      received.push_back(stored->Filename);
    } else if (Is(stored.error(), file::ErrDuplicateFilename)) {
      skipped.push_back(name);
    } else {
      s.Warn("importing upload %s from %s into area %d: %v", name, u.Username, area.ID,
             stored.error());
      failed.push_back(name);
    }
  }
  if (!received.empty()) {
    s.Info("%s uploaded %s to file area %d", u.Username, JoinNames(received), area.ID);
  }

  const std::string end = Reset + "\r\n";
  std::string out = Reset + "\r\n";
  if (!received.empty()) {
    out += Green() + "Received: " + JoinNames(received) + end;
  } else if (got.Err.ok()) {
    out += Red() + "No files were received." + end;
  }
  if (!skipped.empty()) out += Yellow() + "Skipped (already exists): " + JoinNames(skipped) + end;
  if (!failed.empty()) out += Red() + "Failed to store: " + JoinNames(failed) + end;
  if (got.Err.failed()) {
    if (!received.empty() || !skipped.empty()) {
      s.Warn("zmodem upload into file area %d by %s ended early: %v", area.ID, u.Username, got.Err);
      out += Yellow() + "Transfer ended early; the files above did make it through." + end;
    } else {
      s.Warn("zmodem upload into file area %d by %s: %v", area.ID, u.Username, got.Err);
      out += Red() + "Upload failed or was cancelled." + end;
    }
  }
  return t.Print(out);
}

// --- Sysop tools ---

Error sysopCreateFileArea(Server& s, Terminal& t, user::User& u) {
  auto answers =
      TRY(askNewArea(s, t, "Minimum SL to download (0-255): ", "Minimum SL to upload (0-255): "));
  if (!answers) return {};
  const NewAreaAnswers& a = *answers;
  auto area = s.options().Files->CreateArea(a.tag, a.name, a.description, a.network, a.first_level,
                                            a.second_level);
  if (!area) {
    if (Is(area.error(), file::ErrTagTaken)) {
      return t.Print(Reset + Red() + "That tag is already in use." + "\n");
    }
    return area.error();
  }
  s.Info("%s created file area %q (%s)", u.Username, a.name, a.tag);
  return t.Print(Reset + Green() + Sprintf("Area %q created.", a.name) + "\n");
}

Error sysopImportFile(Server& s, Terminal& t, user::User& u) {
  file::Store& store = *s.options().Files;
  std::vector<file::Area> areas = TRY(store.AllAreas());
  if (areas.empty()) {
    return t.Print(Reset + "\n" + "No file areas exist yet. Create one first." + "\n");
  }
  std::string list = Reset + "\n" + Cyan() + "File Areas" + Reset + "\n";
  for (size_t i = 0; i < areas.size(); i++) {
    list += Sprintf("%2d) %s", static_cast<int>(i + 1), ansi::SanitizeLine(areas[i].Name)) + "\n";
  }
  TRY(t.Print(list + Reset + "\n" + "Import into which area? " + Yellow()));
  auto choice = ParseInt(TrimSpace(TRY(t.ReadLine())));
  if (!choice || *choice < 1 || *choice > static_cast<std::int64_t>(areas.size())) {
    return t.Print(Reset + Red() + "Invalid selection." + "\n");
  }
  const file::Area& area = areas[static_cast<size_t>(*choice - 1)];
  TRY(t.Print(Reset + "Server-side file path: " + Yellow()));
  std::string path = TrimSpace(TRY(t.ReadLine()));
  if (path.empty()) return t.Print(Reset + "Cancelled." + "\n");
  TRY(t.Print(Reset + "Description: " + Yellow()));
  std::string description = TRY(t.ReadLine());
  auto imported = store.ImportFile(area.ID, u.ID, path, description);
  if (!imported) {
    if (Is(imported.error(), file::ErrDuplicateFilename)) {
      return t.Print(Reset + Red() + "A file with that name already exists in this area." + "\n");
    }
    s.Warn("%s: import into file area %d failed: %v", u.Username, area.ID, imported.error());
    return t.Print(Reset + Red() +
                   ansi::SanitizeLine(Sprintf("Import failed: %v", imported.error())) + "\n");
  }
  const std::string size = ByteSizeText(imported->SizeBytes);
  s.Info("%s imported %s (%s) into file area %d", u.Username, imported->Filename, size, area.ID);
  return t.Print(Reset + Green() +
                 Sprintf("Imported %s (%s).", ansi::SanitizeLine(imported->Filename), size) + "\n");
}

}  // namespace quorvalis::bbs
