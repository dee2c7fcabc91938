/*
 * Checks the editor at two levels: the text buffer and quote window key by key without a terminal,
 * then the whole editor on a scripted connection. The small helpers build key lists that + joins
 * into one sequence, and the tables run each case on a fresh object. The terminal tests feed in
 * raw bytes in chunks, then compare the returned lines and search the written bytes for the
 * expected screen sequences. A connection that changes its size between chunks covers resizing.
 */
#include "bbs/screen_editor.h"

#include <gtest/gtest.h>

#include <deque>

#include "testing/fake_conn.h"

namespace quorvalis::bbs {
namespace {

using Keys = std::vector<Key>;

// The cast to unsigned char keeps bytes above 127 from being sign-extended into a wrong rune.
Keys Type(std::string_view text) {
  Keys keys;
  for (char c : text) keys.push_back(Key{KeyChar, static_cast<unsigned char>(c)});
  return keys;
}
Keys operator+(Keys a, const Keys& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Keys K(KeyType t, int times = 1) { return Keys(static_cast<size_t>(times), Key{t}); }
// Needs an upper-case letter: 'I' gives 9, which is Tab, and 'Z' gives 26.
Keys Ctrl(char letter) { return {Key{KeyControl, static_cast<char32_t>(letter - 'A' + 1)}}; }

using Lines = std::vector<std::string>;

// Every editing key, wrapping and the line limit, on the text alone.
TEST(TextBuffer, Keys) {
  struct Case {
    const char* name;
    int width;
    int max_lines;
    Keys keys;
    Lines lines;
    int row, col;
    EditOutcome last;  // what the last key did
  } cases[] = {
      {"typing", 20, 10, Type("hi"), {"hi"}, 0, 2, EditOutcome::kNone},
      {"enter splits at the cursor",
       20,
       10,
       Type("abcd") + K(KeyLeft, 2) + K(KeyEnter),
       {"ab", "cd"},
       1,
       0,
       EditOutcome::kNone},
      {"backspace joins lines",
       20,
       10,
       Type("ab") + K(KeyEnter) + Type("cd") + K(KeyHome) + K(KeyBackspace),
       {"abcd"},
       0,
       2,
       EditOutcome::kNone},
      {"backspace at the very start does nothing",
       20,
       10,
       K(KeyBackspace),
       {""},
       0,
       0,
       EditOutcome::kNone},
      {"delete in the line and at its end",
       20,
       10,
       Type("ab") + K(KeyEnter) + Type("cd") + K(KeyUp) + K(KeyHome) + K(KeyDelete) + K(KeyEnd) +
           K(KeyDelete),
       {"bcd"},
       0,
       1,
       EditOutcome::kNone},
      {"left and right cross lines",
       20,
       10,
       Type("ab") + K(KeyEnter) + Type("c") + K(KeyLeft, 2) + Type("X") + K(KeyRight) + Type("Y"),
       {"abX", "Yc"},
       1,
       1,
       EditOutcome::kNone},
      {"up and down keep the column where they can",
       20,
       10,
       Type("abcdef") + K(KeyEnter) + Type("xy") + K(KeyUp) + K(KeyEnd) + K(KeyDown),
       {"abcdef", "xy"},
       1,
       2,
       EditOutcome::kNone},
      {"page up and down stop at the ends", 20, 30,
       Type("a") + K(KeyEnter, 20) + K(KeyPageUp, 5) + K(KeyPageDown),
       [] {
         // One typed line and 20 Enters make 21 lines. No page height is set, so the default of 10
         // applies: five Page Ups stop at row 0 and one Page Down reaches row 10.
         Lines l(21, "");
         l[0] = "a";
         return l;
       }(),
       10, 0, EditOutcome::kNone},
      {"overwrite replaces, then appends",
       20,
       10,
       Type("abc") + K(KeyHome) + K(KeyInsert) + Type("XYZW"),
       {"XYZW"},
       0,
       4,
       EditOutcome::kNone},
      {"word wrap moves the last word down",
       10,
       10,
       Type("hello brave world"),
       {"hello", "brave", "world"},
       2,
       5,
       EditOutcome::kNone},
      {"a word wider than the line is cut",
       5,
       10,
       Type("abcdefgh"),
       {"abcde", "fgh"},
       1,
       3,
       EditOutcome::kNone},
      {"wrap in the middle keeps the cursor on its letter",
       10,
       10,
       Type("aaaa bbbb") + K(KeyHome) + Type("XX"),
       {"XXaaaa", "bbbb"},
       0,
       2,
       EditOutcome::kNone},
      {"tab moves to the next stop",
       20,
       10,
       Type("ab") + Ctrl('I') + Type("c"),
       {"ab      c"},
       0,
       9,
       EditOutcome::kNone},
      {"ctrl-y deletes the line",
       20,
       10,
       Type("a") + K(KeyEnter) + Type("b") + Ctrl('Y'),
       {"a"},
       0,
       1,
       EditOutcome::kNone},
      {"the line limit refuses a new line",
       20,
       2,
       Type("a") + K(KeyEnter) + Type("b") + K(KeyEnter),
       {"a", "b"},
       1,
       1,
       EditOutcome::kRefused},
      {"the line limit refuses a wrap",
       5,
       1,
       Type("abcde") + Type("f"),
       {"abcde"},
       0,
       5,
       EditOutcome::kRefused},
      {"a join that would wrap past the limit is refused",
       10,
       2,
       Type("x yyyyyy") + K(KeyEnter) + Type("zzzzzzzzzz") + K(KeyHome) + K(KeyBackspace),
       {"x yyyyyy", "zzzzzzzzzz"},
       1,
       0,
       EditOutcome::kRefused},
      {"ctrl-z saves", 20, 10, Type("x") + Ctrl('Z'), {"x"}, 0, 1, EditOutcome::kSave},
      {"/s on a line of its own saves",
       20,
       10,
       Type("x") + K(KeyEnter) + Type(" /s ") + K(KeyEnter),
       {"x"},
       0,
       1,
       EditOutcome::kSave},
      {"/s inside a line is text",
       20,
       10,
       Type("/save") + K(KeyEnter),
       {"/save", ""},
       1,
       0,
       EditOutcome::kNone},
      {"esc opens the menu", 20, 10, K(KeyEscape), {""}, 0, 0, EditOutcome::kMenu},
      {"ctrl-q asks for the quote window", 20, 10, Ctrl('Q'), {""}, 0, 0, EditOutcome::kQuote},
  };
  for (const Case& c : cases) {
    TextBuffer text(c.width, c.max_lines);
    EditOutcome last = EditOutcome::kNone;
    // Just the outcome of the final key is kept; those of the earlier keys are not checked.
    for (const Key& k : c.keys) last = text.Apply(k);
    EXPECT_EQ(text.lines(), c.lines) << c.name;
    EXPECT_EQ(text.row(), c.row) << c.name;
    EXPECT_EQ(text.col(), c.col) << c.name;
    EXPECT_EQ(last, c.last) << c.name;
  }
}

TEST(TextBuffer, ResizeWrapsAgainAndTextDropsTrailingEmptyLines) {
  TextBuffer text(40, 5);
  for (const Key& k : Type("one two three four") + K(KeyEnter, 2)) text.Apply(k);
  // At width 9 the line first splits after "one two"; the remaining "three four" is 10 long and
  // splits again. With the two empty lines that makes five.
  text.SetWidth(9);
  EXPECT_EQ(text.lines(), (Lines{"one two", "three", "four", "", ""}));
  EXPECT_EQ(text.Text(), (Lines{"one two", "three", "four"}));
  // Narrower still: more lines than the limit, nothing lost.
  text.SetWidth(3);
  // "three" and "four" have no space to break at, so they are cut at 3. With the two empty lines
  // the buffer now holds eight, past its limit of 5, because resizing does not refuse.
  EXPECT_EQ(text.Text(), (Lines{"one", "two", "thr", "ee", "fou", "r"}));
  EXPECT_EQ(TextBuffer(10, 10).Text(), Lines{});
}

TEST(TextBuffer, InsertLinesAboveTheCursorWithinTheLimit) {
  TextBuffer text(10, 5);
  for (const Key& k : Type("mine")) text.Apply(k);
  // The first line wraps into " AB>", "quoted" and "text here", the second stays one line, and
  // "mine" is pushed to index 4. That makes exactly five lines, the limit, so one more is refused
  // below.
  ASSERT_TRUE(text.InsertLines({" AB> quoted text here", "\x1b[2Jx"}));
  // Wrapped to the width; control bytes cannot reach the screen.
  EXPECT_EQ(text.lines()[0], " AB>");
  EXPECT_EQ(text.lines()[3].find('\x1b'), std::string::npos);
  EXPECT_EQ(text.lines().back(), "mine");
  EXPECT_EQ(text.row(), 4);
  EXPECT_EQ(text.col(), 4);
  EXPECT_FALSE(text.InsertLines({"one more"}));  // six lines would pass the limit
  EXPECT_EQ(text.lines().size(), 5u);
}

TEST(QuoteWindow, MarkMoveAndPick) {
  QuoteWindow q({"a", "b", "c", "d"});
  EXPECT_EQ(q.Picked(), Lines{"a"});  // nothing marked: the current line
  // Down reaches b; Space marks it and moves to c; Down reaches d; Space marks it, and the step
  // beyond the end is clamped back to 3.
  for (const Key& k : K(KeyDown) + Type(" ") + K(KeyDown) + Type(" ")) q.Apply(k);
  EXPECT_EQ(q.Picked(), (Lines{"b", "d"}));
  EXPECT_EQ(q.current(), 3);  // a mark moves on, never past the end
  // The default page is 5 rows, so 3 - 5 falls below the start and is clamped to 0.
  EXPECT_EQ(q.Apply(Key{KeyPageUp}), QuoteWindow::Outcome::kNone);
  EXPECT_EQ(q.current(), 0);
  EXPECT_EQ(q.Apply(Key{KeyEnter}), QuoteWindow::Outcome::kInsert);
  EXPECT_EQ(q.Apply(Key{KeyEscape}), QuoteWindow::Outcome::kClose);
  EXPECT_EQ(q.Apply(Ctrl('Q')[0]), QuoteWindow::Outcome::kClose);
  // Enter and the closing keys leave the marks in place, so they are cleared here before the
  // fallback to the current line is checked again.
  q.ClearMarks();
  EXPECT_EQ(q.Picked(), Lines{"a"});
}

// The editor on a terminal: the caller's bytes in, the saved text out.
struct EditorRun {
  Result<EditorResult> result;
  std::string written;
};
EditorRun RunEditor(std::deque<std::string> input, ScreenEditorOptions options,
                    std::pair<int, int> size = {80, 24}) {
  testing::FakeConn conn(std::move(input));
  conn.size = size;
  Terminal t(conn, 1);
  EditorRun run{RunScreenEditor(t, options), ""};
  // Read after the editor has returned, so that the final clearing of the screen is included.
  run.written = conn.Written();
  return run;
}

TEST(ScreenEditor, OnATerminal) {
  // The empty second entry counts as a line, so two Downs reach " BO> first" at index 2. In the
  // case that picks two lines, Space marks it and moves to index 3, where the further Down is
  // clamped and the second Space marks " BO> second".
  const std::vector<std::string> quote = {" -=> Bob wrote to All <=-", "", " BO> first",
                                          " BO> second"};
  struct Case {
    const char* name;
    // Each string is one chunk of input. A lone Esc ends its chunk, apart from the key that
    // follows it, because the same byte also begins the arrow-key sequences. The bytes \x11 and
    // \x1a are Ctrl-Q and Ctrl-Z.
    std::deque<std::string> in;
    bool saved;
    Lines lines;
  } cases[] = {
      {"ctrl-z saves", {"Hello\r\nthere\x1a"}, true, {"Hello", "there"}},
      {"arrows and home/end in their VT and xterm forms",
       {"ac\x1b[Db\x1b[1~<\x1b[F>\x1bOH[\x1b[4~]\x1a"},
       true,
       {"[<abc>]"}},
      {"delete and page keys", {"ab\x1b[H\x1b[3~\x1b[5~\x1b[6~\x1a"}, true, {"b"}},
      {"insert key overwrites", {"abc\x1b[H\x1b[2~XY\x1a"}, true, {"XYc"}},
      {"/S saves", {"text\r\n/S\r\n"}, true, {"text"}},
      {"esc menu: save", {"kept\x1b", "s"}, true, {"kept"}},
      {"esc menu: abort", {"gone\x1b", "a"}, false, {}},
      {"esc menu: continue", {"x\x1b", "c", "y\x1a"}, true, {"xy"}},
      {"empty text is not saved", {"\x1a", "\x1b", "a"}, false, {}},
      {"quote window: pick two lines",
       {"\x11", "\x1b[B\x1b[B \x1b[B \r", "mine\x1a"},
       true,
       {" BO> first", " BO> second", "mine"}},
      {"quote window: enter takes the current line",
       {"\x11\r", "x\x1a"},
       true,
       {" -=> Bob wrote to All <=-", "x"}},
      {"quote window closes on esc", {"\x11", "\x1b", "x\x1a"}, true, {"x"}},
      {"quote window from esc's menu", {"\x1b", "q", "\x1b[F\r", "\x1a"}, true, {" BO> second"}},
  };
  for (const Case& c : cases) {
    EditorRun run = RunEditor(c.in, {"Reply to Bob: Re: Hi", quote, 50});
    // Must stop the test on an error, since the lines below read the result's value.
    ASSERT_TRUE(run.result.ok()) << c.name << ": " << run.result.error().Text();
    EXPECT_EQ(run.result->saved, c.saved) << c.name;
    EXPECT_EQ(run.result->lines, c.lines) << c.name;
  }
}

TEST(ScreenEditor, DrawsTitleStatusAndOnlyChangedRows) {
  EditorRun run = RunEditor({"ab\x1a"}, {"Post to General: Hi", {}, 50}, {50, 10});
  ASSERT_TRUE(run.result.ok());
  const std::string& w = run.written;
  // The first output is a colour reset followed by the clear, so the clear is found right after
  // the reset's own length.
  EXPECT_EQ(w.find("\x1b[2J"), 0u + std::string("\x1b[0m").size());
  EXPECT_NE(w.find("\x1b[1;1H\x1b[0m\x1b[1;36mPost to General: Hi"), std::string::npos);
  // The status line is the last of the 10 rows.
  EXPECT_NE(w.find("\x1b[10;1H\x1b[0m\x1b[0;30;47m Ctrl-Z save  Esc menu  Ins: insert  1:1"),
            std::string::npos);
  EXPECT_EQ(w.find("Ctrl-Q"), std::string::npos);  // nothing to quote
  // Typing b redraws its row and the status, not the title.
  const size_t b = w.find("\x1b[2;1H\x1b[0mab\x1b[K");
  ASSERT_NE(b, std::string::npos);
  // Searched from the redrawn row on. The clearing at the end goes home with the short form
  // \x1b[H, so it does not match this.
  EXPECT_EQ(w.find("\x1b[1;1H", b), std::string::npos);
  // The status counts from 1, so a cursor after two characters shows as column 3.
  EXPECT_NE(w.find("1:3", b), std::string::npos);
  // The screen is cleared on the way out.
  EXPECT_TRUE(w.ends_with("\x1b[2J\x1b[H\x1b[0m"));
}

// Input whose window size changes as a chunk is read (a NAWS update
// arriving with the caller's next key).
class ResizingConn final : public Conn {
 public:
  explicit ResizingConn(std::deque<std::pair<std::string, std::pair<int, int>>> chunks)
      : chunks_(std::move(chunks)) {}
  // The size changes as soon as a chunk is touched, before its bytes reach the terminal. A chunk
  // larger than the buffer is handed out in pieces and dropped once it is empty; after the last
  // one, the read reports the end of input.
  Result<size_t> Read(std::span<char> buf) override {
    if (chunks_.empty()) return Error(ErrEOF);
    auto& [bytes, size] = chunks_.front();
    size_ = size;
    const size_t n = std::min(buf.size(), bytes.size());
    // The bytes must be copied out before they are erased from the chunk.
    std::copy_n(bytes.data(), n, buf.data());
    bytes.erase(0, n);
    if (bytes.empty()) chunks_.pop_front();
    return n;
  }
  Result<size_t> Write(std::string_view data) override {
    written.append(data);
    return data.size();
  }
  Error Close() override { return {}; }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  std::string TermType() const override { return "ansi"; }
  std::pair<int, int> WindowSize() const override { return size_; }
  std::string Protocol() const override { return "telnet"; }
  std::string written;

 private:
  std::deque<std::pair<std::string, std::pair<int, int>>> chunks_;
  // Reported until the first chunk is read.
  std::pair<int, int> size_{80, 24};
};

TEST(ScreenEditor, ResizeRewrapsAndRedraws) {
  // The x arrives together with the new size, and the editor wraps before applying it. At 10
  // columns the text splits at the space in position 9; the cursor at column 14 moves to 14 - 10 =
  // 4 on the second line, where x is added.
  ResizingConn conn({{"aaaa bbbb cccc", {80, 24}}, {"x", {11, 6}}, {"\x1a", {11, 6}}});
  Terminal t(conn, 1);
  Result<EditorResult> result = RunScreenEditor(t, {"t", {}, 50});
  ASSERT_TRUE(result.ok());
  // Ten usable columns now: the line wrapped, the cursor stayed after cccc.
  EXPECT_EQ(result->lines, (Lines{"aaaa bbbb", "ccccx"}));
  // Redrawn from a clear screen at the new size: status on row 6.
  const std::string& w = conn.written;
  // Starting at 10 skips the clear at the very beginning of the output and finds the one caused by
  // the resize.
  const size_t again = w.find("\x1b[2J", 10);
  ASSERT_NE(again, std::string::npos);
  EXPECT_NE(w.find("\x1b[6;1H\x1b[0m\x1b[0;30;47m Ctrl-Z sa", again), std::string::npos);
  // The title is on row 1, so the second text line is on row 3.
  EXPECT_NE(w.find("\x1b[3;1H\x1b[0mccccx", again), std::string::npos);
}

TEST(ScreenEditor, UTF8CallerTypesAndSeesCP437Text) {
  // The two UTF-8 bytes of the accented letter become one CP437 byte, which keeps the rule of one
  // byte for each column.
  testing::FakeConn conn({"caf\xc3\xa9\x1a"});
  Terminal t(conn, 1);
  // Set before the editor runs, so that both the typed bytes and the drawn rows are converted.
  t.SetCharset(Charset::kUTF8);
  Result<EditorResult> result = RunScreenEditor(t, {"t", {}, 50});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->lines, Lines{"caf\x82"});                        // stored as CP437
  EXPECT_NE(conn.Written().find("caf\xc3\xa9"), std::string::npos);  // shown as UTF-8
}

}  // namespace
}  // namespace quorvalis::bbs
