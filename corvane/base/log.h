// Named loggers ("corvane.rules.registry"), all writing to standard error
// through one shared sink list.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace corvane::log {

// The logger of that name, made on first use. Thread-safe.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Level of every logger, present and future. Default: warn.
void set_level(spdlog::level::level_enum level);

// Receives each record as one formatted line ("warning corvane.x: text"),
// without its line break. Called under the log's lock, from any thread.
using LineWriter = std::function<void(const std::string& line)>;

// Sends the lines that would go to standard error to `write` instead (a
// console that keeps a live display intact); an empty writer restores
// standard error. Thread-safe.
void set_line_writer(LineWriter write);

struct Record {
  std::string logger;
  spdlog::level::level_enum level;
  std::string message;
};

// Collects every record logged while it lives (and mutes standard error),
// for tests. Not re-entrant: one at a time.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // True when a record of that level has a message containing `text`.
  bool contains(spdlog::level::level_enum level, const std::string& text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::log
