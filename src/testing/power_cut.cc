/*
 * Puts a thin SQLite VFS in front of the default one and forwards the calls to it, while reporting
 * opens, syncs and deletions to the living PowerCut. The callbacks are plain C functions, so they
 * reach that object through the global current. Real files are written as usual; the PowerCut
 * keeps a second copy in memory, by path, of what was last synced. The order for a test is to
 * construct it, open and use the databases, call Cut, close the handles, and then Restore.
 */
#include "testing/power_cut.h"

#include <sqlite3.h>

#include <cstddef>
#include <stdexcept>

#include "base/files.h"

namespace quorvalis::testing {

namespace {

PowerCut* current = nullptr;
sqlite3_vfs* base_vfs = nullptr;
sqlite3_vfs tracking_vfs;

// Our file wraps the real one, which lives right behind it in the same
// allocation.
struct TrackedFile {
  // Must stay the first member: SQLite holds a sqlite3_file pointer to this struct, and the
  // callbacks cast it back.
  sqlite3_file base;
  sqlite3_file* real;
  std::string* name;  // null: not tracked
};
// Rounds the struct size up to a multiple of 8 so that the real file behind it is aligned: 12
// bytes would give 16, while 24 stays 24. Open places the real file at this offset, and the
// constructor adds it to szOsFile.
constexpr int kHeader = (sizeof(TrackedFile) + 7) & ~7;

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<TrackedFile*>(f)->real; }
const sqlite3_io_methods* M(sqlite3_file* f) { return Real(f)->pMethods; }

// Frees only the name. The real file's memory belongs to the block SQLite allocated for both, so
// it is closed here but not freed.
int Close(sqlite3_file* f) {
  auto* t = reinterpret_cast<TrackedFile*>(f);
  int rc = M(f)->xClose(t->real);
  delete t->name;
  t->name = nullptr;
  return rc;
}
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return M(f)->xRead(Real(f), buf, n, off);
}
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  return M(f)->xWrite(Real(f), buf, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return M(f)->xTruncate(Real(f), size); }
// Syncs the real file first, then reads it back whole and hands that copy to the PowerCut. A
// failed sync records nothing, so the earlier copy stands. If the read back fails, the caller gets
// a sync error, since the record would no longer match what SQLite takes to be on disk.
int Sync(sqlite3_file* f, int flags) {
  auto* t = reinterpret_cast<TrackedFile*>(f);
  int rc = M(f)->xSync(t->real, flags);
  if (rc != SQLITE_OK || t->name == nullptr) return rc;
  sqlite3_int64 size = 0;
  if (M(f)->xFileSize(t->real, &size) != SQLITE_OK) return SQLITE_IOERR_FSYNC;
  std::string content(static_cast<size_t>(size), '\0');
  if (size > 0 && M(f)->xRead(t->real, content.data(), static_cast<int>(size), 0) != SQLITE_OK) {
    return SQLITE_IOERR_FSYNC;
  }
  current->Synced(*t->name, std::move(content));
  return rc;
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return M(f)->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return M(f)->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return M(f)->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return M(f)->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return M(f)->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return M(f)->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return M(f)->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return M(f)->xShmMap(Real(f), page, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return M(f)->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { M(f)->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int del) { return M(f)->xShmUnmap(Real(f), del); }
int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return M(f)->xFetch(Real(f), off, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return M(f)->xUnfetch(Real(f), off, p); }

// Version 3 tells SQLite that the shared-memory calls, needed for write-ahead logging, and the
// Fetch pair are present.
const sqlite3_io_methods kMethods = {
    .iVersion = 3,
    .xClose = Close,
    .xRead = Read,
    .xWrite = Write,
    .xTruncate = Truncate,
    .xSync = Sync,
    .xFileSize = FileSize,
    .xLock = Lock,
    .xUnlock = Unlock,
    .xCheckReservedLock = CheckReservedLock,
    .xFileControl = FileControl,
    .xSectorSize = SectorSize,
    .xDeviceCharacteristics = DeviceCharacteristics,
    .xShmMap = ShmMap,
    .xShmLock = ShmLock,
    .xShmBarrier = ShmBarrier,
    .xShmUnmap = ShmUnmap,
    .xFetch = Fetch,
    .xUnfetch = Unfetch,
};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* t = reinterpret_cast<TrackedFile*>(f);
  t->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kHeader);
  t->name = nullptr;
  // Cleared before the real open, so that SQLite does not try to close this file when the real
  // layer fails without setting its methods.
  t->base.pMethods = nullptr;
  int rc = base_vfs->xOpen(base_vfs, name, t->real, flags, out_flags);
  // SQLite closes a file whose methods are set, even after a failed open.
  if (t->real->pMethods == nullptr) return rc;
  t->base.pMethods = &kMethods;
  const bool main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  // Temporary files and other kinds keep a null name: they work normally, but their syncs are not
  // recorded.
  if (rc == SQLITE_OK && name != nullptr &&
      (main_db || (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0)) {
    t->name = new std::string(name);
    current->Opened(*t->name, main_db);
  }
  return rc;
}
// The record changes only after the real deletion worked, so a failed one leaves the file in the
// picture.
int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  int rc = base_vfs->xDelete(base_vfs, name, sync_dir);
  if (rc == SQLITE_OK) current->Deleted(name);
  return rc;
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return base_vfs->xAccess(base_vfs, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return base_vfs->xFullPathname(base_vfs, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return base_vfs->xDlOpen(base_vfs, name); }
void DlError(sqlite3_vfs*, int n, char* out) { base_vfs->xDlError(base_vfs, n, out); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) {
  return base_vfs->xDlSym(base_vfs, h, sym);
}
void DlClose(sqlite3_vfs*, void* h) { base_vfs->xDlClose(base_vfs, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return base_vfs->xRandomness(base_vfs, n, out); }
int Sleep(sqlite3_vfs*, int micros) { return base_vfs->xSleep(base_vfs, micros); }
int CurrentTime(sqlite3_vfs*, double* out) { return base_vfs->xCurrentTime(base_vfs, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) {
  return base_vfs->xGetLastError(base_vfs, n, out);
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return base_vfs->xCurrentTimeInt64(base_vfs, out);
}

}  // namespace

PowerCut::PowerCut() {
  if (current != nullptr) throw std::logic_error("PowerCut: one at a time");
  base_vfs = sqlite3_vfs_find(nullptr);
  tracking_vfs = sqlite3_vfs{};
  tracking_vfs.iVersion = 2;
  // SQLite allocates this many bytes per open file, which must hold the wrapper and the real
  // layer's own file behind it.
  tracking_vfs.szOsFile = kHeader + base_vfs->szOsFile;
  tracking_vfs.mxPathname = base_vfs->mxPathname;
  tracking_vfs.zName = "quorvalis-power-cut";
  tracking_vfs.xOpen = Open;
  tracking_vfs.xDelete = Delete;
  tracking_vfs.xAccess = Access;
  tracking_vfs.xFullPathname = FullPathname;
  tracking_vfs.xDlOpen = DlOpen;
  tracking_vfs.xDlError = DlError;
  tracking_vfs.xDlSym = DlSym;
  tracking_vfs.xDlClose = DlClose;
  tracking_vfs.xRandomness = Randomness;
  tracking_vfs.xSleep = Sleep;
  tracking_vfs.xCurrentTime = CurrentTime;
  tracking_vfs.xGetLastError = GetLastError;
  tracking_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
  // Set before registering, because the callbacks use it without a null check as soon as SQLite
  // can open files through this layer.
  current = this;
  sqlite3_vfs_register(&tracking_vfs, 1);
}

// Makes the former layer the default again. Databases opened through this one must be closed
// before, as a later sync of a tracked file would still go through current.
PowerCut::~PowerCut() {
  sqlite3_vfs_unregister(&tracking_vfs);
  sqlite3_vfs_register(base_vfs, 1);
  current = nullptr;
}

void PowerCut::Opened(const std::string& name, bool main_db) {
  std::lock_guard lock(mu_);
  if (main_db) main_dbs_[name] = true;
  // A file made since the last sync may come back empty.
  if (!cut_) files_.try_emplace(name, std::string());
}

// Each sync replaces the whole copy. If a file is synced holding "A", changed to "AB" and cut
// before the next sync, Restore writes "A".
void PowerCut::Synced(const std::string& name, std::string content) {
  std::lock_guard lock(mu_);
  if (!cut_) files_[name] = std::move(content);
}

void PowerCut::Deleted(const std::string& name) {
  std::lock_guard lock(mu_);
  // SQLite deletes its journals with a directory sync where it matters.
  if (!cut_ && files_.count(name) != 0) files_[name] = std::nullopt;
}

void PowerCut::Cut() {
  std::lock_guard lock(mu_);
  cut_ = true;
}

// Stops at the first failure, leaving the remaining files as they are. The records and the cut
// flag stay unchanged, so a second call works from the same contents. A file that is already gone
// is no error.
Error PowerCut::Restore() {
  std::lock_guard lock(mu_);
  for (const auto& [name, content] : files_) {
    if (content) {
      TRY(WriteFile(name, *content, 0600));
    } else if (Error err = RemoveFile(name); err.failed() && !Is(err, ErrNotExist)) {
      return err;
    }
  }
  // The index describes the log as it was before the cut. SQLite rebuilds it from the restored log
  // when the database is next opened.
  for (const auto& [name, unused] : main_dbs_) {
    if (Error err = RemoveFile(name + "-shm"); err.failed() && !Is(err, ErrNotExist)) return err;
  }
  return {};
}

}  // namespace quorvalis::testing
