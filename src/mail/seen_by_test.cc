#include "mail/seen_by.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvalis::mail {
namespace {

std::string Join(const std::vector<NetNode>& v) {
  std::string out;
  for (const auto& n : v) out += (out.empty() ? "" : " ") + n.String();
  return out;
}

TEST(SeenBy, ReadsTwoDimensionalLines) {
  struct Case {
    std::string body;
    std::string text, seen_by, path;
  };
  const Case cases[] = {
      // A bare node takes the net before it, across lines of one kind.
      {"Hi\n * Origin: x (2:5020/1)\nSEEN-BY: 5020/1 2 3 5030/100 7\n\x01PATH: 5020/1 5030/100\n",
       "Hi\n * Origin: x (2:5020/1)\n", "5020/1 5020/2 5020/3 5030/7 5030/100",
       "5020/1 5030/100"},
      // Any case, CR LF ends, PATH without ^A, repeats and our own marks after PATH.
      {"Hi\r\nseen-by: 10/1 9/1\r\nPATH: 9/1\r\nSEEN-BY: 10/1 10/2\r\n\r\n", "Hi\r\n",
       "9/1 10/1 10/2", "9/1"},
      // Junk, zones, points, numbers too large and a bare node before any net are skipped.
      {"SEEN-BY: 7 x 2:5020/1 5020/1.5 70000/1 1/70000 1/-2 /3 4/ 1/2\n", "", "1/2", ""},
      // A SEEN-BY in the middle of the text is text.
      {"SEEN-BY: 1/1\nHello\n", "SEEN-BY: 1/1\nHello\n", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    ControlLines got = SplitControlLines(c.body);
    EXPECT_EQ(got.text, c.text) << c.body;
    EXPECT_EQ(Join(got.seen_by), c.seen_by) << c.body;
    EXPECT_EQ(Join(got.path), c.path) << c.body;
    EXPECT_FALSE(got.truncated);
  }
}

TEST(SeenBy, WritesSortedWrappedLines) {
  EXPECT_EQ(FormatSeenBy({{5030, 100}, {5020, 3}, {5020, 1}, {5020, 3}, {450, 1}}),
            "SEEN-BY: 450/1 5020/1 3 5030/100\n");
  EXPECT_EQ(FormatSeenBy({}), "");
  EXPECT_EQ(FormatPath({{5020, 1}, {5020, 2}, {1, 1}}), "\x01PATH: 5020/1 2 1/1\n");

  std::vector<NetNode> many;
  for (int i = 0; i < 60; i++) many.push_back({i % 3 == 0 ? 100 + i : 5020, 1000 + i});
  for (const std::string& text : {FormatSeenBy(many), FormatPath(many)}) {
    size_t lines = 0;
    size_t start = 0;
    while (start < text.size()) {
      size_t eol = text.find('\n', start);
      ASSERT_NE(eol, std::string::npos);
      std::string line = text.substr(start, eol - start);
      EXPECT_LT(line.size(), 80u) << line;
      // Every line names its first net in full.
      size_t first = line.find(' ') + 1;
      EXPECT_NE(line.find('/', first), std::string::npos) << line;
      EXPECT_LT(line.find('/', first), line.find(' ', first)) << line;
      start = eol + 1;
      lines++;
    }
    EXPECT_GT(lines, 1u);
    // Read back, the same systems.
    ControlLines back = SplitControlLines(text);
    if (text.front() == 'S') {
      std::vector<NetNode> sorted = many;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(back.seen_by, sorted);
    } else {
      EXPECT_EQ(back.path, many);
    }
  }
}

TEST(SeenBy, MergesForExport) {
  const Address ours{2, 5020, 1, 0};
  struct Case {
    std::string body;
    std::vector<Address> sent_to;
    std::string want;
  };
  const Case cases[] = {
      // Forwarded: what it came with, us, the links; PATH appended.
      {"Hi\n * Origin: x (2:5030/100)\nSEEN-BY: 5030/100 5020/7\n\x01PATH: 5030/100\n",
       {{2, 5020, 3, 0}, {2, 5020, 3, 5}},
       "Hi\n * Origin: x (2:5030/100)\nSEEN-BY: 5020/1 3 7 5030/100\n\x01PATH: 5030/100 5020/1\n"},
      // A local post: us and the links; PATH of us.
      {"Hi\n * Origin: x (2:5020/1)\n\n", {{2, 450, 1, 0}},
       "Hi\n * Origin: x (2:5020/1)\nSEEN-BY: 450/1 5020/1\n\x01PATH: 5020/1\n"},
      // Never twice in a row in PATH.
      {"Hi\nSEEN-BY: 5020/1\n\x01PATH: 5020/1\n", {}, "Hi\nSEEN-BY: 5020/1\n\x01PATH: 5020/1\n"},
  };
  for (const auto& c : cases) {
    ExportedText got = ExportEchoText(c.body, ours, c.sent_to);
    EXPECT_EQ(got.body, c.want) << c.body;
    EXPECT_FALSE(got.truncated);
  }
}

TEST(SeenBy, HostileInputIsCapped) {
  std::string body = "Hi\n";
  for (int line = 0; line < 500; line++) {
    body += "SEEN-BY: " + std::to_string(line + 1) + "/1 2 3 4 5 6 7 8 9 10\n";
  }
  body += "\x01PATH: 1/1 2/2\n";
  ControlLines c = SplitControlLines(body);
  EXPECT_TRUE(c.truncated);
  EXPECT_EQ(c.seen_by.size(), kMaxControlEntries);
  EXPECT_EQ(c.text, "Hi\n");
  EXPECT_EQ(c.path.size(), 2u);  // each kind has its own cap
  ExportedText out = ExportEchoText(body, Address{2, 5020, 1, 0}, {});
  EXPECT_TRUE(out.truncated);
  EXPECT_LT(out.body.size(), 10000u);
}

}  // namespace
}  // namespace quorvalis::mail
