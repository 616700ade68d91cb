/*
 * Tests the parsers that turn setting text into values: parse_int for 64-bit integers,
 * parse_seconds for a microsecond Duration, and parse_bool. The env_ wrappers read a variable,
 * fall back to the default only when it is unset, and otherwise parse its text and prefix any
 * error with the variable's name. Refusals are InvalidArgumentError with kind "ValueError", and an
 * integer too large to hold is reported as IntegerOutOfRangeError, which also records its sign.
 */
#include "runtime/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace runtime {
namespace {

// One parse_int case: the input text and the expected value, or nullopt when the text must be
// refused as malformed.
struct IntRow {
  const char* name;
  std::string text;
  std::optional<std::int64_t> value;  // nullopt: refused as malformed
};

TEST(ParseIntTest, FollowsTheHostRules) {
  // Only space, tab and newline count as blanks to trim; the information separators "\x1c" and
  // "\x1f" do not. An underscore is allowed only singly between two digits. The int64 limits
  // themselves are accepted.
  const IntRow rows[] = {
      {"plain", "42", 42},
      {"blanks around", " 75 ", 75},
      {"tabs and newlines", "\t-5\n", -5},
      {"plus sign", "+7", 7},
      {"underscores", "1_000", 1000},
      {"many groups", "1_2_3", 123},
      {"leading zeros", "007", 7},
      {"negative zero", "-0", 0},
      {"largest", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"smallest", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"empty", "", std::nullopt},
      {"only blanks", "  ", std::nullopt},
      {"fraction", "60.5", std::nullopt},
      {"exponent", "6e1", std::nullopt},
      {"double underscore", "1__0", std::nullopt},
      {"leading underscore", "_1", std::nullopt},
      {"trailing underscore", "1_", std::nullopt},
      {"underscore after sign", "+_1", std::nullopt},
      {"sign alone", "-", std::nullopt},
      {"blank after sign", "- 5", std::nullopt},
      {"hexadecimal", "0x10", std::nullopt},
      {"inner blank", "1 2", std::nullopt},
      {"two signs", "--1", std::nullopt},
      {"information separators are not blanks", "\x1c" "8\x1f", std::nullopt},
  };
  for (const IntRow& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.value) {
      EXPECT_EQ(parse_int(row.text), *row.value);
    } else {
      // A malformed text must not be reported as out of range, so the range error is caught first
      // and counts as a failure here.
      try {
        parse_int(row.text);
        ADD_FAILURE() << "accepted";
      } catch (const IntegerOutOfRangeError&) {
        ADD_FAILURE() << "reported as out of range";
      } catch (const InvalidArgumentError& e) {
        EXPECT_STREQ(e.kind(), "ValueError");
        // The message quotes the text exactly as given, blanks included, using quote_text.
        EXPECT_EQ(std::string(e.what()), "invalid literal for int() with base 10: " + quote_text(row.text));
      }
    }
  }
}

// Text is quoted with single quotes unless it holds a single quote, in which case double quotes
// are used. A newline and control bytes are escaped, and a backslash is doubled.
TEST(ParseIntTest, MessagesQuoteTheTextAsTheHostDoes) {
  auto message = [](std::string_view text) {
    try {
      parse_int(text);
    } catch (const InvalidArgumentError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(message("60.5"), "invalid literal for int() with base 10: '60.5'");
  EXPECT_EQ(message(" 6e1 "), "invalid literal for int() with base 10: ' 6e1 '");
  EXPECT_EQ(message(""), "invalid literal for int() with base 10: ''");
  EXPECT_EQ(message("it's"), "invalid literal for int() with base 10: \"it's\"");
  EXPECT_EQ(message("a\n\x01\\"), "invalid literal for int() with base 10: 'a\\n\\x01\\\\'");
}

TEST(ParseIntTest, ValuesBeyondSixtyFourBitsAreOutOfRange) {
  try {
    // 9223372036854775808 is one past the int64 maximum, so it is out of range with a positive
    // sign.
    parse_int("9223372036854775808");
    ADD_FAILURE() << "accepted";
  } catch (const IntegerOutOfRangeError& e) {
    EXPECT_FALSE(e.negative());
  }
  try {
    // Blanks and underscores are accepted before the range check, so this is a range error with
    // negative() set rather than a malformed text.
    parse_int(" -99_999_999_999_999_999_999 ");
    ADD_FAILURE() << "accepted";
  } catch (const IntegerOutOfRangeError& e) {
    EXPECT_TRUE(e.negative());
    EXPECT_STREQ(e.kind(), "ValueError");
  }
}

// One parse_seconds case: the input text and the expected count of microseconds.
struct SecondsRow {
  const char* name;
  std::string text;
  std::int64_t micros;
};

TEST(ParseSecondsTest, ConvertsToMicrosecondsHalfToEven) {
  // The seconds are scaled to microseconds and rounded half to even. For example, 0.0078125 s is
  // exactly 7812.5 µs and rounds down to the even 7812, while 0.0234375 s is 23437.5 µs and rounds
  // up to 23438. An underscore may sit between digits in the whole, fraction or exponent part.
  // 9e12 s is 9e18 µs, which still fits in int64; 1e-400 underflows to 0.
  const SecondsRow rows[] = {
      {"whole", "1", 1'000'000},
      {"fraction with blanks", " 2.5 ", 2'500'000},
      {"no whole part", ".5", 500'000},
      {"no fraction digits", "1.", 1'000'000},
      {"exponent", "1e-3", 1'000},
      {"upper exponent with sign", "+3E2", 300'000'000},
      {"exponent after point", "1.e1", 10'000'000},
      {"underscores", "1_000.000_5", 1'000'000'500},
      {"underscores in exponent", "1e0_1", 10'000'000},
      {"negative", "-0.25", -250'000},
      {"negative zero", "-0", 0},
      {"below half a microsecond", "0.0000005", 0},
      {"double product tie goes down to even", "0.0000025", 2},
      {"double product tie goes up to even", "0.0000015", 2},
      {"exact binary tie down", "0.0078125", 7'812},
      {"exact binary tie up", "0.0234375", 23'438},
      {"negative tie", "-0.0078125", -7'812},
      {"fraction rounded apart from whole", "1000.0000025", 1'000'000'003},
      {"underflow", "1e-400", 0},
      {"large", "9e12", 9'000'000'000'000'000'000},
  };
  for (const SecondsRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_seconds(row.text).count(), row.micros);
  }
}

struct BadSecondsRow {
  const char* name;
  std::string text;
  std::string message;
};

TEST(ParseSecondsTest, RefusesMalformedInfiniteAndHugeValues) {
  // There are three kinds of refusal: text that is not a number, a number that is infinite or not
  // a number, and a finite value whose microseconds do not fit. "1e400" overflows the double but
  // is still reported as out of range, not as infinite.
  const std::string bad = "could not convert string to float: ";
  const std::string infinite = "duration must be a finite number of seconds: ";
  const std::string range = "duration out of range: ";
  const BadSecondsRow rows[] = {
      {"empty", "", bad + "''"},
      {"word", "abc", bad + "'abc'"},
      {"point alone", ".", bad + "'.'"},
      {"exponent alone", "e5", bad + "'e5'"},
      {"exponent without digits", "1e", bad + "'1e'"},
      {"underscore before point", "1_.5", bad + "'1_.5'"},
      {"underscore after point", "1._5", bad + "'1._5'"},
      {"underscore after e", "1e_1", bad + "'1e_1'"},
      {"double underscore", "1__0", bad + "'1__0'"},
      {"comma", "1,5", bad + "'1,5'"},
      {"hex float", "0x1p3", bad + "'0x1p3'"},
      {"information separator", "\x1f" "1", bad + "'\\x1f1'"},
      {"inf", "inf", infinite + "'inf'"},
      {"negative infinity", " -Infinity", infinite + "' -Infinity'"},
      {"nan", "NaN", infinite + "'NaN'"},
      {"double overflow", "1e400", range + "'1e400'"},
      {"beyond a duration", "1e13", range + "'1e13'"},
  };
  for (const BadSecondsRow& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      parse_seconds(row.text);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
}

// Only "true", "1" and "yes" in any letter case give true. Blanks are not trimmed, and empty or
// any other text gives false.
TEST(ParseBoolTest, TrueOnlyForTheThreeWords) {
  for (const char* text : {"true", "TRUE", "True", "1", "yes", "YES"}) EXPECT_TRUE(parse_bool(text)) << text;
  for (const char* text : {"", "false", "0", "no", "on", " true", "y", "2", "truee"}) {
    EXPECT_FALSE(parse_bool(text)) << text;
  }
}

// Each test uses its own variable name, so tests do not see each other's values.
TEST(EnvTest, UnsetGivesTheDefaultAndEmptyIsAValue) {
  // An unset variable returns each default, and env_bool's default is a text parsed the same way.
  // A variable set to empty counts as a value: the number readers refuse it and env_bool reads it
  // as false.
  const std::string name = "BREVANTA_SETTINGS_TEST_EMPTY";
  ASSERT_EQ(unsetenv(name.c_str()), 0);
  EXPECT_EQ(get_env(name), std::nullopt);
  EXPECT_EQ(env_int(name, 60), 60);
  EXPECT_EQ(env_seconds(name, Duration(1'500'000)), Duration(1'500'000));
  EXPECT_TRUE(env_bool(name, "true"));
  EXPECT_FALSE(env_bool(name, "false"));

  ASSERT_EQ(setenv(name.c_str(), "", 1), 0);
  EXPECT_EQ(get_env(name), std::optional<std::string>(""));
  EXPECT_THROW(env_int(name, 60), InvalidArgumentError);
  EXPECT_THROW(env_seconds(name, Duration(1)), InvalidArgumentError);
  EXPECT_FALSE(env_bool(name, "true"));
  unsetenv(name.c_str());
}

TEST(EnvTest, SetValuesAreParsed) {
  const std::string name = "BREVANTA_SETTINGS_TEST_VALUE";
  // " 1_800 " read as seconds is 1800 s, or 1'800'000'000 µs. "0.02" is valid seconds (20'000 µs)
  // but not a valid integer.
  ASSERT_EQ(setenv(name.c_str(), " 1_800 ", 1), 0);
  EXPECT_EQ(env_int(name, 0), 1800);
  EXPECT_EQ(env_seconds(name, Duration(0)), Duration(1'800'000'000));
  ASSERT_EQ(setenv(name.c_str(), "Yes", 1), 0);
  EXPECT_TRUE(env_bool(name, "false"));
  ASSERT_EQ(setenv(name.c_str(), "0.02", 1), 0);
  EXPECT_EQ(env_seconds(name, Duration(0)), Duration(20'000));
  EXPECT_THROW(env_int(name, 0), InvalidArgumentError);
  unsetenv(name.c_str());
}

// A refused value names its variable before the conversion's own message,
// and keeps the failure's kind.
TEST(EnvTest, ARefusedValueNamesItsVariable) {
  const std::string name = "BREVANTA_SETTINGS_TEST_REFUSED";
  ASSERT_EQ(setenv(name.c_str(), "abc", 1), 0);
  try {
    env_int(name, 0);
    ADD_FAILURE() << "accepted";
  } catch (const InvalidArgumentError& e) {
    EXPECT_EQ(std::string(e.what()), name + ": invalid literal for int() with base 10: 'abc'");
  }
  try {
    env_seconds(name, Duration(0));
    ADD_FAILURE() << "accepted";
  } catch (const InvalidArgumentError& e) {
    EXPECT_EQ(std::string(e.what()), name + ": could not convert string to float: 'abc'");
  }
  unsetenv(name.c_str());
  try {
    // parse_int_setting takes the name and the text directly. A range failure keeps its subclass
    // and sign, and its message starts with "NAME: ".
    parse_int_setting("SOME_COUNT", "-99999999999999999999");
    ADD_FAILURE() << "accepted";
  } catch (const IntegerOutOfRangeError& e) {
    EXPECT_TRUE(e.negative());
    EXPECT_EQ(std::string(e.what()).rfind("SOME_COUNT: ", 0), 0u) << e.what();
  }
}

// -9.3e12 s is below the most negative Duration, whose microseconds must fit in int64, so like NaN
// and infinity it gives nullopt.
TEST(SecondsToDurationTest, RefusesNonFiniteValues) {
  EXPECT_EQ(seconds_to_duration(std::nan("")), std::nullopt);
  EXPECT_EQ(seconds_to_duration(-std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(seconds_to_duration(-9.3e12), std::nullopt);
  EXPECT_EQ(seconds_to_duration(-1.0000005), Duration(-1'000'001));
}

}  // namespace
}  // namespace runtime
