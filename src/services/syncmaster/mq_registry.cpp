/*
 * Keeps topic names in a plain vector searched from the front, so the order of creation survives
 * adding and removing, and AddTopic refuses a name that Exists already finds.
 */
#include "services/syncmaster/mq_registry.h"

#include <algorithm>

namespace vivodareze::services::syncmaster {

bool MQRegistry::Exists(const std::string& topic) const {
  return std::ranges::find(TopicNames, topic) != TopicNames.end();
}

bool MQRegistry::AddTopic(const std::string& topic) {
  if (Exists(topic)) return false;
  TopicNames.push_back(topic);
  return true;
}

std::vector<std::string> MQRegistry::RemoveTopics(const std::vector<std::string>& topics) {
  std::vector<std::string> removed;
  for (const auto& topic : topics) {
    auto it = std::ranges::find(TopicNames, topic);
    if (it == TopicNames.end()) continue;
    // Erasing invalidates the iterator, so the next name is searched afresh: {a, a} against [a, b]
    // removes a once and answers it once.
    TopicNames.erase(it);
    removed.push_back(topic);
  }
  return removed;
}

std::vector<std::string> MQRegistry::FilterTopics(const std::function<bool(const std::string&)>& keep) const {
  std::vector<std::string> out;
  for (const auto& topic : TopicNames) {
    if (keep(topic)) out.push_back(topic);
  }
  return out;
}

}  // namespace vivodareze::services::syncmaster
