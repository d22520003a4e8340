#pragma once
// A data block stored as what changed since the unit's previous block. The
// previous block is first given the time stamp the new block is expected to
// carry (its last seven bytes, the host's form of the cycle's time), so a
// block that differs only in its time stamp is no change at all.
//
// A change is a stream of bits, each byte's lowest bit first: the number of
// bytes that differ, then for each of them in turn the number of equal bytes
// before it (since the one before) and its difference from the previous
// byte (modulo 256, as a signed byte: -1, 1, -2, 2 ... as 0, 1, 2, 3 ...),
// each as an exponential-Golomb number of the order below; the last byte's
// unused bits are zero. A moving measurement changes a register's low byte by
// a few steps, which takes 6 to 12 bits.
//
// Files of layouts 1 to 4 hold their changes as runs: the number of equal
// bytes before a run, its length (both as variable-length numbers) and its
// bytes (encode_runs, apply_runs); such a file's blocks are stored so until
// it is recoded (history_recoder.h).

#include <boost/date_time/posix_time/ptime.hpp>
#include <string>
#include <string_view>

namespace controller {

// The previous block with the time stamp of `time`, where a new block of
// the same length is compared and rebuilt.
void expect_time_stamp(std::string& block, const boost::posix_time::ptime& time);

// The change from `previous` (already given its expected stamp) to `block`,
// of the same length, into `change` (emptied first; empty when equal).
void encode_change(std::string_view previous, std::string_view block, std::string& change);

// Whether `block` holds other values than `previous`: another length, or
// other bytes before the time stamp.
bool values_differ(std::string_view previous, std::string_view block);

// Applies a change made by encode_change to the block it was made from;
// false, the block then undefined, for a change that does not fit it.
bool apply_change(std::string& block, std::string_view change);

// The same for a change of layouts 1 to 4, stored as runs.
void encode_runs(std::string_view previous, std::string_view block, std::string& change);
bool apply_runs(std::string& block, std::string_view change);

}  // namespace controller
