// Poll and Answer: one BinkP session each through a LinkExchange; they
// differ only in dialling or accepting.
#include "base/format.h"
#include "tosser/link_exchange.h"
#include "tosser/schedule.h"

namespace quorvalis::tosser {

namespace {

// Null when there is no store or the store fails to begin: a transcript is optional, so its
// failure doesn't stop the session.
std::unique_ptr<binkplog::Recorder> BeginTranscript(binkplog::Store* store,
                                                    std::string_view direction,
                                                    std::string_view address,
                                                    std::string_view host) {
  if (!store) return nullptr;
  auto rec = store->Begin(direction, address, host);
  if (!rec) return nullptr;
  return std::move(*rec);
}

// Accepts the null that BeginTranscript may return. Finish's own errors are dropped, so the
// session's result stands.
void FinishTranscript(binkplog::Recorder* rec, const Error& err) {
  if (!rec) return;
  if (err.failed()) {
    (void)rec->Finish("error", err.Text());
  } else {
    (void)rec->Finish("ok", "");
  }
}

}  // namespace

quorvalis::Result<Result> Poll(const Context& ctx, const std::vector<std::string>& our_addresses,
                               const std::string& system_name, const config::BinkpUplink& link,
                               const std::vector<config::BinkpUplink>& all_links,
                               const Stores& stores) {
  LinkExchange exchange(our_addresses, system_name, all_links, stores);
  // Comes before the transcript and the dialling, so unusable addresses return here with neither
  // begun.
  TRY(exchange.ForLink(link));
  auto transcript = BeginTranscript(stores.transcripts, "outbound", link.address, link.host);
  binkp::SessionSummary session;
  Error err =
      binkp::Dial(ctx, link.host, exchange.SessionConfig(transcript.get()), exchange, &session);
  FinishTranscript(transcript.get(), err);
  // Finish runs after a failed session too, because mail the peer confirmed before the failure
  // must still be marked sent.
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
  // The address is left empty since the caller is known only by host until the session has matched
  // it to a link.
  auto transcript = BeginTranscript(stores.transcripts, "inbound", "", peer_host);
  binkp::SessionSummary session;
  Error err =
      binkp::Answer(ctx, conn, exchange.SessionConfig(transcript.get()), exchange, &session);
  // A caller that matched no link leaves link() empty and the address blank; it is set before the
  // transcript is finished.
  if (transcript && exchange.link()) transcript->SetPeerAddress(exchange.link()->address);
  FinishTranscript(transcript.get(), err);
  return exchange.Finish(
      err.failed() ? Errorf("tosser: answering inbound session: %w", err) : Error(), session);
}

}  // namespace quorvalis::tosser
