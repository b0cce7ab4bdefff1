// The catalogue's search index: ranking on a small catalogue written for it,
// and an index kept up to date change by change ranking exactly as one
// built anew.
#include "store/search_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "store/internal/snapshot_state.h"
#include "store/record_block.h"

namespace veltrane::store {
namespace {

// The entry shows the record's name, so that a match shows its own entry;
// records named "hidden..." have none, as those the list leaves out.
const EntryRenderer kNameEntry{[](const ApiText& text, std::string& out, std::string&) {
                                 if (!text.of<&Api::name>().starts_with("\"hidden"))
                                   out += text.of<&Api::name>();
                               },
                               [](std::string_view) {}};

Api api(std::string name, std::string summary, std::string description) {
  Api a;
  a.name = std::move(name);
  a.summary = std::move(summary);
  a.description = std::move(description);
  a.url = "http://h.test/";
  a.method = "GET";
  return a;
}

Snapshot snapshot_of(const std::vector<Api>& apis) {
  Bytes empty;
  empty.append("[]");
  auto base = load(std::move(empty), nullptr, kNameEntry);
  EXPECT_TRUE(base.ok());
  auto c = with_records(*base, apis, kNameEntry);
  EXPECT_TRUE(c.ok());
  return *c;
}

std::vector<std::string> names(const std::vector<Found>& found) {
  std::vector<std::string> out;
  for (const Found& f : found) out.emplace_back(literal_body(f.name));
  return out;
}

const std::vector<Api> kSmall = {
    api("weather_forecast", "Forecast for a place", "Daily temperatures and rain for a week."),
    api("weather", "Weather now", "The current weather at a place."),
    api("getUserByID", "One user", "Reads a user account by its id."),
    api("list_users", "All users", "Lists the accounts of the organisation, page by page."),
    api("HTTPServerStatus", "Server health", "Whether the web server answers."),
    api("geo.lookup-city", "City by name", "Coordinates of a city, for weather\nqueries."),
    api("city", "s", "d"),
    api("repo_search", "Find repositories", "Searches code repositories by topic."),
    api("alpha_tool", "first", "one"),
    api("beta_tool", "alpha", "two"),
    api("gamma_tool", "third", "alpha"),
    api("escapes",
        "a\x01"
        "b",
        "tab\there \"quoted\" back\\slash"),
    api("hidden_weather", "Weather", "weather, never found: the list leaves it out"),
};

TEST(SearchIndexTest, RanksByNameSummaryAndDescription) {
  const SearchIndex index = SearchIndex::build(snapshot_of(kSmall));
  struct Case {
    std::string query;
    size_t limit;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // An exact name first, then the best matches.
      {"weather_forecast", 3, {"weather_forecast", "weather", "geo.lookup-city"}},
      {"city", 10, {"city", "geo.lookup-city"}},
      // Name before summary before description.
      {"alpha", 10, {"alpha_tool", "beta_tool", "gamma_tool"}},
      {"place", 10, {"weather_forecast", "weather"}},
      // Words of names: at _, -, . and case changes.
      {"forecast", 10, {"weather_forecast"}},
      {"lookup", 10, {"geo.lookup-city"}},
      {"server", 10, {"HTTPServerStatus"}},
      {"http status", 10, {"HTTPServerStatus"}},
      {"id", 10, {"getUserByID"}},
      {"USER", 10, {"getUserByID", "list_users"}},
      // A word's stem and longer words, at half weight.
      {"users", 10, {"list_users", "getUserByID"}},
      {"repo", 10, {"repo_search"}},
      {"temperature", 10, {"weather_forecast"}},
      // Words of a description, an escape between them.
      {"queries", 10, {"geo.lookup-city"}},
      {"topic code", 10, {"repo_search"}},
      {"here quoted slash", 10, {"escapes"}},
      {"b", 10, {"escapes"}},
      {"nqueries", 10, {}},
      {"u0001b", 10, {}},
      // The limit.
      {"weather", 1, {"weather"}},
      {"weather", 2, {"weather", "weather_forecast"}},
      // No words: the first by name (after an exact name).
      {"", 3, {"HTTPServerStatus", "alpha_tool", "beta_tool"}},
      {" _-. ", 2, {"HTTPServerStatus", "alpha_tool"}},
      {"nothing matches", 10, {}},
      {"hidden_weather", 10, {"weather", "weather_forecast", "geo.lookup-city"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("query [" + c.query + "] limit " + std::to_string(c.limit));
    EXPECT_EQ(names(index.search(c.query, c.limit)), c.expected);
  }
}

TEST(SearchIndexTest, AMatchHoldsItsFieldsAndNamesLeftOutAreNotFound) {
  const SearchIndex index = SearchIndex::build(snapshot_of(kSmall));
  const std::vector<Found> found = index.search("forecast", 10);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "\"weather_forecast\"");
  EXPECT_EQ(found[0].summary, "\"Forecast for a place\"");
  EXPECT_EQ(found[0].description, "\"Daily temperatures and rain for a week.\"");
  EXPECT_EQ(found[0].method, "\"GET\"");
  EXPECT_EQ(found[0].entry, "\"weather_forecast\"");
  EXPECT_EQ(index.search("escapes", 1)[0].summary, "\"a\\u0001b\"");

  const std::vector<std::string_view> leave_out = {"weather", "HTTPServerStatus", "absent"};
  EXPECT_EQ(names(index.search("weather", 10, leave_out)),
            (std::vector<std::string>{"weather_forecast", "geo.lookup-city"}));
  EXPECT_EQ(names(index.search("", 2, leave_out)),
            (std::vector<std::string>{"alpha_tool", "beta_tool"}));
}

// A catalogue of generated records whose words repeat across records (and
// a few that the list leaves out).
std::vector<Api> generated(size_t count, std::mt19937& random) {
  static const std::vector<std::string> kWords = {"get",   "list",  "user",    "users", "repo",
                                                  "issue", "city",  "weather", "Find",  "Create",
                                                  "page",  "token", "status",  "hidden"};
  auto some_words = [&](size_t n, const char* joint) {
    std::string text;
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) text += joint;
      text += kWords[random() % kWords.size()];
    }
    return text;
  };
  std::vector<Api> apis;
  for (size_t i = 0; i < count; ++i) {
    apis.push_back(api(some_words(1 + random() % 3, "_") + std::to_string(random() % 1000),
                       some_words(random() % 4, " "), some_words(random() % 12, " ")));
  }
  return apis;
}

TEST(SearchIndexTest, AnIndexKeptUpToDateRanksAsOneBuiltAnew) {
  std::mt19937 random(7);
  Snapshot c = snapshot_of(generated(400, random));
  SearchIndex kept = SearchIndex::build(c);
  const std::vector<std::string> queries = {"user",         "users", "get repo", "city weather",
                                            "find token 7", "",      "status",   "cre"};
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Adds and replacements (one or a few), removals, and now and then a
    // reload of the same text: with the catalogue before it, which keeps
    // every entry, or without, which renders them all anew.
    const int kind = step % 6;
    if (kind <= 2) {
      auto changed = with_records(c, generated(kind == 2 ? 30 : 1, random), kNameEntry);
      ASSERT_TRUE(changed.ok());
      c = *changed;
    } else if (kind <= 4) {
      const auto some = c.get(std::string(c.state()->records[random() % c.size()].key()), false);
      ASSERT_TRUE(some.has_value());
      c = without_record(c, some->name);
    } else {
      Bytes text;
      for (std::string_view run : c.text_runs()) text.append(run);
      auto reloaded = load(std::move(text), step % 12 == 5 ? &c : nullptr, kNameEntry);
      ASSERT_TRUE(reloaded.ok());
      c = *reloaded;
    }
    kept = kept.updated(c);
    ASSERT_TRUE(kept.indexes(c));
    const SearchIndex anew = SearchIndex::build(c);
    for (const std::string& query : queries) {
      EXPECT_EQ(names(kept.search(query, 50)), names(anew.search(query, 50))) << query;
    }
  }
}

}  // namespace
}  // namespace veltrane::store
