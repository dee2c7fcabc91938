// Outbound files streamed from disk.
#include <algorithm>

#include "binkp/binkp.h"

namespace quorvalis::binkp {

namespace {

// Opens the file at its first read and closes it at its end, so a session
// offering many files holds one descriptor at a time; yields at most `size`
// bytes, the count the peer was announced.
class DiskSource final : public mail::ByteReader, public mail::Seeker {
 public:
  DiskSource(std::string path, std::int64_t size) : path_(std::move(path)), size_(size) {}

  quorvalis::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (offset_ >= size_) {
      file_.reset();
      return Error(ErrEOF);
    }
    if (!file_) {
      file_ = TRY(mail::FileReader::Open(path_));
      if (offset_ > 0) TRY(file_->Seek(offset_));
    }
    size_t want = static_cast<size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size_ - offset_));
    auto n = file_->Read(buf.first(want));
    if (!n) {
      file_.reset();
      return n.error();
    }
    offset_ += static_cast<std::int64_t>(*n);
    return *n;
  }

  Error Seek(std::int64_t offset) override {
    if (offset < 0 || offset > size_) return Error::New("seek outside " + path_);
    offset_ = offset;
    if (file_) return file_->Seek(offset);
    return {};
  }

 private:
  std::string path_;
  std::int64_t size_;
  std::int64_t offset_ = 0;
  std::unique_ptr<mail::FileReader> file_;
};

}  // namespace

OutboundFile FileFromDisk(std::string name, std::string path, std::int64_t size,
                          TimePoint mod_time) {
  OutboundFile f;
  f.Name = std::move(name);
  f.Size = size;
  f.ModTime = mod_time;
  f.Data = std::make_shared<DiskSource>(std::move(path), size);
  return f;
}

}  // namespace quorvalis::binkp
