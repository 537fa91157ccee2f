/*
 * Stands in for a real index handler by keeping copies of what it is given and answering from its
 * public fields, which a test sets before the call.
 */
#include "testutil/recording_handler.h"

namespace vexa::testutil {

Result<void> RecordingHandler::CheckInsert(const page::HandleDb&, uint32_t, index::ByteView,
                                           index::ByteView, int) {
  ++checks;
  if (refuseWith) return Fail(*refuseWith);
  return {};
}

Result<uint32_t> RecordingHandler::Insert(const page::HandleDb& /*handle*/, uint32_t& entryPage,
                                          index::ByteView indexKey, uint64_t pkID,
                                          index::ByteView rowData, int keyLen) {
  calls.push_back(Call{entryPage, index::Bytes(indexKey.begin(), indexKey.end()), pkID,
                       index::Bytes(rowData.begin(), rowData.end()), keyLen});
  if (failWith) return Fail(*failWith);
  // The recorded call keeps the page passed in; the caller's variable and the result both take the
  // new one.
  if (moveEntryTo != 0) entryPage = moveEntryTo;
  return entryPage;
}

}  // namespace vexa::testutil
