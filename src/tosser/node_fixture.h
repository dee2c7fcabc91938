// A node for the tosser's tests (robot, points, forwarding, file echoes): its
// database, every store a session works with, and packets made the way a
// peer makes them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "forwarding/echo_forward.h"
#include "forwarding/links.h"
#include "testing/testing.h"
#include "tosser/inbound.h"
#include "tosser/outbound.h"
#include "tosser/points.h"

namespace quorvalis::tosser::fixture {

// Only address and host are filled in; a test that needs a network, a password or the downlink
// flag sets it on the returned link.
inline config::BinkpUplink Link(std::string address, std::string host) {
  config::BinkpUplink l;
  l.address = std::move(address);
  l.host = std::move(host);
  return l;
}

// The text must parse: the result is dereferenced without a check.
inline mail::Address Addr(std::string_view text) { return *mail::ParseAddress(text); }

struct Node {
  testing::TempDir tmp;
  // Members are built in declaration order and destroyed in reverse, so the directory exists
  // before the database opens in it, and the stores go before the database they use.
  std::unique_ptr<db::Database> db = std::move(*db::Open(tmp.Join("data/q.sqlite")));
  netmail::Store netmail{*db};
  message::Store messages{*db};
  user::Store users{*db};
  file::Store files{*db, tmp.Join("files")};
  areafix::EchoStore echo{*db};
  areafix::FileStore file_echo{*db};
  Stores stores{
      .netmail = netmail, .messages = messages, .users = users, .sysop = "", .location = ""};

  // With this set, buildOutboundBundle also selects forwarded echomail.
  Node() { stores.echo_subscriptions = &echo; }

  std::int64_t User(const std::string& name) {
    // A failed EXPECT doesn't stop the test: the caller goes on with id 0.
    auto u = users.RegisterNew(name, "secret123", 10, user::Approval::kValidated);
    EXPECT_TRUE(u.ok()) << name;
    return u.ok() ? u->ID : 0;
  }
  std::int64_t Area(const std::string& tag, const std::string& name,
                    const std::string& network = "fidonet") {
    auto a = messages.CreateArea(tag, name, "", network, 0, 0);
    EXPECT_TRUE(a.ok()) << tag;
    return a.ok() ? a->ID : 0;
  }
  void Grant(const std::string& host, const std::string& tag,
             const std::string& table = "echo_area_grants") {
    // A table name can't be a bound parameter, so it is joined into the SQL; the table needs
    // uplink_host and area_tag columns. ASSERT_TRUE leaves only this helper, not the calling test.
    ASSERT_TRUE(
        db->Run("INSERT INTO " + table + " (uplink_host, area_tag) VALUES (?, ?)", host, tag).ok());
  }
  // A remote message as tossing stores it.
  std::int64_t Remote(std::int64_t area, const std::string& body, const std::string& msgid = "",
                      TimePoint at = std::chrono::system_clock::now()) {
    auto m = messages.ReceiveEcho(area, "Far Away", "Subj", body, msgid, at);
    EXPECT_TRUE(m.ok());
    return m.ok() ? m->message.ID : 0;
  }
  std::int64_t Int(const std::string& sql) {
    // Stays -1 when no row is read, so a failed query can't pass for a count of 0.
    std::int64_t n = -1;
    EXPECT_TRUE(db->QueryRow(sql, [&](const db::Row& r) { n = r.Int(0); }).ok()) << sql;
    return n;
  }
  std::vector<netmail::Message> Outbound() { return *netmail.PendingOutbound(); }
};

// A node with a file base taking file echoes: the archive, Filefix's
// subscriptions and the files in its stores, no Areafix.
struct FileNode : Node {
  archive::Store archive{*db, archive::Store::DirFor(tmp.Join("data/q.sqlite"))};

  FileNode() {
    // Node's constructor has already run and set this, so it has to be cleared here.
    stores.echo_subscriptions = nullptr;
    stores.archive = &archive;
    stores.file_subscriptions = &file_echo;
    stores.files = &files;
  }
};

struct PacketMsg {
  std::string from_addr = "2:5020/3";
  std::string to_addr = "2:5020/1";
  std::string to = "All";
  std::string from = "Remote Person";
  std::string subject = "Hi";
  // Goes into the packet as given: for echomail a test starts it with its own area line, such as
  // "AREA:TEST\r".
  std::string body;
  mail::MessageAttr attr = 0;
};

inline std::string Packet(const std::vector<PacketMsg>& msgs) {
  mail::StringWriter out;
  mail::PacketHeader h;
  // The first message's sender stands for the whole packet; later messages may name other senders
  // in their own headers.
  h.OrigAddr = Addr(msgs.empty() ? "2:5020/3" : msgs[0].from_addr);
  h.DestAddr = Addr("2:5020/1");
  h.Created = std::chrono::system_clock::now();
  auto w = mail::NewWriter(out, h);
  EXPECT_TRUE(w.ok());
  for (const auto& m : msgs) {
    mail::Message msg;
    msg.OrigAddr = Addr(m.from_addr);
    msg.DestAddr = Addr(m.to_addr);
    msg.ToName = m.to;
    msg.FromName = m.from;
    msg.Subject = m.subject;
    msg.Body = m.body;
    msg.Attr = m.attr;
    msg.SkipTZUTCKludge = true;
    // 24 * 30 = 720 hours, so the written date lies 30 days before the packet's creation.
    msg.Written = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
    EXPECT_TRUE(w->WriteMessage(msg).ok());
  }
  EXPECT_TRUE(w->Close().ok());
  return out.str();
}

// The messages of a packet as a peer reads them.
inline std::vector<mail::Message> ReadPacket(const std::string& data) {
  mail::StringReader in(data);
  auto r = mail::NewReader(in);
  EXPECT_TRUE(r.ok());
  std::vector<mail::Message> out;
  if (!r.ok()) return out;
  for (;;) {
    auto m = r->ReadMessage();
    if (!m) {
      // The end of the packet arrives as an error too; any other error fails the test, yet the
      // messages read so far are returned.
      EXPECT_TRUE(Is(m.error(), mail::ErrEndOfPacket)) << m.error().Text();
      return out;
    }
    out.push_back(std::move(*m));
  }
}

inline std::string PacketOf(const outboundBundle& b) {
  if (b.outFiles.empty()) return "";
  // buildOutboundBundle puts the packet ahead of forwarded files, so index 0 is the packet
  // whenever there is mail; with files alone it is a TIC. Reading uses up the shared reader, so
  // call this once per bundle.
  auto data = mail::ReadAll(*b.outFiles[0].Data);
  EXPECT_TRUE(data.ok());
  return data.ok() ? *data : "";
}

}  // namespace quorvalis::tosser::fixture
