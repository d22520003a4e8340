#pragma once
// A unit's snapshot member by member, each value as the state writes it,
// and which members changed since the last state: what a `changes` message
// carries. An object member (the alarms' "AlertArray") is compared member by
// member one level down, and carries only its own members that changed.

#include <json/forwards.h>

#include <string>
#include <vector>

namespace controller::mqtt {

class SnapshotMembers {
 public:
  enum class Update {
    Members,  // the set of members is not the last one's: a new state is due
    Values,   // values changed since the last cycle
    Same,
  };
  // Takes the cycle's document, an object.
  Update Take(const Json::Value& document);
  // A state now holds every member as it is: nothing changed since.
  void Rebase();
  // {"base","changes":{KEY: VALUE, ...},"cycle","time"}: every member that
  // changed since the state of cycle `base`, as it is now.
  std::string ChangesPayload(long long base, long long cycle, const std::string& time) const;

 private:
  struct Member {
    std::string key;
    std::string key_text;  // quoted, as JSON writes it
    std::string value;     // as JSON writes it; empty for an object
    bool changed = false;  // since the last state
    std::vector<Member> members;  // of an object
  };
  // An object's member holds no text of its own: a plain value's is never
  // empty.
  static bool SameKeys(const std::vector<Member>& held, const Json::Value& object);
  static void Fill(std::vector<Member>& held, const Json::Value& object);
  bool TakeValues(std::vector<Member>& held, const Json::Value& object);
  static void AppendChanged(const std::vector<Member>& held, std::string& out);

  std::vector<Member> members_;
  bool filled_ = false;
  std::string scratch_;
};

// A member's value as the state writes it: its characters as UTF-8.
void append_value_text(const Json::Value& value, std::string& out);

}  // namespace controller::mqtt
