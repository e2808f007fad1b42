// Strict readers of request texts and the names the service derives.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "app/body_pipe.h"
#include "app/request_values.h"
#include "app/routes.h"
#include "common/text.h"

namespace velatone::app {
namespace {

// Surrounding spaces, one sign and leading zeros are accepted, but the rest must be decimal digits
// to the end. The largest long long passes, while twenty nines overflow and give none instead of a
// clamped value.
TEST(RequestValues, WholeNumbers) {
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {"2", 2},      {" 2 ", 2},   {"+2", 2},    {"-3", -3}, {"007", 7},
      {"2.5", {}},   {"abc", {}},  {"", {}},     {" ", {}},  {"2x", {}},
      {"1_000", {}}, {"0x10", {}}, {"--1", {}},  {"+", {}},  {"99999999999999999999", {}},
      {"9223372036854775807", 9223372036854775807LL},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_whole(text), want) << "'" << text << "'";
}

// Stricter than strtod, which would also take inf, nan and the hex form 0x1p3. A value too large
// for a double, such as 1e999, gives none and not infinity, so a result is finite.
TEST(RequestValues, DecimalNumbers) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"2.5", 2.5},  {"2.5e2", 250.0}, {" 1 ", 1.0}, {"-0.5", -0.5}, {".5", 0.5},  {"5.", 5.0},
      {"+1E-3", 0.001}, {"x", {}},     {"", {}},     {"1e", {}},     {"inf", {}},  {"nan", {}},
      {"0x1p3", {}}, {"1.2.3", {}},    {"1e999", {}}, {".", {}},     {"1 2", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_decimal(text), want) << "'" << text << "'";
}

// An absent or unreadable field falls back to its default and does not fail the upload: part 1,
// offset 0, no start time, final true, recovered false.
TEST(RequestValues, UploadFields) {
  // A fixed clock keeps the results independent of the day the test runs.
  const double now = 1'700'000'000;
  struct Case {
    std::map<std::string, std::string> query;
    std::optional<std::string> group;
    long long part;
    double offset;
    std::optional<double> started;
    bool final, recovered;
  };
  // The two flags differ: final is true when absent but false for a given value other than 1,
  // while recovered needs exactly 1. An empty group stays distinct from none. In the row with
  // offset -1e11, start plus offset is -98300000000 seconds, over three thousand years before
  // 1970, so the offset is dropped and the valid start is kept.
  const std::vector<Case> cases = {
      {{}, std::nullopt, 1, 0.0, std::nullopt, true, false},
      {{{"group", "g1"}, {"part", "3"}, {"offset", "120.5"}, {"started", "1700000000.25"}, {"final", "0"},
        {"recovered", "1"}},
       "g1", 3, 120.5, 1700000000.25, false, true},
      {{{"group", ""}}, "", 1, 0.0, std::nullopt, true, false},
      {{{"part", "abc"}}, std::nullopt, 1, 0.0, std::nullopt, true, false},
      {{{"part", "2.5"}}, std::nullopt, 1, 0.0, std::nullopt, true, false},
      {{{"offset", "2.5e2"}}, std::nullopt, 1, 250.0, std::nullopt, true, false},
      {{{"offset", "x"}}, std::nullopt, 1, 0.0, std::nullopt, true, false},
      {{{"started", ""}}, std::nullopt, 1, 0.0, std::nullopt, true, false},
      {{{"final", "true"}}, std::nullopt, 1, 0.0, std::nullopt, false, false},
      {{{"final", "1"}}, std::nullopt, 1, 0.0, std::nullopt, true, false},
      {{{"final", ""}}, std::nullopt, 1, 0.0, std::nullopt, false, false},
      {{{"recovered", "yes"}}, std::nullopt, 1, 0.0, std::nullopt, true, false},
      {{{"recovered", "1"}}, std::nullopt, 1, 0.0, std::nullopt, true, true},
      // Out of the calendar: not given.
      {{{"started", "1e300"}}, std::nullopt, 1, 0.0, std::nullopt, true, false},
      {{{"started", "-1e12"}}, std::nullopt, 1, 0.0, std::nullopt, true, false},
      {{{"offset", "1e300"}}, std::nullopt, 1, 0.0, std::nullopt, true, false},
      {{{"started", "1700000000"}, {"offset", "-1e11"}}, std::nullopt, 1, 0.0, 1700000000.0, true, false},
      {{{"started", "0"}, {"offset", "3600"}}, std::nullopt, 1, 3600.0, 0.0, true, false},
  };
  for (const Case& c : cases) {
    // The lookup returns none for a missing name and an empty string for an empty value, a
    // difference that group and final depend on.
    engine::PartUpload u = upload_fields(
        [&](const char* name) -> std::optional<std::string> {
          auto it = c.query.find(name);
          if (it == c.query.end()) return std::nullopt;
          return it->second;
        },
        now);
    std::string shown;
    for (auto& [k, v] : c.query) shown += k + "=" + v + "&";
    EXPECT_EQ(u.group, c.group) << shown;
    EXPECT_EQ(u.part, c.part) << shown;
    EXPECT_EQ(u.offset, c.offset) << shown;
    EXPECT_EQ(u.started, c.started) << shown;
    EXPECT_EQ(u.final, c.final) << shown;
    EXPECT_EQ(u.recovered, c.recovered) << shown;
  }
}

// Both ends of a range are inclusive, so 0-99 is one hundred bytes and the last byte of a
// 1000-byte file is 999. A suffix counts back from the end: -10 starts at 1000 - 10 = 990, and
// -5000 is capped at the start of the file yet still answered as partial.
TEST(RequestValues, ByteRanges) {
  using K = RangeAnswer::Kind;
  struct Case {
    std::string header;
    uint64_t size;
    K kind;
    uint64_t first, last;
  };
  // A well-formed range with no byte inside the file is unsatisfiable, as is a zero suffix or any
  // start in an empty file. Malformed, reversed or foreign-unit headers are ignored and give the
  // whole file. Numbers too large for 64 bits still count as large: as an end they clamp to 999,
  // as a start they lie past the file.
  const std::vector<Case> cases = {
      {"bytes=0-99", 1000, K::partial, 0, 99},
      {"bytes=100-", 1000, K::partial, 100, 999},
      {"bytes=-10", 1000, K::partial, 990, 999},
      {"bytes=-5000", 1000, K::partial, 0, 999},
      {"bytes=990-5000", 1000, K::partial, 990, 999},  // end clamped
      {"bytes=999-999", 1000, K::partial, 999, 999},
      {"bytes=0-99999999999999999999999", 1000, K::partial, 0, 999},
      {"bytes=1000-", 1000, K::unsatisfiable, 0, 0},
      {"bytes=5000-6000", 1000, K::unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", 1000, K::unsatisfiable, 0, 0},
      {"bytes=-0", 1000, K::unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::unsatisfiable, 0, 0},
      {"bytes=0-1,5-6", 1000, K::whole, 0, 0},  // several ranges: the whole file
      {"bytes=5-2", 1000, K::whole, 0, 0},
      {"bytes=a-b", 1000, K::whole, 0, 0},
      {"items=0-1", 1000, K::whole, 0, 0},
      {"bytes=", 1000, K::whole, 0, 0},
      {"bytes=-", 1000, K::whole, 0, 0},
  };
  for (const Case& c : cases) {
    RangeAnswer a = answer_range(c.header, c.size);
    EXPECT_EQ(a.kind, c.kind) << c.header;
    // The zeros in the other rows are placeholders; first and last are compared only for a partial
    // answer.
    if (c.kind == K::partial) {
      EXPECT_EQ(a.range.first, c.first) << c.header;
      EXPECT_EQ(a.range.last, c.last) << c.header;
    }
  }
}

// Dates are written and read in one form only, so the older form with the full weekday name gives
// none. Writing a time and reading it back must return the same second.
TEST(RequestValues, HttpDatesAndEntityTags) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_http_date(http_date(1'700'000'123)), 1'700'000'123);
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);
  EXPECT_EQ(parse_http_date("garbage"), std::nullopt);
  EXPECT_TRUE(etag_matches("\"a-1\"", "\"a-1\""));
  EXPECT_TRUE(etag_matches("\"x\", \"a-1\"", "\"a-1\""));
  // This comparison is weak: the W/ prefix is ignored, unlike in if_match_holds below.
  EXPECT_TRUE(etag_matches("W/\"a-1\"", "\"a-1\""));
  EXPECT_TRUE(etag_matches("*", "\"a-1\""));
  EXPECT_FALSE(etag_matches("\"a-2\"", "\"a-1\""));
  EXPECT_FALSE(etag_matches("", "\"a-1\""));
  // If-Match compares strongly: a weak tag never matches.
  const std::vector<std::pair<std::string, bool>> if_match = {
      {"\"a-1\"", true}, {" \"x\" ,\"a-1\" ", true}, {"*", true},  {"W/\"a-1\"", false},
      {"\"a-2\"", false}, {"", false},                  {"a-1", false}, {"\"a-1\"x", false},
  };
  for (const auto& [header, holds] : if_match) EXPECT_EQ(if_match_holds(header, "\"a-1\""), holds) << header;
  // Equal text is not enough: strong comparison fails when both tags are weak.
  EXPECT_FALSE(if_match_holds("W/\"a-1\"", "W/\"a-1\""));
  // Well formed: "*", or one or more entity tags (empty list items ignored); anything else names no revision.
  const std::vector<std::pair<std::string, bool>> forms = {
      {"*", true},          {"\"a-1\"", true},    {" W/\"a\" , \"b\" ", true}, {",\"a\",,", true},
      {"\"\"", true},       {"", false},          {" , ", false},             {"a-1", false},
      {"\"a-1", false},     {"\"a\"b\"", false},  {"\"a\", b", false},        {"* , \"a\"", false},
      {"\"a b\"", false},   {"null", false},
  };
  // The star must stand alone, and a tag needs both quotes with no space or further quote inside.
  // A header of commas alone is refused because it names no tag.
  for (const auto& [header, ok] : forms) EXPECT_EQ(if_match_well_formed(header), ok) << header;
}

// The plain filename is ASCII, with accents stripped from their letters; the percent-encoded UTF-8
// form is added only when the title is not ASCII already. A title that leaves no ASCII at all,
// like the Chinese one, falls back to the stem transcript.
TEST(DownloadNames, ContentDisposition) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Q3_ plan_budget", "txt", "attachment; filename=\"Q3_ plan_budget.txt\""},
      {"Réunion été", "txt",
       "attachment; filename=\"Reunion ete.txt\"; filename*=UTF-8''R%C3%A9union%20%C3%A9t%C3%A9.txt"},
      {"会议", "pdf", "attachment; filename=\"transcript.pdf\"; filename*=UTF-8''%E4%BC%9A%E8%AE%AE.pdf"},
  };
  for (const auto& [stem, ext, want] : cases) EXPECT_EQ(content_disposition(stem, ext), want);
}

// A download name no file system can hold fails the save: the title part is
// cut at a character boundary so that the name, with the suffix and the
// extension kept whole, takes at most 255 bytes.
TEST(DownloadNames, LongTitlesAreCutToAFileSystemsNameLength) {
  const std::string pro = " - professional transcript";
  struct Case {
    std::string stem, ext, tail;
    std::string ascii_name;  // the ASCII filename
    std::string name;        // the UTF-8 name, "" when the ASCII one is the name
  };
  const std::string e = "\xC3\xA9";  // é: two bytes, "e" in the ASCII name
  // With pro at 26 bytes and .pdf at 4, the title has 255 - 30 = 225 bytes: one x and 112 two-byte
  // letters fill it exactly. The ASCII name has 112 e's too, though 200 would fit, because it is
  // made from the title already cut. The docx row allows 250 bytes, and the two spaces left at the
  // cut are trimmed. In the last row 83 characters take 249 of 251 bytes and stay whole, but their
  // ASCII spelling takes 332 and is cut inside a group.
  const std::vector<Case> cases = {
      {std::string(300, 'a'), "txt", "", std::string(251, 'a') + ".txt", ""},
      {std::string(300, 'a'), "pdf", pro, std::string(255 - 4 - pro.size(), 'a') + pro + ".pdf", ""},
      {std::string(248, 'a') + "    b", "docx", "", std::string(248, 'a') + ".docx", ""},
      {"x" + [&] { std::string s; for (int i = 0; i < 200; ++i) s += e; return s; }(), "pdf", pro,
       "x" + std::string(112, 'e') + pro + ".pdf",
       "x" + [&] { std::string s; for (int i = 0; i < 112; ++i) s += e; return s; }() + pro + ".pdf"},
      // NFKD spells "⒀" (three bytes) as "(13)": the ASCII name is cut as well.
      {[] { std::string s; for (int i = 0; i < 83; ++i) s += "\xE2\x92\x80"; return s; }(), "txt", "",
       [] { std::string s; for (int i = 0; i < 63; ++i) s += "(13)"; return s.substr(0, 251) + ".txt"; }(), ""},
  };
  for (const Case& c : cases) {
    const std::string header = content_disposition(c.stem, c.ext, c.tail);
    SCOPED_TRACE(header.substr(0, 120));
    // Ten is the length of the marker including its opening quote. The starred parameter cannot
    // match here, since its star comes before the equals sign.
    const size_t a = header.find("filename=\"") + 10;
    const std::string ascii = header.substr(a, header.find('"', a) - a);
    EXPECT_LE(ascii.size(), 255u);
    // The extra one is the dot: the suffix and extension must survive whole at the very end,
    // however much of the title is cut.
    EXPECT_EQ(ascii.substr(ascii.size() - c.tail.size() - c.ext.size() - 1), c.tail + "." + c.ext);
    if (!c.ascii_name.empty()) EXPECT_EQ(ascii, c.ascii_name);
    const size_t u = header.find("filename*=UTF-8''");
    if (u == std::string::npos) {
      EXPECT_EQ(c.name, "");
      continue;
    }
    std::string decoded;
    // Seventeen skips the marker, and the value runs to the end of the header because this
    // parameter comes last. Each escape takes three characters, two skipped here and one by the
    // loop.
    for (size_t i = u + 17; i < header.size(); ++i) {
      if (header[i] == '%') {
        decoded += static_cast<char>(std::stoi(header.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += header[i];
      }
    }
    EXPECT_LE(decoded.size(), 255u);
    // A cut through the middle of a two-byte letter would leave a lone lead byte and fail this
    // check.
    EXPECT_TRUE(text::valid_utf8(decoded));
    EXPECT_EQ(decoded.substr(decoded.size() - c.tail.size() - c.ext.size() - 1), c.tail + "." + c.ext);
    // The last row leaves the name empty although a UTF-8 name is sent, so that name is checked
    // for length, encoding and ending only.
    if (!c.name.empty()) EXPECT_EQ(decoded, c.name);
  }
}

// Uploaded names are reduced to what follows the last slash; nothing left, a dot name, an embedded
// zero byte or more than 255 bytes gives none. Extensions are lowercased and their 32 bytes
// include the dot: a dot, thirty x's and a two-byte letter make 33, so the letter goes as a whole.
TEST(DownloadNames, UploadedFileNames) {
  // The explicit length 7 keeps the zero byte in the string; without it the literal would end
  // after its first letter.
  const std::vector<std::pair<std::string, std::optional<std::string>>> bases = {
      {"Team call.m4a", "Team call.m4a"},
      {"/home/ann/notes.final.wav", "notes.final.wav"},
      {"../../etc/passwd", "passwd"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/", std::nullopt},
      {"a/..", std::nullopt},
      {std::string("a\0b.wav", 7), std::nullopt},
      {std::string(255, 'x'), std::string(255, 'x')},
      {std::string(256, 'x'), std::nullopt},
  };
  for (const auto& [name, want] : bases) EXPECT_EQ(upload_base_name(name), want) << name;
  // Only the part after the last dot is removed. A leading dot or a trailing one starts no
  // extension, so such names stay whole.
  for (auto [base, stem] : std::vector<std::pair<std::string, std::string>>{
           {"Team call.m4a", "Team call"}, {"notes.final.wav", "notes.final"}, {".hidden", ".hidden"},
           {"noext", "noext"}, {"trailing.", "trailing."}})
    EXPECT_EQ(name_stem(base), stem) << base;
  // The saved file's extension: at most 32 bytes, cut between characters.
  for (auto [base, ext] : std::vector<std::pair<std::string, std::string>>{
           {"Team call.M4A", ".m4a"},
           {"a." + std::string(251, 'x'), "." + std::string(31, 'x')},
           {"a." + std::string(30, 'x') + "\xC3\xA9", "." + std::string(30, 'x')},
           {"noext", ""}})
    EXPECT_EQ(import_extension(base), ext) << base;
}

// Line times that would make every export fail are refused; the other
// parts of an edit are not looked at.
TEST(SessionEdits, LineTimesMustBeFiniteAndWithinTheExportsBound) {
  // Size is tested on both sides of zero, but order is not: an end before its start passes. Times
  // that are not numbers, entries that are not objects and a segments value that is not a list are
  // passed over here.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"segments": [{"start": 0, "end": 1.5}]})", true},
      {R"({"segments": [{"start": 4.5e15, "end": -4.5e15}]})", true},
      {R"({"segments": [{"start": 1e16, "end": 2}]})", false},
      {R"({"segments": [{"start": 1, "end": -1e16}]})", false},
      {R"({"segments": [{"start": "1", "end": null}, 7, "x"]})", true},
      {R"({"segments": "not a list", "title": 5})", true},
      {R"({"title": "T"})", true},
  };
  for (const auto& [body, ok] : cases) {
    const Json edit = Json::parse(body);
    if (ok)
      EXPECT_NO_THROW(check_session_edit(edit)) << body;
    else
      EXPECT_THROW(check_session_edit(edit), std::invalid_argument) << body;
  }
  // JSON text cannot spell these values, so they are set on the parsed object. They sit in the
  // second segment, which proves that the check goes on past a good first one.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    Json edit = Json::parse(R"({"segments": [{"start": 1, "end": 2}, {"start": 0, "end": 1}]})");
    edit["segments"][1]["end"] = bad;
    EXPECT_THROW(check_session_edit(edit), std::invalid_argument) << bad;
  }
}

// Only plain values are kept: lists and objects are dropped, and so are the keys event, level and
// src, even with plain values.
TEST(DiagFields, Filtered) {
  Json in = Json::parse(R"({"n": 3, "ok": true, "none": null, "list": [1], "obj": {"a": 1},
                            "event": "x", "level": "error", "src": "engine", "t": "then", "ev": "other"})");
  Json want = Json::parse(R"({"n": 3, "ok": true, "none": null, "t": "then", "ev": "other"})");
  EXPECT_EQ(diag_fields(in), want);
  Json cuts = Json::object();
  // Fifty characters are cut to forty, which is also what the next key becomes, so the two collide
  // and one entry remains.
  cuts[std::string(50, 'k')] = std::string(5000, 'v');
  cuts[std::string(40, 'k') + "zz"] = "later";  // same key after the cut: replaces at the first place
  Json out = diag_fields(cuts);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.begin().key(), std::string(40, 'k'));
  EXPECT_EQ(out.begin().value(), "later");
  // Long values are cut to 2000 bytes, and a key outside ASCII is kept.
  EXPECT_EQ(diag_fields(Json::object({{"é", std::string(3000, 'e')}}))["é"].get<std::string>().size(), 2000u);
  // Null and an empty list count as no fields, while text or a list with content is an error.
  EXPECT_EQ(diag_fields(Json()), Json::object());
  EXPECT_EQ(diag_fields(Json::array()), Json::object());
  EXPECT_THROW(diag_fields(Json("text")), std::invalid_argument);
  EXPECT_THROW(diag_fields(Json::array({1})), std::invalid_argument);
}

// The hundred pieces add up to 290 bytes, more than either constructor argument, so the data has
// to flow through while it is being read. The seven-byte buffer does not line up with pieces of
// two or three bytes, so only the order of bytes is promised, not their grouping.
TEST(BodyPipeTest, HandsOverInOrderAndReportsACutBody) {
  BodyPipe pipe(64, 16);
  std::string got;
  // The reader starts before the first write because a writer may have to wait for room. A read of
  // zero bytes means the body ended properly and stops the loop.
  std::thread reader([&] {
    char buf[7];
    size_t n;
    while ((n = pipe.read(buf, sizeof buf)) > 0) got.append(buf, n);
  });
  std::string sent;
  for (int i = 0; i < 100; ++i) {
    std::string piece = std::to_string(i) + ",";
    pipe.write(piece.data(), piece.size());
    sent += piece;
  }
  // This must come before join, as the reader would otherwise keep waiting for more.
  pipe.finish(true);
  reader.join();
  EXPECT_EQ(got, sent);

  BodyPipe cut(64, 16);
  cut.write("abc", 3);
  // False marks the body as incomplete. The first read then throws, even though three bytes were
  // written, so a cut body cannot pass for a short one.
  cut.finish(false);
  char buf[8];
  EXPECT_THROW(cut.read(buf, sizeof buf), BodyCutShort);

  // A reader that is done: the writer drains without waiting.
  BodyPipe closed(16, 8);
  // No thread reads this pipe, so the 1000-byte write below would hang the test if it waited for
  // room.
  closed.close_reader();
  std::string big(1000, 'x');
  closed.write(big.data(), big.size());
  closed.finish(true);
}

}  // namespace
}  // namespace velatone::app

namespace velatone::app {
namespace {

// The first of repeated names wins, so part is the decoded +2 and not 5. A plus becomes a space, a
// name without an equals sign has an empty value, and broken escapes such as %zz or a cut %2 stay
// as written.
TEST(RequestValues, FirstQueryValue) {
  const std::string target = "/api/upload-recording?group=g+1&part=%2B2&part=5&final&empty=&bad=%zz&x=a%2";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"group", "g 1"}, {"part", "+2"}, {"final", ""},    {"empty", ""},
      {"bad", "%zz"},   {"x", "a%2"},   {"missing", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(first_query_value(target, name), want) << name;
  EXPECT_EQ(first_query_value("/api/upload-recording", "group"), std::nullopt);
  // The escape takes just two digits, giving 1, a zero byte and 0. The expected literal is split
  // so that the last 0 is not read as part of the octal escape, and its length is given because of
  // the zero byte.
  EXPECT_EQ(first_query_value("/p?a=1%000", "a"), std::string("1\0" "0", 3));
}

}  // namespace
}  // namespace velatone::app
