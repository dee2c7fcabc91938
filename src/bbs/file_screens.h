// The file section for callers: the file-area lightbar, the file list and
// reader, ZMODEM downloads and uploads (one-time links for web callers), and the sysop's file tools (creating
// an area, importing a file that lies on the server).
//
// Thread-safety: used by the caller-session thread only; the store is
// thread-safe and shared by every visit.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bbs/list.h"
#include "bbs/uploads.h"
#include "bbs/visit.h"
#include "file/file.h"

namespace quorvalis::bbs {

// What the file screens touch besides the visit.
struct FileScreens {
  file::Store& store;
  Uploads uploads;
};

extern const std::string fallbackFileListColumns;
// A description from an uploaded archive: LF line ends kept, other control
// bytes dropped, cut at a DOS end-of-file mark, no trailing blank lines.
std::string SanitizeDescription(std::string_view raw);
std::pair<std::vector<areaDisplayRow>, int> buildFileAreaDisplayRows(
    const std::vector<file::AreaWithStats>& areas, int selected,
    const std::string& divider_template, int width);
Result<int> drawFileAreaLightbar(Visit& v, const std::vector<file::AreaWithStats>& areas,
                                 int selected, int offset);
Error showFileAreas(Visit& v, const FileScreens& f);
std::string renderFileListHeader(Visit& v, const file::Area& area);
Error drawEmptyFileList(Visit& v, const file::Area& area);
Result<int> drawFileList(Visit& v, const file::Area& area, const std::vector<file::File>& files,
                         int selected, int offset, const std::set<std::int64_t>& read);
Error browseFileArea(Visit& v, const FileScreens& f, const file::Area& area);
std::string renderFileReaderHeader(Visit& v, const file::Area& area, int index, int total);
Result<int> drawFileReader(Visit& v, const file::Area& area, const std::vector<file::File>& files,
                           int index, int offset);
Error readFile(Visit& v, const FileScreens& f, const file::Area& area,
               const std::vector<file::File>& files, int index);
Error downloadFile(Visit& v, const FileScreens& fs, const file::File& f);
Error uploadFile(Visit& v, const FileScreens& f, const file::Area& area);
// For a caller whose connection fetches files by link (a web browser): shows
// a one-time link to the file at path and waits for a key; true when the
// file went out whole by then (the caller then counts it and says so). The
// link is withdrawn on return.
Result<bool> offerDownloadLink(Visit& v, DownloadLinker& linker, const std::string& path,
                               const std::string& name, std::uint64_t size);
// The connection's link offer when it fetches files by link, else null.
DownloadLinker* downloadLinker(Visit& v);
// Tells a caller without ZMODEM (a web browser) that uploads need it; true
// when it did (and the upload is not tried).
Result<bool> refuseUploadWithoutZmodem(Visit& v);
Error sysopCreateFileArea(Visit& v, const FileScreens& f);
Error sysopImportFile(Visit& v, const FileScreens& f);

}  // namespace quorvalis::bbs
