// The Telnet stream parser: where each byte of a Telnet stream belongs
// (data, or part of a command: IAC sequences, option negotiation,
// subnegotiation), keeping its place between chunks so a command split
// across two reads is still seen whole, and what each command said once it
// is complete. The caller session (telnet::Session) reads its input with it;
// code that carries a Telnet stream through without being the Telnet end
// itself (the ZMODEM program, doors that speak Telnet on the caller's socket,
// test callers) uses AppendData or Split. Header-only and free of the rest of
// the system, so programs outside it can use it too.
//
// Thread-safety: a scanner belongs to one stream's reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvalis::telnet {

// Command bytes.
inline constexpr unsigned char kIAC = 255;
inline constexpr unsigned char kSE = 240;
inline constexpr unsigned char kSB = 250;
inline constexpr unsigned char kWill = 251;
inline constexpr unsigned char kWont = 252;
inline constexpr unsigned char kDo = 253;
inline constexpr unsigned char kDont = 254;
// Options.
inline constexpr unsigned char kOptBinary = 0;
inline constexpr unsigned char kOptEcho = 1;
inline constexpr unsigned char kOptSGA = 3;
inline constexpr unsigned char kOptTType = 24;
inline constexpr unsigned char kOptNAWS = 31;
// TERMINAL-TYPE subnegotiation.
inline constexpr unsigned char kTTypeIs = 0;
inline constexpr unsigned char kTTypeSend = 1;

// A subnegotiation longer than this keeps only its first bytes: no option we
// read needs more, and a client that never sends IAC SE must not make the
// reader buffer without limit.
inline constexpr size_t kMaxSubnegotiation = 256;

enum class StreamByte {
  kData,        // a data byte
  kEscapedIAC,  // the second IAC of IAC IAC: the data byte 0xFF
  kHeld,        // an IAC whose meaning the next byte tells
  kCommand,     // a byte of a command, after the IAC that was kHeld
  kCommandEnd,  // the last byte of a command: LastCommand() holds it
};

// A complete command: IAC verb (two bytes), IAC verb option (negotiation),
// or IAC SB option payload IAC SE. In a payload, IAC IAC -- and IAC with a
// stray byte -- is the byte 0xFF.
struct Command {
  unsigned char verb = 0;
  unsigned char option = 0;  // negotiation and subnegotiation
  std::string payload;       // subnegotiation, at most kMaxSubnegotiation bytes
};

class StreamScanner {
 public:
  StreamByte Next(unsigned char c) {
    switch (state_) {
      case State::kData:
        if (c != kIAC) return StreamByte::kData;
        state_ = State::kIAC;
        return StreamByte::kHeld;
      case State::kIAC:
        if (c == kIAC) {
          state_ = State::kData;
          return StreamByte::kEscapedIAC;
        }
        command_.verb = c;
        command_.option = 0;
        command_.payload.clear();
        if (c >= kWill && c <= kDont) {
          state_ = State::kOption;
        } else if (c == kSB) {
          state_ = State::kSubOption;
        } else {
          state_ = State::kData;  // a two-byte command (NOP, AYT, ...)
          return StreamByte::kCommandEnd;
        }
        return StreamByte::kCommand;
      case State::kOption:
        command_.option = c;
        state_ = State::kData;
        return StreamByte::kCommandEnd;
      case State::kSubOption:
        // Whatever follows SB names the option, 255 (EXOPL) included.
        command_.option = c;
        state_ = State::kSub;
        return StreamByte::kCommand;
      case State::kSub:
        if (c == kIAC) {
          state_ = State::kSubIAC;
        } else {
          Keep(c);
        }
        return StreamByte::kCommand;
      case State::kSubIAC:
        if (c == kSE) {
          state_ = State::kData;
          return StreamByte::kCommandEnd;
        }
        Keep(kIAC);
        state_ = State::kSub;
        return StreamByte::kCommand;
    }
    return StreamByte::kData;
  }

  // The command whose last byte Next just reported as kCommandEnd.
  const Command& LastCommand() const { return command_; }
  // Whether a command has begun and not ended yet.
  bool InCommand() const { return state_ != State::kData; }

  // Appends the data bytes of chunk to out (0xFF for an escaped IAC),
  // leaving the commands out.
  void AppendData(std::string_view chunk, std::string& out) {
    for (char c : chunk) {
      const StreamByte kind = Next(static_cast<unsigned char>(c));
      if (kind == StreamByte::kData || kind == StreamByte::kEscapedIAC) out.push_back(c);
      iac_held_ = kind == StreamByte::kHeld;
    }
  }

  // Splits chunk: each data byte goes to data(char) (0xFF for an escaped
  // IAC), each command is appended to out whole, its IAC included, in
  // stream order with what data(char) appends there.
  template <typename DataFn>
  void Split(std::string_view chunk, std::string& out, DataFn&& data) {
    for (char c : chunk) {
      const StreamByte kind = Next(static_cast<unsigned char>(c));
      if (kind == StreamByte::kData) {
        data(c);
      } else if (kind == StreamByte::kEscapedIAC) {
        data('\xff');
      } else if (kind == StreamByte::kCommand || kind == StreamByte::kCommandEnd) {
        if (iac_held_) out.push_back('\xff');
        out.push_back(c);
      }
      iac_held_ = kind == StreamByte::kHeld;
    }
  }

 private:
  enum class State { kData, kIAC, kOption, kSubOption, kSub, kSubIAC };

  void Keep(unsigned char c) {
    if (command_.payload.size() < kMaxSubnegotiation) command_.payload.push_back(static_cast<char>(c));
  }

  State state_ = State::kData;
  bool iac_held_ = false;  // the last byte was a kHeld IAC (for Split)
  Command command_;
};

}  // namespace quorvalis::telnet
