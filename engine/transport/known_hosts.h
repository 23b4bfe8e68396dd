#pragma once
// The viewer's memory of host keys by numeric id (trust on first use): the text file "known_hosts"
// in the endpoint's data folder, one line "<id> <64 lower-case hex digits>" per host. The engine only
// reads and appends it; removing a line makes the next key for that id trusted again.
#include <cstdint>

namespace kvx {

// 0 when the file holds this key for the id, or held nothing for it and the key was just appended;
// -1 when it holds another key for the id. Reading stops at the first line that does not parse; a
// file that cannot be read counts as holding nothing, one that cannot be appended to is passed over.
int known_hosts_check(const char* data_dir, uint64_t host_id, const uint8_t key[32]);

}  // namespace kvx
