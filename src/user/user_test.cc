/*
 * Checks the account store against a database file in a temporary directory, and the free
 * functions for passwords, places, reserved names and time zones without one. Each fixture test
 * starts on a fresh database, so the first account it registers becomes the sysop, and several
 * tests depend on that order. States the tests do not reach through the store, such as a foreign
 * hash or a message already sent, are written as SQL on the same database and then observed
 * through the store. Errors are matched by kind, and by exact text where the wording matters too.
 */
#include "user/user.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "testing/testing.h"

namespace quorvalis::user {
namespace {

class UserStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here makes googletest skip the test body, so no test runs with a null
    // store_.
    auto opened = db::Open(tmp_.Join("q.sqlite"));
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    db_ = std::move(*opened);
    store_ = std::make_unique<Store>(*db_);
  }
  // The defaults ask for a validated account at level 10, but the first account in a test comes
  // out as sysop regardless. A failure is recorded without stopping the test, and a default User
  // comes back; tests that expect a refusal call RegisterNew themselves.
  User Register(const std::string& name, const std::string& pw, int level = 10,
                Approval approval = Approval::kValidated) {
    auto u = store_->RegisterNew(name, pw, level, approval);
    EXPECT_TRUE(u.ok()) << u.error().Text();
    return u.ok() ? *u : User{};
  }
  std::int64_t Count(const std::string& sql) {
    // Starting at -1 keeps a query that failed or gave no row from passing for a count of 0.
    std::int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow(sql, [&](const db::Row& r) { n = r.Int(0); }).ok());
    return n;
  }
  // Replaces the hash behind the store's back, so that Authenticate meets hashes HashPassword
  // would not write. A failed ASSERT leaves only this helper; the calling test goes on.
  void SetHash(std::int64_t id, const std::string& hash) {
    ASSERT_TRUE(db_->Run("UPDATE users SET password_hash = ? WHERE id = ?", hash, id).ok());
  }

  // Destruction runs in reverse order: the store goes first, then the database it was built on,
  // then the directory object that gave the path.
  testing::TempDir tmp_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<Store> store_;
};

TEST_F(UserStore, FirstAccountIsValidatedSysopWhateverWasAsked) {
  User first = Register("Alice", "secret1", 5, Approval::kPending);
  EXPECT_EQ(first.SecurityLevel, SLSysop);
  EXPECT_TRUE(first.Validated);
  EXPECT_EQ(first.Username, "Alice");
  EXPECT_EQ(first.TotalCalls, 0);
  EXPECT_FALSE(first.LastLoginAt.has_value());
  EXPECT_EQ(first.RealName, "");
  EXPECT_EQ(first.Timezone, "");
  EXPECT_EQ(first.Place, "");

  // With one account already present the request is taken as given: bob stays at level 5 and
  // pending, carol gets 20 and is validated.
  User second = Register("bob", "secret2", 5, Approval::kPending);
  EXPECT_EQ(second.SecurityLevel, 5);
  EXPECT_FALSE(second.Validated);
  User third = Register("carol", "secret3", 20, Approval::kValidated);
  EXPECT_EQ(third.SecurityLevel, 20);
  EXPECT_TRUE(third.Validated);
  // The stored hash is bcrypt at cost 10.
  std::string hash;
  ASSERT_TRUE(db_->QueryRow(
                     "SELECT password_hash FROM users WHERE id = ?",
                     [&](const db::Row& r) { hash = r.Text(0); }, first.ID)
                  .ok());
  EXPECT_EQ(hash.substr(0, 7), "$2b$10$");
}

TEST_F(UserStore, SimultaneousFirstRegistrationsMakeOneSysop) {
  constexpr int kCallers = 4;
  // Sized before the threads start, so each writes its own element without a lock and nothing
  // reallocates. The error is only a filler until a thread stores its result.
  std::vector<Result<User>> results(kCallers, Error(ErrNotFound));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; i++) {
    // The index is captured by value because the loop changes i while earlier threads may still be
    // running.
    threads.emplace_back([&, i] {
      results[i] =
          store_->RegisterNew("caller" + std::to_string(i), "password", 5, Approval::kPending);
    });
  }
  // Joining first makes the writes to results visible here and keeps the threads from outliving
  // what they refer to.
  for (auto& t : threads) t.join();
  // Which caller wins is up to the scheduler, so the test counts sysops instead of expecting a
  // certain name. The other three must have exactly the level 5 and pending state they asked for.
  int sysops = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().Text();
    if (r->SecurityLevel == SLSysop) {
      sysops++;
      EXPECT_TRUE(r->Validated);
    } else {
      EXPECT_EQ(r->SecurityLevel, 5);
      EXPECT_FALSE(r->Validated);
    }
  }
  EXPECT_EQ(sysops, 1);
}

TEST_F(UserStore, NamesAreUniqueIgnoringCaseAndFailuresLeaveNoRow) {
  Register("alice", "secret1");
  auto dup = store_->RegisterNew("Alice", "other12", 10, Approval::kValidated);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(Is(dup.error(), ErrUsernameTaken));
  EXPECT_EQ(dup.error().Text(), "user: username already taken");
  // Still one row: the refused registration left nothing behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);

  EXPECT_TRUE(*store_->Exists("ALICE"));
  // Only case is ignored; a prefix of a name is not a match.
  EXPECT_FALSE(*store_->Exists("alic"));
  auto byname = store_->ByUsername("aLiCe");
  ASSERT_TRUE(byname.ok());
  // The name comes back as it was registered, not as it was typed in the lookup.
  EXPECT_EQ(byname->Username, "alice");
  EXPECT_TRUE(Is(store_->ByUsername("nobody-here").error(), ErrNotFound));
  EXPECT_TRUE(Is(store_->ByID(999).error(), ErrNotFound));
}

TEST_F(UserStore, AuthenticateRecordsLoginAndHidesWhichPartWasWrong) {
  User alice = Register("alice", "correct horse");
  Register("bob", "battery staple");

  struct Case {
    const char* name;
    std::string username, password;
  } failures[] = {
      {"wrong password", "alice", "correct horsE"},
      {"unknown name", "mallory", "correct horse"},
      {"other account's password", "alice", "battery staple"},
      {"empty password", "alice", ""},
      {"password with NUL and correct prefix", "alice", std::string("correct horse\0x", 15)},
  };
  // The last password is 13 matching bytes, a NUL and an x, 15 in all. The explicit length keeps
  // the tail in the string; a comparison that stopped at the NUL would let it in. All five rows
  // must give the same kind and text, so the answer does not tell a wrong name from a wrong
  // password.
  for (const auto& c : failures) {
    auto r = store_->Authenticate(c.username, c.password);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrInvalidCredentials)) << c.name;
    EXPECT_EQ(r.error().Text(), "user: invalid username or password") << c.name;
  }
  // None of the five failures counted as a call, which is why the next login brings the total to
  // exactly 1.
  EXPECT_EQ(store_->ByID(alice.ID)->TotalCalls, 0);

  // The name may be typed in any case, while the password may not: "correct horsE" failed above.
  auto ok = store_->Authenticate("ALICE", "correct horse");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->ID, alice.ID);
  // The returned User already includes this login: the count is 1, not 0, and the login time is
  // the present one.
  EXPECT_EQ(ok->TotalCalls, 1);
  ASSERT_TRUE(ok->LastLoginAt.has_value());
  // The distance is taken as an absolute value, so a stored time slightly on either side of the
  // clock reading passes.
  EXPECT_LT(std::chrono::abs(*ok->LastLoginAt - std::chrono::system_clock::now()),
            std::chrono::minutes(1));
  EXPECT_EQ(store_->Authenticate("alice", "correct horse")->TotalCalls, 2);
}

TEST_F(UserStore, HashesOfOtherBcryptImplementationsVerifyAndWeakSchemesNever) {
  User u = Register("alice", "placeholder");
  // A published bcrypt test vector ("U*U", cost 5), in each bcrypt variant.
  const std::string tail = "05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  // The same tail must verify under all three prefixes. The near miss U*V shows that the hash is
  // really compared and not just recognised by its prefix.
  for (std::string prefix : {"$2a$", "$2b$", "$2y$"}) {
    SetHash(u.ID, prefix + tail);
    EXPECT_TRUE(store_->Authenticate("alice", "U*U").ok()) << prefix;
    EXPECT_TRUE(Is(store_->Authenticate("alice", "U*V").error(), ErrInvalidCredentials)) << prefix;
  }

  // crypt() itself would accept these settings; the store must not.
  crypt_data data{};
  // crypt_rn returns a pointer into data, so each result is copied into a string before the next
  // call overwrites it.
  std::string des = crypt_rn("U*U", "ab", &data, sizeof data);
  std::string md5 = crypt_rn("U*U", "$1$saltsalt$", &data, sizeof data);
  std::string sha512 = crypt_rn("U*U", "$6$saltsalt$", &data, sizeof data);
  // The first three are genuine hashes of the very password tried below, so their refusal comes
  // from the scheme and not from a mismatch. The last one reuses the tail that verified above
  // under three other prefixes.
  for (const std::string& weak : {des, md5, sha512, std::string(""), "$2x$" + tail}) {
    SetHash(u.ID, weak);
    EXPECT_TRUE(Is(store_->Authenticate("alice", "U*U").error(), ErrInvalidCredentials)) << weak;
  }
}

TEST(Passwords, NulBytesAreNeverCutOff) {
  // The length 7 keeps the NUL and "def" in the string. Hashing must refuse it, since hashing only
  // "abc" would make different passwords equal.
  EXPECT_FALSE(HashPassword(std::string("abc\0def", 7)).ok());
  auto hash = HashPassword("abcdef");
  ASSERT_TRUE(hash.ok());
  EXPECT_TRUE(CheckPassword("abcdef", *hash));
  // The first six bytes equal the hashed password; only the NUL and what follows differ, so a
  // check that stopped there would accept it.
  EXPECT_FALSE(CheckPassword(std::string("abcdef\0zz", 9), *hash));
  // Fresh salt each time.
  EXPECT_NE(*hash, *HashPassword("abcdef"));
}

TEST_F(UserStore, ChangePasswordChecksCurrentBeforeLength) {
  User u = Register("alice", "old-secret");
  struct Case {
    const char* name;
    std::int64_t id;
    std::string current, next;
    const ErrorKind* want;
  } cases[] = {
      {"wrong current, short new", u.ID, "wrong", "12345", &ErrInvalidCredentials},
      {"wrong current, good new", u.ID, "wrong", "123456", &ErrInvalidCredentials},
      {"right current, 5 bytes", u.ID, "old-secret", "12345", &ErrPasswordTooShort},
      {"unknown account", u.ID + 100, "old-secret", "123456", &ErrNotFound},
  };
  // The first two rows differ only in the length of the new password and give the same error, so
  // the current password is judged first. In the third it is right, and the length check is
  // reached with 5 bytes, one too few.
  for (const auto& c : cases) {
    Error err = store_->ChangePassword(c.id, c.current, c.next);
    EXPECT_TRUE(Is(err, *c.want)) << c.name << ": " << err.Text();
  }
  EXPECT_EQ(Error(ErrPasswordTooShort).Text(), "user: password must be at least 6 characters");
  // After four refusals the old password still works, so none of them changed the hash.
  EXPECT_TRUE(store_->Authenticate("alice", "old-secret").ok());

  // Six bytes is the shortest new password accepted. From here on the old one must fail.
  ASSERT_TRUE(store_->ChangePassword(u.ID, "old-secret", "123456").ok());
  EXPECT_TRUE(Is(store_->Authenticate("alice", "old-secret").error(), ErrInvalidCredentials));
  EXPECT_TRUE(store_->Authenticate("alice", "123456").ok());
}

TEST_F(UserStore, LastSysopCannotBeDemoted) {
  User first = Register("root1", "password");  // the first account: 255
  User plain = Register("plain", "password", 100);

  // 254 is one below the sysop level, so even the smallest step down counts as a demotion.
  Error err = store_->SetSecurityLevel(first.ID, 254);
  EXPECT_TRUE(Is(err, ErrLastSysop)) << err.Text();
  EXPECT_EQ(err.Text(), "user: cannot demote the last sysop-level account");
  EXPECT_EQ(store_->ByID(first.ID)->SecurityLevel, SLSysop);

  // Raising is never refused; with two sysops one may go.
  ASSERT_TRUE(store_->SetSecurityLevel(plain.ID, 300).ok());
  // Possible only because plain was raised first. A level of 300 counts as sysop too, and
  // FirstSysop finds plain once first has dropped to 10.
  ASSERT_TRUE(store_->SetSecurityLevel(first.ID, 10).ok());
  EXPECT_EQ(store_->ByID(first.ID)->SecurityLevel, 10);
  EXPECT_EQ(store_->FirstSysop()->ID, plain.ID);
  // Now plain is the only sysop left, so the same refusal applies to it.
  EXPECT_TRUE(Is(store_->SetSecurityLevel(plain.ID, 0), ErrLastSysop));
  // Setting a sysop to 255 again is not a demotion.
  EXPECT_TRUE(store_->SetSecurityLevel(plain.ID, SLSysop).ok());

  // Without any sysop-level account, lowering a non-sysop needs no count.
  ASSERT_TRUE(db_->Run("UPDATE users SET security_level = 100").ok());
  EXPECT_TRUE(Is(store_->FirstSysop().error(), ErrNotFound));
  EXPECT_TRUE(store_->SetSecurityLevel(plain.ID, 10).ok());
  EXPECT_EQ(store_->ByID(plain.ID)->SecurityLevel, 10);

  Error missing = store_->SetSecurityLevel(12345, 10);
  EXPECT_TRUE(Is(missing, ErrNotFound));
  // The outer text names the operation and the id, and the wrapped kind follows; Is still finds
  // ErrNotFound inside.
  EXPECT_EQ(missing.Text(), "user: set security level for id 12345: user: not found");
}

TEST_F(UserStore, ApprovalAndDeletionBySysop) {
  // As the first account boss is the sysop, on which the last-sysop refusal near the end depends.
  User boss = Register("boss", "secret1");
  User dave = Register("dave", "secret1", 5, Approval::kPending);
  // One call both validates the account and lifts it from the level 5 it asked for to 20. It works
  // once: a second approval finds nothing pending.
  ASSERT_TRUE(store_->Approve(dave.ID, 20).ok());
  EXPECT_TRUE(store_->ByID(dave.ID)->Validated);
  EXPECT_EQ(store_->ByID(dave.ID)->SecurityLevel, 20);
  EXPECT_TRUE(Is(store_->Approve(dave.ID, 20), ErrNotPending));
  EXPECT_TRUE(Is(store_->Approve(999, 20), ErrNotFound));

  // Echomail not yet handed to an uplink holds the deletion off.
  ASSERT_TRUE(db_->Run("INSERT INTO message_areas (tag, name, network) VALUES ('E', 'E', 'net')")
                  .ok());
  ASSERT_TRUE(db_->Run("INSERT INTO messages (area_id, from_user_id, subject, body) "
                       "SELECT id, ?, 'Out', '' FROM message_areas WHERE tag = 'E'",
                       dave.ID)
                  .ok());
  // Two mails in opposite directions: the bound ids make the first dave to boss and the second
  // boss to dave. Deleting dave must treat them differently.
  ASSERT_TRUE(db_->Run("INSERT INTO netmail_messages (from_user_id, to_user_id, to_name, "
                       "subject, body) VALUES (?, ?, 'boss', 'To boss', ''), "
                       "(?, ?, 'dave', 'To dave', '')",
                       dave.ID, boss.ID, boss.ID, dave.ID)
                  .ok());
  EXPECT_TRUE(Is(store_->Delete(dave.ID), ErrUnsentEchomail));
  // Both accounts are still there, so the refused deletion removed nobody.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 2);
  // Setting sent_at is what releases the deletion; the same call that was refused above now
  // succeeds.
  ASSERT_TRUE(db_->Run("UPDATE messages SET sent_at = CURRENT_TIMESTAMP").ok());
  ASSERT_TRUE(store_->Delete(dave.ID).ok());
  EXPECT_TRUE(Is(store_->ByID(dave.ID).error(), ErrNotFound));
  // What dave wrote stays under his name; mail to him goes with him.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE from_name = 'dave' AND "
                  "from_user_id IS NULL"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM netmail_messages WHERE from_name = 'dave' AND "
                  "from_user_id IS NULL AND subject = 'To boss'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM netmail_messages WHERE subject = 'To dave'"), 0);
  EXPECT_TRUE(Is(store_->Delete(boss.ID), ErrLastSysopDelete));
  EXPECT_TRUE(Is(store_->Delete(dave.ID), ErrNotFound));
}

TEST_F(UserStore, ProfileFieldsRoundTrip) {
  User a = Register("alice", "password");
  User b = Register("bob", "password");
  ASSERT_TRUE(store_->SetRealName(a.ID, "Alice Liddell").ok());
  ASSERT_TRUE(store_->SetPlace(a.ID, "Zurich, Switzerland").ok());
  ASSERT_TRUE(store_->SetQWKRouting(a.ID, true).ok());
  ASSERT_TRUE(store_->SetTimezone(a.ID, "Europe/Zurich").ok());
  // The refused zone must not replace the stored one, which the later check for Europe/Zurich
  // confirms.
  Error bad = store_->SetTimezone(a.ID, "Mars/Base");
  EXPECT_TRUE(Is(bad, ErrInvalidTimezone));
  EXPECT_EQ(bad.Text(), "user: unknown time zone");
  ASSERT_TRUE(db_->Run("UPDATE users SET line_editor = 1 WHERE id = ?", a.ID).ok());

  auto all = store_->ListAll();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // The order is part of the check: the list runs in the order of registration, so alice comes
  // first.
  EXPECT_EQ((*all)[0].ID, a.ID);
  EXPECT_EQ((*all)[1].ID, b.ID);
  const User& got = (*all)[0];
  EXPECT_EQ(got.RealName, "Alice Liddell");
  EXPECT_EQ(got.Place, "Zurich, Switzerland");
  EXPECT_TRUE(got.QWKRouting);
  EXPECT_EQ(got.Timezone, "Europe/Zurich");
  // Bob was never changed, so this would catch an update that touched more than the given id.
  EXPECT_FALSE((*all)[1].QWKRouting);
  EXPECT_TRUE(store_->ByUsername("alice")->LineEditor);
  EXPECT_FALSE(store_->ByUsername("bob")->LineEditor);
}

TEST_F(UserStore, CharsetChoiceIsKeptAndUnknownTextReadsAsAuto) {
  User a = Register("alice", "password");
  EXPECT_EQ(a.TerminalCharset, Charset::kAuto);
  // kAuto comes last because it is also the starting value; tried first, it would pass even if
  // SetCharset did nothing.
  for (Charset c : {Charset::kUTF8, Charset::kCP437, Charset::kAuto}) {
    ASSERT_TRUE(store_->SetCharset(a.ID, c).ok());
    EXPECT_EQ(store_->ByID(a.ID)->TerminalCharset, c) << CharsetName(c);
  }
  ASSERT_TRUE(store_->SetCharset(a.ID, Charset::kUTF8).ok());
  auto login = store_->Authenticate("alice", "password");
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(login->TerminalCharset, Charset::kUTF8);
  // The row held kUTF8 just before, so kAuto here must come from reading the unknown text and
  // cannot be left over. Such text gives a default and not an error.
  ASSERT_TRUE(db_->Run("UPDATE users SET charset = 'UTF-8' WHERE id = ?", a.ID).ok());
  EXPECT_EQ(store_->ByID(a.ID)->TerminalCharset, Charset::kAuto);
}

TEST_F(UserStore, ComfortChoicesDefaultToLineAndAreKeptApart) {
  User a = Register("alice", "password");
  User b = Register("bob", "password");
  // New accounts answer menus with the key and Enter and write in the line editor.
  EXPECT_FALSE(a.SingleKeyMenus);
  EXPECT_FALSE(a.FullScreenEditor);
  // Each account gets a different one of the two choices, so a mix-up of columns or of rows would
  // show in the checks below.
  ASSERT_TRUE(store_->SetSingleKeyMenus(a.ID, true).ok());
  ASSERT_TRUE(store_->SetFullScreenEditor(b.ID, true).ok());
  auto login = store_->Authenticate("alice", "password");
  ASSERT_TRUE(login.ok());
  EXPECT_TRUE(login->SingleKeyMenus);
  EXPECT_FALSE(login->FullScreenEditor);
  EXPECT_FALSE(store_->ByID(b.ID)->SingleKeyMenus);
  EXPECT_TRUE(store_->ByUsername("bob")->FullScreenEditor);
  // Switching off is tested as well, since the default alone would not show that false is written.
  ASSERT_TRUE(store_->SetSingleKeyMenus(a.ID, false).ok());
  EXPECT_FALSE(store_->ByID(a.ID)->SingleKeyMenus);
}

TEST(CleanPlace, CollapsesSpaceAndJudges) {
  std::string umlauts40;
  // Two bytes per character: 80 bytes in all, which tells a limit on characters from one on bytes.
  for (int i = 0; i < 40; i++) umlauts40 += "\xC3\xBC";
  struct Case {
    std::string in, want;
    bool ok;
  } cases[] = {
      {"  Zurich,\t Switzerland ", "Zurich, Switzerland", true},
      {"", "", true},
      {" \t\n ", "", true},
      {std::string(40, 'x'), std::string(40, 'x'), true},
      {std::string(41, 'x'), std::string(41, 'x'), false},
      // 40 characters of two bytes each are still 40 characters.
      {umlauts40, umlauts40, true},
      {umlauts40 + "\xC3\xBC", umlauts40 + "\xC3\xBC", false},
      {"Bern\x1b[31m", "Bern\x1b[31m", false},
      {"Bern\x7f", "Bern\x7f", false},
      {"Bern\x01Thun", "Bern\x01Thun", false},
      // Unicode spaces separate words like ASCII ones.
      {"St.\xC2\xA0Gallen\xE3\x80\x80", "St. Gallen", true},
  };
  // The text is compared in refused rows as well: 41 characters come back uncut beside false, and
  // control bytes stay in place. Blank input is accepted and becomes empty.
  for (const auto& c : cases) {
    auto [got, ok] = CleanPlace(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(ok, c.ok) << c.in;
  }
}

TEST(ReservedNames, TrimmedAndCaseFolded) {
  struct Case {
    std::string text;
    bool username, real_name;
  } cases[] = {
      {" SysOp\t", true, true},
      {"sysop2", false, false},
      {"mod", true, false},
      {"postmaster", true, false},
      {"System Operator", false, true},
      {"system  operator", false, false},
      {"GUEST", true, true},
      {"Anonymous ", true, true},
      {"alice", false, false},
      {"", false, false},
      {"\xC2\xA0root\xC2\xA0", true, true},  // non-breaking spaces around
      {"HELPDES\xE2\x84\xAA", true, false},  // Kelvin sign for K
  };
  // User names and real names have separate lists: "mod" is held back only as the former, "System
  // Operator" only as the latter. The whole text must match, so "sysop2" is free, and spaces are
  // trimmed at the ends but not collapsed inside.
  for (const auto& c : cases) {
    EXPECT_EQ(IsRestrictedUsername(c.text), c.username) << c.text;
    EXPECT_EQ(IsRestrictedRealName(c.text), c.real_name) << c.text;
  }
}

TEST(Timezones, OnlyLoadableIanaNames) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"", true},
      {"Europe/Zurich", true},
      {"America/Argentina/Buenos_Aires", true},
      {"UTC", true},
      {"Etc/GMT+5", true},
      {"Local", false},
      {"Mars/Base", false},
      {"europe/zurich", false},
      {"/usr/share/zoneinfo/UTC", false},
      {"/dev/zero", false},
      {"../zoneinfo/UTC", false},
      {"Europe/../UTC", false},
      {"file:/usr/share/zoneinfo/UTC", false},
      {"Fixed/UTC+01:00:00", false},
      {"libc:UTC", false},
      {"Europe//Zurich", false},
  };
  // A name that leads to an existing zone file by absolute path, prefix or dot segments is still
  // refused, and so is the wrong case. The empty name passes because it is what an account has
  // before a zone is chosen.
  for (const auto& c : cases) {
    Error err = ValidateTimezone(c.name);
    EXPECT_EQ(err.ok(), c.ok) << c.name << ": " << err.Text();
    if (!c.ok) {
      EXPECT_TRUE(Is(err, ErrInvalidTimezone)) << c.name;
    }
  }
}

TEST(Timezones, LocationFallsBackToUtc) {
  // A winter date, so that Zurich is at 3600 seconds; in summer it would be 7200.
  auto winter = std::chrono::system_clock::from_time_t(1736942400);  // 2025-01-15 12:00 UTC
  User u;
  EXPECT_EQ(u.Location().lookup(winter).offset, 0);
  u.Timezone = "Europe/Zurich";
  EXPECT_EQ(u.Location().lookup(winter).offset, 3600);
  EXPECT_EQ(std::string(u.Location().lookup(winter).abbr), "CET");
  for (const char* bad : {"Mars/Base", "Local", "/etc/localtime"}) {
    u.Timezone = bad;
    // Compares the name and not the offset, because a local zone could also have offset 0 on a
    // machine set to UTC.
    EXPECT_EQ(u.Location().name(), "UTC") << bad;
  }
}

}  // namespace
}  // namespace quorvalis::user
