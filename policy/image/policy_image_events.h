// The events of the policy document parser (category 188). Owned by the
// policy engine.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::policy {

#define KRV_POLICY_IMAGE_EVENTS(EVENT)                                                                         \
  EVENT(EV_POLICY_UNKNOWN_XML_ELEMENT, 188, 19002, "Policy: %1$s <%2$s> in rule \"%3$s\" of policy \"%4$s\"",  \
        ::krv::evt::Utf8, ::krv::evt::Utf8, ::krv::evt::Utf8, ::krv::evt::Utf8)                                \
  EVENT(EV_POLICY_PARSE_ERROR, 188, 19009, "Policy: the XML does not load at offset %1$s (status %2$s): %3$s", \
        ::krv::evt::Dec16, ::krv::evt::Unsigned, ::krv::evt::Utf8)                                             \
  EVENT(EV_POLICY_EXCEPTION, 188, 19023, "Policy \"%1$s\" rejected: %2$s", ::krv::evt::Utf8, ::krv::evt::Utf8) \
  EVENT(EV_POLICY_TOO_MANY_ELEMENTS, 188, 19087, "Policy: a text or a list was cut to 16000")
KRV_DECLARE_EVENTS(kPolicyImageEvents, KRV_POLICY_IMAGE_EVENTS)

}  // namespace krv::policy
