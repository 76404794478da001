// The application log of a test: points the process's KRVEventLog at a fresh
// folder of a temporary directory (and $XDG_DATA_HOME there, so nothing lands
// in the user's own folders) and reads back the text column of its lines.
// Header only, so that only the suites of the application link the log.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/qz/osx/TessaruClient/log/event_log.h"
#include "tests/support/temp_dir.h"

namespace krv::testing {

class AppLogCapture {
 public:
  AppLogCapture() {
    ::setenv("XDG_DATA_HOME", dir_.file("data").c_str(), 1);
    app::KRVEventLog::instance().setLogFileManager(app::KRVLogFileManager::makeWithLogger(dir_.file("AppLog")));
  }
  ~AppLogCapture() {
    // Later lines of the process go nowhere rather than into a removed folder.
    app::KRVEventLog::instance().setLogFileManager(nullptr);
  }
  AppLogCapture(const AppLogCapture&) = delete;
  AppLogCapture& operator=(const AppLogCapture&) = delete;

  const std::string& folder() const { return folderPath_; }

  // "<level> <text>" of every line written so far, in order.
  std::vector<std::string> lines() {
    app::KRVEventLog::instance().flush();
    std::vector<std::string> out;
    std::ifstream file(folderPath_ + "/appLog.txt");
    std::string line;
    while (std::getline(file, line)) {
      std::vector<std::string> columns;
      std::stringstream split(line);
      std::string column;
      while (std::getline(split, column, '\t')) columns.push_back(column);
      if (columns.size() < 5) continue;
      std::string text = columns[4];
      if (!text.empty() && text.back() == '\r') text.pop_back();
      out.push_back(columns[0] + " " + text);
    }
    return out;
  }
  // How many lines hold `fragment`.
  size_t count(const std::string& fragment) {
    size_t n = 0;
    for (const auto& line : lines()) n += line.find(fragment) != std::string::npos;
    return n;
  }

 private:
  TempDir dir_;
  std::string folderPath_ = dir_.file("AppLog");
};

}  // namespace krv::testing
