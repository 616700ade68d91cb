/*
 * Makes one pass over the text with an index, building the current word in a buffer and pushing it
 * at each separator and at the end; quotes and backslashes only change which characters go into
 * the buffer, so touching pieces join into one word.
 */
#include "runtime/shell_words.h"

namespace runtime {
namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::vector<std::string> shell_split(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // A word has begun once any character or any quote pair was read, so that
  // an empty quoted pair still yields a word.
  bool in_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_separator(c)) {
      // The moved-from string is valid but unspecified, so the clear() below is needed before
      // reuse.
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) throw InvalidArgumentError("No escaped character");
      word.push_back(text[i + 1]);
      in_word = true;
      i += 2;
    } else if (c == '\'') {
      // Single quotes allow no escapes, so the next quote always closes: "a'b c'd" gives the one
      // word "ab cd".
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) throw InvalidArgumentError("No closing quotation");
      word.append(text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // Only '"' and '\' lose their backslash here; "\n" inside double quotes keeps both
        // characters.
        if (d == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          word.push_back(text[i + 1]);
          i += 2;
          continue;
        }
        // A backslash as the last character leaves closed false, so this case reports "No closing
        // quotation".
        if (d == '\\' && i + 1 >= text.size()) break;  // open quotation
        word.push_back(d);
        ++i;
      }
      if (!closed) throw InvalidArgumentError("No closing quotation");
      in_word = true;
    } else {
      word.push_back(c);
      in_word = true;
      ++i;
    }
  }
  // This flushes the last word, so "''" alone yields one empty word.
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace runtime
