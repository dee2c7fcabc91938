// Receiving file echoes: one BinkP session's pairing of received TIC files
// with their payloads, in either order, checking password, size and CRC-32,
// and storing each complete pair's payload in its file area. A file waiting
// for its partner stays on disk (its inbound archive copy, listed as
// unfinished until paired, or a scratch copy), never in memory. Also the
// size-and-CRC measure of a file that a TIC names, and the description
// inside a ZIP payload.
//
// Unlike the TIC codec (tic.h) this touches the file base, the inbound
// archive and the disk.
//
// Thread-safety: a ticSession is used by one session's thread only;
// sessions with different links may toss into the same area at once, and
// the file store's duplicate-name rule decides which copy is stored. The
// free functions are stateless.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "applog/applog.h"
#include "archive/archive.h"
#include "base/files.h"
#include "base/result.h"
#include "file/file.h"
#include "tic/tic.h"

namespace quorvalis::tic {

// Size and CRC-32 of a file on disk, read a piece at a time: what a TIC
// names, for files we forward and files we receive.
struct FileMeasure {
  std::int64_t size = 0;
  std::uint32_t crc = 0;
};
quorvalis::Result<FileMeasure> MeasureFile(const std::string& path);

// The text of FILE_ID.DIZ or DESC.SDI inside a ZIP file; empty when there is
// none (or the file is no ZIP).
std::string descriptionFromZipDIZ(const std::string& path);

// What file echoes add to a session's outcome: files newly stored, older
// files a TIC replaced, and names of received files that were not used.
struct FileTally {
  int ReceivedFiles = 0;
  int ReplacedFiles = 0;
  std::vector<std::string> SkippedFiles;
};

// True for a Replaces pattern made of wildcards and dots alone ("*", "*.*"),
// which would take every file of the area: such a pattern replaces nothing.
bool MatchesEveryFile(std::string_view pattern);

// A received file kept whole on disk: its durable copy in the inbound
// archive or, without an archive, a copy in a scratch directory.
struct KeptFile {
  std::string name;  // as received
  std::unique_ptr<archive::Capture> capture;
  std::shared_ptr<ScratchDir> scratch;
};

// What a session's file echoes are stored in and reported to.
struct Stores {
  file::Store* files = nullptr;
  archive::Store* archive = nullptr;  // none: received files are not archived
  applog::Logger* log = nullptr;      // none: refusals are not logged
  // Days a TIC or payload waits for its other half in later sessions of the
  // link (only with the archive: the halves wait in a folder beside it).
  int pairing_days = 7;
};

// Where halves wait for later sessions: "tic-waiting" beside the archive.
std::string WaitingDir(const archive::Store& archive);

class ticSession {
 public:
  // link_address is the sender's: a file it sent is never forwarded back.
  // Without accepted passwords every TIC is refused (and that logged once).
  // link_network is the link's network: its TICs land only in file areas of
  // that network (none when it is empty).
  ticSession(Stores stores, std::vector<std::string> accepted_passwords, std::string link_address,
             std::string link_host, std::string link_network);
  ticSession(const ticSession&) = delete;
  ticSession& operator=(const ticSession&) = delete;
  ~ticSession();

  // Takes a received file that is neither packet nor bundle, with its copy.
  Error receive(KeptFile kept, FileTally& tally);
  // Keeps what did not find its partner for later sessions of the link (up
  // to pairing_days; without the archive, or when keeping fails, it is
  // listed as skipped at once); call once the session has ended.
  void Finish(FileTally& tally);

 private:
  // A received file waiting in the session: where its bytes are and how
  // its archive entry is finished.
  struct Held {
    std::string name;                     // as received
    std::string path;                     // its bytes
    archive::Spooled spool;               // ID 0: not archived
    std::shared_ptr<ScratchDir> scratch;  // without an archive
    std::int64_t waiting_id = 0;          // kept from an earlier session
    bool settled = false;
  };
  struct PendingTIC {
    tic::File descriptor;
    Held file;
  };
  void Settle(Held& h, std::string_view outcome, std::string_view detail);
  Error toss(Held& payload, Held& descriptor, const tic::File& t, FileTally& tally);
  void Warn(const std::string& text);
  // Brings in, once a session, the link's halves waiting from earlier
  // sessions; those waiting longer than pairing_days are listed as skipped
  // and removed.
  void LoadWaiting(FileTally& tally);
  // Takes a waiting half for this session; false when another session of
  // the link took it first.
  bool Claim(const Held& h);
  // A half that found no partner in its session.
  struct Lone {
    Held* held;
    bool is_tic;
    std::string match_name;
  };
  // Moves lone halves to the waiting folder for later sessions; which of
  // them were kept.
  std::vector<bool> Keep(const std::vector<Lone>& lone);
  void DropWaiting(std::int64_t id, const std::string& path);
  // Marks a stored file as come by file echo, with its TIC's Origin, Path
  // and Seenby.
  Error RecordFileEcho(std::int64_t file_id, const tic::File& t);
  // Deletes the area's files that came by file echo (not keep_id) whose
  // names match the pattern; the number deleted, also on failure.
  std::pair<int, Error> ReplaceEchoFiles(std::int64_t area_id, const std::string& pattern,
                                         std::int64_t keep_id);

  Stores stores_;
  std::vector<std::string> accepted_passwords_;
  std::string link_address_;
  std::string link_host_;
  std::string link_network_;
  std::map<std::string, PendingTIC> pending_tics_;  // by upper-cased payload name
  std::map<std::string, Held> pending_files_;       // by upper-cased name
  bool refused_without_password_ = false;           // logged once a session
  bool waiting_loaded_ = false;
};

}  // namespace quorvalis::tic
