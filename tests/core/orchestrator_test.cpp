#include "core/orchestrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

using orchestra::Instrument;
using orchestra::Registration;
using orchestra::Registry;
using Strings = std::vector<std::string>;

// A code from its text: three characters are stored with a zero byte first.
uint32_t code(const std::string& text) {
  if (text.size() == 3) return fourCc('\0', text[0], text[1], text[2]);
  return fourCc(text[0], text[1], text[2], text[3]);
}

std::string text(uint32_t c) {
  char buf[5];
  orchestra::fourCcText(buf, c, true);
  return buf[0] == '.' ? std::string(buf + 1) : std::string(buf);
}

enum Phase : unsigned { kConfigure = 1, kStart = 2, kShutdown = 4, kCleanup = 8, kAll = 15 };

// Records every phase callback; configure and start fail when told to.
struct Recorder {
  Strings calls;
  Strings reports;
  std::map<std::string, Status> failConfigure;
  std::map<std::string, Status> failStart;
};

struct Component {
  Recorder* recorder;
  std::string name;
  Instrument instrument;
  Registration node;
};

Status onConfigure(void* c) {
  auto* comp = static_cast<Component*>(c);
  comp->recorder->calls.push_back("configure " + comp->name);
  auto it = comp->recorder->failConfigure.find(comp->name);
  return it == comp->recorder->failConfigure.end() ? kStatusSuccess : it->second;
}
Status onStart(void* c) {
  auto* comp = static_cast<Component*>(c);
  comp->recorder->calls.push_back("start " + comp->name);
  auto it = comp->recorder->failStart.find(comp->name);
  return it == comp->recorder->failStart.end() ? kStatusSuccess : it->second;
}
Status onShutdown(void* c) {
  auto* comp = static_cast<Component*>(c);
  comp->recorder->calls.push_back("shutdown " + comp->name);
  return kStatusFail;  // ignored
}
Status onCleanup(void* c) {
  auto* comp = static_cast<Component*>(c);
  comp->recorder->calls.push_back("cleanup " + comp->name);
  return kStatusFail;  // ignored
}

void onProgress(uint32_t state, Status status, const Instrument* instrument, void* context) {
  std::string line = orchestra::stateName(state);
  if (instrument->code != 0) line += " " + text(instrument->code);
  if (status != kStatusSuccess) line += " " + std::string(statusName(status));
  static_cast<Recorder*>(context)->reports.push_back(line);
}

class ConductorTest : public ::testing::Test {
 protected:
  Component& add(const std::string& name, unsigned phases, const Strings& needs = {},
                 const Strings& requiredBy = {}, const std::string& group = "") {
    Component& c = components_.emplace_back();
    c.recorder = &rec_;
    c.name = name;
    Instrument& r = c.instrument;
    r.conductorCode = orchestra::kConductorCodeEngine;
    r.code = code(name);
    r.groupCode = group.empty() ? 0 : code(group);
    std::snprintf(r.displayName, sizeof r.displayName, "%s", name.c_str());
    for (const std::string& q : needs) r.requiredCodes[r.requiredCount++] = code(q);
    for (const std::string& q : requiredBy) r.requiredByCodes[r.requiredByCount++] = code(q);
    if (phases & kConfigure) r.configure = {.withContext = onConfigure, .context = &c};
    if (phases & kStart) r.start = {.withContext = onStart, .context = &c};
    if (phases & kShutdown) r.shutdown = {.withContext = onShutdown, .context = &c};
    if (phases & kCleanup) r.cleanup = {.withContext = onCleanup, .context = &c};
    orchestra::registerInstrument(registry_, &c.node, orchestra::kConductorCodeEngine, &r);
    return c;
  }

  // The thirteen components of the engine, as the engine registers them.
  void addEngineTable() {
    add("tmr", kAll);
    add("toss", kStart | kShutdown | kCleanup);
    add("vnic", kAll);
    add("sil", kConfigure | kCleanup, {}, {}, "sil");
    add("scks", kConfigure | kCleanup, {}, {}, "sil");
    add("sckt", 0, {"toss"}, {"scks"}, "sil");
    add("alt", 0);
    add("auth", kAll, {"tmr", "toss", "sil", "alt"});
    add("eap3", kAll, {"auth"});
    add("svc3", kAll, {"eap3", "alt"});
    add("hvx", kAll, {"tmr", "toss", "sil", "auth", "vnic"});
    add("rpc", kAll, {"tmr", "toss", "hvx", "alt", "vnic"});
    add("pkbr", kAll, {"rpc"});
  }

  Strings order(const orchestra::conductor& c) {
    Strings out;
    for (uint32_t i = 0; i < c.instrumentCount(); ++i) out.push_back(text(c.instrument(i).code));
    return out;
  }

  Strings callsOf(const std::string& phase) {
    Strings out;
    for (const std::string& call : rec_.calls) {
      if (call.rfind(phase + " ", 0) == 0) out.push_back(call.substr(phase.size() + 1));
    }
    return out;
  }

  Registry registry_;
  Recorder rec_;
  std::deque<Component> components_;
};

const Strings kEngineOrder = {"alt", "sil",  "tmr",  "toss", "vnic", "sckt", "scks",
                              "auth", "eap3", "svc3", "hvx", "rpc", "pkbr"};

TEST_F(ConductorTest, EngineTableStartsInDependencyOrderAndStopsInReverse) {
  addEngineTable();
  orchestra::conductor conductor(orchestra::kConductorCodeEngine, &registry_);
  EXPECT_EQ(conductor.state(), orchestra::kStateStopped);
  ASSERT_EQ(conductor.start(onProgress, &rec_), kStatusSuccess);
  EXPECT_EQ(conductor.state(), orchestra::kStateRunning);
  EXPECT_EQ(order(conductor), kEngineOrder);
  EXPECT_EQ(callsOf("configure"),
            (Strings{"sil", "tmr", "vnic", "scks", "auth", "eap3", "svc3", "hvx", "rpc", "pkbr"}));
  EXPECT_EQ(callsOf("start"),
            (Strings{"tmr", "toss", "vnic", "auth", "eap3", "svc3", "hvx", "rpc", "pkbr"}));
  // Every configure runs before the first start.
  EXPECT_EQ(rec_.calls[10], "start tmr");
  // Progress: before each configure and each start, "running" after each
  // instrument's start phase (also without a start callback), then the end.
  EXPECT_EQ(rec_.reports.front(), "initializing");
  EXPECT_EQ(rec_.reports[1], "instrumentConfigure sil");
  EXPECT_EQ(rec_.reports[11], "instrumentRunning alt");
  EXPECT_EQ(rec_.reports[12], "instrumentRunning sil");
  EXPECT_EQ(rec_.reports[13], "instrumentStart tmr");
  EXPECT_EQ(rec_.reports[14], "instrumentRunning tmr");
  EXPECT_EQ(rec_.reports.back(), "running");
  EXPECT_EQ(rec_.reports.size(), 1u + 10u + 9u + 13u + 1u);

  rec_.calls.clear();
  rec_.reports.clear();
  ASSERT_EQ(conductor.stop(onProgress, &rec_), kStatusSuccess);
  EXPECT_EQ(conductor.state(), orchestra::kStateStopped);
  EXPECT_EQ(callsOf("shutdown"),
            (Strings{"pkbr", "rpc", "hvx", "svc3", "eap3", "auth", "vnic", "toss", "tmr"}));
  EXPECT_EQ(callsOf("cleanup"), (Strings{"pkbr", "rpc", "hvx", "svc3", "eap3", "auth", "scks", "vnic",
                                         "toss", "tmr", "sil"}));
  EXPECT_EQ(rec_.calls[9], "cleanup pkbr");  // every shutdown before the first cleanup
  EXPECT_EQ(rec_.reports.front(), "instrumentShutdown pkbr");
  EXPECT_EQ(rec_.reports.back(), "stopped");
  // Each instrument reports "stopped" after its cleanup phase.
  EXPECT_EQ(std::count_if(rec_.reports.begin(), rec_.reports.end(),
                          [](const std::string& r) { return r.rfind("instrumentStopped ", 0) == 0; }),
            13);
}

TEST_F(ConductorTest, CodesWithoutRequirementsStartInCodeOrder) {
  add("vnic", kStart);
  add("toss", kStart);
  add("tmr", kStart);
  add("alt", kStart);
  orchestra::conductor conductor(orchestra::kConductorCodeEngine, &registry_);
  ASSERT_EQ(conductor.start(nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(callsOf("start"), (Strings{"alt", "tmr", "toss", "vnic"}));
}

TEST_F(ConductorTest, GroupWithoutOwnRecordGetsASyntheticOne) {
  add("user", kStart, {"grp"});
  add("mem2", kStart, {}, {}, "grp");
  add("mem1", kStart, {"zzzz"}, {}, "grp");
  add("zzzz", kStart);
  orchestra::conductor conductor(orchestra::kConductorCodeEngine, &registry_);
  ASSERT_EQ(conductor.start(nullptr, nullptr), kStatusSuccess);
  // The synthetic group record comes first (three-character code); a member
  // needs only the group's record, and the user of the group waits for the
  // pass after the one in which its last member (mem1, held back by zzzz)
  // was placed.
  EXPECT_EQ(order(conductor), (Strings{"grp", "mem2", "zzzz", "mem1", "user"}));
  EXPECT_STREQ(conductor.instrument(0).displayName, "Group .grp");
  EXPECT_EQ(callsOf("start"), (Strings{"mem2", "zzzz", "mem1", "user"}));
}

TEST_F(ConductorTest, MissingRequirementFailsBeforeAnyCallback) {
  add("tmr", kAll);
  add("auth", kAll, {"tmr", "nope"});
  orchestra::conductor conductor(orchestra::kConductorCodeEngine, &registry_);
  EXPECT_EQ(conductor.start(onProgress, &rec_), kStatusCheckFailed);
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_EQ(conductor.state(), orchestra::kStateError);
  EXPECT_EQ(conductor.stateAtFailure(), orchestra::kStateInitializing);
  EXPECT_EQ(conductor.missingCode(), code("nope"));
  EXPECT_EQ(conductor.failingInstrument().code, code("auth"));
  EXPECT_EQ(conductor.failureStatus(), kStatusCheckFailed);
  EXPECT_EQ(rec_.reports, (Strings{"initializing", "instrumentError auth CheckFailed", "error CheckFailed"}));
}

TEST_F(ConductorTest, DependencyCycleFails) {
  add("aaaa", kAll, {"bbbb"});
  add("bbbb", kAll, {"aaaa"});
  add("free", kAll);
  orchestra::conductor conductor(orchestra::kConductorCodeEngine, &registry_);
  EXPECT_EQ(conductor.start(nullptr, nullptr), kStatusCheckFailed);
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_EQ(conductor.failingInstrument().code, code("bbbb"));  // the last waiting record of the pass
  EXPECT_EQ(conductor.missingCode(), code("aaaa"));
}

TEST_F(ConductorTest, ConfigureFailureCleansUpTheInstrumentsBeforeIt) {
  add("aaaa", kAll);
  add("bbbb", kStart | kShutdown | kCleanup);  // no configure: not reported, still cleaned up
  add("cccc", kAll);
  add("dddd", kAll);
  rec_.failConfigure["cccc"] = kStatusNoMemory;
  orchestra::conductor conductor(orchestra::kConductorCodeEngine, &registry_);
  EXPECT_EQ(conductor.start(onProgress, &rec_), kStatusNoMemory);
  EXPECT_EQ(rec_.calls, (Strings{"configure aaaa", "configure cccc", "cleanup bbbb", "cleanup aaaa"}));
  EXPECT_EQ(conductor.state(), orchestra::kStateError);
  EXPECT_EQ(conductor.stateAtFailure(), orchestra::kStateInstrumentConfigure);
  EXPECT_EQ(conductor.failingInstrument().code, code("cccc"));
  EXPECT_EQ(conductor.failureStatus(), kStatusNoMemory);
  EXPECT_EQ(rec_.reports,
            (Strings{"initializing", "instrumentConfigure aaaa", "instrumentConfigure cccc",
                     "instrumentError cccc NoMemory", "instrumentCleanup bbbb", "instrumentStopped bbbb",
                     "instrumentCleanup aaaa", "instrumentStopped aaaa", "error NoMemory"}));
  // A failed conductor may start again.
  rec_.failConfigure.clear();
  rec_.calls.clear();
  EXPECT_EQ(conductor.start(nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(conductor.failureStatus(), kStatusSuccess);
  EXPECT_EQ(conductor.failingInstrument().code, 0u);
}

TEST_F(ConductorTest, StartFailureShutsDownStartedOnesThenCleansUpAll) {
  add("aaaa", kAll);
  add("bbbb", kConfigure | kCleanup);  // no start form: still reported running
  add("cccc", kAll);
  add("dddd", kAll);
  rec_.failStart["cccc"] = kStatusTimeout;
  orchestra::conductor conductor(orchestra::kConductorCodeEngine, &registry_);
  EXPECT_EQ(conductor.start(onProgress, &rec_), kStatusTimeout);
  EXPECT_EQ(callsOf("start"), (Strings{"aaaa", "cccc"}));
  EXPECT_EQ(callsOf("shutdown"), (Strings{"aaaa"}));
  EXPECT_EQ(callsOf("cleanup"), (Strings{"dddd", "cccc", "bbbb", "aaaa"}));
  const Strings tail(rec_.calls.end() - 5, rec_.calls.end());
  EXPECT_EQ(tail, (Strings{"shutdown aaaa", "cleanup dddd", "cleanup cccc", "cleanup bbbb", "cleanup aaaa"}));
  EXPECT_EQ(conductor.stateAtFailure(), orchestra::kStateInstrumentStart);
  EXPECT_EQ(conductor.failingInstrument().code, code("cccc"));
  EXPECT_NE(std::find(rec_.reports.begin(), rec_.reports.end(), "instrumentRunning bbbb"), rec_.reports.end());
  EXPECT_EQ(rec_.reports.back(), "error Timeout");
  EXPECT_EQ(conductor.stop(nullptr, nullptr), kStatusNotInitialized);
}

TEST_F(ConductorTest, StateGatesAndLateRegistration) {
  add("aaaa", kAll);
  orchestra::conductor conductor(orchestra::kConductorCodeEngine, &registry_);
  EXPECT_EQ(conductor.stop(nullptr, nullptr), kStatusNotInitialized);
  ASSERT_EQ(conductor.start(nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(conductor.start(nullptr, nullptr), kStatusWrongState);
  EXPECT_TRUE(registry_.frozen());
  add("late", kAll);  // after the freeze: ignored
  ASSERT_EQ(conductor.stop(nullptr, nullptr), kStatusSuccess);
  rec_.calls.clear();
  ASSERT_EQ(conductor.start(nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(order(conductor), (Strings{"aaaa"}));
  EXPECT_EQ(rec_.calls, (Strings{"configure aaaa", "start aaaa"}));
}

TEST_F(ConductorTest, DestroyingARunningConductorStopsIt) {
  add("aaaa", kAll);
  {
    orchestra::conductor conductor(orchestra::kConductorCodeEngine, &registry_);
    ASSERT_EQ(conductor.start(nullptr, nullptr), kStatusSuccess);
    rec_.calls.clear();
  }
  EXPECT_EQ(rec_.calls, (Strings{"shutdown aaaa", "cleanup aaaa"}));
}

TEST_F(ConductorTest, OnlyRecordsOfTheConductorsOwnCodeAreCollected) {
  add("aaaa", kAll);
  Component& other = add("bbbb", kAll);
  Registration foreign{};
  orchestra::registerInstrument(registry_, &foreign, code("else"), &other.instrument);
  orchestra::conductor conductor(code("else"), &registry_);
  ASSERT_EQ(conductor.start(nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(order(conductor), (Strings{"bbbb"}));
}

Status plainConfigure();
int g_plainRuns = 0;
int g_noResultRuns = 0;
Status plainConfigure() {
  g_plainRuns++;
  return kStatusSuccess;
}
void noResultStart() { g_noResultRuns++; }

TEST_F(ConductorTest, FirstSetPhaseFormIsUsed) {
  Component& c = add("aaaa", 0);
  c.instrument.configure = {.withContext = onConfigure, .context = &c, .plain = plainConfigure};
  c.instrument.start = {.plain = nullptr, .noResult = noResultStart};
  add("bbbb", 0).instrument.configure = {.plain = plainConfigure, .noResult = noResultStart};
  g_plainRuns = g_noResultRuns = 0;
  orchestra::conductor conductor(orchestra::kConductorCodeEngine, &registry_);
  ASSERT_EQ(conductor.start(nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(rec_.calls, (Strings{"configure aaaa"}));
  EXPECT_EQ(g_plainRuns, 1);     // bbbb's plain form, not its no-result form
  EXPECT_EQ(g_noResultRuns, 1);  // aaaa's start: the form without result succeeds
}

TEST(RegistryTest, RegistrationLinksAtTheFrontAndIgnoresRepeats) {
  Registry registry;
  Instrument a{}, b{};
  Registration na{}, nb{};
  EXPECT_EQ(orchestra::registerInstrument(registry, &na, 7, &a), &na);
  orchestra::registerInstrument(registry, &nb, 7, &b);
  orchestra::registerInstrument(registry, &na, 7, &a);  // already linked: stays
  std::vector<const Instrument*> seen;
  registry.freezeAndVisit([&](const Registration& r) { seen.push_back(r.instrument); });
  EXPECT_EQ(seen, (std::vector<const Instrument*>{&b, &a}));
  Registration late{};
  EXPECT_EQ(orchestra::registerInstrument(registry, &late, 7, &a), &late);
  EXPECT_EQ(late.next, nullptr);
  EXPECT_EQ(late.instrument, &a);
  seen.clear();
  registry.freezeAndVisit([&](const Registration& r) { seen.push_back(r.instrument); });
  EXPECT_EQ(seen.size(), 2u);
}

TEST(FourCcTextTest, RendersCodesAsText) {
  struct Case {
    uint32_t code;
    bool native;
    const char* text;
  };
  const Case cases[] = {
      {fourCc('\0', 'h', 'v', 'x'), true, ".hvx"},
      {fourCc('\0', 'h', 'v', 'x'), false, "xvh."},
      {fourCc('t', 'o', 's', 's'), true, "toss"},
      {fourCc('o', 'r', 'c', 'h'), false, "hcro"},
      {fourCc('a', '\x7f', '\n', '\xff'), true, "a..."},
  };
  for (const Case& c : cases) {
    char buf[5] = {'x', 'x', 'x', 'x', 'x'};
    orchestra::fourCcText(buf, c.code, c.native);
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(StateNameTest, NamesEveryState) {
  const Strings names = {"unknown",   "error", "stopped", "initializing", "instrumentConfigure",
                         "instrumentStart", "instrumentError", "instrumentRunning", "running",
                         "instrumentShutdown", "instrumentCleanup", "instrumentStopped"};
  for (uint32_t s = 0; s < names.size(); ++s) EXPECT_EQ(orchestra::stateName(s), names[s]);
  EXPECT_STREQ(orchestra::stateName(12), "unknown");
}

}  // namespace
