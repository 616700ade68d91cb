#include "brevanta/utils/secret_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace brevanta {
namespace {

// Every form a line may carry a secret in is hidden, with the bytes that
// escape it.
TEST(SecretSetTest, HidesEveryEscapedFormOfASecret) {
  struct Case {
    const char* name;
    std::string secret;
    std::string text;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"verbatim", "pa'ss\"w\\rd", "pw pa'ss\"w\\rd!", "pw ***!"},
      {"text form of a message", "pa'ss\"w\\rd", R"(description: "bad pa\'ss\"w\\rd")", R"(description: "bad ***")"},
      {"octal escapes of UTF-8", "p\xc3\xa4ss-1", R"(d: "p\303\244ss-1")", R"(d: "***")"},
      {"hex escapes", "ab\x01" "cdef", R"('ab\x01cdef')", "'***'"},
      {"percent-encoded, upper case", "pa'ss w", "u=pa%27ss%20w&", "u=***&"},
      {"percent-encoded, lower case", "p\\w0rd", "p%5cw0rd", "***"},
      {"a secret's escape echoed in the other case", "sig%2Fab", "q=sig%2fab", "q=***"},
      {"a secret's escape echoed undone", "sig%2Fab", "q=sig/ab", "q=***"},
      {"escaped twice", "it's-1", R"(e: "x \"it\\\'s-1\"")", R"(e: "x \"***\"")"},
      {"percent inside a text form", "a'b\"cd", R"(u: "a%27b\"cd")", R"(u: "***")"},
      {"touching occurrences", "SECR", "xSECRSECRy", "x***y"},
      {"an escape next to the secret is kept", "SECRET", R"(\nSECRET\t)", R"(\n***\t)"},
      {"a lone backslash or percent", "SECRET", "100% \\ SECRET", "100% \\ ***"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SecretSet({c.secret}).mask(c.text), c.masked) << c.name;
  }
}

// What a plain search finds: every byte any occurrence covers, each run of
// covered bytes one "***".
std::string naive_mask(const std::string& text, const std::vector<std::string>& secrets) {
  std::vector<bool> covered(text.size(), false);
  for (const std::string& secret : secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
      std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
                covered.begin() + static_cast<std::ptrdiff_t>(at + secret.size()), true);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!covered[i]) {
      out.push_back(text[i]);
    } else if (i == 0 || !covered[i - 1]) {
      out += "***";
    }
  }
  return out;
}

// Repeating secrets (whose runs are followed a period at a time) over texts
// of few letters, which repeat them often: the same as a plain search.
TEST(SecretSetTest, RunsOfRepeatingSecretsMatchAPlainSearch) {
  std::mt19937 random(29);
  const std::vector<std::vector<std::string>> sets = {
      {"QQQQ"}, {"abab"}, {"aabaa"}, {"abaab", "baba"}, {"aaaaaaaaaaab"}, {"abcab", "cabca", "bb"}};
  for (const auto& secrets : sets) {
    const SecretSet set(secrets);
    for (int round = 0; round < 400; ++round) {
      std::string text(std::uniform_int_distribution<std::size_t>(0, 80)(random), 'a');
      const int letters = round % 2 == 0 ? 2 : 3;
      for (char& c : text) c = static_cast<char>('a' + std::uniform_int_distribution<int>(0, letters - 1)(random));
      if (secrets[0] == "QQQQ") std::replace(text.begin(), text.end(), 'a', 'Q');
      ASSERT_EQ(set.mask(text), naive_mask(text, secrets)) << secrets[0] << " in " << text;
    }
  }
}

TEST(SecretSetTest, ALongRunOfARepeatingSecretIsOneMask) {
  const std::string run(1 << 20, 'Q');
  EXPECT_EQ(SecretSet({"QQQQ"}).mask("<" + run + ">"), "<***>");
  EXPECT_EQ(SecretSet({"QQQQ"}).mask(run + "x" + run.substr(0, 3)), "***xQQQ");
}

// A line with many occurrences, plain and escaped (more than a short list of
// runs holds), loses each of them.
TEST(SecretSetTest, ManyOccurrencesInOneLineAreEachMasked) {
  std::string text;
  std::string masked;
  for (int i = 0; i < 3000; ++i) {
    text += i % 3 == 0 ? "x\\'abQ " : i % 3 == 1 ? "x%27abQ%27AbQ " : "x'abQ ";
    masked += "x*** ";
  }
  EXPECT_EQ(SecretSet({"'abQ", "'AbQ"}).mask(text), masked);
}

}  // namespace
}  // namespace brevanta
