// Reports only. Two costs of the agent's typing and inspect code, each beside its yardstick from the
// same run:
//   inspect    an inspect reply of 2,000 elements parsed and listed (text and JSON, boxes mapped to a
//              screenshot); yardstick: the same reply split into lines and tab-separated fields.
//              Goal: at most 3 times the yardstick. Printed also at 300 elements, the most our own
//              host puts in a reply.
//   matching   typed_text_matches on 2,000 characters that match; yardstick: both texts decoded to
//              UTF-16 and compared unit by unit. Goal: at most 10 times the yardstick.
//
//   typing_bench [rounds=200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

#include "quil/agent/act.h"
#include "quil/agent/field_text.h"
#include "quil/agent/typed.h"

using namespace quil::agent;
using Clock = std::chrono::steady_clock;

namespace {

volatile size_t g_sink = 0;

template <class F>
double best_ns(int rounds, F&& f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  return best;
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

std::string inspect_reply(size_t elements) {
  std::string text = "42\tok\t1920x1080\t" + std::to_string(elements) + "\t-\tfirefox\tA page \\u00bb title\n";
  const char* roles[] = {"button", "edit", "menuitem", "link", "text"};
  for (size_t i = 0; i < elements; ++i) {
    const int x = int(i * 7 % 1800), y = int(i * 13 % 1000);
    text += std::to_string(i % 9) + "\t" + roles[i % 5] + "\t" + (i % 3 ? "-" : "focusable,selected") + "\t" +
            std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(x + 80) + "," + std::to_string(y + 24) +
            "\tItem number " + std::to_string(i) + (i % 4 ? "" : " with\\ta tab") + "\t" +
            (i % 2 ? "" : "value \\\"" + std::to_string(i) + "\\\"") + "\n";
  }
  return text;
}

size_t split_fields(std::string_view text) {
  size_t fields = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    std::vector<std::string_view> parts;
    for (;;) {
      const size_t tab = line.find('\t');
      parts.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    fields += parts.size();
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return fields;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

  const std::string reply = inspect_reply(2000);
  const std::optional<PictureGeometry> shot = PictureGeometry{1920, 1080, 1366, 768};
  const long faults_before = minor_faults();
  const double parse_list = best_ns(rounds, [&] {
    auto r = tree_reply_parse(reply);
    InspectListing l = inspect_listing(*r, shot);
    g_sink = g_sink + l.text.size() + l.elements.size();
  });
  const double faults_per_round = double(minor_faults() - faults_before) / rounds;
  auto parsed = tree_reply_parse(reply);
  const double parse_only = best_ns(rounds, [&] { g_sink = g_sink + tree_reply_parse(reply)->elements.size(); });
  const double list_only = best_ns(rounds, [&] { g_sink = g_sink + inspect_listing(*parsed, shot).text.size(); });
  const double split = best_ns(rounds, [&] { g_sink = g_sink + split_fields(reply); });
  std::printf("inspect: parse and list 2,000 elements %.0f us; yardstick (split into lines and fields) %.0f us; "
              "ratio %.2f (goal <= 3)\n",
              parse_list / 1000, split / 1000, parse_list / split);
  // Where the time goes: the parse alone, and the listing with its JSON objects.
  std::printf("  of which: parse %.0f us (ratio %.2f), listing with its JSON %.0f us\n", parse_only / 1000,
              parse_only / split, list_only / 1000);
  // The reply's texts and the listing are a few hundred KB made afresh each round: where the allocator
  // gives such memory back to the system between rounds, each round touches new pages, and on some
  // machines a page fault costs microseconds. The count tells whether a figure above holds them.
  std::printf("  page faults per round of parse and list: %.0f\n", faults_per_round);
  // Our own host stops a reply at 300 elements (and 48 KB); the 2,000 above is what a host that sets
  // no such limit may send. At the size our host sends, the same ratio:
  {
    const std::string small = inspect_reply(300);
    const double small_parse_list = best_ns(rounds, [&] {
      auto r = tree_reply_parse(small);
      InspectListing l = inspect_listing(*r, shot);
      g_sink = g_sink + l.text.size() + l.elements.size();
    });
    const double small_split = best_ns(rounds, [&] { g_sink = g_sink + split_fields(small); });
    std::printf("  at 300 elements: parse and list %.0f us; yardstick %.0f us; ratio %.2f\n", small_parse_list / 1000,
                small_split / 1000, small_parse_list / small_split);
  }

  // 2,000 characters, some of them beyond ASCII.
  const std::u32string piece = U"the field says \u00e9t\u00e9 and 'quotes' (here) - ";
  std::string expected;
  const size_t chars = 2000;
  for (size_t i = 0; i < chars; ++i) {
    const char32_t c = piece[i % piece.size()];
    if (c < 0x80) {
      expected += char(c);
    } else {
      expected += char(0xC0 | (c >> 6));
      expected += char(0x80 | (c & 0x3F));
    }
  }
  const std::string read = expected;
  const double matches = best_ns(rounds, [&] { g_sink = g_sink + typed_text_matches(expected, read, true); });
  const double plain = best_ns(rounds, [&] { g_sink = g_sink + (to_utf16(expected) == to_utf16(read)); });
  std::printf("matching: typed_text_matches on %zu characters %.1f us; yardstick (UTF-16 comparison) %.1f us; "
              "ratio %.2f (goal <= 10)\n",
              chars, matches / 1000, plain / 1000, matches / plain);
  return 0;
}
