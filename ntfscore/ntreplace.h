// Replaces the whole contents of a file in a way that never leaves it
// mixed: the new bytes go to clusters nobody uses, then one write of the
// file's record switches its $DATA over to them, and only then are the old
// clusters given back. Until the record write the volume names the old
// contents; after it, the new ones. The record keeps its number, its other
// attributes and its security; only the unnamed $DATA changes.
#pragma once

#include <string>

#include "ntfscore/ntfilesystem.h"

namespace Orvane14 {

// `length` bytes of `data` become the contents of file record `record` of
// the writable volume `fs`. False, with `reason` (when given) telling why,
// when that did not happen; the file's contents are then those it had
// before. Refused: a record that is no base file record, a directory, a
// $DATA that is compressed, encrypted or sparse, or one held in extension
// records, empty contents, and a volume without room for a second copy.
bool ntReplaceFileData(NTFileSystem& fs, u32 record, const u8* data, u64 length, std::string* reason = nullptr);

}  // namespace Orvane14
