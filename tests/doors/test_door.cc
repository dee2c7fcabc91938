// A native door for the tests: reads DOOR32.SYS, greets the caller, prints a
// 256-colour sequence, CP437 box lines and bare LFs, echoes keys (letters as
// they are, bytes from 0x80 in hex) until "q", then exits with the status it
// was given. With "line" it first reads one line (up to CR or LF) and shows
// it as LINE [text].
//   test_door <DOOR32.SYS path> <node> <exit status> <work dir> [stdio] [line]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

void Put(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = write(fd, s.data() + at, s.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 64;
  bool stdio = argc > 5 && std::string(argv[5]) == "stdio";
  bool line = false;
  for (int i = 5; i < argc; i++) line = line || std::string(argv[i]) == "line";
  int in = stdio ? 0 : 3;
  int out = stdio ? 1 : 3;
  std::vector<std::string> lines;
  std::ifstream drop(argv[1]);
  for (std::string l; std::getline(drop, l);) lines.push_back(l);
  if (lines.size() != 11) return 65;
  std::string handle = lines[6];
  std::string dir = argv[4];
  std::ofstream(dir + "/pid-" + handle) << getpid() << "\n";
  std::string lock = dir + "/game.lck";
  bool locked = access(lock.c_str(), F_OK) == 0;
  std::ofstream(lock) << handle;
  // Offer telnet options first, as doors written for telnet do.
  if (!stdio) Put(out, std::string("\xff\xfb\x00\xff\xfb\x01", 6));
  Put(out, "DOOR HELLO " + handle + " node " + lines[10] + " arg " + argv[2] + "\n");
  Put(out, std::string("LOCK ") + (locked ? "present" : "absent") + "\n");
  Put(out, "\x1b[38;5;196mRED\x1b[0m\nPress keys, q quits\n");
  Put(out, "BOX \xc9\xcd\xbb\n");  // CP437 box drawing, as doors draw
  char c;
  if (line) {
    Put(out, "LINE?\n");
    std::string text;
    while (read(in, &c, 1) == 1 && c != '\r' && c != '\n') text.push_back(c);
    Put(out, "LINE [" + text + "]\n");
  }
  while (read(in, &c, 1) == 1) {
    if (c == 'q') break;
    if (c >= 'a' && c <= 'z') Put(out, std::string("KEY ") + c + "\n");
    if (static_cast<unsigned char>(c) >= 0x80 && static_cast<unsigned char>(c) != 0xff) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "KEY %02x\n", static_cast<unsigned char>(c));
      Put(out, hex);
    }
  }
  Put(out, "DOOR BYE\n");
  unlink((dir + "/pid-" + handle).c_str());
  return std::atoi(argv[3]);
}
