/*
 * Keeps one-time download links in memory: Issue files an entry under a random token, Take claims
 * it for one transfer, and the end of the claim settles it. An entry goes from kReady to kSending
 * and then to kDone, or back to kReady if the transfer broke off. The map, the handle and the
 * claim share it, so an entry erased from the map stays valid for its holders. One mutex guards
 * the map and the states.
 */
#include "web/links.h"

#include <openssl/rand.h>

#include <array>

#include "base/strings.h"

namespace quorvalis::web {

// All fields but state are set before the entry enters the map and not changed later, so a claim
// reads path and name without the lock.
struct Links::Entry {
  std::string token, path, name, ip;
  std::chrono::steady_clock::time_point expires;
  enum class State { kReady, kSending, kDone } state = State::kReady;
};

class Links::Handle final : public DownloadLink {
 public:
  Handle(Links* links, std::shared_ptr<Entry> entry, std::string url)
      : links_(links), entry_(std::move(entry)), url_(std::move(url)) {}
  // Dropping the handle withdraws the link. It goes through a plain pointer, so the Links object
  // must outlive its handles.
  ~Handle() override { links_->Withdraw(entry_); }
  std::string URL() const override { return url_; }
  bool Downloaded() override { return links_->Downloaded(entry_); }

 private:
  Links* links_;
  std::shared_ptr<Entry> entry_;
  std::string url_;
};

Result<std::unique_ptr<DownloadLink>> Links::Issue(const std::string& path,
                                                   const std::string& name, const std::string& ip,
                                                   const std::string& base_url) {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Error::New("web: no random bytes for a download link");
  }
  // 16 random bytes become 32 hex digits.
  const std::string token = HexLower(raw);
  auto entry = std::make_shared<Entry>();
  entry->token = token;
  entry->path = path;
  entry->name = name;
  entry->ip = ip;
  {
    std::lock_guard lock(mu_);
    Sweep();
    entry->expires = now_() + kLinkLifetime;
    entries_[token] = entry;
  }
  return std::unique_ptr<DownloadLink>(
      std::make_unique<Handle>(this, std::move(entry), base_url + "/dl/" + token));
}

// The caller must hold mu_. Entries being sent are spared even past their time, so a slow transfer
// is not cut off.
void Links::Sweep() {
  const auto now = now_();
  std::erase_if(entries_, [&](const auto& kv) {
    return kv.second->state == Entry::State::kReady && now >= kv.second->expires;
  });
}

Result<Links::Claim> Links::Take(const std::string& token, const std::string& ip) {
  std::lock_guard lock(mu_);
  Sweep();
  auto it = entries_.find(token);
  // Lapsed, used and withdrawn links all end here, as they are no longer in the map.
  if (it == entries_.end()) return Error(ErrLinkUnknown);
  const std::shared_ptr<Entry>& e = it->second;
  if (e->ip != ip) return Error(ErrLinkForeign);
  if (e->state != Entry::State::kReady) return Error(ErrLinkBusy);
  e->state = Entry::State::kSending;
  return Claim(this, e);
}

void Links::Settle(const std::shared_ptr<Entry>& entry, bool finished) {
  std::lock_guard lock(mu_);
  if (entry->state != Entry::State::kSending) return;
  entry->state = finished ? Entry::State::kDone : Entry::State::kReady;
  // One download: a link used up is gone. One that broke stays for another
  // try until it lapses.
  if (finished) entries_.erase(entry->token);
  settled_.notify_all();
}

void Links::Withdraw(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mu_);
  // A download under way keeps its claim (and the file it opened).
  entries_.erase(entry->token);
}

// Blocks while a transfer runs, with no time limit, but returns false at once if none was started.
bool Links::Downloaded(const std::shared_ptr<Entry>& entry) {
  std::unique_lock lock(mu_);
  settled_.wait(lock, [&] { return entry->state != Entry::State::kSending; });
  return entry->state == Entry::State::kDone;
}

size_t Links::Count() {
  std::lock_guard lock(mu_);
  Sweep();
  return entries_.size();
}

Links::Claim::~Claim() {
  if (entry_) links_->Settle(entry_, false);
}

const std::string& Links::Claim::Path() const { return entry_->path; }
const std::string& Links::Claim::Name() const { return entry_->name; }

void Links::Claim::Finish() {
  links_->Settle(entry_, true);
  // Clearing entry_ keeps the destructor from settling again; Path and Name must not be called
  // after this.
  entry_.reset();
}

}  // namespace quorvalis::web
