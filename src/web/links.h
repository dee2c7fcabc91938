// One-time download links for callers in a web browser, who have no ZMODEM:
// a link names one file by a random 128-bit token, works for one whole
// download from the caller's own address, and lapses after kLinkLifetime or
// when the screen that offered it withdraws it.
//
// Thread-safety: Links may be used from every thread (the caller's visit
// issues, the HTTP connection claims); a Claim belongs to the thread serving
// its download.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/conn.h"
#include "base/result.h"

namespace quorvalis::web {

inline constexpr std::chrono::minutes kLinkLifetime{10};

// Why a link cannot be used (the HTTP status follows from which).
inline constexpr ErrorKind ErrLinkUnknown{"web: unknown or expired download link"};
inline constexpr ErrorKind ErrLinkForeign{"web: download link of another caller"};
inline constexpr ErrorKind ErrLinkBusy{"web: download link in use"};

class Links {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit Links(Now now = std::chrono::steady_clock::now) : now_(std::move(now)) {}
  Links(const Links&) = delete;
  Links& operator=(const Links&) = delete;

  // A link for the caller at ip to fetch path, named name; its URL is
  // base_url + "/dl/" + token. Withdrawn when the handle goes.
  Result<std::unique_ptr<DownloadLink>> Issue(const std::string& path, const std::string& name,
                                              const std::string& ip, const std::string& base_url);

  struct Entry;
  // The right to send one link's file once.
  class Claim {
   public:
    Claim(Links* links, std::shared_ptr<Entry> entry) : links_(links), entry_(std::move(entry)) {}
    Claim(Claim&&) = default;
    // A claim dropped unfinished gives the link back (a download that broke).
    ~Claim();
    const std::string& Path() const;
    const std::string& Name() const;
    // The whole file went out: the link is used up.
    void Finish();

   private:
    Links* links_;
    std::shared_ptr<Entry> entry_;
  };
  // Claims the link of token for a download by ip.
  Result<Claim> Take(const std::string& token, const std::string& ip);

  // Links issued and not yet used up, withdrawn or expired.
  size_t Count();

 private:
  class Handle;
  void Sweep();  // mu_ held
  void Settle(const std::shared_ptr<Entry>& entry, bool finished);
  void Withdraw(const std::shared_ptr<Entry>& entry);
  bool Downloaded(const std::shared_ptr<Entry>& entry);

  const Now now_;
  std::mutex mu_;
  std::condition_variable settled_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // by token
};

}  // namespace quorvalis::web
