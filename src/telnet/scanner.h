// Where each byte of a Telnet stream belongs: data, or part of a command
// (IAC sequences, option negotiation, subnegotiation), keeping its place
// between chunks so a command split across two reads is still seen whole.
// For code that carries a Telnet stream through without being the Telnet
// end itself (the ZMODEM program, doors that speak Telnet on the caller's
// socket). Header-only and free of the rest of the system, so programs
// outside it can use it too.
#pragma once

#include <string>
#include <string_view>

namespace quorvalis::telnet {

enum class StreamByte {
  kData,        // a data byte
  kEscapedIAC,  // the second IAC of IAC IAC: the data byte 0xFF
  kHeld,        // an IAC whose meaning the next byte tells
  kCommand,     // a byte of a command, after the IAC that was kHeld
};

class StreamScanner {
 public:
  StreamByte Next(unsigned char c) {
    constexpr unsigned char kIAC = 255, kSB = 250, kSE = 240, kWill = 251, kDont = 254;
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
        if (c >= kWill && c <= kDont) {
          state_ = State::kOption;
        } else if (c == kSB) {
          state_ = State::kSub;
        } else {
          state_ = State::kData;  // a two-byte command (NOP, AYT, ...)
        }
        return StreamByte::kCommand;
      case State::kOption:
        state_ = State::kData;
        return StreamByte::kCommand;
      case State::kSub:
        if (c == kIAC) state_ = State::kSubIAC;
        return StreamByte::kCommand;
      case State::kSubIAC:
        state_ = c == kSE ? State::kData : State::kSub;
        return StreamByte::kCommand;
    }
    return StreamByte::kData;
  }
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
      } else if (kind == StreamByte::kCommand) {
        if (iac_held_) out.push_back('\xff');
        out.push_back(c);
      }
      iac_held_ = kind == StreamByte::kHeld;
    }
  }

 private:
  enum class State { kData, kIAC, kOption, kSub, kSubIAC };
  State state_ = State::kData;
  bool iac_held_ = false;  // the last byte was a kHeld IAC (for Split)
};

}  // namespace quorvalis::telnet
