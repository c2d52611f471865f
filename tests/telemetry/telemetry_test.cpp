// Snapshot texts, metric records and the batch upload through a scripted hook.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <thread>

#include "fake_endpoint.h"
#include "qv/qv_telemetry.h"
#include "strict_json.h"
#include "telemetry_fixture.h"

namespace {

using qv::test::FakeEndpoint;
using qv::test::Json;
using qv::test::StrictJsonReader;

// Records metrics through the C interface and checks the resulting snapshots twice: as exact text,
// where order and spelling matter, and through the strict reader, where validity and values
// matter. The upload tests configure a scripted hook, flush, and compare the result code, the
// queue length and the requests the endpoint recorded. The fixture resets the shared telemetry
// state and the endpoint before each test, but inside a test metrics, settings, queue and requests
// carry over from one loop pass to the next. The timestamp is masked, since it is the one member
// whose value a test cannot foresee or read elsewhere for an exact comparison.
std::string maskedTs(const std::string& snapshot) {
  return std::regex_replace(snapshot, std::regex("^\\{\"ts\":-?[0-9]+,"), "{\"ts\":T,");
}

// Goes through the public report, so every call also parses a full snapshot strictly and throws if
// it is malformed.
int queued() { return std::stoi(StrictJsonReader::parse(qv_tel_pending_json()).at("queued").text); }

// Cuts out the raw object, because parsing would lose number spelling and escapes. It relies on
// extra being the last member: 8 is the length of the quoted name with its colon, and 9 also drops
// the snapshot's closing brace. For {"extra":{}}, at is 1 and the size 12, so two characters from
// index 9 remain: {}.
std::string extraOf(const std::string& snapshot) {
  const size_t at = snapshot.find("\"extra\":");
  return snapshot.substr(at + 8, snapshot.size() - at - 9);
}

// The three fixtures add nothing to the shared setup; they only group the tests under separate
// suite names.
struct TelemetrySnapshot : qv::test::Telemetry {};
struct TelemetryPending : qv::test::Telemetry {};
struct TelemetryFlush : qv::test::Telemetry {};

TEST_F(TelemetrySnapshot, EmptyStateHasTheFixedMembersInOrder) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  const std::string s = qv::tel::snapshot_json();
  const Json j = StrictJsonReader::parse(s);
  EXPECT_EQ(j.keys(), (std::vector<std::string>{"ts", "os", "os_version", "device_model", "arch", "cpu_cores",
                                                "ram_bytes", "sdk_version", "extra"}));
  // Compares the whole text byte by byte. The memory size is copied from the snapshot itself, so
  // this line proves only its place and form; the check below proves that it is positive.
  EXPECT_EQ(maskedTs(s), std::string("{\"ts\":T,\"os\":\"linux\",\"os_version\":\"") + u.release +
                             "\",\"device_model\":\"\",\"arch\":\"" + u.machine + "\",\"cpu_cores\":" +
                             std::to_string(std::thread::hardware_concurrency()) + ",\"ram_bytes\":" +
                             j.at("ram_bytes").text + ",\"sdk_version\":\"\",\"extra\":{}}");
  EXPECT_GT(std::stoll(j.at("ram_bytes").text), 0);
}

TEST_F(TelemetrySnapshot, KnownNamesHaveTheirOwnMembersAndTheRestGoesToExtra) {
  qv_tel_configure(1, "t", nullptr, "2.4.0");
  qv_tel_record("thermal_state", 2);
  qv_tel_record("fps_ema", 30);
  qv_tel_record("fps_ema", 29.97);  // last value wins
  qv_tel_record("frames_total", 1500);
  qv_tel_record("zeta", 1);
  qv_tel_record("alpha", 0.5);
  qv_tel_record("model_key", 7);  // a number of that name is an extra
  qv_tel_record_str("model_key", "b1");
  // A recorded text replaces the device model that the system facts supplied, and its quotes must
  // survive escaping.
  qv_tel_record_str("device_model", "rig \"7\"");
  qv_tel_record_str("fps_ema", "fast");  // a text of a known numeric name is an extra
  // An empty text is a value and is kept, unlike the null text below.
  qv_tel_record_str("alpha", "");
  // Null and empty names, and a null text, must leave no trace: the exact comparison of extra at
  // the end would show any of them.
  qv_tel_record(nullptr, 1);
  qv_tel_record("", 1);
  qv_tel_record_str(nullptr, "x");
  qv_tel_record_str("", "x");
  qv_tel_record_str("beta", nullptr);
  const std::string s = qv::tel::snapshot_json();
  const Json j = StrictJsonReader::parse(s);
  EXPECT_EQ(j.keys(), (std::vector<std::string>{"ts", "os", "os_version", "device_model", "arch", "cpu_cores",
                                                "ram_bytes", "sdk_version", "fps_ema", "frames_total",
                                                "thermal_state", "model_key", "extra"}));
  EXPECT_EQ(j.at("device_model").text, "rig \"7\"");
  EXPECT_EQ(j.at("sdk_version").text, "2.4.0");
  // Known numbers come in a fixed order, not the order of recording: thermal_state was recorded
  // first and is written last of the three.
  EXPECT_NE(s.find(",\"fps_ema\":29.97,\"frames_total\":1500,\"thermal_state\":2,\"model_key\":\"b1\",\"extra\":"),
            std::string::npos);
  // Numbers first, then texts, each in byte-wise name order; a name of both kinds appears twice.
  EXPECT_EQ(extraOf(s), "{\"alpha\":0.5,\"model_key\":7,\"zeta\":1,\"alpha\":\"\",\"fps_ema\":\"fast\"}");
}

struct NumberCase {
  double value;
  const char* text;
};

// Whole numbers that fit a signed 64-bit integer are expected in full and others with six
// significant digits. So -2^63 keeps all its digits, while 2^63, one past the largest such
// integer, becomes 9.22337e+18. Negative zero loses its sign.
TEST_F(TelemetrySnapshot, NumbersAreWrittenTheSameUnderAnyLocale) {
  const double inf = std::numeric_limits<double>::infinity();
  const NumberCase cases[] = {
      {1500, "1500"},
      {29.97, "29.97"},
      {1234567.5, "1.23457e+06"},
      {-0.0, "0"},
      {-42, "-42"},
      {0.1, "0.1"},
      {1e19, "1e+19"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {9223372036854775808.0, "9.22337e+18"},
      {1e-7, "1e-07"},
      // JSON has no not-a-number or infinity: null keeps the snapshot readable.
      {std::nan(""), "null"},
      {-std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  // German writes a decimal comma, so a number formatted by the current locale would come out as
  // 29,97 and break the JSON. The locale must be installed on the machine, or the assertion below
  // stops the test.
  for (const char* locale : {"C", "de_DE.UTF-8"}) {
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << locale;
    for (const auto& c : cases) {
      // The same name is used each time, so the new value replaces the old one and extra holds a
      // single member.
      qv_tel_record("v", c.value);
      const std::string s = qv::tel::snapshot_json();
      EXPECT_NO_THROW(StrictJsonReader::parse(s)) << s;
      EXPECT_EQ(extraOf(s), std::string("{\"v\":") + c.text + "}") << locale << " " << c.value;
    }
  }
  // The locale belongs to the whole process; later tests would inherit the German one without
  // this.
  std::setlocale(LC_ALL, "C");
}

struct TextCase {
  const char* name;
  // Handed over as a C string, so a case cannot contain a NUL byte.
  std::string bytes;
  const char* escaped;
};

TEST_F(TelemetrySnapshot, TextsAreEscapedIntoValidJson) {
  const TextCase cases[] = {
      {"quote", "say \"hi\"", "say \\\"hi\\\""},
      {"backslash", "C:\\x", "C:\\\\x"},
      {"newline and tab", "a\nb\tc", "a\\nb\\tc"},
      {"carriage return and other controls", "\r\x01\x1f" "z", "\\u000d\\u0001\\u001fz"},
      {"UTF-8 passes through", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a stray byte", "a\xff" "b", "a\\ufffdb"},
      {"a cut sequence", "a\xc3", "a\\ufffd"},
      {"an overlong form", "\xc0\xaf", "\\ufffd\\ufffd"},
      {"a surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"slash and DEL", "a/b\x7f", "a/b\x7f"},
  };
  for (const auto& c : cases) {
    // The same bytes as a text value, as a text metric's name and as a numeric metric's name.
    qv_tel_record_str("k", c.bytes.c_str());
    // Names from earlier cases stay recorded, so extra grows with each pass and the checks below
    // search for a fragment instead of comparing the whole object.
    const std::string name = "n" + c.bytes;
    qv_tel_record(name.c_str(), 1);
    const std::string s = qv::tel::snapshot_json();
    EXPECT_NO_THROW(StrictJsonReader::parse(s)) << c.name << ": " << s;
    // Searches the raw text, since after parsing an escaped character and a literal one look the
    // same.
    EXPECT_NE(s.find(std::string("\"k\":\"") + c.escaped + "\""), std::string::npos) << c.name << ": " << s;
    EXPECT_NE(s.find(std::string("\"n") + c.escaped + "\":1"), std::string::npos) << c.name << ": " << s;
    // The configured version is another way for outside bytes to enter a snapshot, so it must be
    // escaped as well.
    qv_tel_configure(1, "", nullptr, c.bytes.c_str());
    EXPECT_EQ(StrictJsonReader::parse(qv::tel::snapshot_json()).at("sdk_version").kind, Json::String) << c.name;
  }
}

// A machine whose every fact changes each time it is read.
qv::tel::Sys changingFacts() {
  // Counts on for the life of the process, so the first reading is 1 only if nothing called this
  // before. The test therefore checks just the prefix of the version.
  static int readings = 0;
  const std::string n = std::to_string(++readings);
  qv::tel::Sys sys;
  sys.os = "linux";
  sys.os_version = "6." + n;
  sys.device_model = "board " + n;
  sys.arch = "arch" + n;
  sys.cpu_cores = 4 + readings;
  sys.ram_bytes = 1000 + readings;
  return sys;
}

TEST_F(TelemetrySnapshot, SystemFactsAreThoseOfTheFirstSnapshot) {
  // Must be set before the first snapshot, which takes the facts. The fixture puts the real reader
  // back for the next test.
  qv::tel::state().read_facts = changingFacts;
  const Json first = StrictJsonReader::parse(qv::tel::snapshot_json());
  qv_tel_record("x", 1);
  qv_tel_configure(1, "tok", FakeEndpoint::hook, "");
  ASSERT_EQ(qv_tel_flush(), 0);
  // Covers the three places a snapshot appears: taken directly, inside the pending report, and in
  // an uploaded batch. A record, a configure and a flush lie between them and the first one.
  const Json later[] = {StrictJsonReader::parse(qv::tel::snapshot_json()),
                        StrictJsonReader::parse(qv_tel_pending_json()).at("snapshot"),
                        StrictJsonReader::parse(FakeEndpoint::get().requests().at(0).body).at("batch").items.at(0)};
  for (const char* key : {"os_version", "device_model", "arch", "cpu_cores", "ram_bytes"}) {
    for (const Json& j : later) EXPECT_EQ(j.at(key).text, first.at(key).text) << key;
  }
  EXPECT_EQ(first.at("os_version").text.rfind("6.", 0), 0u);  // the scripted facts, not the machine's
}

TEST_F(TelemetryPending, ReportsTheQueueAndAFreshSnapshotPerThread) {
  const char* mine = qv_tel_pending_json();
  const std::string before = mine;
  std::string other;
  // The report is copied to a string inside the thread, so nothing depends on its pointer after
  // the thread ends. The metric it records is shared state, and would change this thread's text if
  // both used one buffer.
  std::thread([&] {
    qv_tel_record("seen", 1);
    other = qv_tel_pending_json();
  }).join();
  EXPECT_EQ(std::string(mine), before);  // another thread's report leaves this one's text alone
  const Json j = StrictJsonReader::parse(other);
  EXPECT_EQ(j.keys(), (std::vector<std::string>{"queued", "snapshot"}));
  EXPECT_EQ(j.at("queued").text, "0");
  EXPECT_EQ(j.at("snapshot").at("extra").at("seen").text, "1");
  EXPECT_EQ(queued(), 0);  // a report queues nothing
}

struct FlushCase {
  const char* what;
  // As the cases show, 1 and 2 reach the hook, 0 refuses with -1, and 3 reports success without
  // queueing or sending.
  int32_t mode;
  const char* token;
  bool hook;
  int32_t status;  // what the hook answers
  // A negative answer from the hook comes back unchanged, such as -7. A status outside the 2xx
  // cases becomes -3, and an accepted one 0.
  int32_t result;
  // Starting from one, 1 means the flush added nothing, 2 that its own snapshot was queued and
  // kept after a failure, and 0 that the whole batch was accepted. A missing hook gives 2: the
  // snapshot is queued even though nothing can be sent.
  int queued_after;  // one snapshot is queued before the flush
  bool uploads;
};

TEST_F(TelemetryFlush, ResultsAndQueue) {
  const FlushCase cases[] = {
      {"uploads off", 0, "tok", true, 200, -1, 1, false},
      {"uploads skipped", 3, "tok", true, 200, 0, 1, false},
      {"no token", 1, "", true, 200, -1, 1, false},
      {"null token", 1, nullptr, true, 200, -1, 1, false},
      {"no hook", 1, "tok", false, 200, -2, 2, false},
      {"no exchange", 2, "tok", true, -2, -2, 2, true},
      {"the hook's own negative result", 1, "tok", true, -7, -7, 2, true},
      {"server error", 1, "tok", true, 500, -3, 2, true},
      {"not found", 1, "tok", true, 404, -3, 2, true},
      {"redirect", 1, "tok", true, 302, -3, 2, true},
      {"accepted with 200", 1, "tok", true, 200, 0, 0, true},
      {"created", 1, "tok", true, 201, 0, 0, true},
      {"accepted with 202", 1, "tok", true, 202, 0, 0, true},
      {"no content", 1, "tok", true, 204, 0, 0, true},
  };
  auto& endpoint = FakeEndpoint::get();
  for (const auto& c : cases) {
    // Start each case from a queue of exactly one snapshot.
    qv_tel_configure(1, "tok", FakeEndpoint::hook, "");
    // The accepted flush empties whatever the previous case left behind, and the failed one then
    // leaves exactly its own snapshot.
    endpoint.script({200, -2});
    ASSERT_EQ(qv_tel_flush(), 0);
    ASSERT_EQ(qv_tel_flush(), -2);
    ASSERT_EQ(queued(), 1);

    // Requests pile up over all cases, so only the difference from this count tells whether the
    // flush called the hook.
    const size_t calls = endpoint.requests().size();
    qv_tel_configure(c.mode, c.token, c.hook ? FakeEndpoint::hook : nullptr, "");
    // Also replaces a status that the previous case left unused because it never uploaded.
    endpoint.script({c.status});
    EXPECT_EQ(qv_tel_flush(), c.result) << c.what;
    EXPECT_EQ(queued(), c.queued_after) << c.what;
    EXPECT_EQ(endpoint.requests().size(), calls + (c.uploads ? 1 : 0)) << c.what;
  }
}

// Two refusals and then an acceptance make batches of one, two and three snapshots. Each queued
// snapshot keeps the value of i it was taken with, although the metric has been overwritten since.
TEST_F(TelemetryFlush, SendsTheTokenAndEveryQueuedSnapshotInOrder) {
  auto& endpoint = FakeEndpoint::get();
  qv_tel_configure(1, "se\"cr\\et", FakeEndpoint::hook, "");
  endpoint.script({500, 500}, 200);
  for (int i = 0; i < 3; ++i) {
    qv_tel_record("i", i);
    EXPECT_EQ(qv_tel_flush(), i < 2 ? -3 : 0);
  }
  const auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (size_t r = 0; r < requests.size(); ++r) {
    EXPECT_EQ(requests[r].path, "/v1/telemetry/ingest");
    // The token travels in the body, so the header stays empty.
    EXPECT_EQ(requests[r].header, "");
    const Json body = StrictJsonReader::parse(requests[r].body);
    EXPECT_EQ(body.keys(), (std::vector<std::string>{"token", "batch"}));
    EXPECT_EQ(body.at("token").text, "se\"cr\\et");
    ASSERT_EQ(body.at("batch").items.size(), r + 1);
    for (size_t k = 0; k <= r; ++k)
      EXPECT_EQ(body.at("batch").items[k].at("extra").at("i").text, std::to_string(k));  // oldest first
  }
  // Checks the raw opening of the body, which fixes the member order and the exact escapes of the
  // quote and the backslash in the token.
  EXPECT_EQ(requests[2].body.rfind("{\"token\":\"se\\\"cr\\\\et\",\"batch\":[{", 0), 0u);
  EXPECT_EQ(queued(), 0);
}

TEST_F(TelemetryFlush, KeepsTheNewest256) {
  auto& endpoint = FakeEndpoint::get();
  qv_tel_configure(1, "tok", FakeEndpoint::hook, "");
  // With an empty script the fallback answers every request, so all 300 flushes fail and each adds
  // a snapshot.
  endpoint.script({}, -2);
  for (int i = 0; i < 300; ++i) {
    qv_tel_record("i", i);
    ASSERT_EQ(qv_tel_flush(), -2);
  }
  EXPECT_EQ(queued(), 256);
  // Sets the fallback back to 200 too, since script() replaces both.
  endpoint.script({200});
  qv_tel_record("i", 300);
  EXPECT_EQ(qv_tel_flush(), 0);
  const Json body = StrictJsonReader::parse(endpoint.requests().back().body);
  const auto& batch = body.at("batch").items;
  ASSERT_EQ(batch.size(), 256u);
  // After the failures the queue holds 44 to 299. The last flush queues 300 before it sends, which
  // pushes out 44, so the batch runs from 45 to 300: 256 snapshots.
  EXPECT_EQ(batch.front().at("extra").at("i").text, "45");
  EXPECT_EQ(batch.back().at("extra").at("i").text, "300");
  EXPECT_EQ(queued(), 0);
}

}  // namespace
