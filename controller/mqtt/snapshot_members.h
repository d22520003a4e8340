#pragma once
// A unit's snapshot member by member, read from its JSON text, and which
// members changed since the last state: what a `changes` message carries.
// An object member (the alarms' "AlertArray") is compared member by member
// one level down, and carries only its own members that changed. Members are
// compared as the text the device wrote them in, and written unescaped, as
// the state writes them.

#include <json/forwards.h>

#include <string>
#include <string_view>
#include <vector>

namespace controller::mqtt {

class SnapshotMembers {
 public:
  struct Member {
    std::string key;              // quoted, as the text has it
    std::string value;            // as the text has it; empty for an object
    bool changed = false;         // since the last state
    std::vector<Member> members;  // of an object
  };

  enum class Update {
    Members,  // the set of members is not the last one's: a new state is due
    Values,   // values changed since the last cycle
    Same,
  };
  // Takes the cycle's snapshot, the text of a JSON object; Members also for
  // a text that is none, which leaves nothing held.
  Update Take(std::string_view text);
  // A state now holds every member as it is: nothing changed since.
  void Rebase();
  // {"base","changes":{KEY: VALUE, ...},"cycle","time"}: every member that
  // changed since the state of cycle `base`, as it is now.
  std::string ChangesPayload(long long base, long long cycle, const std::string& time) const;
  // The members of the last text taken; none when it was no object.
  const std::vector<Member>& members() const { return members_; }

 private:
  // One member of an object's text, its key quoted; the value is whole
  // for an object too.
  struct Slice {
    std::string_view key;
    std::string_view value;
  };
  // The members of the object text; false for a text that is no object.
  static bool Split(std::string_view object, std::vector<Slice>& slices);
  static bool Fill(std::vector<Member>& held, std::string_view object);
  static bool Walk(std::string_view text, std::size_t& at, std::vector<Member>& held,
                   bool& changed);
  static void AppendChanged(const std::vector<Member>& held, std::string& out);

  std::vector<Member> members_;
  bool filled_ = false;
};

// A member's value as the state writes it: its characters as UTF-8.
void append_value_text(const Json::Value& value, std::string& out);

}  // namespace controller::mqtt
