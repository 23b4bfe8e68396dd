#include "quil/records/host/session_events.h"

#include <string>

#include <gtest/gtest.h>

namespace quil::host {
namespace {

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(SessionEvents, TheEnginesWordsAsKindsAndReasons) {
  const std::pair<std::string_view, std::optional<std::string_view>> refusals[] = {
      {"неверный пароль от зрителя 123456789", "password_refused"},
      {"вход по паролю, которого здесь нет, от зрителя 42", "password_stale"},
      {"заблокированный зритель 7 снова просит вход", "blocked_retry"},
      {"зритель 7 занят", std::nullopt},
      {"", std::nullopt},
      // The name the viewer gives itself is its own words, never the engine's.
      {"заблокированный зритель 7 снова просит вход, адрес 192.0.2.7:1, имя: неверный пароль", "blocked_retry"},
      {"заблокированный зритель 7 снова просит вход, имя: которого здесь нет", "blocked_retry"},
      {"неверный пароль от зрителя 9, имя: заблокированный зритель", "password_refused"},
      {"зритель 7 занят, имя: неверный пароль", std::nullopt},
  };
  for (const auto& [text, kind] : refusals) EXPECT_EQ(engine_refusal_kind(text), kind) << text;
  const std::pair<std::string_view, std::string_view> ends[] = {
      {"удалённая сторона завершила сеанс", "remote"},
      {"связь потеряна", "lost"},
      {"сеанс завершён", "you"},
      {"сеанс завершен: долго не было действий", "you"},
      {"что-то иное", ""},
  };
  for (const auto& [text, reason] : ends) EXPECT_EQ(engine_end_reason(text), reason) << text;
  // The viewer's node id is the note's address; a viewer without one (0) has none.
  EXPECT_EQ(security_note_of_refusal("неверный пароль от зрителя 123456789"),
            (SecurityNote{"password_refused", std::nullopt, "123456789"}));
  EXPECT_EQ(security_note_of_refusal("заблокированный зритель 0 снова просит вход"),
            (SecurityNote{"blocked_retry", std::nullopt, std::nullopt}));
  EXPECT_EQ(security_note_of_refusal("зритель 7 занят"), std::nullopt);
  // Newer engines add where the viewer came from and, last, the name it gives itself: the name may
  // hold anything (digits, the markers), and a network address that is not one is left out.
  EXPECT_EQ(security_note_of_refusal("неверный пароль от зрителя 42, адрес 192.0.2.7:50321, имя: Room 101, адрес 9"),
            (SecurityNote{"password_refused", "Room 101, адрес 9", "42", "192.0.2.7:50321"}));
  EXPECT_EQ(security_note_of_refusal("заблокированный зритель 0 снова просит вход, адрес a b, имя:   "),
            (SecurityNote{"blocked_retry", std::nullopt, std::nullopt, std::nullopt}));
  // A blocked viewer whose node id the host does not know is written without one; a name in the
  // engine's words does not change the kind.
  EXPECT_EQ(security_note_of_refusal("заблокированный зритель снова просит вход, адрес 192.0.2.7:1, имя: неверный пароль 5"),
            (SecurityNote{"blocked_retry", "неверный пароль 5", std::nullopt, "192.0.2.7:1"}));
  // As the engine words them now: the key's fingerprint, and an address nothing proved, apart from a
  // proven one; a fingerprint not of its form is left out, the rest of the note stays.
  EXPECT_EQ(security_note_of_refusal("заблокированный зритель снова просит вход, ключ 0a1b-2c3d-4e5f, непроверенный "
                                     "адрес 127.0.0.99:58102, имя: office-printer"),
            (SecurityNote{"blocked_retry", "office-printer", std::nullopt, std::nullopt, "127.0.0.99:58102",
                          "0a1b-2c3d-4e5f"}));
  EXPECT_EQ(security_note_of_refusal("неверный пароль от зрителя 42, ключ 0a1b-2c3d-4e5f, непроверенный адрес "
                                     "[2001:db8::1]:9, имя: x, ключ ffff-ffff-ffff, адрес 1.2.3.4:5"),
            (SecurityNote{"password_refused", "x, ключ ffff-ffff-ffff, адрес 1.2.3.4:5", "42", std::nullopt,
                          "[2001:db8::1]:9", "0a1b-2c3d-4e5f"}));
  EXPECT_EQ(security_note_of_refusal("неверный пароль от зрителя 42, ключ 0A1B-2C3D-4E5F, непроверенный адрес 1.2.3.4:5, имя: x"),
            (SecurityNote{"password_refused", "x", "42", std::nullopt, "1.2.3.4:5"}));
}

TEST(SessionEvents, WrittenLinesReadBack) {
  const SecurityNote notes[] = {
      {"password_session", "Laptop", "123456789"},
      {"password_refused", std::nullopt, "42"},
      {"blocked_retry", std::nullopt, std::nullopt},
      {"blocked_retry", "b-001", std::nullopt, std::nullopt, "127.0.0.99:58102", "0a1b-2c3d-4e5f"},
      {"password_session", "Laptop", "7", "192.0.2.7:1", std::nullopt, "0a1b-2c3d-4e5f"},
  };
  for (const SecurityNote& n : notes) {
    const std::string line = json::compact_text(security_note_event(n));
    EXPECT_EQ(security_note_from_value(parsed(line)), n) << line;
  }
  EXPECT_EQ(json::compact_text(security_note_event(notes[1])),
            R"({"address":"42","kind":"password_refused","subject":null,"t":"security"})");
  EXPECT_EQ(json::compact_text(session_end_event({"lost"})), R"({"reason":"lost","t":"session_ended"})");
  EXPECT_EQ(json::compact_text(session_end_event({})), R"({"reason":null,"t":"session_ended"})");
  for (const char* reason : {"remote", "lost", "you"})
    EXPECT_EQ(session_end_from_value(session_end_event({reason})), SessionEnd{reason});
}

TEST(SessionEvents, BadLinesAreDropped) {
  const char* security[] = {
      R"({"t":"security"})",
      R"({"t":"security","kind":"password_guessed","address":"1"})",
      R"({"t":"security","kind":5})",
      R"({"t":"security","kind":"blocked_retry","address":12})",
      R"({"t":"security","kind":"blocked_retry","address":""})",
      R"({"t":"security","kind":"blocked_retry","address":"12a"})",
      R"({"t":"security","kind":"blocked_retry","address":"123456789012345678901"})",
      R"({"t":"security","kind":"password_session","subject":["Ann"]})",
      R"(["password_session"])",
      R"("security")",
  };
  for (const char* line : security) EXPECT_EQ(security_note_from_value(parsed(line)), std::nullopt) << line;
  const std::string long_subject = R"({"t":"security","kind":"password_session","subject":")" +
                                   std::string(kMaxSecuritySubjectBytes + 1, 'a') + R"("})";
  EXPECT_EQ(security_note_from_value(parsed(long_subject)), std::nullopt);
  // Members it does not know (a newer worker's) are passed over.
  EXPECT_EQ(security_note_from_value(parsed(R"({"t":"security","kind":"password_stale","via":"relay"})")),
            (SecurityNote{"password_stale", std::nullopt, std::nullopt}));
  // A key or an unproven address not of its form is left out.
  EXPECT_EQ(security_note_from_value(
                parsed(R"({"t":"security","kind":"password_stale","key":"1a2b","from_unverified":"<b>","from":"1.2.3.4:5"})")),
            (SecurityNote{"password_stale", std::nullopt, std::nullopt, "1.2.3.4:5"}));

  for (const char* line : {R"({"t":"session_ended","reason":3})", R"({"t":"session_ended","reason":{}})", "[1]"})
    EXPECT_EQ(session_end_from_value(parsed(line)), std::nullopt) << line;
  // Without a reason, or with a word it does not know, the session still ended.
  for (const char* line : {R"({"t":"session_ended"})", R"({"t":"session_ended","reason":"idle"})"})
    EXPECT_EQ(session_end_from_value(parsed(line)), SessionEnd{}) << line;
}

}  // namespace
}  // namespace quil::host
