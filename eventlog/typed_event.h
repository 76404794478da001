// Typed front of the event call for C++ callers, and the way every subsystem
// declares its events.
//
// A subsystem lists its events once, in a header of its own folder, with the
// identifier, the default category, the message template and the kinds of
// its arguments:
/*
     #define KRV_SIL_EVENTS(EVENT)                                                 \
       EVENT(kSocketOpened, 173, 5001, "Socket %1$s opened to %2$s",                \
             ::krv::evt::Dec, ::krv::evt::SockAddress)                               \
       EVENT(kSocketClosed, 173, 5002, "Socket %1$s closed", ::krv::evt::Dec)
     KRV_DECLARE_EVENTS(kSilEvents, KRV_SIL_EVENTS)
*/
// and reports them with argument types checked at compile time:
//
//   krv::evt::report(kSocketOpened, kEvtLevelInfo, socketId, peer);
//
// A template is checked when it is compiled: each placeholder %N$s must name
// one of the event's arguments, and a percent sign is otherwise only allowed
// doubled ("%%"). The table (kSilEvents above) lists every declared event;
// the message catalogue resource "Messages" is generated from the tables, and
// the test capture (tests/fixtures/event_capture.h) asserts on reports.
//
// A report whose event is filtered out costs the inlined filter test (one
// load and a test for a constant level); the arguments are encoded by the
// same record writer as the variadic call, on the caller's stack.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "eventlog/event_call.h"
#include "eventlog/event_record.h"

struct SilAddress;
struct SilSockAddress;
union tagSIL_NETADDRESS_GENERIC;
template <typename Unit>
class BasicSecureString;

namespace krv::evt {

// --- argument kinds --------------------------------------------------------------
// Each kind names the stored type code, the C++ types it accepts and how it
// writes a value.
namespace detail {
template <class T>
constexpr bool isInteger = (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>;

template <class T, size_t N>
constexpr bool isByteBlock = std::is_same_v<T, std::array<uint8_t, N>> || std::is_same_v<T, uint8_t[N]> ||
                             std::is_same_v<T, const uint8_t*> || std::is_same_v<T, uint8_t*>;

template <class T>
constexpr bool isCString = std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                           (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>);

template <class T>
constexpr const uint8_t* bytesOf(const T& v) {
  if constexpr (std::is_pointer_v<T>) {
    return v;
  } else {
    return reinterpret_cast<const uint8_t*>(&v[0]);
  }
}
}  // namespace detail

// Numbers stored in `Width` bytes: integers (and enumerations) of at most four
// bytes, or eight for 64-bit kinds; 16-bit kinds keep the low half.
template <uint16_t Code, size_t Width>
struct NumberKind {
  static constexpr uint16_t code = Code;
  template <class T>
  static constexpr bool accepts = detail::isInteger<T> && sizeof(T) <= (Width == 8 ? 8 : 4);
  template <class T>
  static void put(EventRecordWriter& w, const T& v) {
    if constexpr (Width == 8) {
      w.putU64(Code, static_cast<uint64_t>(v));
    } else if constexpr (Width == 2) {
      w.putU16(Code, static_cast<uint32_t>(v));
    } else {
      w.putU32(Code, static_cast<uint32_t>(v));
    }
  }
};
template <uint16_t Code>
using U32Kind = NumberKind<Code, 4>;
template <uint16_t Code>
using U16Kind = NumberKind<Code, 2>;
template <uint16_t Code>
using U64Kind = NumberKind<Code, 8>;

using Ipv4 = U32Kind<kEvtArgIpv4>;  // an IPv4 address as held (network order)
using Dec = U32Kind<kEvtArgDec>;
using Unsigned = U32Kind<kEvtArgUnsigned>;
using StringId = U32Kind<kEvtArgStringId>;
using Hex = U32Kind<kEvtArgHex>;
using HexStatus = U32Kind<kEvtArgHexStatus>;
using Errno = U32Kind<kEvtArgErrno>;
using Int = U32Kind<kEvtArgInt>;
using Int2 = U32Kind<kEvtArgInt2>;
using HexShort = U32Kind<kEvtArgHexShort>;
using Hidden = U32Kind<kEvtArgHidden>;

using Dec16 = U16Kind<kEvtArgDec16>;
using Hex16 = U16Kind<kEvtArgHex16>;

using I64 = U64Kind<kEvtArgI64>;
using U64 = U64Kind<kEvtArgU64>;
using Hex64 = U64Kind<kEvtArgHex64>;

struct Bool {
  static constexpr uint16_t code = kEvtArgBool;
  template <class T>
  static constexpr bool accepts = std::is_same_v<T, bool>;
  static void put(EventRecordWriter& w, bool v) { w.putU32(code, v ? 1 : 0); }
};

// The names of the bits set in `mask`: string identifiers base + bit.
struct BitSet {
  uint32_t base;
  uint32_t mask;
};
struct BitNames {
  static constexpr uint16_t code = kEvtArgBitNames;
  template <class T>
  static constexpr bool accepts = std::is_same_v<T, BitSet>;
  static void put(EventRecordWriter& w, const BitSet& v) { w.putBitNames(v.base, v.mask); }
};

// Fixed-size blocks: a pointer to the bytes (never null) or an array of exactly that size.
template <uint16_t Code, size_t N>
struct FixedKind {
  static constexpr uint16_t code = Code;
  template <class T>
  static constexpr bool accepts = detail::isByteBlock<T, N>;
  template <class T>
  static void put(EventRecordWriter& w, const T& v) {
    w.putFixed(Code, detail::bytesOf(v));
  }
};
using Mac = FixedKind<kEvtArgMac, 6>;
using HwAddress = FixedKind<kEvtArgHwAddress, 17>;  // a count and up to 16 bytes

// 32 bytes of text.
struct FixedText {
  static constexpr uint16_t code = kEvtArgFixedText;
  template <class T>
  static constexpr bool accepts = std::is_same_v<T, std::array<char, 32>> || std::is_same_v<T, char[32]>;
  template <class T>
  static void put(EventRecordWriter& w, const T& v) {
    w.putFixed(code, &v[0]);
  }
};

// Counted lists: anything that is a contiguous range of the element type.
template <class Element, class T>
constexpr bool isSpanOf = std::is_convertible_v<const T&, std::span<const Element>>;

template <uint16_t Code, class Element>
struct ListKind {
  static constexpr uint16_t code = Code;
  template <class T>
  static constexpr bool accepts = isSpanOf<Element, T>;
  static void put(EventRecordWriter& w, std::span<const Element> v) {
    const auto n = static_cast<uint32_t>(v.size());
    if constexpr (std::is_same_v<Element, uint8_t>) {
      w.putBytes(v.data(), n);
    } else if constexpr (std::is_same_v<Element, uint16_t>) {
      w.putU16List(v.data(), n);
    } else {
      w.putU32List(Code, v.data(), n);
    }
  }
};
using Bytes = ListKind<kEvtArgBytes, uint8_t>;
using HexList = ListKind<kEvtArgHexList, uint32_t>;
using DecList = ListKind<kEvtArgDecList, uint32_t>;
using Dec16List = ListKind<kEvtArgDec16List, uint16_t>;

// Byte strings: C strings (null is empty), string views and strings (cut at
// an embedded NUL), and secure strings.
template <uint16_t Code>
struct StringKind {
  static constexpr uint16_t code = Code;
  template <class T>
  static constexpr bool accepts = detail::isCString<T> || std::is_same_v<T, std::nullptr_t> ||
                                  std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string> ||
                                  std::is_same_v<T, BasicSecureString<char>>;
  template <class T>
  static void put(EventRecordWriter& w, const T& v) {
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      w.putString(Code, nullptr, UINT32_MAX);
    } else if constexpr (std::is_pointer_v<T> || std::is_array_v<T>) {
      w.putString(Code, v, UINT32_MAX);
    } else {
      w.putString(Code, v.data(), static_cast<uint32_t>(std::min<size_t>(v.size(), UINT32_MAX - 1)));
    }
  }
};
using Text = StringKind<kEvtArgAnsi>;  // bytes >= 0x80 are stored as '?'
using Utf8 = StringKind<kEvtArgUtf8>;  // cut on whole UTF-8 characters
using Raw = StringKind<kEvtArgRaw>;    // bytes kept as they are

struct Wide {
  static constexpr uint16_t code = kEvtArgWide;
  template <class T>
  static constexpr bool accepts = std::is_same_v<T, const char16_t*> || std::is_same_v<T, char16_t*> ||
                                  (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char16_t>) ||
                                  std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::u16string_view> ||
                                  std::is_same_v<T, std::u16string> ||
                                  std::is_same_v<T, BasicSecureString<char16_t>>;
  template <class T>
  static void put(EventRecordWriter& w, const T& v) {
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      w.putWide(nullptr, UINT32_MAX);
    } else if constexpr (std::is_pointer_v<T> || std::is_array_v<T>) {
      w.putWide(v, UINT32_MAX);
    } else {
      w.putWide(v.data(), static_cast<uint32_t>(std::min<size_t>(v.size(), UINT32_MAX - 1)));
    }
  }
};

// Address values, by reference or pointer (null stores an empty address).
template <uint16_t Code, class Value>
struct AddressKind {
  static constexpr uint16_t code = Code;
  template <class T>
  static constexpr bool accepts = std::is_same_v<T, Value> || std::is_same_v<T, const Value*> ||
                                  std::is_same_v<T, Value*> || std::is_same_v<T, std::nullptr_t>;
  template <class T>
  static void put(EventRecordWriter& w, const T& v) {
    if constexpr (std::is_same_v<T, Value>) {
      w.putAddress(Code, &v);
    } else {
      w.putAddress(Code, v);
    }
  }
};
using Address = AddressKind<kEvtArgAddress, SilAddress>;
using SockAddress = AddressKind<kEvtArgSockAddress, SilSockAddress>;
using NetAddress = AddressKind<kEvtArgNetAddress, tagSIL_NETADDRESS_GENERIC>;

// --- templates ----------------------------------------------------------------------
// The most arguments a template can name.
constexpr uint32_t kMaxTemplateArguments = 47;

// Whether every placeholder of `text` names one of `arity` arguments and
// every other percent sign is doubled.
constexpr bool templateFits(const char* text, size_t arity) {
  if (!text) return false;
  for (size_t i = 0; text[i]; ++i) {
    if (text[i] != '%') continue;
    if (text[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    uint64_t n = 0;
    while (text[j] >= '0' && text[j] <= '9' && n <= kMaxTemplateArguments) n = n * 10 + static_cast<uint64_t>(text[j++] - '0');
    if (j == i + 1 || n == 0 || n > arity || n > kMaxTemplateArguments) return false;
    if (text[j] != '$' || text[j + 1] != 's') return false;
    i = j + 1;
  }
  return true;
}

// --- declarations ---------------------------------------------------------------------
// What the catalogue generator and the checks know of a declared event.
struct EventInfo {
  uint32_t id;
  uint32_t category;
  uint32_t arity;
  const uint16_t* codes;  // stored type codes of the arguments
  const char* name;
  const char* text;
};

template <uint32_t Id, class... Kinds>
struct Event {
  static constexpr uint32_t id = Id;
  static constexpr uint32_t arity = sizeof...(Kinds);
  static constexpr std::array<uint16_t, sizeof...(Kinds) + 1> codes{Kinds::code..., 0};

  uint32_t category;
  const char* name;
  const char* text;

  // Declarations are checked when they are compiled: a category out of range
  // or a template that does not fit its arguments does not build.
  consteval Event(uint32_t category_, const char* name_, const char* text_)
      : category(category_), name(name_), text(text_) {
    if (category_ >= kEvtCategoryLimit) throw "event category must be below 235";
    if (!templateFits(text_, arity)) throw "message template does not fit the event's arguments";
  }

  constexpr EventInfo info() const { return {Id, category, arity, codes.data(), name, text}; }
};

#define KRV_EVENT_DECLARE_ONE_(name, category, id, text, ...) \
  inline constexpr ::krv::evt::Event<id __VA_OPT__(, ) __VA_ARGS__> name{category, #name, text};
#define KRV_EVENT_INFO_ONE_(name, category, id, text, ...) name.info(),
// Declares each event of LIST as a constant and `table` as the array of all of them.
#define KRV_DECLARE_EVENTS(table, LIST) \
  LIST(KRV_EVENT_DECLARE_ONE_)          \
  inline constexpr ::krv::evt::EventInfo table[] = {LIST(KRV_EVENT_INFO_ONE_)};

// --- reporting ----------------------------------------------------------------------------
namespace detail {
template <class... Kinds, class... Ts>
[[gnu::noinline]] void reportEncoded(uint32_t category, uint32_t id, uint32_t level, const Ts&... args) {
  alignas(8) uint8_t record[kEvtRecordBufferSize];
  std::memset(record, 0, kEvtRecordHeaderSize);
  EventRecordWriter w(record, sizeof record);
  (Kinds::put(w, args), ...);
  if (level == kEvtLevelForced) level = kEvtLevelForcedDebug;
  evtCommitEncoded(category, id, w.finish(category, id, level), record);
}

void reportBadCategory(uint32_t category, uint32_t id);
}  // namespace detail

// Whether T can be passed for an argument of kind Kind.
template <class Kind, class T>
concept ArgumentFor = Kind::template accepts<std::remove_cvref_t<T>>;

// Encodes the event with its arguments into `buffer` (at least 40 bytes)
// without committing it; the encoder's result. Used by tests to build the
// record they expect.
template <uint32_t Id, class... Kinds, class... Ts>
  requires(sizeof...(Kinds) == sizeof...(Ts) && (ArgumentFor<Kinds, Ts> && ...))
uint32_t encode(uint32_t category, const Event<Id, Kinds...>&, uint32_t level, void* buffer, uint32_t size,
                const Ts&... args) {
  EventRecordWriter w(buffer, size);
  (Kinds::put(w, args), ...);
  return w.finish(category, Id, level);
}

// Reports the event in its declared category.
template <uint32_t Id, class... Kinds, class... Ts>
  requires(sizeof...(Kinds) == sizeof...(Ts) && (ArgumentFor<Kinds, Ts> && ...))
inline void report(const Event<Id, Kinds...>& event, uint32_t level, const Ts&... args) {
  if (!evtEnabled(event.category, level)) return;
  detail::reportEncoded<Kinds...>(event.category, Id, level, args...);
}

// Reports the event in another category (events that several areas share).
template <uint32_t Id, class... Kinds, class... Ts>
  requires(sizeof...(Kinds) == sizeof...(Ts) && (ArgumentFor<Kinds, Ts> && ...))
inline void reportIn(uint32_t category, const Event<Id, Kinds...>&, uint32_t level, const Ts&... args) {
  if (category >= kEvtCategoryLimit) {
    detail::reportBadCategory(category, Id);
    return;
  }
  if (!evtEnabled(category, level)) return;
  detail::reportEncoded<Kinds...>(category, Id, level, args...);
}

}  // namespace krv::evt
