// The layers of the source tree, checked: every `#include "..."` of a file
// in a folder of cmake/layers.txt names a file of its own layer or of a
// layer below it, and every library a krv_library of those folders depends
// on is of its own layer or of a layer below, unless the table names the
// exception. A failure names the file and line, the include or the
// dependency, and the rule it breaks.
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
  std::string to;    // an included path or a depended-on library's folder prefix
};

struct LayerTable {
  std::map<std::string, size_t> layerOf;  // top-level folder -> layer index (0: the ground)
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
      if (folder.find('/') != std::string::npos) {
        *problem = where + folder + " is not a top-level folder (a layer names whole top-level folders)";
        return std::nullopt;
      }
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

// The folder of the table a path lies in: its top-level folder, if the table
// names it.
std::optional<std::string> folderOf(const LayerTable& table, const std::string& path) {
  const std::string top = path.substr(0, path.find('/'));
  if (top.size() == path.size() || !table.layerOf.count(top)) return std::nullopt;
  return top;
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

// A library of the tree and what it links: `krv_library(<name> DEPS ...
// PRIVATE_DEPS ...)`, and the krv libraries a `target_link_libraries(<name>
// ...)` of the same file adds.
struct Library {
  std::string name;
  std::string file;  // its CMakeLists.txt, relative to the root
  std::string folder;
  struct Dependency {
    std::string name;
    size_t line;
  };
  std::vector<Dependency> dependencies;
};

// The words of a CMake file with their lines, comments left out.
std::vector<std::pair<std::string, size_t>> cmakeWords(std::istream& in) {
  std::vector<std::pair<std::string, size_t>> words;
  size_t lineNumber = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNumber;
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::string word;
    auto flush = [&] {
      if (!word.empty()) words.emplace_back(word, lineNumber);
      word.clear();
    };
    for (const char c : line) {
      if (c == '(' || c == ')') {
        flush();
        words.emplace_back(std::string(1, c), lineNumber);
      } else if (c == ' ' || c == '\t' || c == '\r') {
        flush();
      } else {
        word += c;
      }
    }
    flush();
  }
  return words;
}

std::vector<Library> librariesOf(std::istream& in, const std::string& file) {
  const auto words = cmakeWords(in);
  std::vector<Library> libraries;
  std::map<std::string, size_t> byName;
  for (size_t i = 0; i + 2 < words.size(); ++i) {
    const std::string& command = words[i].first;
    if ((command != "krv_library" && command != "target_link_libraries") || words[i + 1].first != "(") continue;
    size_t at = i + 2;
    const std::string name = words[at++].first;
    Library* library = nullptr;
    if (command == "krv_library") {
      byName[name] = libraries.size();
      libraries.push_back(Library{name, file, fs::path(file).parent_path().generic_string(), {}});
      library = &libraries.back();
    } else if (const auto known = byName.find(name); known != byName.end()) {
      library = &libraries[known->second];
    }
    for (; at < words.size() && words[at].first != ")"; ++at) {
      const std::string& word = words[at].first;
      if (library && word.rfind("krv_", 0) == 0) library->dependencies.push_back({word, words[at].second});
    }
    i = at;
  }
  return libraries;
}

struct Findings {
  std::vector<std::string> broken;        // includes that reach up a layer
  std::vector<std::string> brokenLinks;   // library dependencies that reach up a layer
  std::vector<std::string> unlisted;      // top-level folders with sources the table does not name
  std::vector<std::string> missing;       // folders the table names that do not exist
  std::vector<std::string> unusedExceptions;
};

Findings checkTree(const fs::path& root, const LayerTable& table) {
  Findings findings;
  std::vector<bool> used(table.exceptions.size(), false);
  auto allowed = [&](const std::string& from, const std::string& to) {
    bool any = false;
    for (size_t i = 0; i < table.exceptions.size(); ++i) {
      if (under(from, table.exceptions[i].from) && under(to, table.exceptions[i].to)) {
        used[i] = true;
        any = true;
      }
    }
    return any;
  };
  auto rule = [&](const std::string& from, const std::string& to) {
    return from + " (layer " + table.layerNames[table.layerOf.at(from)] + ") may not " + "use " + to + " (layer " +
           table.layerNames[table.layerOf.at(to)] + ", above it)";
  };
  for (const auto& [folder, layer] : table.layerOf) {
    if (!fs::is_directory(root / folder)) findings.missing.push_back(folder);
  }
  // Every top-level folder with sources is in the table.
  for (const fs::directory_entry& top : fs::directory_iterator(root)) {
    const std::string name = top.path().filename().string();
    if (!top.is_directory() || name[0] == '.' || name == "build" || table.layerOf.count(name)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top.path())) {
      if (entry.is_regular_file() && isSource(entry.path())) {
        findings.unlisted.push_back(fs::relative(entry.path(), root).generic_string());
        break;
      }
    }
  }
  std::vector<Library> libraries;
  for (const auto& [folder, layer] : table.layerOf) {
    if (!fs::is_directory(root / folder)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string file = fs::relative(entry.path(), root).generic_string();
      if (entry.path().filename() == "CMakeLists.txt") {
        std::ifstream in(entry.path());
        for (Library& library : librariesOf(in, file)) libraries.push_back(std::move(library));
        continue;
      }
      if (!isSource(entry.path())) continue;
      std::ifstream in(entry.path());
      size_t lineNumber = 0;
      for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        const std::optional<std::string> included = quotedInclude(line);
        if (!included) continue;
        const std::optional<std::string> to = folderOf(table, *included);
        if (!to || table.layerOf.at(*to) <= layer || allowed(file, *included)) continue;
        findings.broken.push_back(file + ":" + std::to_string(lineNumber) + ": includes \"" + *included +
                                  "\": " + rule(folder, *to));
      }
    }
  }
  std::map<std::string, const Library*> libraryNamed;
  for (const Library& library : libraries) libraryNamed[library.name] = &library;
  for (const Library& library : libraries) {
    const std::optional<std::string> from = folderOf(table, library.file);
    if (!from) continue;
    for (const Library::Dependency& dependency : library.dependencies) {
      const auto target = libraryNamed.find(dependency.name);
      if (target == libraryNamed.end()) continue;  // a test helper or an imported library
      const std::optional<std::string> to = folderOf(table, target->second->file);
      if (!to || table.layerOf.at(*to) <= table.layerOf.at(*from) ||
          allowed(library.folder, target->second->folder)) {
        continue;
      }
      findings.brokenLinks.push_back(library.file + ":" + std::to_string(dependency.line) + ": " + library.name +
                                     " depends on " + dependency.name + " (" + target->second->folder +
                                     "): " + rule(*from, *to));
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

TEST(Layering, EveryIncludeAndLibraryOfTheTreeUsesItsOwnLayerOrOneBelow) {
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
  EXPECT_TRUE(findings.brokenLinks.empty()) << findings.brokenLinks.size()
                                            << " library dependencies reach up a layer:\n"
                                            << lines(findings.brokenLinks);
  EXPECT_TRUE(findings.unlisted.empty()) << "sources in top-level folders cmake/layers.txt does not place:\n"
                                         << lines(findings.unlisted);
  EXPECT_TRUE(findings.missing.empty()) << "cmake/layers.txt names folders that do not exist:\n"
                                        << lines(findings.missing);
  EXPECT_TRUE(findings.unusedExceptions.empty()) << "exceptions nothing needs any more (remove them):\n"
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
    write("low/CMakeLists.txt", "krv_library(krv_low DEPS krv_core_lib Threads::Threads)\n");
    write("high/b.h", "#pragma once\n#include \"low/a.h\"\n");
    write("high/CMakeLists.txt", "krv_library(krv_high\n  DEPS krv_low  # the ground\n  PRIVATE_DEPS ZLIB::ZLIB)\n");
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
  const Findings clean = check("layer ground low\nlayer upper high\n");
  EXPECT_TRUE(clean.broken.empty()) << lines(clean.broken);
  EXPECT_TRUE(clean.brokenLinks.empty()) << lines(clean.brokenLinks);
  write("low/planted.cpp", "// planted\n#  include \"high/b.h\"\n");
  const Findings findings = check("layer ground low\nlayer upper high\n");
  ASSERT_EQ(findings.broken.size(), 1u) << lines(findings.broken);
  EXPECT_EQ(findings.broken[0],
            "low/planted.cpp:2: includes \"high/b.h\": low (layer ground) may not use high (layer upper, above it)");
  // A named exception lets exactly that include through; one that nothing
  // needs is reported.
  const Findings excepted = check("layer ground low\nlayer upper high\nallow low/planted.cpp -> high/\nallow low/a.cpp -> high/\n");
  EXPECT_TRUE(excepted.broken.empty()) << lines(excepted.broken);
  EXPECT_EQ(excepted.unusedExceptions, std::vector<std::string>{"low/a.cpp -> high/"});
}

TEST_F(PlantedTree, AnUpwardLibraryDependencyIsNamedWithItsFileLineAndRule) {
  // Deeper folders are of their top-level folder's layer, whatever their name.
  write("low/deep/CMakeLists.txt",
        "find_package(OpenSSL REQUIRED)\nkrv_library(krv_low_deep\n            DEPS krv_low\n"
        "                 krv_high)  # planted\n");
  write("high/top/CMakeLists.txt", "krv_library(krv_high_top DEPS krv_low_deep krv_high)\n");
  const Findings findings = check("layer ground low\nlayer upper high\n");
  EXPECT_TRUE(findings.broken.empty()) << lines(findings.broken);
  ASSERT_EQ(findings.brokenLinks.size(), 1u) << lines(findings.brokenLinks);
  EXPECT_EQ(findings.brokenLinks[0],
            "low/deep/CMakeLists.txt:4: krv_low_deep depends on krv_high (high): low (layer ground) may not use "
            "high (layer upper, above it)");
  // A target_link_libraries of a library of the tree counts as well.
  write("low/CMakeLists.txt", "krv_library(krv_low)\ntarget_link_libraries(krv_low PUBLIC krv_high_top)\n");
  const Findings linked = check("layer ground low\nlayer upper high\nallow low/deep -> high\n");
  ASSERT_EQ(linked.brokenLinks.size(), 1u) << lines(linked.brokenLinks);
  EXPECT_NE(linked.brokenLinks[0].find("low/CMakeLists.txt:2: krv_low depends on krv_high_top (high/top)"),
            std::string::npos)
      << linked.brokenLinks[0];
  EXPECT_TRUE(linked.unusedExceptions.empty()) << lines(linked.unusedExceptions);
}

TEST_F(PlantedTree, EveryTopLevelFolderWithSourcesIsPlaced) {
  // A prefix is a folder, never a longer name: "high" does not own "higher".
  write("higher/h.cpp", "#include \"high/b.h\"\n");
  const Findings unlisted = check("layer ground low\nlayer upper high\n");
  EXPECT_EQ(unlisted.unlisted, std::vector<std::string>{"higher/h.cpp"});
  const Findings missing = check("layer ground low\nlayer upper high\nlayer gone nowhere\n");
  EXPECT_EQ(missing.missing, std::vector<std::string>{"nowhere"});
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
      {"layer a x\nlayer b y y/z\n", "line 2: y/z is not a top-level folder (a layer names whole top-level folders)"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    std::string problem;
    EXPECT_FALSE(parseTable(in, &problem)) << c.text;
    EXPECT_EQ(problem, c.problem) << c.text;
  }
}

}  // namespace layering_test
