#pragma once
// A unit's snapshot members read from its data block rather than from the
// snapshot's text: each member is one catalogue row's value, an alarm row's
// flag under "AlertArray" and the block's time stamp, so what changed since
// the last state is found by comparing the stored values of two blocks, and
// only the members that changed are written. Taken up once a state showed
// that its snapshot holds exactly these members, each written as the block
// gives it; until then, and for a device whose snapshot is another, the
// text is walked (snapshot_members.h).

#include <string>
#include <string_view>
#include <vector>

#include "controller/mqtt/snapshot_members.h"
#include "kivrel/link/data_block.h"
#include "kivrel/snapshot/row.h"

namespace controller::mqtt {

class BlockMembers {
 public:
  // The members of a state just published, with the block of its cycle:
  // whether they are the block's, one by one and written alike. If so,
  // nothing changed since, and the blocks that follow can be taken.
  bool Rebase(const SnapshotMembers& state, const Kivrel_Data_t& block);
  bool ready() const { return ready_; }
  // The cycle's block, once ready: whether a member's value differs from
  // the last block's.
  bool Take(const Kivrel_Data_t& block);
  // As SnapshotMembers::ChangesPayload, the members in the state's order.
  std::string ChangesPayload(long long base, long long cycle, const std::string& time) const;

 private:
  // One member: a catalogue row's value or flag, or the time stamp (no row).
  struct Slot {
    const kivrel::snapshot::Row* row = nullptr;
    std::string key;   // quoted, in UTF-8
    std::string text;  // the value, as the state writes it
    bool changed = false;
  };
  bool Fill(const std::vector<SnapshotMembers::Member>& state, const Kivrel_Data_t& block);
  static void AppendMember(std::string_view key, std::string_view text, std::string& out);
  static void AppendChanged(const std::vector<Slot>& slots, std::string& out);

  std::vector<Slot> members_;    // but "AlertArray", in the state's order
  std::vector<Slot> alarms_;     // "AlertArray"'s, in its order
  std::string alarms_key_;       // "AlertArray", quoted
  std::size_t alarms_at_ = 0;    // where it stands among members_
  bool alarms_changed_ = false;  // since the state
  Kivrel_Data_t last_{};
  bool ready_ = false;
};

}  // namespace controller::mqtt
