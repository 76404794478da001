#include "app/ui/qt/icons.h"

#include <QPainter>
#include <QSvgRenderer>

#include <map>

namespace krv::app {

namespace {

// A shield with a state mark, in the product's colours.
std::string shield(const char* fill, const char* mark) {
  return std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">)"
                     R"(<path d="M16 2 L28 7 V15 C28 23 22 28 16 30 C10 28 4 23 4 15 V7 Z" fill=")") +
         fill + R"(" stroke="#203040" stroke-width="1.5"/>)" + mark + "</svg>";
}

const char* kCheck = R"(<path d="M10 16 L14.5 20.5 L22.5 11.5" fill="none" stroke="#ffffff" stroke-width="3"/>)";
const char* kBar = R"(<rect x="10" y="14.5" width="12" height="3" fill="#ffffff"/>)";
const char* kCross = R"(<path d="M11 11 L21 21 M21 11 L11 21" stroke="#ffffff" stroke-width="3"/>)";
const char* kWave = R"(<path d="M9 17 Q12.5 12 16 17 T23 17" fill="none" stroke="#ffffff" stroke-width="2.5"/>)";

std::string dots(int lit) {
  std::string s;
  for (int i = 0; i < 3; ++i) {
    s += "<circle cx=\"" + std::to_string(10 + 6 * i) + "\" cy=\"16\" r=\"2.4\" fill=\"" +
         (i == lit ? "#ffffff" : "#9fb4c8") + "\"/>";
  }
  return s;
}

std::string gear(const char* fill) {
  return std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><g fill=")") + fill +
         R"("><circle cx="16" cy="16" r="9"/><rect x="14" y="2" width="4" height="28"/>)"
         R"svg(<rect x="2" y="14" width="28" height="4"/><rect x="14" y="2" width="4" height="28" transform="rotate(45 16 16)"/>)svg"
         R"svg(<rect x="14" y="2" width="4" height="28" transform="rotate(-45 16 16)"/></g>)svg"
         R"(<circle cx="16" cy="16" r="4" fill="#ffffff"/></svg>)";
}

const std::map<std::string, std::string>& images() {
  static const std::map<std::string, std::string> table = {
      {"MenuBar_Connected", shield("#2e8b57", kCheck)},
      {"MenuBar_Disconnected", shield("#7a8793", kBar)},
      {"MenuBar_Error", shield("#c0392b", kCross)},
      {"MenuBar_Roaming", shield("#d68910", kWave)},
      {"MenuBar_Connecting1", shield("#3878b0", dots(0).c_str())},
      {"MenuBar_Connecting2", shield("#3878b0", dots(1).c_str())},
      {"MenuBar_Connecting3", shield("#3878b0", dots(2).c_str())},
      {"Logo_Connected", shield("#2e8b57", kCheck)},
      {"Logo_Disconnected", shield("#7a8793", kBar)},
      {"Logo_DisconnectedError", shield("#c0392b", kCross)},
      {"Logo_Connecting1", shield("#3878b0", dots(0).c_str())},
      {"Logo_Connecting2", shield("#3878b0", dots(1).c_str())},
      {"Logo_Connecting3", shield("#3878b0", dots(2).c_str())},
      {"Logo_Roaming", shield("#d68910", kWave)},
      {"Logo_Unreachable", shield("#c0392b", kBar)},
      {"Gear", gear("#5d6d7e")},
      {"Gear_Clicked", gear("#2c3e50")},
      {"Diagnostic-BW", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><path d="M3 17 H10 L13 8 L18 26 L21 17 H29" fill="none" stroke="#333" stroke-width="2.5"/></svg>)"},
      {"Bandwidth-BW", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><path d="M5 24 A12 12 0 1 1 27 24" fill="none" stroke="#333" stroke-width="2.5"/><path d="M16 20 L23 11" stroke="#333" stroke-width="2.5"/></svg>)"},
  };
  return table;
}

}  // namespace

bool hasNamedImage(const std::string& name) { return images().count(name) != 0; }

QPixmap namedPixmap(const std::string& name, int size) {
  const auto it = images().find(name);
  if (it == images().end()) return {};
  QSvgRenderer renderer(QByteArray::fromStdString(it->second));
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  renderer.render(&painter);
  return pixmap;
}

QIcon namedIcon(const std::string& name) {
  if (!hasNamedImage(name)) return {};
  QIcon icon;
  for (int size : {16, 22, 32, 48, 64}) icon.addPixmap(namedPixmap(name, size));
  return icon;
}

}  // namespace krv::app
