#include "localization/localizations.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "localization/catalogue.h"
#include "platform/bundle/bundle.h"

// The parameters and the values of a format text's function: (Text, Int64)
// gives "Text a1, Int64 a2" and "a1, a2".
#define KRV_LOCALIZATION_PARAMS_1(A) A a1
#define KRV_LOCALIZATION_PARAMS_2(A, B) A a1, B a2
#define KRV_LOCALIZATION_PARAMS_3(A, B, C) A a1, B a2, C a3
#define KRV_LOCALIZATION_VALUES_1(A) a1
#define KRV_LOCALIZATION_VALUES_2(A, B) a1, a2
#define KRV_LOCALIZATION_VALUES_3(A, B, C) a1, a2, a3
#define KRV_LOCALIZATION_PARAMS(...) KRV_LOCALIZATION_PICK_(KRV_LOCALIZATION_PARAMS_, __VA_ARGS__)
#define KRV_LOCALIZATION_VALUES(...) KRV_LOCALIZATION_PICK_(KRV_LOCALIZATION_VALUES_, __VA_ARGS__)

namespace krv::localization {

namespace {

// The position of every text in its kind, in catalogue order.
enum class PlainId : uint16_t {
#define KRV_TEXT(Name, English) Name,
#define KRV_FORMAT(Name, English, Comment, Kinds)
#include "localization/catalogue.def"
#undef KRV_FORMAT
#undef KRV_TEXT
  Count
};

enum class FormatId : uint16_t {
#define KRV_TEXT(Name, English)
#define KRV_FORMAT(Name, English, Comment, Kinds) Name,
#include "localization/catalogue.def"
#undef KRV_FORMAT
#undef KRV_TEXT
  Count
};

static_assert(static_cast<size_t>(PlainId::Count) == kPlainTextCount, "the catalogue holds 400 plain texts");
static_assert(static_cast<size_t>(FormatId::Count) == kFormatTextCount, "the catalogue holds 46 format texts");

// The argument kinds of each format text.
namespace argument_kinds {
using enum FormatArgKind;
#define ARGS(...) (__VA_ARGS__)
#define KRV_TEXT(Name, English)
#define KRV_FORMAT(Name, English, Comment, Kinds) \
  constexpr FormatArgKind Name[] = {KRV_LOCALIZATION_TYPES_ Kinds};
#include "localization/catalogue.def"
#undef KRV_FORMAT
#undef KRV_TEXT
#undef ARGS
}  // namespace argument_kinds

// An English format whose placeholders do not take exactly its arguments
// does not build.
consteval std::string_view fittingFormat(std::string_view english, std::span<const FormatArgKind> kinds) {
  if (!formatFits(english, kinds)) throw "the English format does not fit its ARGS";
  return english;
}

constexpr CatalogueText kTexts[] = {
#define KRV_TEXT(Name, English) {#Name, "kKRLocalized" #Name, English, English, {}, false},
#define KRV_FORMAT(Name, English, Comment, Kinds)
#include "localization/catalogue.def"
#undef KRV_FORMAT
#undef KRV_TEXT
#define KRV_TEXT(Name, English)
#define KRV_FORMAT(Name, English, Comment, Kinds) \
  {#Name, "kKRLocalized" #Name, fittingFormat(English, argument_kinds::Name), Comment, argument_kinds::Name, true},
#include "localization/catalogue.def"
#undef KRV_FORMAT
#undef KRV_TEXT
};
constexpr size_t kTextCount = std::size(kTexts);
static_assert(kTextCount == kPlainTextCount + kFormatTextCount);

// The texts' positions ordered by key, for catalogueTextForKey.
consteval std::array<uint16_t, kTextCount> orderByKey() {
  std::array<uint16_t, kTextCount> order{};
  for (size_t i = 0; i < kTextCount; ++i) order[i] = static_cast<uint16_t>(i);
  std::sort(order.begin(), order.end(), [](uint16_t a, uint16_t b) { return kTexts[a].key < kTexts[b].key; });
  return order;
}
constexpr std::array<uint16_t, kTextCount> kByKey = orderByKey();

// Every key is the prefix and the name, and no two texts share a name or a
// key (a plain and a format text of one name would otherwise be overloads).
consteval bool keysAreNamesAndUnique() {
  const std::string_view prefix = kKeyPrefix;
  for (const CatalogueText& text : kTexts) {
    if (!text.key.starts_with(prefix) || text.key.substr(prefix.size()) != text.name) return false;
  }
  for (size_t i = 1; i < kTextCount; ++i) {
    if (kTexts[kByKey[i - 1]].key == kTexts[kByKey[i]].key) return false;
  }
  return true;
}
static_assert(keysAreNamesAndUnique(), "two texts of the catalogue share a name, or a key is not its name's");

// The looked-up plain texts: each slot is filled once, by the first thread
// that reads the text; others reading it meanwhile wait for that lookup.
struct TextSlot {
  std::once_flag once;
  std::string value;
};
struct TextStore {
  std::array<TextSlot, kPlainTextCount> slots;
};

std::atomic<TextStore*> g_textStore{nullptr};
std::atomic<LookupHook> g_lookupHook{nullptr};

TextStore& textStore() {
  TextStore* store = g_textStore.load(std::memory_order_acquire);
  if (store) return *store;
  auto fresh = std::make_unique<TextStore>();
  if (g_textStore.compare_exchange_strong(store, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *fresh.release();
  }
  return *store;  // another thread's, installed first
}

std::string plainText(PlainId id) {
  const size_t index = static_cast<size_t>(id);
  TextSlot& slot = textStore().slots[index];
  std::call_once(slot.once, [&] {
    slot.value = lookUpTessaruText(std::string(kTexts[index].key), std::string(kTexts[index].english));
  });
  return slot.value;
}

std::string formatText(FormatId id, std::initializer_list<FormatArgument> arguments) {
  const CatalogueText& text = kTexts[kPlainTextCount + static_cast<size_t>(id)];
  const std::string english(text.english);
  const std::string translation = lookUpTessaruText(std::string(text.key), english);
  return localizedFormat(translation, english, std::span<const FormatArgument>(arguments.begin(), arguments.size()));
}

}  // namespace

std::span<const CatalogueText> catalogueTexts() { return kTexts; }

const CatalogueText* catalogueTextForKey(std::string_view key) {
  const auto it = std::lower_bound(kByKey.begin(), kByKey.end(), key,
                                   [](uint16_t index, std::string_view k) { return kTexts[index].key < k; });
  if (it == kByKey.end() || kTexts[*it].key != key) return nullptr;
  return &kTexts[*it];
}

std::string lookUpTessaruText(const std::string& key, const std::string& englishDefault) {
  if (const LookupHook hook = g_lookupHook.load(std::memory_order_acquire)) hook(key);
  return platform::Bundle::main()->localizedString(key, englishDefault, kTessaruTable);
}

void setLookupHookForTesting(LookupHook hook) { g_lookupHook.store(hook, std::memory_order_release); }

void resetTextStoreForTesting() {
  // A store that was in use stays allocated: a thread still reading a text
  // from it (a test's leftover worker) finishes on valid memory.
  static std::mutex retiredMutex;
  static std::vector<std::unique_ptr<TextStore>> retired;
  std::unique_ptr<TextStore> old(g_textStore.exchange(nullptr, std::memory_order_acq_rel));
  if (!old) return;
  std::lock_guard<std::mutex> g(retiredMutex);
  retired.push_back(std::move(old));
}

}  // namespace krv::localization

namespace krv {

#define ARGS(...) (__VA_ARGS__)
#define KRV_TEXT(Name, English) \
  std::string Localizations::Name() { return localization::plainText(localization::PlainId::Name); }
#define KRV_FORMAT(Name, English, Comment, Kinds)                                      \
  std::string Localizations::Name(KRV_LOCALIZATION_PARAMS Kinds) {                     \
    return localization::formatText(localization::FormatId::Name, {KRV_LOCALIZATION_VALUES Kinds}); \
  }
#include "localization/catalogue.def"
#undef KRV_FORMAT
#undef KRV_TEXT
#undef ARGS

}  // namespace krv
