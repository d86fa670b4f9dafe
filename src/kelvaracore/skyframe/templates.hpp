#pragma once
#include "context.hpp"

namespace skyframe {
// SecurityGroupRule, SecurityGroupRules, InstanceTemplatePayType,
// MPSubscriptionType, MpSubscription and its four kinds, InstanceTemplate.
void add_templates(kvr::Module &m);
}  // namespace skyframe
