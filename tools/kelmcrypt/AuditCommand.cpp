// kelmcrypt audit: the vault access log as a table, filtered by operation,
// module, key and time. Rows are read back with the access log's own parser.
#include <algorithm>
#include <filesystem>
#include <iostream>

#include "Scrivant/AccessLogger.h"
#include "kelmcrypt/KelmAgent.h"
#include "tools/kelmcrypt/Cli.h"

namespace KelmCrypt::Tool {

namespace {

struct AuditOptions {
  std::string operation;
  std::string module;
  std::string key;
  std::string since;
  std::string until;
  bool tsv = false;
};

// "YYYY-MM-DD", optionally followed by "Thh", ":mm", ":ss", ".mmm" and "Z":
// any prefix of the log's timestamps that ends after a whole field.
bool isTimePrefix(const std::string& text) {
  static const std::string shape = "0000-00-00T00:00:00.000Z";
  static const std::size_t ends[] = {10, 13, 16, 19, 23, 24};
  if (std::find(std::begin(ends), std::end(ends), text.size()) == std::end(ends)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '0' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

bool matches(const std::vector<std::string>& row, const AuditOptions& options) {
  const std::string& time = row[0];
  const std::string& operation = row[2];
  const std::string& module = row[3];
  if (!options.operation.empty() && operation != options.operation) return false;
  // A module matches its own vaults, "Agent" matching "Agent-Security", and
  // a whole "module-submodule" cell matches exactly.
  if (!options.module.empty() && module != options.module && module.rfind(options.module + "-", 0) != 0) {
    return false;
  }
  if (!options.key.empty() && row[4] != options.key) return false;
  // Timestamps of one format order as text; a shorter bound compares with
  // the same leading part, so --until 2026-12-12 includes that whole day.
  if (!options.since.empty() && time.compare(0, options.since.size(), options.since) < 0) return false;
  if (!options.until.empty() && time.compare(0, options.until.size(), options.until) > 0) return false;
  return true;
}

void run(const AuditOptions& options) {
  for (const std::string* bound : {&options.since, &options.until}) {
    if (!bound->empty() && !isTimePrefix(*bound)) {
      throw CommandError("times look like 2026-12-12 or 2026-12-12T21:18:48 (UTC), got \"" + displayed(*bound) +
                         "\"");
    }
  }
  requireInstallation();
  const std::string path = KelmAgent::userLogsPath() + "/vaultaccess.log";
  if (!std::filesystem::exists(path)) throw CommandError("no access log at " + path);
  std::vector<std::vector<std::string>> rows = Scrivant::AccessLogger::readRows(path, "");
  if (rows.empty()) throw CommandError("the access log at " + path + " holds no rows");
  std::vector<std::vector<std::string>> shown{rows.front()};
  for (auto row = rows.begin() + 1; row != rows.end(); ++row) {
    if (row->size() == 5 && matches(*row, options)) shown.push_back(*row);
  }
  printAccessLogTable(std::cout, shown, options.tsv);
}

}  // namespace

void printAccessLogTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows, bool tsv) {
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : rows) {
    std::vector<std::string> shownRow;
    for (const std::string& cell : row) shownRow.push_back(displayed(cell));
    cells.push_back(std::move(shownRow));
  }
  if (tsv) {
    for (const auto& row : cells) {
      for (std::size_t i = 0; i < row.size(); ++i) out << (i ? "\t" : "") << row[i];
      out << "\n";
    }
    return;
  }
  std::vector<std::size_t> widths;
  for (const auto& row : cells) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], displayWidth(row[i]));
  }
  for (std::size_t r = 0; r < cells.size(); ++r) {
    const auto& row = cells[r];
    for (std::size_t i = 0; i < row.size(); ++i) {
      out << row[i];
      if (i + 1 < row.size()) out << std::string(widths[i] - displayWidth(row[i]) + 2, ' ');
    }
    out << "\n";
    if (r == 0) {
      for (std::size_t i = 0; i < widths.size(); ++i) out << std::string(widths[i], '-') << (i + 1 < widths.size() ? "  " : "");
      out << "\n";
    }
  }
}

void addAuditCommand(CLI::App& app) {
  auto options = std::make_shared<AuditOptions>();
  CLI::App* command = app.add_subcommand("audit", "Print the vault access log as a table");
  command->add_option("--operation", options->operation, "Only this operation")
      ->check(CLI::IsMember({"Store", "Retrieve", "Delete", "Wipe"}));
  command->add_option("--module", options->module, "Only this module (\"Agent\") or vault (\"Agent-Security\")");
  command->add_option("--key", options->key, "Only this key");
  command->add_option("--since", options->since, "Only rows at or after this UTC time (2026-12-12[T21:18[:48]])");
  command->add_option("--until", options->until, "Only rows at or before this UTC time");
  command->add_flag("--tsv", options->tsv, "Tab-separated output instead of a table");
  command->callback([options] { run(*options); });
}

}  // namespace KelmCrypt::Tool
