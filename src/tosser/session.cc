// Poll and Answer: one BinkP session each through a LinkExchange; they
// differ only in dialling or accepting.

#include "base/format.h"
#include "base/strings.h"
#include "tosser/internal.h"
#include "tosser/link_exchange.h"
#include "tosser/schedule.h"

namespace quorvalis::tosser {

namespace {

std::unique_ptr<binkplog::Recorder> beginTranscript(binkplog::Store* store,
                                                    std::string_view direction,
                                                    std::string_view address,
                                                    std::string_view host) {
  if (!store) return nullptr;
  auto rec = store->Begin(direction, address, host);
  if (!rec) return nullptr;
  return std::move(*rec);
}

void finishTranscript(binkplog::Recorder* rec, const Error& err) {
  if (!rec) return;
  if (err.failed()) {
    (void)rec->Finish("error", err.Text());
  } else {
    (void)rec->Finish("ok", "");
  }
}

}  // namespace

mail::Address ourAddressForUplink(const std::vector<std::string>& candidates,
                                  const mail::Address& link_address) {
  for (const auto& c : candidates) {
    auto a = mail::ParseAddress(c);
    if (a && a->Zone == link_address.Zone) return *a;
  }
  // The first candidate as given, or the zero address when it does not parse.
  if (!candidates.empty()) {
    auto a = mail::ParseAddress(candidates.front());
    if (a) return *a;
  }
  return mail::Address{};
}

std::optional<config::BinkpUplink> matchUplink(const std::vector<std::string>& peer_addresses,
                                               const std::vector<config::BinkpUplink>& links) {
  for (const auto& p : peer_addresses) {
    auto a = mail::ParseAddress(TrimSpace(p));
    if (!a) continue;
    for (const auto& l : links) {
      auto la = mail::ParseAddress(l.address);
      if (la && *la == *a) return l;
    }
  }
  return std::nullopt;
}

std::vector<std::string> acceptedLinkPasswords(const config::BinkpUplink& link,
                                               const std::vector<config::BinkpUplink>& links,
                                               std::string config::BinkpUplink::*field) {
  std::vector<std::string> out;
  auto add = [&](const std::string& pw) {
    if (pw.empty()) return;
    for (const auto& have : out) {
      if (EqualFold(have, pw)) return;
    }
    out.push_back(pw);
  };
  add(link.*field);
  for (const auto& l : links) {
    if (l.host == link.host) add(l.*field);
  }
  return out;
}

std::vector<std::string> acceptedPacketPasswords(const config::BinkpUplink& link,
                                                 const std::vector<config::BinkpUplink>& links) {
  return acceptedLinkPasswords(link, links, &config::BinkpUplink::packet_password);
}

quorvalis::Result<Result> Poll(const Context& ctx, const std::vector<std::string>& our_addresses,
                               const std::string& system_name, const config::BinkpUplink& link,
                               const std::vector<config::BinkpUplink>& all_links,
                               const Stores& stores) {
  LinkExchange exchange(our_addresses, system_name, all_links, stores);
  TRY(exchange.ForLink(link));
  auto transcript = beginTranscript(stores.transcripts, "outbound", link.address, link.host);
  binkp::SessionSummary session;
  Error err = binkp::Dial(ctx, link.host, exchange.SessionConfig(transcript.get()), exchange,
                          &session);
  finishTranscript(transcript.get(), err);
  return exchange.Finish(err.failed() ? Errorf("tosser: polling %s: %w", link.host, err) : Error(),
                         session);
}

quorvalis::Result<Result> Answer(const Context& ctx, binkp::Stream& conn,
                                 std::string_view peer_host,
                                 const std::vector<std::string>& our_addresses,
                                 const std::string& system_name,
                                 const std::vector<config::BinkpUplink>& all_links,
                                 const Stores& stores) {
  LinkExchange exchange(our_addresses, system_name, all_links, stores);
  auto transcript = beginTranscript(stores.transcripts, "inbound", "", peer_host);
  binkp::SessionSummary session;
  Error err =
      binkp::Answer(ctx, conn, exchange.SessionConfig(transcript.get()), exchange, &session);
  if (transcript && exchange.link()) transcript->SetPeerAddress(exchange.link()->address);
  finishTranscript(transcript.get(), err);
  return exchange.Finish(
      err.failed() ? Errorf("tosser: answering inbound session: %w", err) : Error(), session);
}

}  // namespace quorvalis::tosser
