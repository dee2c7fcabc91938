// A small Telnet service for the client tests: it serves a fixed screen
// through the real listener and terminal, reads a name, a masked password and
// one key, and tells the caller what it learned. It prints "listening <addr>"
// on standard error once the socket is bound.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "base/format.h"
#include "bbs/terminal.h"
#include "telnet/telnet.h"

using namespace quorvalis;

namespace {

const char* KeyName(bbs::KeyType t) {
  switch (t) {
    case bbs::KeyUp:
      return "up";
    case bbs::KeyDown:
      return "down";
    case bbs::KeyLeft:
      return "left";
    case bbs::KeyRight:
      return "right";
    case bbs::KeyEnter:
      return "enter";
    case bbs::KeyEscape:
      return "escape";
    case bbs::KeyBackspace:
      return "backspace";
    case bbs::KeyChar:
      return "char";
    default:
      return "unknown";
  }
}

void Serve(telnet::Session& session) {
  bbs::Terminal t(session, 1);
  // Box-drawing CP437 bytes and a data byte 255 (sent as IAC IAC).
  if (t.Print("\x1b[2J\x1b[1;36mQuorvalis test screen\x1b[0m\n\xC9\xCD\xBB\xFF\nName: ").failed())
    return;
  Result<std::string> name = t.ReadLine();
  if (!name.ok()) return;
  Result<std::string> pass = (t.Print("Password: ").ok()) ? t.ReadLine(bbs::Masked::kYes)
                                                          : Result<std::string>(Error::New("x"));
  if (!pass.ok()) return;
  auto [w, h] = session.WindowSize();
  (void)t.Println(Sprintf("Hello %s, term=%s size=%dx%d usable=%d password=%d bytes", *name,
                          session.TermType(), w, h, t.Width(), pass->size()));
  (void)t.Print("Press a key: ");
  Result<bbs::Key> key = t.ReadKey();
  if (!key.ok()) return;
  (void)t.Println(Sprintf("Key: %s", KeyName(key->Type)));
  (void)t.Println("Bye");
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  telnet::Server server(argc > 1 ? argv[1] : "127.0.0.1:0", Serve);
  std::jthread announce([&] {
    for (int i = 0; i < 1000 && server.ListeningAddr().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fprintf(stderr, "listening %s\n", server.ListeningAddr().c_str());
    std::fflush(stderr);
  });
  Error err = server.ListenAndServe();
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  return 1;
}
