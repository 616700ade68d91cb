// A task's own secrets: which parts of its URL and key are hidden, in any
// text and whatever surrounds them, and the logger that hides them.
#include "brevanta_protocol/auto_annotation_task/task_secrets.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "brevanta/utils/log_secrets.h"
#include "support/recording_logger.h"

namespace brevanta_protocol {
namespace {

TEST(TaskSecretsTest, HidesTheUrlsCredentialsAndQueryAndTheKeyWhereverTheyStand) {
  struct Case {
    const char* name;
    const char* url;
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"user-info and query of the URL as given", "https://u:pw1@host/v.mp4?sig=abc",
       "x https://u:pw1@host/v.mp4?sig=abc: Server returned 403", "x https://***@host/v.mp4?***: Server returned 403"},
      {"the password alone", "https://u:pw12@host/v.mp4", "sent pw12 to host", "sent *** to host"},
      {"one slash after the scheme", "https:/u:pw1@host/v.mp4?sig=abc", "from 'https:/u:pw1@host/v.mp4?sig=abc'",
       "from 'https:/***@host/v.mp4?***'"},
      {"no slash after the scheme", "https:u:pw12@host/v.mp4", "https:u:pw12@host/v.mp4", "https:u:***@host/v.mp4"},
      {"a protocol prefix", "crypto:https://u:pw1@host/v.mp4", "crypto:https://u:pw1@host/v.mp4",
       "crypto:https://***@host/v.mp4"},
      {"raw blanks in the password and the query", "https://u:pw 1@host/v.mp4?sig=a b",
       "https://u:pw 1@host/v.mp4?sig=a b", "https://***@host/v.mp4?***"},
      {"a question mark in the password", "https://u:p?w@host/v.mp4?sig=abc", "https://u:p?w@host/v.mp4?sig=abc",
       "https://***"},
      {"the query without its fragment", "https://host/v.mp4?sig=abc#t=3", "GET /v.mp4?sig=abc HTTP/1.1",
       "GET /v.mp4?*** HTTP/1.1"},
      {"percent-decoded forms", "https://u:p%40ss@host/v.mp4?sig=a%20b", "user u, password p@ss, query sig=a b",
       "user u, password ***, query ***"},
      {"each secret query value on its own", "https://host/v.mp4?sig=S1gnature&exp=99;X-Token=t0ken",
       "signature S1gnature expired at 99, t0ken", "signature *** expired at 99, ***"},
      {"a query value's escape echoed in the other letter case", "https://host/v.mp4?sig=ab%5Ccd%2Fef&e=1",
       "sig ab%5ccd%2fef, ab\\cd/ef", "sig ***, ***"},
      {"a signature's + echoed form-decoded",
       "https://cdn.example.org/v.mp4?Expires=1714572000&Signature=Zm9v+YmFy/YmF6+cXV4=",
       "signature Zm9v YmFy/YmF6 cXV4= does not match", "signature *** does not match"},
      {"a password's JSON escape echoed undone", "https://u:p%5Cu00e9ss-word@host/v.mp4",
       "password p\xc3\xa9ss-word rejected", "password *** rejected"},
      {"a query value's \\/ echoed undone", "https://host/v.mp4?token=sig%5C%2Fab%5C%2Fcd", "token sig/ab/cd",
       "token ***"},
      {"a password's + echoed as a blank", "https://u:my+pass+phrase@host/v.mp4", "password my pass phrase",
       "password ***"},
      {"the key", "file.mkv", "Authorization: Key k3y-value", "Authorization: Key ***"},
      {"the user-info as a Basic authorization", "https://user:pw12@host/v.mp4",
       "Authorization: Basic dXNlcjpwdzEy", "Authorization: Basic ***"},
      {"the decoded user-info as a Basic authorization", "https://user:p%40ss@host/v.mp4",
       "Authorization: Basic dXNlcjpwQHNz", "Authorization: Basic ***"},
      {"pieces shorter than four bytes are not masked alone", "https://u:abc@host/v.mp4?1",
       "frame 1 of 10, abc", "frame 1 of 10, abc"},
      {"nothing secret", "https://host/v.mp4", "https://host/v.mp4 and a k3y", "https://host/v.mp4 and a k3y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskSecrets secrets(c.url, "k3y-value");
    EXPECT_EQ(secrets.mask(c.text), c.masked);
    EXPECT_EQ(secrets.mask_with_log_secrets(c.text), c.masked);
  }
}

// A query value is hidden on its own when its name says it is a secret, or
// when it looks like one; ordinary values are hidden only as part of the
// query, so that a presigned URL's running task leaves the process's
// ordinary lines as they are.
TEST(TaskSecretsTest, OnlyQueryValuesThatAreSecretsAreHiddenOnTheirOwn) {
  const std::string url =
      "https://bucket.example/v.mp4?spr=https&X-Amz-SignedHeaders=host&X-Amz-Expires=3600&alt=media&json=true"
      "&X-Amz-Date=2021-08-06&X-Amz-Signature=9f8e7d6c5b4a39281706f5e4d3c2b1a0&sig=Ab1x&X-Amz-Security-Token=tok1"
      "&Api_KEY=k3y2&pwd=pw42&SESSION=s355&authority=abcd&apikeys=wxyz&v=Kff66secret&w=abcdefghijklmnop&x=abcdefgh"
      "&y=12345678&z=abcdefghijklmno&m7=abc1234&m8=abcd1234&X-Amz-Credential=cr3d&client_secret=s3cr&oauth=au7h"
      "&db_passwd=pa5s";
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"GET https://localhost:8080/health", "GET https://localhost:8080/health"},
      {"hostname cam-1: start in 3600 s", "hostname cam-1: start in 3600 s"},
      {"bitrate: 3600 kb/s, alt media", "bitrate: 3600 kb/s, alt media"},
      {R"({"live": true, "type": "media", "date": "2021-08-06"})", R"({"live": true, "type": "media", "date": "2021-08-06"})"},
      {"signature 9f8e7d6c5b4a39281706f5e4d3c2b1a0 rejected", "signature *** rejected"},
      {"sig Ab1x, token tok1, key k3y2, pwd pw42, session s355", "sig ***, token ***, key ***, pwd ***, session ***"},
      {"authority abcd, apikeys wxyz", "authority abcd, apikeys wxyz"},
      {"mixed Kff66secret, long abcdefghijklmnop", "mixed ***, long ***"},
      {"letters abcdefgh, digits 12345678, 15 bytes abcdefghijklmno",
       "letters abcdefgh, digits 12345678, 15 bytes abcdefghijklmno"},
      {"mixed of 7 bytes abc1234, of 8 bytes abcd1234", "mixed of 7 bytes abc1234, of 8 bytes ***"},
      {"credential cr3d, secret s3cr, auth au7h, passwd pa5s", "credential ***, secret ***, auth ***, passwd ***"},
  };
  const TaskSecrets secrets(url, "");
  // As the running task registers them: every line of the process.
  const brevanta::logging::LogSecrets running(secrets.pieces());
  for (const Case& c : cases) {
    EXPECT_EQ(secrets.mask(c.text), c.masked);
    EXPECT_EQ(brevanta::logging::mask_log_secrets(c.text), c.masked);
  }
  const std::string query = url.substr(url.find('?') + 1);
  EXPECT_EQ(secrets.mask("GET /v.mp4?" + query + " HTTP/1.1"), "GET /v.mp4?*** HTTP/1.1");
}

TEST(TaskSecretsTest, MaskingLoggerHidesTheSecretsInTheMessageAndTheExceptionText) {
  test_support::RecordingLogger sink;
  const TaskSecrets secrets("https://u:pw1@host/v.mp4", "k3y-value");
  MaskingLogger logger(sink, secrets);
  logger.info("opening %s", "https:/u:pw1@host/v.mp4");
  try {
    throw std::runtime_error("rejected Key k3y-value");
  } catch (...) {
    logger.exception("failed");
  }
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "opening https:/***@host/v.mp4");
  EXPECT_NE(lines[1].message.find("rejected Key ***"), std::string::npos) << lines[1].message;
  EXPECT_EQ(lines[1].message.find("k3y"), std::string::npos) << lines[1].message;
}

// The runner's credential, registered with the process logger, may hold a
// secret of the task (here a query value): a line is masked once with both
// sets together, so that no part of the credential is left.
TEST(TaskSecretsTest, MaskingLoggerHidesTheTasksAndTheProcesssSecretsInOnePass) {
  const std::string pat = "7f3a9c3600b2e4d1a8c0f5e7d9b3a1c6";
  const brevanta::logging::LogSecrets credential({pat});
  for (const char* url : {"https://host/v.mp4?X-Amz-Expires=3600", "https://host/v.mp4?api_key=3600b2e4"}) {
    SCOPED_TRACE(url);
    test_support::RecordingLogger sink;
    const TaskSecrets secrets(url, "");
    MaskingLogger logger(sink, secrets);
    logger.warning("upstream rejected Key %s", pat);
    EXPECT_EQ(sink.messages(), std::vector<std::string>{"upstream rejected Key ***"});
  }
}

}  // namespace
}  // namespace brevanta_protocol
