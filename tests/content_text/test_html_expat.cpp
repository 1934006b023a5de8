// The streaming tokenizer: event texts and modes for well-formed and
// broken markup, the buffer limits, stopping, and linear cost on hostile
// pages.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "content/categorizer_kvtlib/html_expat.h"
#include "page_fixture.h"

namespace {

typedef std::vector<std::pair<int, std::string>> events_t;

struct recorder_t {
  events_t events;
  size_t stop_after = 0;  // 0: never stop
  size_t bytes = 0;
  bool keep = true;
  bool on_html_event(const std::string &text, int mode) {
    bytes += text.size();
    if (keep) events.emplace_back(mode, text);
    return !(stop_after && events.size() >= stop_after);
  }
};

events_t tokenize_memory(const std::string &page) {
  recorder_t r;
  html_expat_t<recorder_t> t(&r);
  t.parse(page.data(), page.size());
  return r.events;
}

// Every case is read from a stream and from memory: both sources must give
// the same events (the memory source takes runs of bytes at once).
events_t tokenize(const std::string &page) {
  std::istringstream in(page);
  recorder_t r;
  html_expat_t<recorder_t> t(&r);
  t.parse(in);
  EXPECT_EQ(tokenize_memory(page), r.events) << "from memory: " << testing::PrintToString(page.substr(0, 80));
  return r.events;
}

TEST(HtmlTokenizer, EventsOfSmallInputs) {
  struct {
    std::string in;
    events_t want;
  } cases[] = {
      {"Hello world\n", {{3, "Hello "}, {3, "world\n"}}},
      {"a  b<br>", {{3, "a "}, {3, " "}, {3, "b"}, {1, "<br>"}}},
      {"\r\n", {{3, "\r"}, {3, "\n"}}},
      {"<P CLASS='Big'>Hi</P>\n", {{1, "<p class='Big'>"}, {3, "Hi"}, {1, "</p>"}, {3, "\n"}}},
      {"<a title='say \"x\"' HREF=\"Q\">", {{1, "<a title='say \"x\"' href=\"Q\">"}}},
      {"<a x='>'>", {{1, "<a x='>'>"}}},
      {"<<b>", {{1, "<<b>"}}},
      {"x > y\n", {{3, "x "}, {3, "> "}, {3, "y\n"}}},
      {"<!-- x -->", {{2, "<!-- x -->"}}},
      {"<!-- a\nb -->", {{2, "<!-- a\n"}, {2, "b -->"}}},
      {"<!-->", {{2, "<!-->"}}},
      {"<!-- a -\n->\n-->", {{2, "<!-- a -\n"}, {2, "->\n"}, {2, "-->"}}},
      {"<!-- <b> -->x ", {{2, "<!-- <b> -->"}, {3, "x "}}},
      {"<![CDATA[a<b]]>", {{5, "<![cdata[a<b]]>"}}},
      {"<![cdata[x\ny]]>", {{5, "<![cdata[x\n"}, {5, "y]]>"}}},
      {"<a title='x\ny'> z\n", {{3, "y'> "}, {3, "z\n"}}},
      {"<!DOCTYPE HTML><?XML v?>", {{1, "<!doctype html>"}, {1, "<?xml v?>"}}},
      {"<b>  text  </b>", {{1, "<b>"}, {3, " "}, {3, " "}, {3, "text "}, {3, " "}, {1, "</b>"}}},
      {"", {}},
      // A page ending in a word keeps that word (trimmed, as before a '<').
      {"<b>bold", {{1, "<b>"}, {3, "bold"}}},
      {"word", {{3, "word"}}},
      {"two words", {{3, "two "}, {3, "words"}}},
      // Pending tags, comments, CDATA and quoted values are still dropped.
      {"x <b", {{3, "x "}}},
      {"<!-- open", {}},
      {"<![CDATA[open", {}},
      {"<a href=\"open", {}},
      {std::string("a\0b c", 5), {{3, std::string("a\0b ", 4)}, {3, "c"}}},
      {std::string("<a\0B>", 5), {{1, std::string("<a\0b>", 5)}}},
  };
  for (auto &c : cases) EXPECT_EQ(tokenize(c.in), c.want) << testing::PrintToString(c.in);
}

// Runs that meet the limits of the token buffer in every state, and real
// pages: the memory source gives the stream's events.
TEST(HtmlTokenizer, MemorySourceGivesTheStreamEvents) {
  const std::string w(7995, 'W');
  const std::string cases[] = {
      "<!-" + w + "-->",
      "<!--" + w + "->" + w + " " + w + "\n-->",
      "<![CDATA[" + w + "]]" + w + "]]>",
      "<a b=\"" + w + "\" c='" + w + "'" + w + ">",
      "<A HREF='x\ny'>" + w + w + w + " z",
      "<" + w + "\"" + w + "\n" + w + ">",
      "<!DOCTYPE " + w + "<!-- -->",
      "  \t\r\n " + w + "\v\f<b>" + w + "  </b>" + w,
      std::string(16001, 'x') + "<" + std::string(8001, 'Y') + "<!--" + std::string(3, '-') + ">",
  };
  for (const std::string &c : cases) tokenize(c);
  for (const char *name : {"apa.en.html", "ch08.ja.html", "apa.zh-tw.html", "checkit.ru.html"}) {
    const std::string page = read_page(name);
    ASSERT_FALSE(page.empty()) << name;
    EXPECT_FALSE(tokenize(page).empty()) << name;
  }
}

TEST(HtmlTokenizer, ScriptThatNeverClosesIsReadAsTagsAndText) {
  // The tokenizer knows no elements: the reader does the skipping.
  EXPECT_EQ(tokenize("<script>if (a<b) x\n"), (events_t{{1, "<script>"}, {3, "if "}, {3, "(a"}}));
}

TEST(HtmlTokenizer, TagIsCutAt8000BytesButKeepsItsEnd) {
  const events_t events = tokenize("<" + std::string(9000, 'A') + ">");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, 1);
  EXPECT_EQ(events[0].second, "<" + std::string(7999, 'a') + ">");
}

TEST(HtmlTokenizer, QuotedValueCountsTowardsTheTagLimit) {
  const events_t events = tokenize("<a t=\"" + std::string(9000, 'Q') + "\">");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, "<a t=\"" + std::string(8000 - 6, 'Q') + "\">");
}

TEST(HtmlTokenizer, LongWordsAndCommentLinesAreCut) {
  // A word keeps its first 16,000 bytes.
  events_t words = tokenize(std::string(20000, 'w') + " ");
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].second, std::string(16000, 'w'));

  // A comment line without spaces: one chunk of its first 16,000 bytes.
  events_t plain = tokenize("<!--" + std::string(20000, 'c') + "\n-->");
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].second, "<!--" + std::string(16000 - 4, 'c'));
  EXPECT_EQ(plain[1].second, "-->");

  // With spaces: cut at the first space after the 8,000th byte.
  std::string line;
  while (line.size() < 20000) line += "abcdefghi ";
  events_t spaced = tokenize("<!--" + line + "-->");
  ASSERT_GE(spaced.size(), 2u);
  EXPECT_EQ(spaced[0].second.size(), 8004u);  // "<!--" + 800 groups of ten bytes
  EXPECT_EQ(spaced[0].second.back(), ' ');
  EXPECT_EQ(spaced.back().second.substr(spaced.back().second.size() - 3), "-->");
  std::string joined;
  for (auto &e : spaced) joined += e.second;
  EXPECT_EQ(joined, "<!--" + line + "-->");
}

TEST(HtmlTokenizer, FalseFromTheHandlerStopsBeforeTheNextByte) {
  const std::string page = "<b>rest of the page";
  const events_t all = tokenize(page);
  for (size_t after = 1; after <= 3; ++after) {
    recorder_t r;
    r.stop_after = after;
    html_expat_t<recorder_t> t(&r);
    t.parse(page.data(), page.size());
    EXPECT_EQ(r.events, events_t(all.begin(), all.begin() + long(after))) << after;
  }

  std::istringstream in("<b>rest of the page");
  recorder_t r;
  r.stop_after = 1;
  html_expat_t<recorder_t> t(&r);
  t.parse(in);
  EXPECT_EQ(r.events, (events_t{{1, "<b>"}}));
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "rest of the page");

  // A second parse clears the stop flag and goes on from the stream's position.
  std::istringstream again("one two three ");
  recorder_t r2;
  r2.stop_after = 1;
  html_expat_t<recorder_t> t2(&r2);
  t2.parse(again);
  r2.stop_after = 0;
  t2.parse(again);
  EXPECT_EQ(r2.events, (events_t{{3, "one "}, {3, "two "}, {3, "three "}}));
}

TEST(HtmlTokenizer, FailedOrExhaustedStreamGivesNoEvents) {
  std::istringstream done("");
  done.get();
  recorder_t r;
  html_expat_t<recorder_t> t(&r);
  t.parse(done);
  std::istringstream failed("<b>x ");
  failed.setstate(std::ios::failbit);
  t.parse(failed);
  EXPECT_TRUE(r.events.empty());
}

// Hostile 10 MiB pages: every event stays within the buffer, nothing is
// read past the text, and the events cover what the page held.
TEST(HtmlTokenizer, HostilePagesStayBounded) {
  const size_t size = 10u << 20;
  struct {
    const char *what;
    std::string page;
  } cases[] = {
      {"unterminated tag", "<" + std::string(size, 'a')},
      {"unterminated comment", "<!--" + std::string(size, '-')},
      {"unterminated value", "<a href='" + std::string(size, 'v')},
      {"nested markup",
       [&] {
         std::string s;
         while (s.size() < size) s += "<div><span>";
         return s;
       }()},
      {"NUL bytes", std::string(size, '\0')},
      {"angle brackets", std::string(size, '<')},
      {"script never closed", "<script>" + std::string(size, 'x')},
  };
  for (auto &c : cases) {
    std::istringstream in(c.page);
    recorder_t r;
    r.keep = false;
    html_expat_t<recorder_t> t(&r);
    t.parse(in);
    EXPECT_TRUE(in.eof()) << c.what;
    EXPECT_LE(r.bytes, c.page.size()) << c.what;
  }
}

}  // namespace
