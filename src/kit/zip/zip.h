// ZIP archives: reading entries with bounds (archives come from callers and
// peers, so a small file must not expand into unbounded memory) and writing
// deflated entries in a chosen order. One place for libzip's handles and
// error codes.
//
// Thread-safety: a Reader or Writer belongs to one thread; separate objects
// may be used concurrently.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvalis::zip {

// An entry that holds more than the reader's bound.
inline constexpr ErrorKind ErrTooLarge{"zip: entry larger than allowed"};

// Whether the first bytes are a ZIP local header or an empty archive's end
// record ("PK" 03 04 or "PK" 05 06).
bool HasZipMagic(std::string_view head);

class Reader {
 public:
  // An archive in memory; data must outlive the reader.
  static Result<Reader> FromBytes(std::string_view data);
  static Result<Reader> FromFile(const std::string& path);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Entry names in archive order, directories included (they end in "/").
  const std::vector<std::string>& Names() const { return names_; }
  // The uncompressed size the archive claims for entry index. Only a hint
  // for choosing entries: the reads below hold their bound whatever it says.
  Result<std::uint64_t> DeclaredSize(size_t index) const;
  // Hands the uncompressed bytes of entry index to sink piece by piece (a
  // piece at a time in memory) and returns how many there were. An entry
  // larger than max_bytes fails (Is(err, ErrTooLarge)) once max_bytes have
  // been handed over; the sink must then drop what it got. A sink error ends
  // the read with that error.
  using Sink = std::function<Error(std::string_view piece)>;
  Result<std::uint64_t> Stream(size_t index, std::uint64_t max_bytes, const Sink& sink);
  // The uncompressed bytes of entry index; an entry larger than max_bytes
  // fails (Is(err, ErrTooLarge)) without reading past the bound.
  Result<std::string> Read(size_t index, size_t max_bytes);
  // At most the first max_bytes of entry index; a longer entry is cut, not
  // refused (for descriptions, where only the head is shown).
  Result<std::string> ReadPrefix(size_t index, size_t max_bytes);

 private:
  struct Handle;
  explicit Reader(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
  std::vector<std::string> names_;
};

// Writes an archive to path (created or truncated with mode before the umask)
// when Finish succeeds; entries keep the order in which they were added.
// The umask is never changed (other threads may be creating files).
class Writer {
 public:
  static Result<Writer> Create(const std::string& path, mode_t mode = 0666);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  // Adds an entry compressed with deflate.
  Error Add(const std::string& name, std::string data);
  // Adds the file at path as an entry (name in UTF-8), deflated; its bytes
  // are read at Finish, a piece at a time, so it may be larger than memory.
  Error AddFile(const std::string& name, const std::string& path);
  Error Finish();

 private:
  struct Handle;
  explicit Writer(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

}  // namespace quorvalis::zip
