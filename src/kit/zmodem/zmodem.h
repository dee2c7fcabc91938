// ZMODEM transfers with a caller. The protocol itself is spoken by the
// external program "sexyz" (found on PATH), which runs for one transfer with
// its standard input and output bridged to the caller's connection (see
// bridge/bridge.h). Nothing here knows of the board: any Conn will do; a
// connection that offers raw mode (Telnet) is switched to it for the transfer
// and the program is told to do the Telnet escaping itself.
//
// Thread-safety: each call runs one child and two copier threads and blocks
// until all are done; the connection must not be used elsewhere meanwhile.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/error.h"

namespace quorvalis::zmodem {

// The program ran and reported failure (or was ended by a signal).
inline constexpr ErrorKind ErrFailed{"zmodem: transfer did not complete"};

inline constexpr char kProgram[] = "sexyz";

struct Transfer {
  // Bytes the caller sent that the program never read; the caller's session
  // must put them back into its input whatever the outcome.
  std::string Leftover;
  // Receive: base names of the regular files that appeared, sorted by byte value.
  std::vector<std::string> Names;
  Error Err;
};

// The text of ErrFailed's detail (the program's trimmed standard error);
// empty for other errors.
std::string FailedDetail(const Error& err);

// Sends the file at path to the caller.
Transfer Send(Conn& conn, const std::string& path);

// Receives any number of files from the caller into dir.
Transfer Receive(Conn& conn, const std::string& dir);

}  // namespace quorvalis::zmodem
