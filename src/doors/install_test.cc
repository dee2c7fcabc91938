/*
 * Tests the install helpers against real files and small shell scripts that stand in for the game
 * programs. Each test works in its own temporary directory. The scripts check what they were given
 * and leave files behind, so a test can judge the arguments, the typed keys and the order of steps
 * by the result. Error texts are compared as well, in full or by their prefix.
 */
#include "doors/install.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/testing.h"

namespace quorvalis::doors {
namespace {

using testing::TempDir;

// Overwrites an existing script, which later parts of a test use to swap in a program that fails.
void Exe(const std::string& path, const std::string& body) {
  ASSERT_TRUE(WriteFile(path, "#!/bin/sh\n" + body, 0755).ok());
}

TEST(Install, SetCtlValues) {
  TempDir dir;
  std::string ctl = dir.Join("USURP.CTL");
  // Covers a comment, a key in lower case, doubled spaces, an unrelated key and mixed line ends
  // with blank lines at the end.
  ASSERT_TRUE(WriteFile(ctl, "; comment\r\nbbsname Old Name\r\nSYSOPFIRST  x\nOTHER 1\n\n\n").ok());
  ASSERT_TRUE(setCtlValues(ctl, {{"BBSNAME", " New Board "},
                                 {"SYSOPFIRST", "Sam"},
                                 {"SYSOPLAST", "Q Sysop"},
                                 {"BBSTYPE", "DOOR32"}})
                  .ok());
  // BBSNAME and SYSOPFIRST are replaced in place; the two missing keys follow in the function's
  // own order, not the map's, which would put BBSTYPE first.
  EXPECT_EQ(*ReadFile(ctl),
            "; comment\r\nBBSNAME New Board\r\nSYSOPFIRST Sam\r\nOTHER 1\r\n"
            "SYSOPLAST Q Sysop\r\nBBSTYPE DOOR32\r\n");
  Error err = setCtlValues(dir.Join("NONE.CTL"), {});
  // rfind with position 0 tests for a prefix, leaving the system's wording of the cause open.
  EXPECT_EQ(err.Text().rfind("doors: reading NONE.CTL: ", 0), 0u) << err.Text();
}

TEST(Install, FindCaseInsensitive) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("Usurp.Ctl"), "").ok());
  EXPECT_EQ(findCaseInsensitive(dir.path(), "USURP.CTL"), dir.Join("Usurp.Ctl"));
  EXPECT_EQ(findCaseInsensitive(dir.path(), "USURP.CFG"), std::nullopt);
  // A directory that does not exist gives the same answer as a missing entry.
  EXPECT_EQ(findCaseInsensitive(dir.Join("none"), "x"), std::nullopt);
}

TEST(Install, ScriptConsoleIgnoresWhiteSpaceAndEscapes) {
  TempDir dir;
  // Prompts split by colours, extra spaces and a line break.
  Exe(dir.Join("setup"),
      "printf '\\033[1mReset   \\033[0mUsurper\\r\\n?  '\n"
      "read a\necho \"$a\" > answer\n"
      "printf 'done'\nread b\necho \"$b\" >> answer\n");
  // The carriage return ends the script's "read" because a terminal by default turns CR from the
  // keyboard into a newline.
  Error err = scriptConsole(Context().WithTimeout(std::chrono::seconds(20)), dir.path(),
                            dir.Join("setup"), {{"Reset Usurper?", "y\r"}, {"done", "ok\r"}});
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_TRUE(
      testing::WaitFor([&] { return ReadFile(dir.Join("answer")).value_or("") == "y\nok\n"; }));

  Exe(dir.Join("quits"), "echo bye\n");
  // The program ends without the prompt, so the error must name the exit rather than wait out the
  // 20 seconds.
  err = scriptConsole(Context().WithTimeout(std::chrono::seconds(20)), dir.path(),
                      dir.Join("quits"), {{"never", "x"}});
  EXPECT_EQ(err.Text(), dir.Join("quits") + " exited while waiting for \"never\"");

  Exe(dir.Join("hangs"), "sleep 30\n");
  // The context ends long before the script does. The call still takes the exit grace on top of
  // the 300 ms before it kills the script.
  err = scriptConsole(Context().WithTimeout(std::chrono::milliseconds(300)), dir.path(),
                      dir.Join("hangs"), {{"never", "x"}});
  EXPECT_EQ(err.Text(), "waiting for \"never\": context deadline exceeded");
}

TEST(Install, PrepareUsurper) {
  TempDir game;
  ASSERT_TRUE(MkdirAll(game.Join("samples"), 0755).ok());
  ASSERT_TRUE(WriteFile(game.Join("samples/usurper.cfg"), "cfg\r\n").ok());
  // The configuration sample is found and copied before the missing CTL sample stops the run.
  Error err = prepareUsurper(Context(), game.path(), "Board", "Sam Sysop");
  EXPECT_EQ(err.Text(), "doors: Usurper's SAMPLES/USURP.CTL is missing");
  ASSERT_TRUE(WriteFile(game.Join("samples/Usurp.ctl"), "BBSNAME x\r\n").ok());
  // A stand-in editor that asks the real questions and creates the data.
  Exe(game.Join("EDITOR.EXE"),
      "stty -icanon min 1 -echo\n"
      "key() { dd bs=1 count=1 2>/dev/null; }\n"
      "printf 'R) Reset Game\\r\\n'; a=$(key)\n"
      "printf 'Reset Usurper? '; b=$(key)\n"
      "printf 'Are you really sure? '; c=$(key)\n"
      "[ \"$a$b$c\" = ryy ] || exit 1\n"
      "mkdir -p DATA && echo x > DATA/GAME.DAT\n"
      "printf 'Usurper has been RESET\\r\\n'; d=$(key)\n");
  err = prepareUsurper(Context(), game.path(), "Board", "Sam Sysop");
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(*ReadFile(game.Join("USURPER.CFG")), "cfg\r\n");
  EXPECT_EQ(*ReadFile(game.Join("USURP.CTL")),
            "BBSNAME Board\r\nSYSOPFIRST Sam\r\nSYSOPLAST Sysop\r\nBBSTYPE DOOR32\r\n");

  // An editor that ends at once fails at the first prompt, before the check for data is reached.
  Exe(game.Join("EDITOR.EXE"), "exit 0\n");
  ASSERT_TRUE(RemoveAll(game.Join("DATA")).ok());
  err = prepareUsurper(Context(), game.path(), "Board", "Sam Sysop");
  EXPECT_EQ(err.Text().rfind("doors: resetting Usurper with EDITOR.EXE: ", 0), 0u) << err.Text();
}

TEST(Install, PrepareImmortalBarons) {
  TempDir game;
  // Checks the exact arguments, and by its relative paths also that it runs in the game's
  // directory with door.json already written.
  Exe(game.Join("immortal-barons"),
      "[ \"$*\" = '-reset-from-config -data data' ] || exit 1\n"
      "grep -q door32 data/door.json && touch data/world\n");
  ASSERT_TRUE(prepareImmortalBarons(Context(), game.path(), "B", "S").ok());
  EXPECT_EQ(*ReadFile(game.Join("data/door.json")), R"({"DropfileFormat":"door32"})");
  EXPECT_TRUE(FileExists(game.Join("data/world")));
  Exe(game.Join("immortal-barons"), "echo no world here\nexit 4\n");
  // The script's output ends in a newline, which must be trimmed from the error.
  EXPECT_EQ(prepareImmortalBarons(Context(), game.path(), "B", "S").Text(),
            "doors: creating the Immortal Barons world: exit status 4: no world here");
  EXPECT_EQ(InstallTemplates().size(), 4u);
}

}  // namespace
}  // namespace quorvalis::doors
