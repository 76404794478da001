// The layers of the source tree, checked: every `#include "..."` of a file
// in a folder of cmake/layers.txt names a file of its own layer or of a
// layer below it, unless the table names the exception. A failure names the
// file and line, the include and the rule it breaks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace layering_test {

namespace fs = std::filesystem;

struct Exception {
  std::string from;  // a file or folder prefix
  std::string to;    // an included path prefix
};

struct LayerTable {
  std::map<std::string, size_t> layerOf;  // folder -> layer index (0: the ground)
  std::vector<std::string> layerNames;
  std::vector<Exception> exceptions;
};

std::optional<LayerTable> parseTable(std::istream& in, std::string* problem) {
  LayerTable table;
  size_t lineNumber = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNumber;
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    if (first == "allow") {
      Exception exception;
      std::string arrow, extra;
      if (!(words >> exception.from >> arrow >> exception.to) || arrow != "->" || (words >> extra)) {
        *problem = where + "an exception reads `allow <from> -> <to>`";
        return std::nullopt;
      }
      table.exceptions.push_back(exception);
      continue;
    }
    if (first != "layer") {
      *problem = where + "unknown entry `" + first + "`";
      return std::nullopt;
    }
    std::string name, folder;
    if (!(words >> name)) {
      *problem = where + "a layer without a name";
      return std::nullopt;
    }
    const size_t index = table.layerNames.size();
    table.layerNames.push_back(name);
    bool any = false;
    while (words >> folder) {
      if (!table.layerOf.emplace(folder, index).second) {
        *problem = where + folder + " is in two layers";
        return std::nullopt;
      }
      any = true;
    }
    if (!any) {
      *problem = where + "layer " + name + " names no folder";
      return std::nullopt;
    }
  }
  return table;
}

bool under(const std::string& path, const std::string& prefix) {
  if (path.rfind(prefix, 0) != 0) return false;
  return path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/';
}

// The folder of the table a path lies in: the longest one it is under.
std::optional<std::string> folderOf(const LayerTable& table, const std::string& path) {
  std::optional<std::string> best;
  for (const auto& entry : table.layerOf) {
    if (under(path, entry.first) && (!best || entry.first.size() > best->size())) best = entry.first;
  }
  return best;
}

bool isSource(const fs::path& file) {
  const std::string extension = file.extension().string();
  return extension == ".h" || extension == ".hpp" || extension == ".cpp" || extension == ".cc" || extension == ".c";
}

// The quoted include of a preprocessor line, if it has one.
std::optional<std::string> quotedInclude(const std::string& line) {
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '#') return std::nullopt;
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || line.compare(at, 7, "include") != 0) return std::nullopt;
  const size_t open = line.find_first_not_of(" \t", at + 7);
  if (open == std::string::npos || line[open] != '"') return std::nullopt;
  const size_t close = line.find('"', open + 1);
  if (close == std::string::npos) return std::nullopt;
  return line.substr(open + 1, close - open - 1);
}

struct Findings {
  std::vector<std::string> broken;        // includes that reach up a layer
  std::vector<std::string> unlisted;      // top-level folders with sources the table does not name
  std::vector<std::string> missing;       // folders the table names that do not exist
  std::vector<std::string> unusedExceptions;
};

Findings checkTree(const fs::path& root, const LayerTable& table) {
  Findings findings;
  std::vector<bool> used(table.exceptions.size(), false);
  for (const auto& [folder, layer] : table.layerOf) {
    if (!fs::is_directory(root / folder)) findings.missing.push_back(folder);
  }
  // Every source is in a folder of the table: the first one that is not,
  // per top-level folder.
  for (const fs::directory_entry& top : fs::directory_iterator(root)) {
    const std::string name = top.path().filename().string();
    if (!top.is_directory() || name[0] == '.' || name == "build") continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top.path())) {
      if (!entry.is_regular_file() || !isSource(entry.path())) continue;
      const std::string file = fs::relative(entry.path(), root).generic_string();
      if (!folderOf(table, file)) {
        findings.unlisted.push_back(file);
        break;
      }
    }
  }
  for (const auto& [folder, layer] : table.layerOf) {
    if (!fs::is_directory(root / folder)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file() || !isSource(entry.path())) continue;
      const std::string file = fs::relative(entry.path(), root).generic_string();
      if (folderOf(table, file) != folder) continue;  // a deeper folder of the table owns it
      std::ifstream in(entry.path());
      size_t lineNumber = 0;
      for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        const std::optional<std::string> included = quotedInclude(line);
        if (!included) continue;
        const std::optional<std::string> to = folderOf(table, *included);
        if (!to) continue;  // generated headers and includes relative to the file
        const size_t fromLayer = layer;
        const size_t toLayer = table.layerOf.at(*to);
        if (toLayer <= fromLayer) continue;
        bool allowed = false;
        for (size_t i = 0; i < table.exceptions.size(); ++i) {
          if (under(file, table.exceptions[i].from) && under(*included, table.exceptions[i].to)) {
            allowed = true;
            used[i] = true;
          }
        }
        if (allowed) continue;
        findings.broken.push_back(file + ":" + std::to_string(lineNumber) + ": includes \"" + *included + "\": " +
                                  folder + " (layer " + table.layerNames[fromLayer] + ") may not include " + *to +
                                  " (layer " + table.layerNames[toLayer] + ", above it)");
      }
    }
  }
  for (size_t i = 0; i < table.exceptions.size(); ++i) {
    if (!used[i]) findings.unusedExceptions.push_back(table.exceptions[i].from + " -> " + table.exceptions[i].to);
  }
  return findings;
}

std::string lines(const std::vector<std::string>& items) {
  std::string all;
  for (const std::string& item : items) all += "  " + item + "\n";
  return all;
}

TEST(Layering, EveryIncludeOfTheTreeNamesItsOwnLayerOrOneBelow) {
  const fs::path root(KRV_SOURCE_DIR);
  std::ifstream in(root / "cmake/layers.txt");
  ASSERT_TRUE(in) << "cannot read cmake/layers.txt";
  std::string problem;
  const std::optional<LayerTable> table = parseTable(in, &problem);
  ASSERT_TRUE(table) << "cmake/layers.txt: " << problem;
  const Findings findings = checkTree(root, *table);
  EXPECT_TRUE(findings.broken.empty()) << findings.broken.size()
                                       << " includes reach up a layer (cmake/layers.txt orders the layers):\n"
                                       << lines(findings.broken);
  EXPECT_TRUE(findings.unlisted.empty()) << "sources in folders cmake/layers.txt does not place:\n"
                                         << lines(findings.unlisted);
  EXPECT_TRUE(findings.missing.empty()) << "cmake/layers.txt names folders that do not exist:\n"
                                        << lines(findings.missing);
  EXPECT_TRUE(findings.unusedExceptions.empty()) << "exceptions no include needs any more (remove them):\n"
                                                 << lines(findings.unusedExceptions);
}

// The checker itself, on a small tree of its own.
class PlantedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("krv-layering-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    write("low/a.cpp", "#include \"low/a.h\"\n#include <vector>\n");
    write("low/a.h", "#pragma once\n");
    write("high/b.h", "#pragma once\n#include \"low/a.h\"\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text;
  }
  Findings check(const std::string& tableText) {
    std::istringstream in(tableText);
    std::string problem;
    const std::optional<LayerTable> table = parseTable(in, &problem);
    EXPECT_TRUE(table) << problem;
    return table ? checkTree(root_, *table) : Findings{};
  }
  fs::path root_;
};

TEST_F(PlantedTree, AnUpwardIncludeIsNamedWithItsFileLineAndRule) {
  EXPECT_TRUE(check("layer ground low\nlayer upper high\n").broken.empty());
  write("low/planted.cpp", "// planted\n#  include \"high/b.h\"\n");
  const Findings findings = check("layer ground low\nlayer upper high\n");
  ASSERT_EQ(findings.broken.size(), 1u) << lines(findings.broken);
  EXPECT_EQ(findings.broken[0],
            "low/planted.cpp:2: includes \"high/b.h\": low (layer ground) may not include high (layer upper, above it)");
  // A named exception lets exactly that include through; one that nothing
  // needs is reported.
  const Findings excepted = check("layer ground low\nlayer upper high\nallow low/planted.cpp -> high/\nallow low/a.cpp -> high/\n");
  EXPECT_TRUE(excepted.broken.empty()) << lines(excepted.broken);
  EXPECT_EQ(excepted.unusedExceptions, std::vector<std::string>{"low/a.cpp -> high/"});
}

TEST_F(PlantedTree, ADeeperFolderHasItsOwnLayer) {
  // high/top sits above high: it may include high; high may not include it.
  write("high/top/t.cpp", "#include \"high/b.h\"\n");
  write("high/c.cpp", "#include \"high/top/t.h\"\n");
  write("high/top/t.h", "#pragma once\n");
  const Findings findings = check("layer ground low\nlayer upper high\nlayer orchestration high/top\n");
  ASSERT_EQ(findings.broken.size(), 1u) << lines(findings.broken);
  EXPECT_NE(findings.broken[0].find("high/c.cpp:1: includes \"high/top/t.h\""), std::string::npos);
  // A prefix is a folder, never a longer name: "high" does not own "higher".
  write("higher/h.cpp", "#include \"high/b.h\"\n");
  const Findings unlisted = check("layer ground low\nlayer upper high\nlayer orchestration high/top\n");
  EXPECT_EQ(unlisted.unlisted, std::vector<std::string>{"higher/h.cpp"});
}

TEST(LayerTableText, MistakesAreNamedWithTheirLine) {
  const struct {
    const char* text;
    const char* problem;
  } cases[] = {
      {"layer a x\nlayr b y\n", "line 2: unknown entry `layr`"},
      {"layer a x\nlayer b\n", "line 2: layer b names no folder"},
      {"layer a x\nlayer b x\n", "line 2: x is in two layers"},
      {"layer a x\nallow x y\n", "line 2: an exception reads `allow <from> -> <to>`"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    std::string problem;
    EXPECT_FALSE(parseTable(in, &problem)) << c.text;
    EXPECT_EQ(problem, c.problem) << c.text;
  }
}

}  // namespace layering_test
