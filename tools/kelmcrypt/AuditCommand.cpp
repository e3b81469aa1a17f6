// kelmcrypt audit: the vault access log, filtered by operation, module, key
// and time, as a table, tab-separated lines or JSON; with --follow, rows as
// they are appended. Rows come from the library's AccessLog.
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>

#include "kelmcrypt/AccessLog.h"
#include "tools/kelmcrypt/Cli.h"
#include "tools/kelmcrypt/Conventions.h"

namespace KelmCrypt::Tool {

namespace {

using Microseconds = std::int64_t;  // since 1970-01-01T00:00:00Z

// A time bound as given: the first instant it names and the first instant
// after it, at the precision it was written with ("2026-12-12" is that whole
// day, "...T21:18" that minute, "...:48.5" that tenth of a second).
struct TimeSpan {
  Microseconds begin;
  Microseconds end;
};

// Reads `count` decimal digits at `at`; nothing when they are not there.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// RFC 3339 date-times ("2026-12-12T23:53:00Z", "...00.123Z",
// "...00+01:00"), leniently: 't' or a space for 'T', 'z' for 'Z', the
// seconds may be left out, and no offset means UTC; or a plain date
// ("2026-12-12", a UTC day). Nothing for anything else, an impossible date
// ("2026-13-45", "2026-02-29") or time included.
std::optional<TimeSpan> parseTime(std::string_view text) {
  using namespace std::chrono;
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  const year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                            std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok()) return std::nullopt;
  Microseconds begin = duration_cast<microseconds>(sys_days{date}.time_since_epoch()).count();
  if (text.size() == 10) return TimeSpan{begin, begin + Microseconds{86'400'000'000}};

  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  if (!hour || !minute || text.size() < 16 || text[13] != ':' || *hour > 23 || *minute > 59) return std::nullopt;
  begin += (Microseconds{*hour} * 60 + *minute) * 60'000'000;
  Microseconds unit = 60'000'000;
  std::size_t at = 16;
  if (at < text.size() && text[at] == ':') {
    const auto second = digits(text, at + 1, 2);
    if (!second || *second > 60) return std::nullopt;  // 60: a leap second
    begin += Microseconds{*second} * 1'000'000;
    unit = 1'000'000;
    at += 3;
    if (at < text.size() && text[at] == '.') {
      ++at;
      const std::size_t first = at;
      Microseconds scale = 1'000'000;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        // Digits past the microsecond narrow nothing further.
        if (scale > 1) {
          scale /= 10;
          begin += (text[at] - '0') * scale;
          unit = scale;
        }
        ++at;
      }
      if (at == first) return std::nullopt;
    }
  }
  const std::string_view zone = text.substr(at);
  if (!zone.empty() && zone != "Z" && zone != "z") {
    const auto offsetHours = digits(zone, 1, 2);
    const auto offsetMinutes = digits(zone, 4, 2);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !offsetHours ||
        !offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) {
      return std::nullopt;
    }
    // Local time = UTC + offset.
    const Microseconds offset = (Microseconds{*offsetHours} * 60 + *offsetMinutes) * 60'000'000;
    begin += zone[0] == '+' ? -offset : offset;
  }
  return TimeSpan{begin, begin + unit};
}

struct AuditOptions {
  std::string operation;
  std::string module;
  std::string key;
  std::string since;
  std::string until;
  bool tsv = false;
  bool json = false;
  bool follow = false;
};

// The filters of the command line, checked and ready to apply.
struct Filter {
  std::string operation;
  std::string module;
  std::string key;
  std::optional<Microseconds> since;  // rows at or after
  std::optional<Microseconds> until;  // rows before

  bool matches(const AccessLogEntry& entry) const {
    if (!operation.empty() && entry.operation != operation) return false;
    // A module matches its own vaults, "Agent" matching "Agent-Security",
    // and a whole "module-submodule" cell matches exactly.
    if (!module.empty() && entry.module != module && entry.module.rfind(module + "-", 0) != 0) return false;
    if (!key.empty() && entry.key != key) return false;
    if (since || until) {
      // A row's time is its millisecond; one that is not a time at all
      // (not written by the library) is in no interval.
      const std::optional<TimeSpan> time = parseTime(entry.time);
      if (!time) return false;
      if (since && time->begin < *since) return false;
      if (until && time->begin >= *until) return false;
    }
    return true;
  }
};

Filter filterOf(const AuditOptions& options) {
  Filter filter{options.operation, options.module, options.key, std::nullopt, std::nullopt};
  const auto bound = [](const std::string& option, const std::string& text) {
    const std::optional<TimeSpan> span = parseTime(text);
    if (!span) {
      throw UsageError(option + ": \"" + displayed(text) +
                       "\" is no date or time (2026-12-12, 2026-12-12T23:53:00Z, 2026-12-12T23:53:00.123+01:00)");
    }
    return *span;
  };
  if (!options.since.empty()) filter.since = bound("--since", options.since).begin;
  // Up to the end of what the bound names: --until 2026-12-12 takes in that
  // whole day.
  if (!options.until.empty()) filter.until = bound("--until", options.until).end;
  if (filter.since && filter.until && *filter.since >= *filter.until) {
    throw UsageError("--since " + displayed(options.since) + " is not before --until " + displayed(options.until));
  }
  return filter;
}

// ---- Output -----------------------------------------------------------------

// One row as a JSON object on one line, the fields in the documented order
// (docs/cli.md, "kelmcrypt audit"); strings as appendJsonString writes them.
std::string jsonObject(const AccessLogEntry& entry) {
  Secret out(Secret::Memory::ordinary);
  out.push_back('{');
  const std::pair<const char*, const std::string*> fields[] = {{"time", &entry.time},
                                                               {"process", &entry.process},
                                                               {"operation", &entry.operation},
                                                               {"module", &entry.module},
                                                               {"key", &entry.key}};
  for (const auto& [name, value] : fields) {
    if (out.size() > 1) out.push_back(',');
    appendJsonString(out, name);
    out.push_back(':');
    appendJsonString(out, *value);
  }
  out.push_back('}');
  return std::string(out.view());
}

const std::vector<std::string>& headings() {
  static const std::vector<std::string> names{"Date & Time", "Process", "Operation", "Module", "Key"};
  return names;
}

std::vector<std::string> cellsOf(const AccessLogEntry& entry) {
  return {displayed(entry.time), displayed(entry.process), displayed(entry.operation), displayed(entry.module),
          displayed(entry.key)};
}

void printRow(std::ostream& out, const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    out << cells[i];
    if (i + 1 < cells.size()) out << std::string(std::max(widths[i], displayWidth(cells[i])) - displayWidth(cells[i]) + 2, ' ');
  }
  out << "\n";
}

void printRule(std::ostream& out, const std::vector<std::size_t>& widths) {
  for (std::size_t i = 0; i < widths.size(); ++i) out << std::string(widths[i], '-') << (i + 1 < widths.size() ? "  " : "");
  out << "\n";
}

void printTsvRow(std::ostream& out, const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) out << (i ? "\t" : "") << cells[i];
  out << "\n";
}

// ---- Following ----------------------------------------------------------------

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void requestStop(int) { stopRequested = 1; }

// How often --follow asks the library for new rows.
constexpr int followIntervalMilliseconds = 200;

// Prints rows as the log grows, until SIGINT or SIGTERM: then returns, and
// the command succeeds. Tables are aligned to the widths the first rows
// need (or the headings, at least a timestamp's); a later, wider cell
// shifts its row only. JSON comes as one object per line.
void follow(const Filter& filter, AccessLogFormat format) {
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  std::vector<std::size_t> widths;
  for (const std::string& heading : headings()) widths.push_back(displayWidth(heading));
  widths[0] = std::max<std::size_t>(widths[0], 24);
  AccessLogPosition position;
  bool first = true;
  while (stopRequested == 0) {
    AccessLogPage page = AccessLog::read(position);
    position = page.next;
    std::vector<const AccessLogEntry*> shown;
    for (const AccessLogEntry& entry : page.entries) {
      if (filter.matches(entry)) shown.push_back(&entry);
    }
    if (first) {
      if (format == AccessLogFormat::table) {
        for (const AccessLogEntry* entry : shown) {
          const std::vector<std::string> cells = cellsOf(*entry);
          for (std::size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], displayWidth(cells[i]));
        }
        printRow(std::cout, headings(), widths);
        printRule(std::cout, widths);
      } else if (format == AccessLogFormat::tsv) {
        printTsvRow(std::cout, headings());
      }
      first = false;
    }
    for (const AccessLogEntry* entry : shown) {
      if (format == AccessLogFormat::json) {
        std::cout << jsonObject(*entry) << "\n";
      } else if (format == AccessLogFormat::tsv) {
        printTsvRow(std::cout, cellsOf(*entry));
      } else {
        printRow(std::cout, cellsOf(*entry), widths);
      }
    }
    std::cout.flush();
    if (!std::cout) throw CommandError("cannot write standard output");
    // A signal ends the wait at once (EINTR).
    ::poll(nullptr, 0, followIntervalMilliseconds);
  }
}

void run(const AuditOptions& options) {
  const Filter filter = filterOf(options);
  const AccessLogFormat format =
      options.json ? AccessLogFormat::json : options.tsv ? AccessLogFormat::tsv : AccessLogFormat::table;
  requireInstallation();
  if (options.follow) {
    follow(filter, format);
    return;
  }
  std::vector<AccessLogEntry> shown;
  for (AccessLogEntry& entry : AccessLog::read().entries) {
    if (filter.matches(entry)) shown.push_back(std::move(entry));
  }
  printAccessLog(std::cout, shown, format);
}

}  // namespace

void printAccessLog(std::ostream& out, const std::vector<AccessLogEntry>& entries, AccessLogFormat format) {
  if (format == AccessLogFormat::json) {
    out << "[";
    for (std::size_t i = 0; i < entries.size(); ++i) out << (i ? ",\n " : "\n ") << jsonObject(entries[i]);
    out << (entries.empty() ? "]\n" : "\n]\n");
    return;
  }
  std::vector<std::vector<std::string>> rows{headings()};
  for (const AccessLogEntry& entry : entries) rows.push_back(cellsOf(entry));
  if (format == AccessLogFormat::tsv) {
    for (const auto& row : rows) printTsvRow(out, row);
    return;
  }
  std::vector<std::size_t> widths(headings().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], displayWidth(row[i]));
  }
  printRow(out, rows.front(), widths);
  printRule(out, widths);
  for (auto row = rows.begin() + 1; row != rows.end(); ++row) printRow(out, *row, widths);
}

void addAuditCommand(CLI::App& app) {
  auto options = std::make_shared<AuditOptions>();
  CLI::App* command = app.add_subcommand("audit", "Print the vault access log as a table, tab-separated or JSON");
  command->add_option("--operation", options->operation, "Only this operation: Store, Retrieve, Delete or Wipe (any case)")
      ->transform(CLI::IsMember({"Store", "Retrieve", "Delete", "Wipe"}, CLI::ignore_case));
  command->add_option("--module", options->module, "Only this module (\"Agent\") or vault (\"Agent-Security\")");
  command->add_option("--key", options->key, "Only this key");
  command->add_option("--since", options->since,
                      "Only rows at or after this time: RFC 3339 (2026-12-12T23:53:00Z, with fractions or an offset "
                      "such as +01:00; no offset is UTC) or a UTC date (2026-12-12)");
  command->add_option("--until", options->until,
                      "Only rows up to the end of this time or date (--until 2026-12-12 takes in that whole day)");
  auto* tsv = command->add_flag("--tsv", options->tsv, "Tab-separated lines instead of a table");
  command->add_flag("--json", options->json,
                    "A JSON array of objects with time, process, operation, module and key (with --follow, one "
                    "object per line)")
      ->excludes(tsv);
  command->add_flag("--follow", options->follow,
                    "Keep printing rows as they are appended, until interrupted (SIGINT or SIGTERM)");
  command->callback([options] { run(*options); });
}

}  // namespace KelmCrypt::Tool
