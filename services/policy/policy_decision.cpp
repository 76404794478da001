#include "services/policy/policy_decision.h"

#include <iterator>

#include "base/text/bounded_string.h"

void policyInitDecision(PolicyDecision* decision) {
  if (!decision) return;
  *decision = PolicyDecision{};
  palWcsCopy(decision->ruleName, std::size(decision->ruleName), u"implicit");
  decision->eventLevel = 8;
}
