#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "tc/server_list.hpp"

namespace {

TEST(ServerList, SuggestionSelectionSkipsHeaders) {
  // header, a, b, header, c
  std::vector<tc::EndpointSuggestion> rows(5);
  rows[0].header = "One";
  rows[3].header = "Two";
  const int a = 1, b = 2, c = 4;
  struct Case {
    int index, delta, expected;
  };
  const std::vector<Case> cases = {
      {-1, 1, a}, {a, 2, c},   {b, 1, c},   {c, 1, c},     {a, -1, -1},   {-1, -1, -1},
      {b, 0, b},  {a, 10, c},  {c, -1, b},  {c, -2, a},    {c, -3, -1},   {-1, 3, c},
      {b, INT_MIN, b}, {-1, 0, -1}, {b, INT_MAX, c},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(tc::move_suggestion_selection(rows, k.index, k.delta), k.expected)
        << k.index << " " << k.delta;
  }
  EXPECT_EQ(tc::move_suggestion_selection({}, -1, 1), -1);
  std::vector<tc::EndpointSuggestion> headers(2);
  headers[0].header = headers[1].header = "H";
  EXPECT_EQ(tc::move_suggestion_selection(headers, -1, 1), -1);
}

TEST(ServerList, SortOrder) {
  struct Server {
    std::string id, name;
  };
  std::vector<Server> servers = {
      {"{B}", "beta"}, {"{A}", "Alpha"}, {tc::this_pc_server_id, "zeta"},
      {"{2}", "Web"},  {"{1}", "Web"},   {"{C}", "alp"}, {"{D}", "\xC3\xA9t\xC3\xA9"},
  };
  std::sort(servers.begin(), servers.end(), [](const Server& x, const Server& y) {
    return tc::server_less(x.id, x.name, y.id, y.name);
  });
  std::vector<std::string> order;
  for (const Server& s : servers) order.push_back(s.name + s.id);
  EXPECT_EQ(order, (std::vector<std::string>{"zeta" + std::string(tc::this_pc_server_id),
                                             "alp{C}", "Alpha{A}", "beta{B}", "Web{1}", "Web{2}",
                                             "\xC3\xA9t\xC3\xA9{D}"}));
  EXPECT_FALSE(tc::server_less("{A}", "a", "{A}", "A"));
}

TEST(ServerList, ConnectionTexts) {
  EXPECT_EQ(tc::connection_status_text(0), "Connected");
  EXPECT_EQ(tc::connection_status_text(-2), "Connected");
  EXPECT_EQ(tc::connection_status_text(1), "Connected, 1 tab open");
  EXPECT_EQ(tc::connection_status_text(3), "Connected, 3 tabs open");
  EXPECT_EQ(tc::close_connection_text(1, true), "This closes 1 tab and ends the SSH connection.");
  EXPECT_EQ(tc::close_connection_text(0, false), "This closes 0 tabs.");
  EXPECT_EQ(tc::close_connection_text(2, false), "This closes 2 tabs.");
  // Tabs that keep other entries lose the server's pages and stay.
  EXPECT_EQ(tc::close_connection_text(2, 0, true), "This closes 2 tabs and ends the SSH connection.");
  EXPECT_EQ(tc::close_connection_text(0, 1, true), "This closes its pages in 1 tab and ends the SSH connection.");
  EXPECT_EQ(tc::close_connection_text(0, 2, false), "This closes its pages in 2 tabs.");
  EXPECT_EQ(tc::close_connection_text(1, 2, true),
            "This closes 1 tab and its pages in 2 other tabs and ends the SSH connection.");
  EXPECT_EQ(tc::close_connection_text(2, 1, false), "This closes 2 tabs and its pages in 1 other tab.");
}

TEST(ServerList, TabForDigit) {
  struct Case {
    unsigned digit, tabs;
    int expected;
  };
  for (const Case& c : std::vector<Case>{{1, 3, 0}, {3, 3, 2}, {4, 3, -1}, {9, 3, 2}, {9, 0, -1},
                                         {0, 5, -1}, {10, 5, -1}, {8, 12, 7}, {9, 12, 11},
                                         {1, 0x80000000u, -1}}) {
    EXPECT_EQ(tc::tab_for_digit(c.digit, c.tabs), c.expected) << c.digit << " " << c.tabs;
  }
}

// Every UTF-16 unit is 10 pixels wide, so widths are easy to follow.
int measure(const std::u16string& text) { return static_cast<int>(text.size()) * 10; }

TEST(ServerList, FitLabel) {
  struct Case {
    std::u16string name, detail;
    int width;
    std::u16string fitted_name, fitted_detail;
  };
  const std::vector<Case> cases = {
      // Both fit.
      {u"server", u"root", 200, u"server", u"(root)"},
      // The detail is cut (trailing spaces go) to fit what the name leaves.
      {u"server", u"root at host", 150, u"server", u"(root\u2026)"},
      // It keeps at least one character and the ellipsis.
      {u"server", u"abcdef", 100, u"serv\u2026", u"(a\u2026)"},
      // The detail gets a third of the width; the name gives way.
      {u"a-long-server-name", u"detail", 120, u"a-long\u2026", u"(d\u2026)"},
      // A name of four characters that does not fit is shown whole, alone.
      {u"abcd", u"detail", 40, u"abcd", u""},
      // The name stops at three characters and the ellipsis.
      {u"abcdefgh", u"xy", 70, u"abcdefgh", u""},
      // An empty detail still draws its parentheses.
      {u"server", u"", 200, u"server", u"()"},
      // A surrogate pair is removed whole, from the detail and from the name.
      {u"server", u"ab\U0001F600", 100, u"serv\u2026", u"(a\u2026)"},
      {u"abc\U0001F600\U0001F600", u"", 70, u"abc\u2026", u"()"},
  };
  for (const Case& c : cases) {
    const tc::FittedLabel fitted = tc::fit_label(c.name, c.detail, c.width, 4, measure, measure);
    EXPECT_EQ(fitted.name, c.fitted_name) << c.width;
    EXPECT_EQ(fitted.detail, c.fitted_detail) << c.width;
    if (!fitted.detail.empty()) {
      EXPECT_LE(measure(fitted.name) + 4 + measure(fitted.detail), c.width);
    }
  }
}

}  // namespace
