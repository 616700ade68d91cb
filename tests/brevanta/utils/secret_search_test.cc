// The search behind `SecretSet::mask` held against a plain one
// (support/secret_mask_reference.h): exactly the same on secrets of up to 32
// bytes, and on repeating secrets echoed in runs of their escapes (which the
// search follows as stretches, at a cost linear in the line) never less.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "brevanta/utils/escape_reader.h"
#include "brevanta/utils/secret_set.h"
#include "brevanta_protocol/utils/url_secrets.h"
#include "support/secret_mask_reference.h"
#include "support/text_form_escaped.h"

namespace brevanta {
namespace {

using test_support::escaped;
using test_support::kEveryEscapeKind;
using test_support::run_of;
using test_support::reference_cover;
using test_support::reference_mask;

std::vector<bool> covered(const SecretSet& set, const std::string& text) {
  std::vector<bool> cover(text.size(), false);
  for (const auto& [begin, end] : set.hidden_runs(text)) {
    for (std::size_t i = begin; i < end; ++i) cover[i] = true;
  }
  return cover;
}

std::string pick(std::mt19937& random, const std::vector<std::string>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
}

// A text of `units` from `from`.
std::string made_of(std::mt19937& random, const std::vector<std::string>& from, std::size_t units) {
  std::string text;
  for (std::size_t i = 0; i < units; ++i) text += pick(random, from);
  return text;
}

// Its bytes escaped, each run of them as one of the escapes, up to three
// levels deep; or its own escapes undone.
std::string some_form(std::mt19937& random, const std::string& secret) {
  const int how = std::uniform_int_distribution<int>(0, 5)(random);
  if (how == 0) return secret;
  if (how == 1) {
    std::string undone;
    undo_escapes(secret, kEveryEscape, undone);
    return undone;
  }
  std::string form;
  for (std::size_t at = 0; at < secret.size();) {
    const std::size_t length = std::uniform_int_distribution<std::size_t>(1, 4)(random);
    std::string piece = secret.substr(at, length);
    const int levels = std::uniform_int_distribution<int>(0, 3)(random);
    for (int l = 0; l < levels; ++l) {
      piece = escaped(piece, kEveryEscapeKind[std::uniform_int_distribution<std::size_t>(0, std::size(kEveryEscapeKind) - 1)(random)]);
    }
    form += piece;
    at += length;
  }
  return form;
}

// Secrets of up to 32 bytes made of the bytes escapes are made of, in texts
// of such bytes that hold their forms, whole or cut: the same bytes hidden as
// a plain search hides.
TEST(SecretSearchTest, HidesWhatAPlainSearchHidesOnShortSecrets) {
  std::mt19937 random(7);
  const std::vector<std::string> bytes = {"\\", "%", "+", " ", "a", "b", "1", "0", "2", "5", "4", "7", "c", "x",
                                          "u", "n", "/", "\"", "'", "C", "F", "%2", "\\u00", "\\\\", "\xc3\xa9"};
  for (int round = 0; round < 1500; ++round) {
    std::vector<std::string> secrets;
    const int count = std::uniform_int_distribution<int>(1, 3)(random);
    for (int i = 0; i < count; ++i) {
      std::string secret = made_of(random, bytes, std::uniform_int_distribution<std::size_t>(2, 12)(random));
      secrets.push_back(secret.substr(0, 32));
    }
    std::string text = made_of(random, bytes, std::uniform_int_distribution<std::size_t>(0, 6)(random));
    for (int i = 0; i < 3; ++i) {
      std::string form = some_form(random, pick(random, secrets));
      if (std::uniform_int_distribution<int>(0, 3)(random) == 0) form.resize(form.size() / 2);
      text += form + made_of(random, bytes, std::uniform_int_distribution<std::size_t>(0, 4)(random));
    }
    const SecretSet set(secrets);
    ASSERT_EQ(set.mask(text), reference_mask(text, secrets)) << "secrets " << secrets[0] << " in " << text;
  }
}

// What a repeating secret echoed in escapes ("++++" undone is a run of
// blanks; "%41%41" a run of "A"s; a run of backslashes undone is half as
// long) reads as, in the line a video tool prints with the URL it comes in.
const std::vector<const char*>& run_units() {
  static const std::vector<const char*> units = {"+",   "%20",    "%2B", "%41",   "a+", "\\",     "%25",
                                                 "%5C", "\\x41", "\\101", "+%20", "\\\\%", "\\u0041", "a%20b+"};
  return units;
}


// As the task registers a URL's pieces: its query, the value, the value
// percent-decoded.
std::vector<std::string> query_secrets(const std::string& value) {
  std::string decoded;
  undo_escapes(value, kPercentEscape, decoded);
  return {"sig=" + value, value, decoded};
}

// URLs that hold a value (V) where a user may put a long one, as the task
// registers their pieces (url_secret_pieces): last, before another
// parameter, between two, twice, as the password.
std::string url_with(std::size_t shape, const std::string& v) {
  static const char* kSig = "sig=q7Zx9w2Lm4pR8sT1vW3y";
  switch (shape) {
    case 0:
      return "https://videos.example.org/clip.mp4?title=" + v + "&" + kSig;
    case 1:
      return "https://videos.example.org/clip.mp4?lang=en&title=" + v + "&" + kSig;
    case 2:
      return "https://videos.example.org/clip.mp4?title=" + v + "&desc=" + v + "&" + kSig;
    default:
      return "https://user:" + v + "@videos.example.org/clip.mp4?" + kSig;
  }
}
constexpr std::size_t kUrlShapes = 4;

TEST(SecretSearchTest, ARepeatingSecretEchoedInARunOfItsEscapesIsHiddenAsAPlainSearchHidesIt) {
  for (const std::string unit : run_units()) {
    for (const std::size_t size : {std::size_t{24}, std::size_t{90}, std::size_t{300}}) {
      const std::string value = run_of(unit, size);
      const std::vector<std::string> secrets = query_secrets(value);
      const std::string line = "HTTP error 404 Not Found for https://videos.example.com/v.ts?sig=" + value;
      EXPECT_EQ(SecretSet(secrets).mask(line), reference_mask(line, secrets)) << unit << " x " << size;
      for (std::size_t shape = 0; shape < kUrlShapes; ++shape) {
        const std::string url = url_with(shape, value);
        const std::vector<std::string> pieces = brevanta_protocol::url_secret_pieces(url);
        const std::string echo = "[https @ 0x55ca512054c0] HTTP error 404 Not Found for " + url;
        EXPECT_EQ(SecretSet(pieces).mask(echo), reference_mask(echo, pieces)) << unit << " x " << size << " in " << url;
      }
      // Echoed undone, and undone but for its "+".
      for (const unsigned kinds : {unsigned{kEveryEscape}, unsigned{kPercentEscape | kBackslashEscape}}) {
        std::string undone;
        undo_escapes(value, kinds, undone);
        const std::string echo = "value '" + undone + "' rejected";
        EXPECT_EQ(SecretSet(secrets).mask(echo), reference_mask(echo, secrets)) << unit << " x " << size << " undone";
      }
    }
  }
}

// The rows of the cost bench, too long for the plain search: the value is
// hidden whole, and the text around it kept.
TEST(SecretSearchTest, ALongRepeatingValueIsHiddenWhole) {
  for (const std::string unit : run_units()) {
    const std::string value = run_of(unit, 8000);
    const SecretSet set(query_secrets(value));
    EXPECT_EQ(set.mask("HTTP error 404 Not Found for https://videos.example.com/v.ts?sig=" + value + "; retrying"),
              "HTTP error 404 Not Found for https://videos.example.com/v.ts?***; retrying")
        << unit;
    std::string undone;
    undo_escapes(value, kEveryEscape, undone);
    EXPECT_EQ(set.mask("got <" + undone + ">"), "got <***>") << unit;
    // The value before another parameter: the query and the value are
    // hidden, the text after them kept.
    const std::string url = url_with(0, value);
    EXPECT_EQ(SecretSet(brevanta_protocol::url_secret_pieces(url)).mask("for " + url + "; retrying"),
              "for https://videos.example.org/clip.mp4?***; retrying")
        << unit;
  }
}

// While a secret is followed as a stretch over a run without hex digits, the
// other secrets are read only where such a run may read as their bytes: a
// backslash before a byte it names, a reading that reaches a hex digit past
// the run; and the stretch reads on through such a reading. As a plain
// search hides.
TEST(SecretSearchTest, TheOtherSecretsAreReadBesideAStretch) {
  const std::string run = std::string(300, '\\');
  const std::string tail = "zQzkzyzwzvzQzkzyzwzvzQzkzyzwzvzQzkzyzwzvz";  // no hex digit
  const struct {
    const char* name;
    std::vector<std::string> secrets;
    std::string line;
  } cases[] = {
      {"a line feed the run's last backslash and an n make", {run, "\n" + tail}, "x=" + run + "n" + tail + ";"},
      {"a slash the run's last backslash and a slash make", {run, "/" + tail}, "x=" + run + "/" + tail + ";"},
      {"a blank a \"+\" where the run ends makes", {run, " " + tail}, "x=" + run + "+" + tail + ";"},
      {"a byte the run's last backslashes and hex digits after them make", {run, "Az7Qk9ab"},
       "x=" + run + "x41z7Qk9ab;"},
      {"the stretch read on through a backslash the run and hex digits make", {std::string(100, '\\')},
       "x=" + std::string(150, '\\') + "x5C;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecretSet(c.secrets).mask(c.line), reference_mask(c.line, c.secrets)) << c.name;
    EXPECT_NE(reference_mask(c.line, c.secrets).find("***;"), std::string::npos) << c.name;
  }
}

// A run of a secret's forms that reads as fewer bytes than the secret has is
// kept, however long its text: the stretch that holds it looks for the
// secret's length in what it reads.
TEST(SecretSearchTest, ARunThatCannotHoldTheSecretIsKept) {
  const SecretSet blanks({std::string(200, ' ')});
  for (const std::string& line : {"sep-" + std::string(199, '+') + "-end", "x" + run_of("%20", 3 * 199) + "y",
                                  "x" + run_of("%2B", 3 * 150) + run_of("+", 49) + "y"}) {
    EXPECT_EQ(blanks.mask(line), line);
  }
  EXPECT_EQ(blanks.mask("<" + run_of("%20+", 4 * 100) + ">"), "<***>");
}

// A stretch begun at an escape byte holds the occurrences that read that
// byte as itself after the secret's first bytes as they stand, and go on
// through escapes further on (no reading of them waits anywhere yet): here
// thirty blanks, the "+" itself, then fifty "+"s read as blanks. In the
// second row the secret's undone form (every "+" a blank) cannot cover the
// line, whose last "+" is escaped three levels deep: only the occurrence
// that starts before the stretch does.
TEST(SecretSearchTest, AStretchHoldsAnOccurrenceThatReadsItsFirstEscapeByteAsItself) {
  const std::string blanks = std::string(30, ' ') + "+" + std::string(50, ' ');
  const struct {
    std::string secret;
    std::string line;
  } cases[] = {
      {blanks, "<" + std::string(30, ' ') + std::string(51, '+') + ">"},
      {blanks + "+abc", "<" + std::string(30, ' ') + std::string(51, '+') + "%25252Babc>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test_support::reference_mask(c.line, {c.secret}), "<***>") << c.line;
    EXPECT_EQ(SecretSet({c.secret}).mask(c.line), "<***>") << c.line;
  }
}

// Repeating secrets of any length over texts that repeat their escapes with
// a break here and there: whatever a plain search hides is hidden.
TEST(SecretSearchTest, AStretchHidesNoLessThanAPlainSearch) {
  std::mt19937 random(11);
  const std::vector<std::string> units = {"+", " ", "a", "%20", "%2B", "%41", "A", "\\", "\\\\", "%5C", "b", "%25"};
  for (int round = 0; round < 300; ++round) {
    const std::string unit = made_of(random, units, std::uniform_int_distribution<std::size_t>(1, 3)(random));
    const std::string secret = run_of(unit, std::uniform_int_distribution<std::size_t>(33, 120)(random));
    std::string text = made_of(random, units, 3);
    for (int i = 0; i < 3; ++i) {
      std::string form = some_form(random, run_of(secret, secret.size() * 3 / 2));
      text += form + made_of(random, units, std::uniform_int_distribution<std::size_t>(0, 3)(random));
    }
    const std::vector<std::string> secrets = {secret};
    const std::vector<bool> expected = reference_cover(text, secrets);
    const std::vector<bool> got = covered(SecretSet(secrets), text);
    for (std::size_t i = 0; i < text.size(); ++i) {
      ASSERT_TRUE(got[i] || !expected[i]) << "byte " << i << " of " << text << " for " << secret;
    }
  }
}

// Where the text repeats, the reader takes the readings of an escape byte as
// those of the same byte a period before: the same as reading it afresh.
TEST(SecretSearchTest, ReadingsOfARepeatingTextAreThoseReadAfresh) {
  std::mt19937 random(3);
  std::vector<std::string> units(run_units().begin(), run_units().end());
  for (const char* u : {"\\1", "\\12", "%%", "\\%", "%\\", "\\uD83D\\uDE00", "\\u00e9", "%255C", "\\x4"}) {
    units.push_back(u);
  }
  for (const std::string& unit : units) {
    for (int round = 0; round < 4; ++round) {
      std::string text = run_of(unit, unit.size() * 80);
      // A break in the run, and the run's end, change what is read near them.
      if (round > 0) text.insert(std::uniform_int_distribution<std::size_t>(0, text.size())(random), unit.substr(1));
      if (round > 1) text += made_of(random, units, 2);
      auto sorted = [](std::vector<Reading> readings) {
        std::sort(readings.begin(), readings.end(), [](const Reading& a, const Reading& b) {
          return std::tie(a.end, a.length, a.bytes) < std::tie(b.end, b.length, b.bytes);
        });
        return readings;
      };
      std::vector<std::vector<Reading>> in_order;
      auto reader = EscapeReader::for_this_thread(text);
      for (std::size_t at = 0; at < text.size(); ++at) {
        reader->forget_some();
        std::vector<Reading> found;
        if (may_start_escape(text[at])) {
          const auto [first, last] = reader->readings(at, SecretSet::kUnescapeLevels);
          for (std::uint32_t i = first; i < last; ++i) found.push_back(reader->reading(i));
        }
        in_order.push_back(sorted(found));
      }
      for (std::size_t at = 0; at < text.size(); ++at) {
        if (!may_start_escape(text[at])) continue;
        auto fresh = EscapeReader::for_this_thread(text);
        const auto [first, last] = fresh->readings(at, SecretSet::kUnescapeLevels);
        std::vector<Reading> found;
        for (std::uint32_t i = first; i < last; ++i) found.push_back(fresh->reading(i));
        const std::vector<Reading> expected = sorted(found);
        ASSERT_EQ(in_order[at].size(), expected.size()) << unit << " at " << at << " of " << text;
        for (std::size_t i = 0; i < expected.size(); ++i) {
          ASSERT_TRUE(std::tie(in_order[at][i].end, in_order[at][i].length, in_order[at][i].bytes) ==
                      std::tie(expected[i].end, expected[i].length, expected[i].bytes))
              << unit << " at " << at << " of " << text;
        }
      }
    }
  }
}

// A line logged while the process exits (an exit hook runs after the main
// thread's thread-local objects are gone) is masked as any other.
TEST(SecretSearchTest, ALineMaskedWhileTheProcessExitsIsMasked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static const SecretSet set({"pa ss+word%41"});
        std::fprintf(stderr, "%s\n", set.mask("before pa+ss%2Bword%2541 \\x").c_str());
        std::atexit([] { std::fprintf(stderr, "%s\n", set.mask("after pa+ss%2Bword%2541 \\x").c_str()); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "before \\*\\*\\* .*\n.*after \\*\\*\\* ");
}

}  // namespace
}  // namespace brevanta
