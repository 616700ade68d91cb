#include "brevanta/utils/secret_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/text_form_escaped.h"

namespace brevanta {
namespace {

using test_support::Escape;
using test_support::escaped;

// Secrets of the bytes that escapes are made of and that complete escapes
// beside them (hex and octal digits, "%", "\", quotes, "+", "/", a blank),
// and of UTF-8 up to four bytes a character.
const std::vector<std::string>& table_secrets() {
  static const std::vector<std::string> secrets = {
      "ab\"cd-ef",      "2zx/w+S1==",      "tm\\r",        "Be+sig/value==", "cdn/v.\xedp4",
      "7f3a9c36",       "k\\nq%41z\n",     "key-%2",       "pa'ss w?\t0d",   "p\xc3\xa4ss w\xe2\x82\xac!",
      "\xf0\x9f\x98\x80" "x1/",
  };
  return secrets;
}

// One, two and three levels of escapes, each level escaping every byte the
// one before it wrote.
const std::vector<std::vector<Escape>>& table_forms() {
  using E = Escape;
  static const std::vector<std::vector<Escape>> forms = {
      {},
      {E::kTextForm},
      {E::kPercentUpper},
      {E::kPercentLower},
      {E::kHex},
      {E::kOctal},
      {E::kNamed},
      {E::kJson},
      {E::kJsonAll},
      {E::kFormValue},
      {E::kTextForm, E::kTextForm},
      {E::kTextForm, E::kPercentUpper},
      {E::kPercentLower, E::kTextForm},
      {E::kJson, E::kTextForm},
      {E::kJson, E::kFormValue},
      {E::kFormValue, E::kJson},
      {E::kOctal, E::kHex},
      {E::kNamed, E::kPercentLower},
      {E::kTextForm, E::kTextForm, E::kTextForm},
      {E::kNamed, E::kTextForm, E::kPercentUpper},
      {E::kPercentUpper, E::kPercentLower, E::kPercentUpper},
      {E::kJson, E::kTextForm, E::kJsonAll},
      {E::kFormValue, E::kOctal, E::kTextForm},
      {E::kHex, E::kNamed, E::kJson},
  };
  return forms;
}

std::string form_of(const std::string& secret, const std::vector<Escape>& levels) {
  std::string form = secret;
  for (const Escape e : levels) form = escaped(form, e);
  return form;
}

// Every form of every secret is hidden, whatever stands beside it (bytes that
// complete an escape with the form's first or last bytes, a quote, UTF-8, a
// blank, nothing), and the ordinary text around it is kept.
TEST(SecretSetTest, HidesEveryFormOfASecretWhateverStandsBesideIt) {
  const std::vector<std::string> neighbours = {"\\", "%", "%A", "\\0", "\"", "\xc3\xa9", " ", ""};
  for (const std::string& secret : table_secrets()) {
    const SecretSet set({secret});
    for (const auto& levels : table_forms()) {
      const std::string form = form_of(secret, levels);
      for (std::size_t l = 0; l < neighbours.size(); ++l) {
        for (const std::string& right : {neighbours[l], neighbours[(l + 3) % neighbours.size()], std::string("7")}) {
          const std::string line = "x " + neighbours[l] + form + right + " y";
          const std::string masked = set.mask(line);
          ASSERT_EQ(masked.find(form), std::string::npos) << "form " << form << " of " << secret << " in " << line;
          ASSERT_NE(masked.find("***"), std::string::npos) << line;
          ASSERT_EQ(masked.substr(0, 2), "x ") << line << " -> " << masked;
          ASSERT_EQ(masked.substr(masked.size() - 2), " y") << line << " -> " << masked;
        }
      }
    }
  }
}

// 1100 letters and digits that do not repeat within a short period.
std::string long_alnum() {
  static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string text;
  unsigned state = 12345;
  for (int i = 0; i < 1100; ++i) {
    state = state * 1103515245u + 12345u;
    text += kAlnum[(state >> 16) % 36];
  }
  return text;
}

// A secret, a line, and the line as masking with the secret's set leaves it.
struct MaskCase {
  const char* name;
  std::string secret;
  std::string text;
  std::string masked;
};

void expect_masks(const std::vector<MaskCase>& cases) {
  for (const MaskCase& c : cases) {
    EXPECT_EQ(SecretSet({c.secret}).mask(c.text), c.masked) << c.name;
  }
}

// The cases that a reading of the line's escapes once, greedily from the
// left, missed, and the forms that reading did not know; each hides the form
// and no more.
TEST(SecretSetTest, HidesFormsThatTheirNeighboursOrTheirOwnBytesMakeAmbiguous) {
  expect_masks({
      {"a percent before a form that starts with two hex digits", "ab\"cd-ef", R"(discount 100%ab\"cd-ef end)",
       "discount 100%*** end"},
      {"a text-form escape after a percent", "cdn/v.\xedp4", R"(..usertps%cdn/v.\355p4)", "..usertps%***"},
      {"a percent before a percent-encoded form", "Be+sig/value==", "50%Be%2Bsig%2Fvalue%3D%3D x", "50%*** x"},
      {"a raw backslash before an octal digit", "2zx/w+S1==", R"(C:\dir\2zx%2Fw%2BS1%3D%3D)", R"(C:\dir\***)"},
      {"a literal backslash that an escape before it takes", "tm\\r", R"(x \tm\\r y)", R"(x \*** y)"},
      {"a secret ending in %2 before a 7", "key-%2", "a=key-%2527&b", "a=***7&b"},
      {"a newline and %41 escaped three times", "k\nq%41z",
       "v=" + escaped(escaped(escaped("k\nq%41z", Escape::kNamed), Escape::kPercentUpper), Escape::kTextForm) + ";",
       "v=***;"},
      {"JSON: a code point beyond the basic plane, \\/", "x/\xf0\x9f\x98\x80y", R"({"p": "x\/\ud83d\ude00y"})",
       R"({"p": "***"})"},
      {"JSON: two- and three-byte code points", "p\xc3\xa4ss\xe2\x82\xac", R"("p\u00E4ss\u20ac")", "\"***\""},
      {"a form-encoded blank", "pa ss word", "pw=pa+ss+word&x=1", "pw=***&x=1"},
      {"a one-digit octal escape before a digit", "a\x01" "2bc", R"(a\12bc)", "***"},
      {"a one-digit hex escape before a hex digit", "a\x0f" "f00", R"(a\xff00 and a\xfff00)", R"(*** and a\xfff00)"},
      {"a secret's escape echoed in the other case", "sig%2Fab", "q=sig%2fab", "q=***"},
      {"a secret's escape echoed undone", "sig%2Fab", "q=sig/ab", "q=***"},
      {"a signature's + echoed form-decoded", "Zm9v+YmFy/YmF6+cXV4=",
       "signature Zm9v YmFy/YmF6 cXV4= does not match", "signature *** does not match"},
      {"a secret's + echoed as a blank", "my+pass+phrase", "x my pass phrase y", "x *** y"},
      {"a secret's \\u echoed as UTF-8", R"(p\u00e9ss-word)", "x p\xc3\xa9ss-word y", "x *** y"},
      {"a secret's \\/ echoed undone", R"(sig\/ab\/cd)", "x sig/ab/cd y", "x *** y"},
      {"a secret's surrogate pair echoed as UTF-8", R"(k\ud83d\ude00y)", "x k\xf0\x9f\x98\x80y y", "x *** y"},
      {"a secret's %XX echoed undone, its + kept", "a+b%2Fcd", "x a+b/cd y", "x *** y"},
      {"a secret's %XX and + echoed undone", "a+b%2Fcd", "x a b/cd y", "x *** y"},
      {"a secret's + echoed as a blank, its %XX kept", "a+b%2Fcd", "x a b%2Fcd y", "x *** y"},
      {"a secret's backslash escapes echoed undone, its %XX kept", R"(x\/y%41z)", "q x/y%41z q", "q *** q"},
      {"a secret's escapes undone three times", "a%255Cu00e9+bc", "x a\xc3\xa9 bc y", "x *** y"},
      {"a secret's escapes undone to three bytes are not looked for", "%41%42%43", "ABC %41%42%43", "ABC ***"},
      {"the escapes beside a form are kept", "SECRET", R"(\nSECRET\t %41SECRET%)", R"(\n***\t %41***%)"},
      {"a form after a partial match that only a border of it goes on", "u/u/u/u/u/K",
       R"({"path": "u/u/u/u/u\/u\/u\/u\/u\/K"})", R"({"path": "u/u/u/u/***"})"},
      {"an occurrence hidden from its earliest start, which a later start reaches an escape before", R"(\'%b)",
       R"(%5c%5c\%255c'%%62a)", "***a"},
      // An escape whose digits are escapes themselves, each its own way: the
      // digits nest, so the escape is read through them.
      {"a percent whose hex digits are \\x escapes", "ABCD", R"(key=%\x34\x31BCD;)", "key=***;"},
      {"a percent whose second hex digit is a \\x escape", "ABCD", R"(key=%4\x31BCD;)", "key=***;"},
      {"a percent whose first hex digit is a \\u escape", "ABCD", R"(key=%\u00341BCD;)", "key=***;"},
      {"a \\u whose third hex digit is percent-encoded", "ABCD", R"(key=\u00%341BCD;)", "key=***;"},
      {"a \\u whose last hex digits are \\x escapes", "\xc3\xa9ss!", R"(p=\u00\x65\x39ss!)", "p=***"},
      // Its one escape stands so far into the line that the reading of the
      // secret waits for it past the search's near window.
      {"a long secret whose escape stands far ahead", "tok/" + long_alnum() + "/end",
       "GET tok%2F" + long_alnum() + "%2Fend 404", "GET *** 404"},
  });
}

// Echoes of a secret whose escapes the platform undid, as a decoder reads
// them: all of them, or some kinds (a URL's path keeps "+", a C string "\/"
// and "\u"), the escapes it kept then escaped again up to three levels; and
// only those (what no decoder writes stays visible).
TEST(SecretSetTest, HidesEchoesThatUndidASecretsOwnEscapesAsADecoderReadsThem) {
  expect_masks({
      {"octal escapes read with three digits", R"(p\303\244ss-w0rd)", "login p\xc3\xa4ss-w0rd failed",
       "login *** failed"},
      {"\\x escapes read with two hex digits", R"(p\xc3\xa4ss-w0rd)", "login p\xc3\xa4ss-w0rd failed",
       "login *** failed"},
      {"an undone form of exactly the shortest length", "p%40ss", "user p@ss, again p%40ss", "user ***, again ***"},
      {"%XX undone, + kept and escaped three levels", "a+b%2Fcd", "x a%25252Bb/cd y", "x *** y"},
      {"%XX undone, \\/ kept and escaped three levels", R"(sig\/ab%2Fcd)", "x sig%25255C/ab/cd y", "x *** y"},
      {"%XX undone, \\u kept and escaped three levels", R"(p\u00e9ss%2Fw0rd)", "x p%25255Cu00e9ss/w0rd y",
       "x *** y"},
      {"a + a reading keeps stays in the form", "a+b%2Fcd", "x ab/cd y", "x ab/cd y"},
      {"a lone low surrogate kept as written, \\u undone", R"(k\udc00\ude00\u0041z)", R"(x k\udc00\ude00Az y)",
       "x *** y"},
      {"a high surrogate before no low one kept as written, \\u undone", R"(k\ud83d\u0041z)", R"(x k\ud83dAz y)",
       "x *** y"},
      {"octal above \\377 undone to its low byte", R"(ab\777c+d)", "x ab\xff" "c d y", "x *** y"},
      {"octal above \\377 kept, + undone", R"(ab\777c+d)", R"(x ab\777c d y)", "x *** y"},
      {"a line's octal above \\377 stands for its low byte", "ab\xff" "cd", R"(x ab\777cd y)", "x *** y"},
      {"all undone, then %XX undone again and + kept, escaped three levels", R"(x\/y%2B%2541z)", "id=x/y%25252BAz;",
       "id=***;"},
  });
}

// Text that is no form of a secret is never masked, however close it comes;
// occurrences that overlap or touch, in any forms, are one "***".
TEST(SecretSetTest, MasksOnlyFormsAndMergesThoseThatMeet) {
  const SecretSet set({"X-Amz-Signature=3b9f", "3b9f0c2d", "pa ss", "h0st-K3y"});
  for (const std::string line : {
           "https://localhost:8080/v.mp4?alt=media&json=true&Expires=3600 start in 3600 s, bitrate: 3600 kb/s",
           R"({"ok": true, "path": "a\/b", "name": "\u00e9t\u00e9"} 'quoted\' text' \\ 100% done\n)",
           "X-Amz-Signature=3b9e %33b9f0c2 pa+sx pa%2Css h0st-K3x h%30st-K3 X-Amz-Signature%3D3b9 \\x68\\0st",
       }) {
    EXPECT_EQ(set.mask(line), line);
  }
  EXPECT_EQ(set.mask("X-Amz-Signature=3b9f0c2d!"), "***!");
  EXPECT_EQ(set.mask("X-Amz-Signature%3D3b9f%30c2d!"), "***!");
  EXPECT_EQ(set.mask("h0st-K3ypa%20ss;h\\060st-K3y\\x68\\060st-K3y."), "***;***.");
  // A PAT that holds a shorter secret: one set of both hides all of it.
  EXPECT_EQ(SecretSet::united(SecretSet({"7f3a9c3600b2e4d1"}), SecretSet({"3600"})).mask("PAT 7f3a9c3600b2e4d1."),
            "PAT ***.");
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
// of few letters, which repeat them often: the same as a plain search. Long
// ones (whose compares that stopped part way are not made again) over texts
// of their first bytes, cut anywhere, and letters.
TEST(SecretSetTest, RunsOfRepeatingSecretsMatchAPlainSearch) {
  std::mt19937 random(29);
  const std::string a70 = std::string(70, 'a');
  const std::vector<std::vector<std::string>> sets = {
      {"QQQQ"}, {"abab"}, {"aabaa"}, {"abaab", "baba"}, {"aaaaaaaaaaab"}, {"abcab", "cabca", "bb"},
      {a70 + "b"}, {"b" + a70}, {a70 + "ba" + a70}, {test_support::run_of("aab", 100) + "b"},
      {test_support::run_of("abaababaab", 90)}};
  for (const auto& secrets : sets) {
    const SecretSet set(secrets);
    for (int round = 0; round < 400; ++round) {
      std::string text(std::uniform_int_distribution<std::size_t>(0, 80)(random), 'a');
      const int letters = round % 2 == 0 ? 2 : 3;
      for (char& c : text) c = static_cast<char>('a' + std::uniform_int_distribution<int>(0, letters - 1)(random));
      if (secrets[0] == "QQQQ") std::replace(text.begin(), text.end(), 'a', 'Q');
      if (secrets[0].size() > 64) {
        for (int piece = 0; piece < 6; ++piece) {
          const std::string& s = secrets[0];
          text += s.substr(0, std::uniform_int_distribution<std::size_t>(s.size() / 2, s.size())(random));
          text += text.substr(std::uniform_int_distribution<std::size_t>(0, text.size())(random), 2);
        }
      }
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
