/*
 * Checks how JSON messages from the page turn into calls on the host's action interface. Each case
 * parses a message body, hands it to handle_script_message with a fresh Recorder and compares what
 * was recorded. Calls are compared as text, in order; start options and drag rectangles, which
 * that text leaves out, are read from the Recorder's fields. The last two tests cover turning an
 * event into a script for the page and counting user-perceived characters.
 */
#include "core/bridge.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velatone::host {
namespace {

// Records every action as one line of text.
class Recorder : public BridgeActions {
 public:
  std::vector<std::string> calls;
  std::vector<Rect> holes;
  // Means something only after start() was recorded; until then it holds its default value.
  StartOptions started;

  void log(const std::string& ev, const Json& f) override { calls.push_back("log " + ev + " " + f.dump()); }
  void send_to_page(const Json& e) override { calls.push_back("send " + e.dump()); }
  void start(const StartOptions& o) override {
    started = o;
    calls.push_back("start");
  }
  void stop() override { calls.push_back("stop"); }
  void keep() override { calls.push_back("keep"); }
  void perms(bool probe) override { calls.push_back(std::string("perms ") + (probe ? "probe" : "plain")); }
  void perm_request(const std::string& w) override { calls.push_back("perm_request " + w); }
  void ready() override { calls.push_back("ready"); }
  void drag_zones(const std::vector<Rect>& h) override {
    holes = h;
    calls.push_back("drag_zones " + std::to_string(h.size()));
  }
  // The text is left out of the line, so these cases compare only the sid that was passed on.
  void summarize(const std::string& sid, const std::string& text) override { calls.push_back("summarize " + sid); }
  void open_ai_settings() override { calls.push_back("open_ai_settings"); }
  void support_report(const std::string& note, const Json& client, const std::optional<std::string>& email) override {
    // The placeholder tells an absent email from an empty one.
    calls.push_back("support_report " + note + " " + client.dump() + " " + email.value_or("<none>"));
  }
  void relaunch() override { calls.push_back("relaunch"); }
  void mic_info() override { calls.push_back("mic_info"); }
  // std::to_string writes six decimals, so 0.5 is expected as "0.500000".
  void mic_volume(float v) override { calls.push_back("mic_volume " + std::to_string(v)); }
  void open_sound() override { calls.push_back("open_sound"); }
  void open_privacy() override { calls.push_back("open_privacy"); }
  void open_url(const std::string& u) override { calls.push_back("open_url " + u); }
};

// Returns only the text lines; tests that need started or holes keep their own Recorder.
std::vector<std::string> dispatch(const std::string& body) {
  Recorder r;
  handle_script_message(parse_json(body), r);
  return r.calls;
}

using Calls = std::vector<std::string>;

// A missing or mistyped argument has one of two outcomes. Where the command can do without it, a
// default steps in: a probe of 1 is not true and counts as plain, a numeric note becomes empty.
// Where the command needs it, as with which, text, value or url, nothing is recorded, not even a
// log line.
TEST(Bridge, CommandsAndTheirArguments) {
  struct Case {
    const char* body;
    Calls want;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"stop"})", {"stop"}},
      {R"({"cmd":"keep"})", {"keep"}},
      {R"({"cmd":"ready"})", {"ready"}},
      {R"({"cmd":"perms"})", {"perms plain"}},
      {R"({"cmd":"perms","probe":true})", {"perms probe"}},
      {R"({"cmd":"perms","probe":1})", {"perms plain"}},
      {R"({"cmd":"perm_request","which":"mic"})", {R"(log perm_request {"which":"mic"})", "perm_request mic"}},
      {R"({"cmd":"perm_request","which":"camera"})", {R"(log perm_request {"which":"camera"})", "perm_request camera"}},
      {R"({"cmd":"perm_request"})", {}},
      {R"({"cmd":"perm_request","which":3})", {}},
      {R"({"cmd":"summary_status"})", {R"(send {"event":"summary_status","available":false,"reason":"os"})"}},
      {R"({"cmd":"summarize","sid":"abc","text":"he\u0301llo 👍🏽"})",
       {R"(log summary_start {"sid":"abc","chars":7})", "summarize abc"}},
      {R"({"cmd":"summarize","sid":"abc"})", {}},
      {R"({"cmd":"summarize","text":"x"})", {}},
      {R"({"cmd":"open_ai_settings"})", {"open_ai_settings"}},
      {R"({"cmd":"support_report"})", {"support_report  {} <none>"}},
      {R"({"cmd":"support_report","note":"hi","client":{"a":1},"email":"me@x.org"})",
       {R"(support_report hi {"a":1} me@x.org)"}},
      {R"({"cmd":"support_report","note":5,"client":[1],"email":false})", {"support_report  {} <none>"}},
      {R"({"cmd":"relaunch"})", {"log relaunch {}", "relaunch"}},
      {R"({"cmd":"mic_info"})", {"mic_info"}},
      {R"({"cmd":"mic_volume","value":0.5})", {"mic_volume 0.500000"}},
      {R"({"cmd":"mic_volume","value":1.7})", {"mic_volume 1.000000"}},
      {R"({"cmd":"mic_volume","value":-3})", {"mic_volume 0.000000"}},
      {R"({"cmd":"mic_volume","value":"1"})", {}},
      {R"({"cmd":"mic_volume"})", {}},
      {R"({"cmd":"open_sound"})", {"open_sound"}},
      {R"({"cmd":"open_privacy"})", {"open_privacy"}},
      {R"({"cmd":"open_url","url":"https://127.0.0.9/a?b=1"})", {"open_url https://127.0.0.9/a?b=1"}},
      {R"({"cmd":"open_url","url":"mailto:help@example.org"})", {"open_url mailto:help@example.org"}},
      {R"({"cmd":"open_url","url":"HTTPS://example.org/"})",
       {R"(log open_url_refused {"url":"HTTPS://example.org/"})"}},
      {R"({"cmd":"open_url","url":"file:///etc/passwd"})", {R"(log open_url_refused {"url":"file:///etc/passwd"})"}},
      {R"x({"cmd":"open_url","url":"javascript:alert(1)"})x",
       {R"x(log open_url_refused {"url":"javascript:alert(1)"})x"}},
      {R"({"cmd":"open_url","url":"https://127.0.0.9/a b"})",
       {R"(log open_url_refused {"url":"https://127.0.0.9/a b"})"}},
      {R"({"cmd":"open_url"})", {}},
      {R"({"cmd":"open_url","url":5})", {}},
      // Ignored bodies.
      {R"({"cmd":"Stop"})", {}},
      {R"({"cmd":"unknown"})", {}},
      {R"({"cmd":5})", {}},
      {R"({})", {}},
      {R"([{"cmd":"stop"}])", {}},
      {R"("stop")", {}},
      {R"(null)", {}},
  };
  // Whole vectors are compared, so an extra call, or a log line that comes after its action, also
  // fails the case.
  for (const Case& c : cases) EXPECT_EQ(dispatch(c.body), c.want) << c.body;
}

TEST(Bridge, StartArgumentsTakeDefaultsWhenMistyped) {
  struct Case {
    const char* body;
    StartOptions want;
  };
  // The split and maximum lengths are multiplied by 60, the silence length is not: 30, 5 and 90
  // become 1800, 5 and 5400. 30.0 passes as a whole number, 30.5 falls back to 3600. The range
  // limit is exact: 153722867280912930 * 60 = 9223372036854775800 still fits, one minute more does
  // not.
  const std::vector<Case> cases = {
      {R"({"cmd":"start"})", {false, 3600, 0, 0}},
      {R"({"cmd":"start","system":true,"split_minutes":30,"silence_minutes":5,"max_minutes":90})",
       {true, 1800, 5, 5400}},
      {R"({"cmd":"start","split_minutes":30.5})", {false, 3600, 0, 0}},
      {R"({"cmd":"start","split_minutes":30.0})", {false, 1800, 0, 0}},
      {R"({"cmd":"start","system":"yes","split_minutes":"30","silence_minutes":null,"max_minutes":[1]})",
       {false, 3600, 0, 0}},
      // A product that leaves the 64-bit range counts as mistyped.
      {R"({"cmd":"start","split_minutes":9223372036854775807,"max_minutes":153722867280912931})",
       {false, 3600, 0, 0}},
      {R"({"cmd":"start","max_minutes":153722867280912930})", {false, 3600, 0, 9223372036854775800}},
      {R"({"cmd":"start","split_minutes":18446744073709551615})", {false, 3600, 0, 0}},
      {R"({"cmd":"start","silence_minutes":1e300})", {false, 3600, 0, 0}},
  };
  for (const Case& c : cases) {
    Recorder r;
    handle_script_message(parse_json(c.body), r);
    // Mistyped arguments must not suppress the call itself. Without a call, started would say
    // nothing about this message, so the test ends here.
    ASSERT_EQ(r.calls, Calls{"start"}) << c.body;
    EXPECT_EQ(r.started, c.want) << c.body;
  }
}

// Bad elements are treated in two ways. A number array of the wrong length is skipped and the
// others are kept; an element that is no array, or holds a non-number, discards the whole message,
// good rectangles included. An empty list is still passed on.
TEST(Bridge, DragZonesKeepsFourNumberElementsOnly) {
  struct Case {
    const char* body;
    bool dispatched;
    std::vector<Rect> want;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"drag_zones","rects":[[0,0,100,52],[1,2]]})", true, {{0, 0, 100, 52}}},
      {R"({"cmd":"drag_zones","rects":[]})", true, {}},
      {R"({"cmd":"drag_zones","rects":[[900.5,10,80,32],[1,2,3,4,5]]})", true, {{900.5, 10, 80, 32}}},
      {R"({"cmd":"drag_zones","rects":[[0,0,100,52],[0,"a",1,1]]})", false, {}},
      {R"({"cmd":"drag_zones","rects":[[0,0,100,52],{"x":1}]})", false, {}},
      {R"({"cmd":"drag_zones","rects":{"a":[0,0,1,1]}})", false, {}},
      {R"({"cmd":"drag_zones"})", false, {}},
  };
  for (const Case& c : cases) {
    Recorder r;
    handle_script_message(parse_json(c.body), r);
    EXPECT_EQ(!r.calls.empty(), c.dispatched) << c.body;
    if (c.dispatched) EXPECT_EQ(r.holes, c.want) << c.body;
  }
}

TEST(Bridge, EventScriptEscapesAndDropsBadText) {
  // The quotes and the newline come out escaped, while </script> stays as it is. In the raw
  // literal, \n is a backslash and an n.
  EXPECT_EQ(event_script({{"event", "error"}, {"message", "a \"b\"\nc </script>"}}),
            R"(window.onNative({"event":"error","message":"a \"b\"\nc </script>"}))");
  // \xc3 opens a two-byte UTF-8 sequence that is never completed, so no script is returned.
  EXPECT_EQ(event_script({{"event", "x"}, {"m", std::string("\xc3")}}), std::nullopt);
}

// Counting code points instead would give 2, 2 and 3 for the last three strings.
TEST(Bridge, GraphemeCount) {
  EXPECT_EQ(grapheme_count(""), 0);
  EXPECT_EQ(grapheme_count("abc"), 3);
  EXPECT_EQ(grapheme_count("e\xcc\x81"), 1);                                  // e + combining acute
  EXPECT_EQ(grapheme_count("\xf0\x9f\x87\xaa\xf0\x9f\x87\xb8"), 1);           // a flag
  EXPECT_EQ(grapheme_count("\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"), 1);  // a ZWJ sequence
}

}  // namespace
}  // namespace velatone::host
