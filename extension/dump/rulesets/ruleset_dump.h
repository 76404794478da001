// The "---Rulesets---" text of the policies the policy engine has loaded
// (the "policy.txt" dump): per ruleset a header line, its rules with their
// triggers and actions, its host, application and connector groups. The
// buffer is the policy engine's copy of its loaded images; every reference
// is read through the image's bounded readers, so a damaged buffer prints
// less, never more. Owned by the extension services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/dump/dump_printf.h"

// The last writer result (true when nothing but the heading was written).
bool dumpRulesets(DumpTextWriter writer, void* context, const uint8_t* buffer, uint64_t length);

// The same text as one string (the stored "LastPolicyLoaded" copy).
std::string dumpRulesetsText(const uint8_t* buffer, uint64_t length);
