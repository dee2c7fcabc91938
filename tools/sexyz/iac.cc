#include "iac.h"

namespace sexyz {
namespace {
constexpr unsigned char kIAC = 255, kSB = 250, kSE = 240, kWill = 251, kDont = 254;
}

std::string EscapeIAC(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 64);
  for (char c : data) {
    out.push_back(c);
    if (static_cast<unsigned char>(c) == kIAC) out.push_back(c);
  }
  return out;
}

void IACDecoder::Decode(std::string_view chunk, std::string& out) {
  for (char ch : chunk) {
    const auto c = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::kData:
        if (c == kIAC) {
          state_ = State::kIAC;
        } else {
          out.push_back(ch);
        }
        break;
      case State::kIAC:
        if (c == kIAC) {
          out.push_back(ch);
          state_ = State::kData;
        } else if (c >= kWill && c <= kDont) {
          state_ = State::kOption;
        } else if (c == kSB) {
          state_ = State::kSub;
        } else {
          state_ = State::kData;  // a two-byte command (NOP, AYT, ...)
        }
        break;
      case State::kOption:
        state_ = State::kData;
        break;
      case State::kSub:
        if (c == kIAC) state_ = State::kSubIAC;
        break;
      case State::kSubIAC:
        state_ = c == kSE ? State::kData : State::kSub;
        break;
    }
  }
}

}  // namespace sexyz
