/*
 * shell_split breaks text into words the way a POSIX shell does. Blanks separate words, quotes
 * group text, a backslash escapes, and touching pieces join into one word. An unclosed quote or a
 * trailing backslash throws InvalidArgumentError with a fixed message.
 */
#include "runtime/shell_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runtime {
namespace {

struct Row {
  const char* name;
  std::string text;
  std::vector<std::string> words;
};

TEST(ShellSplitTest, SplitsLikeAPosixShell) {
  // Inside single quotes every character is literal. Inside double quotes a backslash escapes only
  // '"' and '\', so "\n" stays as two characters. '#' starts no comment, and a quoted empty piece
  // still yields an empty word.
  const Row rows[] = {
      {"empty", "", {}},
      {"blanks only", " \t\r\n ", {}},
      {"runs of separators", "  -a \t b\n", {"-a", "b"}},
      {"double quotes keep blanks", "-vf \"scale=320:240, fps=1\"", {"-vf", "scale=320:240, fps=1"}},
      {"single quotes are literal", R"('a\"b' 'c d')", {R"(a\"b)", "c d"}},
      {"backslash outside quotes", R"(a\ b \\x \')", {"a b", R"(\x)", "'"}},
      {"backslash in double quotes", R"("\"q\" \\ \n")", {R"("q" \ \n)"}},
      {"touching pieces form one word", R"(a"b c"'d'e)", {"ab cde"}},
      {"empty quoted pairs", R"('' "" x'')", {"", "", "x"}},
      {"number sign is ordinary", "#x -y#", {"#x", "-y#"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shell_split(row.text), row.words);
  }
}

// In "\"open\\" the final backslash sits inside the open double quote, so the error is the missing
// closing quote rather than the escape.
TEST(ShellSplitTest, RefusesAnOpenQuotationOrTrailingBackslash) {
  const std::pair<std::string, std::string> rows[] = {
      {"'open", "No closing quotation"},
      {"\"open", "No closing quotation"},
      {"\"open\\", "No closing quotation"},
      {"a\\", "No escaped character"},
  };
  for (const auto& [text, message] : rows) {
    SCOPED_TRACE(text);
    try {
      shell_split(text);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

}  // namespace
}  // namespace runtime
