#include "binkp/binkp.h"

#include <openssl/crypto.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/version.h"
#include "binkp/frame.h"

namespace quorvalis::binkp {

template <class T>
using Res = ::quorvalis::Result<T>;

namespace {

constexpr std::string_view kSend = "send";
constexpr std::string_view kRecv = "recv";
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string ProgramVersion() {
  std::string v(kMailerVersion);
  constexpr std::string_view prefix = "Quorvalis BBS v";
  if (v.rfind(prefix, 0) == 0) v.erase(0, prefix.size());
  return v;
}

std::string Platform() {
  utsname u{};
  std::string os = "Linux";
  if (::uname(&u) == 0) os = u.sysname;
  if (!os.empty()) os[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(os[0])));
  if (os.empty()) os = "Unknown";
  return Sprintf("%s/%d", os, sizeof(void*) * 8);
}

Res<std::int64_t> ParseNumber(std::string_view s) {
  auto v = ParseInt(s);
  bool digits = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+';
  });
  if (!v || !digits) return Errorf("parsing %q: invalid syntax", s);
  return *v;
}

// Buffered reads from the connection: frames are small and many.
class BufReader final : public mail::ByteReader {
 public:
  explicit BufReader(mail::ByteReader& in) : in_(in), buf_(64 * 1024) {}
  Res<size_t> Read(std::span<char> out) override {
    if (out.empty()) return size_t{0};
    if (pos_ == end_) {
      if (out.size() >= buf_.size()) return in_.Read(out);
      auto n = in_.Read(buf_);
      if (!n) return n.error();
      pos_ = 0;
      end_ = *n;
    }
    size_t k = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  mail::ByteReader& in_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

// Hands received data from the session's thread to the ReceiveFile handler
// through a byte ring. Either side sleeps only when it cannot go on (the
// reader on too little data, the writer on a full ring) and is woken only
// then, so a large file costs a copy per frame rather than a wake-up per frame.
class Pipe final : public mail::ByteReader {
 public:
  static constexpr size_t kMaxCapacity = 512 * 1024;
  // A waiting reader is woken once this much is there (or the data ended).
  static constexpr size_t kWakeReaderAt = 128 * 1024;

  // A file never needs more room than its size: several small files may be
  // in hand at once.
  explicit Pipe(std::int64_t file_size)
      : capacity_(static_cast<size_t>(
            std::clamp<std::int64_t>(file_size, 4096, static_cast<std::int64_t>(kMaxCapacity)))),
        ring_(capacity_) {}

  Res<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    std::unique_lock lock(mu_);
    if (used_ == 0 && !writer_closed_) {
      reader_wants_ = std::min({buf.size(), kWakeReaderAt, capacity_});
      reader_cv_.wait(lock, [&] { return used_ >= reader_wants_ || writer_closed_; });
      reader_wants_ = 0;
    }
    if (used_ == 0) {
      if (writer_err_.failed()) return writer_err_;
      return Error(ErrEOF);
    }
    size_t n = std::min(buf.size(), used_);
    size_t first = std::min(n, capacity_ - head_);
    std::memcpy(buf.data(), ring_.data() + head_, first);
    std::memcpy(buf.data() + first, ring_.data(), n - first);
    head_ = (head_ + n) % capacity_;
    used_ -= n;
    if (writer_waiting_) writer_cv_.notify_one();
    return n;
  }

  Error Write(std::string_view data) {
    std::unique_lock lock(mu_);
    while (!data.empty()) {
      if (reader_closed_) return Error::New("read/write on closed pipe");
      if (used_ == capacity_) {
        writer_waiting_ = true;
        writer_cv_.wait(lock, [&] { return used_ < capacity_ || reader_closed_; });
        writer_waiting_ = false;
        continue;
      }
      size_t tail = (head_ + used_) % capacity_;
      size_t n = std::min({data.size(), capacity_ - used_, capacity_ - tail});
      std::memcpy(ring_.data() + tail, data.data(), n);
      used_ += n;
      data.remove_prefix(n);
      if (reader_wants_ != 0 && (used_ >= reader_wants_ || used_ == capacity_)) {
        reader_cv_.notify_one();
      }
    }
    return {};
  }

  // Ends the data: the reader sees err, or the end of input when err is empty.
  void CloseWrite(Error err = {}) {
    std::lock_guard lock(mu_);
    writer_closed_ = true;
    writer_err_ = std::move(err);
    reader_cv_.notify_all();
  }

  void CloseRead() {
    std::lock_guard lock(mu_);
    reader_closed_ = true;
    writer_cv_.notify_all();
  }

 private:
  const size_t capacity_;  // bytes the ring holds
  std::mutex mu_;
  std::condition_variable reader_cv_;
  std::condition_variable writer_cv_;
  std::vector<char> ring_;
  size_t head_ = 0;
  size_t used_ = 0;
  size_t reader_wants_ = 0;  // non-zero while the reader sleeps
  bool writer_waiting_ = false;
  bool writer_closed_ = false;
  bool reader_closed_ = false;
  Error writer_err_;
};

enum class Role { kOriginator, kAnswerer };

// How often the session's watcher looks at its time limits.
constexpr auto kTimerCheckEvery = std::chrono::milliseconds(250);

// The session's connection, noting the time of every read or write that
// moved bytes: the idle limit is measured from the last of them.
class ProgressStream final : public Stream {
 public:
  ProgressStream(Stream& inner, const Clock& clock, std::atomic<std::int64_t>& last_ms)
      : inner_(inner), clock_(clock), last_ms_(last_ms) {}
  Res<size_t> Read(std::span<char> buf) override {
    auto n = inner_.Read(buf);
    if (n && *n > 0) Touch(clock_.NowUnixMillis());
    return n;
  }
  // A write counts from when it began (the time is taken before the peer
  // can have the bytes, so a clock read after they arrived cannot count).
  Error Write(std::string_view data) override {
    const std::int64_t began = clock_.NowUnixMillis();
    Error err = inner_.Write(data);
    if (err.ok() && !data.empty()) Touch(began);
    return err;
  }
  Error Close() override { return inner_.Close(); }
  bool SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    return inner_.SetReadDeadline(t);
  }

 private:
  // Only ever forward: a long write must not hide the reads made meanwhile.
  void Touch(std::int64_t at_ms) {
    std::int64_t seen = last_ms_.load(std::memory_order_relaxed);
    while (seen < at_ms &&
           !last_ms_.compare_exchange_weak(seen, at_ms, std::memory_order_relaxed)) {
    }
  }
  Stream& inner_;
  const Clock& clock_;
  std::atomic<std::int64_t>& last_ms_;
};

class Session {
 public:
  Session(const Context& ctx, Stream& conn, const Config& config, Role role, Result* result)
      : ctx_(ctx),
        clock_(config.TimerClock != nullptr ? *config.TimerClock : SystemClock()),
        started_ms_(clock_.NowUnixMillis()),
        last_progress_ms_(started_ms_),
        conn_(conn, clock_, last_progress_ms_),
        reader_(conn_),
        cfg_(config),
        role_(role),
        result_(result) {}

  Error Run() {
    // Watcher: the context bounds the whole session, and the time limits
    // the handshake and any stretch without progress, by closing the
    // connection, which ends every read and write.
    Context watch = ctx_.WithCancel();
    const bool timed = cfg_.HandshakeTimeout.count() > 0 || cfg_.IdleTimeout.count() > 0;
    Error timed_out;
    std::thread watcher([this, watch, timed, &timed_out] {
      while (!watch.Done()) {
        if (timed) {
          if (Error err = TimeLimitReached(); err.failed()) {
            timed_out = err;
            (void)conn_.Close();
            return;
          }
        }
        watch.Wait(timed ? std::chrono::nanoseconds(kTimerCheckEvery)
                         : std::chrono::nanoseconds(std::chrono::hours(1)));
      }
      if (ctx_.Done()) (void)conn_.Close();
    });
    Error err = RunUnwatched();
    watch.Cancel();
    watcher.join();  // timed_out is the watcher's until here
    if (err.failed() && timed_out.failed()) return timed_out;
    if (err.failed() && ctx_.Done()) return ctx_.Err();
    return err;
  }

 private:
  struct Pending {
    std::string name;  // decoded
    size_t index;      // in the batch's file list
  };
  struct Resend {
    std::string wire;
    std::int64_t offset;
  };
  // A received file from its M_FILE until it is confirmed or given up.
  struct Arrival {
    Arrival(InboundFile i, std::string w, std::int64_t m)
        : info(std::move(i)), wire(std::move(w)), mtime(m), pipe(info.Size) {}
    InboundFile info;
    std::string wire;
    std::int64_t mtime;  // as the peer sent it, for the M_GOT
    Pipe pipe;
    Error err;          // the handler's
    bool done = false;  // the handler has returned (guarded by in_mu_)
  };

  // The limit that has run out, if any.
  Error TimeLimitReached() const {
    const std::int64_t now = clock_.NowUnixMillis();
    auto ms = [](std::chrono::nanoseconds d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    auto secs = [](std::chrono::nanoseconds d) {
      return std::chrono::duration_cast<std::chrono::seconds>(d);
    };
    if (cfg_.HandshakeTimeout.count() > 0 && !handshake_done_.load() &&
        now - started_ms_ >= ms(cfg_.HandshakeTimeout)) {
      return Error::New(
          Sprintf("binkp: handshake not completed within %v", secs(cfg_.HandshakeTimeout)),
          ErrTimedOut);
    }
    if (cfg_.IdleTimeout.count() > 0 &&
        now - last_progress_ms_.load(std::memory_order_relaxed) >= ms(cfg_.IdleTimeout)) {
      return Error::New(Sprintf("binkp: no data moved for %v", secs(cfg_.IdleTimeout)),
                        ErrTimedOut);
    }
    return {};
  }

  Error RunUnwatched() {
    Error hs = role_ == Role::kOriginator ? OriginatorHandshake() : AnswererHandshake();
    if (hs.failed()) return Errorf("binkp: handshake: %w", hs);
    handshake_done_ = true;
    std::thread confirmer([this] { ConfirmArrivals(); });
    Error err = RunTransfer();
    {
      std::lock_guard lock(in_mu_);
      // A failed session confirms nothing more: files kept but unconfirmed
      // are sent again by the peer.
      abandon_ = err.failed();
      confirmer_stop_ = true;
      in_cv_.notify_all();
    }
    confirmer.join();
    {
      std::lock_guard lock(in_mu_);
      handlers_stop_ = true;
      handler_cv_.notify_all();
    }
    for (auto& t : handlers_) t.join();
    return err;
  }

  // ---- writing ----

  // Writes frames in one write while the caller holds writeMu_.
  Error WriteLocked(const std::vector<std::pair<bool, std::string>>& frames) {
    std::string out;
    for (const auto& [is_data, payload] : frames) {
      if (is_data) {
        out += TRY(EncodeDataFrame(payload));
      } else {
        out += TRY(EncodeCommandFrame(static_cast<Command>(payload[0]),
                                      std::string_view(payload).substr(1)));
      }
    }
    if (Error err = conn_.Write(out); err.failed()) return Errorf("binkp: write frame: %w", err);
    if (cfg_.Recorder != nullptr) {
      for (const auto& [is_data, payload] : frames) {
        cfg_.Recorder->RecordFrame(kSend, FrameLine(is_data, payload));
      }
    }
    return {};
  }

  static std::pair<bool, std::string> Cmd(Command c, std::string_view arg) {
    std::string payload(1, static_cast<char>(c));
    payload += arg;
    return {false, payload};
  }

  Error SendCommand(Command c, std::string_view arg) {
    std::lock_guard lock(write_mu_);
    return WriteLocked({Cmd(c, arg)});
  }

  // ---- reading ----

  Res<Frame> ReadFromConn() {
    Frame f;
    TRY(ReadFromConn(&f));
    return f;
  }
  Error ReadFromConn(Frame* f) {
    TRY(ReadFrame(reader_, f));
    if (cfg_.Recorder != nullptr)
      cfg_.Recorder->RecordFrame(kRecv, FrameLine(f->is_data, f->payload));
    return {};
  }

  Res<Frame> NextFrame() {
    if (!deferred_.empty()) {
      Frame f = std::move(deferred_.front());
      deferred_.pop_front();
      return f;
    }
    if (pending_) {
      Frame f = std::move(*pending_);
      pending_.reset();
      return f;
    }
    return ReadFromConn();
  }

  void NoteVersionLine(std::string_view arg) {
    auto words = Fields(arg);
    if (words.size() >= 2 && EqualFold(words.front(), "VER") &&
        EqualFold(words.back(), "binkp/1.1")) {
      peer_binkp11_ = true;
    }
  }

  // ---- handshake ----

  Error SendInfoAndAddress() {
    std::vector<std::pair<bool, std::string>> frames;
    if (!cfg_.SysName.empty()) frames.push_back(Cmd(Command::M_NUL, "SYS " + cfg_.SysName));
    if (!cfg_.Sysop.empty()) frames.push_back(Cmd(Command::M_NUL, "ZYZ " + cfg_.Sysop));
    if (!cfg_.Location.empty()) frames.push_back(Cmd(Command::M_NUL, "LOC " + cfg_.Location));
    frames.push_back(Cmd(Command::M_NUL, "NDL 115200,TCP,BINKP"));
    frames.push_back(
        Cmd(Command::M_NUL, "TIME " + FormatTimeLine(std::chrono::system_clock::now())));
    std::string version = ProgramVersion();
    frames.push_back(Cmd(Command::M_NUL, "VER Quorvalis-BinkP/" + version + " binkp/1.1"));
    // No build time is stamped into this build: the version stands in for it.
    frames.push_back(Cmd(Command::M_NUL, "BUILD " + version + " " + Platform()));
    frames.push_back(Cmd(Command::M_ADR, Join(cfg_.OurAddresses, " ")));
    std::lock_guard lock(write_mu_);
    return WriteLocked(frames);
  }

  // Reads the peer's introduction up to its M_ADR; returns the address list.
  Res<std::vector<std::string>> ReadHandshakeFrames() {
    for (;;) {
      Frame f = TRY(ReadFromConn());
      if (f.is_data) return Error::New("unexpected data frame during handshake");
      if (f.payload.empty()) return Error::New("empty command frame during handshake");
      std::string arg(f.argument());
      switch (static_cast<Command>(f.command())) {
        case Command::M_NUL:
          NoteVersionLine(arg);
          if (auto c = ParseCRAMChallenge(arg)) challenge_ = *c;
          break;
        case Command::M_ADR:
          return Fields(arg);
        case Command::M_ERR:
          return Errorf("peer reported error: %s", arg);
        case Command::M_BSY:
          return Errorf("peer busy: %s", arg);
        default:
          break;
      }
    }
  }

  Error OriginatorHandshake() {
    TRY(SendInfoAndAddress());
    result_->RemoteAddresses = TRY(ReadHandshakeFrames());
    files_ = cfg_.OutboundFiles;
    // Without a password the caller still says so with "-": answerers (binkd
    // among them) wait for an M_PWD before they go on.
    std::string pwd = "-";
    if (!cfg_.Password.empty()) {
      pwd = cfg_.Password;
      if (challenge_ && !cfg_.NoCRAM) pwd = "CRAM-MD5-" + CramDigest(cfg_.Password, *challenge_);
    }
    TRY(SendCommand(Command::M_PWD, pwd));
    for (;;) {
      Frame f = TRY(ReadFromConn());
      if (f.is_data || f.payload.empty()) return Error::New("malformed response to M_PWD");
      std::string arg(f.argument());
      switch (static_cast<Command>(f.command())) {
        case Command::M_NUL:
          NoteVersionLine(arg);
          break;
        case Command::M_OK:
          return {};
        case Command::M_ERR:
          return Errorf("authentication failed: %s", arg);
        default:
          return Errorf("unexpected response to M_PWD: %s %q", CommandName(f.command()), arg);
      }
    }
  }

  Error AnswererHandshake() {
    std::string challenge;
    if (!cfg_.Password.empty() || cfg_.PasswordForAddresses) {
      challenge = TRY(GenerateChallenge());
      std::lock_guard lock(write_mu_);
      TRY(WriteLocked({Cmd(Command::M_NUL, "OPT CRAM-MD5-" + challenge)}));
    }
    TRY(SendInfoAndAddress());
    const std::vector<std::string> addrs = TRY(ReadHandshakeFrames());
    result_->RemoteAddresses = addrs;
    files_ = cfg_.OutboundFiles;
    std::string expected = cfg_.Password;
    if (cfg_.PasswordForAddresses) {
      auto [pw, known] = cfg_.PasswordForAddresses(addrs);
      if (!known) {
        (void)SendCommand(Command::M_ERR, "unrecognized caller");
        return Errorf("peer address not recognized: %v", addrs);
      }
      expected = pw;
    }
    for (;;) {
      Frame f = TRY(ReadFromConn());
      if (!f.is_data && f.IsCommand(Command::M_NUL)) {
        NoteVersionLine(f.argument());
        continue;
      }
      if (!f.is_data && f.IsCommand(Command::M_PWD)) {
        std::string_view arg = f.argument();
        bool ok = true;
        if (!expected.empty()) {
          if (arg.size() > 8 && arg.substr(0, 9) == "CRAM-MD5-" && !challenge.empty()) {
            std::string want = CramDigest(expected, challenge);
            std::string_view got = arg.substr(9);
            ok = got.size() == want.size() &&
                 CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
          } else {
            ok = arg.size() == expected.size() &&
                 CRYPTO_memcmp(arg.data(), expected.data(), expected.size()) == 0;
          }
        }
        if (!ok) {
          (void)SendCommand(Command::M_ERR, "authentication failed");
          return Error::New("peer authentication failed");
        }
        if (cfg_.OutboundFilesForAddresses) files_ = cfg_.OutboundFilesForAddresses(addrs);
        return SendCommand(Command::M_OK, "");
      }
      if (!expected.empty()) {
        (void)SendCommand(Command::M_ERR, "password required");
        return Error::New("peer did not authenticate");
      }
      pending_ = std::move(f);
      return {};
    }
  }

  // ---- transfer ----

  Error RunTransfer() {
    std::vector<OutboundFile> files = std::move(files_);
    for (;;) {
      size_t confirmed_before;
      {
        std::lock_guard lock(mu_);
        expected_ += files.size();
        confirmed_before = confirmed_;
        peer_eob_ = false;
        stopping_ = false;
        send_failed_ = false;
        resends_.clear();
      }
      Error send_err;
      std::thread sender([&] {
        try {
          send_err = SendBatch(files);
        } catch (const std::exception& e) {
          send_err = Errorf("unexpected exception: %s", e.what());
        } catch (...) {
          send_err = Error::New("unexpected exception");
        }
        if (send_err.failed()) {
          {
            std::lock_guard lock(mu_);
            // When the receiving side failed first, its close is what made
            // this write fail: the first failure is the one to report.
            if (!stopping_) send_failed_ = true;
          }
          (void)conn_.Close();  // ends the receiving side too
        }
      });
      size_t received = 0;
      bool peer_closed = false;
      Error recv_err = ReceiveBatch(&received, &peer_closed);
      if (recv_err.failed()) {
        {
          std::lock_guard lock(mu_);
          stopping_ = true;
          cv_.notify_all();
        }
        (void)conn_.Close();  // wakes a sender blocked on a peer that stopped reading
      }
      sender.join();
      bool we_closed_for_send;
      size_t confirmed_now;
      {
        std::lock_guard lock(mu_);
        we_closed_for_send = send_failed_;
        confirmed_now = confirmed_;
      }
      if (send_err.failed() && we_closed_for_send) return Errorf("binkp: sending: %w", send_err);
      if (recv_err.failed()) return Errorf("binkp: receiving: %w", recv_err);
      if (send_err.failed()) return Errorf("binkp: sending: %w", send_err);
      // A batch moved something when the peer confirmed one of our files or
      // we received one; files the peer skipped wait for a later session.
      bool moved = confirmed_now > confirmed_before || received > 0;
      if (peer_closed || !peer_binkp11_ || !moved) return {};
      files = cfg_.RescanOutboundFiles ? cfg_.RescanOutboundFiles() : std::vector<OutboundFile>{};
    }
  }

  // Sends every file, answers the peer's M_GET requests, and ends the batch
  // with M_EOB once each file is confirmed or skipped.
  Error SendBatch(std::vector<OutboundFile>& files) {
    for (size_t i = 0; i < files.size(); i++) TRY(SendOneFile(files, i, 0, false));
    for (;;) {
      Resend job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !resends_.empty() || pending_sent_.empty(); });
        if (stopping_) return {};
        if (resends_.empty()) break;
        job = resends_.front();
        resends_.pop_front();
        auto it = pending_sent_.find(job.wire);
        if (it == pending_sent_.end()) continue;
        size_t index = it->second.index;
        lock.unlock();
        TRY(SendOneFile(files, index, job.offset, true));
      }
    }
    return SendCommand(Command::M_EOB, "");
  }

  // Marks a file as settled by the peer; confirmed files count as sent.
  void Settle(const std::string& wire, bool confirmed) {
    std::lock_guard lock(mu_);
    auto it = pending_sent_.find(wire);
    if (it == pending_sent_.end()) return;
    if (confirmed) {
      result_->FilesSent.push_back(it->second.name);
      confirmed_++;
    }
    settled_++;
    if (current_wire_ == wire) abort_current_ = true;
    pending_sent_.erase(it);
    cv_.notify_all();
  }

  Error SendOneFile(std::vector<OutboundFile>& files, size_t index, std::int64_t offset,
                    bool resend) {
    OutboundFile& f = files[index];
    const std::string wire = QuoteFileName(f.Name);
    if (resend || offset != 0) {
      auto* seeker = dynamic_cast<mail::Seeker*>(f.Data.get());
      Error err = seeker != nullptr ? seeker->Seek(offset) : Error::New("source cannot seek");
      if (err.failed() || offset > f.Size || offset < 0) {
        // Cannot resume: leave the file for a later session.
        Settle(wire, false);
        return {};
      }
    }
    {
      std::lock_guard lock(mu_);
      if (!resend) pending_sent_[wire] = Pending{f.Name, index};
      current_wire_ = wire;
      abort_current_ = false;
    }
    std::int64_t mtime =
        std::chrono::duration_cast<std::chrono::seconds>(f.ModTime.time_since_epoch()).count();
    std::lock_guard wlock(write_mu_);
    TRY(WriteLocked({Cmd(Command::M_FILE, Sprintf("%s %d %d %d", wire, f.Size, mtime, offset))}));
    std::int64_t sent = offset;
    if (f.Size == offset) {
      // binkd completes a file only on a data frame, so an empty remainder
      // still gets one (empty) frame.
      TRY(WriteLocked({{true, std::string()}}));
    }
    std::string buf(kMaxFramePayload, '\0');
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (abort_current_ || stopping_) {
          current_wire_.clear();
          return {};
        }
      }
      if (f.Data == nullptr) break;
      auto n = f.Data->Read(buf);
      if (!n) {
        if (Is(n.error(), ErrEOF)) break;
        return Errorf("read outbound file %s: %w", f.Name, n.error());
      }
      sent += static_cast<std::int64_t>(*n);
      TRY(WriteLocked({{true, buf.substr(0, *n)}}));
    }
    {
      std::lock_guard lock(mu_);
      current_wire_.clear();
    }
    if (sent != f.Size)
      return Errorf("outbound file %s: sent %d bytes, want %d", f.Name, sent, f.Size);
    return {};
  }

  // Receives until the batch ends; a batch ends only once every file
  // received in it is confirmed.
  Error ReceiveBatch(size_t* received, bool* peer_closed) {
    Error err = ReceiveFrames(received, peer_closed);
    if (err.ok()) return SettleArrivals();
    // The confirmer closes the connection when it fails: its error is the
    // cause of whatever the read saw.
    std::lock_guard lock(in_mu_);
    return confirm_err_.failed() ? confirm_err_ : err;
  }

  Error ReceiveFrames(size_t* received, bool* peer_closed) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (peer_eob_ && settled_ >= expected_) return {};
      }
      auto next = NextFrame();
      if (!next) {
        std::lock_guard lock(mu_);
        if (Is(next.error(), ErrEOF) && settled_ >= expected_) {
          *peer_closed = true;
          return {};
        }
        return next.error();
      }
      Frame f = std::move(*next);
      if (f.is_data) {
        // binkd ends an empty file with an empty data frame after its M_FILE;
        // it carries nothing.
        if (f.payload.empty()) continue;
        return Error::New("unexpected data frame outside a file transfer");
      }
      if (f.payload.empty()) return Error::New("empty command frame");
      std::string arg(f.argument());
      switch (static_cast<Command>(f.command())) {
        case Command::M_FILE: {
          bool counted = false;
          TRY(ReceiveOneFile(arg, &counted));
          if (counted) (*received)++;
          break;
        }
        case Command::M_EOB: {
          std::lock_guard lock(mu_);
          peer_eob_ = true;
          break;
        }
        case Command::M_GOT:
        case Command::M_SKIP: {
          auto words = Fields(arg);
          if (words.empty()) {
            return Errorf("malformed %s argument %q", CommandName(f.command()), arg);
          }
          Settle(words[0], f.IsCommand(Command::M_GOT));
          break;
        }
        case Command::M_GET: {
          auto words = Fields(arg);
          if (words.size() < 4) return Errorf("malformed M_GET argument %q", arg);
          auto offset = ParseNumber(words[3]);
          if (!offset) return Errorf("malformed M_GET argument %q", arg);
          std::lock_guard lock(mu_);
          if (pending_sent_.count(words[0]) != 0) {
            resends_.push_back(Resend{words[0], *offset});
            if (current_wire_ == words[0]) abort_current_ = true;
            cv_.notify_all();
          }
          break;
        }
        case Command::M_ERR:
          return Errorf("peer reported error: %s", arg);
        case Command::M_BSY:
          return Errorf("peer busy: %s", arg);
        default:
          break;
      }
    }
  }

  Error ReceiveOneFile(const std::string& arg, bool* counted) {
    auto words = Fields(arg);
    if (words.size() < 2) return Errorf("malformed M_FILE argument %q", arg);
    const std::string wire = words[0];
    InboundFile info;
    info.Name = DequoteFileName(wire);
    auto size = ParseNumber(words[1]);
    if (!size || *size < 0) {
      Error cause = size ? Error::New("negative size") : size.error();
      return Errorf("malformed M_FILE size in %q: %w", arg, cause);
    }
    info.Size = *size;
    std::int64_t mtime = 0;
    if (words.size() >= 3) {
      if (auto t = ParseNumber(words[2])) {
        mtime = *t;
        // The peer's number is echoed back as it came; the time itself is
        // kept within what a clock can hold.
        constexpr std::int64_t kMaxSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count() -
            1;
        info.ModTime =
            TimePoint(std::chrono::seconds(std::clamp(mtime, -kMaxSeconds, kMaxSeconds)));
      }
    }

    info.Seq = ++received_seq_;
    {
      std::unique_lock lock(in_mu_);
      const size_t limit = static_cast<size_t>(std::max(cfg_.FilesInFlight, 1));
      in_cv_.wait(lock, [&] { return in_hand_ < limit || confirm_err_.failed(); });
      if (confirm_err_.failed()) return confirm_err_;
      in_hand_++;
    }
    auto arrival = std::make_unique<Arrival>(std::move(info), wire, mtime);
    Arrival& a = *arrival;
    StartHandler(a);
    // A file that does not arrive whole is given up here and never confirmed.
    auto give_up = [&](Error reader_end) {
      a.pipe.CloseWrite(std::move(reader_end));
      std::unique_lock lock(in_mu_);
      in_cv_.wait(lock, [&] { return a.done; });
      in_hand_--;
      in_cv_.notify_all();
    };

    const std::string& name = a.info.Name;
    const std::int64_t want = a.info.Size;
    std::int64_t got = 0;
    Frame f;  // reused: data frames of one size need no new storage
    while (got < want) {
      if (Error read_err = ReadFromConn(&f); read_err.failed()) {
        // The connection ending is no end of the file: the handler must not
        // take a truncated file for a whole one.
        Error err = Is(read_err, ErrEOF) ? Error(ErrUnexpectedEOF) : read_err;
        give_up(err);
        return err;
      }
      if (f.is_data) {
        got += static_cast<std::int64_t>(f.payload.size());
        if (Error err = a.pipe.Write(f.payload); err.failed()) {
          give_up(err);
          if (a.err.failed()) return Errorf("handling received file %s: %w", name, a.err);
          return Errorf("deliver received data for %s: %w", name, err);
        }
        continue;
      }
      if (f.payload.empty() || f.IsCommand(Command::M_FILE)) {
        give_up(Error::New("unexpected command frame mid-file"));
        return Errorf("unexpected command frame mid-transfer of %s", name);
      }
      std::string fa(f.argument());
      switch (static_cast<Command>(f.command())) {
        case Command::M_EOB:
          give_up(Errorf("peer sent M_EOB before finishing %s (%d/%d bytes)", name, got, want));
          pending_ = std::move(f);
          return {};
        case Command::M_ERR:
          give_up(Errorf("peer ended the session during %s", name));
          return Errorf("peer reported error: %s", fa);
        case Command::M_BSY:
          give_up(Errorf("peer ended the session during %s", name));
          return Errorf("peer busy: %s", fa);
        default:
          deferred_.push_back(std::exchange(f, Frame()));
          break;
      }
    }
    // The handler may still be at work (syncing the file, say): the
    // confirmer waits for it while this thread reads the next file.
    a.pipe.CloseWrite();
    {
      std::lock_guard lock(in_mu_);
      arrivals_.push_back(std::move(arrival));
      in_cv_.notify_all();
    }
    *counted = true;
    return {};
  }

  // Runs ReceiveFile for a on a handler thread. Threads are kept for the
  // session: one per file would cost more than a small file's own work.
  void StartHandler(Arrival& a) {
    std::lock_guard lock(in_mu_);
    jobs_.push_back(&a);
    // Every file in hand has at most one thread, so these stay within
    // FilesInFlight.
    if (jobs_.size() > idle_handlers_) {
      handlers_.emplace_back([this] { RunHandlers(); });
    } else {
      handler_cv_.notify_one();
    }
  }

  void RunHandlers() {
    std::unique_lock lock(in_mu_);
    for (;;) {
      while (jobs_.empty() && !handlers_stop_) {
        idle_handlers_++;
        handler_cv_.wait(lock);
        idle_handlers_--;
      }
      if (jobs_.empty()) return;
      Arrival& a = *jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      try {
        if (cfg_.ReceiveFile) {
          a.err = cfg_.ReceiveFile(a.info, a.pipe);
        } else {
          char buf[32768];
          while (a.pipe.Read(buf).ok()) {
          }
        }
      } catch (const std::exception& e) {
        a.err = Errorf("unexpected exception: %s", e.what());
      } catch (...) {
        a.err = Error::New("unexpected exception");
      }
      a.pipe.CloseRead();
      lock.lock();
      a.done = true;
      in_cv_.notify_all();
    }
  }

  // Confirms received files in the order they arrived, each once its handler
  // has returned, until the session ends.
  void ConfirmArrivals() {
    for (;;) {
      std::unique_ptr<Arrival> a;
      bool confirm;
      {
        std::unique_lock lock(in_mu_);
        in_cv_.wait(lock, [&] { return !arrivals_.empty() || confirmer_stop_; });
        if (arrivals_.empty()) return;
        a = std::move(arrivals_.front());
        arrivals_.pop_front();
        confirm = !abandon_ && confirm_err_.ok();
        in_cv_.wait(lock, [&] { return a->done; });
      }
      Error err;
      if (confirm) {
        try {
          err = Confirm(*a);
        } catch (const std::exception& e) {
          err =
              Errorf("handling received file %s: unexpected exception: %s", a->info.Name, e.what());
        } catch (...) {
          err = Errorf("handling received file %s: unexpected exception", a->info.Name);
        }
      }
      {
        std::lock_guard lock(in_mu_);
        in_hand_--;
        if (err.failed() && confirm_err_.ok()) confirm_err_ = err;
        in_cv_.notify_all();
      }
      if (err.failed()) {
        {
          std::lock_guard lock(mu_);
          stopping_ = true;
          cv_.notify_all();
        }
        (void)conn_.Close();  // wakes the reading side, which then ends the session
      }
    }
  }

  Error Confirm(Arrival& a) {
    // The peer may delete the file once it has our M_GOT: confirm only what
    // the handler has taken (and, for the mailer, stored safely).
    if (a.err.failed()) return Errorf("handling received file %s: %w", a.info.Name, a.err);
    TRY(SendCommand(Command::M_GOT, Sprintf("%s %d %d", a.wire, a.info.Size, a.mtime)));
    {
      std::lock_guard lock(mu_);
      result_->FilesReceived.push_back(a.info.Name);
    }
    if (cfg_.FileReceived) {
      if (Error err = cfg_.FileReceived(a.info); err.failed())
        return Errorf("handling received file %s: %w", a.info.Name, err);
    }
    return {};
  }

  // Waits until every file handed to the confirmer is confirmed or failed.
  Error SettleArrivals() {
    std::unique_lock lock(in_mu_);
    in_cv_.wait(lock, [&] { return in_hand_ == 0 || confirm_err_.failed(); });
    return confirm_err_;
  }

  Context ctx_;
  const Clock& clock_;
  const std::int64_t started_ms_;
  std::atomic<std::int64_t> last_progress_ms_;
  std::atomic<bool> handshake_done_{false};
  ProgressStream conn_;
  BufReader reader_;
  const Config& cfg_;
  Role role_;
  Result* result_;
  std::vector<OutboundFile> files_;
  std::optional<std::string> challenge_;  // offered by the peer
  bool peer_binkp11_ = false;
  std::optional<Frame> pending_;
  std::deque<Frame> deferred_;

  std::mutex write_mu_;
  // mu_ guards everything below and result_'s lists.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Pending> pending_sent_;  // by wire name, awaiting M_GOT
  std::deque<Resend> resends_;
  std::string current_wire_;
  bool abort_current_ = false;
  bool stopping_ = false;
  bool send_failed_ = false;
  bool peer_eob_ = false;
  size_t expected_ = 0;
  size_t confirmed_ = 0;
  size_t settled_ = 0;

  std::uint64_t received_seq_ = 0;  // the session's reading thread only
  // in_mu_ guards everything below.
  std::mutex in_mu_;
  std::condition_variable in_cv_;
  std::deque<std::unique_ptr<Arrival>> arrivals_;  // received whole, awaiting the confirmer
  size_t in_hand_ = 0;                             // files begun and not yet settled
  Error confirm_err_;                              // the first failure to confirm; ends the session
  bool confirmer_stop_ = false;
  bool abandon_ = false;
  std::condition_variable handler_cv_;
  std::deque<Arrival*> jobs_;  // waiting for a handler thread
  std::vector<std::thread> handlers_;
  size_t idle_handlers_ = 0;
  bool handlers_stop_ = false;
};

// Lets the peer close first, so that our last frames are not lost to a reset.
void WaitForPeerToCloseFirst(Stream& conn) {
  if (!conn.SetReadDeadline(std::chrono::steady_clock::now() + closeGracePeriod)) return;
  char buf[4096];
  while (conn.Read(buf).ok()) {
  }
}

}  // namespace

std::string FormatTimeLine(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d %s%02d%02d", kWeekdays[tm.tm_wday], tm.tm_mday,
                 kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 std::string(1, sign), off / 60, off % 60);
}

Error Dial(const Context& ctx, std::string_view address, const Config& config, Result* result) {
  if (config.OurAddresses.empty())
    return Errorf("binkp: dial %s: no OurAddresses configured", address);
  // Connecting is part of the handshake's time.
  Context dial_ctx =
      config.HandshakeTimeout.count() > 0 ? ctx.WithTimeout(config.HandshakeTimeout) : ctx;
  auto conn = quorvalis::Dial(dial_ctx, address);
  if (!conn) return Errorf("binkp: dial %s: %w", address, conn.error());
  TcpStream stream(**conn);
  Session session(ctx, stream, config, Role::kOriginator, result);
  Error err = session.Run();
  if (err.ok()) WaitForPeerToCloseFirst(stream);
  (void)(*conn)->Close();
  return err;
}

Error DialStream(const Context& ctx, Stream& conn, const Config& config, Result* result) {
  if (config.OurAddresses.empty()) return Error::New("binkp: dial: no OurAddresses configured");
  Session session(ctx, conn, config, Role::kOriginator, result);
  return session.Run();
}

Error Answer(const Context& ctx, Stream& conn, const Config& config, Result* result) {
  if (config.OurAddresses.empty()) return Error::New("binkp: answer: no OurAddresses configured");
  Session session(ctx, conn, config, Role::kAnswerer, result);
  return session.Run();
}

Error Answer(const Context& ctx, TcpConn& conn, const Config& config, Result* result) {
  TcpStream stream(conn);
  return Answer(ctx, stream, config, result);
}

}  // namespace quorvalis::binkp
